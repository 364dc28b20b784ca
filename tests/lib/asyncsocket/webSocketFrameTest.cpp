// Frame builders, masking and the incremental decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "webSocketFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i * 31 + seed modulo 256, so seed 1 gives 1, 32, 63 and, at i = 9, 280 - 256 = 24. As
// 31 is odd, a value comes back only after 256 bytes, which makes lost, doubled or shifted bytes
// show up in a comparison. Frames given different seeds differ from their first byte on, so
// swapped frames show up too. n = 0 gives an empty vector.
Bytes pattern(size_t n, uint8_t seed = 1)
{
   Bytes b(n);
   for (size_t i = 0; i < n; i++) {
      b[i] = static_cast<uint8_t>(i * 31 + seed);
   }
   return b;
}

// Builds the wire bytes the decoder tests feed in, out of the header builder and
// WebSocketMaskCopy; a null key gives an unmasked frame. The FIN bit comes out set, so tests of
// fragmented messages clear 0x80 in byte 0 afterwards. No limit is put on the payload of a control
// frame, which lets the refusal tests build a ping or close of 126 bytes.
Bytes frame(uint8_t opcode, const Bytes &payload, const uint8_t *key)
{
   uint8_t header[kWebSocketMaxHeaderBytes];
   size_t n = WebSocketFrameHeader(header, opcode, payload.size(), key);
   Bytes body = payload;
   if (key != nullptr) {
      // Key phase 0, because masking starts afresh with the first payload byte of each frame; the
      // header bytes are not masked.
      WebSocketMaskCopy(body.data(), payload.data(), payload.size(), key, 0);
   }
   // n already counts the four key bytes when a key was given, so the payload follows directly.
   Bytes out(header, header + n);
   out.insert(out.end(), body.begin(), body.end());
   return out;
}

// Four different bytes, so that masking with the wrong key phase gives a wrong result at every
// position.
const uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

/* Feeds bytes and takes payload (and the payloads of pings); stops at Close or Error and
 * returns it. */
WebSocketDecode feed(WebSocketFrameDecoder &d, const Bytes &in, Bytes &out,
                     size_t piece = kWebSocketBufBytes, std::vector<Bytes> *pings = nullptr)
{
   size_t pos = 0;
   for (;;) {
      // The smallest of three limits: the piece size under test, the input left, and the room in
      // the raw buffer. When the room is 0, n is 0 and the round just decodes and takes payload,
      // which is what makes room again.
      size_t n = std::min({piece, in.size() - pos, d.rawRoom()});
      if (n > 0) { // an empty feed has no data pointer to copy from
         memcpy(d.rawTail(), in.data() + pos, n);
         d.rawAdded(n);
      }
      pos += n;
      WebSocketDecode r = d.decode();
      // The ping is copied before the next call to decode, so nothing here depends on how long the
      // decoder keeps its payload.
      if (r == WebSocketDecode::Ping && pings != nullptr) {
         pings->emplace_back(d.pingPayload(), d.pingPayload() + d.pingLength());
      }
      uint8_t buf[4096];
      size_t got;
      // Payload is drained in every round, whatever decode returned. After PayloadFull the decoder
      // needs this space to go on, and data that came ahead of a Close must reach out before the
      // return below.
      while ((got = d.takePayload(buf, sizeof buf)) > 0) {
         out.insert(out.end(), buf, buf + got);
      }
      if (r == WebSocketDecode::Close || r == WebSocketDecode::Error) {
         return r;
      }
      // Input being used up is not enough to stop: after Ping or PayloadFull the raw buffer may
      // still hold whole frames, so decode is called until it asks for more.
      if (pos == in.size() && r == WebSocketDecode::NeedMore) {
         return r;
      }
   }
}

// A payload length with the header size expected for it without a key, and the second header byte
// expected with the mask bit clear.
struct HeaderCase {
   uint64_t len;
   size_t headerBytes;
   uint8_t byte1;
};

class FrameHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeaderTest, ShortestLengthForm)
{
   const HeaderCase &c = GetParam();
   uint8_t h[kWebSocketMaxHeaderBytes];
   ASSERT_EQ(WebSocketFrameHeader(h, WS_OPCODE_BINARY, c.len, nullptr), c.headerBytes);
   EXPECT_EQ(h[0], 0x82);
   EXPECT_EQ(h[1], c.byte1);
   // The low seven bits are the length itself up to 125; 126 announces a 16-bit and 127 a 64-bit
   // big-endian length after it. For 65536 the eight bytes are 0, 0, 0, 0, 0, 1, 0, 0, and the
   // loop shifts them together to 1 << 16.
   uint64_t len = h[1] & 0x7f;
   if (len == 126) {
      len = h[2] << 8 | h[3];
   } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; i++) {
         len = len << 8 | h[2 + i];
      }
      // The longest case is 100000, which fits in 32 bits, so the upper half of the 64-bit field
      // has to be zero.
      EXPECT_EQ(h[2] | h[3] | h[4] | h[5], 0) << "top four bytes";
   }
   EXPECT_EQ(len, c.len);

   // With a key the header grows by four bytes, the key being its last part, and the length byte
   // gains the mask bit 0x80; the length form stays the same.
   ASSERT_EQ(WebSocketFrameHeader(h, WS_OPCODE_BINARY, c.len, kKey), c.headerBytes + 4);
   EXPECT_EQ(h[1], c.byte1 | 0x80);
   EXPECT_EQ(memcmp(h + c.headerBytes, kKey, 4), 0);
}

// The values sit on both sides of each change of form: 125 and 126 for the step from 2 to 4 header
// bytes, 65535 and 65536 for the step from 4 to 10.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameHeaderTest,
                         ::testing::Values(HeaderCase{0, 2, 0}, HeaderCase{1, 2, 1},
                                           HeaderCase{125, 2, 125}, HeaderCase{126, 4, 126},
                                           HeaderCase{65535, 4, 126}, HeaderCase{65536, 10, 127},
                                           HeaderCase{100000, 10, 127}));

