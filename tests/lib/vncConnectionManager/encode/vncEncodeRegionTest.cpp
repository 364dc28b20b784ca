// The region-encoder framework against recording fakes of the encoder creators: the type chosen
// for a table of configurations and client capabilities, the order in which creators are tried,
// the log lines of the choice, the quality levels, the per-frame wrapper with its timing log and
// trace events, and the accessors.

#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"

#include "vncEncodeBuf.h"
#include "vncError.h"
#include "vncProtocol.h"
#include "vncTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Recording fakes of the creators ----

struct Fakes {
   // Holds creator and query calls in the order they happen, refused ones included, so comparing
   // the whole vector checks both the order of attempts and that no extra attempt was made.
   std::vector<std::string> calls;
   std::set<std::string> accept; // creators (as recorded) that return an encoder
   bool nvencQuery = true;
   bool nvencSdk81Query = false;
   // Both NVIDIA queries, current and SDK 8.1, hand out this one record. Zero-filled it reports no
   // 4:4:4 and no 10-bit support, so a case has to switch on each capability it needs.
   VNCNvEncHWCaps nvencHw = {};
   VNCNvEncHWCaps intelHw = {};
   VNCRegionEncoderCaps lastCaps = {};
   uint32_t lastFlags = 0;
   // Kept for comparing addresses only. The tests do not dereference it after creation, because
   // the pointer is merely what the creator was passed.
   const VNCRegionEncoderConfig *lastConfig = nullptr;
};
// The creator table holds plain functions without a context argument, so the fakes reach the
// running test's record through this pointer. It is valid only between SetUp and TearDown.
Fakes *gFakes;

// An encoder whose per-frame behaviour a test can script. The head has to stay the first member,
// because the framework sees only a VNCRegionEncoder pointer and the callbacks cast that same
// address back to FakeEncoder.
struct FakeEncoder {
   VNCRegionEncoder head;
   uint32_t bytesPerFrame = 0;
   int32_t status = VNC_SUCCESS;
   std::function<void(FakeEncoder *)> onEncode;
};

// Adds to buf->used instead of setting it, so two calls on the same buffer with bytesPerFrame 1000
// leave 1000 and then 2000. The budget and total checks of the per-frame test rest on this. The
// bytes are counted even when status is an error.
int32_t fakeEncode(VNCRegionEncoder *e, const VNCRegionEncoderFrame *, VNCEncodeBuf *buf)
{
   auto *f = reinterpret_cast<FakeEncoder *>(e);
   if (f->onEncode) {
      f->onEncode(f);
   }
   buf->used += f->bytesPerFrame;
   return f->status;
}

// Deletes through the full FakeEncoder type, matching the new in made(), so that the std::function
// member is destroyed as well.
void fakeDestroy(VNCRegionEncoder *e)
{
   delete reinterpret_cast<FakeEncoder *>(e);
}

// Shared body of the fake creators. It records the call before looking at the accept set, so a
// refusal also shows up in calls, and then returns null to make the framework go on to its next
// candidate. On acceptance the caller owns the encoder and releases it through
// VNCRegionEncoder_Destroy.
VNCRegionEncoder *made(const std::string &call, const VNCRegionEncoderConfig *config, uint32_t type,
                       uint32_t captureType = 0)
{
   gFakes->calls.push_back(call);
   gFakes->lastConfig = config;
   if (gFakes->accept.count(call) == 0) {
      return nullptr;
   }
   auto *f = new FakeEncoder();
   // Init runs first, then type, encode and destroy are filled in. The other operations stay as
   // Init left them, which the accessor test uses to see what the wrappers return when an
   // operation is absent.
   VNCRegionEncoderInit(&f->head, config, captureType, 0);
   f->head.type = type;
   f->head.encode = fakeEncode;
   f->head.destroy = fakeDestroy;
   return &f->head;
}

// The entries are matched to the members of VNCRegionEncoderCreators by position, so their order
// must follow that struct. The lambdas capture nothing, which lets them convert to plain function
// pointers.
const VNCRegionEncoderCreators kFakeCreators = {
    [](const VNCRegionEncoderConfig *c) { return made("startup", c, VNC_REGENC_STARTUP); },
    [](const VNCRegionEncoderConfig *c) { return made("static", c, VNC_REGENC_STATIC); },
    [](const VNCRegionEncoderConfig *c) { return made("adaptive", c, VNC_REGENC_ADAPTIVE); },
    [](const VNCRegionEncoderConfig *c) { return made("flarn", c, VNC_REGENC_FLARN); },
    [](const VNCRegionEncoderConfig *c) { return made("h264", c, VNC_REGENC_H264_420); },
    [](const VNCRegionEncoderConfig *c, VNCRegionEncoderCaps caps, uint32_t flags) {
       gFakes->lastCaps = caps;
       gFakes->lastFlags = flags;
       return made("hevc", c, VNC_REGENC_HEVC_420);
    },
    [](const VNCRegionEncoderConfig *c, const VNCRegionEncoderCaps *caps) {
       // The caps arrive by pointer here, so the contents are copied while the call is running;
       // the test reads them after creation has returned.
       gFakes->lastCaps = *caps;
       return made("switch", c, VNC_REGENC_SWITCH_TEXT);
    },
    [](uint32_t, const VNCDynamicConfig *, VNCNvEncHWCaps *hw) {
       // Queries go into the same list as creations. A case can therefore show that the hardware
       // was asked before an encoder was tried, or that it was not asked at all.
       gFakes->calls.push_back("nvencQuery");
       *hw = gFakes->nvencHw;
       return gFakes->nvencQuery;
    },
    [](uint32_t, const VNCDynamicConfig *, VNCNvEncHWCaps *hw) {
       gFakes->calls.push_back("nvencQuery81");
       *hw = gFakes->nvencHw;
       return gFakes->nvencSdk81Query;
    },
    [](const VNCRegionEncoderConfig *c, uint32_t codec) {
       // The codec number is the index: 0 gives H.264, 1 HEVC and 2 AV1, and a larger one would
       // read past the array. The type is the 4:2:0 one whichever chroma format was wanted, so
       // 4:4:4 attempts can be told apart only by their place in the call list.
       static const uint32_t types[] = {VNC_REGENC_NVENC_H264_420, VNC_REGENC_NVENC_HEVC_420,
                                        VNC_REGENC_NVENC_AV1_420};
       return made("nvenc:" + std::to_string(codec), c, types[codec], 1);
    },
    [](const VNCRegionEncoderConfig *c, uint32_t codec) {
       return made("nvenc81:" + std::to_string(codec), c, VNC_REGENC_NVENC_H264_420, 1);
    },
    [](uint32_t, const VNCDynamicConfig *, VNCNvEncHWCaps *hw) {
       gFakes->calls.push_back("intelQuery");
       *hw = gFakes->intelHw;
    },
    [](const VNCRegionEncoderConfig *c, uint32_t codec, uint32_t hardware) {
       // The recorded text carries codec and hardware flag, for example "intel:2:1" for AV1 in
       // hardware and "intel:2:0" for AV1 in software.
       return made("intel:" + std::to_string(codec) + ":" + std::to_string(hardware), c,
                   VNC_REGENC_INTEL_FIRST);
    },
};

