// Scatter-gather copies and sector runs against a flat-buffer model, and NetSG range drops.

#include "iovector.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

class IovLog : public testing::Test {
protected:
   void SetUp() override
   {
      // The capture must be registered before the test body logs; Log_Exit in TearDown then shuts
      // logging down so that the next test starts anew.
      capture_ = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_INFO);
      ASSERT_TRUE(Log_AddOutput(&capture_->header));
   }
   void TearDown() override { Log_Exit(); }
   CaptureOutput *capture_ = nullptr;
};

// Pieces over one backing buffer, cut at the given lengths.
struct Pieces {
   // The iovec entries point into this buffer. It gets its final size before the first pointer is
   // taken, since a later resize could move the data and leave them dangling. A copied Pieces
   // would likewise still point at the original's bytes.
   std::vector<uint8_t> backing;
   std::vector<iovec> iov;
   explicit Pieces(const std::vector<size_t> &lengths)
   {
      backing.resize(std::accumulate(lengths.begin(), lengths.end(), size_t{0}));
      // Bytes count up from 1 and wrap after 255, so in a short buffer each value tells its
      // position: offset k holds k + 1.
      std::iota(backing.begin(), backing.end(), uint8_t{1});
      size_t pos = 0;
      for (size_t len : lengths) {
         iov.push_back({backing.data() + pos, len});
         pos += len;
      }
   }
   int count() const { return static_cast<int>(iov.size()); }
};

TEST_F(IovLog, PlainAndOffsetCopies)
{
   Pieces p({4, 8});
   uint8_t buf[100] = {};
   IOV_WriteIovToBuf(p.iov.data(), p.count(), buf, 6);
   EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0}));
   // Offset 5 skips the 4-byte piece and one byte of the next, leaving 12 - 5 = 7 bytes although
   // 100 were asked for.
   EXPECT_EQ(IOV_WriteIovToBufPlus(p.iov.data(), p.count(), buf, 100, 5), 7u);
   EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11, 12}));
   // An offset equal to the total length is already out of range: nothing is copied and one line
   // is logged.
   EXPECT_EQ(IOV_WriteIovToBufPlus(p.iov.data(), p.count(), buf, 100, 12), 0u);
   ASSERT_EQ(capture_->lines.size(), 1u);
   EXPECT_NE(capture_->lines[0].text.find("i 2 (of 2), offsets: entry 12, iov 12 invalid iov offset"),
             std::string::npos)
      << capture_->lines[0].text;
   const uint8_t src[3] = {0xA, 0xB, 0xC};
   // The three bytes straddle the boundary: one fills the end of the first piece and two go to the
   // start of the second. The byte after them keeps its 7.
   EXPECT_EQ(IOV_WriteBufToIovPlus(src, 3, p.iov.data(), p.count(), 3), 3u);
   EXPECT_EQ(std::vector<uint8_t>(p.backing.begin(), p.backing.begin() + 7),
             (std::vector<uint8_t>{1, 2, 3, 0xA, 0xB, 0xC, 7}));
}

TEST(Iov, RandomOffsetCopiesMatchFlatModel)
{
   std::mt19937 rng(5);
   for (int round = 0; round < 300; round++) {
      std::vector<size_t> lengths(1 + rng() % 6);
      for (size_t &l : lengths) {
         l = rng() % 9; // empty pieces included
      }
      Pieces p(lengths);
      const size_t total = p.backing.size();
      // Without data there is no valid offset, and the modulo below would divide by zero.
      if (total == 0) {
         continue;
      }
      const size_t offset = rng() % total;
      // The length may exceed what remains after the offset, which checks that the copy is cut
      // short at the end of the data.
      const size_t length = rng() % (total + 3);
      // One extra byte guarantees that out[n] exists even when the full length is copied, so it
      // can serve as a sentinel.
      std::vector<uint8_t> out(length + 1, 0xEE);
      const size_t n = IOV_WriteIovToBufPlus(p.iov.data(), p.count(), out.data(), length, offset);
      const size_t expect = std::min(length, total - offset);
      ASSERT_EQ(n, expect);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, p.backing.begin() + offset));
      ASSERT_EQ(out[n], 0xEE) << "wrote past the count";
   }
}