TEST(WebSocketMaskTest, MatchesBytewiseAtEveryPhaseAndLength)
{
   for (unsigned phase = 0; phase < 4; phase++) {
      // Lengths just below, at and above 8 and 16 catch mistakes where word-sized steps hand over
      // to single bytes; 0 must write nothing.
      for (size_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 100}) {
         Bytes src = pattern(n), dst(n);
         WebSocketMaskCopy(dst.data(), src.data(), n, kKey, phase);
         for (size_t i = 0; i < n; i++) {
            // The phase is the key index for the first byte: at phase 3, byte 0 is XORed with
            // kKey[3] and byte 1 with kKey[0].
            ASSERT_EQ(dst[i], src[i] ^ kKey[(phase + i) % 4]) << phase << " " << n << " " << i;
         }
         // XOR with the same key and phase undoes itself, so masking dst onto itself must give src
         // back; it also covers equal source and destination pointers.
         WebSocketMaskCopy(dst.data(), dst.data(), n, kKey, phase);
         EXPECT_EQ(dst, src);
      }
   }
}

TEST(WebSocketMaskTest, LongRunsMatchBytewiseAtEveryPhaseAndOffset)
{
   for (unsigned phase = 0; phase < 4; phase++) {
      // The offset moves source and destination alike, so long runs also start at odd addresses.
      // The vectors are n + offset long, which is why the comparison up to dst.end() below covers
      // exactly n bytes.
      for (size_t offset : {0, 1, 3}) {
         for (size_t n : {1023, 1024, 1025, 1279, 4109, 70000}) {
            Bytes src = pattern(n + offset), dst(n + offset);
            WebSocketMaskCopy(dst.data() + offset, src.data() + offset, n, kKey, phase);
            for (size_t i = 0; i < n; i++) {
               ASSERT_EQ(dst[offset + i], src[offset + i] ^ kKey[(phase + i) % 4])
                   << phase << " " << offset << " " << n << " " << i;
            }
            WebSocketMaskCopy(dst.data() + offset, dst.data() + offset, n, kKey, phase);
            EXPECT_TRUE(std::equal(dst.begin() + offset, dst.end(), src.begin() + offset))
                << phase << " " << offset << " " << n;
         }
      }
   }
}

/* Every destination alignment a lane can meet, with the source at another one, at each length up
 * to past the four-lane step of the widest lanes: the bytes in range match a byte-wise XOR and
 * the guard bytes around them stay as they were, copied and in place. */
TEST(WebSocketMaskTest, MatchesBytewiseAtEveryAlignmentAndLength)
{
   constexpr size_t kGuard = 64;
   constexpr size_t kMaxLen = 300;
   // Room for a guard, an offset of up to 63, the longest run and another guard: 2 * 64 + 300 + 64
   // = 492 bytes. At offset 63 and length 300 the run ends at 64 + 63 + 300 = 427, leaving 65
   // bytes behind it. Raising the offsets or kMaxLen needs this size to grow with them.
   const Bytes src = pattern(2 * kGuard + kMaxLen + 64, 5);
   Bytes dst(src.size());
   for (unsigned phase = 0; phase < 4; phase++) {
      for (size_t dstOff = 0; dstOff < 64; dstOff++) {
         // 7 has no common factor with 64, so for each phase the source also goes through all 64
         // offsets, in another order than the destination: dstOff 10 at phase 1 gives 71 % 64 = 7.
         const size_t srcOff = (dstOff * 7 + phase) % 64;
         for (size_t n = 0; n <= kMaxLen; n++) {
            // Refilled for each length, otherwise correct bytes left from the round before could
            // hide a byte that was not written.
            std::fill(dst.begin(), dst.end(), 0xee);
            uint8_t *d = dst.data() + kGuard + dstOff;
            const uint8_t *s = src.data() + kGuard + srcOff;
            WebSocketMaskCopy(d, s, n, kKey, phase);
            for (size_t i = 0; i < n; i++) {
               ASSERT_EQ(d[i], s[i] ^ kKey[(phase + i) % 4])
                   << phase << " " << dstOff << " " << n << " " << i;
            }
            for (size_t i = 0; i < dst.size(); i++) {
               // True for the bytes outside [d, d + n). With n = 0 that is the whole vector, so an
               // empty call may not touch anything.
               if (dst.data() + i < d || dst.data() + i >= d + n) {
                  ASSERT_EQ(dst[i], 0xee) << "outside " << phase << " " << dstOff << " " << n;
               }
            }
            // The snapshot holds the masked run with its guards. Masking in place then has to turn
            // the run back into the source and leave what lies around it as the snapshot has it.
            Bytes before = dst;
            WebSocketMaskCopy(d, d, n, kKey, phase);
            for (size_t i = 0; i < n; i++) {
               ASSERT_EQ(d[i], s[i]) << "in place " << phase << " " << dstOff << " " << n;
            }
            for (size_t i = 0; i < dst.size(); i++) {
               if (dst.data() + i < d || dst.data() + i >= d + n) {
                  ASSERT_EQ(dst[i], before[i]) << "in place outside " << dstOff << " " << n;
               }
            }
         }
      }
   }
}

/* A payload masked in two calls, the second taking up the key phase where the first stopped,
 * equals the payload masked in one. */
TEST(WebSocketMaskTest, KeyPhaseCarriesAcrossCalls)
{
   constexpr size_t kLen = 200;
   const Bytes src = pattern(kLen + 64, 9);
   for (size_t off : {0, 1, 13, 31}) {
      Bytes whole(src.size()), split(src.size());
      WebSocketMaskCopy(whole.data() + off, src.data() + off, kLen, kKey, 0);
      // The cuts at 0 and kLen are included, where one of the two calls gets no bytes at all.
      for (size_t cut = 0; cut <= kLen; cut++) {
         std::fill(split.begin(), split.end(), 0);
         WebSocketMaskCopy(split.data() + off, src.data() + off, cut, kKey, 0);
         // The second call starts at the key byte the first one would have used next: after cut =
         // 6 bytes that is 6 & 3 = 2, so byte 6 meets kKey[2] just as in the single call.
         WebSocketMaskCopy(split.data() + off + cut, src.data() + off + cut, kLen - cut, kKey,
                           static_cast<unsigned>(cut & 3));
         ASSERT_TRUE(std::equal(whole.begin() + off, whole.begin() + off + kLen,
                                split.begin() + off))
             << off << " " << cut;
      }
   }
}

