// Containers against their std:: peers: each vlk benchmark has a std twin with the same workload
// and arguments, so the pair's times give the ratio.

#include "binheap.h"
#include "bitvector.h"
#include "dynbuf.h"
#include "hashMap.h"
#include "hashTable.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Runs hash tables, a growing buffer, a bit vector and a binary heap through fixed workloads, next
// to standard containers doing the same work. Inputs come from generators with fixed seeds and are
// built before the timed loop, so both sides of a pair see identical keys or numbers. The lookup
// and scan benchmarks also fill their container beforehand and time reads alone. The others
// create, fill and release the container inside the loop, so growth and clean-up count too.
constexpr uint32_t kBuckets = 1024;
constexpr size_t kTicketBytes = 41;

std::vector<std::string> stringKeys(size_t n)
{
   std::vector<std::string> keys;
   std::mt19937 rng(1);
   for (size_t i = 0; i < n; i++) {
      // The index at the end makes each key unique even if the generator repeats a number; a
      // duplicate would leave fewer entries than the load factor asks for.
      keys.push_back("session-" + std::to_string(rng()) + "-" + std::to_string(i));
   }
   return keys;
}

// Argument: load factor (entries per bucket).
void hashTableLookup(benchmark::State &state)
{
   // With 1024 buckets, argument 8 gives 8192 keys, or eight entries per bucket on average.
   auto keys = stringKeys(kBuckets * static_cast<size_t>(state.range(0)));
   HashTable *ht = HashTable_Alloc(kBuckets, HashKeyString, nullptr);
   for (const auto &k : keys) {
      HashTable_Insert(ht, k.c_str(), nullptr);
   }
   size_t i = 0;
   for (auto _ : state) {
      void *v;
      // The index wraps, so lookups cycle through the keys in insertion order and each one is for
      // a key that was inserted.
      benchmark::DoNotOptimize(HashTable_Lookup(ht, keys[i++ % keys.size()].c_str(), &v));
   }
   HashTable_Free(ht);
}
BENCHMARK(hashTableLookup)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void stdUnorderedMapLookup(benchmark::State &state)
{
   auto keys = stringKeys(kBuckets * static_cast<size_t>(state.range(0)));
   std::unordered_map<std::string, void *> m;
   for (const auto &k : keys) {
      // The standard map rehashes to keep its default maximum load factor of 1, so here the
      // argument sets the number of entries and not the length of the chains.
      m.emplace(k, nullptr);
   }
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(m.find(keys[i++ % keys.size()]));
   }
}
BENCHMARK(stdUnorderedMapLookup)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void hashTableInsert(benchmark::State &state)
{
   auto keys = stringKeys(kBuckets * static_cast<size_t>(state.range(0)));
   for (auto _ : state) {
      HashTable *ht = HashTable_Alloc(kBuckets, HashKeyString, nullptr);
      for (const auto &k : keys) {
         HashTable_Insert(ht, k.c_str(), nullptr);
      }
      HashTable_Free(ht);
   }
   state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(hashTableInsert)->Arg(1)->Arg(8);

void stdUnorderedMapInsert(benchmark::State &state)
{
   auto keys = stringKeys(kBuckets * static_cast<size_t>(state.range(0)));
   for (auto _ : state) {
      // Declared inside the loop so that its destruction is timed, matching HashTable_Free in the
      // twin.
      std::unordered_map<std::string, void *> m;
      for (const auto &k : keys) {
         m.emplace(k, nullptr);
      }
   }
   state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(stdUnorderedMapInsert)->Arg(1)->Arg(8);

using Ticket = std::array<char, kTicketBytes>;

std::vector<Ticket> tickets(size_t n)
{
   std::vector<Ticket> out(n);
   std::mt19937 rng(2);
   for (Ticket &t : out) {
      t.fill(0);
      // Four words of 8 hex digits take 32 bytes and the terminator one more; the last 8 of the 41
      // bytes stay zero. They must have a fixed value, because the key is hashed and compared over
      // its full length in the standard map.
      snprintf(t.data(), t.size(), "%08x%08x%08x%08x", static_cast<unsigned>(rng()),
               static_cast<unsigned>(rng()), static_cast<unsigned>(rng()),
               static_cast<unsigned>(rng()));
   }
   return out;
}

void hashMapPutGet(benchmark::State &state)
{
   auto keys = tickets(static_cast<size_t>(state.range(0)));
   for (auto _ : state) {
      HashMap *map = HashMap_AllocMap(16, kTicketBytes, sizeof(uint64_t));
      uint64_t v = 1;
      for (const Ticket &t : keys) {
         HashMap_Put(map, t.data(), &v);
      }
      for (const Ticket &t : keys) {
         benchmark::DoNotOptimize(HashMap_Get(map, t.data()));
      }
      HashMap_DestroyMap(map);
   }
   // One item is a put together with a get of the same key, so the rate counts pairs, not single
   // calls.
   state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(hashMapPutGet)->Arg(64)->Arg(4096);

// The standard library has no hash for std::array, so this one views the key as characters. The
// explicit length takes in the bytes after the terminator, in step with the array's own equality.
struct TicketHash {
   size_t operator()(const Ticket &t) const
   {
      return std::hash<std::string_view>()(std::string_view(t.data(), t.size()));
   }
};

void stdUnorderedMapPutGet(benchmark::State &state)
{
   auto keys = tickets(static_cast<size_t>(state.range(0)));
   for (auto _ : state) {
      std::unordered_map<Ticket, uint64_t, TicketHash> m;
      for (const Ticket &t : keys) {
         m[t] = 1;
      }
      for (const Ticket &t : keys) {
         benchmark::DoNotOptimize(m.find(t));
      }
   }
   state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(stdUnorderedMapPutGet)->Arg(64)->Arg(4096);

// Argument: chunk size in bytes; 64 KiB appended per iteration.
void dynBufAppend(benchmark::State &state)
{
   std::string chunk(static_cast<size_t>(state.range(0)), 'x');
   // Chunk sizes must divide 65536, since the byte count below is fixed: 64 gives 1024 rounds, but
   // 100 would give 655 rounds and only 65500 bytes.
   const size_t rounds = 65536 / chunk.size();
   for (auto _ : state) {
      DynBuf b;
      // Starting from a new buffer on each pass puts the cost of growing it into the time.
      DynBuf_Init(&b);
      for (size_t i = 0; i < rounds; i++) {
         DynBuf_Append(&b, chunk.data(), chunk.size());
      }
      benchmark::DoNotOptimize(b.data);
      DynBuf_Destroy(&b);
   }
   state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(dynBufAppend)->Arg(4)->Arg(16)->Arg(64);

void stdStringAppend(benchmark::State &state)
{
   std::string chunk(static_cast<size_t>(state.range(0)), 'x');
   const size_t rounds = 65536 / chunk.size();
   for (auto _ : state) {
      std::string s;
      for (size_t i = 0; i < rounds; i++) {
         s.append(chunk);
      }
      benchmark::DoNotOptimize(s.data());
   }
   state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(stdStringAppend)->Arg(4)->Arg(16)->Arg(64);

constexpr uint32_t kScanBits = 1 << 20;

// Walks every set bit of a sparse vector (one in 200).
void bitVectorScan(benchmark::State &state)
{
   BitVector *bv = BitVector_SafeAlloc(kScanBits);
   for (uint32_t i = 0; i < kScanBits; i += 200) {
      // Sets the bit straight in its 32-bit word: bit 200 is bit 8 of word 6.
      bv->words[i / 32] |= 1u << (i % 32);
   }
   for (auto _ : state) {
      uint64_t n = 0;
      uint64_t idx = 0;
      while (BitVector_NextBit64(bv, idx, true, &idx)) {
         n++;
         // Steps past the bit just found, so that the next search begins after it. The scan counts
         // 5243 bits, from 0 to 1048400 in steps of 200, as does the standard twin.
         idx++;
      }
      benchmark::DoNotOptimize(n);
   }
   BitVector_Free(bv);
}
BENCHMARK(bitVectorScan);

void stdVectorBoolScan(benchmark::State &state)
{
   std::vector<bool> v(kScanBits);
   for (uint32_t i = 0; i < kScanBits; i += 200) {
      v[i] = true;
   }
   for (auto _ : state) {
      uint64_t n = 0;
      // Searching from it + 1 is valid because the loop condition has already ruled out the end.
      for (auto it = std::find(v.begin(), v.end(), true); it != v.end();
           it = std::find(it + 1, v.end(), true)) {
         n++;
      }
      benchmark::DoNotOptimize(n);
   }
}
BENCHMARK(stdVectorBoolScan);

// True when a is larger than b, the same order as std::greater on uint64_t: for a = 5 and b = 3 it
// returns true, so a standard queue using it gives out 3 before 5.
bool minFirst(const void *a, const void *b)
{
   return *static_cast<const uint64_t *>(b) < *static_cast<const uint64_t *>(a);
}

void binHeapPushPop(benchmark::State &state)
{
   std::mt19937_64 rng(3);
   std::vector<uint64_t> input(static_cast<size_t>(state.range(0)));
   for (auto &x : input) {
      x = rng();
   }
   for (auto _ : state) {
      std::vector<uint64_t> heap;
      // Reserving the full size keeps push_back from moving the elements while the heap is being
      // filled.
      heap.reserve(input.size());
      for (uint64_t x : input) {
         heap.push_back(x);
         // The vector owns the storage and the heap calls only rearrange it: the new element is
         // appended first, and the size passed already includes it.
         BinHeap_Push(heap.data(), heap.size(), sizeof(uint64_t), minFirst);
      }
      while (!heap.empty()) {
         // Called with the size before removal; pop_back then drops the last slot, so the order of
         // these two lines matters.
         BinHeap_Pop(heap.data(), heap.size(), sizeof(uint64_t), minFirst);
         heap.pop_back();
      }
   }
   state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(binHeapPushPop)->Arg(1024);

void stdPriorityQueuePushPop(benchmark::State &state)
{
   // The same seed and size as in the other two heap benchmarks, so all three sort the same
   // numbers.
   std::mt19937_64 rng(3);
   std::vector<uint64_t> input(static_cast<size_t>(state.range(0)));
   for (auto &x : input) {
      x = rng();
   }
   for (auto _ : state) {
      std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> q;
      for (uint64_t x : input) {
         q.push(x);
      }
      while (!q.empty()) {
         q.pop();
      }
   }
   state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(stdPriorityQueuePushPop)->Arg(1024);

// The floor that the priority function's interface sets: the same std::priority_queue calling its
// comparison through a function pointer it cannot see through, as BinHeap must.
BinHeapPriorityFn volatile opaqueMinFirst = minFirst;

// Adapts the pointer-based comparison to the form std::priority_queue expects, passing the
// addresses of the two values.
struct CallThrough {
   BinHeapPriorityFn fn;
   bool operator()(const uint64_t &a, const uint64_t &b) const { return fn(&a, &b); }
};

void stdPriorityQueueThroughPointerPushPop(benchmark::State &state)
{
   std::mt19937_64 rng(3);
   std::vector<uint64_t> input(static_cast<size_t>(state.range(0)));
   for (auto &x : input) {
      x = rng();
   }
   for (auto _ : state) {
      // The volatile pointer is read once for each queue, not once per comparison. That read is
      // enough to stop the compiler from assuming which function is called and inlining it.
      std::priority_queue<uint64_t, std::vector<uint64_t>, CallThrough> q(
          CallThrough{opaqueMinFirst});
      for (uint64_t x : input) {
         q.push(x);
      }
      while (!q.empty()) {
         q.pop();
      }
   }
   state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(stdPriorityQueueThroughPointerPushPop)->Arg(1024);

} // namespace