TEST(Iov, SplitSharesTheBoundaryPiece)
{
   std::vector<uint8_t> a(1024), b(3072);
   VlkIOV *run = IOV_Allocate(2);
   run->startSector = 100;
   run->numSectors = 8;
   run->numBytes = 4096;
   run->read = true;
   run->entries[0] = {a.data(), a.size()};
   run->entries[1] = {b.data(), b.size()};
   // Three sectors are 1536 bytes: all 1024 of `a` and the first 512 of `b`. The returned run
   // takes those, and `run` keeps the remaining 5 sectors, starting 512 bytes into `b` at sector
   // 103. The data isn't copied; both runs point into the same vectors.
   VlkIOV *head = IOV_Split(run, 3, 512);
   ASSERT_EQ(head->numEntries, 2u);
   EXPECT_EQ(head->entries[0].iov_base, a.data());
   EXPECT_EQ(head->entries[0].iov_len, 1024u);
   EXPECT_EQ(head->entries[1].iov_base, b.data());
   EXPECT_EQ(head->entries[1].iov_len, 512u);
   EXPECT_EQ(head->numBytes, 1536u);
   EXPECT_EQ(head->numSectors, 3);
   EXPECT_EQ(head->startSector, 100);
   ASSERT_EQ(run->numEntries, 1u);
   EXPECT_EQ(run->entries[0].iov_base, b.data() + 512);
   EXPECT_EQ(run->entries[0].iov_len, 2560u);
   EXPECT_EQ(run->numSectors, 5);
   EXPECT_EQ(run->numBytes, 2560u);
   EXPECT_EQ(run->startSector, 103);

   // Taking all the remaining sectors is allowed. `run` ends up with no entries or bytes, and its
   // start moves past the end to 108.
   VlkIOV *rest = IOV_Split(run, 5, 512);
   EXPECT_EQ(rest->numEntries, 1u);
   EXPECT_EQ(run->numEntries, 0u);
   EXPECT_EQ(run->numBytes, 0u);
   EXPECT_EQ(run->startSector, 108);
   IOV_Free(rest);
   IOV_Free(head);
   IOV_Free(run);
}

TEST(Iov, MarkerRunSplitKeepsTheMarker)
{
   VlkIOV *run = IOV_Allocate(1);
   run->startSector = 0;
   run->numSectors = 10;
   run->numBytes = 5120;
   run->read = false;
   // The marker entry has length 0, so the size of the run is held in numBytes alone. A split must
   // therefore divide the counts, 2048 and 3072 bytes, and give both halves a marker entry.
   run->entries[0] = {IOV_MARKER_BASE, 0};
   VlkIOV *head = IOV_Split(run, 4, 512);
   EXPECT_EQ(head->numEntries, 1u);
   EXPECT_EQ(head->entries[0].iov_base, IOV_MARKER_BASE);
   EXPECT_EQ(head->numBytes, 2048u);
   EXPECT_EQ(run->numEntries, 1u);
   EXPECT_EQ(run->numSectors, 6);
   EXPECT_EQ(run->numBytes, 3072u);
   IOV_Free(head);
   IOV_Free(run);
}

TEST_F(IovLog, CopyBetweenRunsWhereTheyOverlap)
{
   std::vector<uint8_t> srcData(8 * 512), dstData(8 * 512, 0);
   std::iota(srcData.begin(), srcData.end(), uint8_t{0});
   VlkIOV src, dst;
   iovec srcPiece, dstPieces[2];
   // The shift of 9 passed below matches this sector size, 1 << 9 = 512.
   IOV_MakeSingleIOV(&src, &srcPiece, 4, 8, 512, srcData.data(), false);
   VlkIOV *split = IOV_Allocate(2);
   split->startSector = 0;
   split->numSectors = 8;
   split->numBytes = 4096;
   split->read = true;
   dstPieces[0] = {dstData.data(), 1000};
   // The copy starts at destination byte 4 * 512 = 2048, which is 1048 bytes into this second
   // piece, so the offset must be carried across the first.
   dstPieces[1] = {dstData.data() + 1000, 3096};
   split->entries[0] = dstPieces[0];
   split->entries[1] = dstPieces[1];
   // Source sectors 4..11 overlap destination sectors 0..7 on 4..7.
   EXPECT_EQ(IOV_WriteIovToIov(&src, split, 9), 2048u);
   EXPECT_TRUE(std::equal(dstData.begin() + 2048, dstData.end(), srcData.begin()));
   EXPECT_TRUE(std::all_of(dstData.begin(), dstData.begin() + 2048, [](uint8_t v) { return v == 0; }));

   VlkIOV far;
   iovec farPiece;
   IOV_MakeSingleIOV(&far, &farPiece, 8, 8, 512, srcData.data(), false);
   // Reusing dstPieces[0] doesn't disturb `split`, whose entries hold their own copies of the
   // iovec values. Sectors 8 to 15 and 0 to 7 are adjacent without sharing one, so nothing is
   // copied.
   IOV_MakeSingleIOV(&dst, &dstPieces[0], 0, 8, 512, dstData.data(), true);
   EXPECT_EQ(IOV_WriteIovToIov(&far, &dst, 9), 0u);
   ASSERT_FALSE(capture_->lines.empty());
   EXPECT_NE(capture_->lines.back().text.find("iov [8:8] and [0:8] - no overlap!"), std::string::npos);
   IOV_Free(split);
}

