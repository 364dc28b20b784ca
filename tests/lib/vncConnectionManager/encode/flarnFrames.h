// Synthetic 32-bit frames for the Flarn codec tests: a desktop-like canvas (flat panels, text-like
// glyph rows, gradients, noise) that can be scrolled, with windows moved and toggled on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace flarntest {

struct Frame {
   uint32_t width = 0;
   uint32_t height = 0;
   std::vector<uint8_t> pixels; // blue, green, red, 0

   Frame(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 4, 0) {}
   int32_t stride() const { return static_cast<int32_t>(width * 4); }
   uint8_t *at(uint32_t x, uint32_t y) { return &pixels[(size_t{y} * width + x) * 4]; }
   void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b)
   {
      uint8_t *p = at(x, y);
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
   }
   void fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b)
   {
      for (uint32_t y = y0; y < std::min(height, y0 + h); y++) {
         for (uint32_t x = x0; x < std::min(width, x0 + w); x++) {
            set(x, y, r, g, b);
         }
      }
   }
   // Rows of pseudo glyphs (dark, antialiased strokes on a light background), one text line per
   // 12 rows.
   void text(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t seed)
   {
      std::mt19937 rng(seed);
      fill(x0, y0, w, h, 250, 250, 245);
      for (uint32_t line = y0 + 2; line + 9 < y0 + h; line += 12) {
         for (uint32_t x = x0 + 2; x + 6 < x0 + w; x += 7) {
            uint32_t glyph = rng();
            if ((glyph & 7) == 0) {
               continue; // a space
            }
            for (uint32_t gy = 0; gy < 8; gy++) {
               for (uint32_t gx = 0; gx < 5; gx++) {
                  if ((glyph >> ((gy * 5 + gx) % 31)) & 1) {
                     uint8_t v = static_cast<uint8_t>(rng() % 160);
                     set(x + gx, line + gy, v, v, static_cast<uint8_t>(v + 20));
                  }
               }
            }
         }
      }
   }
   void gradient(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
   {
      for (uint32_t y = y0; y < std::min(height, y0 + h); y++) {
         for (uint32_t x = x0; x < std::min(width, x0 + w); x++) {
            set(x, y, static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
                static_cast<uint8_t>((x + y) & 0xFF));
         }
      }
   }
   void noise(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t seed)
   {
      std::mt19937 rng(seed);
      for (uint32_t y = y0; y < std::min(height, y0 + h); y++) {
         for (uint32_t x = x0; x < std::min(width, x0 + w); x++) {
            uint32_t v = rng();
            set(x, y, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16));
         }
      }
   }
   // Copies rows so that the content moves up by dy rows (new rows at the bottom keep theirs).
   void scrollUp(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t dy)
   {
      for (uint32_t y = y0; y + dy < y0 + h; y++) {
         std::copy(at(x0, y + dy), at(x0, y + dy) + size_t{w} * 4, at(x0, y));
      }
   }
};

} // namespace flarntest
