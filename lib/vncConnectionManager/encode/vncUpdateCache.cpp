// The update cache: slots of sent updates, the block map of the screen, searching for replays,
// allocation with eviction by score, and back-copies between slots. A slot holds its pixel copy
// only until the update is sent; then a 64-bit digest per block stands for the block's pixels.

#include "vncUpdateCache.h"

#include "log.h"
#include "panic.h"
#include "vlkAssert.h"
#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncTextMap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Remembers sent updates so that blocks whose content returns can be ordered from a numbered slot
// instead of being sent again. SearchAndUpdate takes out of the dirty mask what the slots can
// replay. A new update passes through AllocateUpdate, FillUpdate and SendUpdate, in that order.
// blockMap and the active mask, kept in step, name the slot behind each screen block. Scores rise
// with replays and decay with searches, and they decide which slot gives way when the budget or
// the slots run out.
constexpr uint32_t kFirstFrame = 10;
constexpr uint32_t kMaxSlots = 400;
constexpr uint32_t kFreedSetBits = 384;
constexpr uint32_t kMaxBlocks = 4096;
constexpr float kDecay = 0.95f;
constexpr float kReplayGain = (1 - kDecay) / kDecay;

struct MaskDeleter {
   void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
};
using Mask = std::unique_ptr<VNCBitmask, MaskDeleter>;

// A fixed set of block positions (bit j: block j of a slot's mask).
struct Positions {
   // Holds 4096 bits and set does no range check. AllocateUpdate limits a slot to that many
   // blocks.
   uint32_t words[kMaxBlocks / 32] = {};
   void set(uint32_t j) { words[j / 32] |= 1u << (j % 32); }
   void clear() { memset(words, 0, sizeof words); }
};

} // namespace

// One cached update. update must stay the first member, because callers hand back its address and
// it is cast to the slot. pixels lives from AllocateUpdate to SendUpdate, digests from then on;
// digests, hashes and replay positions all use the block's rank in mask order.
struct VNCUpdateCacheSlot {
   VNCUpdateCacheUpdate update; // first: the caller's view
   uint32_t width = 0;
   uint32_t height = 0;
   uint32_t frame = 0;
   float score = 0;
   int16_t index = 0;
   Mask backCopy;
   Mask stale; // invalidated since the update was sent: never replayed
   uint8_t cls = 0;
   bool transient = false;
   bool sent = false;
   std::vector<uint8_t> pixels;   // until sent
   std::vector<uint64_t> digests; // per block of the mask, once sent
   uint32_t rowBytes = 0;
   uint16_t packed[4] = {};
   Mask mask;
   uint64_t fingerprint = 0;
   int32_t blockCount = 0;
   std::vector<uint8_t> hashes;

   // rowBytes is the test because pixels is already empty once the update is sent.
   bool hasData() const { return rowBytes != 0; }
};

// blockMap gives the slot index behind each screen block or -1, and active has a bit exactly where
// the entry is not negative. storage owns the slots and keeps index order; slots refers to them
// and is reordered at allocation alone, not by replays.
struct VNCUpdateCache {
   VNCTextMap *textMap;
   uint32_t frame = kFirstFrame;
   Rect screen;
   uint32_t width;
   uint32_t height;
   const uint8_t *framePixels = nullptr;
   int32_t frameStride = 0;
   Mask active;
   std::vector<int16_t> blockMap;
   uint32_t cols;
   uint32_t blockCount;
   uint32_t allocated = 0;
   uint32_t budget;
   uint32_t slotCount;
   uint32_t freedBits;
   int32_t base;
   uint8_t flags;
   uint8_t flags2;
   double searched = 0;
   double found = 0;
   uint32_t freed[kFreedSetBits / 32] = {};
   uint32_t freedCount = 0;
   std::vector<std::unique_ptr<VNCUpdateCacheSlot>> storage; // by index
   std::vector<VNCUpdateCacheSlot *> slots;                  // recency order, newest first

   uint16_t wire(const VNCUpdateCacheSlot *s) const { return (uint16_t)(s->index + base); }
   int16_t &entry(uint32_t col, uint32_t row) { return blockMap[(size_t)row * cols + col]; }
};