// A client that takes H264Rect, with everything but hardware encoders allowed, quality level 3
// with nothing else configured.
struct Screen {
   VNCClientCapsRecord clientCaps = {1ull << VNC_CAP_H264_RECT | 1ull << VNC_CAP_UPDATE_CACHE};
   VNCRegionEncoderConfig config = {};
   Screen()
   {
      config.id = 7;
      config.numScreens = 1;
      // The edges are left, top, right, bottom: 1380 - 100 = 1280 and 770 - 50 = 720, the
      // resolution the log line tests expect. The non-zero origin lets the rectangle test notice a
      // missing offset.
      config.rect = {100, 50, 1380, 770};
      config.clientCaps = &clientCaps;
      VNCDynamicConfig &d = config.dynamicConfig;
      d.allowFlarnCodec = d.allowAdaptive = 1;
      d.allowH264 = d.allowHEVC = d.allowAV1 = 1;
      d.allowSoftwareH264 = d.allowSoftwareHEVC = 1;
      d.allowSwitch = 1;
      d.useUpdateCache = 1;
      // A byte of 0xff counts as not configured, so the presets of the quality level fill these
      // fields. Zero would not do as a general marker: a JPEG quality of 0, for instance, is taken
      // as a setting and raised to 1.
      memset(&d.quality, 0xff, sizeof d.quality);
      // Must come after the memset, which would otherwise leave the level at 0xff.
      d.quality.qualityLevel = 3;
      d.switchQuality[0] = d.switchQuality[1] = 0xff;
   }
};

class VNCEncodeRegion : public testing::Test {
 protected:
   void SetUp() override
   {
      // Set before the table is installed, since every fake creator dereferences gFakes.
      gFakes = &fakes_;
      VNCRegionEncoderSetCreators(&kFakeCreators);
   }
   void TearDown() override
   {
      // Null brings back the default table, so that no later test runs the fakes with gFakes
      // already cleared.
      VNCRegionEncoderSetCreators(nullptr);
      gFakes = nullptr;
   }
   vnctest::LogLines log_;
   Fakes fakes_;
};

// One row of the choice table. The arrange step may be empty and then leaves the default Screen as
// it is. The expected calls include the creators that refused, so a row pins the complete search
// and not just its result.
struct ChoiceCase {
   const char *what;
   std::function<void(Screen &, Fakes &)> arrange;
   std::set<std::string> accept;
   uint32_t expectedType; // VNC_REGENC_NONE: no encoder
   std::vector<std::string> expectedCalls;
};

const std::set<std::string> kSoftware = {"flarn", "h264", "hevc", "adaptive", "static"};

