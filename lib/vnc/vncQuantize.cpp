// Colour quantisation: fixed colour classes, an octree with reduction of its most populous
// branches, and a 15-bit histogram that keeps small palettes exact and popular colours apart.

#include "vncQuantize.h"

#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxLeaves = 1024;
constexpr int kLeafDepth = 4;
constexpr uint32_t kColours15 = 32768;

struct Rgb {
   uint32_t r, g, b;
};

Rgb pixelAt(const uint8_t *p)
{
   return Rgb{p[2], p[1], p[0]};
}

uint32_t colour15(const Rgb &c)
{
   return (c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3);
}

// The representative 8-bit channels of a 15-bit colour.
Rgb representative(uint32_t c15)
{
   auto widen = [](uint32_t x) { return x * 8 | x >> 2; };
   return Rgb{widen((c15 >> 10) & 31), widen((c15 >> 5) & 31), widen(c15 & 31)};
}

uint32_t fixedClass(const Rgb &c)
{
   return (c.r >> 5) | (c.g >> 5) << 3 | (c.b & 0xc0);
}

int childIndex(const Rgb &c, int level)
{
   int bit = 7 - level;
   return static_cast<int>(((c.r >> bit) & 1) << 2 | ((c.g >> bit) & 1) << 1 | ((c.b >> bit) & 1));
}

void freeChildren(VNCQuantizeNode *n)
{
   if (n->isLeaf) {
      return;
   }
   for (VNCQuantizeNode *&c : n->inner.child) {
      if (c != nullptr) {
         freeChildren(c);
         free(c);
         c = nullptr;
      }
   }
}

// Adds the leaves of n's subtree into acc and frees its nodes; returns the leaves removed.
uint32_t absorb(VNCQuantizeNode *n, VNCQuantizeNode *acc)
{
   if (n->isLeaf) {
      acc->leaf.count += n->leaf.count;
      acc->leaf.sumRed += n->leaf.sumRed;
      acc->leaf.sumGreen += n->leaf.sumGreen;
      acc->leaf.sumBlue += n->leaf.sumBlue;
      return 1;
   }
   uint32_t removed = 0;
   for (VNCQuantizeNode *c : n->inner.child) {
      if (c != nullptr) {
         removed += absorb(c, acc);
         free(c);
      }
   }
   return removed;
}

struct Tree {
   VNCQuantizeContext *ctx;

   // Reduces below n: follows the non-leaf child with the most leaves (more than one, the first
   // on ties), then merges the node reached into one leaf. The cached counts on the way down are
   // kept exact, so that later reductions keep choosing the most populous branch. Returns how
   // many leaves the tree lost.
   uint32_t reduce(VNCQuantizeNode *n)
   {
      if (n->isLeaf) {
         return 0;
      }
      VNCQuantizeNode *cur = n;
      uint32_t *counts[kLeafDepth];
      int depth = 0;
      for (;;) {
         int best = -1;
         uint32_t bestLeaves = 1;
         for (int i = 0; i < 8; i++) {
            VNCQuantizeNode *c = cur->inner.child[i];
            if (c != nullptr && !c->isLeaf && cur->inner.childLeaves[i] > bestLeaves) {
               best = i;
               bestLeaves = cur->inner.childLeaves[i];
            }
         }
         if (best < 0) {
            break;
         }
         counts[depth++] = &cur->inner.childLeaves[best];
         cur = cur->inner.child[best];
      }
      VNCQuantizeNode merged = {};
      uint32_t removed = 0;
      for (VNCQuantizeNode *c : cur->inner.child) {
         if (c != nullptr) {
            removed += absorb(c, &merged);
            free(c);
         }
      }
      cur->isLeaf = 1;
      cur->leaf.count = merged.leaf.count;
      cur->leaf.sumRed = merged.leaf.sumRed;
      cur->leaf.sumGreen = merged.leaf.sumGreen;
      cur->leaf.sumBlue = merged.leaf.sumBlue;
      cur->leaf.index = 0;
      uint32_t lost = removed > 0 ? removed - 1 : 0;
      ctx->tree.leafCount = ctx->tree.leafCount - removed + 1;
      for (int k = 0; k < depth; k++) {
         *counts[k] -= lost;
      }
      return lost;
   }

