// The NVIDIA encode library of one interface build (Api: nvenc::Api12 or nvenc::Api81): loading
// it and NVML by a count shared by every encoder of the process, opening encode sessions on the
// current GL context, and the once-per-process capability query with its dumps.
//
// Each build keeps its own process-wide state (NvEncLibrary<Api>::instance(), defined in the
// build's own unit): load count, handles, entry points, NVML, capability table and once-messages.
// Load and unload run under the encode-manager lock; the capability table is written under it
// too and published by the caps-queried flag, which readers check first.

#pragma once

#include "nvEncLog.h"
#include "nvEncNvml.h"
#include "nvEncodeApi12.h"
#include "nvEncodeApi81.h"
#include "vncRegionEncoder.h"

#include <atomic>
#include <cstdint>

// What the query learnt of one codec.
struct VNCNvEncCodecCaps {
   uint8_t supportsYUV444;
   uint8_t supports10Bit;
   uint32_t maxWidth;
   uint32_t maxHeight;
   uint8_t supportsCustomVBV;
};

// Codec indices of the capability table and their GUIDs and labels.
constexpr uint32_t kNvEncCodecCount = 3;
const nvenc::Guid &NvEncCodecGuid(uint32_t codec);
const char *NvEncCodecLabel(uint32_t codec);
// The label of a codec GUID ("H264", "HEVC" or "AV1").
const char *NvEncCodecLabel(const nvenc::Guid &guid);

// Logs the fields of a fetched preset configuration; legacy leaves out what 8.1 lacks.
void NvEncLogPresetConfig(uint32_t id, const nvenc::Guid &codec, const nvenc::Config &config,
                          bool legacy);

template <class Api> class NvEncLibrary {
 public:
   static NvEncLibrary &instance();

   // True when NVENC is usable; each true result is balanced by one unload().
   bool load();
   void unload();

   // Fills functions and opens an encode session on the GL context current on this thread;
   // null after the failure line.
   nvenc::Handle getHandleInt(const NvEncLogContext &log, nvenc::FunctionList &functions);
   // One capability value, 0 on failure.
   uint32_t queryCap(nvenc::FnGetEncodeCaps getCaps, nvenc::Handle session,
                     const nvenc::Guid &codec, uint32_t capability);
   // The exported query: fills out and answers whether the capability table is valid.
   bool queryCaps(int32_t id, const VNCDynamicConfig *dynamicConfig, VNCNvEncHWCaps *out);
   // One query of the GPU without the table's shortcut (load, GL context, session, capabilities,
   // preset dump, unload); false when the libraries cannot be loaded. The table tells whether
   // the query succeeded.
   bool queryOnce(const NvEncLogContext &log);
   // Once per process and only at dump level 9 and above: every capability of every codec.
   void dumpCaps(const NvEncLogContext &log, nvenc::Handle session,
                 const nvenc::FunctionList &functions);
   // Fetches and logs one preset configuration.
   void dumpPresetConfig(const NvEncLogContext &log, nvenc::Handle session,
                         const nvenc::FunctionList &functions, const nvenc::Guid &codec,
                         const char *presetLabel, const nvenc::Guid &preset, uint32_t tuning,
                         const char *tuningLabel);

   // The table row of a codec; zero until a query succeeded.
   VNCNvEncCodecCaps codecCaps(uint32_t codec) const;
   // Whether every entry the encoders call is in the list.
   static bool complete(const nvenc::FunctionList &functions);
   NvEncNvml &nvml() { return nvml_; }

 private:
   NvEncLibrary() = default;
   bool loadLocked();
   void runQuery(const NvEncLogContext &log);

   int32_t loadCount_ = 0;
   void *library_ = nullptr;
   nvenc::FnCreateInstance createInstance_ = nullptr;
   NvEncNvml nvml_;
   std::atomic<bool> capsQueried_{false};
   VNCNvEncCodecCaps caps_[kNvEncCodecCount] = {};
   NvEncOnce onceUnavailable_, onceLoaded_, onceUnloading_, onceCapsDump_;
};

// Each build's state lives in that build's unit.
template <> NvEncLibrary<nvenc::Api12> &NvEncLibrary<nvenc::Api12>::instance();
template <> NvEncLibrary<nvenc::Api81> &NvEncLibrary<nvenc::Api81>::instance();

extern template class NvEncLibrary<nvenc::Api12>;
extern template class NvEncLibrary<nvenc::Api81>;
