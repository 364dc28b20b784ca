// The NVIDIA management library: loading, GPU inventory, memory report and capacity check.

#include "nvEncNvml.h"

#include "posix.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

constexpr const char *kLibraryName = "libnvidia-ml.so.1";
constexpr const char *kLoadName = "VNCEncodeRegionNvEncLoadLibrary";
constexpr const char *kCountName = "VNCEncodeRegionNvEncGetDeviceCount";
constexpr const char *kMemoryName = "VNCEncodeRegionNvEncGPUMemoryInfo";
constexpr const char *kCapacityName = "VNCEncodeRegionNvEncDoesGPUHaveCapacity";

// More devices than any machine carries: a larger answer is cut to this.
constexpr unsigned int kMaxDevices = 64;

// Looks up one entry point. A failure clears complete but does not stop the caller, so one load
// attempt names every missing function instead of only the first.
template <typename Fn> void resolve(void *handle, const char *name, Fn &slot, bool &complete)
{
   // Drops any older error, so that the dlerror() after dlsym speaks of this lookup alone.
   dlerror();
   void *p = dlsym(handle, name);
   const char *error = dlerror();
   // A lookup can give null without an error text, and a null entry point could not be called, so
   // either sign counts as missing.
   if (error != nullptr || p == nullptr) {
      NvEncLog(kNvEncLogWarning, 0, "DLSYM: Failed to resolve %s: %s", name,
               error != nullptr ? error : "null symbol");
      complete = false;
      return;
   }
   slot = reinterpret_cast<Fn>(p);
}

// Indexed by the virtualization mode that NVML answers; start() sends every mode above 3 to the
// last text.
const char *const kModeTexts[] = {
    "Bare metal GPU (NVML_GPU_VIRTUALIZATION_MODE_NONE)",
    "PCI Passthrough GPU (NVML_GPU_VIRTUALIZATION_MODE_PASSTHROUGH)",
    "vGPU (NVML_GPU_VIRTUALIZATION_MODE_VGPU)",
    "Host GPU (the hypervisor's own context sees it)",
};

// An answer's text, cut to the buffer it was written into.
void terminate(char *buffer, size_t size)
{
   // Overwrites the last byte whatever it held, so size must be at least 1.
   buffer[size - 1] = '\0';
}

} // namespace

// Resolves everything into a local table and passes it to start() only when it is complete, so a
// partly filled table never reaches entries_ from here.
bool NvEncNvml::load()
{
   void *handle = Posix_Dlopen(kLibraryName, RTLD_LAZY | RTLD_GLOBAL);
   if (handle == nullptr) {
      const char *error = dlerror();
      if (onceUnavailable_.first()) {
         NvEncLog(kNvEncLogInfo, 0, "Library \"%s\" is unavailable (%s)", kLibraryName,
                  error != nullptr ? error : "");
      }
      // NVML is optional. initialised_ stays false on this path, so memoryInfo() does nothing and
      // hasCapacity() answers true.
      return true;
   }
   if (onceLoaded_.first()) {
      NvEncLog(kNvEncLogInfo, 0, "Loaded NVIDIA SDK shared library \"%s\"", kLibraryName);
   }
   Entries e{};
   bool complete = true;
   resolve(handle, "nvmlInit", e.init, complete);
   resolve(handle, "nvmlShutdown", e.shutdown, complete);
   resolve(handle, "nvmlErrorString", e.errorString, complete);
   resolve(handle, "nvmlDeviceGetCount", e.deviceGetCount, complete);
   resolve(handle, "nvmlDeviceGetHandleByIndex", e.deviceGetHandleByIndex, complete);
   resolve(handle, "nvmlDeviceGetEncoderUtilization", e.deviceGetEncoderUtilization, complete);
   resolve(handle, "nvmlDeviceGetEncoderCapacity", e.deviceGetEncoderCapacity, complete);
   resolve(handle, "nvmlDeviceGetMemoryInfo", e.deviceGetMemoryInfo, complete);
   resolve(handle, "nvmlDeviceGetUtilizationRates", e.deviceGetUtilizationRates, complete);
   resolve(handle, "nvmlDeviceGetProcessUtilization", e.deviceGetProcessUtilization, complete);
   resolve(handle, "nvmlSystemGetProcessName", e.systemGetProcessName, complete);
   resolve(handle, "nvmlDeviceGetGraphicsRunningProcesses", e.deviceGetGraphicsRunningProcesses,
           complete);
   resolve(handle, "nvmlDeviceGetComputeRunningProcesses", e.deviceGetComputeRunningProcesses,
           complete);
   resolve(handle, "nvmlSystemGetDriverVersion", e.systemGetDriverVersion, complete);
   resolve(handle, "nvmlSystemGetNVMLVersion", e.systemGetNVMLVersion, complete);
   resolve(handle, "nvmlDeviceGetName", e.deviceGetName, complete);
   resolve(handle, "nvmlDeviceGetVirtualizationMode", e.deviceGetVirtualizationMode, complete);
   if (!complete) {
      if (onceMissing_.first()) {
         NvEncLog(kNvEncLogWarning, 0, "Some NVIDIA nvml functions unavailable, unloading");
      }
      // handle_ is not set yet, so the local handle must be closed here; a later unload() finds
      // nothing to close.
      dlclose(handle);
      return true;
   }
   // From here the object owns the handle: start() closes it when nvmlInit fails, and unload()
   // closes it in the other cases.
   handle_ = handle;
   return start(e);
}

