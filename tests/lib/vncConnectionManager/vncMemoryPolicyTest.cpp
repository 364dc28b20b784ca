// The allocator policy: when the environment leaves a setting to it, that the threads of a
// process under it allocate from one arena, that a freed large block raises neither threshold
// (later large blocks still go back to the system and the heap's top stays small), and that a
// release gives the pages of freed heap blocks back.

#include "vncMemoryPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VLK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VLK_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

struct EnvCase {
   VNCMemorySetting setting;
   const char *envValue;
   const char *tunables;
   bool applies;
};

TEST(VNCMemoryPolicy, LeavesAnOperatorsSettingAsItIs)
{
   const VNCMemorySetting arena = kVNCMemoryArenaMax;
   const VNCMemorySetting mmap = kVNCMemoryMmapThreshold;
   const VNCMemorySetting trim = kVNCMemoryTrimThreshold;
   const EnvCase cases[] = {
       {arena, nullptr, nullptr, true},
       {arena, "", nullptr, true},
       {arena, nullptr, "", true},
       {arena, nullptr, "glibc.malloc.tcache_count=0", true},
       {arena, nullptr, "glibc.malloc.trim_threshold=4096:glibc.malloc.mmap_threshold=4096", true},
       {arena, "4", nullptr, false},
       {arena, "4", "glibc.malloc.tcache_count=0", false},
       {arena, nullptr, "glibc.malloc.arena_max=8", false},
       {arena, nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2", false},
       // A longer name that starts with the tunable's is another tunable.
       {arena, nullptr, "glibc.malloc.arena_maxx=2", true},
       {arena, nullptr, "glibc.malloc.arena_test=2", true},
       {mmap, nullptr, nullptr, true},
       {mmap, "65536", nullptr, false},
       {mmap, nullptr, "glibc.malloc.mmap_threshold=65536", false},
       {mmap, nullptr, "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=65536", false},
       {mmap, nullptr, "glibc.malloc.trim_threshold=65536:glibc.malloc.arena_max=2", true},
       {mmap, nullptr, "glibc.malloc.mmap_max=0", true},
       {trim, nullptr, nullptr, true},
       {trim, "", "", true},
       {trim, "0", nullptr, false},
       {trim, nullptr, "glibc.malloc.trim_threshold=0", false},
       {trim, nullptr, "glibc.malloc.mmap_threshold=4096:glibc.malloc.trim_threshold=8192", false},
       {trim, nullptr, "glibc.malloc.mmap_threshold=4096", true},
       {trim, nullptr, "glibc.malloc.top_pad=0", true},
   };
   for (const EnvCase &c : cases) {
      EXPECT_EQ(c.applies, VNCMemoryPolicy_Applies(c.setting, c.envValue, c.tunables))
          << c.setting << ": " << (c.envValue ? c.envValue : "(unset)") << " / "
          << (c.tunables ? c.tunables : "(unset)");
   }
}

#ifndef VLK_SANITIZER_ALLOCATOR
// Applies the policy; false (the test is skipped) when the environment makes one of the
// settings the test needs.
bool applied(unsigned needed)
{
   const unsigned made = VNCMemoryPolicy_Apply();
   return (made & needed) == needed;
}

// The number of arenas malloc_info reports (one <heap> element each).
int arenaCount()
{
   char *text = nullptr;
   size_t size = 0;
   FILE *out = open_memstream(&text, &size);
   if (out == nullptr) {
      return -1;
   }
   malloc_info(0, out);
   fclose(out);
   int count = 0;
   for (const char *p = text; (p = strstr(p, "<heap nr=")) != nullptr; p++) {
      count++;
   }
   free(text);
   return count;
}

// Writes every page of a block, where the compiler cannot drop the block.
void *touched(size_t bytes)
{
   void *p = malloc(bytes);
   if (p != nullptr) {
      memset(p, 0x5a, bytes);
   }
   asm volatile("" : : "r"(p) : "memory");
   return p;
}

// How many of the pages wholly inside [at, at + bytes) are resident, and how many there are.
std::pair<size_t, size_t> residentPages(uintptr_t at, size_t bytes)
{
   const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
   const uintptr_t first = (at + page - 1) / page * page;
   const uintptr_t end = (at + bytes) / page * page;
   if (end <= first) {
      return {0, 0};
   }
   std::vector<unsigned char> in((end - first) / page);
   if (mincore(reinterpret_cast<void *>(first), end - first, in.data()) != 0) {
      return {0, 0};
   }
   size_t resident = 0;
   for (unsigned char v : in) {
      resident += v & 1;
   }
   return {resident, in.size()};
}
#endif

TEST(VNCMemoryPolicy, ThreadsShareOneArena)
{
#ifdef VLK_SANITIZER_ALLOCATOR
   GTEST_SKIP() << "a sanitizer's allocator has no malloc arenas";
#else
   if (!applied(kVNCMemoryArenaMax)) {
      GTEST_SKIP() << "the environment sets the arena limit";
   }
   // Threads that allocate at once, as the encoder pools do, each holding blocks while the
   // others allocate; without the limit glibc gives them arenas of their own.
   constexpr int kThreads = 8;
   constexpr int kBlocks = 200;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([] {
         std::vector<void *> blocks;
         for (int i = 0; i < kBlocks; i++) {
            blocks.push_back(malloc(4096 + 64 * i));
            memset(blocks.back(), i, 4096);
         }
         for (void *b : blocks) {
            free(b);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(static_cast<int>(kVNCMemoryArenas), arenaCount());
#endif
}

TEST(VNCMemoryPolicy, AFreedLargeBlockRaisesNoThreshold)
{
#ifdef VLK_SANITIZER_ALLOCATOR
   GTEST_SKIP() << "a sanitizer's allocator has no glibc thresholds";
#else
   if (!applied(kVNCMemoryMmapThreshold | kVNCMemoryTrimThreshold)) {
      GTEST_SKIP() << "the environment sets a threshold";
   }
   // A first full-screen update's buffer: glibc maps it on its own and, once it is freed,
   // would raise the mmap threshold to its size and the trim threshold to twice that.
   constexpr size_t kFirstUpdate = 8 << 20;
   free(touched(kFirstUpdate));

   // A block above the fixed threshold is still mapped on its own and unmapped when freed.
   constexpr size_t kLarge = 2 << 20;
   const struct mallinfo2 before = mallinfo2();
   void *large = touched(kLarge);
   ASSERT_NE(nullptr, large);
   const struct mallinfo2 during = mallinfo2();
   EXPECT_EQ(before.hblks + 1, during.hblks);
   EXPECT_GE(during.hblkhd - before.hblkhd, kLarge);
   free(large);
   EXPECT_EQ(before.hblkhd, mallinfo2().hblkhd);

   // Blocks below it come from the heap; freed, the heap's top keeps at most the trim
   // threshold (and its pad) instead of the megabytes a raised threshold would leave there.
   constexpr size_t kBlock = 64 << 10;
   constexpr int kBlocks = 64; // 4 MiB at the heap's top
   static_assert(kBlock < kVNCMemoryMmapThresholdBytes, "heap blocks");
   std::vector<void *> blocks;
   for (int i = 0; i < kBlocks; i++) {
      blocks.push_back(touched(kBlock));
      ASSERT_NE(nullptr, blocks.back());
   }
   EXPECT_EQ(before.hblks, mallinfo2().hblks);
   for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
      free(*b);
   }
   const size_t topPad = 128 << 10;
   EXPECT_LE(mallinfo2().keepcost, kVNCMemoryTrimThresholdBytes + topPad);
#endif
}

TEST(VNCMemoryPolicy, ReleaseGivesFreedHeapPagesBack)
{
#ifdef VLK_SANITIZER_ALLOCATOR
   GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks in quarantine";
#else
   applied(0);
   // A freed heap block with a live one behind it: the top cannot shrink past the live block,
   // so only a release gives the freed block's pages back.
   constexpr size_t kBlock = 96 << 10;
   static_assert(kBlock < kVNCMemoryMmapThresholdBytes, "a heap block");
   void *freed = touched(kBlock);
   void *pin = touched(64);
   ASSERT_NE(nullptr, freed);
   ASSERT_NE(nullptr, pin);
   // Its address, read only by mincore once it is freed.
   const auto at = reinterpret_cast<uintptr_t>(freed);
   const auto [residentBefore, pages] = residentPages(at, kBlock);
   ASSERT_GT(pages, 8u);
   EXPECT_EQ(pages, residentBefore);
   free(freed);
   // The block's first pages hold the allocator's own records; the rest is given back.
   VNCMemoryPolicy_Release();
   const auto [residentAfter, samePages] = residentPages(at, kBlock);
   EXPECT_EQ(pages, samePages);
   EXPECT_LE(residentAfter, 2u);
   free(pin);
#endif
}

} // namespace