// Keys must differ within one source and between two sources made one after the other; the second
// check would fail if both started from the same fixed seed.
TEST(WebSocketMaskTest, SourceGivesChangingKeys)
{
   WebSocketMaskSource a, b;
   uint8_t k1[4], k2[4], k3[4];
   a.next(k1);
   a.next(k2);
   b.next(k3);
   EXPECT_NE(memcmp(k1, k2, 4), 0);
   EXPECT_NE(memcmp(k1, k3, 4), 0) << "two sources seeded alike";
}

TEST(WebSocketFrameBuildTest, BinaryFrameMaskedAndNot)
{
   // 300 bytes need the 16-bit length form: 4 header bytes without a key, 8 with one.
   Bytes payload = pattern(300);
   size_t len = 0;
   uint8_t *plain = WebSocketBinaryFrameBuild(payload.data(), payload.size(), nullptr, &len);
   ASSERT_NE(plain, nullptr);
   EXPECT_EQ(len, 4 + payload.size());
   EXPECT_EQ(Bytes(plain, plain + len), frame(WS_OPCODE_BINARY, payload, nullptr));
   // The builder returns a heap block that the caller owns and releases with free, not delete.
   free(plain);

   uint8_t *masked = WebSocketBinaryFrameBuild(payload.data(), payload.size(), kKey, &len);
   ASSERT_NE(masked, nullptr);
   EXPECT_EQ(len, 8 + payload.size());
   EXPECT_EQ(masked[1], 0x80 | 126);
   EXPECT_EQ(Bytes(masked, masked + len), frame(WS_OPCODE_BINARY, payload, kKey));
   free(masked);
}

TEST(WebSocketFrameBuildTest, CloseFrames)
{
   uint8_t out[kWebSocketCloseFrameBytes];
   ASSERT_EQ(WebSocketCloseFrameBuild(out, 1001, nullptr), 4u);
   // 0x88 is FIN with the close opcode 8, 0x02 the payload length, and 1001 is 0x03e9 with its
   // high byte first.
   EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x88, 0x02, 0x03, 0xe9}));
   ASSERT_EQ(WebSocketCloseFrameBuild(out, 1001, kKey), 8u);
   // The mask bit turns 0x02 into 0x82, the key follows in clear, and the status is masked from
   // phase 0: 0x03 ^ 0x37 = 0x34 and 0xe9 ^ 0xfa = 0x13.
   EXPECT_EQ(Bytes(out, out + 8),
             (Bytes{0x88, 0x82, kKey[0], kKey[1], kKey[2], kKey[3],
                    static_cast<uint8_t>(0x03 ^ kKey[0]), static_cast<uint8_t>(0xe9 ^ kKey[1])}));
}

TEST(WebSocketFrameBuildTest, CloseReplyStatus)
{
   // 1005, 1006 and 1015 are values that may not be sent in a close frame, so they cannot be
   // echoed: 1005, which means that no status came, is answered with the normal 1000, the other
   // two with the protocol error 1002. The remaining cases go back unchanged.
   struct {
      uint16_t in, out;
   } cases[] = {{1000, 1000}, {1001, 1001}, {1005, 1000}, {1006, 1002}, {1015, 1002}, {4000, 4000}};
   for (auto &c : cases) {
      EXPECT_EQ(WebSocketCloseReplyStatus(c.in), c.out) << c.in;
   }
}

/* Client and server directions: a server decodes masked frames, a client unmasked ones. */
class DecoderRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(DecoderRoundTrip, ArbitraryPiecesGiveTheStream)
{
   bool server = GetParam();
   const uint8_t *key = server ? kKey : nullptr;
   Bytes stream, expected;
   uint8_t seed = 0;
   // Lengths on the limits of all three header forms, then an empty frame between two others,
   // which must neither add bytes nor end the stream. The seed moves on with each frame, so their
   // order is checked as well.
   for (size_t n : {1, 125, 126, 65535, 65536, 100000, 0, 7}) {
      Bytes p = pattern(n, seed++);
      Bytes f = frame(WS_OPCODE_BINARY, p, key);
      stream.insert(stream.end(), f.begin(), f.end());
      expected.insert(expected.end(), p.begin(), p.end());
   }
   // Pieces of 1, 2 and 3 bytes cut headers, extended lengths and keys at many places; the larger
   // ones bring the end of one frame together with the start of the next.
   for (size_t piece : {1, 2, 3, 13, 4096, 16384}) {
      WebSocketFrameDecoder d(server);
      Bytes out;
      EXPECT_EQ(feed(d, stream, out, piece), WebSocketDecode::NeedMore) << piece;
      EXPECT_EQ(out, expected) << piece;
   }
}

INSTANTIATE_TEST_SUITE_P(Sides, DecoderRoundTrip, ::testing::Values(true, false));

/*
 * The frame processor's way with an owner's receive of room bytes: decoded payload first, then
 * decode straight into the receive, and while a long frame's payload is due the next piece is
 * "received" into the owner's buffer and taken with directAdded.
 */
