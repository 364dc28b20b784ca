// The codec's variable-length codes, adaptive codes and move-to-front lists: golden bit strings
// for the documented cases, writer-to-reader round trips of random values for every code, and
// malformed codes that mark the reader bad without leaving the buffer.

#include "flarnAdaptive.h"
#include "flarnBitReader.h"
#include "flarnBitWriter.h"
#include "flarnDct.h"
#include "flarnMtfList.h"
#include "flarnOpcodes.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace flarn;

namespace {

// Bits count from the top of each byte: bit i sits in byte i / 8 at shift 7 - i % 8, so bit 10 is
// bit 5 of byte 1. count may be at most 8 times the size of bytes; a smaller count leaves out the
// padding of the last byte.
std::string toBits(const std::vector<uint8_t> &bytes, uint64_t count)
{
   std::string s;
   for (uint64_t i = 0; i < count; i++) {
      s += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
   }
   return s;
}

// The inverse of toBits. The size rounds up to whole bytes and the vector starts zeroed, so bits
// past the string read as 0: "00110" becomes the single byte 0x30, and an empty string gives an
// empty vector.
std::vector<uint8_t> fromBits(const std::string &bits)
{
   std::vector<uint8_t> bytes((bits.size() + 7) / 8);
   for (size_t i = 0; i < bits.size(); i++) {
      if (bits[i] == '1') {
         bytes[i / 8] |= 0x80 >> (i % 8);
      }
   }
   return bytes;
}

// Runs write on a fresh sink and returns exactly the bits it produced. The count comes from the
// writer before finish delivers whole bytes, so a code of 5 bits yields 5 characters and not 8.
std::string written(const std::function<void(FlarnBitWriter &)> &write)
{
   FlarnByteSink sink;
   write(sink.writer());
   uint64_t bits = sink.writer().bitsWritten();
   return toBits(sink.finish(), bits);
}

std::string zeros(size_t n)
{
   return std::string(n, '0');
}

// One code checked in both directions: write must produce exactly bits, and read, given those
// bits, must return value. The parameters inside the two functions have to agree, since nothing
// else ties them together.
struct GoldenCase {
   const char *name;
   std::function<void(FlarnBitWriter &)> write;
   std::string bits;
   std::function<uint64_t(FlarnBitReader &)> read;
   uint64_t value;
};

// Some of the strings traced: EG(0) of 5 has N = 6 = 110, preceded by two zeros. ER(2) of 63 has
// quotient 15, so 15 zeros, a one and the remainder 11. From quotient 16 on, 16 zeros are followed
// by EG(0) of the quotient less 16: for ER(0) of 18 that is EG(0) of 2, 011. TER(1,7) has d = 7 >>
// 1 = 3, and a quotient equal to d drops the closing one.
TEST(FlarnCodesTest, GoldenBitStrings)
{
   const GoldenCase cases[] = {
       {"EG(0) of 0", [](FlarnBitWriter &w) { w.eg(0, 0); }, "1",
        [](FlarnBitReader &r) { return r.eg(0); }, 0},
       {"EG(0) of 5", [](FlarnBitWriter &w) { w.eg(0, 5); }, "00110",
        [](FlarnBitReader &r) { return r.eg(0); }, 5},
       {"EG(4) of 0", [](FlarnBitWriter &w) { w.eg(4, 0); }, "10000",
        [](FlarnBitReader &r) { return r.eg(4); }, 0},
       {"EG(4) of 16", [](FlarnBitWriter &w) { w.eg(4, 16); }, "0100000",
        [](FlarnBitReader &r) { return r.eg(4); }, 16},
       {"EG(16) of 0", [](FlarnBitWriter &w) { w.eg(16, 0); }, "1" + zeros(16),
        [](FlarnBitReader &r) { return r.eg(16); }, 0},
       {"ER(2) quotient 15", [](FlarnBitWriter &w) { w.er(2, 15 * 4 + 3); }, zeros(15) + "111",
        [](FlarnBitReader &r) { return r.er(2); }, 63},
       {"ER(2) quotient 16", [](FlarnBitWriter &w) { w.er(2, 16 * 4 + 1); }, zeros(16) + "101",
        [](FlarnBitReader &r) { return r.er(2); }, 65},
       {"ER(0) quotient 18", [](FlarnBitWriter &w) { w.er(0, 18); }, zeros(16) + "011",
        [](FlarnBitReader &r) { return r.er(0); }, 18},
       {"TER(1,7) q = d", [](FlarnBitWriter &w) { w.ter(1, 7, 7); }, "0001",
        [](FlarnBitReader &r) { return r.ter(1, 7); }, 7},
       {"TER(1,7) q = d, r = 0", [](FlarnBitWriter &w) { w.ter(1, 7, 6); }, "0000",
        [](FlarnBitReader &r) { return r.ter(1, 7); }, 6},
       {"TER(0,3) of 1", [](FlarnBitWriter &w) { w.ter(0, 3, 1); }, "01",
        [](FlarnBitReader &r) { return r.ter(0, 3); }, 1},
       {"TER(0,0) of 0", [](FlarnBitWriter &w) { w.ter(0, 0, 0); }, "",
        [](FlarnBitReader &r) { return r.ter(0, 0); }, 0},
       {"TER(0,40) escapes like ER", [](FlarnBitWriter &w) { w.ter(0, 40, 17); }, zeros(16) + "010",
        [](FlarnBitReader &r) { return r.ter(0, 40); }, 17},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(written(c.write), c.bits) << c.name;
      std::vector<uint8_t> bytes = fromBits(c.bits);
      FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
      EXPECT_EQ(c.read(r), c.value) << c.name;
      // fromBits pads the last byte with zeros, so a reader that consumed too much could still
      // return the right value; only the bit position shows it.
      EXPECT_EQ(r.bitsRead(), c.bits.size()) << c.name;
      EXPECT_FALSE(r.bad()) << c.name;
   }
}

// EG(k) as a bit string built from its definition: z zeros, then x + 2^k in z + k + 1 bits.
std::string egBits(uint32_t k, uint64_t x)
{
   // n is at least 1 for any k below 64 as long as the sum does not wrap, which __builtin_clzll
   // needs because it is undefined for 0. For k = 4 and x = 16, n is 32, 6 bits long, so 6 - 4 - 1
   // = 1 zero goes in front: 0100000.
   uint64_t n = x + (uint64_t{1} << k);
   uint32_t length = 64 - static_cast<uint32_t>(__builtin_clzll(n));
   std::string s = zeros(length - k - 1);
   for (uint32_t i = length; i-- > 0;) {
      s += ((n >> i) & 1) ? '1' : '0';
   }
   return s;
}

// The short codes of the low orders take a table lookup, the others the general decode: for
// every order around the table's and every zero count up to codes past the table's width (every
// value while N has at most 12 bits, else its ends and 14 values between), after 0..9 bits of
// offset and followed by ones or zeros (what follows a code must not change it), the reader
// returns the value and consumes exactly the code.
TEST(FlarnCodesTest, ExpGolombCodesInsideAndBeyondTheTable)
{
   // Orders below kEgTableOrders have table entries; the loop runs on to two orders that have
   // none, so both decode paths are taken.
   for (uint32_t k = 0; k <= kEgTableOrders + 1; k++) {
      // z zeros and an N of z + k + 1 bits make a code of 2z + k + 1 bits, here up to 8 bits
      // longer than the table's index.
      for (uint32_t z = 0; 2 * z + k + 1 <= kEgTableBits + 8; z++) {
         uint64_t low = uint64_t{1} << (z + k); // N in [low, 2 low)
         std::vector<uint64_t> ns;
         // Above 12 bits low is at least 4096, so the division cannot give a step of 0, which
         // would make the loop below endless.
         uint64_t step = z + k + 1 <= 12 ? 1 : low / 15;
         for (uint64_t n = low; n < 2 * low; n += step) {
            ns.push_back(n);
         }
         // The stepping need not land on the last N of the class, the one with all bits set, so it
         // is added by hand. Where the steps do reach it, as with step 1, it is merely checked
         // twice.
         ns.push_back(2 * low - 1);
         for (uint64_t n : ns) {
            uint64_t x = n - (uint64_t{1} << k);
            std::string code = egBits(k, x);
            for (uint32_t offset = 0; offset < 10; offset++) {
               for (char tail : {'0', '1'}) {
                  // The leading ones move the code off the byte boundary. 70 tail bits are more
                  // than a 64-bit word holds, so what the reader sees behind the code is the tail
                  // and not the end of the data.
                  std::string bits = std::string(offset, '1') + code + std::string(70, tail);
                  std::vector<uint8_t> bytes = fromBits(bits);
                  FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
                  r.u(offset);
                  ASSERT_EQ(r.eg(k), x) << "EG(" << k << ") of " << x << " after " << offset;
                  ASSERT_EQ(r.bitsRead(), offset + code.size()) << "EG(" << k << ") of " << x;
                  ASSERT_FALSE(r.bad());
               }
            }
         }
      }
   }
   // Every table entry against the definition: the code the bits start with, or none.
   for (uint32_t k = 0; k < kEgTableOrders; k++) {
      for (uint32_t bits = 0; bits < (1u << kEgTableBits); bits++) {
         // An entry packs the code's length in its low four bits and the value above them: value 5
         // in 5 bits would be 5 * 16 + 5 = 85. Since a code has at least one bit, 0 is free to
         // mean that no code fits the index.
         uint32_t e = kEgTable.entry[k][bits];
         if (e == 0) {
            // Leading zeros of the index seen as kEgTableBits bits wide. __builtin_clz is
            // undefined for 0, so the all-zero index is handled apart and counts the full width.
            uint32_t zerosAhead = kEgTableBits - (bits == 0 ? 0 : 32 - __builtin_clz(bits));
            // An entry may be empty only if the code these zeros announce is longer than the
            // index; an empty entry for a code that fits would fail here.
            EXPECT_GT(2 * zerosAhead + k + 1, kEgTableBits) << k << " " << bits;
            continue;
         }
         std::string code = egBits(k, e >> 4);
         std::string window;
         for (uint32_t i = kEgTableBits; i-- > 0;) {
            window += ((bits >> i) & 1) ? '1' : '0';
         }
         EXPECT_EQ(code.size(), e & 15) << k << " " << bits;
         // Only the front of the index has to match. The bits behind the code are free, so many
         // indexes share one code and must hold the same entry.
         EXPECT_EQ(window.substr(0, code.size()), code) << k << " " << bits;
      }
   }
}

// Both builds of the coefficient reader on random blocks (every count of non-zero levels, small
// and escaped magnitudes, DC steps of both signs) read back what the writer says a reader gets,
// and leave the record and the bit position in the same place.
TEST(FlarnCodesTest, CoefficientBlocksReadTheSameInBothBuilds)
{
   // The fixed seed gives the same blocks on each run, so a failing block number can be
   // reproduced.
   std::mt19937 rng(11);
   uint16_t table[64];
   for (uint32_t i = 0; i < 64; i++) {
      table[i] = static_cast<uint16_t>(1 + i % 7);
   }
   std::vector<std::array<int16_t, 64>> written;
   std::vector<uint32_t> counts;
   FlarnByteSink sink;
   // The record carries over from one block to the next. The reader gets the same values only if
   // it starts from an equally fresh record and takes the blocks in the order they were written.
   DcRecord writeRecord;
   for (uint32_t b = 0; b < 2000; b++) {
      int16_t levels[64] = {};
      levels[0] = static_cast<int16_t>(static_cast<int32_t>(rng() % 2001) - 1000);
      // Cycles through 0 to 63 non-zero levels besides the DC, so blocks with no AC level and
      // blocks with all 63 both occur.
      uint32_t want = b % 64;
      for (uint32_t n = 0; n < want;) {
         uint32_t s = 1 + rng() % 63;
         // A draw that hits a filled place is thrown away and does not count. Magnitudes are at
         // least 1, so a filled place is not mistaken for a free one, and want never exceeds the
         // 63 scan places that s can name, so the loop can finish.
         if (levels[kZigzag[s]] == 0) {
            int32_t mag = rng() % 8 == 0 ? 1 + static_cast<int32_t>(rng() % 3000)
                                         : 1 + static_cast<int32_t>(rng() % 4);
            levels[kZigzag[s]] = static_cast<int16_t>(rng() & 1 ? -mag : mag);
            n++;
         }
      }
      std::array<int16_t, 64> coef;
      uint32_t count = 0;
      // coef receives the coefficients a reader should reconstruct and count the matching count;
      // these, not levels, are what the readers are compared with.
      writeCoefficientBlock(sink.writer(), writeRecord, table, levels, coef.data(), &count);
      written.push_back(coef);
      counts.push_back(count);
   }
   const std::vector<uint8_t> bytes = sink.finish();
   // Decodes the whole stream with one build of the reader, starting from a new bit reader and
   // record. A failed ASSERT returns from this lambda only, so the other build is still tried
   // afterwards.
   auto readAll = [&](bool (*read)(FlarnBitReader &, DcRecord &, const uint16_t *, int16_t *,
                                   uint32_t *)) {
      FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
      DcRecord record;
      for (size_t b = 0; b < written.size(); b++) {
         // coef starts uninitialised, so comparing all 64 entries also demands that the reader
         // writes the zeros and not just the coded levels.
         int16_t coef[64];
         uint32_t count = 0;
         ASSERT_TRUE(read(r, record, table, coef, &count)) << b;
         ASSERT_EQ(count, counts[b]) << b;
         for (uint32_t i = 0; i < 64; i++) {
            ASSERT_EQ(coef[i], written[b][i]) << "block " << b << " coefficient " << i;
         }
      }
      EXPECT_EQ(record.dc, writeRecord.dc);
      EXPECT_EQ(record.count, writeRecord.count);
      // Matching coefficients alone would not reveal a wrong length in the last block; the reader
      // must also end on the stream's last byte.
      EXPECT_EQ(r.bytesRead(), bytes.size());
   };
   readAll(readCoefficientBlockPortable);
   // On an x86 processor without LZCNT the same instruction bytes run as BSR and give different
   // results, so this build may only be called after the check.
   if (processorHasLzcnt()) {
      readAll(readCoefficientBlockLzcnt);
   }
}

// The macroblock reader (both builds and the one the processor runs) on random macroblocks of
// every layout (three full planes, one, none) and coded-block pattern reads what the writer wrote
// block by block: coefficients, counts, each plane's record, and the bit position.
TEST(FlarnCodesTest, MacroblocksReadLikeTheirBlocksOneByOne)
{
   std::mt19937 rng(12);
   // Two different step tables, so that a reader applying the luma table to a chroma plane, or the
   // reverse, produces different coefficients.
   uint16_t luma[64], chroma[64];
   for (uint32_t i = 0; i < 64; i++) {
      luma[i] = static_cast<uint16_t>(1 + i % 5);
      chroma[i] = static_cast<uint16_t>(2 + i % 9);
   }
   // What was written for one macroblock. The arrays have room for three full planes of four
   // blocks; an entry of coef or acCount is filled only where its bit in cbp is set.
   struct Macroblock {
      uint32_t cbp, fullPlanes;
      int16_t coef[12][64];
      uint32_t acCount[12];
   };
   std::vector<Macroblock> written(600);
   FlarnByteSink sink;
   // One record for each plane, carried through all the macroblocks; the reader keeps three of its
   // own and must end with the same contents.
   DcRecord writeRecords[3];
   for (size_t n = 0; n < written.size(); n++) {
      Macroblock &mb = written[n];
      mb.fullPlanes = n % 3 == 0 ? 3 : n % 3 == 1 ? 1 : 0;
      // A full plane has four blocks and any other plane one: 3, 1 and 0 full planes give 12, 6
      // and 3 blocks.
      uint32_t blocks = 4 * mb.fullPlanes + (3 - mb.fullPlanes);
      // The first two macroblocks pin the extremes, no block coded and every block coded (for n =
      // 1 six blocks, so cbp is 63). The rest draw a random pattern limited to the blocks that the
      // layout has.
      mb.cbp = n < 2 ? (n == 0 ? 0 : (1u << blocks) - 1) : rng() & ((1u << blocks) - 1);
      uint32_t bit = 0;
      for (uint32_t plane = 0; plane < 3; plane++) {
         // bit numbers the blocks across planes without gaps: with one full plane, plane 0 has
         // bits 0 to 3 and the other two have bits 4 and 5. It advances in the loop header, so the
         // continue for an uncoded block still counts that block.
         for (uint32_t sub = 0; sub < (plane < mb.fullPlanes ? 4u : 1u); sub++, bit++) {
            if (!((mb.cbp >> bit) & 1)) {
               continue;
            }
            int16_t levels[64] = {};
            levels[0] = static_cast<int16_t>(static_cast<int32_t>(rng() % 601) - 300);
            // Mostly the few levels of a photo, sometimes any count up to all 63.
            uint32_t want = rng() % 4 == 0 ? rng() % 64 : rng() % 4;
            for (uint32_t placed = 0; placed < want;) {
               uint32_t s = 1 + rng() % 63;
               if (levels[kZigzag[s]] == 0) {
                  int32_t mag = 1 + static_cast<int32_t>(rng() % (rng() % 8 == 0 ? 3000 : 3));
                  levels[kZigzag[s]] = static_cast<int16_t>(rng() & 1 ? -mag : mag);
                  placed++;
               }
            }
            writeCoefficientBlock(sink.writer(), writeRecords[plane], plane == 0 ? luma : chroma,
                                  levels, mb.coef[bit], &mb.acCount[bit]);
         }
      }
   }
   const std::vector<uint8_t> bytes = sink.finish();
   using Reader = bool (*)(FlarnBitReader &, uint32_t, uint32_t, DcRecord *, const uint16_t *,
                           const uint16_t *, int16_t (*)[64], uint32_t *);
   auto readAll = [&](const char *name, Reader read) {
      FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
      DcRecord records[3];
      for (size_t n = 0; n < written.size(); n++) {
         const Macroblock &mb = written[n];
         // coef is uninitialised and is compared only for coded blocks, while acCount starts at
         // zero because uncoded blocks are expected to show a count of 0.
         int16_t coef[12][64];
         uint32_t acCount[12] = {};
         ASSERT_TRUE(read(r, mb.cbp, mb.fullPlanes, records, luma, chroma, coef, acCount))
             << name << " " << n;
         for (uint32_t b = 0; b < 12; b++) {
            if (!((mb.cbp >> b) & 1)) {
               ASSERT_EQ(acCount[b], 0u) << name << " " << n << " block " << b;
               continue;
            }
            ASSERT_EQ(acCount[b], mb.acCount[b]) << name << " " << n << " block " << b;
            for (uint32_t i = 0; i < 64; i++) {
               ASSERT_EQ(coef[b][i], mb.coef[b][i])
                   << name << " " << n << " block " << b << " coefficient " << i;
            }
         }
      }
      // Comparing the records plane by plane catches a DC that was booked to the wrong plane, even
      // in the last macroblock, where no later block would expose it.
      for (uint32_t plane = 0; plane < 3; plane++) {
         EXPECT_EQ(records[plane].dc, writeRecords[plane].dc) << name << " plane " << plane;
         EXPECT_EQ(records[plane].count, writeRecords[plane].count) << name << " plane " << plane;
      }
      EXPECT_EQ(r.bytesRead(), bytes.size()) << name;
   };
   readAll("portable", readCoefficientBlocksPortable);
   readAll("dispatched", readCoefficientBlocks);
   if (processorHasLzcnt()) {
      readAll("lzcnt", readCoefficientBlocksLzcnt);
   }
}

// The codes alternate between the signs. SE gives code 0 to the value 0; NZ has no code for 0, so
// its values start one step further out. Both directions are checked against the same tables.
TEST(FlarnCodesTest, SignedMappings)
{
   const int64_t se[] = {0, 1, -1, 2, -2, 3};
   const int64_t nz[] = {1, -1, 2, -2, 3, -3};
   for (uint64_t c = 0; c < 6; c++) {
      EXPECT_EQ(seValue(c), se[c]);
      EXPECT_EQ(nzValue(c), nz[c]);
      EXPECT_EQ(seCode(se[c]), c);
      EXPECT_EQ(nzCode(nz[c]), c);
   }
}

TEST(FlarnCodesTest, SignedMappingsOfLargeCodes)
{
   // Code 2k - 1 is SE +k and NZ -k; code 2k is SE -k and NZ +(k + 1).
   const uint64_t halves[] = {1, 2, 127, 128, 1000, (uint64_t{1} << 28) - 1, uint64_t{1} << 40};
   // k starts at 1 because 2k - 1 would wrap for k = 0. With k = 127, code 253 is SE +127 and NZ
   // -127, and code 254 is SE -127 and NZ +128.
   for (uint64_t k : halves) {
      int64_t v = static_cast<int64_t>(k);
      EXPECT_EQ(seValue(2 * k - 1), v) << k;
      EXPECT_EQ(seValue(2 * k), -v) << k;
      EXPECT_EQ(nzValue(2 * k - 1), -v) << k;
      EXPECT_EQ(nzValue(2 * k), v + 1) << k;
      EXPECT_EQ(seCode(v), 2 * k - 1) << k;
      EXPECT_EQ(seCode(-v), 2 * k) << k;
      EXPECT_EQ(nzCode(-v), 2 * k - 1) << k;
      EXPECT_EQ(nzCode(v + 1), 2 * k) << k;
   }
}

// Zero is the special case: its bit length is 0, and floorLog2 answers 0 for it, the same as for
// 1. For 256 the length is 9 and the logarithm 8.
TEST(FlarnCodesTest, BitLengths)
{
   const struct {
      uint64_t v;
      uint32_t length;
   } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {255, 8}, {256, 9}, {~uint64_t{0}, 64}};
   for (const auto &c : cases) {
      EXPECT_EQ(bitLength(c.v), c.length) << c.v;
      EXPECT_EQ(floorLog2(c.v), c.length == 0 ? 0 : c.length - 1) << c.v;
   }
}

