// A stand-in of NVIDIA's encode library "libnvidia-encode.so.1" that serves the interface
// versions 12.0 and 8.1. Every entry point checks the version words of its records for the
// interface the function list was made for, logs the call and follows the script:
//
//   "apis": ["12.0", "8.1"]           versions NvEncodeAPICreateInstance accepts (default both)
//   "caps": {"h264": {"33": 1, ...}}  capability values per codec ("h264", "hevc", "av1")
//   "nullSession": true               nvEncOpenEncodeSessionEx answers success and no session
//   "avgQP": [..], "satd": [..]       per picture (the last one repeats); avgQP defaults to the
//                                     maximum P QP of the rate control in force
//   "lockSize": n, "lockNull": true   what nvEncLockBitstream claims about the picture
//   "fail": [...]                     failures, see fakeScript.h
//
// Registered textures are read back with glGetTexImage on the GL context current at the encode
// call, converted to YUV and encoded with libx264, so the bitstream is a real H.264 stream.

#include "fakeScript.h"
#include "nvEncodeApi12.h"
#include "nvEncodeApi81.h"

#include <GL/gl.h>
#include <GL/glx.h>

extern "C" {
#include <x264.h>
}

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using nvenc::EncodeStatus;
using nvenc::Guid;

// Library name passed with each log entry this library writes, from load to unload.
const char *kLib = "nvenc";

// Eight zero-padded digits, so 12 becomes "0x0000000c". That is ten characters and a terminator,
// which fit the 16-byte buffer.
std::string hex(uint32_t v)
{
   char text[16];
   snprintf(text, sizeof text, "0x%08x", v);
   return text;
}

// The result is logged and also forms part of the script key in capValue, so renaming a codec here
// changes which "caps" entries are found.
const char *codecName(const Guid &g)
{
   return g == nvenc::kCodecH264   ? "h264"
          : g == nvenc::kCodecHEVC ? "hevc"
          : g == nvenc::kCodecAV1  ? "av1"
                                   : "unknown";
}

// Compares the GUID with each table entry by value and returns a short name for the log. A GUID
// that is not in the table logs as "none" and is not an error here; add an entry when a test has
// to recognise a new one.
const char *guidName(const Guid &g)
{
   struct Named {
      const Guid *guid;
      const char *name;
   };
   static const Named kNames[] = {
       {&nvenc::kPresetP1, "P1"},
       {&nvenc::kPresetP2, "P2"},
       {&nvenc::kPresetLowLatencyHP, "LowLatencyHP"},
       {&nvenc::kPresetLowLatencyDefault, "LowLatencyDefault"},
       {&nvenc::kProfileH264Baseline, "H264Baseline"},
       {&nvenc::kProfileH264High444, "H264High444"},
       {&nvenc::kProfileHEVCMain, "HEVCMain"},
       {&nvenc::kProfileHEVCMain10, "HEVCMain10"},
       {&nvenc::kProfileHEVCFormatRangeExt, "HEVCFormatRangeExt"},
       {&nvenc::kCodecH264, "h264"},
       {&nvenc::kCodecHEVC, "hevc"},
       {&nvenc::kCodecAV1, "av1"},
   };
   for (const Named &n : kNames) {
      if (g == *n.guid) {
         return n.name;
      }
   }
   return "none";
}

// A texture known to a session. Its address serves as both the registered and the mapped handle.
// The size is the one the caller stated; encodePicture asks GL for the real one.
struct Registration {
   uint32_t texture;
   uint32_t target;
   uint32_t width;
   uint32_t height;
   // Set by mapInput and cleared by unmapInput. Encoding and unmapping both require it.
   bool mapped = false;
};

// An output buffer whose address is the caller's handle. Each encoded picture replaces the data
// and the two statistics, so a pointer obtained from lockBitstream is good only until the next
// picture goes into the same buffer or the buffer is destroyed.
struct Bitstream {
   std::vector<uint8_t> data;
   uint32_t avgQP = 0;
   uint32_t satd = 0;
   bool locked = false;
};

// State behind one encoder handle. It owns the registrations, bitstreams and x264 encoder, which
// destroyEncoder releases. The pictures counter is the zero-based index into the per-picture
// script lists and also the timestamp given to x264.
struct Session {
   std::string api;
   bool initialized = false;
   nvenc::InitializeParams init{};
   nvenc::Config config{};
   x264_t *x264 = nullptr;
   int chroma = 1;
   uint32_t pictures = 0;
   std::set<Registration *> registrations;
   std::set<Bitstream *> bitstreams;
};

// Guards gSessions and the registration and bitstream sets inside the sessions. It is not
// recursive, and session() locks it too, so an entry point must call session() before taking its
// own guard or it would block on itself.
std::mutex gMutex;
std::set<Session *> gSessions;

// Common exit of the entry points: adds the final status to the collected fields, writes the log
// entry and hands the status back, so rejected calls are logged as well as successful ones.
EncodeStatus finish(const char *call, EncodeStatus status, Json::Value fields)
{
   if (!fields.isObject()) {
      fields = Json::Value(Json::objectValue);
   }
   fields["status"] = status;
   fake::logCall(kLib, call, fields);
   return status;
}

// The scripted failure of the call, or a version mismatch, or 0.
EncodeStatus check(const char *call, Json::Value &fields, uint32_t got, uint32_t want)
{
   fields["version"] = hex(got);
   // A wrong version word wins over a scripted failure, which is then not consulted. The expected
   // word is logged beside the received one to make the mismatch readable.
   if (got != want) {
      fields["badVersion"] = hex(want);
      return nvenc::kErrInvalidVersion;
   }
   return fake::failure(call);
}

