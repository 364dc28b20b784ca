// The coefficient generator, the elimination matrix and the send and receive matrices on the
// cases where their bookkeeping matters: placeholders, displaced and non-innovative repairs, the
// overflow buffer and the XOR window.
#include "fecMatrix.h"
#include "fecMessageHeader.h"
#include "fecPacket.h"
#include "fecRecvMatrix.h"
#include "fecSendMatrix.h"
#include "gf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kPayload = 1156;
constexpr size_t kBufferBytes = 1168 + kFECDatagramOverhead;

TEST(FECMatrixCoefTest, RulesAndGoldenValues)
{
   uint32_t state = 1;
   EXPECT_EQ(FECMatrixCoef_Random(2, &state), 233); // (16807 mod 255) + 1
   EXPECT_EQ(state, 16807u);
   state = 12345;
   EXPECT_EQ(FECMatrixCoef_Random(0, &state), 1);
   EXPECT_EQ(state, 12345u);
   state = 0;
   FECMatrixCoef_Random(1, &state);
   EXPECT_EQ(state, 1u); // 0 becomes 1
   // The Park-Miller step for states of the generator's own range, and rule 2 never gives 0.
   uint32_t s = 42;
   for (int i = 0; i < 100000; i++) {
      const uint64_t want = uint64_t{s} * 16807 % 2147483647u;
      uint32_t t = s;
      const uint8_t c = FECMatrixCoef_Random(2, &t);
      ASSERT_EQ(t, want);
      ASSERT_NE(c, 0);
      ASSERT_EQ(c, t % 255 + 1);
      uint32_t u = s;
      ASSERT_EQ(FECMatrixCoef_Random(1, &u), want & 1);
      s = t;
   }
   // Any 32-bit seed (packet numbers) stays in the generator's range.
   for (uint32_t seed : {0x80000000u, 0xffffffffu, 0x7fffffffu}) {
      uint32_t t = seed;
      FECMatrixCoef_Random(2, &t);
      EXPECT_GE(t, 1u);
      EXPECT_LE(t, 0x7fffffffu);
   }
}

class FECRecvMatrixTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      GF8_Init();
      pool = FECPacketPool_Create(kBufferBytes, 16);
      ASSERT_NE(pool, nullptr);
      rm = FECRecvMatrix_Create(8, kPayload, pool);
      ASSERT_NE(rm, nullptr);
   }
   void TearDown() override
   {
      FECRecvMatrix_Destroy(rm);
      FECPacketPool_Destroy(pool);
   }
   // A datagram buffer whose payload is the data packet of column c (a 4-byte chunk of c's byte).
   uint8_t *dataPacket(uint32_t c, size_t *length)
   {
      uint8_t *b = FECAllocPacket(pool, kBufferBytes);
      memset(b, 0, kBufferBytes);
      const FECChunkHeader chunk = {4};
      FECChunkHeader_Pack(b + kFECDatagramOverhead, 4, &chunk);
      memset(b + kFECDatagramOverhead + 4, static_cast<int>(c + 1), 4);
      *length = kFECDatagramOverhead + 8;
      return b;
   }
   // The repair over [start, start + n) with rule and seed, as the receiver sees it.
   uint8_t *repairPacket(uint32_t start, uint32_t n, uint32_t rule, uint32_t seed, size_t *length)
   {
      uint8_t *b = FECAllocPacket(pool, kBufferBytes);
      memset(b, 0, kBufferBytes);
      uint32_t state = seed;
      for (uint32_t c = start; c < start + n; c++) {
         const uint8_t k = FECMatrixCoef_Random(rule, &state);
         size_t l;
         uint8_t *d = dataPacket(c, &l);
         GF8_MulRegion(b + kFECDatagramOverhead, d + kFECDatagramOverhead, 16, k, true);
         FECFreePacket(pool, d);
      }
      *length = kFECDatagramOverhead + 8;
      return b;
   }
   FECRecvResult place(uint32_t start, uint32_t n, uint32_t seed = 99)
   {
      size_t length;
      uint8_t *b = n == 1 ? dataPacket(start, &length) : repairPacket(start, n, 2, seed, &length);
      const FECRecvResult r = FECRecvMatrix_HandlePacket(rm, start, n, 2, seed, &b, length);
      if (b != nullptr) {
         FECFreePacket(pool, b);
      }
      return r;
   }
   std::vector<uint32_t> deliver()
   {
      std::vector<uint32_t> cols;
      uint32_t c;
      while (FECRecvMatrix_IncrementNextDecodedColumn(rm, &c)) {
         uint8_t *payload;
         size_t length;
         FECRecvMatrix_GetDecodedData(rm, c, &payload, &length);
         EXPECT_GE(length, 8u);
         EXPECT_EQ(payload[4], c + 1) << c;
         EXPECT_EQ(payload[7], c + 1) << c;
         cols.push_back(c);
      }
      return cols;
   }
   FECRecvMatrixStats stats()
   {
      FECRecvMatrixStats s;
      FECRecvMatrix_GetStats(rm, &s);
      return s;
   }

   FECPacketPool *pool = nullptr;
   FECRecvMatrix *rm = nullptr;
};

