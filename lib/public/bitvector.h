/*
 * BitVector: a bit set whose size is fixed at allocation and changed by resizing. Bit i is bit
 * (i mod 32) of 32-bit word i / 32; users test, set and clear single bits directly on the words.
 * Bits of the last word at and above numBits are don't-care: operations that read whole words
 * mask them, and resizing clears them before they come into range. At most BitVector_MaxSize()
 * bits. No lock: users guard their vectors.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct BitVector {
   uint64_t numBits;
   uint32_t numWords; /* (numBits + 31) / 32 */
   uint32_t words[];
} BitVector;

/* A new vector of numBits clear bits; null when it cannot be allocated or is too large. */
VLK_EXPORT BitVector *BitVector_Alloc(uint64_t numBits);
/* BitVector_Alloc stopping the process ("VERIFY file:line") on failure. */
VLK_EXPORT BitVector *BitVector_SafeAlloc(uint64_t numBits);
/* An exact copy, or null. */
VLK_EXPORT BitVector *BitVector_Duplicate(const BitVector *bv);
/* BitVector_Duplicate stopping the process ("VERIFY file:line") on failure. */
VLK_EXPORT BitVector *BitVector_SafeDuplicate(const BitVector *bv);
/*
 * Resizes *bv to numBits, reallocating when the word count changes (new words clear, *bv
 * updated); bits that come into range are clear. False with the vector unchanged on failure.
 */
VLK_EXPORT bool BitVector_Resize(BitVector **bv, uint64_t numBits);
/* Frees the vector; null is ignored. */
VLK_EXPORT void BitVector_Free(BitVector *bv);
/* The largest supported size: 2147483647 bits. */
VLK_EXPORT uint64_t BitVector_MaxSize(void);

/* Number of set bits below numBits (vectors of at least one bit). */
VLK_EXPORT uint64_t BitVector_NumBitsSet(const BitVector *bv);
/* Whether every bit below numBits is clear, or set (vectors of at least one bit). */
VLK_EXPORT bool BitVector_IsZero(const BitVector *bv);
VLK_EXPORT bool BitVector_IsOne(const BitVector *bv);
/* Inverts every word. */
VLK_EXPORT void BitVector_Not(BitVector *bv);

/*
 * The first index at or after start whose bit is value: true and *index below numBits; false
 * with *index = numBits when there is none.
 */
VLK_EXPORT bool BitVector_NextBit64(const BitVector *bv, uint64_t start, bool value,
                                    uint64_t *index);
/*
 * The last index strictly below start whose bit is value; false with *index = numBits when there
 * is none or start exceeds numBits.
 */
VLK_EXPORT bool BitVector_PrevBit64(const BitVector *bv, uint64_t start, bool value,
                                    uint64_t *index);
/*
 * The next run of bits equal to value at or after start: its first index and length (up to the
 * next bit of the other value, or numBits). False with *length 0 when there is none.
 */
VLK_EXPORT bool BitVector_NextExtent64(const BitVector *bv, uint64_t start, bool value,
                                       uint64_t *extStart, uint64_t *length);
/* The same with 32-bit indexes. */
VLK_EXPORT bool BitVector_NextBit(const BitVector *bv, uint32_t start, bool value, uint32_t *index);
VLK_EXPORT bool BitVector_PrevBit(const BitVector *bv, uint32_t start, bool value, uint32_t *index);
VLK_EXPORT bool BitVector_NextExtent(const BitVector *bv, uint32_t start, bool value,
                                     uint32_t *extStart, uint32_t *length);
/*
 * The value of bit index (below numBits) in *value and the length of the run of equal bits that
 * begins there, which is also returned.
 */
VLK_EXPORT uint32_t BitVector_GetExtent(const BitVector *bv, uint32_t index, bool *value,
                                        uint32_t *length);
/*
 * Gives the count bits from first (inside the vector) the value; returns the change in the number
 * of set bits (positive when setting, negative when clearing).
 */
VLK_EXPORT int64_t BitVector_SetExtent(BitVector *bv, uint32_t first, uint32_t count, bool value);
/* Sets the count bits from first (inside the vector), whole words at a time. */
VLK_EXPORT void BitVector_SetExtentFast(BitVector *bv, uint32_t first, uint32_t count);

/* dst |= src over the words both have; src bits at or above its numBits are not carried. */
VLK_EXPORT void BitVector_Or(const BitVector *src, BitVector *dst);
/* dst &= src over the words both have; dst words beyond src's are cleared. */
VLK_EXPORT void BitVector_And(const BitVector *src, BitVector *dst);
/* BitVector_Or, answering the number of bits that were clear in dst and set in src. */
VLK_EXPORT uint64_t BitVector_Merge(const BitVector *src, BitVector *dst);
/*
 * ORs src bit i into dst bit offset + i for every such position inside dst's words; bits that
 * would land beyond them are dropped.
 */
VLK_EXPORT void BitVector_MergeAtOffset(const BitVector *src, BitVector *dst, uint64_t offset);

VLK_EXTERN_C_END
