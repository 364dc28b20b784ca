// CRC-6/G-704, table driven over the reflected polynomial.

#include "crc6.h"

#include <array>

namespace {

constexpr uint8_t kReflectedPoly = 0x30; // x^6 + x + 1, bit-reversed in six bits

constexpr std::array<uint8_t, 256> makeTable()
{
   std::array<uint8_t, 256> table{};
   for (unsigned i = 0; i < 256; i++) {
      unsigned crc = i;
      for (int bit = 0; bit < 8; bit++) {
         crc = (crc & 1) ? (crc >> 1) ^ kReflectedPoly : crc >> 1;
      }
      table[i] = static_cast<uint8_t>(crc);
   }
   return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

} // namespace

uint8_t crc6_update(uint8_t crc, const void *data, size_t len)
{
   crc &= 0x3f;
   const auto *p = static_cast<const uint8_t *>(data);
   for (size_t i = 0; i < len; i++) {
      crc = kTable[(crc ^ p[i]) & 0xff] & 0x3f;
   }
   return crc;
}
