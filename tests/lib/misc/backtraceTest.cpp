// Backtraces: the writer's header and paired lines, full and fast writers, captures, symbol
// styles and their cache, the context block, and the module list.

#include "../log/logCapture.h"

#include "backtrace.h"
#include "base64.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks backtrace output by having the Collect callback append each emitted line to gLines. The
// tests share that vector, so each one clears it before a run whose lines it examines. Other tests
// call the capture and symbol functions directly, decode the Base64 context block back into bytes,
// or read the module list through a log output that records its texts.
std::vector<std::string> gLines;
VLK_PRINTF(2, 3) void Collect(void *, const char *fmt, ...)
{
   char buf[1024];
   va_list args;
   va_start(args, fmt);
   // Lines over 1023 characters are cut, but vsnprintf still ends them with a zero.
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   gLines.push_back(buf);
}

size_t CountStarting(const char *prefix)
{
   size_t n = 0;
   for (const std::string &l : gLines) {
      // Searching backwards from position 0 can match only at the start of the line, so
      // "Backtrace[" does not count "SymBacktrace[" lines.
      n += l.rfind(prefix, 0) == 0;
   }
   return n;
}

TEST(Backtrace, WriterHeaderAndPairedLines)
{
   gLines.clear();
   Util_BacktraceWithFunc(0, Collect, nullptr);
   ASSERT_FALSE(gLines.empty());
   EXPECT_EQ("Backtrace:\n", gLines[0]);
   const size_t regs = CountStarting("Backtrace[");
   EXPECT_GT(regs, 2u);
   EXPECT_EQ(regs, CountStarting("SymBacktrace["));
   EXPECT_EQ(0u, gLines[1].find("Backtrace[0] "));
   bool named = false;
   for (const std::string &l : gLines) {
      named |= l.find(" in function ") != std::string::npos &&
               l.find(" in object ") != std::string::npos;
   }
   EXPECT_TRUE(named);

   gLines.clear();
   Util_BacktraceWithFunc(77, Collect, nullptr);
   EXPECT_EQ("Backtrace for bugNr=77\n", gLines[0]);
}

TEST(Backtrace, FullWriterOptions)
{
   gLines.clear();
   CoreDumpFullBacktraceOptions opt{};
   opt.maxFrames = 2;
   opt.prefix = "> ";
   opt.suffix = "|\n";
   opt.bugNr = 5;
   CoreDump_LogFullBacktraceToFunc(&opt, Collect, nullptr);
   // One header plus an address line and a symbol line for each of two frames: 1 + 2 * 2 = 5.
   // Address lines sit at 1 and 2, symbol lines at 3 and 4.
   ASSERT_EQ(5u, gLines.size());
   EXPECT_EQ("> Backtrace for bugNr=5|\n", gLines[0]);
   EXPECT_EQ(0u, gLines[1].find("> Backtrace[0] "));
   EXPECT_EQ(0u, gLines[3].find("> SymBacktrace[0] "));
   EXPECT_NE(std::string::npos, gLines[4].find("|\n"));
}

TEST(Backtrace, CapturesEndWithZero)
{
   uintptr_t frames[64];
   uint32_t count = 0;
   EXPECT_GT(CoreDump_CaptureFullBacktrace(0, 64, frames, &count), 1u);
   // The count leaves out the closing zero, so it is also the zero's index.
   EXPECT_EQ(0u, frames[count]);
   const uint32_t fast = CoreDump_CaptureFastBacktrace(0, 64, frames, nullptr);
   EXPECT_GT(fast, 1u);
   EXPECT_EQ(0u, frames[fast]);
   uintptr_t skipped[64];
   const uint32_t less = CoreDump_CaptureFastBacktrace(1, 64, skipped, nullptr);
   // Both captures start in this same function, so skipping one frame must cost exactly one entry.
   EXPECT_EQ(fast - 1, less);
}

TEST(Backtrace, FastWriterStopsAtZero)
{
   // The zero at index 1 ends the walk although the count says 4, so the values after it yield no
   // lines.
   uintptr_t frames[4] = {reinterpret_cast<uintptr_t>(&CoreDump_LogModules), 0, 1, 2};
   gLines.clear();
   CoreDump_LogFastBacktraceToFunc(4, frames, nullptr, Collect, nullptr);
   ASSERT_EQ(1u, gLines.size());
   EXPECT_EQ(0u, gLines[0].find("backtrace[00] IP 0x"));
}

