// Relay datagram headers of both versions: parsing limits, label writing and the HMAC field,
// with python's hmac module as the oracle.

#include "udpHeaderLayout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string toHex(const uint8_t *p, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s += digits[p[i] >> 4];
      s += digits[p[i] & 15];
   }
   return s;
}

std::string toHex(const Bytes &b)
{
   return toHex(b.data(), b.size());
}

// HMAC of the concatenated hex parts, computed by /usr/bin/python3.
std::string pythonHmac(const std::string &algo, const Bytes &key, const std::vector<Bytes> &parts)
{
   std::string cmd = "/usr/bin/python3 -c 'import hmac,sys; "
                     "print(hmac.new(bytes.fromhex(sys.argv[1]), b\"\".join(bytes.fromhex(p) "
                     "for p in sys.argv[3:]), sys.argv[2]).hexdigest())' " +
                     toHex(key) + " " + algo;
   for (const Bytes &p : parts) {
      cmd += " '" + toHex(p) + "'";
   }
   FILE *f = popen(cmd.c_str(), "r");
   EXPECT_NE(f, nullptr);
   char line[256] = {};
   if (f != nullptr) {
      if (fgets(line, sizeof line, f) == nullptr) {
         line[0] = '\0';
      }
      pclose(f);
   }
   std::string out(line);
   while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
      out.pop_back();
   }
   return out;
}

HmacInfo makeKey(const Bytes &key, HmacDigest digest)
{
   HmacInfo info;
   info.key.assign(key.data(), key.size());
   info.algofunc = digest;
   info.algo = digest == HmacDigest::Sha256 ? "sha256" : "sha1";
   return info;
}

Bytes pattern(size_t n, uint8_t seed)
{
   Bytes b(n);
   for (size_t i = 0; i < n; i++) {
      b[i] = static_cast<uint8_t>(seed + i * 7);
   }
   return b;
}

// A version 1 datagram: zero HMAC, header length h, label, extension bytes, payload.
Bytes v1Datagram(uint16_t h, uint32_t label, size_t payloadLen)
{
   Bytes d(h + payloadLen, 0);
   d[32] = static_cast<uint8_t>(h >> 8);
   d[33] = static_cast<uint8_t>(h);
   d[34] = static_cast<uint8_t>(label >> 24);
   d[35] = static_cast<uint8_t>(label >> 16);
   d[36] = static_cast<uint8_t>(label >> 8);
   d[37] = static_cast<uint8_t>(label);
   for (size_t i = 38; i < d.size(); i++) {
      d[i] = static_cast<uint8_t>(i * 13 + 1);
   }
   return d;
}

Bytes v2Datagram(uint32_t label, size_t payloadLen)
{
   Bytes d(20 + payloadLen, 0);
   d[16] = static_cast<uint8_t>(label >> 24);
   d[17] = static_cast<uint8_t>(label >> 16);
   d[18] = static_cast<uint8_t>(label >> 8);
   d[19] = static_cast<uint8_t>(label);
   for (size_t i = 20; i < d.size(); i++) {
      d[i] = static_cast<uint8_t>(i * 11 + 3);
   }
   return d;
}

constexpr UdpHeaderLayout kV1 = UdpHeaderLayout::forVersion(1);
constexpr UdpHeaderLayout kV2 = UdpHeaderLayout::forVersion(2);

TEST(UdpHeaderLayout, LayoutRows)
{
   EXPECT_EQ(kV1.hmacLength, 32u);
   EXPECT_EQ(kV1.labelOffset, 34u);
   EXPECT_EQ(kV1.headerSize, 38u);
   EXPECT_EQ(kV2.hmacLength, 16u);
   EXPECT_EQ(kV2.lengthSize, 0u);
   EXPECT_EQ(kV2.headerSize, 20u);
   EXPECT_EQ(UdpHeaderLayout::forVersion(0).version, 2u);
   EXPECT_EQ(UdpHeaderLayout::forVersion(7).version, 2u);
}

