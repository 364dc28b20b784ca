// Tolm datagram bytes: header and chunk packing at every field width, sequence comparison, and the
// keyed-hash trailer against python3's hmac module.
#include "fecMessageHeader.h"
#include "fecMessageHmac.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One row of the wire layout: which header member, how many bits it takes, and where they sit. The
// pointer to member lets the tests loop over the fields with `h.*f.member` instead of repeating
// the same check for each.
struct Field {
   const char *name;
   uint32_t FECMessageHeader::*member;
   unsigned width;
   unsigned word;  // w0..w6
   unsigned shift; // of the field's lowest bit in its word
};

// Fields that share a word must not overlap, since the round-trip test expects the rest of the
// word to be zero. Word 5, for example, holds synced in bit 31, fecType in 29 to 30, recvCount in
// 10 to 25 and unackedOffset in 0 to 9, which leaves 26 to 28 reserved.
const Field kFields[] = {
    {"connectionId", &FECMessageHeader::connectionId, 32, 0, 0},
    {"seq", &FECMessageHeader::seq, 22, 1, 10},
    {"count", &FECMessageHeader::count, 10, 1, 0},
    {"ack", &FECMessageHeader::ack, 22, 2, 10},
    {"window", &FECMessageHeader::window, 10, 2, 0},
    {"packetNumber", &FECMessageHeader::packetNumber, 32, 3, 0},
    {"flags", &FECMessageHeader::flags, 4, 4, 26},
    {"aheadCount", &FECMessageHeader::aheadCount, 10, 4, 16},
    {"ackDelayMs", &FECMessageHeader::ackDelayMs, 16, 4, 0},
    {"synced", &FECMessageHeader::synced, 1, 5, 31},
    {"fecType", &FECMessageHeader::fecType, 2, 5, 29},
    {"recvCount", &FECMessageHeader::recvCount, 16, 5, 10},
    {"unackedOffset", &FECMessageHeader::unackedOffset, 10, 5, 0},
    {"echo", &FECMessageHeader::echo, 32, 6, 0},
};

