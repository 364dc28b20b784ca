// The relay's frame decoder and encoder: frames of every length form and fragmented messages,
// split at every byte, into delivery buffers of any room; control frames (close statuses, pings
// answered, pongs dropped) never as data; data before a close frame delivered; every violation of
// RFC 6455 a protocol error; data read past after the proxy's close; the frames the proxy sends.

#include "common/http2/HyBi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace http2;

// A frame with FIN set unless fin is false; first ORs bits (RSV) into the first byte.
std::string Frame(uint8_t opcode, const std::string &payload, bool masked, int lengthForm = 0,
                  bool fin = true, uint8_t first = 0)
{
   // FIN is the top bit and the opcode the low four: a final binary frame starts with 0x82, and
   // with RSV1 added through first it becomes 0xC2.
   std::string f(1, static_cast<char>((fin ? 0x80 : 0) | first | opcode));
   const uint8_t mask = masked ? 0x80 : 0;
   const size_t n = payload.size();
   // Form 0 takes the shortest length field that fits. Forms 16 and 64 force a longer one, so 125
   // bytes under form 16 are sent as 126, 0x00, 0x7D. A payload too long for the form asked for
   // moves on to the next one.
   if (lengthForm == 0 && n <= 125) {
      f += static_cast<char>(mask | n);
   } else if (lengthForm <= 16 && n <= 65535) {
      f += static_cast<char>(mask | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n);
   } else {
      f += static_cast<char>(mask | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
         // The length goes out high byte first. The cast to 64 bits keeps the shift by 56 defined
         // even where size_t has only 32 bits.
         f += static_cast<char>(static_cast<uint64_t>(n) >> shift);
      }
   }
   // The key is fixed so that the frames are the same in each run. 0xfa needs the cast because it
   // does not fit a signed char, and braces forbid that narrowing.
   const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
   if (masked) {
      f.append(key, 4);
   }
   // Masking is an XOR with the key byte at the payload index modulo 4, so the decoder must keep
   // its place in the key when a payload is split between reads.
   for (size_t i = 0; i < n; i++) {
      f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
   }
   return f;
}

// What a decoding run showed from outside: delivered bytes joined together, and close statuses and
// pings in order of arrival.
struct Outcome {
   std::string data;
   std::vector<int16_t> closes;
   std::vector<std::string> pings;
   bool error = false;
   bool closeSeen = false;
};

// Feeds bytes in reads of piece bytes into outputs of room bytes, as the WebSocket does.
Outcome Decode(const std::string &bytes, size_t piece, size_t room)
{
   Binary binary;
   HyBi decoder(&binary);
   Outcome out;
   std::vector<uint8_t> output(room);
   size_t at = 0;
   // The bound turns a decoder that makes no progress into a failed comparison instead of a test
   // that hangs.
   for (int guard = 0; guard < 1000000; guard++) {
      decoder.SetOutput(output.data(), room);
      size_t n = 0;
      // Input is offered only when the decoder asks for it. Otherwise the round runs with n at 0,
      // which lets it go on with bytes it already holds once the output has been emptied.
      if (decoder.NeedMore()) {
         if (at == bytes.size()) {
            break;
         }
         EXPECT_GT(decoder.ReadRoom(), 0u);
         // Writing more than ReadRoom would run past the decoder's buffer, so the read is cut to
         // that as well as to the piece and the bytes left.
         n = std::min({piece, bytes.size() - at, decoder.ReadRoom()});
         memcpy(decoder.ReadTarget(), bytes.data() + at, n);
         at += n;
      }
      bool error = false;
      int16_t status = 0;
      const size_t made = decoder.Decode(n, &error, &status);
      // The bytes are copied out before the next round hands the same output buffer back to the
      // decoder.
      out.data.append(reinterpret_cast<const char *>(output.data()), made);
      std::string ping;
      // TakePing's result, not the payload, tells whether there was a ping, so an empty ping is
      // still recorded.
      if (decoder.TakePing(ping)) {
         out.pings.push_back(ping);
      }
      // A close that is seen with status 0 is recorded too, so a decoder that lost the status
      // would show {0} rather than an empty list.
      if (status != 0 || (decoder.CloseSeen() && !out.closeSeen)) {
         out.closes.push_back(status);
      }
      out.closeSeen = decoder.CloseSeen();
      out.error = out.error || error;
      // Nothing is decoded after an error or a close, even if further frames already lie in the
      // buffer.
      if (error || decoder.CloseSeen()) {
         break;
      }
      EXPECT_LE(decoder.offset(), decoder.filled());
      EXPECT_LE(decoder.filled(), HyBi::kReadBufferBytes);
   }
   return out;
}