// Turns a caller's handle into a session by looking its address up in the live set, without
// dereferencing it. Null and already destroyed handles therefore give nullptr, which the callers
// report as an error status.
Session *session(void *handle)
{
   std::lock_guard<std::mutex> guard(gMutex);
   auto *s = static_cast<Session *>(handle);
   return gSessions.count(s) != 0 ? s : nullptr;
}

// Picks the script value for a picture. With "avgQP": [20, 30], picture 0 gets 20, picture 1 gets
// 30 and picture 5 still gets 30. A missing, non-array or empty list gives the fallback; ruling
// out the empty list also keeps size() - 1 from wrapping.
Json::Int64 perPicture(const char *key, uint32_t index, Json::Int64 fallback)
{
   const Json::Value list = fake::script()[key];
   if (!list.isArray() || list.empty()) {
      return fallback;
   }
   return list[std::min<Json::ArrayIndex>(index, list.size() - 1)].asInt64();
}

// Builds a key such as "caps.h264.33" and lets the script override a built-in default. A codec
// that is neither H.264 nor HEVC uses the third row.
uint32_t capValue(const Guid &codec, uint32_t cap)
{
   static const uint32_t kDefaults[3][5] = {
       // YUV444, 10-bit, width, height, custom VBV
       {1, 0, 4096, 4096, 1},
       {1, 1, 8192, 8192, 1},
       {0, 1, 8192, 8192, 1},
   };
   const int row = codec == nvenc::kCodecH264 ? 0 : codec == nvenc::kCodecHEVC ? 1 : 2;
   uint32_t fallback = 0;
   switch (cap) {
   case nvenc::kCapsYUV444:
      fallback = kDefaults[row][0];
      break;
   case nvenc::kCapsTenBit:
      fallback = kDefaults[row][1];
      break;
   case nvenc::kCapsWidthMax:
      fallback = kDefaults[row][2];
      break;
   case nvenc::kCapsHeightMax:
      fallback = kDefaults[row][3];
      break;
   case nvenc::kCapsCustomVBV:
      fallback = kDefaults[row][4];
      break;
   default:
      // Capabilities without a default answer with a number derived from their own, so 50 would
      // give 150. Different unlisted queries thus stay distinguishable in the log.
      fallback = cap + 100;
   }
   return static_cast<uint32_t>(
       fake::number(std::string("caps.") + codecName(codec) + "." + std::to_string(cap), fallback));
}

// BT.601 (or BT.709) conversion of RGBA rows, limited or full range as the session says.
void toYUV(const std::vector<uint8_t> &rgba, int w, int h, int chroma, bool bt709, bool full,
           std::vector<uint8_t> &planes)
{
   // Limited range puts black at 16 and white at 16 + 219 = 235, with chroma spanning 224 steps
   // around 128. Full range uses 0 to 255 for luma.
   const double yScale = full ? 255 : 219, yOffset = full ? 0 : 16, cScale = full ? 255 : 224;
   // Chroma value 3 keeps full-size colour planes; otherwise each is halved both ways. A 1920 x
   // 1080 picture then needs 2073600 + 2 * 518400 = 3110400 bytes, stored as Y, U, V without
   // padding. encodePicture computes its plane pointers from the same layout, so the two must
   // change together.
   const int cw = chroma == 3 ? w : w / 2;
   const int ch = chroma == 3 ? h : h / 2;
   planes.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0);
   uint8_t *y = planes.data();
   uint8_t *u = y + static_cast<size_t>(w) * h;
   uint8_t *v = u + static_cast<size_t>(cw) * ch;
   // Green takes the remainder, so the weights add up to 1 and a grey pixel has luma equal to its
   // components. Its colour differences are then zero and chroma lands on 128.
   const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
   auto at = [&](int x, int yy, int c) { return rgba[(static_cast<size_t>(yy) * w + x) * 4 + c]; };
   for (int yy = 0; yy < h; yy++) {
      for (int x = 0; x < w; x++) {
         const double r = at(x, yy, 0), g = at(x, yy, 1), b = at(x, yy, 2);
         // Adding 0.5 before the truncating cast rounds to nearest. Grey 128 in limited range
         // gives 16 + 219 * 128 / 255 = 125.93, stored as 126. The clamp comes first, so the
         // largest sum is 255.5, which still truncates to 255.
         y[yy * w + x] = static_cast<uint8_t>(
             std::clamp(yOffset + yScale * (kr * r + kg * g + kb * b) / 255, 0.0, 255.0) + 0.5);
      }
   }
   for (int yy = 0; yy < ch; yy++) {
      for (int x = 0; x < cw; x++) {
         double r = 0, g = 0, b = 0;
         // With halved chroma, each sample averages a 2 x 2 block of pixels; with full chroma the
         // block is a single pixel and the average changes nothing.
         const int step = chroma == 3 ? 1 : 2;
         for (int dy = 0; dy < step; dy++) {
            for (int dx = 0; dx < step; dx++) {
               r += at(x * step + dx, yy * step + dy, 0);
               g += at(x * step + dx, yy * step + dy, 1);
               b += at(x * step + dx, yy * step + dy, 2);
            }
         }
         const double n = step * step;
         r /= n, g /= n, b /= n;
         const double luma = kr * r + kg * g + kb * b;
         // The divisors scale both differences to -127.5..127.5. Pure blue in BT.601 has luma
         // 29.07, so cb is (255 - 29.07) / 1.772 = 127.5, which becomes 128 + 112 = 240 in limited
         // range.
         const double cb = (b - luma) / (2 * (1 - kb)), cr = (r - luma) / (2 * (1 - kr));
         u[yy * cw + x] =
             static_cast<uint8_t>(std::clamp(128 + cScale * cb / 255, 0.0, 255.0) + 0.5);
         v[yy * cw + x] =
             static_cast<uint8_t>(std::clamp(128 + cScale * cr / 255, 0.0, 255.0) + 0.5);
      }
   }
}

