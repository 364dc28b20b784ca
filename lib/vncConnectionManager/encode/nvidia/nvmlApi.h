// The parts of NVIDIA's management library (NVML) that the hardware encoders call: our own
// declarations of the 17 entry points, their records and codes, with the values of NVIDIA's
// published interface.

#pragma once

#include <cstdint>

namespace nvml {

using Return = int32_t;
// NVML calls return one of these codes as an int32_t; only zero means success, so a plain truth
// test on the result would read backwards.
constexpr Return kSuccess = 0;
constexpr Return kErrNoPermission = 4;
constexpr Return kErrInsufficientSize = 7;
constexpr Return kErrDriverNotLoaded = 9;

using Device = struct DeviceOpaque *;

// Both buffer sizes include the terminating zero, so a name has room for at most 63 characters.
constexpr uint32_t kDeviceNameBufferSize = 64;
constexpr uint32_t kVersionBufferSize = 80;
constexpr uint32_t kProcessNameLimit = 127;

constexpr uint32_t kEncoderQueryH264 = 0;
constexpr uint32_t kEncoderQueryHEVC = 1;

constexpr uint32_t kVirtualizationNone = 0;
constexpr uint32_t kVirtualizationPassthrough = 1;
constexpr uint32_t kVirtualizationVgpu = 2;

// The library fills this record through a pointer, so the order and width of the fields are a
// binary contract. The amounts are in bytes.
struct Memory {
   unsigned long long total;
   unsigned long long free;
   unsigned long long used;
};

// Both values are percentages from 0 to 100, measured over the driver's last sampling period.
struct Utilization {
   unsigned int gpu;
   unsigned int memory;
};

// The 64-bit timeStamp needs 8-byte alignment, which puts four padding bytes after pid: 4 + 4 + 8
// + 4 * 4 = 32.
struct ProcessUtilizationSample {
   unsigned int pid;
   unsigned long long timeStamp;
   unsigned int smUtil;
   unsigned int memUtil;
   unsigned int encUtil;
   unsigned int decUtil;
};
// The library writes an array of these, so another size here would misplace every entry after the
// first.
static_assert(sizeof(ProcessUtilizationSample) == 32, "process sample");

// Four padding bytes follow pid here as well, giving 4 + 4 + 8 = 16 bytes per array entry.
struct ProcessInfo {
   unsigned int pid;
   unsigned long long usedGpuMemory;
};
static_assert(sizeof(ProcessInfo) == 16, "process entry");

using FnInit = Return (*)();
using FnShutdown = Return (*)();
using FnErrorString = const char *(*)(Return);
using FnDeviceGetCount = Return (*)(unsigned int *);
using FnDeviceGetHandleByIndex = Return (*)(unsigned int, Device *);
using FnDeviceGetEncoderUtilization = Return (*)(Device, unsigned int *, unsigned int *);
using FnDeviceGetEncoderCapacity = Return (*)(Device, uint32_t, unsigned int *);
using FnDeviceGetMemoryInfo = Return (*)(Device, Memory *);
using FnDeviceGetUtilizationRates = Return (*)(Device, Utilization *);
using FnDeviceGetProcessUtilization = Return (*)(Device, ProcessUtilizationSample *, unsigned int *,
                                                 unsigned long long);
using FnSystemGetProcessName = Return (*)(unsigned int, char *, unsigned int);
using FnDeviceGetRunningProcesses = Return (*)(Device, unsigned int *, ProcessInfo *);
using FnSystemGetVersion = Return (*)(char *, unsigned int);
using FnDeviceGetName = Return (*)(Device, char *, unsigned int);
using FnDeviceGetVirtualizationMode = Return (*)(Device, uint32_t *);

} // namespace nvml