std::string Pattern(size_t n)
{
   std::string s(n, '\0');
   // Seeding with the length gives the same bytes for the same length in each run, so a failure
   // can be repeated.
   std::mt19937 rng(static_cast<uint32_t>(n));
   for (char &c : s) {
      c = static_cast<char>(rng());
   }
   return s;
}

TEST(HyBiTest, DataFramesOfEveryLengthFormInAnyPiecesAndRoom)
{
   // The lengths sit on both sides of each change of form: 125 is the last for the one-byte field,
   // 126 the first for 16 bits, 65535 the last for those and 65536 the first that needs 64.
   for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536),
                    size_t(200000)}) {
      const std::string payload = Pattern(n);
      for (bool masked : {true}) {
         for (int form : {0, 16, 64}) {
            // A whole message, then one in three fragments with a ping between them.
            const std::string frames = Frame(2, payload, masked, form) +
                                       Frame(1, "ta", masked, 0, false) + Frame(9, "", masked) +
                                       Frame(0, "i", masked, 0, false) + Frame(0, "l", masked) +
                                       Frame(2, "", masked);
            for (size_t piece : {size_t(1), size_t(7), size_t(16384)}) {
               // Single-byte reads and tiny outputs would make the 200000-byte payload slow. It
               // runs with pieces of 7 and 16384 into the large output, while 65536 still goes
               // through each combination.
               if (piece == 1 && n > 70000) {
                  continue;
               }
               for (size_t room : {size_t(1), size_t(3), size_t(32768)}) {
                  if (room < 32768 && n > 70000) {
                     continue;
                  }
                  const Outcome out = Decode(frames, piece, room);
                  // The fragments "ta", "i" and "l" join to "tail". The ping among them and the
                  // empty frame at the end must add nothing.
                  ASSERT_EQ(out.data, payload + "tail")
                      << n << " masked " << masked << " form " << form << " piece " << piece
                      << " room " << room;
                  EXPECT_FALSE(out.error);
                  EXPECT_TRUE(out.closes.empty());
               }
            }
         }
      }
   }
}

TEST(HyBiTest, ControlFramesAreNeverData)
{
   // Close statuses are two bytes, high byte first: 0x03 0xe9 is 3 * 256 + 233 = 1001, and a close
   // without them is reported as 1005. An unmasked close of two bytes is accepted here, though
   // unmasked data is an error in the next test.
   const struct {
      const char *name;
      std::string frames;
      std::string data;
      std::vector<int16_t> closes;
      std::vector<std::string> pings;
      bool error;
   } cases[] = {
       {"ping and pong",
        Frame(2, "ab", true) + Frame(9, "hello", true) + Frame(10, "x", true) +
            Frame(2, "cd", true),
        "abcd",
        {},
        {"hello"},
        false},
       {"empty ping", Frame(9, "", true) + Frame(2, "z", true), "z", {}, {""}, false},
       {"close 1001", Frame(8, "\x03\xe9", true), "", {1001}, {}, false},
       {"close without status", Frame(8, "", true), "", {1005}, {}, false},
       {"unmasked short close", Frame(8, "\x03\xe8", false), "", {1000}, {}, false},
       {"close 4999 with reason",
        Frame(8, "\x13\x87" + std::string(100, 'r'), true),
        "",
        {4999},
        {},
        false},
       {"data then close",
        Frame(2, "before", true) + Frame(8, "\x03\xe9", true) + Frame(2, "after", true),
        "before",
        {1001},
        {},
        false},
       {"text and fragments are data",
        Frame(1, "t", true) + Frame(2, "c", true, 0, false) + Frame(0, "R", true),
        "tcR",
        {},
        {},
        false},
   };
   for (const auto &c : cases) {
      // Pieces of 1 and 3 split headers, keys and payloads; 4096 holds each of these sequences
      // whole, so "after" is already buffered when the close ends the decoding.
      for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
         const Outcome out = Decode(c.frames, piece, 32768);
         EXPECT_EQ(out.data, c.data) << c.name << " piece " << piece;
         EXPECT_EQ(out.closes, c.closes) << c.name << " piece " << piece;
         EXPECT_EQ(out.pings, c.pings) << c.name << " piece " << piece;
         EXPECT_EQ(out.error, c.error) << c.name << " piece " << piece;
      }
   }
}