Bytes feedDirect(WebSocketFrameDecoder &d, const Bytes &in, size_t piece, size_t room)
{
   Bytes out, owner(room);
   size_t pos = 0;
   // The bound ends the loop if the decoder stops making progress, so such a failure shows as a
   // wrong stream instead of a test that hangs.
   for (int guard = 0; guard < 1000000; guard++) {
      uint8_t buf[4096];
      size_t got;
      while ((got = d.takePayload(buf, std::min(sizeof buf, room))) > 0) {
         out.insert(out.end(), buf, buf + got);
      }
      size_t taken = 0;
      // The payload the decoder held was taken just above, so what decode now puts into owner
      // comes next in the stream. taken is appended before r is looked at, since a Close may
      // follow data decoded in the same call.
      WebSocketDecode r = d.decode(owner.data(), room, &taken);
      out.insert(out.end(), owner.begin(), owner.begin() + taken);
      if (r == WebSocketDecode::Close || r == WebSocketDecode::Error) {
         break;
      }
      // Payload waiting inside the decoder precedes anything still to be received, so it is taken
      // first on the next round.
      if (d.payloadAvailable() > 0) {
         continue;
      }
      // The comparison is made in 64 bits because a frame's remaining length can exceed size_t on
      // a 32-bit platform; the result is at most room and therefore fits.
      size_t direct = std::min<uint64_t>(d.directPayloadRemaining(), room);
      size_t n = std::min(piece, in.size() - pos);
      if (direct > 0 && n > 0) {
         // A direct receive may not run past the frame's payload: the bytes after it are the next
         // header and have to go through the raw buffer.
         n = std::min(n, direct);
         if (n > 0) {
            memcpy(owner.data(), in.data() + pos, n);
         }
         // directAdded unmasks the bytes where they lie, so they are copied to out only after it.
         d.directAdded(owner.data(), n);
         out.insert(out.end(), owner.begin(), owner.begin() + n);
      } else {
         n = std::min(n, d.rawRoom());
         if (n > 0) {
            memcpy(d.rawTail(), in.data() + pos, n);
            d.rawAdded(n);
         }
      }
      pos += n;
      // Stops when the input is used up, this round received nothing and the decoder wants more.
      // After PayloadFull another round is needed even without input, to fetch the rest.
      if (pos == in.size() && n == 0 && r == WebSocketDecode::NeedMore) {
         break;
      }
   }
   return out;
}

TEST_P(DecoderRoundTrip, DirectReceivesGiveTheStream)
{
   bool server = GetParam();
   const uint8_t *key = server ? kKey : nullptr;
   Bytes stream, expected;
   uint8_t seed = 0;
   // The 7-byte frame is sent as a pong between data frames, so a direct receive must not deliver
   // its payload.
   for (size_t n : {1, 125, 126, 16384, 65536, 100000, 0, 7, 30000}) {
      Bytes p = pattern(n, seed++);
      Bytes f = frame(n == 7 ? WS_OPCODE_PONG : WS_OPCODE_BINARY, p, key);
      stream.insert(stream.end(), f.begin(), f.end());
      if (n != 7) { /* a pong's payload is no data */
         expected.insert(expected.end(), p.begin(), p.end());
      }
   }
   // 0x03e8 is status 1000; the Close is what ends feedDirect here, after the data in front of it.
   Bytes close = frame(WS_OPCODE_CLOSE, {0x03, 0xe8}, key);
   stream.insert(stream.end(), close.begin(), close.end());
   for (size_t piece : {1, 3, 4096, 16384, 70000}) {
      // From one byte, where each receive fills up at once, to 200000, more than the longest
      // frame, so that one decode can cross several frames.
      for (size_t room : {1, 5, 1000, 16384, 50000, 200000}) {
         WebSocketFrameDecoder d(server);
         EXPECT_EQ(feedDirect(d, stream, piece, room), expected) << piece << " " << room;
         EXPECT_TRUE(d.closeReceived()) << piece << " " << room;
         EXPECT_EQ(d.closeStatus(), 1000) << piece << " " << room;
      }
   }
}

TEST(WebSocketDecoderTest, DirectTargetCrossesFramesAndStopsWhenFull)
{
   WebSocketFrameDecoder d(true);
   Bytes in = frame(WS_OPCODE_BINARY, pattern(10, 1), kKey);
   Bytes second = frame(WS_OPCODE_BINARY, pattern(10, 2), kKey);
   in.insert(in.end(), second.begin(), second.end());
   ASSERT_TRUE(d.rawAppend(in.data(), in.size()));
   uint8_t direct[15];
   // 99 is a marker: it could not be mistaken for either count expected below, so the test notices
   // if decode leaves taken unset.
   size_t taken = 99;
   // Fifteen bytes take the whole first frame and five bytes of the second. The other five stay in
   // the raw buffer rather than in the decoder's payload buffer, and the next call puts them at
   // the front of its own target.
   EXPECT_EQ(d.decode(direct, sizeof direct, &taken), WebSocketDecode::PayloadFull);
   ASSERT_EQ(taken, 15u);
   Bytes want = pattern(10, 1);
   Bytes p2 = pattern(10, 2);
   want.insert(want.end(), p2.begin(), p2.begin() + 5);
   EXPECT_EQ(Bytes(direct, direct + 15), want);
   EXPECT_EQ(d.payloadAvailable(), 0u) << "the rest waits undecoded";
   uint8_t next[15];
   EXPECT_EQ(d.decode(next, sizeof next, &taken), WebSocketDecode::NeedMore);
   ASSERT_EQ(taken, 5u);
   EXPECT_EQ(Bytes(next, next + 5), Bytes(p2.begin() + 5, p2.end()));
}

TEST(WebSocketDecoderTest, DirectTargetUnusedWhileDecodedPayloadWaits)
{
   WebSocketFrameDecoder d(false);
   Bytes in = frame(WS_OPCODE_BINARY, pattern(20), nullptr);
   // Twelve bytes are the 2-byte header and ten bytes of payload, which the first decode, having
   // no target, keeps inside.
   ASSERT_TRUE(d.rawAppend(in.data(), 12));
   EXPECT_EQ(d.decode(), WebSocketDecode::NeedMore);
   ASSERT_TRUE(d.rawAppend(in.data() + 12, in.size() - 12));
   uint8_t direct[32];
   size_t taken = 99;
   // Putting the second ten bytes into direct would let them overtake the first ten, so decode
   // leaves the target alone and adds them to its own buffer; takePayload then returns 20 in
   // order.
   EXPECT_EQ(d.decode(direct, sizeof direct, &taken), WebSocketDecode::NeedMore);
   EXPECT_EQ(taken, 0u) << "order: the waiting payload comes first";
   uint8_t buf[32];
   ASSERT_EQ(d.takePayload(buf, sizeof buf), 20u);
   EXPECT_EQ(Bytes(buf, buf + 20), pattern(20));
}

