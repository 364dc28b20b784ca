// Interval sets: a generic engine that walks a source of sorted intervals against the slots of a
// target set, with union and intersection merge steps.

#include "interval.h"

#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstring>

namespace {

uint64_t lo(const Interval &x)
{
   return x.first < x.second ? x.first : x.second;
}

uint64_t hi(const Interval &x)
{
   return x.first < x.second ? x.second : x.first;
}

bool reversed(const Interval &x)
{
   return x.first > x.second;
}

Interval make(uint64_t l, uint64_t h, bool rev)
{
   return rev ? Interval{1, h, l} : Interval{1, l, h};
}

bool isArray(const Interval *set)
{
   return set->tag >= 2;
}

uint64_t slotCount(const Interval *set)
{
   return isArray(set) ? set->tag - 1 : 1;
}

uint64_t elementCount(const Interval *set)
{
   return isArray(set) ? set->tag : 1;
}

Interval &slot(Interval *set, uint64_t i)
{
   return isArray(set) ? set[1 + i] : set[0];
}

const Interval &slot(const Interval *set, uint64_t i)
{
   return isArray(set) ? set[1 + i] : set[0];
}

bool lastSlotFree(const Interval *set)
{
   return slot(set, slotCount(set) - 1).tag == 0;
}

// Slots i.. move up one place (the last one must be free) and slot i takes v.
void insertSlot(Interval *set, uint64_t i, const Interval &v)
{
   uint64_t n = slotCount(set);
   for (uint64_t j = n - 1; j > i; j--) {
      slot(set, j) = slot(set, j - 1);
   }
   slot(set, i) = v;
}

// Slot i is dropped: later slots move down and the last one becomes free.
void removeSlot(Interval *set, uint64_t i)
{
   uint64_t n = slotCount(set);
   for (uint64_t j = i; j + 1 < n; j++) {
      slot(set, j) = slot(set, j + 1);
   }
   slot(set, n - 1) = Interval{0, 0, 0};
}

// The array grows to 8 x (elements + 1) / 5 elements; a single slot becomes the first slot of
// an array.
Interval *makeRoom(Interval *set)
{
   const uint64_t oldElements = elementCount(set);
   const uint64_t newElements = 8 * (oldElements + 1) / 5;
   if (!isArray(set)) {
      Interval single = set[0];
      set = static_cast<Interval *>(UtilSafeRealloc0(set, newElements * sizeof(Interval)));
      memset(set, 0, newElements * sizeof(Interval));
      set[1] = single;
   } else {
      set = static_cast<Interval *>(UtilSafeRealloc0(set, newElements * sizeof(Interval)));
      memset(set + oldElements, 0, (newElements - oldElements) * sizeof(Interval));
   }
   set[0] = Interval{newElements, 0, 0};
   return set;
}

IntervalStep unionStep(Interval *src, Interval *set, uint64_t i)
{
   if (lo(*src) == hi(*src)) {
      return IntervalStepSource;
   }
   const uint64_t n = slotCount(set);
   if (i >= n) {
      return IntervalStepMakeRoom;
   }
   Interval &t = slot(set, i);
   if (t.tag == 0) {
      t = make(lo(*src), hi(*src), reversed(*src));
      return IntervalStepSource;
   }
   const bool same = reversed(*src) == reversed(t);
   // Intervals of one orientation merge when they touch; of the other only when they overlap.
   if (same ? hi(*src) < lo(t) : hi(*src) <= lo(t)) {
      if (!lastSlotFree(set)) {
         return IntervalStepMakeRoom;
      }
      insertSlot(set, i, make(lo(*src), hi(*src), reversed(*src)));
      return IntervalStepSource;
   }
   if (same ? lo(*src) > hi(t) : lo(*src) >= hi(t)) {
      return IntervalStepTarget;
   }
   if (same) {
      const uint64_t newLo = lo(*src) < lo(t) ? lo(*src) : lo(t);
      uint64_t newHi = hi(*src) > hi(t) ? hi(*src) : hi(t);
      const bool rev = reversed(t);
      for (uint64_t j = i + 1; j < n && slot(set, j).tag != 0 && lo(slot(set, j)) <= newHi;) {
         const Interval u = slot(set, j);
         if (reversed(u) == rev) {
            newHi = hi(u) > newHi ? hi(u) : newHi;
            removeSlot(set, j);
            continue;
         }
         if (lo(u) < newHi) {
            // An interval of the other orientation keeps its range: the source goes on past it.
            *src = make(lo(u), newHi, reversed(*src));
            slot(set, i) = make(newLo, lo(u), rev);
            return IntervalStepTarget;
         }
         break;
      }
      slot(set, i) = make(newLo, newHi, rev);
      return IntervalStepSource;
   }
   // The other orientation overlaps: the target keeps its range, the source keeps what lies
   // outside it.
   if (lo(*src) < lo(t)) {
      if (!lastSlotFree(set)) {
         return IntervalStepMakeRoom;
      }
      const uint64_t tLo = lo(t);
      const uint64_t tHi = hi(t);
      insertSlot(set, i, make(lo(*src), tLo, reversed(*src)));
      if (hi(*src) <= tHi) {
         return IntervalStepSource;
      }
      *src = make(tHi, hi(*src), reversed(*src));
      return IntervalStepTarget;
   }
   if (hi(*src) <= hi(t)) {
      return IntervalStepSource;
   }
   *src = make(hi(t), hi(*src), reversed(*src));
   return IntervalStepTarget;
}

IntervalStep siftStep(Interval *src, Interval *set, uint64_t i)
{
   if (lo(*src) == hi(*src) || i >= slotCount(set)) {
      return IntervalStepSource;
   }
   Interval &t = slot(set, i);
   if (t.tag == 0) {
      return IntervalStepSource;
   }
   if (hi(t) <= lo(*src)) {
      removeSlot(set, i);
      return IntervalStepAgain;
   }
   if (lo(t) >= hi(*src)) {
      return IntervalStepSource;
   }
   const uint64_t newLo = lo(t) > lo(*src) ? lo(t) : lo(*src);
   const bool rev = reversed(t);
   if (hi(t) > hi(*src)) {
      // The source ends inside: the remainder takes a new slot to meet the next source interval.
      if (!lastSlotFree(set)) {
         return IntervalStepMakeRoom;
      }
      const Interval remainder = make(hi(*src), hi(t), rev);
      slot(set, i) = make(newLo, hi(*src), rev);
      insertSlot(set, i + 1, remainder);
      return IntervalStepBoth;
   }
   t = make(newLo, hi(t), rev);
   return IntervalStepTarget;
}

struct SetSource {
   const Interval *set;
   uint64_t pos;
};

bool setNext(void *state, Interval *out)
{
   auto *s = static_cast<SetSource *>(state);
   if (s->set == nullptr || s->pos >= slotCount(s->set) || slot(s->set, s->pos).tag == 0) {
      return false;
   }
   *out = slot(s->set, s->pos++);
   return true;
}

bool setFirst(void *state, Interval *out)
{
   static_cast<SetSource *>(state)->pos = 0;
   return setNext(state, out);
}

struct BitSource {
   const BitVector *bv;
   uint64_t unit;
   uint64_t nextBit;
};

bool bitNext(void *state, Interval *out)
{
   auto *s = static_cast<BitSource *>(state);
   uint64_t first;
   if (!BitVector_NextBit64(s->bv, s->nextBit, true, &first)) {
      return false;
   }
   uint64_t end;
   BitVector_NextBit64(s->bv, first, false, &end);
   uint64_t l, h;
   VERIFY(!__builtin_mul_overflow(first, s->unit, &l) && !__builtin_mul_overflow(end, s->unit, &h));
   *out = Interval{1, l, h};
   s->nextBit = end;
   return true;
}

bool bitFirst(void *state, Interval *out)
{
   static_cast<BitSource *>(state)->nextBit = 0;
   return bitNext(state, out);
}

const IntervalOps kLayerOps = {setFirst, setNext, unionStep};
const IntervalOps kSiftOps = {setFirst, setNext, siftStep};
const IntervalOps kLayerBitsOps = {bitFirst, bitNext, unionStep};

} // namespace

