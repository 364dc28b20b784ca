/*
 * A token bucket on the monotonic clock. It may be shared between threads: the token count
 * changes only by compare-and-swap.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Caller-owned; every field is set by TokenBucket_Init. */
typedef struct TokenBucket {
   uint64_t lastRefillMs; /* milliseconds of Hostinfo_SystemTimerNS */
   uint32_t tokens;
   uint32_t capacity;
   uint32_t intervalMs; /* milliseconds per token */
} TokenBucket;

/* A full bucket of capacity tokens, refilled one token per intervalMs, last refill now. */
VLK_EXPORT void TokenBucket_Init(TokenBucket *tb, uint32_t capacity, uint32_t intervalMs);

/* Takes n tokens: 0 when taken, otherwise the milliseconds to wait (nothing is taken). */
VLK_EXPORT uint64_t TokenBucket_Consume(TokenBucket *tb, uint32_t n);

VLK_EXTERN_C_END