TEST(WebSocketDecoderTest, DirectPayloadOnlyWhileNothingElseWaits)
{
   WebSocketFrameDecoder d(true);
   Bytes big = frame(WS_OPCODE_BINARY, pattern(40000), kKey);
   // The masked header of a 40000-byte frame has 2 + 2 + 4 = 8 bytes, so seven leave it one short.
   ASSERT_TRUE(d.rawAppend(big.data(), 7));
   EXPECT_EQ(d.decode(), WebSocketDecode::NeedMore);
   EXPECT_EQ(d.directPayloadRemaining(), 0u) << "header incomplete";
   // The 13 bytes complete the header with one and bring 12 of payload, which must be taken before
   // a direct receive is offered.
   ASSERT_TRUE(d.rawAppend(big.data() + 7, 13));
   EXPECT_EQ(d.decode(), WebSocketDecode::NeedMore);
   EXPECT_EQ(d.directPayloadRemaining(), 0u) << "decoded payload not taken yet";
   uint8_t buf[16];
   ASSERT_EQ(d.takePayload(buf, sizeof buf), 12u);
   EXPECT_EQ(d.directPayloadRemaining(), 40000u - 12);
   // A raw byte not yet decoded belongs before anything received directly, so the offer is
   // withdrawn until decode has used it and its payload has been taken.
   ASSERT_TRUE(d.rawAppend(big.data() + 20, 1));
   EXPECT_EQ(d.directPayloadRemaining(), 0u) << "raw bytes not decoded yet";
   EXPECT_EQ(d.decode(), WebSocketDecode::NeedMore);
   ASSERT_EQ(d.takePayload(buf, sizeof buf), 1u);

   /* The rest arrives straight into the owner's buffer, unmasked at its phase. */
   Bytes rest(big.begin() + 21, big.end());
   // 20 bytes of header and first payload plus one more have gone in, so rest starts at payload
   // byte 13, and unmasking has to start at key phase 13 % 4 = 1.
   d.directAdded(rest.data(), rest.size());
   Bytes p = pattern(40000);
   EXPECT_EQ(rest, Bytes(p.begin() + 13, p.end()));
   EXPECT_EQ(d.directPayloadRemaining(), 0u) << "frame done";

   Bytes close = frame(WS_OPCODE_CLOSE, pattern(2), kKey);
   // Six bytes hold the close frame's header and key, so its two payload bytes are due, yet
   // directPayloadRemaining stays 0.
   ASSERT_TRUE(d.rawAppend(close.data(), 6));
   EXPECT_EQ(d.decode(), WebSocketDecode::NeedMore);
   EXPECT_EQ(d.directPayloadRemaining(), 0u) << "close payload never goes to the owner";
}

TEST(WebSocketDecoderTest, TwoFramesFillOneReceive)
{
   WebSocketFrameDecoder d(false);
   Bytes in = frame(WS_OPCODE_BINARY, pattern(10, 1), nullptr);
   Bytes second = frame(WS_OPCODE_BINARY, pattern(10, 2), nullptr);
   in.insert(in.end(), second.begin(), second.end());
   ASSERT_TRUE(d.rawAppend(in.data(), in.size()));
   // Without a target, both payloads are joined in the decoder's buffer and the frame border
   // disappears: a take of 15 gets ten bytes of the first and five of the second.
   EXPECT_EQ(d.decode(), WebSocketDecode::NeedMore);
   uint8_t buf[15];
   ASSERT_EQ(d.takePayload(buf, 15), 15u);
   Bytes want = pattern(10, 1);
   Bytes p2 = pattern(10, 2);
   want.insert(want.end(), p2.begin(), p2.begin() + 5);
   EXPECT_EQ(Bytes(buf, buf + 15), want);
   ASSERT_EQ(d.takePayload(buf, 15), 5u);
   EXPECT_EQ(Bytes(buf, buf + 5), Bytes(p2.begin() + 5, p2.end()));
}

/*
 * Pings and pongs between data frames, cut anywhere: neither payload reaches the stream; each
 * ping is handed over whole, in order, to be answered.
 */
TEST(WebSocketDecoderTest, PingsAndPongsAreNoData)
{
   for (bool server : {true, false}) {
      const uint8_t *key = server ? kKey : nullptr;
      // Empty control frames, short ones and the longest allowed, 125 bytes, each placed after a
      // data frame in the loop below.
      const Bytes controls[] = {frame(WS_OPCODE_PONG, pattern(5, 9), key),
                                frame(WS_OPCODE_PING, {}, key), frame(WS_OPCODE_PONG, {}, key),
                                frame(WS_OPCODE_PING, pattern(125, 7), key),
                                frame(WS_OPCODE_PING, pattern(3, 8), key)};
      Bytes stream, expected;
      uint8_t seed = 1;
      for (const Bytes &control : controls) {
         Bytes data = pattern(300, seed++);
         Bytes f = frame(WS_OPCODE_BINARY, data, key);
         stream.insert(stream.end(), f.begin(), f.end());
         stream.insert(stream.end(), control.begin(), control.end());
         expected.insert(expected.end(), data.begin(), data.end());
      }
      // 131 is the full size of the masked 125-byte ping, 2 + 4 + 125; smaller pieces bring its
      // payload in over several calls.
      for (size_t piece : {1, 5, 131, 16384}) {
         WebSocketFrameDecoder d(server);
         Bytes out;
         std::vector<Bytes> pings;
         EXPECT_EQ(feed(d, stream, out, piece, &pings), WebSocketDecode::NeedMore) << piece;
         EXPECT_EQ(out, expected) << piece;
         // The empty ping counts as one, since it too needs an answer; the pongs leave no trace.
         EXPECT_EQ(pings, (std::vector<Bytes>{{}, pattern(125, 7), pattern(3, 8)})) << piece;
      }
   }
}

