// The allocator policy: when the environment leaves the arena limit to it, and that the
// threads of a process under it allocate from one arena.

#include "vncMemoryPolicy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>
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
   const char *arenaMax;
   const char *tunables;
   bool applies;
};

TEST(VNCMemoryPolicy, LeavesAnOperatorsLimitAsItIs)
{
   const EnvCase cases[] = {
       {nullptr, nullptr, true},
       {"", nullptr, true},
       {nullptr, "", true},
       {nullptr, "glibc.malloc.tcache_count=0", true},
       {nullptr, "glibc.malloc.trim_threshold=4096:glibc.malloc.mmap_threshold=4096", true},
       {"4", nullptr, false},
       {"4", "glibc.malloc.tcache_count=0", false},
       {nullptr, "glibc.malloc.arena_max=8", false},
       {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2", false},
   };
   for (const EnvCase &c : cases) {
      EXPECT_EQ(c.applies, VNCMemoryPolicy_Applies(c.arenaMax, c.tunables))
          << (c.arenaMax ? c.arenaMax : "(unset)") << " / "
          << (c.tunables ? c.tunables : "(unset)");
   }
}

#ifndef VLK_SANITIZER_ALLOCATOR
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
#endif

TEST(VNCMemoryPolicy, ThreadsShareOneArena)
{
#ifdef VLK_SANITIZER_ALLOCATOR
   GTEST_SKIP() << "a sanitizer's allocator has no malloc arenas";
#else
   if (!VNCMemoryPolicy_Applies(getenv("MALLOC_ARENA_MAX"), getenv("GLIBC_TUNABLES"))) {
      GTEST_SKIP() << "the environment sets the arena limit";
   }
   ASSERT_TRUE(VNCMemoryPolicy_Apply());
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
   EXPECT_EQ(static_cast<int>(kVNCMemoryArenaMax), arenaCount());
#endif
}

} // namespace
