// Token bucket on the monotonic clock; the token count changes only by compare-and-swap.

#include "tokenBucket.h"
#include "hostinfo.h"

namespace {

uint64_t nowMs()
{
   return static_cast<uint64_t>(Hostinfo_SystemTimerNS() / 1000000);
}

} // namespace

extern "C" {

void TokenBucket_Init(TokenBucket *tb, uint32_t capacity, uint32_t intervalMs)
{
   tb->capacity = capacity;
   tb->intervalMs = intervalMs;
   __atomic_store_n(&tb->tokens, capacity, __ATOMIC_RELAXED);
   __atomic_store_n(&tb->lastRefillMs, nowMs(), __ATOMIC_RELEASE);
}

uint64_t TokenBucket_Consume(TokenBucket *tb, uint32_t n)
{
   for (;;) {
      uint32_t t = __atomic_load_n(&tb->tokens, __ATOMIC_ACQUIRE);
      uint64_t now = nowMs();
      uint64_t last = __atomic_load_n(&tb->lastRefillMs, __ATOMIC_ACQUIRE);
      uint64_t elapsed = now > last ? now - last : 0;
      uint64_t tokens;
      uint64_t refill;
      uint64_t missing = tb->capacity > t ? tb->capacity - t : 0;
      if (elapsed < static_cast<uint64_t>(tb->intervalMs) * missing) {
         // Whole tokens only; the rest of the interval carries over to the next one.
         uint64_t k = elapsed / tb->intervalMs;
         tokens = t + k;
         refill = last + k * tb->intervalMs;
      } else {
         tokens = tb->capacity;
         refill = now;
      }
      if (tokens < n) {
         return (n - tokens) * tb->intervalMs;
      }
      uint32_t expected = t;
      if (__atomic_compare_exchange_n(&tb->tokens, &expected, static_cast<uint32_t>(tokens - n),
                                      false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
         __atomic_store_n(&tb->lastRefillMs, refill, __ATOMIC_RELEASE);
         return 0;
      }
   }
}

} // extern "C"
