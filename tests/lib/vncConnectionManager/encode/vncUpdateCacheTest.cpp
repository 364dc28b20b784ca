// The update cache against a client-side slot model: a scripted desktop (windows switched back,
// a page scrolled, a dialog reopened) goes through search, allocation and sending; the client
// applies the raw rectangles and the cache orders, and every frame it shows equals the source.
// Beside it the creation limits, false weak-hash matches, invalidation, the budget edge and
// transient slots.

#include "vncUpdateCache.h"
#include "videoTestSupport.h"
#include "vncBitmaskSerialize.h"
#include "vncEncodeBuf.h"
#include "vncTestSupport.h"
#include "vncTextMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace videotest;

namespace {

constexpr uint32_t kW = 128, kH = 64; // 8 x 4 blocks
constexpr uint8_t kFlags = VNC_UPDATE_CACHE_ENABLED;

// The client: a framebuffer and the slots it holds, fed with the update buffer's rectangles.
class Client {
 public:
   Client() : fb((size_t)kW * kH * 4, 0) {}

   std::vector<uint8_t> fb;
   int replays = 0;
   int replayedBlocks = 0;
   int ends = 0;
   std::vector<uint32_t> beginFreed; // freed bits of the last Begin

   void apply(const VNCEncodeBuf &buf)
   {
      size_t at = 0;
      while (at < buf.used) {
         const uint8_t *p = buf.data + at;
         const int32_t x = (int32_t)be(p, 2), y = (int32_t)be(p + 2, 2);
         const int32_t w = (int32_t)be(p + 4, 2), h = (int32_t)be(p + 6, 2);
         const int32_t enc = (int32_t)be(p + 8, 4);
         if (enc == 0) {
            for (int32_t r = 0; r < h; r++) {
               memcpy(&fb[((size_t)(y + r) * kW + x) * 4], p + 12 + (size_t)r * w * 4, w * 4);
            }
            at += 12 + (size_t)w * h * 4;
            continue;
         }
         ASSERT_EQ(enc, 0x4b4c567f);
         const uint8_t op = p[12];
         const uint16_t slot = (uint16_t)be(p + 13, 2);
         const uint32_t len = be(p + 15, 2);
         const uint8_t *data = p + 17;
         at += 17 + len;
         if (op == 1) { // Begin: a slot of w x h pixels
            slots_[slot] = Slot{(uint32_t)w, (uint32_t)h, {}, {}};
            beginFreed.assign(12, 0);
            VNCBitmask_DeserializeMask(beginFreed.data(), 8, data, len);
         } else if (op == 2) { // End: the blocks of the update over the rectangle
            Slot &s = slots_.at(slot);
            Mask m = makeMask(kW, kH);
            VNCBitmask_DeserializeXYWH(m.get(), x, y, w, h, data, len);
            s.blocks.clear();
            int32_t cursor = -1, col, row, n;
            while (VNCBitmask_IterateBlockIndexSpan(m.get(), &cursor, &col, &row, &n)) {
               for (int32_t c = col; c < col + n; c++) {
                  s.blocks.push_back({c, row});
               }
            }
            s.pixels.assign((size_t)s.w * s.h * 4, 0);
            for (size_t j = 0; j < s.blocks.size(); j++) {
               copyBlock(s, j, false);
            }
            ends++;
         } else if (op == 3) { // Replay: blocks j of the slot back to where they were
            Slot &s = slots_.at(slot);
            const uint32_t n = (uint32_t)w * 0 + s.w * s.h / 256;
            std::vector<uint32_t> words((n + 31) / 32, 0);
            VNCBitmask_DeserializeMask(words.data(), n, data, len);
            for (uint32_t j = 0; j < n; j++) {
               if ((words[j / 32] >> (j % 32)) & 1) {
                  ASSERT_LT(j, s.blocks.size());
                  copyBlock(s, j, true);
                  replayedBlocks++;
               }
            }
            replays++;
         }
      }
   }