namespace {

using Slot = VNCUpdateCacheSlot;
using Cache = VNCUpdateCache;

template <typename Fn> void forEachBlock(const VNCBitmask *m, Fn fn)
{
   int32_t cursor = -1, col, row, len;
   while (VNCBitmask_IterateBlockIndexSpan(m, &cursor, &col, &row, &len)) {
      for (int32_t c = col; c < col + len; c++) {
         fn((uint32_t)c, (uint32_t)row);
      }
   }
}

void mapBlocks(Cache *c, const VNCBitmask *m, int16_t index)
{
   if (index < 0) {
      VNCBitmask_Subtract(c->active.get(), m);
   } else {
      VNCBitmask_Union(c->active.get(), m);
   }
   // Blocks that belonged to another slot are simply taken over; that slot's mask still lists
   // them, so the map has to be consulted for the current owner.
   forEachBlock(m, [&](uint32_t col, uint32_t row) { c->entry(col, row) = index; });
}

// Frees the pixel copy and hashes (rowBytes = width x 4 bytes per row).
void clearData(Cache *c, Slot *s)
{
   // Must come before rowBytes and height are zeroed, or the bytes would stay charged to the
   // budget. For an empty slot it subtracts 0. The slot's mask, score and map entries are left
   // alone.
   c->allocated -= s->rowBytes * s->height;
   s->pixels.clear();
   s->pixels.shrink_to_fit();
   s->digests.clear();
   s->digests.shrink_to_fit();
   s->hashes.clear();
   s->update.pixels = nullptr;
   s->rowBytes = 0;
   s->update.stride = 0;
   s->transient = false;
   s->blockCount = 0;
   s->width = 0;
   s->height = 0;
   s->frame = 0;
}

void releaseFully(Cache *c, Slot *s)
{
   const uint32_t bit = (uint32_t)(s->index + c->base);
   // The bit is the slot's wire number. The test keeps freedCount right when a slot is released
   // twice before AllocateUpdate sends the list.
   if ((c->freed[bit / 32] & (1u << (bit % 32))) == 0) {
      c->freed[bit / 32] |= 1u << (bit % 32);
      c->freedCount++;
   }
   clearData(c, s);
   s->score = 0;
   forEachBlock(s->mask.get(), [&](uint32_t col, uint32_t row) {
      // Blocks since taken over by another slot stay mapped to it.
      if (c->entry(col, row) == s->index) {
         c->entry(col, row) = -1;
         VNCBitmask_ClearBlock(c->active.get(), col, row);
      }
   });
}

void releaseTransients(Cache *c)
{
   for (Slot *s : c->slots) {
      if (s->transient) {
         releaseFully(c, s);
      }
   }
}

float scorePerBlock(const Slot *s)
{
   // blockCount is set at sending, so an unsent slot rates 0 and is among the first to be evicted.
   return s->blockCount > 0 ? s->score / (float)s->blockCount : 0.0f;
}

// A 64-bit digest of h rows of w pixels (w at most 16).
uint64_t digestRows(const uint8_t *p, ptrdiff_t stride, uint32_t w, uint32_t h)
{
   constexpr uint64_t kMul = 0x9FB21C651E98DF25ull;
   // The size is part of the start value, so a block clipped at the screen edge does not digest
   // like a full one with the same leading bytes.
   uint64_t d = 0x6A09E667F3BCC909ull ^ ((uint64_t)w << 8 | h);
   for (uint32_t y = 0; y < h; y++, p += stride) {
      // Zeroed for each row so that an odd width has a defined tail: 5 pixels are 20 bytes, hence
      // 3 words with the last half empty.
      uint64_t words[8] = {};
      memcpy(words, p, w * 4);
      for (uint32_t i = 0; i < (w * 4 + 7) / 8; i++) {
         d = (d ^ (words[i] * kMul)) * kMul;
         d = (d << 29 | d >> 35) + 0x3C6EF372FE94F82Bull;
      }
   }
   d ^= d >> 31;
   d *= kMul;
   return d ^ (d >> 29);
}

// Block (col, row) of the screen's visible size (the clip of the screen's edge).
void blockSize(const Cache *c, uint32_t col, uint32_t row, uint32_t *w, uint32_t *h)
{
   *w = std::min<uint32_t>(16, c->width - col * 16);
   *h = std::min<uint32_t>(16, c->height - row * 16);
}

// The pixels of block (col, row) of the screen, clipped, against block j of the slot.
bool sameBlock(const Cache *c, const Slot *s, uint32_t j, uint32_t col, uint32_t row)
{
   uint32_t w, h;
   blockSize(c, col, row, &w, &h);
   const uint8_t *a = c->framePixels + (ptrdiff_t)(row * 16) * c->frameStride + col * 64;
   // A slot not yet sent has no digests and matches nothing. The stride is applied as a signed
   // value, so rows may also run upwards.
   return j < s->digests.size() && digestRows(a, c->frameStride, w, h) == s->digests[j];
}

// The digests of the slot's blocks from its pixel copy, which it then gives up.
void digestSlot(const Cache *c, Slot *s)
{
   s->digests.resize((size_t)s->blockCount);
   uint32_t j = 0;
   forEachBlock(s->mask.get(), [&](uint32_t col, uint32_t row) {
      uint32_t w, h;
      blockSize(c, col, row, &w, &h);
      // Must mirror the packing in FillUpdate. Blocks fill the slot's image left to right, then
      // down: at width 64, block 5 gives 80 % 64 = 16 and 80 / 64 = 1, so it lies at (16, 16).
      // This needs a width that is a multiple of 16.
      const uint32_t sx = (j * 16) % s->width;
      const uint32_t sy = ((j * 16) / s->width) * 16;
      s->digests[j] = digestRows(s->pixels.data() + (size_t)sy * s->rowBytes + sx * 4,
                                 (ptrdiff_t)s->rowBytes, w, h);
      j++;
   });
   // The memory goes, but rowBytes stays, so the slot still counts as holding data and against the
   // budget.
   s->pixels.clear();
   s->pixels.shrink_to_fit();
   s->update.pixels = nullptr;
}

void backCopyOrders(Cache *c, VNCEncodeBuf *buf, Slot *target)
{
   // Each round takes the first wanted block, finds its slot and orders all wanted blocks mapped
   // to that slot at once. Every round removes at least one block from wanted, so the loop ends.
   Mask wanted(VNCBitmask_CreateCopy(target->mask.get()));
   VNCBitmask_Intersect(wanted.get(), c->active.get());
   Mask copied(VNCBitmask_CreateSimilar(wanted.get()));
   Positions pos;
   while (!VNCBitmask_IsEmpty(wanted.get())) {
      int32_t cursor = -1, col, row;
      VNCBitmask_FindNextSetBlockIndex(wanted.get(), &cursor, &col, &row);
      const int16_t index = c->entry((uint32_t)col, (uint32_t)row);
      Slot *from = index >= 0 ? c->storage[(size_t)index].get() : nullptr;
      uint32_t count = 0;
      if (from != nullptr && from->hasData()) {
         uint32_t j = 0;
         forEachBlock(from->mask.get(), [&](uint32_t bc, uint32_t br) {
            if (c->entry(bc, br) == from->index && VNCBitmask_TestBlock(wanted.get(), bc, br)) {
               pos.set(j);
               VNCBitmask_SetBlock(copied.get(), bc, br);
               count++;
            }
            // Advances for unwanted blocks too, since j is the block's place in the slot's image.
            j++;
         });
      }
      if (count == 0) {
         // A block the map names no usable slot for: leave it to the pixels already sent.
         VNCBitmask_ClearBlock(wanted.get(), (uint32_t)col, (uint32_t)row);
         continue;
      }
      VNCEncodeUpdateCacheBackCopyRect(buf, &c->screen, c->wire(from), pos.words,
                                       from->width * from->height / 256);
      from->score += (float)count * kReplayGain;
      VNCBitmask_Subtract(from->backCopy.get(), copied.get());
      VNCBitmask_Subtract(wanted.get(), copied.get());
      VNCBitmask_Clear(copied.get());
      pos.clear();
   }
}

} // namespace

