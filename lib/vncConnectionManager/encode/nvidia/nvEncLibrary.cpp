// The NVIDIA encode library of both interface builds: load and unload, encode sessions, the
// capability query and its dumps.

#include "nvEncLibrary.h"

#include "config.h"
#include "posix.h"
#include "vncEncodeManager.h"
#include "vncServerLinuxGL.h"

#include <dlfcn.h>

namespace {

constexpr const char *kEncodeLibraryName = "libnvidia-encode.so.1";
constexpr const char *kQueryName = "VNCEncodeRegionNvEnc_QueryCaps";
constexpr const char *kHandleName = "VNCEncodeRegionNvEncGetHandleInt";

const nvenc::Guid *const kCodecGuids[kNvEncCodecCount] = {&nvenc::kCodecH264, &nvenc::kCodecHEVC,
                                                          &nvenc::kCodecAV1};
const char *const kCodecLabels[kNvEncCodecCount] = {"H264", "HEVC", "AV1"};

// Capability queries of the table, per codec row.
struct CapsQuery {
   uint32_t capability;
   void (*store)(VNCNvEncCodecCaps &row, uint32_t value);
};
const CapsQuery kCapsQueries[] = {
    {nvenc::kCapsYUV444, [](VNCNvEncCodecCaps &r, uint32_t v) { r.supportsYUV444 = v != 0; }},
    {nvenc::kCapsTenBit, [](VNCNvEncCodecCaps &r, uint32_t v) { r.supports10Bit = v != 0; }},
    {nvenc::kCapsWidthMax, [](VNCNvEncCodecCaps &r, uint32_t v) { r.maxWidth = v; }},
    {nvenc::kCapsHeightMax, [](VNCNvEncCodecCaps &r, uint32_t v) { r.maxHeight = v; }},
    {nvenc::kCapsCustomVBV, [](VNCNvEncCodecCaps &r, uint32_t v) { r.supportsCustomVBV = v != 0; }},
};

// The preset dump: codecs, presets and tunings in the order they are logged.
struct PresetDump {
   const nvenc::Guid *preset;
   const char *label;
};
const PresetDump kCurrentPresets[] = {{&nvenc::kPresetP1, "LOW_LATENCY_P1_PRESET"},
                                      {&nvenc::kPresetP2, "LOW_LATENCY_P2_PRESET"}};
const PresetDump kLegacyPresets[] = {{&nvenc::kPresetLowLatencyHP, "LOW_LATENCY_P1_PRESET"},
                                     {&nvenc::kPresetLowLatencyDefault, "LOW_LATENCY_P2_PRESET"}};
struct TuningDump {
   uint32_t tuning;
   const char *label;
};
const TuningDump kTunings[] = {{nvenc::kTuningUltraLowLatency, "LOW_LATENCY_ULL_TUNING"},
                               {nvenc::kTuningLowLatency, "LOW_LATENCY_LL_TUNING"}};

} // namespace

const nvenc::Guid &NvEncCodecGuid(uint32_t codec)
{
   return *kCodecGuids[codec < kNvEncCodecCount ? codec : 0];
}

const char *NvEncCodecLabel(uint32_t codec)
{
   return kCodecLabels[codec < kNvEncCodecCount ? codec : 0];
}

const char *NvEncCodecLabel(const nvenc::Guid &guid)
{
   for (uint32_t i = 0; i < kNvEncCodecCount; i++) {
      if (guid == *kCodecGuids[i]) {
         return kCodecLabels[i];
      }
   }
   return "H264";
}

template <class Api> bool NvEncLibrary<Api>::load()
{
   VNCEncodeManager_LockInt("VNCEncodeRegionNvEncLoadLibrary");
   const bool loaded = loadLocked();
   VNCEncodeManager_Unlock();
   return loaded;
}

template <class Api> bool NvEncLibrary<Api>::loadLocked()
{
   if (++loadCount_ > 1) {
      return true;
   }
   library_ = Posix_Dlopen(kEncodeLibraryName, RTLD_LAZY | RTLD_GLOBAL);
   if (library_ == nullptr) {
      const char *error = dlerror();
      if (onceUnavailable_.first()) {
         NvEncLog(kNvEncLogInfo, 0, "Library \"%s\" is unavailable (%s)", kEncodeLibraryName,
                  error != nullptr ? error : "");
      }
      unload();
      return false;
   }
   if (onceLoaded_.first()) {
      NvEncLog(kNvEncLogInfo, 0, "Loaded NVIDIA SDK shared library \"%s\"", kEncodeLibraryName);
   }
   dlerror();
   void *entry = dlsym(library_, "NvEncodeAPICreateInstance");
   const char *error = dlerror();
   if (error != nullptr || entry == nullptr) {
      NvEncLog(kNvEncLogWarning, 0, "DLSYM: Failed to resolve %s: %s", "NvEncodeAPICreateInstance",
               error != nullptr ? error : "null symbol");
      unload();
      return false;
   }
   createInstance_ = reinterpret_cast<nvenc::FnCreateInstance>(entry);
   if (!nvml_.load()) {
      unload();
      return false;
   }
   return true;
}

