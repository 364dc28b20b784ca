// DES with a cooked key schedule and combined S-box/P-permutation tables.

#include "d3des.h"

#include <array>
#include <cstring>

namespace {

// Standard tables; bit positions count from 1 at the most significant bit.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Cumulative left rotations of the two 28-bit key halves before each round.
constexpr uint8_t kTotalRot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr uint32_t rotr(uint32_t x, unsigned n)
{
   return n == 0 ? x : (x >> n) | (x << (32 - n));
}

// sp[s][v]: the P permutation of S-box s's output for the 6-bit input v, in place.
struct SpTables {
   uint32_t sp[8][64];
};

constexpr SpTables makeSp()
{
   SpTables t{};
   for (int s = 0; s < 8; s++) {
      for (int v = 0; v < 64; v++) {
         int row = ((v >> 4) & 2) | (v & 1);
         int col = (v >> 1) & 15;
         uint32_t sOut = uint32_t(kS[s][row * 16 + col]) << (28 - 4 * s);
         uint32_t p = 0;
         for (int i = 0; i < 32; i++) {
            if (sOut & (1u << (32 - kP[i]))) {
               p |= 1u << (31 - i);
            }
         }
         t.sp[s][v] = p;
      }
   }
   return t;
}

constexpr SpTables kSp = makeSp();

uint64_t permute64(uint64_t in, const uint8_t *table, int count, int inBits)
{
   uint64_t out = 0;
   for (int i = 0; i < count; i++) {
      out = (out << 1) | ((in >> (inBits - table[i])) & 1);
   }
   return out;
}

uint64_t loadBe64(const uint8_t b[8])
{
   uint64_t v = 0;
   for (int i = 0; i < 8; i++) {
      v = (v << 8) | b[i];
   }
   return v;
}

uint8_t reverseBits(uint8_t b)
{
   b = uint8_t((b & 0xf0) >> 4 | (b & 0x0f) << 4);
   b = uint8_t((b & 0xcc) >> 2 | (b & 0x33) << 2);
   return uint8_t((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

} // namespace

extern "C" {

void deskey(DesKeySchedule *ks, const uint8_t key[8], int direction)
{
   uint8_t std[8];
   for (int i = 0; i < 8; i++) {
      std[i] = reverseBits(key[i]);
   }
   uint64_t cd = permute64(loadBe64(std), kPC1, 56, 64);
   memset(std, 0, sizeof std);
   uint32_t c0 = uint32_t(cd >> 28) & 0xfffffff;
   uint32_t d0 = uint32_t(cd) & 0xfffffff;

   for (int round = 0; round < 16; round++) {
      unsigned r = kTotalRot[round];
      uint32_t c = ((c0 << r) | (c0 >> (28 - r))) & 0xfffffff;
      uint32_t d = ((d0 << r) | (d0 >> (28 - r))) & 0xfffffff;
      uint64_t k = permute64(uint64_t(c) << 28 | d, kPC2, 48, 56);
      // Word 0 holds the groups of S-boxes 1, 3, 5, 7, word 1 those of 2, 4, 6, 8, one per byte.
      uint32_t w0 = 0, w1 = 0;
      for (int s = 0; s < 8; s++) {
         uint32_t g = uint32_t(k >> (42 - 6 * s)) & 0x3f;
         if (s % 2 == 0) {
            w0 = (w0 << 8) | g;
         } else {
            w1 = (w1 << 8) | g;
         }
      }
      int slot = direction == DES_DIRECTION_DECRYPT ? 15 - round : round;
      ks->cooked[2 * slot] = w0;
      ks->cooked[2 * slot + 1] = w1;
   }
}

void usekey(DesKeySchedule *ks, const uint32_t cooked[DES_COOKED_WORDS])
{
   memcpy(ks->cooked, cooked, sizeof ks->cooked);
}

void cpkey(const DesKeySchedule *ks, uint32_t cooked[DES_COOKED_WORDS])
{
   memcpy(cooked, ks->cooked, sizeof ks->cooked);
}

void des(const DesKeySchedule *ks, const uint8_t in[8], uint8_t out[8])
{
   uint64_t block = permute64(loadBe64(in), kIP, 64, 64);
   uint32_t l = uint32_t(block >> 32);
   uint32_t r = uint32_t(block);
   for (int round = 0; round < 16; round++) {
      uint32_t w0 = ks->cooked[2 * round];
      uint32_t w1 = ks->cooked[2 * round + 1];
      uint32_t f = 0;
      for (int s = 0; s < 8; s++) {
         uint32_t group = rotr(r, unsigned(27 - 4 * s + 32) % 32) & 0x3f;
         uint32_t word = s % 2 == 0 ? w0 : w1;
         uint32_t k = (word >> (8 * (3 - s / 2))) & 0x3f;
         f |= kSp.sp[s][group ^ k];
      }
      uint32_t t = l ^ f;
      l = r;
      r = t;
   }
   // The halves swap once more after the last round, then the final permutation undoes IP.
   uint64_t pre = uint64_t(r) << 32 | l;
   uint64_t res = 0;
   for (int i = 0; i < 64; i++) {
      // Inverse of IP: output bit kIP[i] takes input bit i + 1.
      if ((pre >> (63 - i)) & 1) {
         res |= uint64_t(1) << (64 - kIP[i]);
      }
   }
   for (int i = 0; i < 8; i++) {
      out[i] = uint8_t(res >> (56 - 8 * i));
   }
}

} // extern "C"