VNCUpdateCache *VNCUpdateCache_Create(VNCTextMap *textMap, const Rect *screen, uint8_t flags,
                                      uint8_t flags2, uint32_t freedBits, uint32_t budgetKiB,
                                      uint32_t slotCount, int32_t base)
{
   if (freedBits < 2 || freedBits > kFreedSetBits || budgetKiB < 4096 || slotCount < 2 ||
       base < 0 || (flags & VNC_UPDATE_CACHE_ENABLED) == 0) {
      return nullptr;
   }
   slotCount = std::min(slotCount, kMaxSlots);
   // Wire numbers index the freed set, so index + base must stay below 384: at base 0, 384 slots
   // pass and 385 are refused.
   if ((int64_t)slotCount + base > (int64_t)kFreedSetBits) {
      return nullptr;
   }
   auto *c = new VNCUpdateCache();
   c->textMap = textMap;
   c->screen = *screen;
   c->width = (uint32_t)std::max(0, screen->right - screen->left);
   c->height = (uint32_t)std::max(0, screen->bottom - screen->top);
   c->active.reset(VNCBitmask_Create(c->width, c->height, 16));
   c->cols = (c->width + 15) / 16;
   c->blockCount = c->cols * ((c->height + 15) / 16);
   c->blockMap.assign(c->blockCount, -1);
   c->budget = budgetKiB * 1024;
   c->slotCount = slotCount;
   c->freedBits = freedBits;
   c->base = base;
   c->flags = flags;
   c->flags2 = flags2;
   for (uint32_t i = 0; i < slotCount; i++) {
      auto s = std::make_unique<Slot>();
      s->index = (int16_t)i;
      s->mask.reset(VNCBitmask_CreateSimilar(c->active.get()));
      s->backCopy.reset(VNCBitmask_CreateSimilar(c->active.get()));
      s->stale.reset(VNCBitmask_CreateSimilar(c->active.get()));
      s->update.mask = s->mask.get();
      c->slots.push_back(s.get());
      c->storage.push_back(std::move(s));
   }
   return c;
}

