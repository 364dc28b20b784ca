// Basic types of the framework: time-outs are unsigned 32-bit milliseconds, INFINITE (all bits
// set, -1 as int32) means no limit; waits answer the index of the event that ended them, -1 on a
// time-out and -2 on an error.
#pragma once

#include <cstdint>

using DWORD = uint32_t;
using UINT32 = uint32_t;
using Bool = int;

constexpr DWORD INFINITE = 0xFFFFFFFFu;

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