// Each violation of RFC 6455 that must fail the connection: a protocol error, nothing of the
// offending frame or after it delivered, only what came before.
TEST(HyBiTest, ProtocolViolationsFailTheConnection)
{
   const std::string good = Frame(2, "ok", true);
   // Strings with zero bytes are built with an explicit length, since a plain literal would end at
   // the first zero. In the 64-bit case 0xff is the mask bit plus 127, and the 0x80 after it sets
   // the top bit of the length.
   const struct {
      const char *name;
      std::string frame;
   } cases[] = {
       {"RSV1", Frame(2, "x", true, 0, true, 0x40)},
       {"RSV2", Frame(2, "x", true, 0, true, 0x20)},
       {"RSV3 on a ping", Frame(9, "x", true, 0, true, 0x10)},
       {"unmasked data", Frame(2, "x", false)},
       {"unmasked ping", Frame(9, "x", false)},
       {"unmasked long close", Frame(8, "\x03\xe8r", false)},
       {"opcode 3", Frame(3, "x", true)},
       {"opcode 7", Frame(7, "x", true)},
       {"opcode 11", Frame(11, "x", true)},
       {"opcode 15", Frame(15, "x", true)},
       {"continuation without a start", Frame(0, "x", true)},
       {"a new message inside a fragmented one",
        Frame(2, "a", true, 0, false) + Frame(2, "b", true)},
       {"fragmented ping", Frame(9, "x", true, 0, false)},
       {"fragmented close", Frame(8, "\x03\xe8", true, 0, false)},
       {"ping of 126 bytes", Frame(9, std::string(126, 'p'), true)},
       {"pong of 126 bytes", Frame(10, std::string(126, 'p'), true, 16)},
       {"close of 126 bytes", Frame(8, "\x03\xe8" + std::string(124, 'r'), true, 16)},
       {"64-bit length with its top bit", std::string("\x82\xff\x80\0\0\0\0\0\0\x01", 10)},
       {"close with one byte", Frame(8, "\x03", true)},
       {"close with status 0", Frame(8, std::string("\0\0", 2), true)},
       {"close with status 999", Frame(8, "\x03\xe7", true)},
       {"close with status 1005", Frame(8, "\x03\xed", true)},
       {"close with status 1006", Frame(8, "\x03\xee", true)},
       {"close with status 1015", Frame(8, "\x03\xf7", true)},
       {"close with status 2999", Frame(8, "\x0b\xb7", true)},
       {"close with status 5000", Frame(8, "\x13\x88", true)},
   };
   for (const auto &c : cases) {
      for (size_t piece : {size_t(1), size_t(4096)}) {
         // Good frames stand on both sides: the first must arrive, the last must not.
         const Outcome out = Decode(good + c.frame + good, piece, 32768);
         EXPECT_TRUE(out.error) << c.name << " piece " << piece;
         EXPECT_EQ(out.data.substr(0, 2), "ok") << c.name;
         // Three bytes are allowed for the new message inside a fragmented one, where the valid
         // fragment "a" arrives before the violation and gives "oka". A delivered trailing frame
         // would make at least four.
         EXPECT_LE(out.data.size(), 3u) << c.name << ": " << out.data;
         // A close that breaks the rules must not report its status as if it had been accepted.
         EXPECT_TRUE(out.closes.empty()) << c.name;
      }
   }
   EXPECT_TRUE(HyBi::IsValidCloseStatus(1000));
   EXPECT_TRUE(HyBi::IsValidCloseStatus(1011));
   // 3000 is the first status accepted again after the refused 2999 in the table.
   EXPECT_TRUE(HyBi::IsValidCloseStatus(3000));
   EXPECT_FALSE(HyBi::IsValidCloseStatus(1004));
}

