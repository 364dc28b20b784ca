/*
 * The Klc performance counters database, open to the display server and plug-ins. A module is
 * registered for a session (owner kind 1) or a channel's session (owner kind 0) that collects
 * counters, and holds numbered counters of one value type each; ids 55 and 56 are rate counters
 * whose value is the bytes of the last samples over their time span. A module may give a pull
 * callback that is asked for a fresh value on every read.
 *
 * Status: 0 success, 1 module already registered (its handle is returned), 2 no database,
 * 3 no such module, 4 no such counter, 5 value type mismatch, 6 other failure (no main instance,
 * no session, full map). Failed reads write 0 to the output.
 */
#pragma once

#include "klclib.h"

VLK_EXTERN_C_BEGIN

#define KLC_PERF_OWNER_CHANNEL 0u
#define KLC_PERF_OWNER_SESSION 1u

/* Asked for a new value of a counter: *error non-zero means none is available. */
typedef void (*KlcPerfPullFn)(uint32_t module, uint32_t counter, const void *currentValue,
                              uint64_t msSinceUpdate, void *newValue, void *callbackData,
                              double msSinceUpdateD, uint32_t *error);

VLK_EXPORT uint32_t KLCLIB_PerfCountersInit(uint32_t ownerKind, void *ownerHandle,
                                            const char *moduleName, KlcPerfPullFn pull,
                                            void *callbackData, uint32_t *module);
VLK_EXPORT uint32_t KLCLIB_PerfCountersUninit(uint32_t module);
VLK_EXPORT uint32_t KLCLIB_PerfCountersGetHandle(const char *moduleName, uint32_t *module);
VLK_EXPORT uint32_t KLCLIB_PerfCountersDelete(uint32_t module, uint32_t counter);

VLK_EXPORT uint32_t KLCLIB_PerfCountersInitValueUint32(uint32_t module, uint32_t counter,
                                                       uint32_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersInitValueUint64(uint32_t module, uint32_t counter,
                                                       uint64_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersInitValueDouble(uint32_t module, uint32_t counter,
                                                       double value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersSetValueUint32(uint32_t module, uint32_t counter,
                                                      uint32_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersSetValueUint64(uint32_t module, uint32_t counter,
                                                      uint64_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersSetValueDouble(uint32_t module, uint32_t counter,
                                                      double value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersIncrementValueUint32(uint32_t module, uint32_t counter,
                                                            uint32_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersIncrementValueUint64(uint32_t module, uint32_t counter,
                                                            uint64_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersIncrementValueDouble(uint32_t module, uint32_t counter,
                                                            double value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersDecrementValueUint32(uint32_t module, uint32_t counter,
                                                            uint32_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersDecrementValueUint64(uint32_t module, uint32_t counter,
                                                            uint64_t value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersDecrementValueDouble(uint32_t module, uint32_t counter,
                                                            double value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersGetValueUint32(uint32_t module, uint32_t counter,
                                                      uint32_t *value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersGetValueUint64(uint32_t module, uint32_t counter,
                                                      uint64_t *value);
VLK_EXPORT uint32_t KLCLIB_PerfCountersGetValueDouble(uint32_t module, uint32_t counter,
                                                      double *value);

VLK_EXTERN_C_END
