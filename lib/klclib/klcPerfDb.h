/*
 * The performance counters database: a process-wide registry kept in the main Klc instance.
 * Modules (a session, a channel feature, any user of the public API) register numbered counters
 * of three value types (u32, u64, double; ids 55 and 56 are rate counters over a ring of four
 * samples) and set, change, read or pull them on demand from the module's callback.
 * Locks: the module map's read-write lock, then the module's own.
 */
#pragma once

#include "klcPerf.h"

#include <cstdint>

struct KlcInstance;
struct KlcPerfDb;

// Status codes of the database functions.
enum : uint32_t {
   kKlcPerfOk = 0,
   kKlcPerfAlreadyRegistered = 1,
   kKlcPerfNoDatabase = 2,
   kKlcPerfNoModule = 3,
   kKlcPerfNoCounter = 4,
   kKlcPerfTypeMismatch = 5,
   kKlcPerfFailure = 6,
};

constexpr uint32_t kKlcPerfModuleCount = 256;
constexpr uint32_t kKlcPerfModuleHandleBase = 0xff00;

// Creates the database in the main instance (kept when one exists); 6 without a main instance.
uint32_t KlcPerfCountersCreateDb();
// Frees every module and the database (the instance's pointer is cleared).
void KlcPerfCountersDestroyDb(KlcInstance *instance);
// Milliseconds of the system timer.
double PerfCountersSystemTime();
// Instance-side updates for callers that hold an instance.
uint32_t KlcPerfCountersIncrementValueUint64(KlcInstance *instance, uint32_t module,
                                             uint32_t counter, uint64_t value);
uint32_t KlcPerfCountersSetValueUint32(KlcInstance *instance, uint32_t module, uint32_t counter,
                                       uint32_t value);
// Adds a rate sample (type double counters 55 and 56) at nowMs.
uint32_t KlcPerfCountersSetRateValueUint64(KlcInstance *instance, uint32_t module, uint32_t counter,
                                           uint64_t bytes, double nowMs);