TEST_F(VNCEncodeRegion, TypeChoiceOverConfigurationsAndClients)
{
   // Allows NVIDIA H.264 and HEVC but not AV1, and makes the client accept HEVC. Since software
   // HEVC is allowed by default, the cases built on this also try "hevc" before "h264" once NVIDIA
   // has refused.
   auto nvidiaAll = [](Screen &s, Fakes &) {
      VNCDynamicConfig &d = s.config.dynamicConfig;
      d.allowNvidiaH264 = d.allowNvidiaHEVC = 1;
      s.config.clientSupportsHEVC = 1;
   };
   const ChoiceCase cases[] = {
       {"software H.264 for an H264Rect client",
        nullptr,
        {"flarn", "h264", "adaptive", "static"},
        VNC_REGENC_H264_420,
        {"startup", "h264"}},
       {"software HEVC before H.264",
        [](Screen &s, Fakes &) { s.config.clientSupportsHEVC = 1; },
        kSoftware,
        VNC_REGENC_HEVC_420,
        {"startup", "hevc"}},
       {"the Flarn primary request wins over video",
        [](Screen &s, Fakes &) { s.config.clientFlarnPrimary = 1; },
        kSoftware,
        VNC_REGENC_FLARN,
        {"startup", "flarn"}},
       {"an overruled Flarn primary request takes video first",
        [](Screen &s, Fakes &) { s.config.clientFlarnPrimary = s.config.flarnNoLongerPrimary = 1; },
        kSoftware,
        VNC_REGENC_H264_420,
        {"startup", "h264"}},
       {"video refused: Flarn next",
        nullptr,
        {"flarn", "adaptive", "static"},
        VNC_REGENC_FLARN,
        {"startup", "h264", "flarn"}},
       {"without H264Rect no video",
        [](Screen &s, Fakes &) { s.clientCaps.encodingCaps = 0; },
        kSoftware,
        VNC_REGENC_FLARN,
        {"startup", "flarn"}},
       {"H264MP4Rect counts as H.264",
        [](Screen &s, Fakes &) { s.clientCaps.encodingCaps = 1ull << VNC_CAP_H264_MP4_RECT; },
        kSoftware,
        VNC_REGENC_H264_420,
        {"startup", "h264"}},
       {"two screens need H264Multimon",
        [](Screen &s, Fakes &) { s.config.numScreens = 2; },
        kSoftware,
        VNC_REGENC_FLARN,
        {"startup", "flarn"}},
       {"two screens with H264Multimon",
        [](Screen &s, Fakes &) {
           s.config.numScreens = 2;
           // Added to H264Rect with an or, because the multi-monitor bit comes on top of a basic
           // H.264 capability. The preceding case has two screens without this bit and goes
           // straight to Flarn.
           s.clientCaps.encodingCaps |= 1ull << VNC_CAP_H264_MULTIMON;
        },
        kSoftware,
        VNC_REGENC_H264_420,
        {"startup", "h264"}},
       {"always lossless: no video, no Flarn",
        [](Screen &s, Fakes &) { s.config.dynamicConfig.alwaysLossless = 1; },
        kSoftware,
        VNC_REGENC_ADAPTIVE,
        {"startup", "adaptive"}},
       {"build to lossless with Flarn despite it",
        [](Screen &s, Fakes &) {
           // With these two flags the video creators are not asked at all, although they would
           // accept, and Flarn stays allowed. Under alwaysLossless alone Flarn is passed over too
           // and adaptive wins.
           s.config.dynamicConfig.buildToLossless = 1;
           s.config.dynamicConfig.allowFlarnDespiteLossless = 1;
        },
        kSoftware,
        VNC_REGENC_FLARN,
        {"startup", "flarn"}},
       {"Flarn not allowed",
        [](Screen &s, Fakes &) { s.config.dynamicConfig.allowFlarnCodec = 0; },
        {"flarn", "adaptive", "static"},
        VNC_REGENC_ADAPTIVE,
        {"startup", "h264", "adaptive"}},
       {"the static encoder is the last resort",
        nullptr,
        {"static"},
        VNC_REGENC_STATIC,
        {"startup", "h264", "flarn", "adaptive", "static"}},
       {"nothing accepts",
        nullptr,
        {},
        VNC_REGENC_NONE,
        {"startup", "h264", "flarn", "adaptive", "static"}},
       {"the startup encoder ends the choice",
        nullptr,
        {"startup", "h264"},
        VNC_REGENC_STARTUP,
        {"startup"}},
       {"switching encoder",
        [](Screen &s, Fakes &) { s.config.clientSupportsSwitch = 1; },
        {"switch", "h264"},
        VNC_REGENC_SWITCH_TEXT,
        {"startup", "switch"}},
       {"switching needs a text encoder type",
        [](Screen &s, Fakes &) {
           s.config.clientSupportsSwitch = 1;
           // The switching encoder pairs video with a text encoder, Flarn or adaptive. With both
           // disallowed its creator is not even called, and the choice continues with plain H.264.
           s.config.dynamicConfig.allowFlarnCodec = s.config.dynamicConfig.allowAdaptive = 0;
        },
        {"switch", "h264"},
        VNC_REGENC_H264_420,
        {"startup", "h264"}},
       {"switching refused",
        [](Screen &s, Fakes &) { s.config.clientSupportsSwitch = 1; },
        {"h264"},
        VNC_REGENC_H264_420,
        {"startup", "switch", "h264"}},
       {"NVIDIA H.264",
        nvidiaAll,
        {"nvenc:0", "h264"},
        VNC_REGENC_NVENC_H264_420,
        {"startup", "nvencQuery", "nvenc:1", "nvenc:0"}},
       {"NVIDIA tries HEVC 4:4:4, H.264 4:4:4, AV1, HEVC, H.264 in that order",
        [&](Screen &s, Fakes &f) {
           // Every permission, client and GPU flag is on and NVIDIA refuses everything, which
           // exposes the whole order. The first nvenc:1 and nvenc:0 are the 4:4:4 attempts,
           // nvenc:2 is AV1, and the second nvenc:1 and nvenc:0 are 4:2:0. Software HEVC and H.264
           // follow.
           nvidiaAll(s, f);
           VNCDynamicConfig &d = s.config.dynamicConfig;
           d.allowNvidiaAV1 = d.allowHEVCYUV444 = d.allowH264YUV444 = 1;
           s.config.clientSupportsAV1 = s.config.clientSupportsHEVCYUV444 = 1;
           s.config.clientSupportsH264YUV444 = 1;
           f.nvencHw.hevcYUV444 = f.nvencHw.h264YUV444 = 1;
        },
        {"h264"},
        VNC_REGENC_H264_420,
        {"startup", "nvencQuery", "nvenc:1", "nvenc:0", "nvenc:2", "nvenc:1", "nvenc:0", "hevc",
         "h264"}},
       {"NVIDIA 4:4:4 needs the GPU's flag",
        [&](Screen &s, Fakes &f) {
           nvidiaAll(s, f);
           // Configuration and client both agree to HEVC 4:4:4, but nvencHw.hevcYUV444 is still 0.
           // That drops the leading 4:4:4 attempt and leaves one nvenc:1, the 4:2:0 one.
           s.config.dynamicConfig.allowHEVCYUV444 = s.config.clientSupportsHEVCYUV444 = 1;
        },
        {"h264"},
        VNC_REGENC_H264_420,
        {"startup", "nvencQuery", "nvenc:1", "nvenc:0", "hevc", "h264"}},
       {"HDR: never NVIDIA H.264; HEVC 4:4:4 needs 10-bit 4:4:4 at the client",
        [&](Screen &s, Fakes &f) {
           nvidiaAll(s, f);
           // All 4:4:4 flags are on, but clientSupportsHEVC10Bit444 is not, so the single nvenc:1
           // is the 4:2:0 attempt. No nvenc:0 appears in either chroma format, while the software
           // H.264 creator is still asked and wins.
           s.config.hdrEnabled = 1;
           VNCDynamicConfig &d = s.config.dynamicConfig;
           d.allowHEVCYUV444 = d.allowH264YUV444 = 1;
           s.config.clientSupportsHEVCYUV444 = s.config.clientSupportsH264YUV444 = 1;
           f.nvencHw.hevcYUV444 = f.nvencHw.h264YUV444 = 1;
        },
        {"h264"},
        VNC_REGENC_H264_420,
        {"startup", "nvencQuery", "nvenc:1", "hevc", "h264"}},
       {"HDR with 10-bit 4:4:4 at the client",
        [&](Screen &s, Fakes &f) {
           nvidiaAll(s, f);
           s.config.hdrEnabled = 1;
           s.config.dynamicConfig.allowHEVCYUV444 = 1;
           // Compared with the previous case this adds the client's 10-bit 4:4:4 flag. The
           // expected type still reads 4:2:0 because the fake reports that type for codec 1 in
           // both chroma formats.
           s.config.clientSupportsHEVCYUV444 = s.config.clientSupportsHEVC10Bit444 = 1;
           f.nvencHw.hevcYUV444 = 1;
        },
        {"nvenc:1"},
        VNC_REGENC_NVENC_HEVC_420,
        {"startup", "nvencQuery", "nvenc:1"}},
       {"NVIDIA falls back to SDK 8.1",
        [&](Screen &s, Fakes &f) {
           nvidiaAll(s, f);
           // The 8.1 query is made only after the current one has failed. From then on the nvenc81
           // creator is asked in the same HEVC, H.264 order, and the current one is not called.
           f.nvencQuery = false;
           f.nvencSdk81Query = true;
        },
        {"nvenc81:0"},
        VNC_REGENC_NVENC_H264_420,
        {"startup", "nvencQuery", "nvencQuery81", "nvenc81:1", "nvenc81:0"}},
       {"NVIDIA only on the first nrHWEncoders screens",
        [&](Screen &s, Fakes &f) {
           nvidiaAll(s, f);
           s.config.numScreens = 2;
           // Screen index 1 is not below nrHWEncoders = 1, so this screen is outside the hardware
           // share and not even nvencQuery is recorded. The multi-monitor bit keeps video
           // possible, which lets the software encoders take over.
           s.config.screenIndex = 1;
           s.clientCaps.encodingCaps |= 1ull << VNC_CAP_H264_MULTIMON;
           s.config.dynamicConfig.nrHWEncoders = 1;
        },
        {"nvenc:0", "h264"},
        VNC_REGENC_H264_420,
        {"startup", "hevc", "h264"}},
       {"Intel: each codec in hardware on a hardware screen, then in software",
        [](Screen &s, Fakes &f) {
           // Screen 0 lies within nrHWEncoders = 1, so each attempt runs with hardware 1 and then
           // 0. The first pair of intel:2 calls is AV1 4:4:4, the second pair AV1 4:2:0, and then
           // comes H.264. Intel HEVC is not allowed and is absent from the list.
           VNCDynamicConfig &d = s.config.dynamicConfig;
           d.allowIntelH264 = d.allowIntelAV1 = 1;
           d.allowAV1YUV444 = 1;
           d.nrHWEncoders = 1;
           s.config.clientSupportsAV1 = s.config.clientSupportsAV1YUV444 = 1;
           f.intelHw.av1YUV444 = 1;
        },
        {"h264"},
        VNC_REGENC_H264_420,
        {"startup", "intelQuery", "intel:2:1", "intel:2:0", "intel:2:1", "intel:2:0", "intel:0:1",
         "intel:0:0", "h264"}},
   };
   for (const ChoiceCase &c : cases) {
      SCOPED_TRACE(c.what);
      Screen s;
      // Assigning a fresh value keeps the object's address, so gFakes stays valid while the calls
      // and answers of the previous case are cleared.
      fakes_ = Fakes();
      if (c.arrange) {
         c.arrange(s, fakes_);
      }
      // Set after arrange, which may change the hardware flags and query results but has no say in
      // which creators accept.
      fakes_.accept = c.accept;
      VNCRegionEncoder *e = VNCRegionEncoder_Create(&s.config);
      EXPECT_EQ(fakes_.calls, c.expectedCalls);
      if (c.expectedType == VNC_REGENC_NONE) {
         EXPECT_EQ(e, nullptr);
         // There is no encoder to inspect or destroy in this case.
         continue;
      }
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(VNCRegionEncoder_GetType(e), c.expectedType);
      VNCRegionEncoder_Destroy(e);
   }
}