 private:
   struct Slot {
      uint32_t w, h;
      std::vector<std::pair<int32_t, int32_t>> blocks;
      std::vector<uint8_t> pixels;
   };
   // Between the screen block of slot block j and its packed place.
   void copyBlock(Slot &s, size_t j, bool toScreen)
   {
      const int32_t col = s.blocks[j].first, row = s.blocks[j].second;
      const uint32_t sx = (uint32_t)(j * 16) % s.w, sy = (uint32_t)((j * 16) / s.w) * 16;
      const uint32_t w = std::min<uint32_t>(16, kW - col * 16),
                     h = std::min<uint32_t>(16, kH - row * 16);
      for (uint32_t y = 0; y < h; y++) {
         uint8_t *screen = &fb[((size_t)(row * 16 + y) * kW + col * 16) * 4];
         uint8_t *packed = &s.pixels[((size_t)(sy + y) * s.w + sx) * 4];
         if (toScreen) {
            memcpy(screen, packed, w * 4);
         } else {
            memcpy(packed, screen, w * 4);
         }
      }
   }
   std::map<uint16_t, Slot> slots_;
};

// The server side of one frame, as an encoder using the cache would run it.
struct Server {
   VNCTextMap *map = VNCTextMap_Create(kW, kH);
   const Rect screen = {0, 0, (int32_t)kW, (int32_t)kH};
   VNCUpdateCache *cache;
   Client client;
   int uncached = 0;
   bool copyKept = false; // an update's pixel copy outlived its sending
   explicit Server(uint32_t slots = 8, uint32_t budgetKiB = 4096, uint8_t flags = kFlags)
       : cache(VNCUpdateCache_Create(map, &screen, flags, 0, 64, budgetKiB, slots, 0))
   {
   }
   ~Server()
   {
      VNCUpdateCache_Destroy(cache);
      VNCTextMap_Destroy(map);
   }
   // Sends frame px whose changed blocks are dirty; the client must then show px.
   void frame(const std::vector<uint8_t> &px, const VNCBitmask *changed, bool transient = false)
   {
      Buf buf;
      Mask dirty(VNCBitmask_CreateCopy(changed));
      VNCTextMap_InvalidateRegion(map, dirty.get());
      VNCUpdateCache_SearchAndUpdate(cache, &buf.b, px.data(), kW * 4, dirty.get(), nullptr,
                                     nullptr);
      const uint32_t n = VNCBitmask_PopCount(dirty.get());
      VNCUpdateCacheUpdate *u =
          n > 0
              ? VNCUpdateCache_AllocateUpdate(cache, &buf.b, 128, 16 * ((n + 7) / 8), transient, 0)
              : nullptr;
      int32_t cursor = -1;
      Rect r;
      while (VNCBitmask_IterateSpans(dirty.get(), &cursor, &r)) {
         const Rect src = {0, 0, r.right - r.left, r.bottom - r.top};
         VNCEncodeRawRect(&src, &r, &buf.b, px.data() + ((size_t)r.top * kW + r.left) * 4,
                          (int32_t)kW * 4);
      }
      if (u != nullptr) {
         VNCUpdateCache_FillUpdate(cache, u, px.data(), kW * 4, dirty.get());
         VNCUpdateCache_SendUpdate(cache, &buf.b, false, u);
         copyKept = copyKept || u->pixels != nullptr;
      } else if (n > 0) {
         uncached++;
      }
      VNCUpdateCache_EndFrame(cache);
      client.apply(buf.b);
      ASSERT_EQ(client.fb.size(), px.size());
      for (size_t i = 0; i < px.size(); i += 4) {
         ASSERT_EQ(memcmp(&client.fb[i], &px[i], 3), 0) << "pixel " << i / 4;
      }
   }
};

std::vector<uint8_t> content(uint32_t seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> px((size_t)kW * kH * 4);
   for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = (uint8_t)rng();
      px[i + 1] = (uint8_t)rng();
      px[i + 2] = (uint8_t)rng();
   }
   return px;
}

Mask all()
{
   Mask m = makeMask(kW, kH);
   VNCBitmask_Set(m.get());
   return m;
}