// A failing nvmlInit still gives true, because encoding can go on without NVML. Once NVML is
// initialised, a failure to get the versions, a device count, a handle or a name gives false and
// leaves the library open, so the caller must follow with unload() to balance nvmlInit.
bool NvEncNvml::start(const Entries &entries)
{
   entries_ = entries;
   nvml::Return r = entries_.init();
   if (r != nvml::kSuccess) {
      if (onceInitFailed_.first()) {
         NvEncLog(kNvEncLogWarning, 0, "%s: Failed to initialize NVML (error %d). %s", kLoadName, r,
                  errorText(r));
      }
      // This hint has its own flag, so it still appears when an earlier failure with another cause
      // has used up the general message.
      if (r == nvml::kErrDriverNotLoaded && onceDriverDown_.first()) {
         NvEncLog(kNvEncLogWarning, 0,
                  "Failed to communicate with the NVIDIA driver. Check if the NVIDIA driver is "
                  "running using nvidia-smi and reinstall the driver if necessary.");
      }
      // Comes after the messages, because errorText() calls into the library. There is no
      // nvmlShutdown here, as there was no successful init to balance.
      close();
      return true;
   }
   // Set before the queries below, so that unload() after a false result still calls nvmlShutdown.
   initialised_ = true;

   char driver[nvml::kVersionBufferSize] = "";
   char version[nvml::kVersionBufferSize] = "";
   r = entries_.systemGetDriverVersion(driver, sizeof driver);
   terminate(driver, sizeof driver);
   if (r != nvml::kSuccess) {
      if (onceDriverVersion_.first()) {
         NvEncLog(kNvEncLogWarning, 0, "%s: Failed to query driver version (error %d). %s",
                  kLoadName, r, errorText(r));
      }
      return false;
   }
   r = entries_.systemGetNVMLVersion(version, sizeof version);
   terminate(version, sizeof version);
   if (r != nvml::kSuccess) {
      if (onceNvmlVersion_.first()) {
         NvEncLog(kNvEncLogWarning, 0, "%s: Failed to query NVML version (error %d). %s", kLoadName,
                  r, errorText(r));
      }
      return false;
   }
   if (onceVersions_.first()) {
      NvEncLog(kNvEncLogInfo, 0, "%s: Driver version: %s - NVML version: %s", kLoadName, driver,
               version);
   }

   // close() leaves deviceCount_ alone, so the count survives an unload and a reload asks again
   // only while no device has been found.
   if (deviceCount_ < 1) {
      unsigned int count = 0;
      r = entries_.deviceGetCount(&count);
      if (r != nvml::kSuccess) {
         NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get device count (error %d). %s", kCountName,
                  r, errorText(r));
         // The failed call may have written something to count; with 0 the load ends in the branch
         // for no device below.
         count = 0;
      }
      // Cut before the cast, so the value fits int32_t: an answer of 100 becomes 64.
      deviceCount_ = static_cast<int32_t>(std::min(count, kMaxDevices));
   }
   if (deviceCount_ < 1) {
      NvEncLog(kNvEncLogInfo, 0, "%s: No GPU device detected.", kCountName);
      return false;
   }
   NvEncLog(kNvEncLogInfo, 0, "%s: detected %u devices.", kCountName,
            static_cast<unsigned>(deviceCount_));

   // A missing permission or an unreadable virtualization mode only moves on to the next device;
   // any other handle error or a failed name query fails the whole load.
   for (int32_t i = 0; i < deviceCount_; i++) {
      nvml::Device device = nullptr;
      r = entries_.deviceGetHandleByIndex(static_cast<unsigned>(i), &device);
      if (r != nvml::kSuccess) {
         if (onceHandleFailed_.first()) {
            NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get device index for %d (error %d). %s",
                     kLoadName, i, r, errorText(r));
         }
         // A device that this process may not open is skipped, so one restricted GPU does not keep
         // the others from being used.
         if (r == nvml::kErrNoPermission) {
            if (onceNoPermission_.first()) {
               NvEncLog(kNvEncLogWarning, 0,
                        "%s: insufficient permission to acquire device %d handle, skipping",
                        kLoadName, i);
            }
            continue;
         }
         if (onceHandleError_.first()) {
            NvEncLog(kNvEncLogWarning, 0, "%s: error getting device %d handle", kLoadName, i);
         }
         return false;
      }
      char name[nvml::kDeviceNameBufferSize] = "";
      r = entries_.deviceGetName(device, name, sizeof name);
      terminate(name, sizeof name);
      if (r != nvml::kSuccess) {
         if (onceNameFailed_.first()) {
            NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get device name (error %d). %s", kLoadName,
                     r, errorText(r));
         }
         return false;
      }
      // One flag serves all devices, so only the first name read is logged, while each mode text
      // below has a flag of its own.
      if (onceName_.first()) {
         NvEncLog(kNvEncLogInfo, 0, "%s: NVIDIA %s", kLoadName, name);
      }
      uint32_t mode = 0;
      r = entries_.deviceGetVirtualizationMode(device, &mode);
      if (r != nvml::kSuccess) {
         if (onceModeFailed_.first()) {
            NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get virtualization mode (error %d). %s",
                     kLoadName, r, errorText(r));
         }
         continue;
      }
      // Modes 0 to 2 pick their own entry and anything from 3 up shares the last, which keeps the
      // index inside both four-entry arrays.
      const uint32_t slot = std::min<uint32_t>(mode, 3);
      if (onceMode_[slot].first()) {
         NvEncLog(kNvEncLogInfo, 0, "%s", kModeTexts[slot]);
      }
   }
   return true;
}