template <class Api> void NvEncLibrary<Api>::unload()
{
   VNCEncodeManager_LockInt("VNCEncodeRegionNvEncUnloadLibrary");
   if (loadCount_ > 0 && --loadCount_ == 0) {
      if (library_ != nullptr) {
         if (onceUnloading_.first()) {
            NvEncLog(kNvEncLogInfo, 0, "Unloading NVIDIA SDK shared library \"%s\"",
                     kEncodeLibraryName);
         }
         dlclose(library_);
         library_ = nullptr;
         createInstance_ = nullptr;
      }
      nvml_.unload();
   }
   VNCEncodeManager_Unlock();
}

template <class Api> bool NvEncLibrary<Api>::complete(const nvenc::FunctionList &f)
{
   const bool presets = Api::kLegacy ? f.nvEncGetEncodePresetConfig != nullptr
                                     : f.nvEncGetEncodePresetConfigEx != nullptr;
   return presets && f.nvEncGetEncodeCaps != nullptr && f.nvEncGetEncodePresetCount != nullptr &&
          f.nvEncInitializeEncoder != nullptr && f.nvEncCreateBitstreamBuffer != nullptr &&
          f.nvEncDestroyBitstreamBuffer != nullptr && f.nvEncEncodePicture != nullptr &&
          f.nvEncLockBitstream != nullptr && f.nvEncUnlockBitstream != nullptr &&
          f.nvEncMapInputResource != nullptr && f.nvEncUnmapInputResource != nullptr &&
          f.nvEncDestroyEncoder != nullptr && f.nvEncOpenEncodeSessionEx != nullptr &&
          f.nvEncRegisterResource != nullptr && f.nvEncUnregisterResource != nullptr &&
          f.nvEncReconfigureEncoder != nullptr;
}

template <class Api>
nvenc::Handle NvEncLibrary<Api>::getHandleInt(const NvEncLogContext &log,
                                              nvenc::FunctionList &functions)
{
   functions = {};
   functions.version = Api::kFunctionListVer;
   if (log.logLevel > 8) {
      NvEncLog(kNvEncLogInfo, log.id, "Creating NvEnc instance");
   }
   nvenc::EncodeStatus status = createInstance_(&functions);
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, log.id, "%s: NvEncodeAPICreateInstance failed (%d)", kHandleName,
               status);
      return nullptr;
   }
   if (!complete(functions)) {
      NvEncLog(kNvEncLogWarning, log.id, "%s: NvEncodeAPICreateInstance left entries empty",
               kHandleName);
      return nullptr;
   }
   nvenc::OpenEncodeSessionExParams params{};
   params.version = Api::kOpenSessionVer;
   params.deviceType = nvenc::kDeviceTypeOpenGL;
   params.device = nullptr;
   params.apiVersion = Api::kApi;
   if (log.logLevel > 8) {
      NvEncLog(kNvEncLogInfo, log.id, "Opening NvEnc encode session");
   }
   nvenc::Handle session = nullptr;
   status = functions.nvEncOpenEncodeSessionEx(&params, &session);
   if (status != nvenc::kSuccess || session == nullptr) {
      NvEncLog(kNvEncLogWarning, log.id, "%s: Failed to open Encode session (%d / 0x%x)",
               kHandleName, status, static_cast<unsigned>(status));
      return nullptr;
   }
   return session;
}

template <class Api>
uint32_t NvEncLibrary<Api>::queryCap(nvenc::FnGetEncodeCaps getCaps, nvenc::Handle session,
                                     const nvenc::Guid &codec, uint32_t capability)
{
   nvenc::CapsParam param{};
   param.version = Api::kCapsParamVer;
   param.capsToQuery = capability;
   int value = 0;
   const nvenc::EncodeStatus status = getCaps(session, codec, &param, &value);
   if (status != nvenc::kSuccess) {
      NvEncLog(kNvEncLogWarning, 0, "RegEnc-NvEnc: %s: Failed to get encode caps %d (error %d).",
               "NvEncQueryCap", static_cast<int>(capability), status);
      return 0;
   }
   return static_cast<uint32_t>(value);
}