Interval *IntervalOperate(const IntervalOps *ops, void *state, Interval *target, bool freeRest)
{
   Interval cur;
   bool have = ops->first(state, &cur);
   uint64_t i = 0;
   while (have) {
      switch (ops->merge(&cur, target, i)) {
      case IntervalStepAgain:
         break;
      case IntervalStepSource:
         have = ops->next(state, &cur);
         break;
      case IntervalStepTarget:
         i++;
         break;
      case IntervalStepBoth:
         have = ops->next(state, &cur);
         i++;
         break;
      case IntervalStepMakeRoom:
         target = makeRoom(target);
         break;
      default:
         NOT_REACHED();
      }
   }
   if (freeRest) {
      for (uint64_t j = i; j < slotCount(target); j++) {
         slot(target, j) = Interval{0, 0, 0};
      }
   }
   return target;
}

Interval *Interval_Layer(const Interval *source, Interval *target)
{
   SetSource state{source, 0};
   return IntervalOperate(&kLayerOps, &state, target, false);
}

Interval *Interval_Sift(const Interval *source, Interval *target)
{
   SetSource state{source, 0};
   return IntervalOperate(&kSiftOps, &state, target, true);
}

Interval *Interval_LayerBitVector(const BitVector *bv, uint64_t unit, Interval *target)
{
   VERIFY(unit != 0);
   BitSource state{bv, unit, 0};
   return IntervalOperate(&kLayerBitsOps, &state, target, false);
}