   void insert(const Rgb &c, uint64_t weight)
   {
      VNCQuantizeNode *path[kLeafDepth];
      int pathIndex[kLeafDepth];
      VNCQuantizeNode *n = &ctx->tree.root;
      for (int level = 0; !n->isLeaf;) {
         int i = childIndex(c, level);
         VNCQuantizeNode *next = n->inner.child[i];
         if (next == nullptr) {
            if (ctx->tree.leafCount >= kMaxLeaves) {
               // Reduce below this node first; when it became a leaf it takes the colour,
               // otherwise there is room for the new node now.
               uint32_t lost = reduce(n);
               for (int k = 0; k < level; k++) {
                  path[k]->inner.childLeaves[pathIndex[k]] -= lost;
               }
               continue;
            }
            next = static_cast<VNCQuantizeNode *>(UtilSafeCalloc0(1, sizeof(VNCQuantizeNode)));
            n->inner.child[i] = next;
            if (level + 1 == kLeafDepth) {
               next->isLeaf = 1;
               ctx->tree.leafCount++;
               path[level] = n;
               pathIndex[level] = i;
               for (int k = 0; k <= level; k++) {
                  path[k]->inner.childLeaves[pathIndex[k]]++;
               }
            }
         }
         path[level] = n;
         pathIndex[level] = i;
         n = next;
         level++;
      }
      n->leaf.count += weight;
      n->leaf.sumRed += weight * c.r;
      n->leaf.sumGreen += weight * c.g;
      n->leaf.sumBlue += weight * c.b;
   }

   void reduceTo(uint32_t leaves)
   {
      while (ctx->tree.leafCount > leaves) {
         reduce(&ctx->tree.root);
      }
   }

   // Depth first in child order: each leaf takes the next palette index and its mean colour.
   void number(VNCQuantizeNode *n)
   {
      if (n->isLeaf) {
         uint64_t count = n->leaf.count;
         auto mean = [count](uint64_t sum) {
            return static_cast<uint8_t>(count == 0 ? 0 : (count / 2 + sum) / count);
         };
         n->leaf.index = ctx->paletteSize;
         uint8_t *entry = ctx->palette[ctx->paletteSize++];
         entry[0] = mean(n->leaf.sumRed);
         entry[1] = mean(n->leaf.sumGreen);
         entry[2] = mean(n->leaf.sumBlue);
         return;
      }
      for (VNCQuantizeNode *c : n->inner.child) {
         if (c != nullptr && ctx->paletteSize < 256) {
            number(c);
         }
      }
   }

   uint32_t lookup(const Rgb &c) const
   {
      const VNCQuantizeNode *n = &ctx->tree.root;
      for (int level = 0; !n->isLeaf; level++) {
         const VNCQuantizeNode *next = n->inner.child[childIndex(c, level)];
         if (next == nullptr) {
            return 0; // not a colour of the analysed rectangle
         }
         n = next;
      }
      return n->leaf.index;
   }
};

void setEntry(VNCQuantizeContext *ctx, const Rgb &c)
{
   uint8_t *entry = ctx->palette[ctx->paletteSize++];
   entry[0] = static_cast<uint8_t>(c.r);
   entry[1] = static_cast<uint8_t>(c.g);
   entry[2] = static_cast<uint8_t>(c.b);
}

template <typename F>
void forEachPixel(const uint8_t *pixels, uint32_t stride, uint32_t width, uint32_t height, F f)
{
   for (uint32_t y = 0; y < height; y++) {
      const uint8_t *row = pixels + size_t{stride} * y;
      for (uint32_t x = 0; x < width; x++) {
         f(pixelAt(row + 4 * x));
      }
   }
}

void analyzeFixed(VNCQuantizeContext *ctx, const uint8_t *pixels, uint32_t stride, uint32_t w,
                  uint32_t h)
{
   forEachPixel(pixels, stride, w, h, [ctx](const Rgb &c) {
      uint32_t k = fixedClass(c);
      if (ctx->classIndex[k] < 0) {
         ctx->classIndex[k] = static_cast<int32_t>(ctx->paletteSize);
         setEntry(ctx, Rgb{(k & 7) * 36 + ((k >> 1) & 3), ((k >> 3) & 7) * 36 + ((k >> 4) & 3),
                           (k >> 6) * 85});
      }
   });
}

void analyzeHistogram(VNCQuantizeContext *ctx, const uint8_t *pixels, uint32_t stride, uint32_t w,
                      uint32_t h)
{
   Tree tree{ctx};
   auto *counts = static_cast<uint32_t *>(UtilSafeCalloc0(kColours15, sizeof(uint32_t)));
   uint32_t distinct = 0;
   forEachPixel(pixels, stride, w, h, [&](const Rgb &c) {
      uint32_t c15 = colour15(c);
      if (counts[c15]++ == 0) {
         tree.insert(c, 1);
         if (distinct < 256) {
            ctx->tree.cache[c15] = static_cast<int16_t>(ctx->paletteSize);
            setEntry(ctx, c);
         }
         distinct++;
      }
   });
   if (distinct < 256) {
      free(counts);
      return;
   }

   for (int16_t &entry : ctx->tree.cache) {
      entry = -1;
   }
   ctx->paletteSize = 0;
   const uint32_t base = static_cast<uint32_t>((uint64_t{w} * h) / 32);
   uint32_t threshold = base;
   VNCQuantizePopular *popular = ctx->tree.popular;
   uint32_t &n = ctx->tree.popularCount;
   for (uint32_t c15 = 0; c15 < kColours15; c15++) {
      if (counts[c15] <= threshold) {
         continue;
      }
      uint32_t at = n;
      while (at > 0 && popular[at - 1].count < counts[c15]) {
         at--;
      }
      if (at >= 16) {
         continue;
      }
      uint32_t last = n < 16 ? n : 15;
      memmove(&popular[at + 1], &popular[at], sizeof(popular[0]) * (last - at));
      popular[at] = VNCQuantizePopular{counts[c15], c15};
      n = n < 16 ? n + 1 : 16;
      if (n == 16) {
         threshold = popular[15].count > base ? popular[15].count : base;
      }
   }
   for (uint32_t i = 0; i < n; i++) {
      counts[popular[i].colour] = 0;
   }
   for (uint32_t c15 = 0; c15 < kColours15; c15++) {
      if (counts[c15] != 0) {
         tree.insert(representative(c15), counts[c15] - 1);
      }
   }
   free(counts);
   tree.reduceTo(256 - n);
   tree.number(&ctx->tree.root);
   for (uint32_t i = 0; i < n; i++) {
      setEntry(ctx, representative(popular[i].colour));
   }
}