void VNCUpdateCache_Destroy(VNCUpdateCache *cache)
{
   delete cache;
}

VNCUpdateCacheUpdate *VNCUpdateCache_AllocateUpdate(VNCUpdateCache *c, VNCEncodeBuf *buf,
                                                    uint32_t width, uint32_t height, bool transient,
                                                    uint8_t cls)
{
   const uint64_t need64 = (uint64_t)width * height * 4;
   // The block limit also keeps the byte count within 32 bits: 4096 blocks are 4096 x 256 x 4
   // bytes, or 4 MiB, which equals the smallest budget Create accepts.
   if (width == 0 || height == 0 || (uint64_t)width * height / 256 > kMaxBlocks) {
      return nullptr;
   }
   const uint32_t need = (uint32_t)need64;
   releaseTransients(c);
   // Evicts the slot with the lowest score per block until the update fits, so a large slot needs
   // more replays to stay. On failure, slots evicted so far remain released.
   while ((uint64_t)c->allocated + need > c->budget) {
      Slot *victim = nullptr;
      for (Slot *s : c->slots) {
         if (s->hasData() && (victim == nullptr || scorePerBlock(s) < scorePerBlock(victim))) {
            victim = s;
         }
      }
      if (victim == nullptr) {
         Warning("couldn't find space for %dx%d frame %d alloc %d max %d\n", (int)width,
                 (int)height, (int)c->frame, (int)c->allocated, (int)c->budget);
         return nullptr;
      }
      releaseFully(c, victim);
   }
   // A slot allocated but not sent counts as reusable, so a pending update must be sent before the
   // next allocation.
   auto pick = std::find_if(c->slots.begin(), c->slots.end(), [](const Slot *s) {
      return !s->sent || s->transient || !s->hasData();
   });
   if (pick == c->slots.end()) {
      // With every slot in use, the lowest total score gives way, here not divided by blocks.
      pick = c->slots.begin();
      for (auto it = c->slots.begin(); it != c->slots.end(); ++it) {
         if ((*it)->score < (*pick)->score) {
            pick = it;
         }
      }
   }
   Slot *s = *pick;
   // Needs the slot's old mask and size, so it runs before they are replaced. Moving the slot to
   // the front afterwards is what SendUpdate and EndFrame rely on.
   releaseFully(c, s);
   c->slots.erase(pick);
   c->slots.insert(c->slots.begin(), s);

   s->sent = false;
   s->rowBytes = width * 4;
   s->cls = cls;
   s->width = width;
   s->height = height;
   s->transient = transient;
   s->frame = c->frame;
   s->score = 0;
   s->pixels.assign(need, 0);
   s->update.pixels = s->pixels.data();
   s->update.stride = s->rowBytes;
   c->allocated += need;
   VNCBitmask_Clear(s->mask.get());
   VNCBitmask_Clear(s->backCopy.get());
   VNCBitmask_Clear(s->stale.get());
   const Rect r = {0, 0, (int32_t)width, (int32_t)height};
   // Carries the numbers of all slots released since the last allocation, including this one; the
   // set is then emptied so each release is reported once.
   VNCEncodeUpdateCacheBeginRect(buf, &r, c->wire(s), c->freed, c->freedBits);
   memset(c->freed, 0, sizeof c->freed);
   c->freedCount = 0;
   return &s->update;
}

