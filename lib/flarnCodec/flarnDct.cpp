// Coefficient decoding, dequantiser tables, CBP lists and the inverse transform.

#include "flarnDct.h"

#include "flarnAdaptive.h"

#include <utility>

namespace flarn {

const uint8_t kZigzag[64] = {
   0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
   41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
   30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

const uint8_t kTransformNorm[8][8] = {
   {32, 37, 34, 26, 32, 26, 34, 37}, {37, 43, 39, 31, 37, 31, 39, 43},
   {34, 39, 35, 28, 34, 28, 35, 39}, {26, 31, 28, 22, 26, 22, 28, 31},
   {32, 37, 34, 26, 32, 26, 34, 37}, {26, 31, 28, 22, 26, 22, 28, 31},
   {34, 39, 35, 28, 34, 28, 35, 39}, {37, 43, 39, 31, 37, 31, 39, 43},
};

namespace {

constexpr uint32_t kMaxAc = 63;

inline int16_t dequantise(uint16_t d, int64_t value)
{
   // A 32-bit product kept in 16 bits.
   uint32_t product = static_cast<uint32_t>(d) * static_cast<uint32_t>(value) + 16;
   return static_cast<int16_t>(static_cast<int32_t>(product) >> 5);
}

} // namespace

void buildDequantTable(const int32_t base[64], uint32_t quality, uint16_t table[64])
{
   uint32_t scale = quality <= 49 ? 5000 / quality : 200 - 2 * quality;
   for (uint32_t u = 0; u < 8; u++) {
      for (uint32_t v = 0; v < 8; v++) {
         uint32_t q = (static_cast<uint32_t>(base[8 * v + u]) * scale + 50) / 100;
         q = q < 1 ? 1 : q > 255 ? 255 : q;
         table[8 * u + v] = static_cast<uint16_t>(kTransformNorm[v][u] * q);
      }
   }
}

CbpList::CbpList()
{
   for (uint32_t i = 0; i < kCbpValues; i++) {
      entries_[i] = static_cast<uint16_t>(i);
      positions_[i] = static_cast<uint16_t>(i);
   }
}

void CbpList::promote(uint32_t n)
{
   if (n > 0) {
      uint32_t m = n < 16 ? n - 1 : n - n / 16;
      std::swap(entries_[n], entries_[m]);
      positions_[entries_[n]] = static_cast<uint16_t>(n);
      positions_[entries_[m]] = static_cast<uint16_t>(m);
   }
   updateRunState(state_, n);
}

uint32_t CbpList::decode(uint32_t n)
{
   uint32_t cbp = entries_[n];
   promote(n);
   return cbp;
}

uint32_t CbpList::encode(uint32_t cbp)
{
   uint32_t n = positions_[cbp];
   promote(n);
   return n;
}

bool readCoefficientBlock(FlarnBitReader &in, DcRecord &record, const uint16_t table[64],
                          int16_t coef[64])
{
   for (int i = 0; i < 64; i++) {
      coef[i] = 0;
   }
   record.dc = static_cast<int16_t>(record.dc + in.se());
   coef[0] = dequantise(table[0], record.dc);
   uint32_t count = static_cast<uint32_t>(in.ter(floorLog2(record.count | 1), kMaxAc));
   record.count = (count + 3 * record.count) / 4;
   if (count == 0) {
      return !in.bad();
   }
   uint32_t zeros = 0;
   if (count < kMaxAc) {
      uint32_t m = count < kMaxAc - count ? count : kMaxAc - count;
      zeros = static_cast<uint32_t>(in.ter(floorLog2(m), kMaxAc - count));
   }
   uint64_t level[kMaxAc];
   uint32_t w = 0;
   for (uint32_t i = count; i-- > 0;) {
      level[i] = in.er(w) + 1;
      w = (w + bitLength(level[i])) / 2;
   }
   bool negative[kMaxAc];
   for (uint32_t i = count; i-- > 0;) {
      negative[i] = in.bit();
   }
   uint32_t run[kMaxAc] = {};
   uint32_t m = count, z = zeros;
   while (z > 0) {
      int32_t k = static_cast<int32_t>(floorLog2(m)) - static_cast<int32_t>(floorLog2(z + 1)) - 1;
      uint32_t x = static_cast<uint32_t>(in.ter(k > 0 ? k : 0, m - 1)) + 1;
      uint32_t j = m - x;
      if (j == 0) {
         run[0] = z;
         break;
      }
      if (z == 1) {
         run[j] = 1;
         break;
      }
      int32_t k2 = static_cast<int32_t>(bitLength(z)) - static_cast<int32_t>(floorLog2(j + 1));
      run[j] = static_cast<uint32_t>(in.ter(k2 > 0 ? k2 : 0, z - 1)) + 1;
      z -= run[j];
      m = j;
   }
   uint32_t s = 1;
   for (uint32_t i = 0; i < count; i++) {
      s += run[i];
      int64_t v = static_cast<int64_t>(level[i]);
      coef[kZigzag[s]] = dequantise(table[kZigzag[s]], negative[i] ? -v : v);
      s += 1;
   }
   return !in.bad();
}

namespace {

// The 1-D transform over c[0..7] in 16-bit arithmetic; every named value wraps to 16 bits.
inline void transform8(const int16_t c[8], int16_t out[8])
{
   auto w = [](int32_t v) { return static_cast<int16_t>(v); };
   int16_t e0 = w(c[0] + c[4]);
   int16_t e1 = w(c[0] - c[4]);
   int16_t a = w(c[2] + (c[2] >> 2) + (c[6] >> 1));
   int16_t o = w((c[2] >> 1) - (c[6] >> 2) - c[6]);
   int16_t f0 = w(e0 + a), f3 = w(e0 - a), f1 = w(e1 + o), f2 = w(e1 - o);
   int16_t od = w(c[1] + c[3] + c[5]);
   int16_t t = w(c[3] + c[7] - c[5]);
   int16_t s = w(c[5] + c[7] - c[3]);
   int16_t l = w(c[1] - c[3] - c[5]);
   int16_t d0 = w(od + (od >> 2) - (od >> 4) + (t >> 2));
   int16_t d1 = w(c[1] - 2 * c[5] - c[7] + (s >> 2) + (s >> 4));
   int16_t d2 = w(c[1] + c[7] - 2 * c[3] - (l >> 4) - (l >> 2));
   int16_t d3 = w((od >> 2) + (t >> 4) - (t >> 2) + c[5] - c[3] - c[7]);
   out[0] = w(f0 + d0);
   out[1] = w(f1 + d1);
   out[2] = w(f2 + d2);
   out[3] = w(f3 + d3);
   out[4] = w(f3 - d3);
   out[5] = w(f2 - d2);
   out[6] = w(f1 - d1);
   out[7] = w(f0 - d0);
}

} // namespace

void inverseTransform(const int16_t coef[64], int16_t residual[64])
{
   int16_t rows[8][8]; // rows[v][x]
   for (int v = 0; v < 8; v++) {
      int16_t c[8];
      for (int u = 0; u < 8; u++) {
         c[u] = coef[8 * u + v];
      }
      transform8(c, rows[v]);
   }
   for (int x = 0; x < 8; x++) {
      int16_t c[8], out[8];
      for (int v = 0; v < 8; v++) {
         c[v] = rows[v][x];
      }
      transform8(c, out);
      for (int y = 0; y < 8; y++) {
         residual[8 * y + x] = out[y];
      }
   }
}

} // namespace flarn