TEST(FlarnCodesTest, AWriterMovedToALocalAndBackContinuesItsStream)
{
   // Past the sink's chunk, so that the local copy hands bytes off too.
   auto codes = [](FlarnBitWriter &w, uint32_t from, uint32_t to) {
      // Each code depends only on i, so splitting the range over several writers must give the
      // same stream as one uninterrupted run.
      for (uint32_t i = from; i < to; i++) {
         w.eg(i % 3, i);
         w.u(i & 0x1F, 5);
      }
   };
   FlarnByteSink straight;
   codes(straight.writer(), 0, 3000);
   FlarnByteSink moved;
   codes(moved.writer(), 0, 1000);
   FlarnBitWriter local = std::move(moved.writer());
   codes(local, 1000, 2000);
   // The writer has to return to its sink before the sink finishes; until then the pending bits
   // and the count live in local, and moved.writer() is not to be used.
   moved.writer() = std::move(local);
   codes(moved.writer(), 2000, 3000);
   EXPECT_EQ(moved.writer().bitsWritten(), straight.writer().bitsWritten());
   EXPECT_EQ(moved.finish(), straight.finish());
}

TEST(FlarnCodesTest, TerClampsToItsMaximum)
{
   // TER(1, 6): d = 3, q = 3 is sent as three zeros and r; q = 3, r = 1 reads 7, clamped to 6.
   std::vector<uint8_t> bytes = fromBits("0001");
   FlarnBitReader r(bytes.data(), 1);
   EXPECT_EQ(r.ter(1, 6), 6u);
   // The clamp changes the value only; all four bits of the code are still consumed.
   EXPECT_EQ(r.bitsRead(), 4u);
}