uint8_t mapHistogram(VNCQuantizeContext *ctx, const Rgb &c)
{
   uint32_t c15 = colour15(c);
   int16_t cached = ctx->tree.cache[c15];
   if (cached >= 0) {
      return static_cast<uint8_t>(cached);
   }
   uint32_t index = 0;
   bool found = false;
   for (uint32_t i = 0; i < ctx->tree.popularCount && !found; i++) {
      if (ctx->tree.popular[i].colour == c15) {
         index = ctx->paletteSize - ctx->tree.popularCount + i;
         found = true;
      }
   }
   if (!found) {
      index = Tree{ctx}.lookup(representative(c15));
   }
   ctx->tree.cache[c15] = static_cast<int16_t>(index);
   return static_cast<uint8_t>(index);
}

} // namespace

extern "C" {

void VNCQuantize_Init(VNCQuantizeContext *ctx, uint32_t type)
{
   switch (type) {
   case VNCQUANTIZE_COPY:
      break;
   case VNCQUANTIZE_FIXED:
      for (int32_t &i : ctx->classIndex) {
         i = -1;
      }
      break;
   case VNCQUANTIZE_OCTREE:
   case VNCQUANTIZE_HISTOGRAM:
      memset(&ctx->tree.root, 0, sizeof(ctx->tree.root));
      ctx->tree.leafCount = 0;
      ctx->tree.popularCount = 0;
      for (int16_t &entry : ctx->tree.cache) {
         entry = -1;
      }
      break;
   default:
      NOT_IMPLEMENTED();
   }
   ctx->type = type;
   ctx->paletteSize = 0;
}

void VNCQuantize_Analyze(VNCQuantizeContext *ctx, const uint8_t *pixels, uint32_t stride,
                         uint32_t width, uint32_t height)
{
   switch (ctx->type) {
   case VNCQUANTIZE_FIXED:
      analyzeFixed(ctx, pixels, stride, width, height);
      break;
   case VNCQUANTIZE_OCTREE: {
      Tree tree{ctx};
      forEachPixel(pixels, stride, width, height, [&tree](const Rgb &c) { tree.insert(c, 1); });
      tree.reduceTo(256);
      tree.number(&ctx->tree.root);
      break;
   }
   case VNCQUANTIZE_HISTOGRAM:
      analyzeHistogram(ctx, pixels, stride, width, height);
      break;
   default:
      break;
   }
}

void VNCQuantize_QuantLine(VNCQuantizeContext *ctx, uint8_t *dst, const uint8_t *src,
                           uint32_t width)
{
   switch (ctx->type) {
   case VNCQUANTIZE_COPY:
      memcpy(dst, src, size_t{width} * 4);
      return;
   case VNCQUANTIZE_FIXED:
      for (uint32_t x = 0; x < width; x++) {
         int32_t index = ctx->classIndex[fixedClass(pixelAt(src + 4 * x))];
         dst[x] = static_cast<uint8_t>(index < 0 ? 0 : index);
      }
      return;
   case VNCQUANTIZE_OCTREE: {
      Tree tree{ctx};
      for (uint32_t x = 0; x < width; x++) {
         dst[x] = static_cast<uint8_t>(tree.lookup(pixelAt(src + 4 * x)));
      }
      return;
   }
   case VNCQUANTIZE_HISTOGRAM:
      for (uint32_t x = 0; x < width; x++) {
         dst[x] = mapHistogram(ctx, pixelAt(src + 4 * x));
      }
      return;
   default:
      return;
   }
}

void VNCQuantize_DestroyContext(VNCQuantizeContext *ctx)
{
   if (ctx->type == VNCQUANTIZE_OCTREE || ctx->type == VNCQUANTIZE_HISTOGRAM) {
      freeChildren(&ctx->tree.root);
   }
   ctx->type = VNCQUANTIZE_NONE;
}

} // extern "C"
