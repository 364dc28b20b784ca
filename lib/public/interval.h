/*
 * Interval sets: sorted sets of 64-bit half-open intervals kept in caller-owned heap blocks of
 * fixed slots. A slot is a tag (1 in use, 0 free) and two endpoints; the interval covers the
 * range from the smaller endpoint to the larger one and is forward when the first is the smaller,
 * reversed otherwise; operations keep each interval's orientation.
 *
 * A set is a single slot (tag 0: empty; tag 1: one interval) or an array whose first element is a
 * header whose tag is the number of elements (2 or more), followed by that many minus one slots:
 * slots in use first, in ascending order of their smaller endpoint, then free ones. Operations
 * that may grow a set (with the panicking reallocation) return its new address. No lock.
 */
#pragma once

#include "bitvector.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct Interval {
   uint64_t tag;
   uint64_t first;
   uint64_t second;
} Interval;

/* What the engine does after a merge step. */
typedef enum IntervalStep {
   IntervalStepAgain = 0,    /* compare the same source interval and slot again */
   IntervalStepSource = 1,   /* advance the source */
   IntervalStepTarget = 2,   /* advance the target slot */
   IntervalStepBoth = 3,     /* advance both */
   IntervalStepMakeRoom = 4, /* grow the target, then compare again */
} IntervalStep;

/*
 * The engine's table. first and next produce the source intervals in ascending order into *out
 * (false at the end), keeping their position in state. merge compares the current source
 * interval *src (which it may cut) with slot index of the target set (index may equal the slot
 * count) and may rewrite, insert and remove target slots.
 */
typedef struct IntervalOps {
   bool (*first)(void *state, Interval *out);
   bool (*next)(void *state, Interval *out);
   IntervalStep (*merge)(Interval *src, Interval *set, uint64_t index);
} IntervalOps;

/*
 * Runs ops over the source and the target; with freeRest the target slots not reached when the
 * source runs out are freed. Returns the target's (possibly new) address.
 */
VLK_EXPORT Interval *IntervalOperate(const IntervalOps *ops, void *state, Interval *target,
                                     bool freeRest);
/* The target made the union of both sets. */
VLK_EXPORT Interval *Interval_Layer(const Interval *source, Interval *target);
/* The target made the intersection of both sets; slots left over are freed. */
VLK_EXPORT Interval *Interval_Sift(const Interval *source, Interval *target);
/*
 * The target made the union of itself and the runs of set bits of bv, a run of bits i to j - 1
 * becoming the forward interval i x unit .. j x unit (unit must not be 0).
 */
VLK_EXPORT Interval *Interval_LayerBitVector(const BitVector *bv, uint64_t unit, Interval *target);
/*
 * Merges neighbouring intervals of the same orientation that overlap or touch (an interval inside
 * an earlier one keeps the larger end); freed slots get tag 0. Null is returned as null.
 */
VLK_EXPORT Interval *Interval_Coalesce(Interval *set);
/*
 * Writes "<in use>of<elements>:" (0of0: for null) then " tag,first..second" for every slot, in
 * use or not, while whole pieces fit in size bytes. Returns buf.
 */
VLK_EXPORT char *Interval_String(char *buf, size_t size, const Interval *set);

VLK_EXTERN_C_END
