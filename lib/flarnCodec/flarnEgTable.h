// Table for the short Exp-Golomb codes: for each order k below kEgTableOrders and each value of the
// next kEgTableBits stream bits, the code those bits start with when it fits in them, as
// value << 4 | length, or 0 when it does not (more zeros, or a longer code). One load then
// replaces the zero count and the two shifts of the general decode.
#pragma once

#include <cstdint>

namespace flarn {

constexpr uint32_t kEgTableOrders = 8;
constexpr uint32_t kEgTableBits = 10;

struct EgTable {
   uint16_t entry[kEgTableOrders][1u << kEgTableBits];
};

constexpr EgTable makeEgTable()
{
   EgTable t{};
   for (uint32_t k = 0; k < kEgTableOrders; k++) {
      for (uint32_t bits = 1; bits < (1u << kEgTableBits); bits++) {
         uint32_t zeros = 0;
         while ((bits & (1u << (kEgTableBits - 1 - zeros))) == 0) {
            zeros++;
         }
         uint32_t length = 2 * zeros + k + 1;
         if (length <= kEgTableBits) {
            uint32_t n = bits >> (kEgTableBits - length);
            t.entry[k][bits] = static_cast<uint16_t>((n - (1u << k)) << 4 | length);
         }
      }
   }
   return t;
}

inline constexpr EgTable kEgTable = makeEgTable();

} // namespace flarn