TEST(UpdateCacheCreate, Limits)
{
   VNCTextMap *map = VNCTextMap_Create(kW, kH);
   const Rect screen = {0, 0, (int32_t)kW, (int32_t)kH};
   const struct {
      uint8_t flags;
      uint32_t freedBits, budget, slots;
      int32_t base;
      bool created;
   } cases[] = {
       {kFlags, 64, 4096, 8, 0, true},    {0, 64, 4096, 8, 0, false},
       {kFlags, 1, 4096, 8, 0, false},    {kFlags, 385, 4096, 8, 0, false},
       {kFlags, 384, 4096, 8, 0, true},   {kFlags, 64, 4095, 8, 0, false},
       {kFlags, 64, 4096, 1, 0, false},   {kFlags, 64, 4096, 8, -1, false},
       {kFlags, 64, 4096, 384, 0, true},  {kFlags, 64, 4096, 380, 5, false},
       {kFlags, 64, 4096, 401, 0, false}, // 400 slots would pass the freed set
   };
   for (const auto &c : cases) {
      VNCUpdateCache *cache =
          VNCUpdateCache_Create(map, &screen, c.flags, 0, c.freedBits, c.budget, c.slots, c.base);
      EXPECT_EQ(cache != nullptr, c.created) << c.slots << " " << c.base << " " << c.freedBits;
      VNCUpdateCache_Destroy(cache);
   }
   VNCTextMap_Destroy(map);
}

TEST(UpdateCache, ScriptedDesktopReplaysWhatComesBack)
{
   Server s;
   ASSERT_NE(s.cache, nullptr);
   const std::vector<uint8_t> a = content(1), b = content(2), dialog = content(3);
   Mask full = all();
   s.frame(a, full.get());
   EXPECT_EQ(s.client.replays, 0);
   s.frame(b, full.get());
   s.frame(a, full.get()); // window switched back: all 32 blocks replayed
   EXPECT_EQ(s.client.replayedBlocks, 32);
   const int afterSwitch = s.client.replayedBlocks;
   // A dialog over the middle, closed (a back), reopened (its blocks replayed).
   std::vector<uint8_t> withDialog = a;
   Mask middle = makeMask(kW, kH);
   VNCBitmask_SetXYWH(middle.get(), 32, 16, 64, 32);
   for (uint32_t y = 16; y < 48; y++) {
      memcpy(&withDialog[((size_t)y * kW + 32) * 4], &dialog[((size_t)y * kW + 32) * 4], 64 * 4);
   }
   s.frame(withDialog, middle.get());
   s.frame(a, middle.get());
   s.frame(withDialog, middle.get());
   EXPECT_EQ(s.client.replayedBlocks, afterSwitch + 8 + 8);
   // A page scrolled by one block row: the rows that moved are found in the older slots.
   std::vector<uint8_t> scrolled((size_t)kW * kH * 4);
   memcpy(scrolled.data(), &a[(size_t)16 * kW * 4], (size_t)48 * kW * 4);
   memcpy(&scrolled[(size_t)48 * kW * 4], &b[0], (size_t)16 * kW * 4);
   const int before = s.client.replayedBlocks;
   s.frame(scrolled, full.get());
   EXPECT_EQ(s.client.replayedBlocks, before) << "replays restore blocks where they were only";
   s.frame(a, full.get());
   EXPECT_GT(s.client.replayedBlocks, before);
   EXPECT_EQ(s.uncached, 0);
   VNCUpdateCache_Validate(s.cache, makeMask(kW, kH).get());
}

// Sent updates keep digests, not pixels: one pixel changed in one block, in any of its four bytes,
// and that block alone goes out as pixels.
TEST(UpdateCache, SentUpdateKeepsNoCopyAndReplaysOnlyExactBlocks)
{
   const struct {
      uint32_t x, y, byte;
   } cases[] = {{0, 0, 0}, {15, 15, 2}, {127, 63, 1}, {70, 33, 3}};
   for (const auto &c : cases) {
      Server s;
      const std::vector<uint8_t> a = content(1), b = content(2);
      Mask full = all();
      s.frame(a, full.get());
      s.frame(b, full.get());
      std::vector<uint8_t> changed = a;
      changed[((size_t)c.y * kW + c.x) * 4 + c.byte] ^= 1;
      s.frame(changed, full.get());
      EXPECT_EQ(s.client.replayedBlocks, 31) << c.x << "," << c.y;
      EXPECT_FALSE(s.copyKept);
   }
}