// Undoes load() in reverse order: nvmlShutdown while the library is still open, then the close.
// With NVML already closed, it only resets fields.
void NvEncNvml::unload()
{
   if (initialised_) {
      const nvml::Return r = entries_.shutdown();
      if (r != nvml::kSuccess) {
         // The error text comes from the library itself, so it has to be fetched before close()
         // below.
         NvEncLog(kNvEncLogWarning, 0, "Failed to shutdown NVML (error %d). %s", r, errorText(r));
      }
      initialised_ = false;
   }
   // The handle is tested first, so an unload with nothing open does not use up the single
   // message.
   if (handle_ != nullptr && onceUnloading_.first()) {
      NvEncLog(kNvEncLogInfo, 0, "Unloading NVIDIA SDK shared library \"%s\"", kLibraryName);
   }
   close();
}

// Closes the library without calling nvmlShutdown, which is why unload() does that beforehand and
// start() comes here directly after a failed init. The device count and the once-flags are kept.
void NvEncNvml::close()
{
   if (handle_ != nullptr) {
      dlclose(handle_);
      handle_ = nullptr;
   }
   // After dlclose these pointers may lead to unmapped code. Once cleared, errorText() falls back
   // to an empty text.
   entries_ = {};
   initialised_ = false;
}

// Never returns null, so callers can pass the result straight to %s, even after entries_ has been
// cleared.
const char *NvEncNvml::errorText(nvml::Return code) const
{
   const char *text = entries_.errorString != nullptr ? entries_.errorString(code) : nullptr;
   return text != nullptr ? text : "";
}

// Has no result to give, so a failure on one device is logged and the report goes on with the
// next.
void NvEncNvml::memoryInfo()
{
   if (!initialised_) {
      return;
   }
   for (int32_t i = 0; i < deviceCount_; i++) {
      // Handles are asked for anew on each pass, since start() stores none of them.
      nvml::Device device = nullptr;
      nvml::Return r = entries_.deviceGetHandleByIndex(static_cast<unsigned>(i), &device);
      if (r != nvml::kSuccess) {
         NvEncLog(kNvEncLogWarning, 0, "%s: nvmlDeviceGetHandleByIndex failed (error %d). %s",
                  kMemoryName, r, errorText(r));
         if (r == nvml::kErrNoPermission) {
            NvEncLog(kNvEncLogWarning, 0,
                     "%s: insufficient permission to acquire device %d handle, skipping",
                     kMemoryName, i);
         } else {
            NvEncLog(kNvEncLogWarning, 0, "%s: error getting device %d handle", kMemoryName, i);
         }
         continue;
      }
      nvml::Memory memory{};
      r = entries_.deviceGetMemoryInfo(device, &memory);
      if (r != nvml::kSuccess) {
         NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get memory info (error %d). %s", kMemoryName,
                  r, errorText(r));
         continue;
      }
      // A total of 0 counts as 0 %, which avoids dividing by zero. With 6 of 8 GiB used the result
      // is 75.0, too low for the process list below.
      const float percent = memory.total != 0 ? static_cast<float>(memory.used) /
                                                    static_cast<float>(memory.total) * 100.0f
                                              : 0.0f;
      // The shift by 20 turns bytes into MiB: 8589934592 becomes 8192.
      NvEncLog(kNvEncLogInfo, 0,
               "GPU Memory - Total (MiB): %llu Free: %llu Used: %llu Percentage used %.2f%%",
               memory.total >> 20, memory.free >> 20, memory.used >> 20,
               static_cast<double>(percent));
      // Listing the processes takes up to six more list queries and one name query per process, so
      // only a nearly full device gets it.
      if (percent >= 90.0f) {
         logProcesses(device);
      }
   }
}

