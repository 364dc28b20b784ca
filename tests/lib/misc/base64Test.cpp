// Base64 against Python's base64 module, and the decoder's edge cases.

#include "base64.h"
#include "peerTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vlk::test::runTool;

// Checks the Base64 encoder and decoder against Python's answers and against fixed cases. The
// encode and decode helpers wrap the C calls so that tests can compare std::string values. The
// peer test sends all its inputs as hex lines through one python3 run and matches the answers by
// index. The other tests pin down buffer sizes, skipped whitespace, padding and what is left in
// the outputs on failure.
std::string encode(const std::string &bytes)
{
   char *text;
   EXPECT_TRUE(
       Base64_EasyEncode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &text));
   std::string out = text;
   free(text);
   return out;
}

struct Decoded {
   bool ok;
   std::string bytes;
};

Decoded decode(const char *text, size_t room)
{
   // The spare byte keeps the buffer non-empty when room is 0; the decoder is still told only
   // room.
   std::vector<uint8_t> buf(room + 1);
   size_t len = 99;
   bool ok = Base64_Decode(text, buf.data(), room, &len);
   return {ok, ok ? std::string(reinterpret_cast<char *>(buf.data()), len) : std::string()};
}

TEST(Base64Peer, MatchesPython)
{
   std::mt19937 rng(3);
   std::vector<std::string> inputs;
   // Lengths 0 to 39 cover each remainder modulo 3, and so texts with no, one and two padding
   // characters.
   for (size_t len = 0; len < 40; len++) {
      std::string s;
      for (size_t i = 0; i < len; i++) {
         s.push_back(static_cast<char>(rng()));
      }
      inputs.push_back(s);
   }
   // One hex-encoded input per line; Python answers one Base64 text per line.
   std::string hexLines;
   for (const std::string &s : inputs) {
      // The bytes must be unsigned: a negative char such as 0x80 would widen to ffffff80 and be
      // cut to "ff".
      for (unsigned char c : s) {
         char h[3];
         snprintf(h, sizeof h, "%02x", c);
         hexLines += h;
      }
      hexLines += "\n";
   }
   // The slice drops only the empty piece after the last newline, so the empty first input keeps
   // its own line and the answers stay aligned.
   auto py = runTool("/usr/bin/python3 -c 'import base64,sys\n"
                     "for l in sys.stdin.read().split(\"\\n\")[:-1]:\n"
                     " print(base64.b64encode(bytes.fromhex(l)).decode())'",
                     hexLines);
   ASSERT_TRUE(py.ok);
   std::vector<std::string> expected;
   size_t start = 0;
   for (size_t nl; (nl = py.output.find('\n', start)) != std::string::npos; start = nl + 1) {
      expected.push_back(py.output.substr(start, nl - start));
   }
   ASSERT_EQ(expected.size(), inputs.size());
   for (size_t i = 0; i < inputs.size(); i++) {
      std::string text = encode(inputs[i]);
      EXPECT_EQ(text, expected[i]) << "length " << i;
      // The encoded length counts the closing zero.
      EXPECT_EQ(Base64_EncodedLength(nullptr, inputs[i].size()), text.size() + 1);
      uint8_t *data;
      size_t len;
      ASSERT_TRUE(Base64_EasyDecode(text.c_str(), &data, &len));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), inputs[i]);
      free(data);
   }
}

TEST(Base64, EncodeNeedsTheWholeBuffer)
{
   char buf[9];
   size_t len = 7;
   const uint8_t data[] = {'a', 'b', 'c', 'd'};
   // Four bytes make two groups, 8 characters, plus the zero: 9 is the smallest buffer that works.
   // A failure resets len to 0.
   EXPECT_FALSE(Base64_Encode(data, 4, buf, 8, &len));
   EXPECT_EQ(len, 0u);
   EXPECT_TRUE(Base64_Encode(data, 4, buf, 9, &len));
   EXPECT_STREQ(buf, "YWJjZA==");
   EXPECT_EQ(len, 8u);
   EXPECT_FALSE(Base64_Encode(data, 0, buf, 0, &len));
   EXPECT_TRUE(Base64_Encode(data, 0, buf, 1, &len));
   EXPECT_STREQ(buf, "");
   // A size computed from SIZE_MAX would wrap around, so the call must refuse rather than read
   // past the four bytes.
   EXPECT_FALSE(Base64_Encode(data, SIZE_MAX, buf, sizeof buf, &len));
}