TEST(FlarnCodesTest, Eg0CapsLeadingZerosAtTwentyEight)
{
   std::vector<uint8_t> bytes(16, 0);
   // 16 bytes are 128 zero bits, more than the 57 the code takes, so the cap is what ends the run
   // of zeros and not the end of the data.
   FlarnBitReader r(bytes.data(), 16);
   // 28 zeros, the forced one, 28 zero bits: N = 2^28.
   EXPECT_EQ(r.eg(0), (uint64_t{1} << 28) - 1);
   // 28 + 1 + 28 bits: the bit in the place of the leading one is consumed and taken as 1 although
   // it is 0 in the data.
   EXPECT_EQ(r.bitsRead(), 57u);
   EXPECT_FALSE(r.bad());
}

TEST(FlarnCodesTest, OverlongCodesMarkTheReaderBad)
{
   // All cases read zero bits, and each asks for more than a code may have. EG(57) needs 58 bits
   // even without leading zeros. In the TER case the zeros decode to a quotient of 16 + 2^28 - 1,
   // which is 29 bits and with 41 remainder bits would need 70.
   std::vector<uint8_t> bytes(3, 0);
   struct {
      const char *name;
      std::function<uint64_t(FlarnBitReader &)> read;
   } cases[] = {
       {"EG(1) past the window", [](FlarnBitReader &r) { return r.eg(1); }},
       {"EG(30) on zeros", [](FlarnBitReader &r) { return r.eg(30); }},
       {"EG(57)", [](FlarnBitReader &r) { return r.eg(57); }},
       {"ER(65)", [](FlarnBitReader &r) { return r.er(65); }},
       {"TER(41, 2^60)", [](FlarnBitReader &r) { return r.ter(41, uint64_t{1} << 60); }},
   };
   for (const auto &c : cases) {
      FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
      // A rejected code yields 0 besides setting bad, so the caller has to look at bad() to tell
      // it from a real 0.
      EXPECT_EQ(c.read(r), 0u) << c.name;
      EXPECT_TRUE(r.bad()) << c.name;
   }
   // Codes of 58 to 63 bits fit the reader's 64-bit window but not the format's 57: EG(k) with
   // 19 zeros is 39 + k bits. Prefixes of every length put the code at every window state.
   for (uint32_t k : {18u, 19u, 20u, 24u}) {
      for (uint32_t prefix = 0; prefix < 64; prefix++) {
         FlarnByteSink sink;
         sink.writer().u(VNCBitBufferLowMask(prefix), prefix);
         // The code is put together by hand: 1 in 20 bits is the 19 zeros and the leading one, and
         // the next write adds 19 + k ones. The 64 zeros after it keep the end of the data out of
         // reach.
         sink.writer().u(1, 20);
         sink.writer().u(VNCBitBufferLowMask(19 + k), 19 + k);
         sink.writer().u(0, 64);
         const auto &longCode = sink.finish();
         FlarnBitReader r(longCode.data(), static_cast<uint32_t>(longCode.size()));
         r.u(prefix);
         // k = 18 gives 57 bits, the longest code accepted; k = 19 gives 58 and must be refused.
         bool fits = 39 + k <= FlarnBitReader::kWindowBits;
         // N is 19 + k + 1 ones, so a code that fits decodes to that mask less 2^k.
         EXPECT_EQ(r.eg(k), fits ? VNCBitBufferLowMask(19 + k + 1) - (uint64_t{1} << k) : 0)
            << k << " after " << prefix;
         EXPECT_EQ(r.bad(), !fits) << k << " after " << prefix;
      }
   }
   // A long EG(k) that still fits is fine: 20 zeros, then 37 bits.
   FlarnByteSink sink;
   // N = 2^36 + 5 + 2^16 has 37 bits and gets 37 - 16 - 1 = 20 zeros, 57 bits in all, exactly at
   // the limit.
   sink.writer().eg(16, (uint64_t{1} << 36) + 5);
   const auto &ok = sink.finish();
   FlarnBitReader r(ok.data(), static_cast<uint32_t>(ok.size()));
   EXPECT_EQ(r.eg(16), (uint64_t{1} << 36) + 5);
   EXPECT_FALSE(r.bad());
}