TEST_F(VNCEncodeRegion, CreatorsGetTheQualityAppliedCopyAndTheCaps)
{
   Screen s;
   s.config.clientSupportsHEVC = 1;
   s.config.clientSupportsSwitch = 1;
   fakes_.accept = {"switch"};
   VNCRegionEncoder *e = VNCRegionEncoder_Create(&s.config);
   ASSERT_NE(e, nullptr);
   // The framework fills the quality presets into its own copy: jpegQualityMin becomes the level 3
   // value 53 there, while the caller's field keeps 0xff. A caller can thus reuse one config for
   // several creations, as the tests here do.
   EXPECT_NE(fakes_.lastConfig, &s.config) << "a copy";
   EXPECT_EQ(e->config.dynamicConfig.quality.jpegQualityMin, 53);
   EXPECT_EQ(s.config.dynamicConfig.quality.jpegQualityMin, 0xff) << "the caller's record stays";
   EXPECT_EQ(fakes_.lastCaps.softwareH264, 1);
   EXPECT_EQ(fakes_.lastCaps.softwareHEVC, 1);
   // The caps combine configuration and client support. NVIDIA is not allowed in this Screen, so
   // its bit is 0 although the client takes H.264.
   EXPECT_EQ(fakes_.lastCaps.nvidiaH264, 0);
   VNCRegionEncoder_Destroy(e);

   // The software video creator gets the caps by value and the packed selection flags.
   s.config.clientSupportsSwitch = 0;
   fakes_ = Fakes();
   fakes_.accept = {"hevc"};
   e = VNCRegionEncoder_Create(&s.config);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(fakes_.lastFlags, VNC_REGENC_SELECT_FLAGS(0, 1, 1));
   VNCRegionEncoder_Destroy(e);
}