// The H.264 encoder of a session, opened at the first picture with the session's settings.
x264_t *openX264(Session &s)
{
   // Stays null for AV1, whose configuration is not read for colour description here; the x264
   // defaults then apply.
   const nvenc::VuiParameters *vui = nullptr;
   if (s.init.encodeGUID == nvenc::kCodecH264) {
      s.chroma = static_cast<int>(s.config.encodeCodecConfig.h264Config.chromaFormatIDC);
      vui = &s.config.encodeCodecConfig.h264Config.h264VUIParameters;
   } else if (s.init.encodeGUID == nvenc::kCodecHEVC) {
      s.chroma = static_cast<int>(s.config.encodeCodecConfig.hevcConfig.chromaFormatIDC);
      vui = &s.config.encodeCodecConfig.hevcConfig.hevcVUIParameters;
   } else {
      s.chroma = static_cast<int>(s.config.encodeCodecConfig.av1Config.chromaFormatIDC);
   }
   // Reduces the setting to the two layouts supported here: 3 stays 3, and anything else, 0
   // included, becomes 1. toYUV and encodePicture rely on this value, so it has to be settled
   // before the first conversion.
   s.chroma = s.chroma == 3 ? 3 : 1;
   x264_param_t p;
   // Fills the whole parameter struct, so it must come before the individual settings. The
   // zerolatency tuning makes x264 return each picture from the call that submitted it, which
   // encodePicture needs because it stores the result at once.
   x264_param_default_preset(&p, "ultrafast", "zerolatency");
   p.i_width = static_cast<int>(s.init.encodeWidth);
   p.i_height = static_cast<int>(s.init.encodeHeight);
   p.i_csp = s.chroma == 3 ? X264_CSP_I444 : X264_CSP_I420;
   // A frame rate left at zero becomes 1, so neither part of the fraction handed to x264 is zero.
   p.i_fps_num = std::max<uint32_t>(s.init.frameRateNum, 1);
   p.i_fps_den = std::max<uint32_t>(s.init.frameRateDen, 1);
   p.i_threads = 1;
   // Start codes and repeated parameter sets put everything a decoder needs into the picture data
   // itself; no separate header call is made.
   p.b_annexb = 1;
   p.b_repeat_headers = 1;
   p.i_log_level = X264_LOG_NONE;
   // No periodic key frames are inserted after the first picture.
   p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
   // The stream is coded at a constant quantiser whatever rate control the caller asked for. The
   // average QP reported by lockBitstream comes from the script or the configured maximum, not
   // from x264.
   p.rc.i_rc_method = X264_RC_CQP;
   p.rc.i_qp_constant = 18;
   if (vui != nullptr && vui->colourDescriptionPresentFlag) {
      p.vui.i_colorprim = static_cast<int>(vui->colourPrimaries);
      p.vui.i_transfer = static_cast<int>(vui->transferCharacteristics);
      p.vui.i_colmatrix = static_cast<int>(vui->colourMatrix);
   }
   if (vui != nullptr && vui->videoSignalTypePresentFlag) {
      p.vui.b_fullrange = static_cast<int>(vui->videoFullRangeFlag);
   }
   // Applied last because it restricts the settings already made to what the profile allows. The
   // 4:4:4 layout needs the high444 profile.
   x264_param_apply_profile(&p, s.chroma == 3 ? "high444" : "baseline");
   // May return null. encodePicture then answers with a generic error and tries to open again at
   // the next picture, as the session pointer is still null.
   return x264_encoder_open(&p);
}

// Flattens the rate control settings for the log. Shared by initialize and reconfigure, so entries
// of both can be compared key by key. The QP arrays are ordered P, B, intra.
Json::Value rcFields(const nvenc::RcParams &rc)
{
   Json::Value f(Json::objectValue);
   f["rcVersion"] = hex(rc.version);
   f["rateControlMode"] = rc.rateControlMode;
   f["averageBitRate"] = rc.averageBitRate;
   f["maxBitRate"] = rc.maxBitRate;
   f["vbvBufferSize"] = rc.vbvBufferSize;
   f["enableMinQP"] = rc.enableMinQP;
   f["enableMaxQP"] = rc.enableMaxQP;
   f["minQP"] = Json::Value(Json::arrayValue);
   f["maxQP"] = Json::Value(Json::arrayValue);
   for (uint32_t v : {rc.minQP.interP, rc.minQP.interB, rc.minQP.intra}) {
      f["minQP"].append(v);
   }
   for (uint32_t v : {rc.maxQP.interP, rc.maxQP.interB, rc.maxQP.intra}) {
      f["maxQP"].append(v);
   }
   f["qpMapMode"] = rc.qpMapMode;
   f["multiPass"] = rc.multiPass;
   return f;
}

