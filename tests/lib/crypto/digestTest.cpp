// MD5 and SHA-1 against the RFC 1321 / FIPS 180-1 vectors and against md5sum and sha1sum,
// fed in one piece and byte by byte across the padding boundary.

#include "md5.h"
#include "sha1.h"

#include "peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Hashes messages with MD5 and SHA-1 through an init, update, final sequence and compares the
// lower-case hex. The two helpers keep the context local and can feed a message whole or one byte
// at a time, so the tests can show that the split does not change the digest. Expected values come
// from fixed vectors or from the coreutils programs run on a temporary file. The last test drives
// the contexts directly, because it looks at what final leaves behind.
std::string md5Hex(const std::string &m, bool byteByByte)
{
   MD5Context ctx;
   MD5Init(&ctx);
   if (byteByByte) {
      for (char c : m) {
         MD5Update(&ctx, reinterpret_cast<const uint8_t *>(&c), 1);
      }
   } else {
      // The length is narrowed to 32 bits here, so a message must stay below 4 GiB.
      MD5Update(&ctx, reinterpret_cast<const uint8_t *>(m.data()), uint32_t(m.size()));
   }
   uint8_t d[16];
   MD5Final(d, &ctx);
   return peer::hex(d, 16);
}

std::string sha1Hex(const std::string &m, bool byteByByte)
{
   VLK_SHA1_CTX ctx;
   VLK_SHA1Init(&ctx);
   if (byteByByte) {
      for (char c : m) {
         VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(&c), 1);
      }
   } else {
      VLK_SHA1Update(&ctx, reinterpret_cast<const uint8_t *>(m.data()), m.size());
   }
   uint8_t d[20];
   VLK_SHA1Final(d, &ctx);
   return peer::hex(d, 20);
}

TEST(DigestTest, StandardVectors)
{
   struct {
      const char *msg;
      const char *md5;
   } const md5Vectors[] = {
       {"", "d41d8cd98f00b204e9800998ecf8427e"},
       {"a", "0cc175b9c0f1b6a831c399e269772661"},
       {"abc", "900150983cd24fb0d6963f7d28e17f72"},
       {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
       {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
       {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "57edf4a22be3c955ac49da2e2107b67a"},
   };
   for (const auto &v : md5Vectors) {
      EXPECT_EQ(md5Hex(v.msg, false), v.md5) << v.msg;
      EXPECT_EQ(md5Hex(v.msg, true), v.md5) << v.msg;
   }
   EXPECT_EQ(sha1Hex("", false), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
   EXPECT_EQ(sha1Hex("abc", false), "a9993e364706816aba3e25717850c26c9cd0d89d");
   // These 56 bytes leave no room in the first 64-byte block for the 0x80 marker and the 8-byte
   // length, so padding spills into a second block.
   EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", true),
             "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
   // A million bytes are exactly 15625 blocks, so the padding forms a block of its own.
   EXPECT_EQ(sha1Hex(std::string(1000000, 'a'), false), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(DigestTest, BlockBoundariesMatchCoreutils)
{
   // Padding needs 9 bytes: 55 + 9 = 64 still fits one block and 56 does not; 119 and 120 repeat
   // this one block later. The others lie on or beside a block end.
   for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
      std::string m;
      for (size_t i = 0; i < len; i++) {
         // Runs A, H, O, V, C and on through 26 different letters, so bytes taken in the wrong
         // order would show in the digest.
         m += char('A' + (i * 7) % 26);
      }
      std::string path = peer::writeTemp("msg" + std::to_string(len), m.data(), m.size());
      // The tool prints the digest before the file name, so the first 32 characters are the MD5
      // and, below, the first 40 the SHA-1.
      std::string md5 = peerOutput("md5sum " + path).substr(0, 32);
      std::string sha1 = peerOutput("sha1sum " + path).substr(0, 40);
      unlink(path.c_str());
      EXPECT_EQ(md5Hex(m, false), md5) << len;
      EXPECT_EQ(md5Hex(m, true), md5) << len;
      EXPECT_EQ(sha1Hex(m, false), sha1) << len;
      EXPECT_EQ(sha1Hex(m, true), sha1) << len;
   }
}

TEST(DigestTest, FinalClearsTheContext)
{
   MD5Context m;
   MD5Init(&m);
   MD5Update(&m, reinterpret_cast<const uint8_t *>("xyz"), 3);
   // Sized for the longer SHA-1 digest; MD5 fills only the first 16 bytes.
   uint8_t d[20];
   MD5Final(d, &m);
   VLK_SHA1_CTX s;
   VLK_SHA1Init(&s);
   VLK_SHA1Update(&s, reinterpret_cast<const uint8_t *>("xyz"), 3);
   VLK_SHA1Final(d, &s);
   MD5Context zm{};
   VLK_SHA1_CTX zs{};
   // Three bytes do not fill a block, so they wait in the context until final; comparing the whole
   // object would reveal them.
   EXPECT_EQ(memcmp(&m, &zm, sizeof m), 0);
   EXPECT_EQ(memcmp(&s, &zs, sizeof s), 0);
}

} // namespace
