// CRC-6/G-704 against its check value and a bitwise reference.

#include "crc6.h"

#include <gtest/gtest.h>

namespace {

// One bit at a time, the polynomial's definition.
uint8_t bitwise(uint8_t crc, const uint8_t *p, size_t len)
{
   crc &= 0x3f;
   for (size_t i = 0; i < len; i++) {
      // The byte's top two bits lie above the six CRC bits and move down with the shifts.
      crc ^= p[i];
      for (int b = 0; b < 8; b++) {
         // Bits leave at the low end, so the polynomial x^6 + x + 1 appears reversed, as 0x30.
         crc = (crc & 1) ? (crc >> 1) ^ 0x30 : crc >> 1;
      }
   }
   return crc & 0x3f;
}

TEST(Crc6Test, CheckValue)
{
   EXPECT_EQ(0x06, crc6_update(0, "123456789", 9));
}

TEST(Crc6Test, MatchesBitwiseAndChains)
{
   uint8_t data[300];
   for (size_t i = 0; i < sizeof data; i++) {
      data[i] = static_cast<uint8_t>(i * 37 + 11);
   }
   // 0xff has bits above the sixth, which must be ignored, making it equal to 0x3f.
   for (uint8_t init : {0, 0x3f, 0x15, 0xff}) {
      EXPECT_EQ(bitwise(init, data, sizeof data), crc6_update(init, data, sizeof data));
      EXPECT_EQ(crc6_update(init, data, sizeof data),
                crc6_update(crc6_update(init, data, 100), data + 100, 200));
   }
   EXPECT_EQ(0x3f, crc6_update(0xff, data, 0));
}

} // namespace
