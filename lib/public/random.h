/*
 * Random numbers: bytes from the kernel for identifiers and sequence numbers, and small fast
 * generators (PCG, Park-Miller, TT800) whose state the caller owns and does not share.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* State of Random_FastStream: the increment is odd. Seed it with Random_FastStreamSeed. */
typedef struct RandomFastStreamState {
   uint64_t state;
   uint64_t inc;
} RandomFastStreamState;

/*
 * Context of Random_Quick (a TT800 variant): 25 state words and the two running indices. Made
 * by Random_QuickSeed and freed by the caller with free().
 */
typedef struct RandomQuickState {
   uint32_t x[25];
   uint32_t i;
   uint32_t j;
} RandomQuickState;

/*
 * Fills size bytes from /dev/urandom, retrying after EINTR and short reads. False, with a log
 * line, when the source cannot be opened or read.
 */
VLK_EXPORT bool Random_Crypto(size_t size, void *buffer);

/* Hook for a failed Random_Crypto; does nothing. */
VLK_EXPORT void Random_CryptoFail(void);

/*
 * PCG-XSH-RR step on *state. The increment is derived from the state's own address, so every
 * state variable runs a stream of its own.
 */
VLK_EXPORT uint32_t Random_Fast(uint64_t *state);

/* Two Random_Fast outputs, the first in the high 32 bits. */
VLK_EXPORT uint64_t Random_Fast64(uint64_t *state);

/* PCG-XSH-RR step with the stream's stored increment. */
VLK_EXPORT uint32_t Random_FastStream(RandomFastStreamState *rs);

/* Two Random_FastStream outputs, the first in the high 32 bits. */
VLK_EXPORT uint64_t Random_FastStream64(RandomFastStreamState *rs);

/* Seeds a stream: the sequence selects the increment, initState the starting point. */
VLK_EXPORT void Random_FastStreamSeed(RandomFastStreamState *rs, uint64_t initState,
                                      uint64_t sequence);

/* Park-Miller minimal standard step: 16807 * seed mod (2^31 - 1), in 1 .. 2147483646. */
VLK_EXPORT int32_t Random_Simple(int32_t seed);

/* A new TT800 context whose 25 words are the generator's initial state XOR seed. */
VLK_EXPORT RandomQuickState *Random_QuickSeed(uint32_t seed);

/* The next TT800 output of the context. */
VLK_EXPORT uint32_t Random_Quick(RandomQuickState *rs);

VLK_EXTERN_C_END