Interval *Interval_Coalesce(Interval *set)
{
   if (set == nullptr || !isArray(set) || slot(set, 0).tag == 0) {
      return set;
   }
   const uint64_t n = slotCount(set);
   uint64_t p = 0;
   for (uint64_t q = 1; q < n && slot(set, q).tag != 0; q++) {
      Interval &pi = slot(set, p);
      const Interval qi = slot(set, q);
      if (reversed(qi) != reversed(pi) || lo(qi) > hi(pi)) {
         slot(set, ++p) = qi;
      } else if (hi(qi) > hi(pi)) {
         pi = make(lo(pi), hi(qi), reversed(pi));
      }
   }
   for (uint64_t j = p + 1; j < n; j++) {
      slot(set, j) = Interval{0, 0, 0};
   }
   return set;
}

char *Interval_String(char *buf, size_t size, const Interval *set)
{
   if (size == 0) {
      return buf;
   }
   uint64_t inUse = 0;
   uint64_t slots = set == nullptr ? 0 : slotCount(set);
   while (inUse < slots && slot(set, inUse).tag != 0) {
      inUse++;
   }
   const uint64_t elements = set == nullptr ? 0 : elementCount(set);
   int n = Str_Snprintf(buf, size, "%luof%lu:", static_cast<unsigned long>(inUse),
                        static_cast<unsigned long>(elements));
   if (n < 0) {
      buf[0] = '\0';
      return buf;
   }
   size_t pos = static_cast<size_t>(n);
   for (uint64_t i = 0; i < slots; i++) {
      const Interval &s = slot(set, i);
      n = Str_Snprintf(buf + pos, size - pos, " %lu,%lu..%lu", static_cast<unsigned long>(s.tag),
                       static_cast<unsigned long>(s.first), static_cast<unsigned long>(s.second));
      if (n < 0) {
         // Only whole pieces are kept.
         buf[pos] = '\0';
         break;
      }
      pos += static_cast<size_t>(n);
   }
   return buf;
}