// The entry points for one interface version. Api supplies the version words to check against, so
// each instantiation accepts just the records of its own interface, while sessions and handles are
// common to all. Calls that take no versioned record ask for the scripted failure directly. Most
// parameters are logged even when the call is rejected.
template <class Api> struct Entries {
   static EncodeStatus openSessionEx(nvenc::OpenEncodeSessionExParams *p, nvenc::Handle *handle)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = check("nvEncOpenEncodeSessionEx", f, p->version, Api::kOpenSessionVer);
      f["deviceType"] = p->deviceType;
      f["apiVersion"] = hex(p->apiVersion);
      f["device"] = p->device != nullptr;
      // The device must be OpenGL and the requested API version must be the one of this function
      // list; a version word that is right for the record alone is not enough.
      if (status == 0 &&
          (p->deviceType != nvenc::kDeviceTypeOpenGL || p->apiVersion != Api::kApi)) {
         status = nvenc::kErrInvalidParam;
      }
      if (status == 0) {
         // Success with a null handle. A caller that goes on to use it gets an invalid pointer
         // error from calls such as getEncodeCaps, because null is not in the live set.
         if (fake::script()["nullSession"].asBool()) {
            *handle = nullptr;
         } else {
            auto *s = new Session();
            s->api = std::to_string(Api::kMajor) + "." + std::to_string(Api::kMinor);
            std::lock_guard<std::mutex> guard(gMutex);
            // The session has to be in the set before its address is used as a handle, since
            // session() recognises nothing else.
            gSessions.insert(s);
            *handle = s;
         }
      }
      return finish("nvEncOpenEncodeSessionEx", status, f);
   }

   static EncodeStatus getEncodeCaps(nvenc::Handle h, Guid codec, nvenc::CapsParam *p, int *value)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = check("nvEncGetEncodeCaps", f, p->version, Api::kCapsParamVer);
      f["codec"] = codecName(codec);
      f["cap"] = p->capsToQuery;
      if (status == 0 && session(h) == nullptr) {
         status = nvenc::kErrInvalidPtr;
      }
      // The output value is written on success only; after an error the caller's variable keeps
      // what it had.
      if (status == 0) {
         *value = static_cast<int>(capValue(codec, p->capsToQuery));
         f["value"] = *value;
      }
      return finish("nvEncGetEncodeCaps", status, f);
   }

   static EncodeStatus getPresetCount(nvenc::Handle h, Guid codec, uint32_t *count)
   {
      Json::Value f(Json::objectValue);
      f["codec"] = codecName(codec);
      EncodeStatus status = fake::failure("nvEncGetEncodePresetCount");
      if (status == 0 && session(h) == nullptr) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         *count = 7;
      }
      return finish("nvEncGetEncodePresetCount", status, f);
   }

   // Writes the defaults of a preset into a zeroed configuration. They depend on the codec and the
   // script, not on the preset or tuning requested, which are merely logged.
   static void fillPreset(const Guid &codec, nvenc::Config &c)
   {
      c.gopLength = static_cast<uint32_t>(fake::number("preset.gopLength", nvenc::kInfiniteGop));
      c.frameIntervalP = static_cast<int32_t>(fake::number("preset.frameIntervalP", 1));
      c.mvPrecision = 3;
      // initialize rejects a configuration whose nested rate control version is wrong. Setting it
      // here lets a caller pass the preset configuration back with its own changes.
      c.rcParams.version = Api::kRcParamsVer;
      c.rcParams.rateControlMode = nvenc::kRcCBR;
      c.rcParams.averageBitRate = 5000000;
      c.rcParams.maxBitRate = 5000000;
      c.rcParams.vbvBufferSize = static_cast<uint32_t>(fake::number("preset.vbvBufferSize", 83333));
      c.rcParams.enableAQ = static_cast<uint32_t>(fake::number("preset.enableAQ", 0));
      c.rcParams.enableLookahead = 0;
      c.rcParams.aqStrength = 0;
      if (codec == nvenc::kCodecH264) {
         c.encodeCodecConfig.h264Config.idrPeriod = nvenc::kInfiniteGop;
         c.encodeCodecConfig.h264Config.maxNumRefFrames = 0;
         c.encodeCodecConfig.h264Config.chromaFormatIDC = 1;
      } else if (codec == nvenc::kCodecHEVC) {
         c.encodeCodecConfig.hevcConfig.idrPeriod = nvenc::kInfiniteGop;
         c.encodeCodecConfig.hevcConfig.chromaFormatIDC = 1;
      } else {
         c.encodeCodecConfig.av1Config.idrPeriod = nvenc::kInfiniteGop;
         c.encodeCodecConfig.av1Config.chromaFormatIDC = 1;
      }
   }

   // Shared body of the two preset queries. Tuning is a signed 64-bit value so that -1 can mean
   // "not part of this call" while every 32-bit tuning value, 0 included, is still logged.
   static EncodeStatus presetConfig(const char *call, nvenc::Handle h, const Guid &codec,
                                    const Guid &preset, int64_t tuning, nvenc::PresetConfig *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = check(call, f, p->version, Api::kPresetConfigVer);
      f["configVersion"] = hex(p->presetCfg.version);
      // The outer record and the configuration nested in it carry separate version words, and both
      // have to match.
      if (status == 0 && p->presetCfg.version != Api::kConfigVer) {
         status = nvenc::kErrInvalidVersion;
      }
      f["codec"] = codecName(codec);
      f["preset"] = guidName(preset);
      if (tuning >= 0) {
         f["tuning"] = static_cast<Json::Int64>(tuning);
      }
      if (status == 0 && session(h) == nullptr) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         // Clearing the configuration also wipes its version word, so it is saved and put back;
         // the caller gets a record that still passes the check in initialize.
         const uint32_t version = p->presetCfg.version;
         p->presetCfg = {};
         p->presetCfg.version = version;
         fillPreset(codec, p->presetCfg);
      }
      return finish(call, status, f);
   }

   static EncodeStatus getPresetConfig(nvenc::Handle h, Guid codec, Guid preset,
                                       nvenc::PresetConfig *p)
   {
      return presetConfig("nvEncGetEncodePresetConfig", h, codec, preset, -1, p);
   }

   static EncodeStatus getPresetConfigEx(nvenc::Handle h, Guid codec, Guid preset, uint32_t tuning,
                                         nvenc::PresetConfig *p)
   {
      return presetConfig("nvEncGetEncodePresetConfigEx", h, codec, preset, tuning, p);
   }

   static EncodeStatus initialize(nvenc::Handle h, nvenc::InitializeParams *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status =
          check("nvEncInitializeEncoder", f, p->version, Api::kInitializeParamsVer);
      Session *s = session(h);
      if (status == 0 && (s == nullptr || p->encodeConfig == nullptr)) {
         status = nvenc::kErrInvalidPtr;
      }
      // Logged whether or not the call will succeed, so a test can see what was asked for. Only a
      // missing configuration leaves these fields out.
      if (p->encodeConfig != nullptr) {
         const nvenc::Config &c = *p->encodeConfig;
         f["configVersion"] = hex(c.version);
         if (status == 0 &&
             (c.version != Api::kConfigVer || c.rcParams.version != Api::kRcParamsVer)) {
            status = nvenc::kErrInvalidVersion;
         }
         f["codec"] = codecName(p->encodeGUID);
         f["preset"] = guidName(p->presetGUID);
         f["profile"] = guidName(c.profileGUID);
         f["width"] = p->encodeWidth;
         f["height"] = p->encodeHeight;
         f["darWidth"] = p->darWidth;
         f["darHeight"] = p->darHeight;
         f["maxWidth"] = p->maxEncodeWidth;
         f["maxHeight"] = p->maxEncodeHeight;
         f["frameRateNum"] = p->frameRateNum;
         f["frameRateDen"] = p->frameRateDen;
         f["async"] = p->enableEncodeAsync;
         f["ptd"] = p->enablePTD;
         f["tuning"] = p->tuningInfo;
         f["gopLength"] = c.gopLength;
         f["rc"] = rcFields(c.rcParams);
         // H.264 and HEVC share one layout for colour signalling, logged in a single place below.
         // AV1 has its own members, written under the same keys where the meaning matches, such as
         // "primaries" and "matrix".
         const nvenc::VuiParameters *vui = nullptr;
         if (p->encodeGUID == nvenc::kCodecH264) {
            const nvenc::ConfigH264 &x = c.encodeCodecConfig.h264Config;
            f["idrPeriod"] = x.idrPeriod;
            f["maxRef"] = x.maxNumRefFrames;
            f["sliceMode"] = x.sliceMode;
            f["sliceModeData"] = x.sliceModeData;
            f["chroma"] = x.chromaFormatIDC;
            f["deblock"] = x.disableDeblockingFilterIDC;
            f["entropy"] = x.entropyCodingMode;
            vui = &x.h264VUIParameters;
         } else if (p->encodeGUID == nvenc::kCodecHEVC) {
            const nvenc::ConfigHEVC &x = c.encodeCodecConfig.hevcConfig;
            f["idrPeriod"] = x.idrPeriod;
            f["maxRef"] = x.maxNumRefFramesInDPB;
            f["sliceMode"] = x.sliceMode;
            f["sliceModeData"] = x.sliceModeData;
            f["chroma"] = x.chromaFormatIDC;
            f["bitDepthMinus8"] = x.pixelBitDepthMinus8;
            vui = &x.hevcVUIParameters;
         } else {
            const nvenc::ConfigAV1 &x = c.encodeCodecConfig.av1Config;
            f["idrPeriod"] = x.idrPeriod;
            f["maxRef"] = x.maxNumRefFramesInDPB;
            f["chroma"] = x.chromaFormatIDC;
            f["bitDepthMinus8"] = x.pixelBitDepthMinus8;
            f["fullRange"] = x.colorRange;
            f["primaries"] = x.colorPrimaries;
            f["transfer"] = x.transferCharacteristics;
            f["matrix"] = x.matrixCoefficients;
         }
         if (vui != nullptr) {
            f["signalType"] = vui->videoSignalTypePresentFlag;
            f["videoFormat"] = vui->videoFormat;
            f["fullRange"] = vui->videoFullRangeFlag;
            f["colourDescription"] = vui->colourDescriptionPresentFlag;
            f["primaries"] = vui->colourPrimaries;
            f["transfer"] = vui->transferCharacteristics;
            f["matrix"] = vui->colourMatrix;
            f["restriction"] = vui->bitstreamRestrictionFlag;
         }
      }
      if (status == 0) {
         s->init = *p;
         s->config = *p->encodeConfig;
         // The copied parameters still point at the caller's configuration, which may be gone
         // after this call. The pointer is redirected to the session's own copy.
         s->init.encodeConfig = &s->config;
         s->initialized = true;
      }
      return finish("nvEncInitializeEncoder", status, f);
   }

   static EncodeStatus createBitstream(nvenc::Handle h, nvenc::CreateBitstreamBuffer *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status =
          check("nvEncCreateBitstreamBuffer", f, p->version, Api::kCreateBitstreamBufferVer);
      Session *s = session(h);
      if (status == 0 && s == nullptr) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         // The buffer starts empty and is filled by encodePicture. It stays in the session's set
         // until it is destroyed, alone or with the session.
         auto *b = new Bitstream();
         std::lock_guard<std::mutex> guard(gMutex);
         s->bitstreams.insert(b);
         p->bitstreamBuffer = b;
      }
      return finish("nvEncCreateBitstreamBuffer", status, f);
   }

   static EncodeStatus destroyBitstream(nvenc::Handle h, void *buffer)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = fake::failure("nvEncDestroyBitstreamBuffer");
      Session *s = session(h);
      auto *b = static_cast<Bitstream *>(buffer);
      std::lock_guard<std::mutex> guard(gMutex);
      // Membership is tested by address before anything is read through the pointer, so an unknown
      // or already destroyed buffer yields an error. Removal from the set precedes the delete.
      if (status == 0 && (s == nullptr || s->bitstreams.count(b) == 0)) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         s->bitstreams.erase(b);
         delete b;
      }
      return finish("nvEncDestroyBitstreamBuffer", status, f);
   }

   static EncodeStatus registerResource(nvenc::Handle h, nvenc::RegisterResource *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status =
          check("nvEncRegisterResource", f, p->version, Api::kRegisterResourceVer);
      Session *s = session(h);
      const auto *tex = static_cast<const nvenc::InputResourceOpenGLTex *>(p->resourceToRegister);
      f["resourceType"] = p->resourceType;
      f["width"] = p->width;
      f["height"] = p->height;
      f["pitch"] = p->pitch;
      f["format"] = hex(p->bufferFormat);
      f["usage"] = p->bufferUsage;
      if (tex != nullptr) {
         f["texture"] = tex->texture;
         f["target"] = hex(tex->target);
      }
      // Only OpenGL textures in the ABGR format are accepted, the layout encodePicture reads back
      // as RGBA bytes. A bad session gives the same invalid parameter error here, unlike in most
      // other calls.
      if (status == 0 &&
          (s == nullptr || tex == nullptr || p->resourceType != nvenc::kResourceTypeOpenGLTexture ||
           p->bufferFormat != nvenc::kBufferFormatABGR)) {
         status = nvenc::kErrInvalidParam;
      }
      if (status == 0) {
         // Records the texture name without touching GL, so a name that is wrong in the current
         // context does not show up until a picture is encoded.
         auto *r = new Registration{tex->texture, tex->target, p->width, p->height};
         std::lock_guard<std::mutex> guard(gMutex);
         s->registrations.insert(r);
         p->registeredResource = r;
      }
      return finish("nvEncRegisterResource", status, f);
   }

   static EncodeStatus unregisterResource(nvenc::Handle h, void *resource)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = fake::failure("nvEncUnregisterResource");
      Session *s = session(h);
      auto *r = static_cast<Registration *>(resource);
      std::lock_guard<std::mutex> guard(gMutex);
      if (status == 0 && (s == nullptr || s->registrations.count(r) == 0)) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         // Has to be read before the registration is deleted below.
         f["texture"] = r->texture;
         s->registrations.erase(r);
         delete r;
      }
      return finish("nvEncUnregisterResource", status, f);
   }

   static EncodeStatus mapInput(nvenc::Handle h, nvenc::MapInputResource *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status =
          check("nvEncMapInputResource", f, p->version, Api::kMapInputResourceVer);
      Session *s = session(h);
      auto *r = static_cast<Registration *>(p->registeredResource);
      std::lock_guard<std::mutex> guard(gMutex);
      if (status == 0 && (s == nullptr || s->registrations.count(r) == 0)) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         f["texture"] = r->texture;
         r->mapped = true;
         // The mapped handle is the registration itself, which lets encodePicture and unmapInput
         // cast it back and look it up in the same set.
         p->mappedResource = r;
         p->mappedBufferFmt = nvenc::kBufferFormatABGR;
      }
      return finish("nvEncMapInputResource", status, f);
   }

   static EncodeStatus unmapInput(nvenc::Handle h, void *mapped)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = fake::failure("nvEncUnmapInputResource");
      Session *s = session(h);
      auto *r = static_cast<Registration *>(mapped);
      std::lock_guard<std::mutex> guard(gMutex);
      // An unmap without a preceding map, or a second one in a row, is answered with an invalid
      // pointer error.
      if (status == 0 && (s == nullptr || s->registrations.count(r) == 0 || !r->mapped)) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         r->mapped = false;
      }
      return finish("nvEncUnmapInputResource", status, f);
   }

   // Checks the handles, reads the mapped texture back, converts it and stores the encoded picture
   // in the output bitstream, all before returning. The picture flags and the QP delta map are
   // logged but do not influence the stream.
   static EncodeStatus encodePicture(nvenc::Handle h, nvenc::PicParams *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = check("nvEncEncodePicture", f, p->version, Api::kPicParamsVer);
      Session *s = session(h);
      auto *r = static_cast<Registration *>(p->inputBuffer);
      auto *b = static_cast<Bitstream *>(p->outputBitstream);
      f["inputWidth"] = p->inputWidth;
      f["inputHeight"] = p->inputHeight;
      f["pictureStruct"] = p->pictureStruct;
      f["flags"] = p->encodePicFlags;
      f["format"] = hex(p->bufferFmt);
      f["qpDeltaMapSize"] = p->qpDeltaMapSize;
      if (p->qpDeltaMap != nullptr) {
         Json::Value map(Json::arrayValue);
         // Reads as many entries as the caller declares, so the map must really be that long.
         for (uint32_t i = 0; i < p->qpDeltaMapSize; i++) {
            map.append(p->qpDeltaMap[i]);
         }
         f["qpDeltaMap"] = map;
      }
      {
         // The guard covers the handle checks alone and is released before the GL read-back and
         // the encoding. The session must be initialized, the input mapped and the output one of
         // its own bitstreams.
         std::lock_guard<std::mutex> guard(gMutex);
         if (status == 0 && (s == nullptr || !s->initialized || s->registrations.count(r) == 0 ||
                             !r->mapped || s->bitstreams.count(b) == 0)) {
            status = nvenc::kErrInvalidParam;
         }
      }
      // The low 32 bits of the context pointer identify which context was current; with none
      // current the field is 0x00000000. Written for rejected calls too.
      f["context"] =
          hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(glXGetCurrentContext())));
      if (status == 0) {
         f["texture"] = r->texture;
         // The texture as the encoder's current context sees it.
         GLint w = 0, hh = 0;
         glBindTexture(r->target, r->texture);
         glGetTexLevelParameteriv(r->target, 0, GL_TEXTURE_WIDTH, &w);
         glGetTexLevelParameteriv(r->target, 0, GL_TEXTURE_HEIGHT, &hh);
         // Sized from what GL reports for level 0, four bytes per pixel, not from the registered
         // size. Rows of four-byte pixels meet the default pack alignment, so the data has no
         // gaps.
         std::vector<uint8_t> rgba(static_cast<size_t>(std::max(w, 0)) * std::max(hh, 0) * 4);
         glGetTexImage(r->target, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
         // Also shows an error left over from GL calls made before this one.
         f["glError"] = glGetError();
         f["textureWidth"] = w;
         f["textureHeight"] = hh;
         // Covers the alpha bytes as well, so two pictures match only if all four channels do.
         f["crc"] = static_cast<Json::UInt>(crc32(0, rgba.data(), static_cast<uInt>(rgba.size())));
         const int ew = static_cast<int>(s->init.encodeWidth),
                   eh = static_cast<int>(s->init.encodeHeight);
         // The texture must have exactly the size the session was initialized with. The inputWidth
         // and inputHeight of the picture record are logged but not compared.
         if (w != ew || hh != eh) {
            status = nvenc::kErrInvalidParam;
         }
         if (status == 0 && s->x264 == nullptr) {
            s->x264 = openX264(*s);
         }
         if (status == 0 && s->x264 != nullptr) {
            const nvenc::VuiParameters &vui =
                s->config.encodeCodecConfig.h264Config.h264VUIParameters;
            std::vector<uint8_t> planes;
            toYUV(rgba, ew, eh, s->chroma, vui.colourMatrix == 1, vui.videoFullRangeFlag != 0,
                  planes);
            x264_picture_t in, out;
            // The planes point into the local vector and are not allocated by x264, so there is no
            // picture to free afterwards. The vector must outlive the encode call.
            x264_picture_init(&in);
            in.img.i_csp = s->chroma == 3 ? X264_CSP_I444 : X264_CSP_I420;
            in.img.i_plane = 3;
            const int cw = s->chroma == 3 ? ew : ew / 2, ch = s->chroma == 3 ? eh : eh / 2;
            in.img.plane[0] = planes.data();
            in.img.plane[1] = planes.data() + static_cast<size_t>(ew) * eh;
            in.img.plane[2] = in.img.plane[1] + static_cast<size_t>(cw) * ch;
            in.img.i_stride[0] = ew;
            in.img.i_stride[1] = cw;
            in.img.i_stride[2] = cw;
            in.i_pts = s->pictures;
            x264_nal_t *nals = nullptr;
            int count = 0;
            const int size = x264_encoder_encode(s->x264, &nals, &count, &in, &out);
            b->data.clear();
            // x264 lays the payloads of all NAL units of a picture out one after another, so size
            // bytes from the first payload are the complete picture. With no output or an error
            // the buffer stays empty.
            if (size > 0) {
               b->data.assign(nals[0].p_payload, nals[0].p_payload + size);
            }
            // Without a script the reported QP is the maximum P QP when that limit is enabled,
            // else 26. It is read for each picture, so a reconfigured limit shows in the next one.
            const uint32_t maxQP =
                s->config.rcParams.enableMaxQP ? s->config.rcParams.maxQP.interP : 26;
            b->avgQP = static_cast<uint32_t>(perPicture("avgQP", s->pictures, maxQP));
            b->satd = static_cast<uint32_t>(perPicture("satd", s->pictures, 12345));
            // Advanced after the script lookups and the timestamp have used it, and only for
            // pictures that reached x264; a rejected call does not consume a script entry.
            s->pictures++;
            f["size"] = static_cast<Json::UInt>(b->data.size());
         } else if (status == 0) {
            status = nvenc::kErrGeneric;
         }
      }
      return finish("nvEncEncodePicture", status, f);
   }

   static EncodeStatus lockBitstream(nvenc::Handle h, nvenc::LockBitstream *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = check("nvEncLockBitstream", f, p->version, Api::kLockBitstreamVer);
      Session *s = session(h);
      auto *b = static_cast<Bitstream *>(p->outputBitstream);
      f["doNotWait"] = p->doNotWait;
      std::lock_guard<std::mutex> guard(gMutex);
      if (status == 0 && (s == nullptr || s->bitstreams.count(b) == 0)) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         const Json::Value script = fake::script();
         b->locked = true;
         // The script can falsify the pointer and the size independently. A 500-byte picture with
         // "lockSize": 10 is reported as 10 bytes, while the stored data stays unchanged.
         p->bitstreamBufferPtr = script["lockNull"].asBool() ? nullptr : b->data.data();
         p->bitstreamSizeInBytes = script.isMember("lockSize")
                                       ? script["lockSize"].asUInt()
                                       : static_cast<uint32_t>(b->data.size());
         p->frameAvgQP = b->avgQP;
         p->frameSatd = b->satd;
         f["size"] = p->bitstreamSizeInBytes;
         f["avgQP"] = p->frameAvgQP;
      }
      return finish("nvEncLockBitstream", status, f);
   }

   static EncodeStatus unlockBitstream(nvenc::Handle h, void *buffer)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = fake::failure("nvEncUnlockBitstream");
      Session *s = session(h);
      auto *b = static_cast<Bitstream *>(buffer);
      std::lock_guard<std::mutex> guard(gMutex);
      // Needs a preceding lock, so unlocking twice in a row fails the second time.
      if (status == 0 && (s == nullptr || s->bitstreams.count(b) == 0 || !b->locked)) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         b->locked = false;
      }
      return finish("nvEncUnlockBitstream", status, f);
   }

   static EncodeStatus reconfigure(nvenc::Handle h, nvenc::ReconfigureParams *p)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status =
          check("nvEncReconfigureEncoder", f, p->version, Api::kReconfigureParamsVer);
      Session *s = session(h);
      f["initVersion"] = hex(p->reInitEncodeParams.version);
      f["resetEncoder"] = p->resetEncoder;
      f["forceIDR"] = p->forceIDR;
      if (status == 0 &&
          (s == nullptr || p->reInitEncodeParams.version != Api::kInitializeParamsVer ||
           p->reInitEncodeParams.encodeConfig == nullptr)) {
         status = nvenc::kErrInvalidParam;
      }
      if (status == 0) {
         f["rc"] = rcFields(p->reInitEncodeParams.encodeConfig->rcParams);
         // Replaces the configuration only; the picture size and an x264 encoder already open keep
         // their settings. The new rate control shows in the default average QP. The pointer in
         // s->init stays right because it refers to this same member.
         s->config = *p->reInitEncodeParams.encodeConfig;
      }
      return finish("nvEncReconfigureEncoder", status, f);
   }

   static EncodeStatus destroyEncoder(nvenc::Handle h)
   {
      Json::Value f(Json::objectValue);
      EncodeStatus status = fake::failure("nvEncDestroyEncoder");
      Session *s = session(h);
      if (status == 0 && s == nullptr) {
         status = nvenc::kErrInvalidPtr;
      }
      if (status == 0) {
         std::lock_guard<std::mutex> guard(gMutex);
         // Counted before the clean-up below empties them, so the log tells how many objects the
         // caller had not released itself.
         f["leakedRegistrations"] = static_cast<Json::UInt>(s->registrations.size());
         f["leakedBitstreams"] = static_cast<Json::UInt>(s->bitstreams.size());
         for (Registration *r : s->registrations) {
            delete r;
         }
         for (Bitstream *b : s->bitstreams) {
            delete b;
         }
         if (s->x264 != nullptr) {
            x264_encoder_close(s->x264);
         }
         // Once out of the set the handle is no longer recognised, and a second destroy returns an
         // invalid pointer error.
         gSessions.erase(s);
         delete s;
      }
      return finish("nvEncDestroyEncoder", status, f);
   }

   static void fill(nvenc::FunctionList &list)
   {
      list.nvEncOpenEncodeSessionEx = openSessionEx;
      list.nvEncGetEncodeCaps = getEncodeCaps;
      list.nvEncGetEncodePresetCount = getPresetCount;
      list.nvEncGetEncodePresetConfig = getPresetConfig;
      // For a legacy interface the slot stays null, because NvEncodeAPICreateInstance cleared the
      // list first. A caller has to use the plain preset query there.
      if (!Api::kLegacy) {
         list.nvEncGetEncodePresetConfigEx = getPresetConfigEx;
      }
      list.nvEncInitializeEncoder = initialize;
      list.nvEncCreateBitstreamBuffer = createBitstream;
      list.nvEncDestroyBitstreamBuffer = destroyBitstream;
      list.nvEncEncodePicture = encodePicture;
      list.nvEncLockBitstream = lockBitstream;
      list.nvEncUnlockBitstream = unlockBitstream;
      list.nvEncMapInputResource = mapInput;
      list.nvEncUnmapInputResource = unmapInput;
      list.nvEncDestroyEncoder = destroyEncoder;
      list.nvEncRegisterResource = registerResource;
      list.nvEncUnregisterResource = unregisterResource;
      list.nvEncReconfigureEncoder = reconfigure;
   }
};