TEST(HyBiTest, DataAfterTheProxysCloseIsReadPast)
{
   Binary binary;
   HyBi decoder(&binary);
   uint8_t output[64];
   decoder.SetOutput(output, sizeof output);
   // Set before the frames arrive. The data frame then yields no output, yet the decoder still
   // parses on through the ping to the close and its status.
   decoder.DiscardData();
   const std::string in = Frame(2, "late", true) + Frame(9, "p", true) + Frame(8, "\x03\xe8", true);
   decoder.Append(reinterpret_cast<const uint8_t *>(in.data()), in.size());
   bool error = false;
   int16_t status = 0;
   EXPECT_EQ(decoder.Decode(in.size(), &error, &status), 0u);
   EXPECT_FALSE(error);
   EXPECT_EQ(status, 1000);
   EXPECT_TRUE(decoder.CloseSeen());
}

TEST(HyBiTest, TheFramesTheProxySends)
{
   Binary binary;
   // The second byte has no mask bit, as frames from a server are unmasked: 125 gives 0x7D, not
   // 0xFD. 65536 is 0x10000, hence the 1 in the third byte from the end.
   const struct {
      size_t n;
      std::vector<uint8_t> header;
   } cases[] = {
       {0, {0x82, 0x00}},
       {125, {0x82, 0x7D}},
       {200, {0x82, 0x7E, 0x00, 0xC8}},
       {65535, {0x82, 0x7E, 0xFF, 0xFF}},
       {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
   };
   for (const auto &c : cases) {
      const std::string payload = Pattern(c.n);
      const std::vector<uint8_t> frame =
          EncodeFrame(reinterpret_cast<const uint8_t *>(payload.data()), c.n, binary);
      // This must stop the test on failure, because the two comparisons below read as far as the
      // header and payload lengths reach.
      ASSERT_EQ(frame.size(), c.header.size() + c.n);
      EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), frame.begin())) << c.n;
      EXPECT_EQ(std::string(frame.begin() + long(c.header.size()), frame.end()), payload);
   }
   // 0x8A is FIN with opcode 10, a pong, followed by the payload length.
   EXPECT_EQ(EncodePong("hi"), (std::vector<uint8_t>{0x8A, 0x02, 'h', 'i'}));
   size_t length = 0;
   const uint8_t *close = GetCloseFrame(&length);
   // The ready-made close carries 0x03E8, which is 1000; the encoded one below carries 0x03EA,
   // which is 1002.
   EXPECT_EQ(std::vector<uint8_t>(close, close + length),
             (std::vector<uint8_t>{0x88, 0x02, 0x03, 0xE8}));
   EXPECT_EQ(EncodeCloseFrame(1002), (std::vector<uint8_t>{0x88, 0x02, 0x03, 0xEA}));
}

TEST(HyBiTest, AnIdleDecoderHoldsNoReadBuffer)
{
   Binary binary;
   HyBi decoder(&binary);
   uint8_t output[64];
   decoder.SetOutput(output, sizeof output);
   const std::string frame = Frame(2, "abc", true);
   decoder.Append(reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
   bool error = false;
   int16_t status = 0;
   EXPECT_EQ(decoder.Decode(frame.size(), &error, &status), 3u);
   EXPECT_TRUE(decoder.NeedMore());
   // The whole frame has been consumed, which makes the decoder idle: no unread bytes would be
   // lost with the buffer.
   EXPECT_EQ(decoder.filled(), 0u);
   decoder.ReleaseIdleBuffer();
   const std::string next = Frame(2, "de", true);
   // The first append after the release must find room again, and decoding must start cleanly at a
   // new frame.
   decoder.Append(reinterpret_cast<const uint8_t *>(next.data()), next.size());
   // Setting the output again puts writing back at its start, so "de" is looked for at index 0 and
   // not behind the earlier "abc".
   decoder.SetOutput(output, sizeof output);
   EXPECT_EQ(decoder.Decode(next.size(), &error, &status), 2u);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(output), 2), "de");
}

} // namespace