TEST(UdpHeaderLayout, ParseLimits)
{
   struct Case {
      const char *what;
      UdpHeaderLayout layout;
      Bytes dgram;
      bool ok;
      uint16_t payloadOffset;
   };
   Bytes v1h37 = v1Datagram(38, 9, 1);
   v1h37[33] = 37;
   Bytes v1hLen = v1Datagram(38, 9, 2);
   v1hLen[33] = 40; // header length equal to the datagram length
   const Case cases[] = {
       {"v2 empty", kV2, Bytes(), false, 0},
       {"v2 19 bytes", kV2, Bytes(19, 0), false, 0},
       {"v2 20 bytes, empty payload", kV2, v2Datagram(0x01020304, 0), true, 20},
       {"v2 2048 bytes", kV2, v2Datagram(5, 2028), true, 20},
       {"v1 38 bytes", kV1, Bytes(38, 0), false, 0},
       {"v1 39 bytes, H 38", kV1, v1Datagram(38, 9, 1), true, 38},
       {"v1 H 37", kV1, v1h37, false, 0},
       {"v1 H equal to length", kV1, v1hLen, false, 0},
       {"v1 H 40 with extension", kV1, v1Datagram(40, 9, 5), true, 40},
       {"v1 H 65535 over 2048 bytes", kV1,
        [] {
           Bytes d = v1Datagram(38, 1, 2010);
           d[32] = 0xff;
           d[33] = 0xff;
           return d;
        }(),
        false, 0},
   };
   for (const Case &c : cases) {
      uint32_t label = 0;
      uint16_t off = 0;
      bool ok =
          c.layout.parseHeader(c.dgram.data(), static_cast<uint32_t>(c.dgram.size()), label, off);
      EXPECT_EQ(ok, c.ok) << c.what;
      if (ok) {
         EXPECT_EQ(off, c.payloadOffset) << c.what;
      }
   }
   Bytes d = v2Datagram(0xdeadbeef, 3);
   uint32_t label = 0;
   uint16_t off = 0;
   ASSERT_TRUE(kV2.parseHeader(d.data(), static_cast<uint32_t>(d.size()), label, off));
   EXPECT_EQ(label, 0xdeadbeefu);
   d = v1Datagram(38, 0x00c0ffee, 3);
   ASSERT_TRUE(kV1.parseHeader(d.data(), static_cast<uint32_t>(d.size()), label, off));
   EXPECT_EQ(label, 0x00c0ffeeu);
}

TEST(UdpHeaderLayout, V2ShapedLikeV1IsStillAccepted)
{
   Bytes d = v2Datagram(77, 30);
   std::fill(d.begin() + 20, d.begin() + 32, 0);
   uint32_t label = 0;
   uint16_t off = 0;
   EXPECT_TRUE(kV2.parseHeader(d.data(), static_cast<uint32_t>(d.size()), label, off));
   EXPECT_EQ(label, 77u);
}

TEST(UdpHeaderLayout, WriteLabelBigEndian)
{
   Bytes d = v1Datagram(38, 0, 4);
   kV1.writeLabel(0x11223344, d.data());
   EXPECT_EQ(toHex(d.data() + 34, 4), "11223344");
   Bytes e = v2Datagram(0, 4);
   kV2.writeLabel(0xa0b0c0d0, e.data());
   EXPECT_EQ(toHex(e.data() + 16, 4), "a0b0c0d0");
}

struct HmacCase {
   const char *name;
   uint32_t version;
   HmacDigest digest;
   uint16_t headerLength; // v1 only
   size_t payloadLen;
};

class UdpHeaderHmac : public ::testing::TestWithParam<HmacCase> {};