// Without an "apis" array every version is accepted; an empty array accepts none. The comparison
// is on the exact text, such as "8.1".
bool accepts(const char *api)
{
   const Json::Value apis = fake::script()["apis"];
   if (!apis.isArray()) {
      return true;
   }
   for (const Json::Value &a : apis) {
      if (a.asString() == api) {
         return true;
      }
   }
   return false;
}

// A global object whose constructor and destructor run when the library is loaded and unloaded (or
// the process ends), so the log shows both even if no entry point is called.
struct Lifetime {
   Lifetime() { fake::logCall(kLib, "load"); }
   ~Lifetime() { fake::logCall(kLib, "unload"); }
} gLifetime;

} // namespace

FAKE_EXPORT EncodeStatus NvEncodeAPICreateInstance(nvenc::FunctionList *list)
{
   Json::Value f(Json::objectValue);
   f["version"] = hex(list->version);
   EncodeStatus status = fake::failure("NvEncodeAPICreateInstance");
   const uint32_t version = list->version;
   if (status == 0) {
      // The version word of the list selects the interface. A known word that the script excludes
      // gets the same error as an unknown one, and the caller's list is then left untouched.
      if (version == nvenc::Api12::kFunctionListVer && accepts("12.0")) {
         *list = {};
         // Clearing the list removed the version word too, so it is restored from the saved copy.
         // The clearing guarantees that slots fill() does not set are null.
         list->version = version;
         Entries<nvenc::Api12>::fill(*list);
         f["api"] = "12.0";
      } else if (version == nvenc::Api81::kFunctionListVer && accepts("8.1")) {
         *list = {};
         list->version = version;
         Entries<nvenc::Api81>::fill(*list);
         f["api"] = "8.1";
      } else {
         status = nvenc::kErrInvalidVersion;
      }
   }
   return finish("NvEncodeAPICreateInstance", status, f);
}