template <class Api> VNCNvEncCodecCaps NvEncLibrary<Api>::codecCaps(uint32_t codec) const
{
   if (codec >= kNvEncCodecCount || !capsQueried_.load(std::memory_order_acquire)) {
      return {};
   }
   return caps_[codec];
}

template <class Api>
bool NvEncLibrary<Api>::queryCaps(int32_t id, const VNCDynamicConfig *dynamicConfig,
                                  VNCNvEncHWCaps *out)
{
   if (!Api::kLegacy && Config_GetBool(false, "RemoteDisplay.nvencUseLegacySDK")) {
      return false;
   }
   if (!capsQueried_.load(std::memory_order_acquire)) {
      const NvEncLogContext log = {static_cast<uint32_t>(id), dynamicConfig->encoderLogLevel,
                                   dynamicConfig->nvenc.capsDumpLevel};
      if (!queryOnce(log)) {
         return false;
      }
   }
   const bool queried = capsQueried_.load(std::memory_order_acquire);
   const VNCNvEncCodecCaps h264 = codecCaps(0);
   const VNCNvEncCodecCaps hevc = codecCaps(1);
   const VNCNvEncCodecCaps av1 = codecCaps(2);
   *out = {h264.supports10Bit,  h264.supportsYUV444, hevc.supports10Bit,
           hevc.supportsYUV444, av1.supports10Bit,   av1.supportsYUV444};
   return queried;
}

template <class Api> bool NvEncLibrary<Api>::queryOnce(const NvEncLogContext &log)
{
   if (!load()) {
      return false;
   }
   runQuery(log);
   unload();
   return true;
}

// Steps of the query between load and unload: a GL context of its own, a session, the table.
template <class Api> void NvEncLibrary<Api>::runQuery(const NvEncLogContext &log)
{
   VNCServerLinux_LockGL();
   VNCServerLinuxGLCtx *context = VNCServerLinux_NewGLCtx(nullptr);
   bool current = false;
   if (context == nullptr) {
      NvEncLog(kNvEncLogWarning, log.id, "%s: Failed to create GL context", kQueryName);
   } else if (!(current = VNCServerLinux_MakeGLCurrent(context, true))) {
      NvEncLog(kNvEncLogWarning, log.id, "%s: Failed to make GL context current", kQueryName);
   }
   VNCServerLinux_UnlockGL();

   nvenc::FunctionList functions;
   nvenc::Handle session = current ? getHandleInt(log, functions) : nullptr;
   if (current && session == nullptr) {
      NvEncLog(kNvEncLogWarning, log.id, "%s: Failed to obtain NvEnc encode session handle",
               kQueryName);
   }
   if (session != nullptr) {
      if (log.logLevel > 8) {
         NvEncLog(kNvEncLogInfo, log.id, "Querying NvEnc caps");
      }
      VNCNvEncCodecCaps rows[kNvEncCodecCount] = {};
      const uint32_t codecs = Api::kLegacy ? 2 : 3;
      for (uint32_t c = 0; c < codecs; c++) {
         for (const CapsQuery &q : kCapsQueries) {
            q.store(rows[c],
                    queryCap(functions.nvEncGetEncodeCaps, session, *kCodecGuids[c], q.capability));
         }
      }
      NvEncLog(
          kNvEncLogInfo, log.id,
          "GPU caps - %s%s%s%s%s%s - H264 max (%dx%d pixels) HEVC max (%dx%d pixels) AV1 max "
          "(%dx%d pixels)",
          rows[0].supportsYUV444 ? "H264-4:4:4 " : "", rows[1].supportsYUV444 ? "HEVC-4:4:4 " : "",
          rows[2].supportsYUV444 ? "AV1-4:4:4 " : "", rows[0].supports10Bit ? "H264-10bit " : "",
          rows[1].supports10Bit ? "HEVC-10bit " : "", rows[2].supports10Bit ? "AV1-10bit " : "",
          static_cast<int>(rows[0].maxWidth), static_cast<int>(rows[0].maxHeight),
          static_cast<int>(rows[1].maxWidth), static_cast<int>(rows[1].maxHeight),
          static_cast<int>(rows[2].maxWidth), static_cast<int>(rows[2].maxHeight));
      for (uint32_t c = 0; c < codecs; c++) {
         for (const PresetDump &p : Api::kLegacy ? kLegacyPresets : kCurrentPresets) {
            for (const TuningDump &t : kTunings) {
               dumpPresetConfig(log, session, functions, *kCodecGuids[c], p.label, *p.preset,
                                t.tuning, t.label);
            }
         }
      }
      // The first of concurrent first queries fills the table and publishes the flag last;
      // once it is set the table never changes again, so readers need no lock.
      VNCEncodeManager_LockInt(kQueryName);
      if (!capsQueried_.load(std::memory_order_relaxed)) {
         for (uint32_t c = 0; c < kNvEncCodecCount; c++) {
            caps_[c] = rows[c];
         }
         capsQueried_.store(true, std::memory_order_release);
      }
      VNCEncodeManager_Unlock();
      const nvenc::EncodeStatus status = functions.nvEncDestroyEncoder(session);
      if (status != nvenc::kSuccess) {
         NvEncLog(kNvEncLogWarning, log.id,
                  "%s - Failed to destroy the NVIDIA HW encoder. Error: %d", kQueryName, status);
      }
   }

   VNCServerLinux_LockGL();
   VNCServerLinux_DestroyGLCtx(&context);
   VNCServerLinux_UnlockGL();
}