TEST(FlarnCodesTest, RandomRoundTripsOfEveryCode)
{
   std::mt19937_64 rng(3);
   enum Kind { U, EG, SE, NZ, ER, TER, kKinds };
   // One written code and what is needed to read it back: k is the width or order, m the maximum
   // for TER, x the unsigned value and s the signed one for SE and NZ. Fields a kind does not use
   // stay 0.
   struct Item {
      Kind kind;
      uint32_t k;
      uint64_t m;
      uint64_t x;
      int64_t s;
   };
   std::vector<Item> items;
   FlarnByteSink sink;
   FlarnBitWriter &w = sink.writer();
   for (int i = 0; i < 20000; i++) {
      Item it{static_cast<Kind>(rng() % kKinds), 0, 0, 0, 0};
      // Drawing the number of bits first, 0 to 28, spreads the values over all sizes; a plain
      // random number would hardly ever be small.
      uint32_t magnitude = static_cast<uint32_t>(rng() % 29);
      uint64_t x = rng() & ((uint64_t{1} << magnitude) - 1);
      switch (it.kind) {
      case U:
         it.k = static_cast<uint32_t>(rng() % 65);
         // Shifting a 64-bit value by 64 is undefined, so the full width takes the random number
         // unmasked.
         it.x = it.k == 64 ? rng() : rng() & ((uint64_t{1} << it.k) - 1);
         w.u(it.x, it.k);
         break;
      case EG:
         it.k = static_cast<uint32_t>(rng() % 20);
         // The bound keeps the code within 57 bits. For k = 4 x is below 2^26, so N has at most 27
         // bits, gets 22 zeros and makes a code of 49 bits. For k = 0 x stays below 2^14.
         it.x = x & ((uint64_t{1} << (it.k == 0 ? 28 : 56 - it.k) / 2) - 1);
         w.eg(it.k, it.x);
         break;
      case SE:
         it.s = static_cast<int64_t>(x >> 1) * ((rng() & 1) ? 1 : -1);
         w.se(it.s);
         break;
      case NZ:
         // The added 1 keeps the value away from 0, which NZ cannot express.
         it.s = (static_cast<int64_t>(x >> 1) + 1) * ((rng() & 1) ? 1 : -1);
         w.nz(it.s);
         break;
      case ER:
         // Orders up to 64, as adaptive level states can reach; values in 64 bits.
         it.k = static_cast<uint32_t>(rng() % 65);
         it.x = it.k == 64 ? rng() : (x << it.k) | (rng() & ((uint64_t{1} << it.k) - 1));
         // If the shift pushed quotient bits out at the top, the value is replaced by a bare
         // remainder with quotient 0. With k = 50 that happens to quotients of more than 14 bits.
         // Otherwise the quotient stays small enough for a code of reasonable length.
         if (it.k > 0 && it.k < 64 && (it.x >> it.k) != x) {
            it.x = rng() & ((uint64_t{1} << it.k) - 1);
         }
         w.er(it.k, it.x);
         break;
      case TER:
         it.k = static_cast<uint32_t>(rng() % 7);
         it.m = rng() % 400;
         // TER requires x to be at most m; the modulus m + 1 includes m itself and is not 0 even
         // when m is.
         it.x = rng() % (it.m + 1);
         w.ter(it.k, it.m, it.x);
         break;
      case kKinds:
         break;
      }
      items.push_back(it);
   }
   const auto &bytes = sink.finish();
   FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
   // The items must be read in the order written. Nothing separates the codes, so one wrong length
   // shifts all that follows, and the ASSERTs stop at the first mismatch.
   for (size_t i = 0; i < items.size(); i++) {
      const Item &it = items[i];
      switch (it.kind) {
      case U:
         ASSERT_EQ(r.u(it.k), it.x) << i;
         break;
      case EG:
         ASSERT_EQ(r.eg(it.k), it.x) << i;
         break;
      case SE:
         ASSERT_EQ(r.se(), it.s) << i;
         break;
      case NZ:
         ASSERT_EQ(r.nz(), it.s) << i;
         break;
      case ER:
         ASSERT_EQ(r.er(it.k), it.x) << i << " k " << it.k;
         break;
      case TER:
         ASSERT_EQ(r.ter(it.k, it.m), it.x) << i;
         break;
      case kKinds:
         break;
      }
   }
   EXPECT_FALSE(r.bad());
   EXPECT_FALSE(r.overrun());
}