// The field written matches python's digest fitted to the field, over the covered bytes in
// their order; the check accepts it and refuses any flipped bit.
TEST_P(UdpHeaderHmac, MatchesPythonAndRefusesFlippedBits)
{
   const HmacCase &c = GetParam();
   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion(c.version);
   Bytes key = pattern(c.digest == HmacDigest::Sha256 ? 32 : 20, 0x5a);
   HmacInfo signer = makeKey(key, c.digest);
   HmacInfo checker = makeKey(key, c.digest);
   const char *algo = c.digest == HmacDigest::Sha256 ? "sha256" : "sha1";

   // Two datagrams through the same contexts: the second must not depend on the first.
   for (uint32_t label : {0x10203040u, 0x0badf00du}) {
      Bytes d = c.version == 1 ? v1Datagram(c.headerLength, label, c.payloadLen)
                               : v2Datagram(label, c.payloadLen);
      uint32_t parsedLabel = 0;
      uint16_t off = 0;
      ASSERT_TRUE(layout.parseHeader(d.data(), static_cast<uint32_t>(d.size()), parsedLabel, off));
      ASSERT_TRUE(layout.writeHmac(off, static_cast<uint32_t>(d.size()), d.data(), signer));

      std::vector<Bytes> covered;
      if (c.version == 1) {
         covered.emplace_back(d.begin() + off, d.end());
         covered.emplace_back(d.begin() + 32, d.begin() + off);
      } else {
         covered.emplace_back(d.begin() + 16, d.end());
      }
      std::string digest = pythonHmac(algo, key, covered);
      std::string expected = digest.substr(0, 2 * layout.hmacLength);
      expected.resize(2 * layout.hmacLength, '0');
      EXPECT_EQ(toHex(d.data(), layout.hmacLength), expected) << c.name;
      EXPECT_TRUE(layout.checkHmac(checker, off, static_cast<uint32_t>(d.size()), d.data()));

      for (size_t bit : {size_t{0}, size_t{8 * 16 + 3}, 8 * (d.size() - 1) + 7}) {
         Bytes bad = d;
         bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
         EXPECT_FALSE(layout.checkHmac(checker, off, static_cast<uint32_t>(bad.size()), bad.data()))
             << c.name << " bit " << bit;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UdpHeaderHmac,
    ::testing::Values(HmacCase{"v1 sha1", 1, HmacDigest::Sha1, 38, 100},
                      HmacCase{"v1 sha256", 1, HmacDigest::Sha256, 38, 1},
                      HmacCase{"v1 sha256 ext", 1, HmacDigest::Sha256, 40, 2008},
                      HmacCase{"v1 sha1 ext", 1, HmacDigest::Sha1, 45, 7},
                      HmacCase{"v2 sha1", 2, HmacDigest::Sha1, 0, 1},
                      HmacCase{"v2 sha256", 2, HmacDigest::Sha256, 0, 2028},
                      HmacCase{"v2 sha256 empty", 2, HmacDigest::Sha256, 0, 0}),
    [](const ::testing::TestParamInfo<HmacCase> &p) {
       std::string n = p.param.name;
       for (char &ch : n) {
          if (ch == ' ') {
             ch = '_';
          }
       }
       return n;
    });

TEST(UdpHeaderLayout, V1Sha1FieldNeedsZeroTail)
{
   Bytes key = pattern(16, 1);
   HmacInfo info = makeKey(key, HmacDigest::Sha1);
   Bytes d = v1Datagram(38, 3, 10);
   ASSERT_TRUE(kV1.writeHmac(38, static_cast<uint32_t>(d.size()), d.data(), info));
   EXPECT_EQ(toHex(d.data() + 20, 12), std::string(24, '0'));
   d[25] = 1;
   EXPECT_FALSE(kV1.checkHmac(info, 38, static_cast<uint32_t>(d.size()), d.data()));
}

TEST(UdpHeaderLayout, NoKeyMeansZeroField)
{
   for (const UdpHeaderLayout &layout : {kV1, kV2}) {
      HmacInfo none;
      Bytes d = layout.version == 1 ? v1Datagram(38, 5, 10) : v2Datagram(5, 10);
      uint16_t off = static_cast<uint16_t>(layout.headerSize);
      EXPECT_TRUE(layout.checkHmac(none, off, static_cast<uint32_t>(d.size()), d.data()));
      Bytes bad = d;
      bad[layout.hmacLength - 1] = 1;
      EXPECT_FALSE(layout.checkHmac(none, off, static_cast<uint32_t>(bad.size()), bad.data()));
      std::fill(d.begin(), d.begin() + layout.hmacLength, 0xee);
      ASSERT_TRUE(layout.writeHmac(off, static_cast<uint32_t>(d.size()), d.data(), none));
      EXPECT_EQ(toHex(d.data(), layout.hmacLength), std::string(2 * layout.hmacLength, '0'));
      EXPECT_FALSE(none.ctx);
   }
}

TEST(UdpHeaderLayout, DifferentLabelsGiveDifferentHmacs)
{
   HmacInfo info = makeKey(pattern(32, 9), HmacDigest::Sha256);
   Bytes a = v2Datagram(0, 40);
   Bytes b = a;
   kV2.writeLabel(1, a.data());
   kV2.writeLabel(2, b.data());
   ASSERT_TRUE(kV2.writeHmac(20, static_cast<uint32_t>(a.size()), a.data(), info));
   ASSERT_TRUE(kV2.writeHmac(20, static_cast<uint32_t>(b.size()), b.data(), info));
   EXPECT_NE(toHex(a.data(), 16), toHex(b.data(), 16));
}

TEST(UdpHeaderLayout, ExtensionBytesAreCovered)
{
   HmacInfo info = makeKey(pattern(20, 3), HmacDigest::Sha1);
   Bytes d = v1Datagram(40, 8, 6);
   ASSERT_TRUE(kV1.writeHmac(40, static_cast<uint32_t>(d.size()), d.data(), info));
   d[39] ^= 0x40;
   EXPECT_FALSE(kV1.checkHmac(info, 40, static_cast<uint32_t>(d.size()), d.data()));
}

TEST(UdpHeaderLayout, OffsetsOutsideTheDatagramAreRefused)
{
   HmacInfo info = makeKey(pattern(20, 3), HmacDigest::Sha1);
   Bytes d = v1Datagram(38, 8, 6);
   uint8_t out[32];
   EXPECT_FALSE(kV1.computeHmac(100, static_cast<uint32_t>(d.size()), d.data(), 32, out, info));
   EXPECT_FALSE(kV1.computeHmac(10, static_cast<uint32_t>(d.size()), d.data(), 32, out, info));
   EXPECT_FALSE(kV2.computeHmac(20, 10, d.data(), 16, out, info));
}

TEST(UdpHeaderLayout, CopiedKeyBuildsItsOwnContext)
{
   HmacInfo info = makeKey(pattern(20, 3), HmacDigest::Sha256);
   Bytes d = v2Datagram(8, 6);
   ASSERT_TRUE(kV2.writeHmac(20, static_cast<uint32_t>(d.size()), d.data(), info));
   ASSERT_TRUE(info.ctx);
   HmacInfo copy = info;
   EXPECT_FALSE(copy.ctx);
   EXPECT_TRUE(kV2.checkHmac(copy, 20, static_cast<uint32_t>(d.size()), d.data()));
   HmacInfo other = makeKey(pattern(20, 4), HmacDigest::Sha256);
   EXPECT_FALSE(kV2.checkHmac(other, 20, static_cast<uint32_t>(d.size()), d.data()));
}

} // namespace