template <class Api>
void NvEncLibrary<Api>::dumpPresetConfig(const NvEncLogContext &log, nvenc::Handle session,
                                         const nvenc::FunctionList &functions,
                                         const nvenc::Guid &codec, const char *presetLabel,
                                         const nvenc::Guid &preset, uint32_t tuning,
                                         const char *tuningLabel)
{
   const char *codecLabel = NvEncCodecLabel(codec);
   nvenc::PresetConfig config{};
   config.version = Api::kPresetConfigVer;
   config.presetCfg.version = Api::kConfigVer;
   const nvenc::EncodeStatus status =
       Api::kLegacy
           ? functions.nvEncGetEncodePresetConfig(session, codec, preset, &config)
           : functions.nvEncGetEncodePresetConfigEx(session, codec, preset, tuning, &config);
   if (status != nvenc::kSuccess) {
      Warning("nvEncGetEncodePresetConfigEx(%s, %s, %s) failed: %d.\n", codecLabel, presetLabel,
              tuningLabel, status);
      return;
   }
   if (log.logLevel > 5) {
      NvEncLog(kNvEncLogInfo, log.id, "NvEnc: %s: tuning %s: preset %s. preset config ->",
               codecLabel, tuningLabel, presetLabel);
      NvEncLogPresetConfig(log.id, codec, config.presetCfg, Api::kLegacy);
   }
}

template <class Api>
void NvEncLibrary<Api>::dumpCaps(const NvEncLogContext &log, nvenc::Handle session,
                                 const nvenc::FunctionList &functions)
{
   if (log.capsDumpLevel < 9 || !onceCapsDump_.first()) {
      return;
   }
   static const uint32_t kCurrentOrder[] = {2, 1, 0};
   static const uint32_t kLegacyOrder[] = {1, 0};
   const uint32_t *order = Api::kLegacy ? kLegacyOrder : kCurrentOrder;
   const uint32_t codecs = Api::kLegacy ? 2 : 3;
   const uint32_t lastCap = Api::kLegacy ? 44 : nvenc::kCapsCount - 1;
   for (uint32_t i = 0; i < codecs; i++) {
      const uint32_t c = order[i];
      uint32_t presets = 0;
      const nvenc::EncodeStatus status =
          functions.nvEncGetEncodePresetCount(session, *kCodecGuids[c], &presets);
      if (status != nvenc::kSuccess) {
         NvEncLog(kNvEncLogWarning, log.id, "nvEncGetEncodePresetCount failed for %s (%d), skip",
                  kCodecLabels[c], status);
         continue;
      }
      NvEncLog(kNvEncLogInfo, log.id, "NVQUERY for %s", kCodecLabels[c]);
      for (uint32_t cap = 0; cap <= lastCap; cap++) {
         if (Api::kLegacy && cap == 9) {
            continue;
         }
         NvEncLog(kNvEncLogInfo, log.id, "NVQUERY: %-40s %6u", nvenc::kCapsNames[cap],
                  queryCap(functions.nvEncGetEncodeCaps, session, *kCodecGuids[c], cap));
      }
   }
}

template class NvEncLibrary<nvenc::Api12>;
template class NvEncLibrary<nvenc::Api81>;