// Codes at the edges of their widths through writers of every small buffer size (so that hand-offs
// fall inside codes and on their edges): the bytes match one large buffer's, the bit counts match
// the code lengths, and the reader gets every value back at the right position.
TEST(FlarnCodesTest, EdgeWidthsRoundTripThroughAnyBufferSize)
{
   // length is the expected number of bits worked out from the code's definition, not asked of the
   // writer, so it checks the writer and the reader independently.
   struct Code {
      const char *name;
      uint32_t length;
      std::function<void(FlarnBitWriter &)> write;
      std::function<uint64_t(FlarnBitReader &)> read;
      uint64_t value;
   };
   std::vector<Code> codes;
   const uint64_t all = ~uint64_t{0};
   for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 56u, 57u, 58u, 63u, 64u}) {
      for (uint64_t pattern : {all, uint64_t{0x5555555555555555}, uint64_t{0}}) {
         uint64_t v = pattern & VNCBitBufferLowMask(n);
         codes.push_back({"u", n, [=](FlarnBitWriter &w) { w.u(v, n); },
                          [=](FlarnBitReader &r) { return r.u(n); }, v});
      }
   }
   // EG(k) of the largest value of each length class that still fits the window.
   for (uint32_t k : {0u, 1u, 16u, 55u, 56u}) {
      // The largest number of zeros used for each order: 20 for k = 16, which makes 2 * 20 + 17 =
      // 57 bits, and none for k = 55 and 56. x is chosen so that N is all ones. The variable hides
      // the function zeros inside this loop.
      uint32_t zeros = k == 0 ? 27 : (57 - k - 1) / 2;
      uint64_t x = (uint64_t{1} << (zeros + k + 1)) - 1 - (uint64_t{1} << k);
      codes.push_back({"eg", 2 * zeros + k + 1, [=](FlarnBitWriter &w) { w.eg(k, x); },
                       [=](FlarnBitReader &r) { return r.eg(k); }, x});
      codes.push_back({"eg 0", k + 1, [=](FlarnBitWriter &w) { w.eg(k, 0); },
                       [=](FlarnBitReader &r) { return r.eg(k); }, 0});
   }
   // ER(k) with quotients on both sides of the escape, remainders of every order to 64.
   for (uint32_t k : {0u, 1u, 39u, 40u, 41u, 56u, 57u, 63u, 64u}) {
      for (uint64_t q : {0u, 15u, 16u, 40u}) {
         if (k + bitLength(q) > 64) {
            continue; // the quotient does not fit a 64-bit value
         }
         // For k = 64 only quotient 0 gets past the check above, and the shift is avoided because
         // it would be undefined. The remainder is all ones.
         uint64_t x = (k >= 64 ? 0 : q << k) | VNCBitBufferLowMask(k);
         // Below 16 the quotient costs q zeros and a one. From 16 on it costs 16 zeros plus EG(0)
         // of q - 16: for q = 40, N is 25, floorLog2 is 4, and the whole code has 16 + 9 + k bits.
         uint32_t length =
             q < 16 ? static_cast<uint32_t>(q) + 1 + k : 16 + 2 * floorLog2(q - 16 + 1) + 1 + k;
         codes.push_back({"er", length, [=](FlarnBitWriter &w) { w.er(k, x); },
                          [=](FlarnBitReader &r) { return r.er(k); }, x});
      }
   }
   // TER(k, M) at its maximum and just below the truncation.
   for (uint32_t k : {0u, 3u, 40u}) {
      // The maxima 0 and 16 << k give d = 0 and d = 16, where the quotient is still cut short
      // without an escape. Adding 5 passes 16 only for k = 0, where d is 21 and the code has the
      // lengths of ER.
      for (uint64_t m : {uint64_t{0}, uint64_t{16} << k, (uint64_t{16} << k) + 5}) {
         for (uint64_t x : {m, m > 0 ? m - 1 : 0}) {
            uint64_t d = m >> k, q = x >> k;
            uint32_t length =
                d > 16 ? (q < 16 ? static_cast<uint32_t>(q) + 1 + k
                                 : 16 + 2 * floorLog2(q - 16 + 1) + 1 + k)
                       : (q < d ? static_cast<uint32_t>(q) + 1 + k : static_cast<uint32_t>(d) + k);
            codes.push_back({"ter", length, [=](FlarnBitWriter &w) { w.ter(k, m, x); },
                             [=](FlarnBitReader &r) { return r.ter(k, m); }, x});
         }
      }
   }
   FlarnByteSink reference;
   uint64_t total = 0;
   for (const Code &c : codes) {
      c.write(reference.writer());
      total += c.length;
      // Checked after each code, so a wrong length is reported for the code that caused it rather
      // than as a difference in the final bytes.
      ASSERT_EQ(reference.writer().bitsWritten(), total) << c.name << " " << c.value;
   }
   const std::vector<uint8_t> expected = reference.finish();
   ASSERT_EQ(expected.size(), (total + 7) / 8);
   for (uint32_t size = 9; size <= 40; size++) {
      std::vector<uint8_t> buffer(size), got;
      uint32_t handOffs = 0;
      // The bytes have to be copied here: the stream is far longer than the buffer, so the writer
      // fills the same memory again after a hand-off.
      auto collect = [&](const uint8_t *bytes, uint32_t count) {
         got.insert(got.end(), bytes, bytes + count);
         handOffs++;
      };
      using Collect = decltype(collect);
      // The writer takes a plain function pointer and a void pointer. A lambda with captures does
      // not convert to one, so a captureless lambda forwards to collect, which must outlive w.
      FlarnBitWriter w(
          buffer.data(), size,
          [](void *data, const uint8_t *bytes, uint32_t count) {
             (*static_cast<Collect *>(data))(bytes, count);
          },
          &collect);
      for (const Code &c : codes) {
         c.write(w);
      }
      EXPECT_EQ(w.bitsWritten(), total) << size;
      // Hands over what is still in the buffer; until then got can lack the end of the stream.
      w.flush();
      EXPECT_EQ(VNCBitBuffer_BytesWritten(w.buffer()), expected.size()) << size;
      EXPECT_EQ(got, expected) << "buffer of " << size;
      // More than one hand-off proves that the buffer filled up in the middle of the stream, which
      // is what the small sizes are for.
      EXPECT_GT(handOffs, 1u) << size;
   }
   FlarnBitReader r(expected.data(), static_cast<uint32_t>(expected.size()));
   uint64_t at = 0;
   for (const Code &c : codes) {
      ASSERT_EQ(c.read(r), c.value) << c.name << " at bit " << at;
      at += c.length;
      ASSERT_EQ(r.bitsRead(), at) << c.name;
   }
   EXPECT_FALSE(r.bad());
   EXPECT_FALSE(r.overrun());
   // Past the end every read is zero bits and the count keeps going.
   EXPECT_EQ(r.u(64), 0u);
   EXPECT_EQ(r.u(57), 0u);
   // At most 7 padding bits remain after the last code, so the 64-bit read already crosses the
   // end. The reads still return zeros, and the count grows by 64 + 57 = 121.
   EXPECT_TRUE(r.overrun());
   EXPECT_EQ(r.bitsRead(), at + 121);
}

