// CRC-32C on the table and instruction paths and CRC-32, against python's crcmod.

#include "crc32.h"
#include "crc32Int.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Compares the table and instruction versions of CRC-32C, the general entry point and CRC-32 with
// crcmod over the same random bytes. The fixture keeps those bytes in memory and in a temporary
// file that python reads. Spans go to the script as offset:length arguments, and its output lines
// are matched to them by position, so spans() must return the same order on each call. Further
// tests cover fixed check values, checksums continued over pieces, and the flag that permits the
// instruction version.
struct Span {
   size_t offset;
   size_t length;
};

// Offsets that miss 8-byte alignment and lengths around every block boundary of both paths.
std::vector<Span> spans()
{
   std::vector<Span> out;
   const size_t lengths[] = {0,   1,    3,    7,    8,    9,    63,   167,  168,   503,  504,
                             505, 1000, 4079, 4080, 4081, 4088, 8160, 9000, 12345, 65536};
   // Four offsets with 21 lengths give 84 spans. The furthest ends at 8 + 65536 = 65544, inside
   // the fixture's 70000 bytes.
   for (size_t off : {0, 1, 5, 8}) {
      for (size_t len : lengths) {
         out.push_back({off, len});
      }
   }
   return out;
}

class Crc32Peer : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // The fixed seed gives the same bytes on each run, so a failing span can be reproduced.
      std::mt19937 gen(12345);
      data_.resize(70000);
      for (auto &b : data_) {
         b = static_cast<uint8_t>(gen());
      }
      char path[] = "/tmp/crc32TestXXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
      close(fd);
      // mkstemp has replaced the X's in path by now, so this copy is the real file name that
      // TearDown removes.
      path_ = path;
   }
   void TearDown() override { unlink(path_.c_str()); }

   // crcmod's values for every span: "crc32c crc32" per line.
   std::vector<std::pair<uint32_t, uint32_t>> peerValues()
   {
      std::ostringstream script;
      // The script stands inside double quotes on the command line, so its own strings use single
      // quotes.
      script << "import crcmod.predefined,sys\n"
                "d=open(sys.argv[1],'rb').read()\n"
                "for a in sys.argv[2:]:\n"
                " o,n=map(int,a.split(':'))\n"
                " c=crcmod.predefined.mkCrcFun('crc-32c')(d[o:o+n])\n"
                " s=crcmod.predefined.mkCrcFun('crc-32')(d[o:o+n])\n"
                " print(c,s)\n";
      std::string cmd = "/usr/bin/python3 -c \"" + script.str() + "\" " + path_;
      for (const Span &s : spans()) {
         cmd += " " + std::to_string(s.offset) + ":" + std::to_string(s.length);
      }
      std::istringstream in(peerOutput(cmd));
      std::vector<std::pair<uint32_t, uint32_t>> values;
      unsigned long c;
      unsigned long s;
      // Reading stops at the first text that is not a number, so a python error yields too few
      // values and the caller's size check fails.
      while (in >> c >> s) {
         values.emplace_back(static_cast<uint32_t>(c), static_cast<uint32_t>(s));
      }
      return values;
   }

   std::vector<uint8_t> data_;
   std::string path_;
};

TEST_F(Crc32Peer, BothPathsMatchCrcmod)
{
   Crc32_Init();
   Crc32_InitStd();
   auto expected = peerValues();
   auto all = spans();
   // This must be fatal, because the loop indexes expected with the positions of all.
   ASSERT_EQ(expected.size(), all.size()) << "crcmod (python3-crcmod) gave no values";
   for (size_t k = 0; k < all.size(); k++) {
      const uint8_t *p = data_.data() + all[k].offset;
      size_t n = all[k].length;
      SCOPED_TRACE("offset " + std::to_string(all[k].offset) + " length " + std::to_string(n));
      EXPECT_EQ(Crc32ComputeSoftware(0, p, n), expected[k].first);
      // The CRC instruction belongs to SSE4.2 and faults on a processor without it.
      if (crc32InstructionSupported) {
         EXPECT_EQ(Crc32ComputeHardware(0, p, n), expected[k].first);
      }
      EXPECT_EQ(Crc32_Compute(0, p, n), expected[k].first);
      EXPECT_EQ(Crc32_ComputeStd(0, p, n), expected[k].second);
   }
}

TEST(Crc32, CheckValues)
{
   Crc32_Init();
   const char check[] = "123456789";
   EXPECT_EQ(Crc32ComputeSoftware(0, check, 9), 0xE3069283u);
   if (crc32InstructionSupported) {
      EXPECT_EQ(Crc32ComputeHardware(0, check, 9), 0xE3069283u);
   }
   EXPECT_EQ(Crc32_ComputeStd(0, check, 9), 0xCBF43926u);
   // Null data or a zero length returns the starting value unchanged.
   EXPECT_EQ(Crc32_ComputeStd(0x1234, nullptr, 9), 0x1234u);
   EXPECT_EQ(Crc32_Compute(0x1234, check, 0), 0x1234u);
}

TEST(Crc32, PiecesContinueTheChecksum)
{
   Crc32_Init();
   std::vector<uint8_t> buf(20000);
   std::mt19937 gen(7);
   for (auto &b : buf) {
      b = static_cast<uint8_t>(gen());
   }
   uint32_t whole = Crc32_Compute(0, buf.data(), buf.size());
   uint32_t wholeStd = Crc32_ComputeStd(0, buf.data(), buf.size());
   for (size_t cut : {1, 7, 168, 4080, 5000, 19999}) {
      // The checksum of the first piece is the starting value for the second. The cuts leave
      // pieces as short as one byte at either end.
      uint32_t c = Crc32_Compute(0, buf.data(), cut);
      c = Crc32_Compute(c, buf.data() + cut, buf.size() - cut);
      EXPECT_EQ(c, whole) << cut;
      uint32_t s = Crc32ComputeSoftware(0, buf.data(), cut);
      s = Crc32ComputeSoftware(s, buf.data() + cut, buf.size() - cut);
      EXPECT_EQ(s, whole) << cut;
      uint32_t d = Crc32_ComputeStd(0, buf.data(), cut);
      d = Crc32_ComputeStd(d, buf.data() + cut, buf.size() - cut);
      EXPECT_EQ(d, wholeStd) << cut;
   }
}

TEST(Crc32, InstructionFlagFollowsCpuinfo)
{
   Crc32_Init();
   // The whole-word match prints only the flag. Empty output means the processor lacks it, and the
   // library's flag must then be false.
   std::string flags = peerOutput("grep -m1 -w -o sse4_2 /proc/cpuinfo");
   EXPECT_EQ(crc32InstructionSupported, flags.find("sse4_2") != std::string::npos);
}

} // namespace
