// The relay's frame decoder and encoder: frames of every length form, masked or not, split at
// every byte, into delivery buffers of any room; control frames (close statuses, pings answered,
// pongs dropped) never as data; data before a close frame delivered; the frames the proxy sends.

#include "common/http2/HyBi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace http2;

std::string Frame(uint8_t opcode, const std::string &payload, bool masked, int lengthForm = 0)
{
   std::string f(1, static_cast<char>(0x80 | opcode));
   const uint8_t mask = masked ? 0x80 : 0;
   const size_t n = payload.size();
   if (lengthForm == 0 && n <= 125) {
      f += static_cast<char>(mask | n);
   } else if (lengthForm <= 16 && n <= 65535) {
      f += static_cast<char>(mask | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n);
   } else {
      f += static_cast<char>(mask | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
         f += static_cast<char>(static_cast<uint64_t>(n) >> shift);
      }
   }
   const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
   if (masked) {
      f.append(key, 4);
   }
   for (size_t i = 0; i < n; i++) {
      f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
   }
   return f;
}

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
   for (int guard = 0; guard < 1000000; guard++) {
      decoder.SetOutput(output.data(), room);
      size_t n = 0;
      if (decoder.NeedMore()) {
         if (at == bytes.size()) {
            break;
         }
         EXPECT_GT(decoder.ReadRoom(), 0u);
         n = std::min({piece, bytes.size() - at, decoder.ReadRoom()});
         memcpy(decoder.ReadTarget(), bytes.data() + at, n);
         at += n;
      }
      bool error = false;
      int16_t status = 0;
      const size_t made = decoder.Decode(n, &error, &status);
      out.data.append(reinterpret_cast<const char *>(output.data()), made);
      std::string ping;
      if (decoder.TakePing(ping)) {
         out.pings.push_back(ping);
      }
      if (status != 0 || (decoder.CloseSeen() && !out.closeSeen)) {
         out.closes.push_back(status);
      }
      out.closeSeen = decoder.CloseSeen();
      out.error = out.error || error;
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
   std::mt19937 rng(static_cast<uint32_t>(n));
   for (char &c : s) {
      c = static_cast<char>(rng());
   }
   return s;
}

TEST(HyBiTest, DataFramesOfEveryLengthFormInAnyPiecesAndRoom)
{
   for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536),
                    size_t(200000)}) {
      const std::string payload = Pattern(n);
      for (bool masked : {false, true}) {
         for (int form : {0, 16, 64}) {
            const std::string frames =
                Frame(2, payload, masked, form) + Frame(1, "tail", masked) + Frame(0, "", masked);
            for (size_t piece : {size_t(1), size_t(7), size_t(16384)}) {
               if (piece == 1 && n > 70000) {
                  continue;
               }
               for (size_t room : {size_t(1), size_t(3), size_t(32768)}) {
                  if (room < 32768 && n > 70000) {
                     continue;
                  }
                  const Outcome out = Decode(frames, piece, room);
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
       {"empty ping", Frame(9, "", false) + Frame(2, "z", false), "z", {}, {""}, false},
       {"long ping", Frame(9, std::string(126, 'p'), true), "", {}, {}, true},
       {"close 1001", Frame(8, "\x03\xe9", true), "", {1001}, {}, false},
       {"close without status", Frame(8, "", true), "", {1005}, {}, false},
       {"close with one byte", Frame(8, "\x03", true), "", {1002}, {}, false},
       {"close with reason",
        Frame(8, "\x03\xe8" + std::string(100, 'r'), true),
        "",
        {1000},
        {},
        false},
       {"close with status 0", Frame(8, std::string("\0\0", 2), true), "", {0}, {}, false},
       {"data then close",
        Frame(2, "before", true) + Frame(8, "\x03\xe9", true) + Frame(2, "after", true),
        "before",
        {1001},
        {},
        false},
       {"text, continuation and reserved opcodes are data",
        Frame(1, "t", true) + Frame(0, "c", true) + Frame(3, "r", true) + Frame(11, "R", true),
        "tcrR",
        {},
        {},
        false},
   };
   for (const auto &c : cases) {
      for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
         const Outcome out = Decode(c.frames, piece, 32768);
         EXPECT_EQ(out.data, c.data) << c.name << " piece " << piece;
         EXPECT_EQ(out.closes, c.closes) << c.name << " piece " << piece;
         EXPECT_EQ(out.pings, c.pings) << c.name << " piece " << piece;
         EXPECT_EQ(out.error, c.error) << c.name << " piece " << piece;
      }
   }
}

TEST(HyBiTest, TheFramesTheProxySends)
{
   Binary binary;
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
      ASSERT_EQ(frame.size(), c.header.size() + c.n);
      EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), frame.begin())) << c.n;
      EXPECT_EQ(std::string(frame.begin() + long(c.header.size()), frame.end()), payload);
   }
   EXPECT_EQ(EncodePong("hi"), (std::vector<uint8_t>{0x8A, 0x02, 'h', 'i'}));
   size_t length = 0;
   const uint8_t *close = GetCloseFrame(&length);
   EXPECT_EQ(std::vector<uint8_t>(close, close + length),
             (std::vector<uint8_t>{0x88, 0x02, 0x03, 0xE8}));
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
   EXPECT_EQ(decoder.filled(), 0u);
   decoder.ReleaseIdleBuffer();
   const std::string next = Frame(2, "de", true);
   decoder.Append(reinterpret_cast<const uint8_t *>(next.data()), next.size());
   decoder.SetOutput(output, sizeof output);
   EXPECT_EQ(decoder.Decode(next.size(), &error, &status), 2u);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(output), 2), "de");
}

} // namespace