TEST(FlarnCodesTest, AdaptiveRunAndLevelStates)
{
   // Runs 0, 1, 5, 200 move the state by a = 0, 4, 12, 32.
   uint32_t s = 0;
   updateRunState(s, 200);
   EXPECT_EQ(s, 8u);
   updateRunState(s, 5);
   // The new state is (3 * old + a) / 4, rounded down: 0 and 32 give 8, then 24 + 12 = 36 gives 9,
   // and 27 + 0 gives 6.
   EXPECT_EQ(s, (12u + 24) / 4);
   updateRunState(s, 0);
   EXPECT_EQ(s, 27u / 4);
   uint32_t t = 10;
   updateLevelState(t, 6, LevelUpdate::WPlusOne); // b = bitlen(7) = 3
   EXPECT_EQ(t, (30u + 12) / 4);
   t = 10;
   updateLevelState(t, 6, LevelUpdate::W); // b = bitlen(6) = 3
   EXPECT_EQ(t, (30u + 12) / 4);
   t = 10;
   // Here the two update kinds part. For w = 6 both 6 and 7 have 3 bits, but 7 + 1 = 8 has 4, so
   // the state becomes 46 / 4 = 11 instead of 10.
   updateLevelState(t, 7, LevelUpdate::WPlusOne); // b = bitlen(8) = 4
   EXPECT_EQ(t, (30u + 16) / 4);
}