TEST_F(FECRecvMatrixTest, DataBeyondHoleMakesPlaceholdersThatARepairFills)
{
   EXPECT_EQ(place(5, 1), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(FECRecvMatrix_GetNrRows(rm), 1); // rows 0 to 4 are placeholders
   EXPECT_TRUE(deliver().empty());
   for (uint32_t c = 1; c < 5; c++) {
      EXPECT_EQ(place(c, 1), FEC_RECV_INNOVATIVE);
   }
   EXPECT_TRUE(deliver().empty());
   EXPECT_EQ(place(0, 6), FEC_RECV_INNOVATIVE); // fills placeholder 0
   EXPECT_EQ(deliver(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(FECRecvMatrixTest, RepairOverDecodedRowsIsDiscarded)
{
   for (uint32_t c = 0; c < 4; c++) {
      EXPECT_EQ(place(c, 1), FEC_RECV_INNOVATIVE);
   }
   EXPECT_EQ(place(0, 4), FEC_RECV_DUPLICATE); // "Discarding extra FEC packet"
   EXPECT_EQ(deliver().size(), 4u);
   EXPECT_EQ(place(1, 3), FEC_RECV_DUPLICATE); // all delivered
   EXPECT_EQ(place(2, 1), FEC_RECV_DUPLICATE);
   EXPECT_EQ(stats().duplicate, 3u);
}

TEST_F(FECRecvMatrixTest, DuplicateDataAndNonInnovativeRepair)
{
   EXPECT_EQ(place(1, 1), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(place(1, 1), FEC_RECV_DUPLICATE);
   // Columns 0 and 2 are missing: the first repair fills a placeholder, the same repair again
   // reduces to nothing and turns back into a placeholder.
   EXPECT_EQ(place(0, 3, 7), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(place(0, 3, 7), FEC_RECV_NOT_INNOVATIVE);
   EXPECT_TRUE(deliver().empty());
   EXPECT_EQ(place(0, 3, 8), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(deliver(), (std::vector<uint32_t>{0, 1, 2}));
   const FECRecvMatrixStats s = stats();
   EXPECT_EQ(s.innovative, 3u);
   EXPECT_EQ(s.duplicate, 1u);
   EXPECT_EQ(s.notInnovative, 1u);
   EXPECT_EQ(s.delivered, 3u);
}

TEST_F(FECRecvMatrixTest, DataDisplacingARepairRowKeepsItsInformation)
{
   // 0, 1, 2 lost: two repairs pivot at 0 and 1; then data 0 arrives late and moves the repair of
   // row 0 to the placeholder of column 2, which a third equation is no longer needed for.
   EXPECT_EQ(place(0, 3, 21), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(place(0, 3, 22), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(place(0, 1), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(deliver(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(FECRecvMatrixTest, ScrollKeepsLaterColumns)
{
   for (uint32_t c = 0; c < 3; c++) {
      place(c, 1);
   }
   EXPECT_EQ(deliver().size(), 3u);
   FECRecvMatrix_Scroll(rm, 2);
   EXPECT_EQ(FECRecvMatrix_NextDecoded(rm), 1u);
   // Column 0 is now the old column 2; old columns 3 and 4 arrive as 1 and 2 (payload byte c+1
   // of the new index).
   EXPECT_EQ(place(2, 1), FEC_RECV_INNOVATIVE);
   EXPECT_TRUE(deliver().empty());
   EXPECT_EQ(place(1, 1), FEC_RECV_INNOVATIVE);
   EXPECT_EQ(deliver(), (std::vector<uint32_t>{1, 2}));
}

TEST(FECSendMatrixTest, SmallWritesFillPacketsBeforeTheyAreSent)
{
   FECSendMatrix *sm = FECSendMatrix_Create(512, kPayload);
   ASSERT_NE(sm, nullptr);
   EXPECT_EQ(FECSendMatrix_ChunkCapacity(sm), 1152u);
   for (int i = 0; i < 2000; i++) {
      const uint8_t b = static_cast<uint8_t>(i);
      ASSERT_EQ(FECSendMatrix_QueueData(sm, 0, &b, 1), 1u);
   }
   EXPECT_EQ(FECSendMatrix_GetNrRows(sm), 2u);
   const uint8_t *p;
   size_t length;
   ASSERT_TRUE(FECSendMatrix_GetDataPacket(sm, 0, &p, &length));
   EXPECT_EQ(length, 4 + 1152u);
   EXPECT_EQ(uint32_t(p[0]) << 3 | p[1] >> 5, 1152u);
   EXPECT_EQ(p[4 + 1151], static_cast<uint8_t>(1151));
   ASSERT_TRUE(FECSendMatrix_GetDataPacket(sm, 1, &p, &length));
   EXPECT_EQ(length, 4 + 848u);
   EXPECT_FALSE(FECSendMatrix_GetDataPacket(sm, 2, &p, &length));
   // Once packet 1 is sent a new byte starts packet 2.
   const uint8_t b = 0;
   EXPECT_EQ(FECSendMatrix_QueueData(sm, 2, &b, 1), 1u);
   EXPECT_EQ(FECSendMatrix_GetNrRows(sm), 3u);
   FECSendMatrix_Destroy(sm);
}

TEST(FECSendMatrixTest, OverflowFillsThenReportsWriteableOnce)
{
   FECSendMatrix *sm = FECSendMatrix_Create(512, kPayload);
   std::vector<uint8_t> big(512 * 1152);
   EXPECT_EQ(FECSendMatrix_QueueData(sm, 0, big.data(), big.size()), big.size());
   EXPECT_EQ(FECSendMatrix_GetNrRows(sm), 512u);
   std::vector<uint8_t> more(kFECOverflowBytes + 100, 7);
   EXPECT_EQ(FECSendMatrix_QueueData(sm, 512, more.data(), more.size()), kFECOverflowBytes);
   EXPECT_TRUE(FECSendMatrix_HaveUnsentData(sm, 512));
   EXPECT_EQ(FECSendMatrix_QueueData(sm, 512, more.data(), 1), 0u);
   EXPECT_FALSE(FECSendMatrix_FlushBuffer(sm)); // nothing acknowledged: no room
   FECSendMatrix_RemoveRows(sm, 10);
   EXPECT_FALSE(FECSendMatrix_FlushBuffer(sm)); // 11520 bytes free: not yet
   FECSendMatrix_RemoveRows(sm, 100);
   EXPECT_TRUE(FECSendMatrix_FlushBuffer(sm));
   EXPECT_FALSE(FECSendMatrix_FlushBuffer(sm)); // once per transition
   EXPECT_EQ(FECSendMatrix_GetNrRows(sm), 512u);
   EXPECT_EQ(FECSendMatrix_GetUnsentBytes(sm, 402), 110 * 1152u + kFECOverflowBytes - 110 * 1152);
   FECSendMatrix_Destroy(sm);
}

// A long stream through a small window, written and acknowledged in uneven steps, so that the
// rows go round their ring many times and the overflow parks packets and hands them on: the packets
// read back in order carry the stream exactly.
TEST(FECSendMatrixTest, AStreamThroughTheRingAndTheOverflowArrivesExact)
{
   FECSendMatrix *sm = FECSendMatrix_Create(16, kPayload);
   ASSERT_NE(sm, nullptr);
   std::vector<uint8_t> stream(3 << 20);
   for (size_t i = 0; i < stream.size(); i++) {
      stream[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
   }
   const size_t writes[] = {1, 700, 5000, 3 * 1152 + 7, 100000, 13, 1152};
   std::vector<uint8_t> out;
   size_t queued = 0;
   uint32_t read = 0; // packets taken out, counted from row 0
   for (int step = 0; step < 100000 && out.size() < stream.size(); step++) {
      const size_t want = std::min(writes[step % 7], stream.size() - queued);
      queued += FECSendMatrix_QueueData(sm, read, stream.data() + queued, want);
      for (; read < FECSendMatrix_GetNrRows(sm); read++) {
         const uint8_t *p;
         size_t length;
         ASSERT_TRUE(FECSendMatrix_GetDataPacket(sm, read, &p, &length));
         ASSERT_GE(length, 4u);
         ASSERT_EQ(uint32_t(p[0]) << 3 | p[1] >> 5, length - 4);
         out.insert(out.end(), p + 4, p + length);
      }
      const uint32_t acked = std::min<uint32_t>(read, 1 + step % 5);
      FECSendMatrix_RemoveRows(sm, acked);
      read -= acked;
      FECSendMatrix_FlushBuffer(sm);
   }
   ASSERT_EQ(out.size(), stream.size());
   EXPECT_TRUE(out == stream);
   EXPECT_FALSE(FECSendMatrix_HaveUnsentData(sm, read));
   FECSendMatrix_Destroy(sm);
}

TEST(FECSendMatrixTest, FirstRepairOfAWindowIsXorParity)
{
   GF8_Init();
   FECSendMatrix *sm = FECSendMatrix_Create(16, kPayload);
   std::vector<uint8_t> data(3 * 1152);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<uint8_t>(i * 13 + 1);
   }
   FECSendMatrix_QueueData(sm, 0, data.data(), data.size());
   const uint8_t *p;
   size_t length;
   uint32_t rule = 2;
   ASSERT_TRUE(FECSendMatrix_CreateFECPacket(sm, 3, 500, &rule, &p, &length));
   EXPECT_EQ(rule, 0u);
   ASSERT_EQ(length, 1156u);
   for (size_t i = 0; i < 1152; i++) {
      ASSERT_EQ(p[4 + i], data[i] ^ data[1152 + i] ^ data[2304 + i]) << i;
   }
   FECSendMatrix_ReleaseFECPacket(sm);
   rule = 2;
   ASSERT_TRUE(FECSendMatrix_CreateFECPacket(sm, 3, 501, &rule, &p, &length));
   EXPECT_EQ(rule, 2u);
   FECSendMatrix_ReleaseFECPacket(sm);
   // After the acknowledgement of the packets the parity covered, a new window starts with XOR.
   FECSendMatrix_RemoveRows(sm, 3);
   FECSendMatrix_QueueData(sm, 0, data.data(), 10);
   FECSendMatrix_QueueData(sm, 1, data.data(), 10);
   rule = 2;
   ASSERT_TRUE(FECSendMatrix_CreateFECPacket(sm, 2, 502, &rule, &p, &length));
   EXPECT_EQ(rule, 0u);
   FECSendMatrix_ReleaseFECPacket(sm);
   // n = 1 resends the oldest packet; n beyond the queue builds nothing.
   ASSERT_TRUE(FECSendMatrix_CreateFECPacket(sm, 1, 503, &rule, &p, &length));
   EXPECT_EQ(length, 14u);
   FECSendMatrix_ReleaseFECPacket(sm);
   EXPECT_FALSE(FECSendMatrix_CreateFECPacket(sm, 3, 504, &rule, &p, &length));
   EXPECT_FALSE(FECSendMatrix_CreateFECPacket(sm, 0, 504, &rule, &p, &length));
   EXPECT_EQ(FECSendMatrix_GetNrRows(sm), 2u);
   FECSendMatrix_Destroy(sm);
}

// Rows that carried full packets and were acknowledged take shorter ones, written into the rows
// and handed over from the overflow in buffers that full packets left: a repair over them
// combines zeros past each short payload, never bytes left from the earlier packets, with either
// rule.
TEST(FECSendMatrixTest, RepairsOverReusedRowsSeeZerosPastShortPayloads)
{
   GF8_Init();
   constexpr uint32_t kRows = 4;
   FECSendMatrix *sm = FECSendMatrix_Create(kRows, kPayload);
   ASSERT_NE(sm, nullptr);
   // Full packets of 0xff in every row and in the overflow, all acknowledged in turn: the parked
   // packets take the rows, and the row buffers they replace become the overflow's spares.
   const std::vector<uint8_t> full(3 * kRows * 1152, 0xff);
   ASSERT_EQ(FECSendMatrix_QueueData(sm, 0, full.data(), full.size()), full.size());
   for (int round = 0; round < 3; round++) {
      FECSendMatrix_RemoveRows(sm, kRows);
      FECSendMatrix_FlushBuffer(sm);
   }
   ASSERT_EQ(FECSendMatrix_GetNrRows(sm), 0u);
   // Short packets, each after the one before it went out: four in the rows, the fifth parked.
   const size_t lengths[] = {10, 500, 33, 700, 20};
   for (uint32_t i = 0; i < 5; i++) {
      std::vector<uint8_t> chunk(lengths[i]);
      for (size_t k = 0; k < chunk.size(); k++) {
         chunk[k] = static_cast<uint8_t>(i * 50 + k + 1);
      }
      ASSERT_EQ(FECSendMatrix_QueueData(sm, i, chunk.data(), chunk.size()), chunk.size());
   }
   FECSendMatrix_RemoveRows(sm, 1);
   FECSendMatrix_FlushBuffer(sm);
   ASSERT_EQ(FECSendMatrix_GetNrRows(sm), kRows);
   std::vector<std::vector<uint8_t>> packets;
   size_t longest = 0;
   for (uint32_t i = 0; i < kRows; i++) {
      const uint8_t *p;
      size_t length;
      ASSERT_TRUE(FECSendMatrix_GetDataPacket(sm, i, &p, &length));
      ASSERT_EQ(length, 4 + lengths[i + 1]);
      packets.emplace_back(p, p + length);
      longest = std::max(longest, length);
   }
   for (const uint32_t asked : {2u, 2u}) {
      uint32_t rule = asked;
      const uint8_t *p;
      size_t length;
      ASSERT_TRUE(FECSendMatrix_CreateFECPacket(sm, kRows, 77, &rule, &p, &length));
      ASSERT_EQ(length, longest);
      std::vector<uint8_t> expected(longest);
      uint32_t state = 77;
      for (const std::vector<uint8_t> &packet : packets) {
         const uint8_t c = FECMatrixCoef_Random(rule, &state);
         for (size_t k = 0; k < packet.size(); k++) {
            expected[k] ^= GF8_Mul(c, packet[k]);
         }
      }
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p)) << "rule " << rule;
      FECSendMatrix_ReleaseFECPacket(sm);
   }
   FECSendMatrix_Destroy(sm);
}

TEST(FECSendMatrixTest, EmptyPacketsAndFullMatrix)
{
   FECSendMatrix *sm = FECSendMatrix_Create(2, kPayload);
   EXPECT_TRUE(FECSendMatrix_QueueEmptyPacket(sm));
   const uint8_t *p;
   size_t length;
   ASSERT_TRUE(FECSendMatrix_GetDataPacket(sm, 0, &p, &length));
   EXPECT_EQ(length, 4u);
   EXPECT_EQ(p[0] | p[1] >> 5, 0);
   EXPECT_TRUE(FECSendMatrix_QueueEmptyPacket(sm));
   EXPECT_FALSE(FECSendMatrix_QueueEmptyPacket(sm));
   FECSendMatrix_Destroy(sm);
}

} // namespace