TEST(Backtrace, StylesAndCache)
{
   const void *outside = reinterpret_cast<const void *>(0x10);
   char *simple = CoreDump_AddressString(outside, CoreDumpSymbolStyleSimple);
   EXPECT_STREQ("???", simple);
   // The caller owns strings from CoreDump_AddressString and frees them; the cached ones below are
   // not freed.
   free(simple);
   char *verbose = CoreDump_AddressString(outside, nullptr);
   EXPECT_STREQ("[no module data] ???", verbose);
   free(verbose);
   const void *inside = reinterpret_cast<const void *>(&memcpy);
   const char *a = CoreDump_CachedAddressString(inside, CoreDumpSymbolStyleVerbose);
   // Compares pointers, not text: the second call must hand back the cached string. It also shows
   // that a null style shares the verbose style's entry.
   EXPECT_EQ(a, CoreDump_CachedAddressString(inside, nullptr));
   EXPECT_EQ(0, strncmp(a, "[", 1));
   EXPECT_NE(nullptr, strstr(a, " base 0x"));
   // Same address, other style: the cache must not answer with the verbose text.
   const char *legacy = CoreDump_CachedAddressString(inside, CoreDumpSymbolStyleLegacyUtil);
   EXPECT_EQ(0, strncmp(legacy, "function ", 9));
}

std::vector<uint8_t> DecodeContext(const char *text)
{
   std::string s = text;
   EXPECT_EQ(0u, s.find("[context]"));
   EXPECT_EQ(s.size() - 10, s.rfind("[/context]"));
   // The opening tag has 9 characters and the closing one 10, so the text between them is 19
   // shorter than the whole.
   const std::string b64 = s.substr(9, s.size() - 19);
   std::vector<uint8_t> out(1024);
   size_t n = 0;
   EXPECT_TRUE(Base64_Decode(b64.c_str(), out.data(), out.size(), &n));
   out.resize(n);
   return out;
}

TEST(Backtrace, ContextBlock)
{
   char out[2048];
   memset(out, 'z', sizeof out);
   uintptr_t frames[70];
   for (uintptr_t &f : frames) {
      f = reinterpret_cast<uintptr_t>(&Util_Backtrace);
   }
   // One byte under the accepted size of 1024 is refused, and the output stays untouched.
   EXPECT_FALSE(CoreDump_Base64BacktraceFormat(70, frames, out, 1023, "note"));
   EXPECT_EQ('z', out[0]);
   ASSERT_TRUE(CoreDump_Base64BacktraceFormat(70, frames, out, 1024, "note"));
   const std::vector<uint8_t> rec = DecodeContext(out);
   ASSERT_GT(rec.size(), 20u);
   EXPECT_EQ(0xCCu, rec[0]);
   EXPECT_EQ(0x01u, rec[3]);
   // The 16-bit value is stored low byte first: 593 is 0x0251, so rec[4] is 0x51 and rec[5] is
   // 0x02.
   EXPECT_EQ(593u, rec[4] | (rec[5] << 8));
   // Of the 70 frames passed in, 64 are kept.
   EXPECT_EQ(64u, rec[14]);
   EXPECT_STREQ("note", reinterpret_cast<const char *>(&rec[15]));
   // The first frame names its module; the other 63 are index and offset only.
   const size_t first = 15 + 5;
   // The text "note" and its zero fill bytes 15 to 19, so the first frame starts at 20. The mask
   // drops the top bit and leaves the module index.
   EXPECT_EQ(0u, rec[first] & 0x7F);
   const char *module = reinterpret_cast<const char *>(&rec[first + 4]);
   EXPECT_EQ(nullptr, strchr(module, '/'));
   // The first frame takes 4 bytes plus the module name and its zero; the others add 63 * 4 = 252.
   EXPECT_EQ(first + 4 + strlen(module) + 1 + 63 * 4, rec.size());
}

TEST(Backtrace, ModuleList)
{
   CaptureOutput *capture = CaptureOutput::make(kLogOutputCustom, "capture", VLK_LOG_DEBUG);
   ASSERT_TRUE(Log_AddOutput(&capture->header));
   CoreDump_LogModules(true);
   const std::vector<std::string> texts = capture->texts();
   ASSERT_GE(texts.size(), 3u);
   EXPECT_EQ("Printing loaded objects\n", texts.front());
   EXPECT_EQ("End printing loaded objects\n", texts.back());
   bool libc = false;
   for (const std::string &t : texts) {
      libc |= t.find("libc.so") != std::string::npos && t.rfind("[0x", 0) == 0;
   }
   EXPECT_TRUE(libc);
   Log_Exit();
}

} // namespace