TEST(WebSocketFrameBuildTest, PongAnswersCarryThePingsPayload)
{
   // The casts give both elements the same type; an array and a bare nullptr in one braced list
   // would not let the loop deduce it.
   for (const uint8_t *key :
        {static_cast<const uint8_t *>(kKey), static_cast<const uint8_t *>(nullptr)}) {
      for (size_t n : {0, 1, 125}) {
         uint8_t out[kWebSocketMaxControlFrameBytes];
         const Bytes payload = pattern(n, 3);
         size_t len = WebSocketPongFrameBuild(out, payload.data(), n, key);
         EXPECT_EQ(Bytes(out, out + len), frame(WS_OPCODE_PONG, payload, key)) << n;
      }
   }
}

// A raw stream, the side that decodes it, and the reason the decoder must give for refusing it.
struct RefusedCase {
   const char *name;
   bool server;
   Bytes bytes;
   WebSocketDecodeError error;
};

TEST(WebSocketDecoderTest, RefusedFramesEndTheStream)
{
   // 125 is the limit for control payloads, so 126 is the first length over it, and also the first
   // to need the 16-bit form.
   Bytes longClose = frame(WS_OPCODE_CLOSE, pattern(126), kKey);
   Bytes longPong = frame(WS_OPCODE_PONG, pattern(200), nullptr);
   Bytes longPing = frame(WS_OPCODE_PING, pattern(126), kKey);
   // In byte 0, 0x80 is FIN, 0x40, 0x20 and 0x10 are the reserved bits, and the low four bits the
   // opcode: 0xc2 is a final binary frame with RSV1, 0x08 a close without FIN. 0x02, 0x00 opens a
   // message and leaves it unfinished, so a new binary frame is wrong after it and a continuation
   // right, but only up to the one with FIN. The last case ends before any key, so the length must
   // be refused without waiting for one.
   RefusedCase cases[] = {
       {"text", false, frame(WS_OPCODE_TEXT, pattern(3), nullptr), WebSocketDecodeError::Opcode},
       {"reserved", false, {0x83, 0x00}, WebSocketDecodeError::Opcode},
       {"reserved control", false, {0x8b, 0x00}, WebSocketDecodeError::Opcode},
       {"unmasked binary at server", true, frame(WS_OPCODE_BINARY, pattern(3), nullptr),
        WebSocketDecodeError::Unmasked},
       {"unmasked long close at server",
        true,
        {0x88, 0x03, 0x03, 0xe8, 0x41},
        WebSocketDecodeError::Unmasked},
       {"close over 125 bytes", true, longClose, WebSocketDecodeError::ControlLength},
       {"pong over 125 bytes", false, longPong, WebSocketDecodeError::ControlLength},
       {"ping over 125 bytes", true, longPing, WebSocketDecodeError::ControlLength},
       {"unmasked ping at server", true, frame(WS_OPCODE_PING, {}, nullptr),
        WebSocketDecodeError::Unmasked},
       {"RSV1", false, {0xc2, 0x00}, WebSocketDecodeError::Reserved},
       {"RSV2", true, {0xa2, 0x80, 1, 2, 3, 4}, WebSocketDecodeError::Reserved},
       {"RSV3 on a close", false, {0x98, 0x00}, WebSocketDecodeError::Reserved},
       {"continuation without a message",
        false,
        {0x80, 0x01, 0x41},
        WebSocketDecodeError::Fragment},
       {"unfinished continuation without a message",
        false,
        {0x00, 0x00},
        WebSocketDecodeError::Fragment},
       {"binary before the last message ended",
        false,
        {0x02, 0x00, 0x82, 0x00},
        WebSocketDecodeError::Fragment},
       {"continuation after the last one",
        false,
        {0x02, 0x00, 0x80, 0x00, 0x80, 0x00},
        WebSocketDecodeError::Fragment},
       {"fragmented close", false, {0x08, 0x00}, WebSocketDecodeError::Fragment},
       {"fragmented pong", true, {0x0a, 0x80, 1, 2, 3, 4}, WebSocketDecodeError::Fragment},
       {"fragmented ping", false, {0x09, 0x00}, WebSocketDecodeError::Fragment},
       {"64-bit length with the top bit",
        false,
        {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1},
        WebSocketDecodeError::Length},
       {"largest 64-bit length",
        true,
        {0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        WebSocketDecodeError::Length},
   };
   for (auto &c : cases) {
      WebSocketFrameDecoder d(c.server);
      Bytes out;
      EXPECT_EQ(feed(d, c.bytes, out), WebSocketDecode::Error) << c.name;
      EXPECT_EQ(d.error(), c.error) << c.name;
      // No payload may come out; the frames accepted ahead of a refused one are empty, so this
      // holds for each case.
      EXPECT_TRUE(out.empty()) << c.name;
      // The error is final: calling decode again without new input still reports it.
      EXPECT_EQ(d.decode(), WebSocketDecode::Error) << c.name << ": stays broken";
   }
}

/* A fragmented message with control frames between its pieces is one stretch of the stream. */
TEST(WebSocketDecoderTest, FragmentedMessagesJoinTheStream)
{
   for (bool server : {true, false}) {
      const uint8_t *key = server ? kKey : nullptr;
      Bytes start = frame(WS_OPCODE_BINARY, pattern(3, 1), key);
      Bytes middle = frame(WS_OPCODE_CONTINUATION, pattern(200, 2), key);
      Bytes pong = frame(WS_OPCODE_PONG, pattern(2, 3), key);
      Bytes last = frame(WS_OPCODE_CONTINUATION, pattern(70000, 4), key);
      Bytes next = frame(WS_OPCODE_BINARY, pattern(5, 5), key);
      // 0x82 becomes 0x02 and, for the continuation, 0x80 becomes 0x00. last keeps its FIN and
      // ends the message; next is accepted as a new binary frame only because of that.
      start[0] &= 0x7f; /* no FIN: more of the message follows */
      middle[0] &= 0x7f;
      Bytes stream, expected;
      for (const Bytes *f : {&start, &middle, &pong, &last, &next}) {
         stream.insert(stream.end(), f->begin(), f->end());
      }
      for (uint8_t seed : {1, 2, 4, 5}) { /* the pong's payload (seed 3) is no data */
         // Repeats the lengths used above by seed: 1 is 3 bytes, 2 is 200, 4 is 70000 and 5 is 5.
         // The two lists must be changed together.
         Bytes p = pattern(seed == 4 ? 70000 : seed == 2 ? 200 : seed == 1 ? 3 : 5, seed);
         expected.insert(expected.end(), p.begin(), p.end());
      }
      for (size_t piece : {1, 7, 16384}) {
         WebSocketFrameDecoder d(server);
         Bytes out;
         EXPECT_EQ(feed(d, stream, out, piece), WebSocketDecode::NeedMore) << piece;
         EXPECT_EQ(out, expected) << piece;
      }
   }
}

TEST(WebSocketDecoderTest, CloseStatusAndPayloadStayOutOfTheStream)
{
   struct {
      const char *name;
      bool server;
      Bytes closeFrame;
      uint16_t status;
   } cases[] = {
       {"1001 masked", true, frame(WS_OPCODE_CLOSE, {0x03, 0xe9, 'b', 'y', 'e'}, kKey), 1001},
       {"1006 unmasked", false, frame(WS_OPCODE_CLOSE, {0x03, 0xee}, nullptr), 1006},
       {"empty", false, frame(WS_OPCODE_CLOSE, {}, nullptr), 1005},
       {"one byte", true, frame(WS_OPCODE_CLOSE, {0x03}, kKey), 1005},
       {"unmasked 2 bytes at server", true, {0x88, 0x02, 0x03, 0xe8}, 1000},
   };
   // A status takes two bytes, so an empty close and one of a single byte both read as 1005, no
   // status. 0x03ee is reported as the 1006 it spells; changing it for an answer is left to
   // WebSocketCloseReplyStatus. At a server an unmasked close of two bytes is accepted, while the
   // refusal test has a three-byte one rejected.
   for (auto &c : cases) {
      WebSocketFrameDecoder d(c.server);
      Bytes in = frame(WS_OPCODE_BINARY, pattern(20), c.server ? kKey : nullptr);
      in.insert(in.end(), c.closeFrame.begin(), c.closeFrame.end());
      Bytes out;
      EXPECT_EQ(feed(d, in, out, 3), WebSocketDecode::Close) << c.name;
      EXPECT_TRUE(d.closeReceived()) << c.name;
      EXPECT_EQ(d.closeStatus(), c.status) << c.name;
      EXPECT_EQ(out, pattern(20)) << c.name << ": only the data frame's payload";
   }
}

TEST(WebSocketDecoderTest, BuffersStayBoundedWhileNothingIsTaken)
{
   WebSocketFrameDecoder d(false);
   Bytes in = frame(WS_OPCODE_BINARY, pattern(100000), nullptr);
   size_t pos = 0;
   // Nothing is taken, so the payload buffer fills first, then the raw buffer behind it, until
   // rawRoom is 0 and the sender has to wait.
   while (d.rawRoom() > 0 && pos < in.size()) {
      size_t n = std::min<size_t>(d.rawRoom(), 1000);
      memcpy(d.rawTail(), in.data() + pos, n);
      d.rawAdded(n);
      pos += n;
      d.decode();
   }
   EXPECT_EQ(d.rawRoom(), 0u);
   // The 10 in the bounds below is the frame's header, 2 bytes and a 64-bit length, which uses
   // input but gives no payload.
   EXPECT_EQ(d.payloadAvailable(), kWebSocketBufBytes);
   /* The decoded front of the raw buffer is reclaimed only once it is as long as the rest. */
   EXPECT_LE(pos, kWebSocketRawBufBytes + kWebSocketBufBytes + 10) << "both buffers, no more";
   EXPECT_GE(pos, kWebSocketRawBufBytes + 10) << "the raw buffer full";
   EXPECT_EQ(d.decode(), WebSocketDecode::PayloadFull);

   Bytes out;
   uint8_t buf[kWebSocketBufBytes];
   // takePayload runs while the arguments are evaluated, so buf is filled before insert reads it.
   out.insert(out.end(), buf, buf + d.takePayload(buf, sizeof buf));
   Bytes rest(in.begin() + pos, in.end());
   // The raw buffer is still full here, so feed may start with a round that adds nothing; decoding
   // into the space just freed makes room for the rest.
   EXPECT_EQ(feed(d, rest, out), WebSocketDecode::NeedMore);
   EXPECT_EQ(out, pattern(100000));
}

/* One frame of a lead-read case: opcode, FIN, payload size, masked. */
struct LeadFrame {
   uint8_t opcode;
   bool fin;
   size_t len;
   bool masked;
};

// The frames that follow the first one, how the read is split between raw buffer and owner's
// buffer, and what leadAdded should make of it.
struct LeadCase {
   const char *name;
   std::vector<LeadFrame> frames; /* after a first masked binary frame of kLeadFirst bytes */
   size_t lead;                   /* bytes of the read in the lead; 0: leadHeaderBytes() */
   size_t count;                  /* bytes of the read in the owner's buffer */
   size_t kept;                   /* of them kept there as payload */
   bool refused;
};

constexpr size_t kLeadFirst = 40000; /* a 2-byte length form: masked header of 8 bytes */

class DecoderLeadRead : public ::testing::TestWithParam<LeadCase> {};

/*
 * A read at a frame boundary takes a guessed header into the raw buffer and what follows into
 * the owner's buffer; whatever the next frames are, the payload stream and pings come out
 * whole and in order, and payload stays in the owner's buffer only when the guess was right.
 */
TEST_P(DecoderLeadRead, StreamStaysWholeWhateverFollows)
{
   const LeadCase &c = GetParam();
   WebSocketFrameDecoder d(true);
   Bytes first = pattern(kLeadFirst, 3);
   Bytes out;
   // The guess is drawn from the last data frame, so one has to be decoded completely first; its
   // 40000 bytes give a header of 2 + 2 + 4 = 8.
   ASSERT_EQ(feed(d, frame(WS_OPCODE_BINARY, first, kKey), out), WebSocketDecode::NeedMore);
   ASSERT_EQ(out, first);
   ASSERT_EQ(d.leadHeaderBytes(), 8u);
   ASSERT_EQ(d.lastDataLength(), kLeadFirst);

   Bytes stream, expected;
   size_t pings = 0;
   uint8_t seed = 10;
   for (const LeadFrame &f : c.frames) {
      Bytes payload = pattern(f.len, seed++);
      Bytes bytes = frame(f.opcode, payload, f.masked ? kKey : nullptr);
      if (!f.fin) {
         bytes[0] &= 0x7f;
      }
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      if (f.opcode == WS_OPCODE_PING) {
         pings++;
      } else {
         expected.insert(expected.end(), payload.begin(), payload.end());
      }
   }
   const size_t lead = c.lead != 0 ? c.lead : d.leadHeaderBytes();
   // Keeps the copies below within the stream if a new case asks for a longer read than its frames
   // supply.
   ASSERT_LE(lead + c.count, stream.size());
   memcpy(d.rawTail(), stream.data(), lead);
   Bytes owner(stream.begin() + static_cast<long>(lead),
               stream.begin() + static_cast<long>(lead + c.count));
   // Returns how many bytes at the front of owner stay there as unmasked payload. The decoder
   // takes over the rest of the read, so owner is not looked at beyond kept.
   const size_t kept = d.leadAdded(lead, owner.data(), owner.size());
   EXPECT_EQ(kept, c.kept);
   Bytes got(owner.begin(), owner.begin() + static_cast<long>(kept));
   std::vector<Bytes> pingPayloads;
   Bytes rest(stream.begin() + static_cast<long>(lead + c.count), stream.end());
   // got already starts with the kept bytes, and feed appends what the decoder held back and what
   // follows. rest can be empty, as in SameShape; feed still decodes once then.
   WebSocketDecode r = feed(d, rest, got, kWebSocketBufBytes, &pingPayloads);
   if (c.refused) {
      EXPECT_EQ(r, WebSocketDecode::Error);
      return;
   }
   EXPECT_EQ(r, WebSocketDecode::NeedMore);
   EXPECT_EQ(got, expected);
   EXPECT_EQ(pingPayloads.size(), pings);
}

// A guess holds when the next header also has 8 bytes. A 1000-byte frame has, so its 1000 bytes
// stay and the remaining 39000 of the read, starting with the next header, go to the decoder. A
// 70000-byte frame has 14 header bytes, and a 100-byte frame or a ping has 6, so nothing stays. In
// ContinuedMessage the 8 extra bytes are the continuation's header, which leaves 40000 kept.
INSTANTIATE_TEST_SUITE_P(
    Guesses, DecoderLeadRead,
    ::testing::Values(
        LeadCase{"SameShape", {{WS_OPCODE_BINARY, true, kLeadFirst, true}}, 0, kLeadFirst,
                 kLeadFirst, false},
        LeadCase{"SameShapeLongerThanTheRead",
                 {{WS_OPCODE_BINARY, true, kLeadFirst + 5000, true}},
                 0,
                 kLeadFirst,
                 kLeadFirst,
                 false},
        LeadCase{"ShorterFrameThenTheNext",
                 {{WS_OPCODE_BINARY, true, 1000, true}, {WS_OPCODE_BINARY, true, 50000, true}},
                 0,
                 kLeadFirst,
                 1000,
                 false},
        LeadCase{"LongerHeader",
                 {{WS_OPCODE_BINARY, true, 70000, true}},
                 0,
                 kLeadFirst,
                 0,
                 false},
        LeadCase{"ShorterHeader",
                 {{WS_OPCODE_BINARY, true, 100, true}, {WS_OPCODE_BINARY, true, 45000, true}},
                 0,
                 kLeadFirst,
                 0,
                 false},
        LeadCase{"PingFirst",
                 {{WS_OPCODE_PING, true, 4, true}, {WS_OPCODE_BINARY, true, kLeadFirst, true}},
                 0,
                 kLeadFirst,
                 0,
                 false},
        LeadCase{"ContinuedMessage",
                 {{WS_OPCODE_BINARY, false, kLeadFirst, true},
                  {WS_OPCODE_CONTINUATION, true, kLeadFirst, true}},
                 0,
                 kLeadFirst + 8,
                 kLeadFirst,
                 false},
        LeadCase{"ReadEndsInTheLead", {{WS_OPCODE_BINARY, true, kLeadFirst, true}}, 3, 0, 0, false},
        LeadCase{"UnmaskedAtAServer",
                 {{WS_OPCODE_BINARY, true, kLeadFirst, false},
                  {WS_OPCODE_BINARY, true, kLeadFirst, true}},
                 4,
                 kLeadFirst,
                 0,
                 true}),
    [](const ::testing::TestParamInfo<LeadCase> &p) { return std::string(p.param.name); });

TEST(WebSocketDecoderTest, NoLeadGuessBeforeADataFrameOrMidFrame)
{
   WebSocketFrameDecoder d(true);
   EXPECT_EQ(d.leadHeaderBytes(), 0u) << "no data frame seen";
   Bytes out;
   Bytes ping = frame(WS_OPCODE_PING, pattern(3), kKey);
   feed(d, ping, out);
   EXPECT_EQ(d.leadHeaderBytes(), 0u) << "a control frame is no guide";
   Bytes big = frame(WS_OPCODE_BINARY, pattern(70000), kKey);
   // Ten bytes short, so the decoder still waits for payload; the next bytes to arrive are no
   // header, and there is nothing to guess.
   big.resize(big.size() - 10);
   feed(d, big, out);
   EXPECT_EQ(d.leadHeaderBytes(), 0u) << "within a frame";
}

TEST(WebSocketDecoderTest, RawAppendRefusesWhatDoesNotFit)
{
   WebSocketFrameDecoder d(false);
   Bytes big(kWebSocketRawBufBytes + 1);
   // An append is all or nothing: the one that is a byte too long stores nothing, as the full
   // capacity still fits right after it.
   EXPECT_FALSE(d.rawAppend(big.data(), big.size()));
   EXPECT_TRUE(d.rawAppend(big.data(), kWebSocketRawBufBytes));
   EXPECT_EQ(d.rawRoom(), 0u);
}

} // namespace
