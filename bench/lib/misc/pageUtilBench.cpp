// Zero-page and page-class checks against memcmp with a zero page: memory bandwidth is the limit,
// so each pair shows how close the scan comes to the library's memcmp.

#include "pageUtil.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kPages = 1024; // 4 MiB, beyond most L2 caches

struct Pages {
   std::vector<uint8_t> bytes;
   Pages() : bytes(kPages * PAGE_UTIL_PAGE_SIZE, 0) {}
   const uint8_t *page(size_t i) const { return bytes.data() + i * PAGE_UTIL_PAGE_SIZE; }
};

const uint8_t kZeroPage[PAGE_UTIL_PAGE_SIZE] = {};

void pageUtilIsZero(benchmark::State &state)
{
   Pages pages;
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(PageUtil_IsZeroPage(pages.page(i++ % kPages)));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_UTIL_PAGE_SIZE);
}
BENCHMARK(pageUtilIsZero);

void memcmpZeroPage(benchmark::State &state)
{
   Pages pages;
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(memcmp(pages.page(i++ % kPages), kZeroPage, PAGE_UTIL_PAGE_SIZE) ==
                               0);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_UTIL_PAGE_SIZE);
}
BENCHMARK(memcmpZeroPage);

// A repeated 32-bit pattern: the class scan reads the whole page, as the zero test does.
void pageUtilClassRepeat(benchmark::State &state)
{
   Pages pages;
   memset(pages.bytes.data(), 0xAB, pages.bytes.size());
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(PageUtil_GetPageClass(pages.page(i++ % kPages)));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_UTIL_PAGE_SIZE);
}
BENCHMARK(pageUtilClassRepeat);

void pageUtilClassZero(benchmark::State &state)
{
   Pages pages;
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(PageUtil_GetPageClass(pages.page(i++ % kPages)));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PAGE_UTIL_PAGE_SIZE);
}
BENCHMARK(pageUtilClassZero);

} // namespace