namespace {

// One process list in two answers: the count, then at most that many entries. False after the
// failure line of the step.
template <typename Entry, typename Ask>
bool readList(std::vector<Entry> &entries, const char *what, const char *(*text)(void *, int),
              void *textData, Ask ask)
{
   // A null list with a count of 0 asks for the size alone.
   unsigned int count = 0;
   nvml::Return r = ask(nullptr, &count);
   // An insufficient size is the normal answer to the sizing call when there are entries to fetch,
   // so it does not count as a failure.
   if (r != nvml::kSuccess && r != nvml::kErrInsufficientSize) {
      NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get %s 1/2 (error %d). %s", kMemoryName, what, r,
               text(textData, r));
      return false;
   }
   // Bounds the allocation whatever count the library claims.
   count = std::min(count, NvEncNvml::kMaxProcesses);
   entries.assign(count, Entry{});
   if (count == 0) {
      return true;
   }
   // Goes in as the capacity and comes back as the number of entries; count keeps the capacity for
   // the cut below.
   unsigned int got = count;
   r = ask(entries.data(), &got);
   // The list can grow between the two calls. An insufficient size is then a real failure, and
   // there is no second try.
   if (r != nvml::kSuccess) {
      NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get %s 2/2 (error %d). %s", kMemoryName, what, r,
               text(textData, r));
      return false;
   }
   // Keeps only the entries reported: with room for 10 and an answer of 7, 7 remain. The minimum
   // stops an answer above the capacity from growing the list with entries that were never filled.
   entries.resize(std::min(got, count));
   return true;
}

} // namespace

// Joins three lists by process id. The utilization samples drive the loop, while the compute and
// graphics lists add the memory and the type, so a process without a sample is not logged. If one
// list fails, the lists after it are not asked for and no process is logged.
void NvEncNvml::logProcesses(nvml::Device device)
{
   // Captures nothing, so it converts to the plain function pointer that readList() takes; the
   // object travels in self instead.
   auto text = [](void *self, int code) { return static_cast<NvEncNvml *>(self)->errorText(code); };
   std::vector<nvml::ProcessUtilizationSample> samples;
   std::vector<nvml::ProcessInfo> graphics;
   std::vector<nvml::ProcessInfo> compute;
   // The small lambdas even out the argument order: the utilization call takes the list before the
   // count, the two process calls take the count first.
   if (!readList(samples, "process utilization", text, this,
                 [&](nvml::ProcessUtilizationSample *p, unsigned int *n) {
                    return entries_.deviceGetProcessUtilization(device, p, n, 0);
                 }) ||
       !readList(graphics, "graphic processes info", text, this,
                 [&](nvml::ProcessInfo *p, unsigned int *n) {
                    return entries_.deviceGetGraphicsRunningProcesses(device, n, p);
                 }) ||
       !readList(compute, "compute processes info", text, this,
                 [&](nvml::ProcessInfo *p, unsigned int *n) {
                    return entries_.deviceGetComputeRunningProcesses(device, n, p);
                 })) {
      return;
   }
   // The result points into the list, so the vectors must not change while the loop below uses it.
   auto find = [](const std::vector<nvml::ProcessInfo> &list, unsigned int pid) {
      auto it = std::find_if(list.begin(), list.end(),
                             [pid](const nvml::ProcessInfo &p) { return p.pid == pid; });
      return it != list.end() ? &*it : nullptr;
   };
   for (const nvml::ProcessUtilizationSample &s : samples) {
      if (s.pid == 0) {
         continue;
      }
      const nvml::ProcessInfo *c = find(compute, s.pid);
      const nvml::ProcessInfo *g = find(graphics, s.pid);
      // A process in both lists is reported with its compute entry; the two memory figures are not
      // added up.
      const nvml::ProcessInfo *m = c != nullptr ? c : g;
      const unsigned long long mib = m != nullptr ? m->usedGpuMemory >> 20 : 0;
      // A process in both lists shows CG, and the space before the lone G puts it under the G of
      // CG.
      const char *type = c != nullptr ? (g != nullptr ? "CG" : "C") : (g != nullptr ? " G" : "");
      // One byte longer than the limit given to the library, so terminate() cuts nothing from a
      // name of full length.
      char name[nvml::kProcessNameLimit + 1] = "";
      // The process may have ended since the lists were taken; its line is still logged, with an
      // empty name.
      if (entries_.systemGetProcessName(s.pid, name, nvml::kProcessNameLimit) != nvml::kSuccess) {
         name[0] = '\0';
      }
      terminate(name, sizeof name);
      // The memory is printed as an int, so it is cut to INT_MAX first: an answer with all 64 bits
      // set is 2^44 - 1 MiB after the shift and prints as 2147483647.
      NvEncLog(kNvEncLogInfo, 0,
               "%s:\tPID: %6u Type: %-4s Proc: %-40s Memory: %4d MiB - 3D/ComputeUtil: %3u "
               "FBMemUtil: %3u EncUtil: %3u DecUtil: %3u",
               kMemoryName, s.pid, type, name,
               static_cast<int>(std::min<unsigned long long>(mib, INT_MAX)), s.smUtil, s.memUtil,
               s.encUtil, s.decUtil);
   }
}

