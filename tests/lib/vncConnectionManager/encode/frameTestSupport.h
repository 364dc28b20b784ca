// Synthetic screens for the region-encoder and blit tests: 32-bit frames (blue, green, red,
// ignored byte) with text-like or noisy content, moves of parts of them, and the mask of the
// 16 x 16 blocks two frames differ in.
#pragma once

#include "vncBitmask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

struct TestFrame {
   uint32_t width = 0;
   uint32_t height = 0;
   std::vector<uint32_t> pixels;

   TestFrame() = default;
   TestFrame(uint32_t w, uint32_t h, uint32_t colour = 0)
       : width(w), height(h), pixels(w * h, colour)
   {
   }

   int32_t stride() const { return static_cast<int32_t>(width * 4); }
   uint8_t *data() { return reinterpret_cast<uint8_t *>(pixels.data()); }
   const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(pixels.data()); }
   uint32_t &at(uint32_t x, uint32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
   uint32_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }

   void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
   {
      for (int32_t r = std::max(y, 0); r < std::min<int32_t>(y + h, height); r++) {
         for (int32_t c = std::max(x, 0); c < std::min<int32_t>(x + w, width); c++) {
            at(c, r) = colour;
         }
      }
   }
};

// A small deterministic generator (xorshift32).
struct TestRandom {
   uint32_t state;
   explicit TestRandom(uint32_t seed) : state(seed != 0 ? seed : 1) {}
   uint32_t next()
   {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
   }
};

// Every pixel of the rectangle random (the ignored byte too).
inline void fillNoise(TestFrame &f, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t seed)
{
   TestRandom rnd(seed);
   for (int32_t r = std::max(y, 0); r < std::min<int32_t>(y + h, f.height); r++) {
      for (int32_t c = std::max(x, 0); c < std::min<int32_t>(x + w, f.width); c++) {
         f.at(c, r) = rnd.next();
      }
   }
}

// Dark glyph-like strokes on a light background: lines of 16-pixel-high "text", each glyph cell
// 8 x 16 with a few random strokes, so blocks are distinctive but far from noise.
inline void fillText(TestFrame &f, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t seed)
{
   TestRandom rnd(seed);
   f.fill(x, y, w, h, 0x00f0f0f0);
   for (int32_t line = y; line + 16 <= y + h; line += 16) {
      for (int32_t cell = x; cell + 8 <= x + w; cell += 8) {
         if (rnd.next() % 7 == 0) {
            continue; // a space
         }
         const uint32_t strokes = 2 + rnd.next() % 3;
         for (uint32_t s = 0; s < strokes; s++) {
            const uint32_t v = rnd.next();
            if ((v & 1) != 0) { // vertical stroke
               f.fill(cell + 1 + static_cast<int32_t>((v >> 1) % 6),
                      line + 2 + static_cast<int32_t>((v >> 4) % 4), 1,
                      6 + static_cast<int32_t>((v >> 8) % 6), 0x00202020);
            } else { // horizontal stroke
               f.fill(cell + 1 + static_cast<int32_t>((v >> 1) % 3),
                      line + 3 + static_cast<int32_t>((v >> 4) % 10),
                      2 + static_cast<int32_t>((v >> 8) % 4), 1, 0x00202020);
            }
         }
      }
   }
}

// Copies the rectangle (x, y, w, h) of src to (x + mx, y + my) of dst (clipped to dst).
inline void moveArea(TestFrame &dst, const TestFrame &src, int32_t x, int32_t y, int32_t w,
                     int32_t h, int32_t mx, int32_t my)
{
   for (int32_t r = 0; r < h; r++) {
      for (int32_t c = 0; c < w; c++) {
         const int32_t sx = x + c, sy = y + r, dx = sx + mx, dy = sy + my;
         if (sx >= 0 && sy >= 0 && sx < (int32_t)src.width && sy < (int32_t)src.height && dx >= 0 &&
             dy >= 0 && dx < (int32_t)dst.width && dy < (int32_t)dst.height) {
            dst.at(dx, dy) = src.at(sx, sy);
         }
      }
   }
}

// The 16-pixel blocks in which a and b differ in the low 24 bits (a new bitmask).
inline VNCBitmask *diffMask(const TestFrame &a, const TestFrame &b)
{
   VNCBitmask *m = VNCBitmask_Create(a.width, a.height, 16);
   for (uint32_t y = 0; y < a.height; y++) {
      for (uint32_t x = 0; x < a.width; x++) {
         if (((a.at(x, y) ^ b.at(x, y)) & 0xffffff) != 0) {
            VNCBitmask_SetBlock(m, x / 16, y / 16);
         }
      }
   }
   return m;
}

// Whether the whole 16 x 16 block at (x, y) of a equals the one at (x + dx, y + dy) of b.
inline bool blockCopied(const TestFrame &a, const TestFrame &b, int32_t x, int32_t y, int32_t dx,
                        int32_t dy)
{
   if (x + dx < 0 || y + dy < 0 || x + dx + 16 > (int32_t)b.width ||
       y + dy + 16 > (int32_t)b.height || x + 16 > (int32_t)a.width || y + 16 > (int32_t)a.height) {
      return false;
   }
   for (int32_t r = 0; r < 16; r++) {
      for (int32_t c = 0; c < 16; c++) {
         if (((a.at(x + c, y + r) ^ b.at(x + dx + c, y + dy + r)) & 0xffffff) != 0) {
            return false;
         }
      }
   }
   return true;
}
