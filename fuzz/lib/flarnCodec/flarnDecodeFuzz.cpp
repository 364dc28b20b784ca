// Fuzzes the Flarn codec decoder with sequences of payloads as a connection delivers them.
// Input: chunks of [kind][length u16 LE][payload]. Kind 0 (re)creates the region from a stream
// init (size from two bytes before the payload), 1 decodes a frame, 2 modifies the slices,
// 3 resizes (size from two bytes), 4 commits the shared cache, 5 destroys the region. Regions
// share one cache slot, as the regions of a connection do; every payload is copied into an
// exact-size block so that the address sanitizer sees any read outside it.

#include "flarnDecode.h"

#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"
#include "vthread.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t kBudget = 16u << 20;
constexpr size_t kRegions = 2;

struct Decoded {
   FlarnDecodeRegion *region = nullptr;
   uint32_t width = 0, height = 0;
   std::vector<uint8_t> framebuffer;
   VNCBitmask *changed = nullptr;

   void setSize(uint32_t w, uint32_t h)
   {
      width = w;
      height = h;
      framebuffer.assign(static_cast<size_t>(w) * h * 4, 0);
      VNCBitmask_Destroy(changed);
      changed = VNCBitmask_Create(w, h, 16);
   }
   void destroy(uint64_t *budget)
   {
      FlarnDecodeRegion_DestroyContext(region, budget);
      region = nullptr;
      VNCBitmask_Destroy(changed);
      changed = nullptr;
   }
};

VNCThreadPool *slicePool()
{
   static VNCThreadPool *pool = [] {
      VThread_Init("flarnDecodeFuzz");
      VNCThreadPoolInitParams params = {"fuzzSlices", 0, 0, 0, 2};
      return VNCThreadPool_Init(&params);
   }();
   return pool;
}

uint32_t sizeFrom(uint8_t b)
{
   return 1 + b % 97;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   uint64_t budget = kBudget;
   VNCFlarnL2Cache *shared = nullptr;
   Decoded regions[kRegions];
   size_t at = 0;
   while (at + 3 <= size) {
      uint8_t kind = data[at];
      size_t len = data[at + 1] | size_t{data[at + 2]} << 8;
      at += 3;
      len = std::min(len, size - at);
      Decoded &r = regions[kind >> 7];
      uint8_t dims[2] = {0, 0};
      if ((kind & 7) == 0 || (kind & 7) == 3) {
         for (size_t i = 0; i < 2 && len > 0; i++, at++, len--) {
            dims[i] = data[at];
         }
      }
      std::vector<uint8_t> payload(data + at, data + at + len);
      at += len;
      uint32_t plen = static_cast<uint32_t>(payload.size());
      switch (kind & 7) {
      case 0:
         r.destroy(&budget);
         if (shared != nullptr && (kind & 0x40)) {
            for (Decoded &other : regions) {
               other.destroy(&budget);
            }
            VNCFlarnL2Cache_Destroy(shared);
            shared = nullptr;
         }
         r.setSize(sizeFrom(dims[0]) * 2, sizeFrom(dims[1]));
         r.region = FlarnDecodeRegion_CreateContext(r.width, r.height, kind >> 7, 3, 0, &budget,
                                                    ~uint64_t{0}, payload.data(), plen,
                                                    (kind & 0x20) ? slicePool() : nullptr,
                                                    &shared);
         break;
      case 1:
         if (r.region != nullptr) {
            FlarnDecodeRegion_Decode(r.region, r.framebuffer.data(),
                                     static_cast<int32_t>(r.width * 4), payload.data(), plen,
                                     r.changed);
         }
         break;
      case 2:
         if (r.region != nullptr) {
            FlarnDecodeRegion_ModifySlices(r.region, payload.data(), plen);
         }
         break;
      case 3:
         if (r.region != nullptr) {
            uint32_t w = sizeFrom(dims[0]) * 2, h = sizeFrom(dims[1]);
            if (FlarnDecodeRegion_Resize(r.region, w, h, payload.data(), plen) == VNC_SUCCESS) {
               r.setSize(w, h);
            }
         }
         break;
      case 4:
         if (shared != nullptr) {
            VNCFlarnL2Cache_Commit(shared);
         }
         break;
      default:
         r.destroy(&budget);
         break;
      }
   }
   for (Decoded &r : regions) {
      r.destroy(&budget);
   }
   VNCFlarnL2Cache_Destroy(shared);
   if (budget != kBudget) {
      abort();
   }
   return 0;
}