// Same weak hashes (the same range in every block), other pixels: sent as pixels.
TEST(UpdateCache, WeakHashMatchWithOtherPixelsIsNotReplayed)
{
   Server s;
   std::vector<uint8_t> a((size_t)kW * kH * 4, 0), b;
   for (size_t i = 0; i < a.size(); i += 4) {
      const uint8_t v = (i / 4) % 2 ? 200 : 10;
      a[i] = a[i + 1] = a[i + 2] = v;
   }
   b = a;
   for (size_t i = 0; i < b.size(); i += 4) {
      const uint8_t v = (i / 4) % 2 ? 10 : 200; // the same range, other places
      b[i] = b[i + 1] = b[i + 2] = v;
   }
   Mask full = all();
   s.frame(a, full.get());
   s.frame(b, full.get());
   EXPECT_EQ(s.client.replays, 0);
   s.frame(a, full.get());
   EXPECT_EQ(s.client.replayedBlocks, 32);
}

TEST(UpdateCache, InvalidatedRegionIsNotReplayed)
{
   Server s;
   const std::vector<uint8_t> a = content(4), b = content(5);
   Mask full = all();
   s.frame(a, full.get());
   s.frame(b, full.get());
   Mask left = makeMask(kW, kH);
   VNCBitmask_SetXYWH(left.get(), 0, 0, 64, 64);
   VNCUpdateCache_InvalidateRegion(s.cache, left.get());
   EXPECT_FALSE(VNCBitmask_IsIntersecting(VNCUpdateCache_GetActiveBitmask(s.cache), left.get()));
   s.frame(a, full.get());
   EXPECT_EQ(s.client.replayedBlocks, 16) << "only the right half";
   // Sent again, the left half replays once more.
   s.frame(b, full.get());
   const int before = s.client.replayedBlocks;
   s.frame(a, full.get());
   EXPECT_EQ(s.client.replayedBlocks, before + 32);
}

TEST(UpdateCache, ExactlyMetBudgetEvictsNothing)
{
   // 4096 KiB hold 32 updates of 128 x 256 pixels (128 KiB each).
   Server s(40, 4096);
   Mask full = all();
   std::vector<std::vector<uint8_t>> frames;
   for (uint32_t i = 0; i < 33; i++) {
      frames.push_back(content(100 + i));
   }
   for (uint32_t i = 0; i < 32; i++) {
      Buf buf;
      VNCUpdateCacheUpdate *u = VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 128, 256, false, 0);
      ASSERT_NE(u, nullptr) << i;
      VNCUpdateCache_FillUpdate(s.cache, u, frames[i].data(), kW * 4, full.get());
      VNCTextMap_InvalidateRegion(s.map, full.get());
      const uint8_t *plane;
      uint32_t stride;
      VNCTextMap_ValidateWeakHashRegion(s.map, frames[i].data(), kW * 4, full.get(), &plane,
                                        &stride);
      VNCUpdateCache_SendUpdate(s.cache, &buf.b, false, u);
   }
   // The first one still replays: nothing was evicted at the exact budget.
   Buf buf;
   Mask dirty = all();
   VNCTextMap_InvalidateRegion(s.map, dirty.get());
   VNCUpdateCache_SearchAndUpdate(s.cache, &buf.b, frames[0].data(), kW * 4, dirty.get(), nullptr,
                                  nullptr);
   EXPECT_TRUE(VNCBitmask_IsEmpty(dirty.get()));
   // One more evicts the lowest-scored one (the first) and the freed set names it.
   VNCUpdateCacheUpdate *u = VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 128, 256, false, 0);
   ASSERT_NE(u, nullptr);
   EXPECT_EQ(VNCUpdateCache_ReleaseUpdate(s.cache, u), 128u * 256 * 4);
}

TEST(UpdateCache, TransientSlotLivesOneUpdate)
{
   Server s;
   const std::vector<uint8_t> a = content(7), b = content(8);
   Mask full = all();
   s.frame(a, full.get(), true);
   EXPECT_TRUE(VNCBitmask_IsEmpty(VNCUpdateCache_GetActiveBitmask(s.cache)));
   s.frame(b, full.get());
   s.frame(a, full.get());
   EXPECT_EQ(s.client.replays, 0) << "the transient update was not kept";
   // Its slot is announced freed with the next Begin.
   EXPECT_NE(s.client.beginFreed[0], 0u);
}

TEST(UpdateCache, OversizedUpdateGoesUncached)
{
   Server s(8, 65536);
   Buf buf;
   EXPECT_EQ(VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 1024, 1040, false, 0), nullptr);
   EXPECT_EQ(buf.b.used, 0u);
   EXPECT_NE(VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 1024, 1024, false, 0), nullptr);
}