TEST(FlarnCodesTest, RunLevelBlocksRoundTripWithMirroredStates)
{
   std::mt19937 rng(5);
   FlarnByteSink sink;
   // Both states run on through all 300 blocks, so a reader that updates them differently in one
   // block goes wrong in later ones.
   uint32_t wRun = 0, wLevel = 0;
   std::vector<std::vector<int32_t>> blocks;
   std::vector<std::pair<uint32_t, uint32_t>> states;
   for (int b = 0; b < 300; b++) {
      std::vector<int32_t> levels(256, 0);
      // Each fifth block is left entirely zero; the others range from empty to nearly full. Each
      // third block draws magnitudes up to 4000, the rest up to 8.
      int density = b % 5 == 0 ? 0 : static_cast<int>(rng() % 100);
      for (auto &v : levels) {
         if (static_cast<int>(rng() % 100) < density) {
            int32_t m = static_cast<int32_t>(rng() % (b % 3 == 0 ? 4000 : 8)) + 1;
            v = (rng() & 1) ? m : -m;
         }
      }
      // Two fixed extremes replace the random levels: a single level in the last position, behind
      // the longest possible run of 255 zeros, and in block 8 no zero at all.
      if (b == 7) {
         levels.assign(256, 0);
         levels[255] = 3;
      }
      if (b == 8) {
         levels.assign(256, 1);
      }
      // The update kind alternates with the block number. It is not recorded in blocks or states,
      // so the reading loop has to repeat the same rule.
      writeRunLevelBlock(sink.writer(), wRun, wLevel,
                         b % 2 ? LevelUpdate::W : LevelUpdate::WPlusOne, levels.data());
      blocks.push_back(levels);
      states.emplace_back(wRun, wLevel);
   }
   const auto &bytes = sink.finish();
   FlarnBitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
   uint32_t rRun = 0, rLevel = 0;
   for (size_t b = 0; b < blocks.size(); b++) {
      // Must start zeroed: the callback is relied on for the non-zero levels only, and positions
      // it does not visit keep their 0.
      std::vector<int32_t> got(256, 0);
      readRunLevelBlock(r, rRun, rLevel, b % 2 ? LevelUpdate::W : LevelUpdate::WPlusOne,
                        [&](uint32_t p, uint64_t w) {
                           ASSERT_LT(p, 256u);
                           // A position reported twice would find a value already stored. NZ
                           // values are not 0, so this check cannot miss it.
                           ASSERT_EQ(got[p], 0);
                           got[p] = static_cast<int32_t>(nzValue(w));
                        });
      ASSERT_EQ(got, blocks[b]) << b;
      // Comparing the states after each block finds a divergence at once, even if the levels of
      // this block came out right.
      ASSERT_EQ(rRun, states[b].first);
      ASSERT_EQ(rLevel, states[b].second);
   }
   EXPECT_FALSE(r.bad());
}

