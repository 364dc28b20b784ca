// The shared library's Panic as a real process sees it, and what the library exports.

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
   std::string out;
   int status;
};

Outcome runProbe(const std::string &mode)
{
   std::string cmd = std::string(PANIC_PROBE) + " " + mode + " 2>/dev/null";
   FILE *p = popen(cmd.c_str(), "r");
   Outcome o{{}, -1};
   if (p == nullptr) {
      return o;
   }
   char buf[256];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      o.out.append(buf, n);
   }
   o.status = pclose(p);
   return o;
}

TEST(LibraryPanic, MessageOnStdoutAsFormattedThenExitOne)
{
   struct Case {
      const char *mode;
      const char *expected;
   } const cases[] = {
       {"format", "before|abc-42[exit handler]"},
       {"verify", "before|VERIFY tests/lib/flarnRec/panicProbe.c:23\n[exit handler]"},
       {"alloc", "before|Unrecoverable memory allocation failure\n[exit handler]"},
   };
   for (const Case &c : cases) {
      Outcome o = runProbe(c.mode);
      ASSERT_TRUE(WIFEXITED(o.status)) << c.mode;
      EXPECT_EQ(WEXITSTATUS(o.status), 1) << c.mode;
      EXPECT_EQ(o.out, c.expected) << c.mode;
   }
   Outcome ok = runProbe("none");
   EXPECT_EQ(WEXITSTATUS(ok.status), 0);
}

TEST(LibraryPanic, SharedObjectExportsTheFamilies)
{
   void *h = dlopen(FLARNREC_SO, RTLD_NOW | RTLD_LOCAL);
   ASSERT_NE(h, nullptr) << dlerror();
   for (const char *sym :
        {"Panic", "UtilSafeMalloc0", "Util_HashString", "CRC_Compute", "VNCKeyMap_Load",
         "KeyboardMapping_PS2ToVScan", "TextMapping_ASCIIToHID", "KeyTest_Test"}) {
      EXPECT_NE(dlsym(h, sym), nullptr) << sym;
   }
   const auto *zero = static_cast<const uint32_t *>(dlsym(h, "SeqNum_32Zero"));
   ASSERT_NE(zero, nullptr);
   EXPECT_EQ(*zero, 0u);
   dlclose(h);
}

} // namespace