TEST(UpdateCache, FullBudgetEvictsTheHeldUpdate)
{
   Server s(8, 4096);
   Buf buf;
   VNCUpdateCacheUpdate *big = VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 1024, 1024, false, 0);
   ASSERT_NE(big, nullptr);
   EXPECT_NE(big->pixels, nullptr);
   VNCUpdateCacheUpdate *small = VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 16, 16, false, 0);
   ASSERT_NE(small, nullptr);
   EXPECT_EQ(small, big) << "evicted to make room, and the unsent slot is taken again";
   EXPECT_EQ(small->stride, 64u);
   EXPECT_EQ(VNCUpdateCache_ReleaseUpdate(s.cache, small), 1024u);
}

// With back-copies (flags bit 7), a new update asks the client to copy the blocks an older slot
// holds instead of receiving them, and lives for that one update.
TEST(UpdateCache, BackCopyFromTheHoldingSlot)
{
   Server s(8, 4096, VNC_UPDATE_CACHE_ENABLED | VNC_UPDATE_CACHE_SINGLE_CLASS);
   const std::vector<uint8_t> a = content(21);
   Mask full = all();
   s.frame(a, full.get());
   Mask left = makeMask(kW, kH);
   VNCBitmask_SetXYWH(left.get(), 0, 0, 64, 64);
   Buf buf;
   VNCUpdateCacheUpdate *u = VNCUpdateCache_AllocateUpdate(s.cache, &buf.b, 128, 32, false, 0);
   ASSERT_NE(u, nullptr);
   VNCUpdateCache_FillUpdate(s.cache, u, a.data(), kW * 4, left.get());
   const uint32_t before = buf.b.used;
   VNCUpdateCache_SendUpdate(s.cache, &buf.b, true, u);
   // End, then one BackCopy from slot 0 naming its blocks 0-3, 8-11, 16-19, 24-27.
   size_t at = before;
   at += 17 + be(buf.b.data + at + 15, 2);
   ASSERT_LT(at, buf.b.used);
   const uint8_t *p = buf.b.data + at;
   EXPECT_EQ(p[12], 6);
   EXPECT_EQ(be(p + 13, 2), 0u);
   uint32_t words[1] = {};
   VNCBitmask_DeserializeMask(words, 32, p + 17, be(p + 15, 2));
   EXPECT_EQ(words[0], 0x0f0f0f0fu);
   EXPECT_EQ(at + 17 + be(p + 15, 2), buf.b.used);
   // The transient update is gone; slot 0 still holds the whole screen.
   EXPECT_EQ(VNCBitmask_PopCount(VNCUpdateCache_GetActiveBitmask(s.cache)), 32u);
   EXPECT_EQ(u->pixels, nullptr);
}

TEST(TextMapHashes, RangesFloorAndEdges)
{
   constexpr uint32_t kEdgeW = 40; // the last block column has 8 valid columns
   VNCTextMap *map = VNCTextMap_Create(kEdgeW, 16);
   std::vector<uint8_t> px((size_t)kEdgeW * 16 * 4, 255);
   px[0] = px[1] = px[2] = 250; // range 5 in block 0
   Mask m = makeMask(kEdgeW, 16);
   VNCBitmask_Set(m.get());
   const uint8_t *plane;
   uint32_t stride;
   VNCTextMap_ValidateWeakHashRegion(map, px.data(), kEdgeW * 4, m.get(), &plane, &stride);
   EXPECT_EQ(plane[0], 30) << "never measured: nothing was invalid";
   VNCTextMap_InvalidateRegion(map, m.get());
   VNCTextMap_ValidateWeakHashRegion(map, px.data(), kEdgeW * 4, m.get(), &plane, &stride);
   EXPECT_EQ(plane[0], 30) << "range 5 floors at 30";
   EXPECT_EQ(plane[1], 30) << "uniform";
   EXPECT_EQ(plane[2], 255) << "white edge block against zero columns";
   uint8_t out[3];
   VNCTextMap_GatherWeakHashes(map, m.get(), out);
   EXPECT_EQ(out[2], 255);
   VNCTextMap_Destroy(map);
}

} // namespace
