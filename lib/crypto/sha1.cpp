// SHA-1 (FIPS 180-1).

#include "sha1.h"

#include <cstring>

namespace {

constexpr uint32_t rotl(uint32_t x, int n)
{
   return (x << n) | (x >> (32 - n));
}

void sha1Block(uint32_t state[5], const uint8_t block[64])
{
   uint32_t w[80];
   for (int i = 0; i < 16; i++) {
      w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
             uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
   }
   for (int i = 16; i < 80; i++) {
      w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
   }
   uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
   for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) {
         f = (b & c) | (~b & d);
         k = 0x5a827999;
      } else if (i < 40) {
         f = b ^ c ^ d;
         k = 0x6ed9eba1;
      } else if (i < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8f1bbcdc;
      } else {
         f = b ^ c ^ d;
         k = 0xca62c1d6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
   }
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;
   memset(w, 0, sizeof w);
}

} // namespace

extern "C" {

void VLK_SHA1Init(VLK_SHA1_CTX *ctx)
{
   ctx->state[0] = 0x67452301;
   ctx->state[1] = 0xefcdab89;
   ctx->state[2] = 0x98badcfe;
   ctx->state[3] = 0x10325476;
   ctx->state[4] = 0xc3d2e1f0;
   ctx->count[0] = ctx->count[1] = 0;
}

void VLK_SHA1Update(VLK_SHA1_CTX *ctx, const uint8_t *data, size_t length)
{
   // The bit count is 64 bits wide; lengths beyond 32 bits of bytes carry into the high word.
   uint32_t used = (ctx->count[0] >> 3) & 63;
   uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(length) << 3);
   ctx->count[0] = uint32_t(bits);
   ctx->count[1] = uint32_t(bits >> 32);

   size_t i = 0;
   size_t space = 64 - used;
   if (length >= space) {
      memcpy(ctx->buffer + used, data, space);
      sha1Block(ctx->state, ctx->buffer);
      for (i = space; i + 63 < length; i += 64) {
         sha1Block(ctx->state, data + i);
      }
      used = 0;
   }
   if (length > i) {
      memcpy(ctx->buffer + used, data + i, length - i);
   }
}

void VLK_SHA1Final(uint8_t digest[20], VLK_SHA1_CTX *ctx)
{
   uint8_t bits[8];
   for (int i = 0; i < 4; i++) {
      bits[i] = uint8_t(ctx->count[1] >> (24 - 8 * i));
      bits[4 + i] = uint8_t(ctx->count[0] >> (24 - 8 * i));
   }
   static const uint8_t kOne = 0x80;
   static const uint8_t kZero = 0;
   VLK_SHA1Update(ctx, &kOne, 1);
   while ((ctx->count[0] & 511) != 448) {
      VLK_SHA1Update(ctx, &kZero, 1);
   }
   VLK_SHA1Update(ctx, bits, 8);
   for (int i = 0; i < 20; i++) {
      digest[i] = uint8_t(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
   }
   memset(ctx, 0, sizeof *ctx);
}

} // extern "C"