// The figures are logged but not compared with a limit, so a device that reports 0 % encoder
// capacity still gives true.
bool NvEncNvml::hasCapacity()
{
   if (!initialised_) {
      // Without NVML there is nothing to ask, and its absence must not keep the encoder from being
      // used.
      return true;
   }
   memoryInfo();
   for (int32_t i = 0; i < deviceCount_; i++) {
      nvml::Device device = nullptr;
      nvml::Return r = entries_.deviceGetHandleByIndex(static_cast<unsigned>(i), &device);
      if (r != nvml::kSuccess) {
         NvEncLog(kNvEncLogWarning, 0, "%s: nvmlDeviceGetHandleByIndex failed (error %d). %s",
                  kCapacityName, r, errorText(r));
         // Skipped devices do not count against the answer: if every device is skipped, the result
         // is true.
         if (r == nvml::kErrNoPermission) {
            NvEncLog(kNvEncLogWarning, 0,
                     "%s: insufficient permission to acquire device %d handle, skipping",
                     kCapacityName, i);
            continue;
         }
         NvEncLog(kNvEncLogWarning, 0, "%s: error getting device %d handle", kCapacityName, i);
         return false;
      }
      unsigned int encoder = 0;
      unsigned int period = 0;
      nvml::Utilization rates{};
      unsigned int h264 = 0;
      unsigned int hevc = 0;
      const char *failed = nullptr;
      // The chain stops at the first failing query and leaves its code in r and its label in
      // failed, so the one warning below serves all four.
      if ((r = entries_.deviceGetEncoderUtilization(device, &encoder, &period)) != nvml::kSuccess) {
         failed = "encoder utilization";
      } else if ((r = entries_.deviceGetUtilizationRates(device, &rates)) != nvml::kSuccess) {
         failed = "utilization rates";
      } else if ((r = entries_.deviceGetEncoderCapacity(device, nvml::kEncoderQueryH264, &h264)) !=
                 nvml::kSuccess) {
         failed = "H.264 encoder capacity";
      } else if ((r = entries_.deviceGetEncoderCapacity(device, nvml::kEncoderQueryHEVC, &hevc)) !=
                 nvml::kSuccess) {
         failed = "HEVC encoder capacity";
      }
      if (failed != nullptr) {
         NvEncLog(kNvEncLogWarning, 0, "%s: Failed to get %s (error %d). %s", kCapacityName, failed,
                  r, errorText(r));
         // Ends the whole check, so the devices after this one are not queried.
         return false;
      }
      NvEncLog(kNvEncLogInfo, 0,
               "%s: device %d - Utilization Rates - GPU: %3u%% Memory: %3u%% Encoder: %3u%%",
               kCapacityName, i, rates.gpu, rates.memory, encoder);
      NvEncLog(kNvEncLogInfo, 0, "%s: device %d - Encoder capacity - H.264: %u%% HEVC: %u%%",
               kCapacityName, i, h264, hevc);
   }
   return true;
}