void VNCUpdateCache_FillUpdate(VNCUpdateCache *c, VNCUpdateCacheUpdate *update,
                               const uint8_t *pixels, int32_t stride, const VNCBitmask *mask)
{
   Slot *s = reinterpret_cast<Slot *>(update);
   VNCBitmask_Copy(s->mask.get(), mask);
   const uint32_t capacity = (s->width / 16) * (s->height / 16);
   uint32_t j = 0;
   forEachBlock(mask, [&](uint32_t col, uint32_t row) {
      VERIFY(j < capacity);
      const uint32_t x0 = col * 16, y0 = row * 16;
      const uint32_t w = std::min<uint32_t>(16, c->width - x0);
      const uint32_t h = std::min<uint32_t>(16, c->height - y0);
      const uint32_t sx = (j * 16) % s->width;
      const uint32_t sy = ((j * 16) / s->width) * 16;
      for (uint32_t y = 0; y < h; y++) {
         memcpy(s->pixels.data() + (size_t)(sy + y) * s->rowBytes + sx * 4,
                pixels + (ptrdiff_t)(y0 + y) * stride + x0 * 4, w * 4);
      }
      j++;
   });
}

void VNCUpdateCache_SendUpdate(VNCUpdateCache *c, VNCEncodeBuf *buf, bool backCopy,
                               VNCUpdateCacheUpdate *update)
{
   Slot *s = reinterpret_cast<Slot *>(update);
   Rect r = {0, 0, (int32_t)c->width, (int32_t)c->height};
   if ((c->flags2 & VNC_UPDATE_CACHE_END_BOUNDS) != 0) {
      VNCBitmask_GetBounds(s->mask.get(), &r);
   }
   s->packed[0] = (uint16_t)r.left;
   s->packed[1] = (uint16_t)r.top;
   s->packed[2] = (uint16_t)(r.right - r.left);
   s->packed[3] = (uint16_t)(r.bottom - r.top);
   s->fingerprint = VNCBitmask_GetFingerprint(s->mask.get());
   // Must precede digestSlot, which sizes its array by it.
   s->blockCount = (int32_t)VNCBitmask_PopCount(s->mask.get());
   s->hashes.assign((size_t)s->blockCount, 0);
   VNCEncodeUpdateCacheEndRect(buf, &r, c->screen.left, c->screen.top, c->wire(s), s->mask.get());
   s->sent = true;
   digestSlot(c, s);
   VNCTextMap_GatherWeakHashes(c->textMap, s->mask.get(), s->hashes.data());

   double scores = 0, blocks = 0;
   for (const Slot *o : c->slots) {
      if (o->hasData()) {
         scores += o->score;
         blocks += o->blockCount;
      }
   }
   // Starts at the average score per block. The slot itself counts with score 0: if others hold 30
   // over 90 blocks and this one has 10, it gets 10 x 30 / 100 = 3.
   s->score = blocks > 0 ? (float)(s->blockCount * (scores / blocks)) : 0.0f;

   if (backCopy) {
      if ((c->flags & VNC_UPDATE_CACHE_SINGLE_CLASS) != 0) {
         // The slot serves this send alone: it is not mapped below and is released at the end.
         s->transient = true;
         backCopyOrders(c, buf, s);
      }
   } else {
      Mask inter(VNCBitmask_CreateCopy(s->mask.get()));
      // Starts at 1 because slot 0 is the update just allocated. inter shrinks from slot to slot,
      // so a slot loses score for the area shared by the new update and every newer slot passed so
      // far: 25 of 100 shared leaves 75 percent.
      for (size_t i = 1; i < c->slots.size(); i++) {
         Slot *o = c->slots[i];
         VNCBitmask_Intersect(inter.get(), o->mask.get());
         if (VNCBitmask_IsEmpty(inter.get())) {
            break;
         }
         const uint32_t area = VNCBitmask_Area(o->mask.get());
         if (area > 0) {
            o->score *= (float)(area - VNCBitmask_Area(inter.get())) / (float)area;
         }
      }
   }
   if (s->cls == 1) {
      VNCBitmask_Copy(s->backCopy.get(), s->mask.get());
   } else {
      VNCBitmask_Clear(s->backCopy.get());
   }
   // Mapping comes after the back-copies, which must find the previous owners in the map.
   if (!s->transient) {
      mapBlocks(c, s->mask.get(), s->index);
   }
   releaseTransients(c);
}