TEST_F(IovLog, ZeroDuplicateAndDump)
{
   // The empty middle piece checks that zero-length entries are handled and counted.
   Pieces p({3, 0, 5});
   VlkIOV *run = IOV_Allocate(3);
   run->startSector = 1;
   run->numSectors = 1;
   run->numBytes = 8;
   run->read = false;
   memcpy(run->entries, p.iov.data(), 3 * sizeof(iovec));
   EXPECT_FALSE(IOV_IsZero(run));
   VlkIOV *copy = IOV_Duplicate(run);
   EXPECT_NE(copy->entries, run->entries);
   EXPECT_EQ(copy->entries[2].iov_base, run->entries[2].iov_base);
   // The duplicate has its own entry array but shares the data, so clearing it also clears what
   // `run` refers to.
   IOV_Zero(copy);
   EXPECT_TRUE(IOV_IsZero(run));
   iovec one[1];
   VlkIOV header;
   // When the caller's array is too small, the entries go to allocated memory, which the caller
   // must free. When it is large enough, as with three slots below, allocEntries stays null and
   // there is nothing to free.
   IOV_DuplicateStatic(run, 1, one, &header);
   EXPECT_NE(header.allocEntries, nullptr) << "three pieces do not fit one slot";
   free(header.allocEntries);
   iovec three[3];
   IOV_DuplicateStatic(run, 3, three, &header);
   EXPECT_EQ(header.entries, three);
   EXPECT_EQ(header.allocEntries, nullptr);
   IOV_Log(run);
   IOV_Log(nullptr);
   const auto texts = capture_->texts();
   ASSERT_EQ(texts.size(), 10u);
   EXPECT_EQ(texts[0], "###### dumping content of iov ######\n");
   EXPECT_EQ(texts[1], "WRITE\n");
   EXPECT_EQ(texts[5], "numEntries = 3\n");
   EXPECT_EQ(texts.back(), "###### iov is NULL!! ######\n");
   IOV_Free(copy);
   IOV_Free(run);
}

TEST(IovDeathTest, FatalMisuse)
{
   Pieces p({4});
   EXPECT_DEATH(IOV_WriteBufToIov(nullptr, 4, p.iov.data(), 1), "VERIFY lib/misc/iovector.cpp:[0-9]+ bugNr=29009");
   // The entry claims 4 bytes at a null address, so the copy must stop with a fatal error before
   // writing.
   iovec nullPiece = {nullptr, 4};
   const uint8_t byte = 1;
   EXPECT_DEATH(IOV_WriteBufToIovPlus(&byte, 1, &nullPiece, 1, 0), "bugNr=33859");
   VlkIOV run;
   IOV_MakeSingleIOV(&run, &p.iov[0], 0, 1, 512, p.backing.data(), false);
   // The run still claims 512 bytes, so clearing it runs out of entries before the count is
   // reached.
   run.entries[0].iov_len = 4; // fewer bytes than the run claims
   EXPECT_DEATH(IOV_Zero(&run), "VERIFY lib/misc/iovector.cpp");
}

// A NetSG list with room for a few more elements.
struct Sg {
   // Space for a 4-byte header and eight 8-byte elements, aligned for the cast in a(). push
   // doesn't check the limit, and a drop in the middle of an element adds one, so tests must leave
   // a slot free.
   alignas(8) uint8_t storage[4 + 8 * 8] = {};
   NetSG_Array *a() { return reinterpret_cast<NetSG_Array *>(storage); }
   void push(uint64_t addr, uint16_t len)
   {
      NetSG_Elem &e = a()->sg[a()->numElements++];
      // An address is split into 32 low and 16 high bits, so bits above 48 are lost; addr() joins
      // the halves again.
      e.addrLow = static_cast<uint32_t>(addr);
      e.addrHi = static_cast<uint16_t>(addr >> 32);
      e.length = len;
   }
   uint64_t addr(int i) { return a()->sg[i].addrLow | (uint64_t{a()->sg[i].addrHi} << 32); }
};