TEST(FlarnCodesTest, MoveToFrontLists)
{
   CommandList words;
   // c = 128 is the literal word 0 pushed to the front.
   EXPECT_EQ(words.decode(128), 0u);
   EXPECT_EQ(words.decode(128 + 1472), 1472u);
   EXPECT_EQ(words.at(0), 1472u);
   EXPECT_EQ(words.at(1), 0u);
   // Code 0 names the front entry, so the order stays as it is; code 1 then fetches word 0 from
   // the second place and moves it to the front, leaving 1472 behind it.
   EXPECT_EQ(words.decode(0), 1472u);
   EXPECT_EQ(words.decode(1), 0u);
   EXPECT_EQ(words.at(0), 0u);
   EXPECT_EQ(words.at(1), 1472u);
   // A literal larger than the stored width is returned in full for the caller's range check.
   EXPECT_EQ(words.decode(128 + 5000), 5000u);

   // The intra mode list: c < 4 selects entry c + 1, c >= 4 pushes c - 4.
   FlarnMtfList<5, 1> modes;
   EXPECT_EQ(modes.decode(4 + 3), 3u);
   EXPECT_EQ(modes.decode(4 + 5), 5u);
   // After the two pushes the list begins 5, 3. Code 0 selects the second entry, so 3 moves to the
   // front and 5 falls back to second place.
   EXPECT_EQ(modes.decode(0), 3u);
   EXPECT_EQ(modes.at(0), 3u);
   EXPECT_EQ(modes.at(1), 5u);

   // encode mirrors decode on a second list.
   std::mt19937 rng(9);
   FlarnMtfList<16> enc, dec;
   for (int i = 0; i < 2000; i++) {
      // 40 different values against 16 places make both list hits and literals occur.
      uint32_t v = rng() % 40;
      uint64_t c = enc.encode(v);
      ASSERT_EQ(dec.decode(c), v);
      // The decoder only stays in step if both lists hold the same order, so all 16 entries are
      // compared after every code.
      for (uint32_t j = 0; j < 16; j++) {
         ASSERT_EQ(enc.at(j), dec.at(j));
      }
   }
}

TEST(FlarnCodesTest, CommandDescriptions)
{
   // An opcode without a name is described as unknown, and a non-zero argument follows in
   // hexadecimal without a prefix, so 0x21 appears as 21.
   const struct {
      uint32_t word;
      const char *text;
   } cases[] = {
       {commandWord(kDctIntra, 0), "DCT_INTRA"},
       {commandWord(kDctIntra, 0xF), "DCT_INTRA/qpOffset/cbp/zeroCbp/mode"},
       {commandWord(kDctInter, 8), "DCT_INTER/mv"},
       {commandWord(kDctBoost, 0x12), "DCT_BOOST/cbp"},
       {commandWord(kIchInter, 3), "ICH_INTER/cmap/mv"},
       {commandWord(kMmapInter, 7), "MMAP_INTER/mv"},
       {commandWord(kMmapBoost, 6), "MMAP_BOOST/TOP/LEFT"},
       {commandWord(kSolid, 7), "SOLID/cache/color/loop"},
       {commandWord(kSolidBoost, 3), "SOLID_BOOST/3"},
       {commandWord(kBlit, 1), "BLIT/cache/keep-mv"},
       {commandWord(kBlit, 6), "BLITprev-prev-mv"},
       {commandWord(kBlit, 3), "BLIT/cache/have-mv"},
       {commandWord(kCacheLink, 1), "CACHE_LINK/L1"},
       {commandWord(kToggleFlags, 0xF), "TOGGLE_FLAGS/dct-subsamping/hash-blocks/hash-loop"},
       {commandWord(kSkipOne, 1), "SKIP_ONE/decoded1"},
       {commandWord(kEof, 0), "EOF"},
       {commandWord(kDelta, 2), "DELTA/2"},
       {commandWord(25, 0), "unknown opcode"},
       {commandWord(63, 0x21), "unknown opcode/21"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(describeCommand(c.word), c.text) << c.word;
   }
   // Similar names fall on different sides here: kSkipOne counts as coding a block while kSkip
   // does not, and of the two cache commands only the replay does.
   EXPECT_TRUE(codesBlock(kCacheReplayCch));
   EXPECT_TRUE(codesBlock(kSkipOne));
   EXPECT_TRUE(codesBlock(kDelta));
   EXPECT_FALSE(codesBlock(kCacheLink));
   EXPECT_FALSE(codesBlock(kSkip));
}

} // namespace