TEST_F(VNCEncodeRegion, ChoiceLogLines)
{
   Screen s;
   s.config.clientFlarnPrimary = 1;
   fakes_.accept = {"flarn"};
   VNCRegionEncoder *e = VNCRegionEncoder_Create(&s.config);
   ASSERT_NE(e, nullptr);
   // The prefix carries id 0 although the config has id 7, because no encoder exists yet. Lines
   // written for a created encoder carry 7.
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: Encoder Global Quality Level=3"))
       << "the copy is set up without an encoder";
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: -------------------- NVENC REGENC CAPS"));
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: regEncConfig->dynamicConfig.allowH264=1"));
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: regEncCaps.nvidiaAV1=0"));
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: -------------------- INTEL REGENC CAPS"));
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: regEncConfig->numScreens=1"));
   EXPECT_EQ(log_.count("Client supports flarnCodec as primary"), 1u);
   EXPECT_TRUE(log_.has("VNCENCODE 7 RegEnc: Created region encoder FlarnCodec. id 7 Screen 0/1 @ "
                        "Resolution: 1280 x 720 Capture type: 0 Pixel format: 0x00000000"));
   VNCRegionEncoder_Destroy(e);
   EXPECT_TRUE(log_.has("VNCENCODE 7 RegEnc: Destroyed region encoder FlarnCodec. id 7 Screen 0/1 "
                        "@ Resolution: 1280 x 720. regEnc Total Encoded: 0 kB"));

   // A second creation logs the capability blocks no more; an NVIDIA encoder from a client that
   // asked for Flarn primary, overruled, says so after its creation.
   s.config.flarnNoLongerPrimary = 1;
   s.config.dynamicConfig.allowNvidiaH264 = 1;
   fakes_ = Fakes();
   fakes_.accept = {"nvenc:0"};
   e = VNCRegionEncoder_Create(&s.config);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(log_.count("NVENC REGENC CAPS"), 1u);
   // Both come from the first creation: the NVENC block and the INTEL block each print the
   // setting. A count of 4 would mean that the second creation had printed the blocks again.
   EXPECT_EQ(log_.count("regEncConfig->dynamicConfig.allowH264="), 2u) << "once per block";
   EXPECT_EQ(log_.count("nvencHWCaps.h264SupportsYUV444=0"), 1u);
   EXPECT_TRUE(log_.has("Client supports flarnCodec as primary, but it's no longer primary"));
   EXPECT_TRUE(log_.has("Created region encoder NVIDIA NvEnc H264 4:2:0. id 7 Screen 0/1 @ "
                        "Resolution: 1280 x 720 Capture type: 1"));
   VNCRegionEncoder_Destroy(e);

   fakes_ = Fakes();
   fakes_.nvencQuery = false;
   fakes_.nvencSdk81Query = true;
   fakes_.accept = {"nvenc81:0"};
   // clientFlarnPrimary and its overruling flag are still set here, so NVIDIA is tried ahead of
   // Flarn and the failing query leads to the fallback line.
   e = VNCRegionEncoder_Create(&s.config);
   EXPECT_TRUE(log_.has("VNCENCODE 7 RegEnc: Fall back to NvEnc SDK 8.1."));
   VNCRegionEncoder_Destroy(e);
}

// A table without any creator: the choice runs through every step and creates nothing.
const VNCRegionEncoderCreators kEmptyCreators = {};