TEST(NetSG, DropCases)
{
   Sg s;
   s.push(0x1000, 100);
   // The range is half-open. Dropping bytes 10 to 19 of one 100-byte element leaves 10 bytes in
   // front and 80 behind, which takes a second element starting at address + 20.
   NetSG_Drop(s.a(), 10, 20);
   ASSERT_EQ(s.a()->numElements, 2);
   EXPECT_EQ(s.a()->sg[0].length, 10);
   EXPECT_EQ(s.a()->sg[1].length, 80);
   EXPECT_EQ(s.addr(1), 0x1000u + 20);
   EXPECT_EQ(NetSG_GetTotalLength(s.a()), 90u);

   // Front part, whole element, back part, carrying into the high address bits.
   Sg t;
   t.push(0xFFFFFFF0ull, 32);
   t.push(0x2000, 16);
   t.push(0x3000, 16);
   // 0xFFFFFFF0 + 20 is 0x100000004, so the carry must reach the high part of the address.
   NetSG_Drop(t.a(), 0, 20);
   EXPECT_EQ(t.addr(0), 0x100000004ull);
   EXPECT_EQ(t.a()->sg[0].length, 12);
   // The lengths are now 12, 16 and 16. Bytes 4 to 35 cover the last 8 of the first element, the
   // whole second and the first 8 of the third, whose address becomes 0x3008.
   NetSG_Drop(t.a(), 4, 36);
   EXPECT_EQ(t.a()->numElements, 3);
   EXPECT_EQ(t.a()->sg[0].length, 4);
   EXPECT_EQ(t.a()->sg[1].length, 0) << "a wholly dropped element keeps its place";
   EXPECT_EQ(t.a()->sg[2].length, 8);
   EXPECT_EQ(t.addr(2), 0x3008u);

   Sg c;
   c.push(0x10, 5);
   c.a()->addrType = 7;
   Sg copy;
   NetSG_Copy(copy.a(), c.a());
   EXPECT_EQ(copy.a()->addrType, 7);
   EXPECT_EQ(copy.a()->numElements, 1);
   NetSG_Drop(copy.a(), 3, 3);
   EXPECT_EQ(NetSG_GetTotalLength(copy.a()), 5u) << "an empty range changes nothing";
}

TEST(NetSG, RandomDropsMatchByteModel)
{
   std::mt19937 rng(11);
   for (int round = 0; round < 500; round++) {
      Sg s;
      std::vector<uint64_t> bytes; // the address of every packet byte
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; i++) {
         // The low eight bits are zero and lengths stay below 20, so adding a byte index never
         // carries out of them.
         const uint64_t base = (uint64_t{rng()} << 8) & 0xFFFFFFFFFF00ull;
         const auto len = static_cast<uint16_t>(rng() % 20);
         s.push(base, len);
         for (uint16_t k = 0; k < len; k++) {
            bytes.push_back(base + k);
         }
      }
      // Either end may lie one past the packet's last byte, and equal values give an empty range,
      // so both limits are exercised.
      const uint32_t a = static_cast<uint32_t>(rng() % (bytes.size() + 2));
      const uint32_t b = static_cast<uint32_t>(rng() % (bytes.size() + 2));
      const uint32_t start = std::min(a, b);
      const uint32_t end = std::max(a, b);
      NetSG_Drop(s.a(), start, end);
      std::vector<uint64_t> expect;
      for (size_t i = 0; i < bytes.size(); i++) {
         if (i < start || i >= end) {
            expect.push_back(bytes[i]);
         }
      }
      // Compares the address of every remaining byte in order, not the element layout. Elements of
      // length 0 add nothing, so it doesn't matter whether a dropped one keeps its place.
      std::vector<uint64_t> got;
      for (int i = 0; i < s.a()->numElements; i++) {
         for (uint16_t k = 0; k < s.a()->sg[i].length; k++) {
            got.push_back(s.addr(i) + k);
         }
      }
      ASSERT_EQ(got, expect) << "round " << round;
   }
}

} // namespace
