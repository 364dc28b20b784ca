// The framework's thread identifiers, printed as "0x%08lX" by its locks and log lines: per
// thread, n * (2 * p + 1) where p is the process id modulo 65536 and n counts the threads that
// asked, from 12 on. Cached in thread-local storage.
#pragma once

#include <cstdint>

using VMThreadId = uint64_t;

// The caller's identifier (never 0).
VMThreadId GetCurrentThreadId();
// True when id is the caller's identifier.
bool IsCurrentThreadId(VMThreadId id);
