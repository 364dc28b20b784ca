// What the shared cache and its first-level caches call of each other.
#pragma once

#include "vncFlarnCacheInt.h"

namespace flarncache {

// Registration slot of a first-level cache; at most 64, never next to a single cache.
uint32_t registerL1(VNCFlarnL2Cache *cache, L1Cache *l1);
void unregisterL1(VNCFlarnL2Cache *cache, L1Cache *l1);
void addL2Stats(VNCFlarnL2Cache *cache, const VNCFlarnL2CacheStats &stats);
// Places the pending blocks of every registered first-level cache (the per-frame commit).
void commitL1Caches(VNCFlarnL2Cache *cache);

} // namespace flarncache
