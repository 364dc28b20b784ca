// Value and rate counter primitives and the counter-set wrappers.

#include "klcPerfCounter.h"

void KlcPerfInitValueCounter(uint32_t id, KlcValueCounter *counter)
{
   counter->id = id;
   counter->value = 0;
}

uint64_t KlcPerfIncrementValueCounter(uint64_t amount, KlcValueCounter *counter)
{
   return counter->value += amount;
}

// There is no floor at zero. Callers must not take off more than the counter holds, because the
// unsigned result would wrap.
uint64_t KlcPerfDecrementValueCounter(uint64_t amount, KlcValueCounter *counter)
{
   return counter->value -= amount;
}

uint64_t KlcPerfSetValueCounter(uint64_t value, KlcValueCounter *counter)
{
   return counter->value = value;
}

uint64_t KlcPerfGetValueCounter(const KlcValueCounter *counter)
{
   return counter->value;
}

// The scale is the number of time units per unit of rate. A window of 0 means the rate is never
// recalculated and the counter only adds up. History slots at -1.0 have not been filled yet.
void KlcPerfInitRateCounter(uint32_t id, uint64_t startTime, uint64_t window, uint64_t scale,
                            KlcRateCounter *counter)
{
   *counter = KlcRateCounter{};
   counter->id = id;
   counter->window = window;
   counter->scale = scale;
   counter->windowStart = startTime;
   counter->windowEnd = startTime;
   for (double &h : counter->history) {
      h = -1.0;
   }
}

// Closes all whole windows that have passed and averages over them. With window and scale 1000,
// start 0, now 2500, base 10 and running total 50, whole is 2000 and the rate is 40 / 2.0 = 20;
// the next window starts at 2000. The window must be non-zero and at least one must have elapsed,
// or the divisions have a zero divisor.
void KlcPerfCalcRateCounter(uint64_t now, uint64_t amount, KlcRateCounter *c)
{
   uint64_t elapsed = now - c->windowStart;
   uint64_t whole = elapsed - elapsed % c->window;
   c->windowEnd = c->windowStart + whole;
   double units = static_cast<double>(whole) / static_cast<double>(c->scale);
   c->rate = static_cast<double>(c->runningTotal - c->baseTotal) / units;
   c->history[c->historyIdx] = c->rate;
   c->historyIdx = (c->historyIdx + 1) % kKlcRateHistory;
   c->windowStart = c->windowEnd;
   c->baseTotal = c->runningTotal;
   // Added after the base is taken, so the new amount counts towards the window that is now open,
   // not the one just closed.
   c->runningTotal += amount;
}

double KlcPerfIncrementRateCounter(uint64_t now, uint64_t amount, KlcRateCounter *c)
{
   // An elapsed time exactly equal to the window does not close it yet. Until it closes, the
   // returned rate is that of the last calculation.
   if (c->window != 0 && now - c->windowStart > c->window) {
      KlcPerfCalcRateCounter(now, amount, c);
   } else {
      c->runningTotal += amount;
   }
   return c->rate;
}

double KlcPerfGetRateCounter(uint64_t now, KlcRateCounter *c)
{
   if (c->window != 0 && now - c->windowStart > c->window) {
      // An amount of 0 lets a reading alone close the window, so the rate of an idle counter falls
      // to 0 instead of keeping its old value.
      KlcPerfCalcRateCounter(now, 0, c);
   }
   return c->rate;
}

void KlcPerfInitCounterSet(uint64_t startTime, KlcCounterSet *set)
{
   for (uint32_t i = 0; i < 3; i++) {
      // The pairs get ids 1 to 6, with rates odd and values even, and the single values continue
      // with 7 to 11. The set's active flag is not touched here.
      KlcPerfInitRateCounter(2 * i + 1, startTime, kKlcCounterSetWindow, kKlcCounterSetScale,
                             &set->pairs[i].rate);
      KlcPerfInitValueCounter(2 * i + 2, &set->pairs[i].value);
   }
   for (uint32_t i = 0; i < 5; i++) {
      KlcPerfInitValueCounter(7 + i, &set->values[i]);
   }
}

void KlcPerfUninitCounterSet(KlcCounterSet *) {}

// On an inactive set the counter stays unchanged and -1 is returned, so amounts reported in that
// state are not made up for later.
int64_t KlcIncrementValueCounter(const KlcCounterSet *set, uint64_t amount,
                                 KlcValueCounter *counter)
{
   return set->active ? static_cast<int64_t>(KlcPerfIncrementValueCounter(amount, counter)) : -1;
}

int64_t KlcDecrementValueCounter(const KlcCounterSet *set, uint64_t amount,
                                 KlcValueCounter *counter)
{
   return set->active ? static_cast<int64_t>(KlcPerfDecrementValueCounter(amount, counter)) : -1;
}

int64_t KlcSetValueCounter(const KlcCounterSet *set, uint64_t value, KlcValueCounter *counter)
{
   return set->active ? static_cast<int64_t>(KlcPerfSetValueCounter(value, counter)) : -1;
}

double KlcIncrementRateCounter(const KlcCounterSet *set, uint64_t now, uint64_t amount,
                               KlcRateCounter *counter)
{
   return set->active ? KlcPerfIncrementRateCounter(now, amount, counter) : -1.0;
}