// Reads word w in network byte order. The bytes are widened to uint32_t before the shift, because
// a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t word(const uint8_t *p, unsigned w)
{
   p += 4 * w;
   return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The 64-bit one matters for the 32-bit fields: shifting a 32-bit one by 32 is undefined, while
// here width 32 gives 0xffffffff.
uint64_t mask(unsigned width)
{
   return (uint64_t{1} << width) - 1;
}

// Each field alone at its widest value, its width's overflow and a pattern lands in its bits only
// and decodes back masked; reserved bits stay zero.
TEST(FECMessageHeaderTest, EveryFieldRoundTripsAtItsWidth)
{
   for (const Field &f : kFields) {
      // For seq (22 bits, shift 10) the pattern 0x5a5a5a5a is cut to 0x1a5a5a and must appear in
      // word 1 as 0x69696800.
      for (uint32_t value : {uint32_t(mask(f.width)), 0xffffffffu, 0x5a5a5a5au, 1u}) {
         FECMessageHeader h = {};
         h.*f.member = value;
         uint8_t bytes[kFECHeaderBytes];
         FECMessageHeader_Pack(bytes, sizeof bytes, &h);
         uint32_t expected = value & static_cast<uint32_t>(mask(f.width));
         // ackDelayMs is the exception to masking: 0x5a5a5a5a is expected as 0xffff, not as its
         // low half 0x5a5a.
         if (f.member == &FECMessageHeader::ackDelayMs && value > 0xffff) {
            expected = 0xffff; // a delay too long for the field saturates
         }
         for (unsigned w = 0; w < 7; w++) {
            const uint32_t want =
                w == f.word ? static_cast<uint32_t>(uint64_t{expected} << f.shift) : 0;
            ASSERT_EQ(word(bytes, w), want) << f.name << " value " << value << " word " << w;
         }
         FECMessageHeader back;
         // Filled with nonzero bytes so that a field the decoder failed to write would not pass
         // for a decoded zero.
         memset(&back, 0xee, sizeof back);
         FECMessageHeader_Decode(bytes, sizeof bytes, &back);
         for (const Field &g : kFields) {
            ASSERT_EQ(back.*g.member, &g == &f ? expected : 0u) << f.name << " -> " << g.name;
         }
      }
   }
}

// All fields are set at once here, so neighbours in a word are packed next to each other's set
// bits. The fixed seed repeats the same headers on each run.
TEST(FECMessageHeaderTest, RandomHeadersRoundTripAndReservedBitsAreZero)
{
   std::mt19937 rng(3);
   for (int i = 0; i < 1000; i++) {
      FECMessageHeader h;
      for (const Field &f : kFields) {
         // Masking first keeps each value within its field, so neither truncation nor the
         // ackDelayMs saturation applies and the decoded value must equal the original.
         h.*f.member = static_cast<uint32_t>(rng() & mask(f.width));
      }
      uint8_t bytes[kFECHeaderBytes];
      FECMessageHeader_Pack(bytes, sizeof bytes, &h);
      EXPECT_EQ(word(bytes, 4) >> 30, 0u);
      EXPECT_EQ((word(bytes, 5) >> 26) & 7, 0u);
      FECMessageHeader back;
      FECMessageHeader_Decode(bytes, sizeof bytes, &back);
      for (const Field &f : kFields) {
         ASSERT_EQ(back.*f.member, h.*f.member) << f.name;
      }
   }
}

TEST(FECMessageHeaderTest, AckDelayOfSeventySecondsIsSentAs65535)
{
   // Plain truncation to 16 bits would turn 70000 into 4464, a short delay, so the packer has to
   // clamp.
   FECMessageHeader h = {};
   h.ackDelayMs = 70000;
   uint8_t bytes[kFECHeaderBytes];
   FECMessageHeader_Pack(bytes, sizeof bytes, &h);
   FECMessageHeader back;
   FECMessageHeader_Decode(bytes, sizeof bytes, &back);
   EXPECT_EQ(back.ackDelayMs, 65535u);
}

TEST(FECMessageHeaderTest, ChunkHeader)
{
   // The length takes the top 11 bits, so 2047 is the largest that fits, and bit 20 is always set.
   // A length of 1152 packs to 0x90100000.
   for (uint32_t length : {0u, 1u, 1152u, 2047u}) {
      uint8_t bytes[4];
      const FECChunkHeader c = {length};
      FECChunkHeader_Pack(bytes, sizeof bytes, &c);
      EXPECT_EQ(word(bytes, 0), length << 21 | 1u << 20);
      FECChunkHeader back = {};
      size_t consumed = 0;
      FECChunkHeader_Decode(bytes, sizeof bytes, &back, &consumed);
      EXPECT_EQ(back.length, length);
      EXPECT_EQ(consumed, 4u);
   }
   // Reserved and marker bits are not read.
   const uint8_t noisy[4] = {0x00, 0x3f, 0xff, 0xff};
   FECChunkHeader back;
   size_t consumed;
   FECChunkHeader_Decode(noisy, sizeof noisy, &back, &consumed);
   // The word is 0x003fffff: bit 21 is the lowest length bit, giving 1, and all the bits below it
   // are set without affecting the result.
   EXPECT_EQ(back.length, 1u);
}

// Sequence numbers are 22 bits wide and ordered by their distance round the circle. The order is
// only meaningful while two numbers are less than 1 << 21 apart; at exactly that distance both
// directions report true, so a false result one way cannot be inferred from a true one the other
// way.
TEST(FECMessageHeaderTest, SequenceComparisonWraps)
{
   struct {
      uint32_t a, b;
      bool before;
   } const cases[] = {
       {(1u << 22) - 1, 0, true},
       {0, (1u << 22) - 1, false},
       {5, 6, true},
       {6, 5, false},
       {7, 7, false},
       {0, (1u << 21) - 1, true},
       {(1u << 21) - 1, 0, false},
       // Half the space apart, each counts as before the other.
       {0, 1u << 21, true},
       {1u << 21, 0, true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(FECSeq_Before(c.a, c.b), c.before) << c.a << " " << c.b;
   }
   EXPECT_EQ(FECSeq_Add((1u << 22) - 1, 1), 0u);
   EXPECT_EQ(FECSeq_Diff(0, (1u << 22) - 1), 1);
   EXPECT_TRUE(FECPacketNumber_Before(0xffffffffu, 0));
   EXPECT_FALSE(FECPacketNumber_Before(0, 0xffffffffu));
   EXPECT_TRUE(FECRecvCount_Before(0xffff, 0));
   EXPECT_FALSE(FECRecvCount_Before(0x10000, 0xffff));
}

// Two digits per byte, high nibble first, which is the form `bytes.fromhex` reads and `hexdigest`
// prints.
std::string hex(const uint8_t *p, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += digits[p[i] >> 4];
      s += digits[p[i] & 15];
   }
   return s;
}

// The first 16 bytes of python3's HMAC over header and payload.
std::string pythonTrailer(const char *algo, const std::vector<uint8_t> &key,
                          const std::vector<uint8_t> &covered)
{
   const std::string script = "import hmac,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
                              "bytes.fromhex(sys.argv[2]), sys.argv[3]).hexdigest()[:32])";
   // Only the script needs quoting, as the other arguments are hex digits and a digest name. Key
   // and covered bytes must not be empty: an empty one would vanish from the command line and
   // shift the arguments after it.
   return peerOutputTrimmed("/usr/bin/python3 -c " + shellQuote(script) + " " +
                            hex(key.data(), key.size()) + " " +
                            hex(covered.data(), covered.size()) + " " + algo);
}

TEST(FECMessageHmacTest, TrailerEqualsPythonHmacForEveryDigest)
{
   // Indexed by the algorithm number given to `setKey`, so the order must follow those numbers and
   // a new digest needs a name here.
   const char *const names[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
   std::mt19937 rng(11);
   for (uint32_t algo = 0; algo < kFECHmacAlgoCount; algo++) {
      for (size_t payloadLength : {size_t{0}, size_t{1}, size_t{1156}}) {
         std::vector<uint8_t> key(algo == 4 ? 32 : 5 + algo), payload(payloadLength);
         for (auto &b : key) {
            b = static_cast<uint8_t>(rng());
         }
         for (auto &b : payload) {
            b = static_cast<uint8_t>(rng());
         }
         FECMessageHeader h = {};
         h.connectionId = 0x1f40;
         h.seq = 77;
         h.count = 1;
         h.packetNumber = static_cast<uint32_t>(rng());
         // The trailer comes first in the buffer, then the header, then the payload. The hash
         // covers everything after the trailer.
         uint8_t datagram[kFECDatagramOverhead + 1156];
         FECMessageHeader_Pack(datagram + kFECTrailerBytes, kFECHeaderBytes, &h);
         if (payloadLength > 0) {
            memcpy(datagram + kFECDatagramOverhead, payload.data(), payloadLength);
         }

         FECHmacState state;
         ASSERT_TRUE(state.setKey(key.data(), key.size(), algo));
         uint8_t out[64];
         size_t outLength = 0;
         // Twice: the context restarts with its key for every datagram.
         for (int round = 0; round < 2; round++) {
            FECMessageData_ConstructHMAC(&state, datagram + kFECTrailerBytes, kFECHeaderBytes,
                                         payloadLength ? payload.data() : nullptr, payloadLength,
                                         out, &outLength);
            ASSERT_EQ(outLength, 16u);
            std::vector<uint8_t> covered(datagram + kFECTrailerBytes,
                                         datagram + kFECDatagramOverhead + payloadLength);
            ASSERT_EQ(hex(out, 16), pythonTrailer(names[algo], key, covered))
                << names[algo] << " payload " << payloadLength;
         }
         memcpy(datagram, out, 16);
         const size_t length = kFECDatagramOverhead + payloadLength;
         EXPECT_TRUE(FECMessageData_ValidateHMAC(&state, datagram, length));
         // One bit each in the trailer, in the first header byte and at the very end of the
         // datagram. The second XOR restores the bit, so each round has a single wrong one.
         for (size_t bit : {size_t{0}, size_t{16 * 8 + 3}, length * 8 - 1}) {
            datagram[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(FECMessageData_ValidateHMAC(&state, datagram, length)) << bit;
            datagram[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
         }
         // A socket without a key accepts it, and one with another key does not.
         EXPECT_TRUE(FECMessageData_ValidateHMAC(nullptr, datagram, length));
         FECHmacState other;
         // HMAC pads short keys with zero bytes, so dropping the last byte makes a different key
         // only if that byte is not zero. The fixed seed keeps the keys the same from run to run;
         // check this when changing it.
         ASSERT_TRUE(other.setKey(key.data(), key.size() - 1, algo));
         EXPECT_FALSE(FECMessageData_ValidateHMAC(&other, datagram, length));
      }
   }
}

TEST(FECMessageHmacTest, NoKeyGivesZeroTrailerAndKeyLimitsHold)
{
   FECHmacState none;
   EXPECT_FALSE(none.hasKey());
   uint8_t header[kFECHeaderBytes] = {1, 2, 3};
   uint8_t out[64];
   // Prefilled so that the zero trailer has to be written, not just left over.
   memset(out, 0xaa, sizeof out);
   size_t outLength = 0;
   FECMessageData_ConstructHMAC(&none, header, sizeof header, nullptr, 0, out, &outLength);
   EXPECT_EQ(outLength, 16u);
   EXPECT_EQ(hex(out, 16), std::string(32, '0'));

   uint8_t key[33] = {};
   FECHmacState state;
   // 32 bytes is the longest key accepted. A refused call leaves the state without a key, and a
   // later valid call on the same state still succeeds.
   EXPECT_FALSE(state.setKey(key, 33, FEC_HMAC_SHA256));
   EXPECT_FALSE(state.hasKey());
   EXPECT_FALSE(state.setKey(key, 32, kFECHmacAlgoCount));
   EXPECT_TRUE(state.setKey(key, 32, FEC_HMAC_SHA512));
   EXPECT_TRUE(state.hasKey());

   // Too short to hold trailer and header: never valid.
   uint8_t shortDatagram[43] = {};
   // 43 is one byte below the minimum of 44: 16 for the trailer and 28 for the seven header words.
   EXPECT_FALSE(FECMessageData_ValidateHMAC(&none, shortDatagram, sizeof shortDatagram));
}

} // namespace
