// End-to-end coding: a byte stream cut into packets by the send matrix, repairs built as the send
// loop builds them (over every unacknowledged packet, seeded by the packet number), a seeded lossy
// channel, and the receive matrix rebuilding the stream. Each case must come out byte-exact.
#include "fecMessageHeader.h"
#include "fecPacket.h"
#include "fecRecvMatrix.h"
#include "fecSendMatrix.h"
#include "gf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

namespace {

// Drives the send and receive matrices in rounds over a simulated channel. A round queues stream
// bytes, sends new data packets, adds repairs over everything from una to nxt, applies the channel
// and feeds the survivors to the receive matrix, which hands payloads back in order. No data
// packet is sent again in a later round, so a lost one comes back only through repairs. At the end
// of a round the receive matrix scrolls and delivered rows leave the send matrix.
constexpr size_t kPayload = 1156;
constexpr size_t kBufferBytes = 1168 + kFECDatagramOverhead;

enum class Channel {
   Iid,           // each datagram lost with probability loss
   Burst,         // runs of 8 losses starting with probability loss
   RepairsLost,   // every repair lost, data intact
   DataLostRound, // every data packet of round 2 lost, repairs intact
   Duplicates,    // every datagram arrives twice
   Reorder,       // each round arrives shuffled
};

struct Case {
   const char *name;
   Channel channel;
   // Read as a probability by Iid and Burst only, but a value above 0 also makes the final check
   // expect rebuilt packets, so the other channels keep it at 0.
   double loss;
   uint32_t window;
   uint32_t dataPerRound;
   uint32_t repairsPerRound;
   size_t streamBytes;
};

void PrintTo(const Case &c, std::ostream *os)
{
   *os << c.name;
}

// Data has count 1 and rule 0; a repair covers count packets from seq on. The repair flag serves
// the simulated channel alone and is not passed to the receive matrix.
struct Datagram {
   uint32_t seq, count, rule, seed;
   std::vector<uint8_t> payload;
   bool repair;
};

class FECCodingTest : public ::testing::TestWithParam<Case> {};

TEST_P(FECCodingTest, StreamComesOutExact)
{
   const Case &c = GetParam();
   GF8_Init();
   std::mt19937 rng(1234);
   std::vector<uint8_t> stream(c.streamBytes);
   for (auto &b : stream) {
      b = static_cast<uint8_t>(rng());
   }
   FECSendMatrix *sm = FECSendMatrix_Create(static_cast<int>(c.window), kPayload);
   FECPacketPool *pool = FECPacketPool_Create(kBufferBytes, 128);
   FECRecvMatrix *rm = FECRecvMatrix_Create(c.window, kPayload, pool);
   ASSERT_TRUE(sm && pool && rm);

   size_t queued = 0;
   // The sender holds [una, nxt), rcvBase is column 0 of the receive matrix and rcvNxt is the next
   // packet to deliver. Between rounds rcvBase <= una and una == rcvNxt.
   uint32_t una = 0, nxt = 0, packetNumber = 77, rcvBase = 0, rcvNxt = 0;
   std::vector<uint8_t> out;
   std::mt19937 channelRng(99);
   std::uniform_real_distribution<double> coin(0, 1);
   int burstLeft = 0;
   uint32_t repairsSent = 0;
   uint32_t dataPlaced = 0;

   for (int round = 0; round < 20000 && (out.size() < stream.size()); round++) {
      // Small writes as they come, merged by the matrix.
      while (queued < stream.size()) {
         const size_t want = std::min<size_t>(700, stream.size() - queued);
         const size_t n = FECSendMatrix_QueueData(sm, nxt - una, stream.data() + queued, want);
         queued += n;
         // A short count means the matrix took no more for now; queued advanced only by the
         // accepted bytes, so the rest is offered again next round.
         if (n < want) {
            break;
         }
      }
      FECSendMatrix_FlushBuffer(sm);
      std::vector<Datagram> wire;
      for (uint32_t i = 0; i < c.dataPerRound; i++) {
         const uint8_t *p;
         size_t length;
         if (!FECSendMatrix_GetDataPacket(sm, nxt - una, &p, &length)) {
            break;
         }
         wire.push_back({nxt, 1, 0, ++packetNumber, {p, p + length}, false});
         nxt++;
      }
      for (uint32_t i = 0; i < c.repairsPerRound && nxt != una; i++) {
         const uint8_t *p;
         size_t length;
         uint32_t rule = FEC_RULE_BYTES;
         const uint32_t seed = ++packetNumber;
         ASSERT_TRUE(FECSendMatrix_CreateFECPacket(sm, nxt - una, seed, &rule, &p, &length));
         wire.push_back({una, nxt - una, rule, seed, {p, p + length}, true});
         // The datagram already holds its own copy of the payload, so the packet can be released
         // before the next repair is built.
         FECSendMatrix_ReleaseFECPacket(sm);
         repairsSent++;
      }
      std::vector<Datagram> arrived;
      for (Datagram &d : wire) {
         bool lost = false;
         switch (c.channel) {
         case Channel::Iid:
            lost = coin(channelRng) < c.loss;
            break;
         case Channel::Burst:
            // A run starts only when none is active: burstLeft becomes 8 and falls by one per lost
            // datagram, so eight in a row vanish, even across a round boundary.
            if (burstLeft == 0 && coin(channelRng) < c.loss) {
               burstLeft = 8;
            }
            lost = burstLeft > 0;
            burstLeft -= lost;
            break;
         case Channel::RepairsLost:
            lost = d.repair;
            break;
         case Channel::DataLostRound:
            lost = round == 2 && !d.repair;
            break;
         case Channel::Duplicates:
            // First copy; lost stays false, so the common push below adds the second.
            arrived.push_back(d);
            break;
         case Channel::Reorder:
            break;
         }
         if (!lost) {
            arrived.push_back(d);
         }
      }
      if (c.channel == Channel::Reorder) {
         std::shuffle(arrived.begin(), arrived.end(), channelRng);
      }
      for (Datagram &d : arrived) {
         // The socket places only what lies in [rcvBase, rcvBase + window).
         if (FECSeq_Before(d.seq, rcvBase) || d.seq + d.count - rcvBase > c.window) {
            // The order test is needed as well: seq rcvBase - 1 with count 1 ends at 0 and would
            // pass the window test, yet its column would wrap.
            continue;
         }
         uint8_t *b = FECAllocPacket(pool, kBufferBytes);
         memset(b, 0, kBufferBytes);
         memcpy(b + kFECDatagramOverhead, d.payload.data(), d.payload.size());
         const FECRecvResult r =
             FECRecvMatrix_HandlePacket(rm, d.seq - rcvBase, d.count, d.rule, d.seed, &b,
                                        kFECDatagramOverhead + d.payload.size());
         dataPlaced += d.count == 1 && r == FEC_RECV_INNOVATIVE;
         FECFreePacket(pool, b);
         uint32_t col;
         // One repair can complete several columns, so the loop drains them all. rcvBase stays
         // fixed meanwhile, which keeps col equal to rcvNxt - rcvBase.
         while (FECRecvMatrix_IncrementNextDecodedColumn(rm, &col)) {
            ASSERT_EQ(col, rcvNxt - rcvBase);
            uint8_t *payload;
            size_t length;
            FECRecvMatrix_GetDecodedData(rm, col, &payload, &length);
            FECChunkHeader chunk;
            size_t used;
            ASSERT_GE(length, 4u);
            FECChunkHeader_Decode(payload, length, &chunk, &used);
            ASSERT_LE(chunk.length + 4, length);
            out.insert(out.end(), payload + 4, payload + 4 + chunk.length);
            rcvNxt++;
         }
      }
      // The receiver scrolls up to the sender's oldest unacknowledged packet; the sender then
      // learns rcvNxt.
      const uint32_t scroll = std::min(una, rcvNxt) - rcvBase;
      FECRecvMatrix_Scroll(rm, scroll);
      rcvBase += scroll;
      // This count and the scroll above both need the old una, so una moves last.
      FECSendMatrix_RemoveRows(sm, rcvNxt - una);
      una = rcvNxt;
   }
   ASSERT_EQ(out.size(), stream.size());
   EXPECT_TRUE(out == stream);
   FECRecvMatrixStats s;
   FECRecvMatrix_GetStats(rm, &s);
   // Sequence numbers start at 0, so rcvNxt is also the number of packets delivered.
   EXPECT_EQ(s.delivered, rcvNxt);
   if (c.channel == Channel::Duplicates) {
      EXPECT_GT(s.duplicate, 0u);
   }
   const bool lossy = c.loss > 0 || c.channel == Channel::DataLostRound;
   if (lossy) {
      // Some packets were rebuilt from repairs rather than received.
      EXPECT_GT(s.delivered, dataPlaced);
   } else if (c.channel != Channel::Reorder) { // reordered repairs may beat their data
      EXPECT_EQ(s.delivered, dataPlaced);
   }
   RecordProperty("repairs", static_cast<int>(repairsSent));
   FECRecvMatrix_Destroy(rm);
   FECSendMatrix_Destroy(sm);
   FECPacketPool_Destroy(pool);
}

// Repairs per round outweigh the expected loss: iid20 loses about 6.4 of 32 data packets a round,
// while about 8 of its 10 repairs get through. allDataOfARoundLost sends 16 repairs for the 16
// packets that vanish.
const Case kCases[] = {
    {"iid1", Channel::Iid, 0.01, 128, 32, 2, 1 << 20},
    {"iid5", Channel::Iid, 0.05, 128, 32, 4, 1 << 20},
    {"iid10", Channel::Iid, 0.10, 128, 32, 6, 1 << 20},
    {"iid20", Channel::Iid, 0.20, 128, 32, 10, 1 << 20},
    {"iid5Window512", Channel::Iid, 0.05, 512, 128, 10, 1 << 21},
    {"bursts", Channel::Burst, 0.02, 128, 32, 10, 1 << 20},
    {"allRepairsLost", Channel::RepairsLost, 0, 64, 32, 3, 1 << 19},
    {"allDataOfARoundLost", Channel::DataLostRound, 0, 64, 16, 16, 1 << 18},
    {"duplicates", Channel::Duplicates, 0, 64, 16, 2, 1 << 18},
    {"reorder", Channel::Reorder, 0, 64, 16, 2, 1 << 18},
    {"manyNonInnovative", Channel::Iid, 0.02, 64, 8, 12, 1 << 17},
    {"tinyWindow", Channel::Iid, 0.10, 2, 2, 2, 1 << 15},
};

INSTANTIATE_TEST_SUITE_P(Channels, FECCodingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