uint32_t VNCUpdateCache_ReleaseUpdate(VNCUpdateCache *c, VNCUpdateCacheUpdate *update)
{
   Slot *s = reinterpret_cast<Slot *>(update);
   // Read first, because clearData zeroes both factors.
   const uint32_t bytes = s->rowBytes * s->height;
   clearData(c, s);
   return bytes;
}

void VNCUpdateCache_SearchAndUpdate(VNCUpdateCache *c, VNCEncodeBuf *buf, const uint8_t *pixels,
                                    int32_t stride, VNCBitmask *dirty, VNCBitmask *second,
                                    VNCBitmask *third)
{
   if ((c->flags & VNC_UPDATE_CACHE_ENABLED) == 0 || VNCBitmask_IsEmpty(dirty)) {
      return;
   }
   const uint8_t *plane;
   uint32_t planeStride;
   VNCTextMap_ValidateWeakHashRegion(c->textMap, pixels, stride, dirty, &plane, &planeStride);
   const uint64_t dirtyPrint = VNCBitmask_GetFingerprint(dirty);
   const uint32_t dirtyCount = VNCBitmask_PopCount(dirty);
   c->framePixels = pixels;
   c->frameStride = stride;
   Mask foundMask(VNCBitmask_CreateSimilar(c->active.get()));
   Mask keep(VNCBitmask_CreateSimilar(c->active.get()));
   Positions pos;
   uint32_t foundCount = 0;
   // Without the single-class flag, slots of class 0 are searched before those of class 1.
   const int passes = (c->flags & VNC_UPDATE_CACHE_SINGLE_CLASS) != 0 ? 1 : 2;
   bool done = false;
   for (int pass = 0; pass < passes && !done; pass++) {
      for (Slot *s : c->slots) {
         if (s->transient || !s->hasData() || s->blockCount == 0 ||
             (passes == 2 && s->cls != pass) || (s->fingerprint & dirtyPrint) == 0) {
            continue;
         }
         uint32_t j = 0, k = 0;
         forEachBlock(s->mask.get(), [&](uint32_t col, uint32_t row) {
            // The cheap tests come first; the digest, which reads up to 1 KiB of pixels, runs just
            // for blocks whose weak hash agrees. Blocks marked stale are skipped even if their
            // pixels match.
            if (j < s->hashes.size() && VNCBitmask_TestBlock(dirty, col, row) &&
                !VNCBitmask_TestBlock(s->stale.get(), col, row) &&
                plane[(size_t)row * planeStride + col] == s->hashes[j] &&
                sameBlock(c, s, j, col, row)) {
               VNCBitmask_SetBlock(foundMask.get(), col, row);
               pos.set(j);
               k++;
            }
            j++;
         });
         if (k == 0) {
            continue;
         }
         s->score += (float)k * kReplayGain;
         s->frame = c->frame;
         VNCEncodeUpdateCacheReplayRect(buf, &c->screen, c->wire(s), pos.words,
                                        s->width * s->height / 256);
         // Taken out at once so that a later slot does not replay the same blocks.
         VNCBitmask_Subtract(dirty, foundMask.get());
         if (second != nullptr) {
            VNCBitmask_Subtract(second, foundMask.get());
         }
         mapBlocks(c, foundMask.get(), s->index);
         if (third != nullptr) {
            // For the replayed blocks, third becomes the slot's backCopy bits: the old bits are
            // subtracted first, then those in backCopy are added again.
            VNCBitmask_Copy(keep.get(), foundMask.get());
            VNCBitmask_Intersect(keep.get(), s->backCopy.get());
            VNCBitmask_Subtract(third, foundMask.get());
            VNCBitmask_Union(third, keep.get());
         }
         foundCount += k;
         if (VNCBitmask_IsEmpty(dirty)) {
            done = true;
            break;
         }
         VNCBitmask_Clear(foundMask.get());
         pos.clear();
      }
   }
   c->framePixels = nullptr;
   c->frameStride = 0;
   // Every slot decays per search, replayed or not; 20 searches without a replay leave about 36
   // percent.
   for (Slot *s : c->slots) {
      s->score *= kDecay;
   }
   c->searched = 0.01 * dirtyCount + 0.99 * c->searched;
   c->found = 0.01 * foundCount + 0.99 * c->found;
}