TEST(Base64, DecodeCases)
{
   // Decoding skips whitespace, stops at the first '=' so that "YQ==garbage!" gives "a", and
   // accepts missing padding. "YWJj-" has ample room, so it fails for its character, while
   // "YWJjZA" fails because its four bytes exceed a room of 3.
   struct Case {
      const char *text;
      size_t room;
      bool ok;
      const char *bytes;
   } const cases[] = {
       {"", 0, true, ""},
       {"YWJj", 3, true, "abc"},
       {"YW Jj", 3, true, "abc"},
       {"YW\tJ\r\nj", 3, true, "abc"},
       {"YQ==garbage!", 3, true, "a"},
       {"YQ", 3, true, "a"},
       {"YWJj", 2, false, ""},
       {"YWJjZA", 3, false, ""},
       {"YW*j", 3, false, ""},
       {"YWJj-", 9, false, ""},
      {"YWJjZGVm", 5, false, ""},
      {"YWJjZGVm", 6, true, "abcdef"},
      {"YWJ jZGVm", 6, true, "abcdef"},
      {"YWJjZGVmZw", 7, true, "abcdefg"},
      {"YWJjZGVmZw", 6, false, ""},
   };
   for (const Case &c : cases) {
      Decoded d = decode(c.text, c.room);
      EXPECT_EQ(d.ok, c.ok) << c.text;
      EXPECT_EQ(d.bytes, c.bytes) << c.text;
   }
   uint8_t buf[8];
   size_t len;
   // Only the first 4 of the 8 characters are taken, giving "abc".
   EXPECT_TRUE(Base64_ChunkDecode("YWJjZGVm", 4, buf, sizeof buf, &len));
   EXPECT_EQ(len, 3u);
}

TEST(Base64, Lengths)
{
   EXPECT_EQ(Base64_DecodedLength("YWJj", 4), 3u);
   EXPECT_EQ(Base64_DecodedLength("YWI=", 4), 2u);
   EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
   EXPECT_EQ(Base64_DecodedLength("=", 1), 0u);
   // Without padding only whole groups count: 6 characters hold one group, so 3 bytes.
   EXPECT_EQ(Base64_DecodedLength("YWJjZA", 6), 3u);
   EXPECT_EQ(Base64_EncodedLength(nullptr, 0), 1u);
   EXPECT_EQ(Base64_EncodedLength(nullptr, 1), 5u);
   EXPECT_EQ(Base64_EncodedLength(nullptr, 3), 5u);
   EXPECT_TRUE(Base64_ValidEncoding("", 0));
   EXPECT_TRUE(Base64_ValidEncoding("Ab+/9=", 6));
   // The space is refused here, although Base64_Decode skips it.
   EXPECT_FALSE(Base64_ValidEncoding("Ab -", 4));
}

TEST(Base64, EasyDecodeNeedsPadding)
{
   // Starts non-null so that the check below proves the failure path overwrote it; it is never
   // dereferenced.
   uint8_t *data = reinterpret_cast<uint8_t *>(1);
   size_t len = 9;
   EXPECT_FALSE(Base64_EasyDecode("YWJjZA", &data, &len));
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(len, 0u);
   ASSERT_TRUE(Base64_EasyDecode("", &data, &len));
   EXPECT_EQ(len, 0u);
   free(data);
}

TEST(Base64, DecodeFixed)
{
   char out[4] = {'x', 'x', 'x', 'x'};
   EXPECT_TRUE(Base64_DecodeFixed("YWJj", out, 3));
   EXPECT_EQ(std::string(out, 3), "abc");
   char small[2] = {'x', 'x'};
   // A target that is too small must fail before any byte is written.
   EXPECT_FALSE(Base64_DecodeFixed("YWJj", small, 2));
   EXPECT_EQ(small[0], 'x');
}

} // namespace
