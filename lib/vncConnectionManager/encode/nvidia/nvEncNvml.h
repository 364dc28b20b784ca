// The NVIDIA management library (NVML) as the hardware encoders use it: opened beside the encode
// library, it inventories the GPUs, reports their memory use and answers the capacity check.
// Each encoder build owns one instance (its own handle, entry points, device count and
// once-messages); its load and unload run under the encode-manager lock, inside the build's own
// library load.
//
// Every answer of the library is outside input: names and versions are cut to their buffers,
// process lists are sized by the first answer (at most kMaxProcesses entries) and only the
// entries the second answer reports are read.

#pragma once

#include "nvEncLog.h"
#include "nvmlApi.h"

#include <cstdint>

class NvEncNvml {
 public:
   // The 17 entry points, resolved in this order.
   struct Entries {
      nvml::FnInit init;
      nvml::FnShutdown shutdown;
      nvml::FnErrorString errorString;
      nvml::FnDeviceGetCount deviceGetCount;
      nvml::FnDeviceGetHandleByIndex deviceGetHandleByIndex;
      nvml::FnDeviceGetEncoderUtilization deviceGetEncoderUtilization;
      nvml::FnDeviceGetEncoderCapacity deviceGetEncoderCapacity;
      nvml::FnDeviceGetMemoryInfo deviceGetMemoryInfo;
      nvml::FnDeviceGetUtilizationRates deviceGetUtilizationRates;
      nvml::FnDeviceGetProcessUtilization deviceGetProcessUtilization;
      nvml::FnSystemGetProcessName systemGetProcessName;
      nvml::FnDeviceGetRunningProcesses deviceGetGraphicsRunningProcesses;
      nvml::FnDeviceGetRunningProcesses deviceGetComputeRunningProcesses;
      nvml::FnSystemGetVersion systemGetDriverVersion;
      nvml::FnSystemGetVersion systemGetNVMLVersion;
      nvml::FnDeviceGetName deviceGetName;
      nvml::FnDeviceGetVirtualizationMode deviceGetVirtualizationMode;
   };

   // Longest process list read from one answer.
   static constexpr unsigned int kMaxProcesses = 4096;

   // Opens "libnvidia-ml.so.1" and starts it. True when the encode library may be used, with or
   // without NVML (absent library, missing entry points and a failing nvmlInit leave NVML closed);
   // false when the load must fail (the caller then unloads, which closes NVML too).
   bool load();
   // Starts NVML from resolved entry points: nvmlInit, the versions, the device count (asked only
   // while it is below 1) and the device inventory. Same result as load().
   bool start(const Entries &entries);
   // Shuts NVML down and closes the library when it is open.
   void unload();
   // NVML is initialised: the memory report and the capacity check work.
   bool active() const { return initialised_; }

   // Logs the memory use of every device and, at 90 % or more, the processes on it.
   void memoryInfo();
   // False only when NVML fails to answer; logs utilisation and encoder capacities.
   bool hasCapacity();

 private:
   const char *errorText(nvml::Return code) const;
   void logProcesses(nvml::Device device);
   void close();

   void *handle_ = nullptr;
   Entries entries_{};
   bool initialised_ = false;
   int32_t deviceCount_ = 0;

   NvEncOnce onceUnavailable_, onceLoaded_, onceMissing_, onceInitFailed_, onceDriverDown_,
       onceDriverVersion_, onceNvmlVersion_, onceVersions_, onceHandleFailed_, onceNoPermission_,
       onceHandleError_, onceNameFailed_, onceName_, onceModeFailed_, onceMode_[4], onceUnloading_;
};