uint32_t VNCUpdateCache_EndFrame(VNCUpdateCache *c)
{
   // clearData sets a slot's frame to 0 and counting starts at 10, so a released front slot does
   // not match. A replay from a slot further down does not advance the count.
   if (!c->slots.empty() && c->slots[0]->frame == c->frame) {
      c->frame++;
   }
   return c->frame;
}

void VNCUpdateCache_InvalidateRegion(VNCUpdateCache *c, const VNCBitmask *mask)
{
   mapBlocks(c, mask, -1);
   // The slots keep their copies, but what they hold of the region is not trusted again.
   for (Slot *s : c->slots) {
      if (s->hasData()) {
         VNCBitmask_Union(s->stale.get(), mask);
      }
   }
}

void VNCUpdateCache_ForgetRegion(VNCUpdateCache *c, const VNCBitmask *mask)
{
   // Unlike InvalidateRegion, this leaves stale alone, so the slots may still replay these blocks
   // when the pixels match.
   mapBlocks(c, mask, -1);
}

const VNCBitmask *VNCUpdateCache_GetActiveBitmask(const VNCUpdateCache *c)
{
   return c->active.get();
}

void VNCUpdateCache_Validate(const VNCUpdateCache *cache, const VNCBitmask *mask)
{
   // The cast is needed because entry returns a writable reference; nothing is changed here.
   auto *c = const_cast<VNCUpdateCache *>(cache);
   for (uint32_t row = 0; row * 16 < c->height; row++) {
      for (uint32_t col = 0; col < c->cols; col++) {
         const int16_t index = c->entry(col, row);
         if (index < 0) {
            continue;
         }
         if ((size_t)index >= c->storage.size()) {
            Panic("VERIFY %s:%d\n", "vncUpdateCache", __LINE__);
         }
         const Slot *s = c->storage[(size_t)index].get();
         // A mapped block must lie in its slot's mask, and its backCopy bit must equal the
         // caller's mask bit, the same relation SearchAndUpdate sets up in third. Any difference
         // panics.
         if (!VNCBitmask_TestBlock(s->mask.get(), col, row) ||
             VNCBitmask_TestBlock(s->backCopy.get(), col, row) !=
                 VNCBitmask_TestBlock(mask, col, row)) {
            Panic("VERIFY %s:%d\n", "vncUpdateCache", __LINE__);
         }
      }
   }
}
