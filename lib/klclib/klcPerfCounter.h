/*
 * Counter primitives embedded in session and channel records: value counters and windowed rate
 * counters (rate = bytes counted over the whole windows elapsed, scaled per rate unit, with a
 * history of the last 100 rates). No lock: their owners serialise them. The wrappers update a
 * counter set only while it is active.
 */
#pragma once

#include <cstdint>

struct KlcValueCounter {
   uint32_t id = 0;
   uint64_t value = 0;
};

constexpr uint32_t kKlcRateHistory = 100;

struct KlcRateCounter {
   uint32_t id = 0;
   uint64_t window = 0;
   uint64_t scale = 0;
   uint64_t baseTotal = 0;
   uint64_t runningTotal = 0;
   uint64_t windowStart = 0;
   uint64_t windowEnd = 0;
   double rate = 0;
   uint32_t historyIdx = 0;
   double history[kKlcRateHistory] = {};
};

void KlcPerfInitValueCounter(uint32_t id, KlcValueCounter *counter);
uint64_t KlcPerfIncrementValueCounter(uint64_t amount, KlcValueCounter *counter);
uint64_t KlcPerfDecrementValueCounter(uint64_t amount, KlcValueCounter *counter);
uint64_t KlcPerfSetValueCounter(uint64_t value, KlcValueCounter *counter);
uint64_t KlcPerfGetValueCounter(const KlcValueCounter *counter);
void KlcPerfInitRateCounter(uint32_t id, uint64_t startTime, uint64_t window, uint64_t scale,
                            KlcRateCounter *counter);
// Closes the window when more than one window passed since its start, then counts amount.
double KlcPerfIncrementRateCounter(uint64_t now, uint64_t amount, KlcRateCounter *counter);
double KlcPerfGetRateCounter(uint64_t now, KlcRateCounter *counter);
void KlcPerfCalcRateCounter(uint64_t now, uint64_t amount, KlcRateCounter *counter);

// Three {rate, value} pairs (ids 1-6, window and scale 1000) and five value counters (7-11).
struct KlcCounterSet {
   bool active = false;
   struct Pair {
      KlcRateCounter rate;
      KlcValueCounter value;
   } pairs[3];
   KlcValueCounter values[5];
};
constexpr uint64_t kKlcCounterSetWindow = 1000;
constexpr uint64_t kKlcCounterSetScale = 1000;

void KlcPerfInitCounterSet(uint64_t startTime, KlcCounterSet *set);
void KlcPerfUninitCounterSet(KlcCounterSet *set);

// Wrappers: -1 (or -1.0) and nothing changed while the set is inactive.
int64_t KlcIncrementValueCounter(const KlcCounterSet *set, uint64_t amount,
                                 KlcValueCounter *counter);
int64_t KlcDecrementValueCounter(const KlcCounterSet *set, uint64_t amount,
                                 KlcValueCounter *counter);
int64_t KlcSetValueCounter(const KlcCounterSet *set, uint64_t value, KlcValueCounter *counter);
double KlcIncrementRateCounter(const KlcCounterSet *set, uint64_t now, uint64_t amount,
                               KlcRateCounter *counter);