TEST_F(VNCEncodeRegion, OncePerProcessLinesFromConcurrentCreations)
{
   // The recording fakes append to a shared vector without a lock, so they cannot serve several
   // threads. The empty table touches no shared test state.
   VNCRegionEncoderSetCreators(&kEmptyCreators);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([] {
         Screen s;
         // Creation yields null with this table, and Destroy accepts null. Each thread builds its
         // own Screen, so the threads share nothing but the framework's own state.
         VNCRegionEncoder_Destroy(VNCRegionEncoder_Create(&s.config));
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   // Read after all joins, so every thread has finished logging. Eight creations run at the same
   // time and each line must still appear exactly once.
   EXPECT_EQ(log_.count("NVENC REGENC CAPS"), 1u);
   EXPECT_EQ(log_.count("INTEL REGENC CAPS"), 1u);
   EXPECT_EQ(log_.count("regEncCaps.intelAV1="), 1u);
}

// One row of the quality table. arrange works on a record filled with 0xff except for level 3, so
// what a row leaves alone shows the preset, and what it sets shows the clamping.
struct QualityCase {
   const char *what;
   std::function<void(VNCEncoderQuality &)> arrange;
   std::function<void(const VNCEncoderQuality &)> check;
};

TEST_F(VNCEncodeRegion, QualityLevels)
{
   const QualityCase cases[] = {
       {"level 3, nothing configured", nullptr,
        [](const VNCEncoderQuality &q) {
           // These are the level 3 presets. The later rows lean on them: a Flarn maximum of 0
           // falls back to the 4 seen here.
           EXPECT_EQ(q.jpegQualityMin, 53);
           EXPECT_EQ(q.jpegQualityMid, 35);
           EXPECT_EQ(q.jpegQualityMax, 90);
           EXPECT_EQ(q.flarnMinQp, 0);
           EXPECT_EQ(q.flarnMaxQp, 4);
           EXPECT_EQ(q.videoQpMin, 25);
           EXPECT_EQ(q.videoQpMax, 25);
           EXPECT_EQ(q.h264QpLevels[0], 28);
           EXPECT_EQ(q.h264QpLevels[1], 24);
           EXPECT_EQ(q.h264QpLevels[2], 18);
           EXPECT_EQ(q.h264QpLevels[3], 8);
        }},
       {"level 1", [](VNCEncoderQuality &q) { q.qualityLevel = 1; },
        [](const VNCEncoderQuality &q) {
           EXPECT_EQ(q.jpegQualityMin, 25);
           EXPECT_EQ(q.flarnMaxQp, 0);
           EXPECT_EQ(q.videoQpMin, 28);
           EXPECT_EQ(q.videoQpMax, 36);
        }},
       {"level 5", [](VNCEncoderQuality &q) { q.qualityLevel = 5; },
        [](const VNCEncoderQuality &q) {
           EXPECT_EQ(q.jpegQualityMin, 76);
           EXPECT_EQ(q.flarnMaxQp, 2);
           EXPECT_EQ(q.videoQpMax, 16);
        }},
       {"minimum 5 over a maximum of 3",
        [](VNCEncoderQuality &q) {
           // The maximum gives way to the minimum: 3 is raised to 5, so the range never ends up
           // inverted.
           q.flarnMinQp = 5;
           q.flarnMaxQp = 3;
        },
        [](const VNCEncoderQuality &q) {
           EXPECT_EQ(q.flarnMinQp, 5);
           EXPECT_EQ(q.flarnMaxQp, 5);
        }},
       {"maximum 12 held to 8", [](VNCEncoderQuality &q) { q.flarnMaxQp = 12; },
        [](const VNCEncoderQuality &q) { EXPECT_EQ(q.flarnMaxQp, 8); }},
       {"maximum 0 keeps the preset", [](VNCEncoderQuality &q) { q.flarnMaxQp = 0; },
        [](const VNCEncoderQuality &q) { EXPECT_EQ(q.flarnMaxQp, 4); }},
       {"minimum 20 held to 8, a negative one raised to 1",
        [](VNCEncoderQuality &q) { q.flarnMinQp = 20; },
        [](const VNCEncoderQuality &q) { EXPECT_EQ(q.flarnMinQp, 8); }},
       {"minimum 200 is a negative byte", [](VNCEncoderQuality &q) { q.flarnMinQp = 200; },
        [](const VNCEncoderQuality &q) { EXPECT_EQ(q.flarnMinQp, 1); }},
       {"JPEG qualities clamped",
        [](VNCEncoderQuality &q) {
           // Qualities are held to 1 to 100: 0 becomes 1, 120 becomes 100, and 100 itself passes
           // unchanged.
           q.jpegQualityMin = 0;
           q.jpegQualityMid = 120;
           q.jpegQualityMax = 100;
        },
        [](const VNCEncoderQuality &q) {
           EXPECT_EQ(q.jpegQualityMin, 1);
           EXPECT_EQ(q.jpegQualityMid, 100);
           EXPECT_EQ(q.jpegQualityMax, 100);
        }},
       {"video QPs clamped as signed bytes",
        [](VNCEncoderQuality &q) {
           q.videoQpMax = 60;
           // As a signed byte 200 is 200 - 256 = -56, which is raised to 0, while 60 is cut to 51.
           // For the Flarn minimum the same byte ends at 1, because that range starts at 1.
           q.videoQpMin = 200;
        },
        [](const VNCEncoderQuality &q) {
           EXPECT_EQ(q.videoQpMax, 51);
           EXPECT_EQ(q.videoQpMin, 0);
        }},
       {"video QP floor at most 8",
        [](VNCEncoderQuality &q) {
           q.flarnVideoQpFloor = 9;
           // A configured QP level replaces its preset: 11 stays where level 3 would have put 18.
           q.h264QpLevels[2] = 11;
        },
        [](const VNCEncoderQuality &q) {
           EXPECT_EQ(q.flarnVideoQpFloor, 8);
           EXPECT_EQ(q.h264QpLevels[2], 11);
        }},
   };
   for (const QualityCase &c : cases) {
      SCOPED_TRACE(c.what);
      Screen s;
      if (c.arrange) {
         c.arrange(s.config.dynamicConfig.quality);
      }
      // Called without an encoder, the function changes the given config in place and logs under
      // id 0.
      VNCRegionEncoderSetEncoderQualityLevels(nullptr, &s.config);
      c.check(s.config.dynamicConfig.quality);
      // These hold after every row, so the two switch qualities do not depend on the quality
      // level: 24 and 18 come out for levels 1, 3 and 5 alike.
      EXPECT_EQ(s.config.dynamicConfig.switchQuality[0], 24);
      EXPECT_EQ(s.config.dynamicConfig.switchQuality[1], 18);
   }
   EXPECT_TRUE(log_.has("VNCENCODE 0 RegEnc: Encoder Global Quality Level=1"));
}

// Trace events as the server back end would get them.
std::vector<std::pair<std::string, int64_t>> gTraces;
// Checks the fixed arguments of each event on the spot and stores only name and value. It is a
// plain function with a global list because the trace hook takes no context pointer.
void recordTrace(const char *name, int32_t level, uint32_t mask, const char *arg, int64_t value)
{
   EXPECT_EQ(level, 5);
   EXPECT_EQ(mask, 0x10000u);
   EXPECT_STREQ(arg, "Screen Num");
   gTraces.emplace_back(name, value);
}

TEST_F(VNCEncodeRegion, PerFrameWrapperTimingLinesAndBudget)
{
   Screen s;
   s.config.screenIndex = 2;
   s.config.numScreens = 3;
   // With three screens, H.264 is available only to a client with the multi-monitor capability;
   // without it the "h264" creator would not be asked.
   s.clientCaps.encodingCaps |= 1ull << VNC_CAP_H264_MULTIMON;
   s.config.dynamicConfig.frameTimingLog = 1;
   s.config.dynamicConfig.encoderLogLevel = 3;
   fakes_.accept = {"h264"};
   VNCRegionEncoder *e = VNCRegionEncoder_Create(&s.config);
   ASSERT_NE(e, nullptr);
   // Valid because the encoder came from made(), where the head sits at the start of a
   // FakeEncoder.
   auto *fake = reinterpret_cast<FakeEncoder *>(e);
   fake->bytesPerFrame = 1000;
   // An error status shows that the wrapper passes the encoder's result through and still does its
   // tracing, logging and byte counting.
   fake->status = VNC_ERR_RETRY;
   VNCRegionEncoder_SetTraceEvent(recordTrace);

   VNCRegionEncoderFrame frame = {};
   frame.byteBudget = 4000;
   VNCEncodeBuf buf = {};
   EXPECT_EQ(VNCRegionEncoder_Encode(e, &frame, &buf), VNC_ERR_RETRY);
   // One call gives one begin and one end event, both carrying screen number 2.
   ASSERT_EQ(gTraces.size(), 2u);
   EXPECT_EQ(gTraces[0], std::make_pair(std::string("VNCEncode.RegEncEncodeBegin"), int64_t{2}));
   EXPECT_EQ(gTraces[1], std::make_pair(std::string("VNCEncode.RegEncEncodeEnd"), int64_t{2}));
   EXPECT_TRUE(log_.has("VNCENCODE 7 RegEnc: VNC message bytes - Budget:   4000 frameSize:   1000 "
                        "( 25%)"));
   // The budget line counts the whole buffer, not only this call's bytes.
   EXPECT_EQ(VNCRegionEncoder_Encode(e, &frame, &buf), VNC_ERR_RETRY);
   EXPECT_TRUE(log_.has("frameSize:   2000 ( 50%)"));
   // The total also adds the whole buffer at each call: 1000 after the first and 2000 after the
   // second make 3000, although only 2000 bytes were produced.
   EXPECT_EQ(e->totalBytes, 3000u);

   // A refinement pass tags the screen with 1000.
   e->encodeState = VNC_REGENC_STATE_REFINE;
   buf.used = 0;
   VNCRegionEncoder_Encode(e, &frame, &buf);
   // 1000 + screen 2 = 1002, which lets a trace reader tell refinement passes from ordinary
   // frames.
   EXPECT_EQ(gTraces.back().second, 1002);
   e->encodeState = VNC_REGENC_STATE_IDLE;

   // 60 values per line; the first gap is after a long pause.
   for (int i = 3; i < 60; i++) {
      buf.used = 0;
      VNCRegionEncoder_Encode(e, &frame, &buf);
   }
   std::string gapLine;
   std::string timeLine;
   for (const std::string &t : log_.texts()) {
      if (t.find("Screen 2 FrameGap   (ms):") != std::string::npos) {
         gapLine = t;
      }
      if (t.find("Screen 2 EncodeTime (ms):") != std::string::npos) {
         timeLine = t;
      }
   }
   ASSERT_FALSE(gapLine.empty());
   ASSERT_FALSE(timeLine.empty());
   // The gap before the first frame is printed as 999, the largest value that fits three digits,
   // so the columns keep their width.
   EXPECT_NE(gapLine.find("VNCENCODE 7 RegEnc: Screen 2 FrameGap   (ms): 999 "), std::string::npos)
       << gapLine;
   // Skips the five characters of "(ms):" and strips line ends, leaving just the values. Each
   // takes a space and three digits, so 60 of them give 240 characters.
   std::string values = gapLine.substr(gapLine.find("(ms):") + 5);
   while (!values.empty() && values.back() == '\n') {
      values.pop_back();
   }
   EXPECT_EQ(values.size(), 60u * 4) << "sixty values of \" %3u\"";

   // Frames without bytes or without a budget are not logged; an open line is ended by Destroy.
   buf.used = 0;
   frame.byteBudget = 0;
   // With a budget of 0 this frame adds no timing value, but its bytes still count towards the
   // total. The next frame has a budget again and opens a new line, which stays unwritten until
   // Destroy.
   VNCRegionEncoder_Encode(e, &frame, &buf);
   frame.byteBudget = 4000;
   VNCRegionEncoder_Encode(e, &frame, &buf);
   EXPECT_EQ(log_.count("FrameGap"), 1u);
   VNCRegionEncoder_Destroy(e);
   EXPECT_EQ(log_.count("FrameGap"), 2u);
   // The sum is 3000 + 1000 for the refinement pass + 57000 for the loop + 1000 + 2000 for the
   // last two calls, whose buffer was not reset in between. 64000 / 1024 = 62.5 is printed as 62.
   EXPECT_TRUE(log_.has("regEnc Total Encoded: 62 kB"));
   // The hook outlives the encoder, so it is removed here to keep later tests from reaching
   // recordTrace.
   VNCRegionEncoder_SetTraceEvent(nullptr);

   EXPECT_EQ(VNCRegionEncoder_Encode(nullptr, &frame, &buf), VNC_ERR_INTERNAL);
   VNCRegionEncoder_Destroy(nullptr);
}

TEST_F(VNCEncodeRegion, OperationWrappersAndAccessors)
{
   Screen s;
   fakes_.accept = {"h264"};
   VNCRegionEncoder *e = VNCRegionEncoder_Create(&s.config);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->numThreads, 1u);
   EXPECT_EQ(e->encodeState, (uint32_t)VNC_REGENC_STATE_REDO);
   VNCEncodeBuf buf = {};
   const Rect r = {0, 0, 64, 64};
   // The fake installs none of these operations, and the wrappers then return 0 instead of calling
   // through a null pointer.
   EXPECT_EQ(VNCRegionEncoder_InitUpdateCache(e, 1, 2, 3, 4, 5, nullptr), 0);
   EXPECT_EQ(VNCRegionEncoder_PrepareEncode(e, &buf), 0);
   EXPECT_EQ(VNCRegionEncoder_SaveScreenshot(e), 0);
   EXPECT_EQ(VNCRegionEncoder_Resize(e, &r), 0);
   // Configuration and client both allow the cache in this Screen; the absent operation alone
   // makes the answer false.
   EXPECT_FALSE(VNCRegionEncoder_UsesUpdateCache(e)) << "no initUpdateCache";
   EXPECT_FALSE(VNCRegionEncoder_NeedsDeflateCMFHeaders(e));

   // Static, so that the lambda below can write to it without a capture and still convert to a
   // function pointer.
   static uint32_t seen[6];
   e->initUpdateCache = [](VNCRegionEncoder *, uint32_t flags, uint32_t slotCount,
                           uint32_t slotShare, uint32_t privateKiB, uint32_t slotOffset,
                           VNCFlarnL2Cache *) {
      const uint32_t got[6] = {flags, slotCount, slotShare, privateKiB, slotOffset, 1};
      memcpy(seen, got, sizeof got);
      // An arbitrary value that the wrapper has to hand back unchanged.
      return 17;
   };
   e->resize = [](VNCRegionEncoder *, const Rect *nr) { return nr->right == 64 ? 1 : 0; };
   EXPECT_EQ(VNCRegionEncoder_InitUpdateCache(e, 1, 2, 3, 4, 5, nullptr), 17);
   EXPECT_EQ(seen[4], 5u);
   EXPECT_EQ(VNCRegionEncoder_Resize(e, &r), 1);

   // The cache is used when the setting is on, it is not disabled and the client has the
   // capability; each of the last three rows breaks one of these. The shared flag counts only if
   // the cache is used at all.
   struct UsesCase {
      uint8_t useUpdateCache, disabled;
      uint64_t clientCaps;
      uint8_t shared;
      bool uses, usesShared;
   };
   const UsesCase uses[] = {
       {1, 0, 1ull << VNC_CAP_UPDATE_CACHE, 1, true, true},
       {1, 0, 1ull << VNC_CAP_UPDATE_CACHE, 0, true, false},
       {0, 0, 1ull << VNC_CAP_UPDATE_CACHE, 1, false, false},
       {1, 1, 1ull << VNC_CAP_UPDATE_CACHE, 1, false, false},
       {1, 0, 1ull << VNC_CAP_H264_RECT, 1, false, false},
   };
   VNCClientCapsRecord caps = {};
   // Redirects the encoder's own config to a local record, so the loop can vary the client's
   // capabilities. It must live until the Destroy below.
   e->config.clientCaps = &caps;
   for (const UsesCase &u : uses) {
      e->config.dynamicConfig.useUpdateCache = u.useUpdateCache;
      e->config.staticSettings.updateCacheDisabled = u.disabled;
      caps.encodingCaps = u.clientCaps;
      e->usesSharedCache = u.shared;
      EXPECT_EQ(VNCRegionEncoder_UsesUpdateCache(e), u.uses);
      EXPECT_EQ(VNCRegionEncoder_UsesSharedCache(e), u.usesShared);
   }

   EXPECT_STREQ(VNCRegionEncoder_GetName(e), "h264 4:2:0");
   EXPECT_EQ(VNCRegionEncoder_GetScreenNum(e), 0u);
   EXPECT_EQ(VNCRegionEncoder_GetRect(e)->right, 1380);
   // Starting at 9 shows that the accessor really writes both outputs, since the expected values
   // are 0.
   uint32_t captureType = 9;
   uint32_t pixelFormat = 9;
   VNCRegionEncoder_GetFrameCaptureType(e, &captureType, &pixelFormat);
   EXPECT_EQ(captureType, 0u);
   EXPECT_EQ(pixelFormat, 0u);
   e->encodeState = 2;
   e->stateTime = 4.5;
   uint32_t state = 0;
   double time = 0;
   VNCRegionEncoder_GetEncodeState(e, &state, &time);
   EXPECT_EQ(state, 2u);
   EXPECT_EQ(time, 4.5);

   Rect screen = {10, 20, 30, 40};
   // The rectangle is moved by the encoder's origin (100, 50): left 10 + 100 = 110, top 20 + 50 =
   // 70, and likewise right 130 and bottom 90. The size stays 20 by 20.
   VNCRegionEncoderGetVBBRect(e, &screen);
   EXPECT_EQ(screen.left, 110);
   EXPECT_EQ(screen.top, 70);
   EXPECT_EQ(screen.right, 130);
   EXPECT_EQ(screen.bottom, 90);
   VNCRegionEncoder_Destroy(e);

   // Four rows of eight pixels at four bytes each, so one row is 32 bytes, the stride set below.
   uint8_t pixels[4 * 8 * 4] = {};
   VNCRegionEncoderFrame frame = {};
   frame.pixels = pixels;
   frame.stride = 32;
   const Point p = {3, 2};
   uint8_t *at = nullptr;
   int32_t stride = 0;
   VNCRegionEncoderGetFbPtr(&frame, &p, &at, &stride);
   // Row 2 starts at 2 * 32 = 64 and column 3 lies 3 * 4 = 12 bytes further, which gives offset
   // 76.
   EXPECT_EQ(at, pixels + 2 * 32 + 12);
   EXPECT_EQ(stride, 32);
}

TEST_F(VNCEncodeRegion, TypeNamesHdrQueryAndWatermark)
{
   // Samples across the range of type numbers, including both ends, 0 and 32. An entry inserted
   // into or dropped from the name table shifts the later names and shows up here.
   const std::pair<uint32_t, const char *> names[] = {
       {0, "none"},
       {4, "FlarnCodec"},
       {8, "hevc 4:4:4"},
       {13, "NVIDIA NvEnc HEVC HDR 4:2:0"},
       {18, "NVIDIA NvEnc AV1 HDR 4:4:4"},
       {20, "Switch (Video)"},
       {24, "Intel H264 HW 4:4:4"},
       {32, "Intel AV1 HW 4:4:4"},
   };
   for (const auto &n : names) {
      EXPECT_STREQ(VNCRegionEncoder_GetTypeName(n.first), n.second);
   }

   VNCDynamicConfig d = {};
   fakes_.nvencHw.hevcTenBit = 1;
   EXPECT_TRUE(VNCRegionEncoder_IsHDRSupported(1, &d));
   // The fake still writes hevcTenBit = 1 before it returns false, so the answer must depend on
   // the query's result and not on the record alone.
   fakes_.nvencQuery = false;
   EXPECT_FALSE(VNCRegionEncoder_IsHDRSupported(1, &d));
   // The default table asks the NVIDIA builds (their own tests run them on driver stand-ins).
   VNCRegionEncoderSetCreators(nullptr);
   EXPECT_EQ(VNCRegionEncoderGetCreators().nvencQueryCaps, &VNCEncodeRegionNvEnc_QueryCaps);
   EXPECT_EQ(VNCRegionEncoderGetCreators().nvencSdk81QueryCaps,
             &VNCEncodeRegionNvEnc_SDK81_QueryCaps);
   EXPECT_EQ(VNCRegionEncoderGetCreators().nvenc, &VNCEncodeRegionNvEnc_Create);
   EXPECT_EQ(VNCRegionEncoderGetCreators().nvencSdk81, &VNCEncodeRegionNvEnc_SDK81_Create);

   // A 16 by 16 cell pattern with only the first and last cells marked, which checks both corners
   // and the row step of 16.
   std::string glyph(256, ' ');
   glyph[0] = '*';
   glyph[16 * 15 + 15] = '*';
   // Four columns wider than the glyph, so a mix-up of stride and glyph width would hit bytes that
   // must keep the value 7.
   uint8_t plane[20 * 16];
   memset(plane, 7, sizeof plane);
   // The size 257 is the 256 cells plus the string's terminating zero.
   VNCRegionEncoder_DrawWatermarkYUV(plane, 20, glyph.c_str(), 257);
   EXPECT_EQ(plane[0], 215);
   // A blank cell is written too, as 32, and does not leave the old 7 in place.
   EXPECT_EQ(plane[1], 32);
   EXPECT_EQ(plane[15 * 20 + 15], 215);
   EXPECT_EQ(plane[16], 7) << "outside the 16 columns";
   EXPECT_EQ(plane[15 * 20 + 19], 7);
}

// Runs through every step with null creators, so each table entry has to be tested before it is
// called.
TEST_F(VNCEncodeRegion, EmptyTableCreatesNothing)
{
   VNCRegionEncoderSetCreators(&kEmptyCreators);
   Screen s;
   EXPECT_EQ(VNCRegionEncoder_Create(&s.config), nullptr);
}

using VNCEncodeRegionDeathTest = VNCEncodeRegion;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. Each death statement
// executes in a child process, so the aborts do not disturb this test's own state.
TEST_F(VNCEncodeRegionDeathTest, Misuse)
{
   EXPECT_DEATH(VNCRegionEncoder_GetTypeName(33),
                "VNCRegionEncoder_GetTypeName: VNC region encoder type is out of range -- input "
                "type:33, max type:32");
   Screen s;
   // Just above the highest level that the quality table uses. Level 0, below the lowest, is tried
   // through Create and shows that creation applies the same check.
   s.config.dynamicConfig.quality.qualityLevel = 6;
   EXPECT_DEATH(VNCRegionEncoderSetEncoderQualityLevels(nullptr, &s.config),
                "VNCRegionEncoderSetEncoderQualityLevels: Invalid encoder global quality level:6");
   s.config.dynamicConfig.quality.qualityLevel = 0;
   EXPECT_DEATH(VNCRegionEncoder_Create(&s.config), "Invalid encoder global quality level:0");
   uint8_t plane[256];
   // The size 256 lacks room for the terminator and is one less than the 257 accepted in the
   // watermark test, so the call ends in a failed VERIFY.
   EXPECT_DEATH(VNCRegionEncoder_DrawWatermarkYUV(plane, 16, "", 256),
                "VERIFY lib/vncConnectionManager/encode/vncEncodeRegion");
}

} // namespace
