// The TLV blob of raw-channel requests: sizes, bounds of writers and readers, hostile blobs.

#include "klcTlv.h"

#include "klcTestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(KlcTlvTest, BlobWithUserData)
{
   const char data[] = "hello";
   // Init takes the payload through p and replaces p with a new heap blob, which is why the test
   // frees p although data is a local array.
   auto *p = reinterpret_cast<uint8_t *>(const_cast<char *>(data));
   uint32_t len = 5;
   uint32_t pos = KlcTlv_Init_TLV(&p, &len, 0);
   // 16 header bytes, 3 bytes of entry header (a tag and a two-byte length) and the 5 bytes of
   // "hello" make 24.
   EXPECT_EQ(len, 24u);
   EXPECT_EQ(pos, 24u);
   uint32_t area;
   memcpy(&area, p + 8, 4);
   // The field at offset 8 counts the entries without the blob header: 3 + 5 = 8.
   EXPECT_EQ(area, 8u);
   EXPECT_TRUE(KlcTlv_Valid_Header(p, 24));
   // The length must match exactly: 16 + 8 is 24, so a claimed 25 is refused.
   EXPECT_FALSE(KlcTlv_Valid_Header(p, 25));
   const uint8_t *value;
   uint16_t valueLen;
   ASSERT_TRUE(KlcTlv_ReadValByteArray(p, 24, KLC_TLV_USER_DATA, &value, &valueLen));
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(value), valueLen), "hello");
   const uint8_t *unwrapped = p;
   uint32_t unwrappedLen = 24;
   EXPECT_EQ(KlcTlv_Destroy_TLV(&unwrapped, &unwrappedLen), 5u);
   // Unwrapping returns a pointer into the blob, not a copy, so the value is valid only until p is
   // freed.
   EXPECT_EQ(unwrapped, value);
   free(p);
}

TEST(KlcTlvTest, FixedWritersNeedTheirRoom)
{
   uint8_t *p = nullptr;
   uint32_t cap = 0;
   uint32_t pos = KlcTlv_Init_TLV(&p, &cap, 6);
   // With no payload, the third argument is the room reserved for entries: 16 + 6 = 22.
   EXPECT_EQ(cap, 22u);
   // A 32-bit entry takes 3 + 4 = 7 bytes and only 6 are free. The refused write leaves pos at 16,
   // so it can be retried after growing.
   EXPECT_FALSE(KlcTlv_WriteVal32(p, &pos, cap, KLC_TLV_RAW_TCP_NONCE, 1));
   EXPECT_EQ(pos, 16u);
   // The capacity is passed by value, so the caller has to add the extra byte to cap itself.
   KlcTlv_ResizeBuffer(&p, cap, 1);
   cap += 1;
   EXPECT_TRUE(KlcTlv_WriteVal32(p, &pos, cap, KLC_TLV_RAW_TCP_NONCE, 0xA1B2C3D4));
   EXPECT_EQ(pos, 23u);
   uint32_t nonce = 0;
   ASSERT_TRUE(KlcTlv_ReadVal32(p, cap, KLC_TLV_RAW_TCP_NONCE, &nonce));
   EXPECT_EQ(nonce, 0xA1B2C3D4u);
   // The entry starts at 16, so its value starts at 19.
   EXPECT_EQ(p[19], 0xA1) << "big-endian value";
   uint8_t small;
   EXPECT_FALSE(KlcTlv_ReadVal8(p, cap, KLC_TLV_RAW_PROTOCOL, &small));
   const uint8_t *none = p;
   uint32_t noneLen = cap;
   // Without a user data entry the result is length 0 and a null pointer. Working on the copy none
   // keeps p available for free().
   EXPECT_EQ(KlcTlv_Destroy_TLV(&none, &noneLen), 0u);
   EXPECT_EQ(none, nullptr);
   free(p);
}

TEST(KlcTlvTest, LongEntryAreaKeepsItsLength)
{
   uint8_t *p = nullptr;
   uint32_t cap = 0;
   // The entries take 3 + 397 = 400 and 3 + 2 = 5 bytes. Both 397 and the total of 405 exceed one
   // byte, so a length cut to 8 bits would make the port unreachable.
   uint32_t pos = KlcTlv_Init_TLV(&p, &cap, 400 + 5);
   std::vector<uint8_t> big(400, 0x5A);
   ASSERT_TRUE(KlcTlv_WriteValByteArray(p, &pos, cap, 9, 397, big.data()));
   ASSERT_TRUE(KlcTlv_WriteVal16(p, &pos, cap, KLC_TLV_RAW_TOLM_PORT, 4172));
   ASSERT_EQ(pos, cap);
   uint16_t port = 0;
   ASSERT_TRUE(KlcTlv_ReadVal16(p, cap, KLC_TLV_RAW_TOLM_PORT, &port));
   EXPECT_EQ(port, 4172);
   free(p);
}

TEST(KlcTlvTest, HostileBlobsAreRefused)
{
   KlcConfigEnv config;
   KlcLogInit();
   KlcLogCapture log;
   const uint8_t noMagic[20] = {'x'};
   const uint8_t *v;
   uint16_t vl;
   EXPECT_FALSE(KlcTlv_ReadValByteArray(noMagic, sizeof noMagic, 2, &v, &vl));
   EXPECT_EQ(log.count("KLC: Incorrect TLV format"), 1u);
   // An entry whose length runs past the blob.
   uint8_t blob[16 + 3 + 1] = {'s', 'v', 'l', 't', '-', 'c', 'l', 'k', 4, 0,
                               0,   0,   0,   0,   0,   0,   2,   200, 0, 1};
   // The header alone is consistent, 16 + 4 = 20 bytes, so the refusal below has to come from the
   // entry, which claims 200 bytes where 1 is left.
   EXPECT_TRUE(KlcTlv_Valid_Header(blob, sizeof blob));
   EXPECT_FALSE(KlcTlv_ReadValByteArray(blob, sizeof blob, 2, &v, &vl));
   EXPECT_FALSE(KlcTlv_ReadValByteArray(nullptr, 0, 2, &v, &vl));
}

} // namespace
