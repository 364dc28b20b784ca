// The NVIDIA region encoder on the driver stand-in and Xvfb: which screens and clients it takes,
// how it sets the session up (bit rates, QPs, tuning, profiles, colour, VBV), its pictures and
// input slots, every failing driver call, custom rate control through the driver, and the legacy
// build with the 8.1 interface.

#include "nvEncRegion.h"
#include "nvEncRegionSupport.h"

#include <zlib.h>

#include <cmath>
#include <limits>

namespace {

using nvtest::capBit;
using nvtest::encoderConfig;

class NvEncRegionTest : public nvtest::EncoderFixture {
 protected:
   // The session is opened by the first encode and not by create, so a test has to encode a
   // picture before it asks for this record.
   Json::Value initCall() const
   {
      // The last call counts, so a test that creates several encoders sees the newest session.
      // Without a call the result is a null Json value, whose members read as 0 or as an empty
      // string.
      const auto calls = env_.fake.calls("nvenc", "nvEncInitializeEncoder");
      return calls.empty() ? Json::Value() : calls.back();
   }
};

// ---- Creation ----

struct ScreenCase {
   // The codec is 0 for H.264, 1 for HEVC and 2 for AV1, here and in the other cases of this file.
   const char *name;
   int32_t width, height;
   uint32_t codec;
   bool allowOdd;
   const char *refusal; // null: created
};

void PrintTo(const ScreenCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncScreenTest : public NvEncRegionTest, public ::testing::WithParamInterface<ScreenCase> {};

// No picture is encoded here, so a refusal has to come from the creation itself, and its log line
// has to name the reason.
TEST_P(NvEncScreenTest, ScreenSizesTheGpuCanEncode)
{
   const ScreenCase &p = GetParam();
   VNCRegionEncoderConfig c = encoderConfig(&client_, p.width, p.height);
   c.dynamicConfig.nvenc.allowOddSizes = p.allowOdd;
   VNCRegionEncoder *e = create(c, p.codec);
   if (p.refusal != nullptr) {
      EXPECT_EQ(e, nullptr);
      EXPECT_TRUE(env_.logs.has(std::string("VNCENCODE 0 RegEnc-NvEnc: ") + p.refusal))
          << p.refusal;
      // The creation's load is given back: every load of the library has its unload.
      EXPECT_EQ(env_.fake.count("nvenc", "load"), env_.fake.count("nvenc", "unload"));
   } else {
      ASSERT_NE(e, nullptr);
   }
}

// The sizes beyond a limit are even, so the odd-size check lets them through and the codec's own
// maximum refuses them: 4098 is above 4096 for H.264, while 7680x4320 fits into the 8192x8192 of
// AV1. An empty screen is refused even where odd sizes are allowed.
INSTANTIATE_TEST_SUITE_P(
    Screens, NvEncScreenTest,
    ::testing::Values(ScreenCase{"OddWidth", 1921, 1080, 0, false,
                                 "Unsupported resolution 1921x1080."},
                      ScreenCase{"OddAllowed", 1921, 1080, 0, true, nullptr},
                      ScreenCase{"Empty", 0, 1080, 0, true, "Unsupported resolution 0x1080."},
                      ScreenCase{"H264TooWide", 4098, 1080, 0, false,
                                 "Frame size (4098x1080 pixels) > H264 max (4096x4096 pixels)"},
                      ScreenCase{"HevcTooHigh", 1920, 8194, 1, false,
                                 "Frame size (1920x8194 pixels) > HEVC max (8192x8192 pixels)"},
                      ScreenCase{"Av1TooWide", 8200, 1080, 2, false,
                                 "Frame size (8200x1080 pixels) > AV1 max (8192x8192 pixels)"},
                      ScreenCase{"Av1Fits", 7680, 4320, 2, false, nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// The capability bits the client announces, the host's switch for MP4, and whether an encoder must
// come out of the two.
struct ClientCase {
   const char *name;
   uint64_t caps;
   bool allowMP4;
   bool created;
};

void PrintTo(const ClientCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncClientTest : public NvEncRegionTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(NvEncClientTest, ClientMustDecodeTheRectangles)
{
   // The configuration only points to client_, so the capabilities have to be set before create
   // reads them.
   client_.encodingCaps = GetParam().caps;
   VNCRegionEncoderConfig c = encoderConfig(&client_, 640, 480);
   c.dynamicConfig.video.allowMP4 = GetParam().allowMP4;
   VNCRegionEncoder *e = create(c, 0);
   EXPECT_EQ(e != nullptr, GetParam().created);
   // The log line must appear exactly when the creation is refused, so a refusal for another
   // reason does not pass.
   EXPECT_EQ(env_.logs.has("H.264 decoding cap unsupported by the client."), !GetParam().created);
}

// The H.264 rectangle is enough by itself. The MP4 rectangle counts only together with allowMP4,
// and allowMP4 does not help a client that has neither capability.
INSTANTIATE_TEST_SUITE_P(
    Clients, NvEncClientTest,
    ::testing::Values(ClientCase{"H264Rect", capBit(VNC_CAP_H264_RECT), false, true},
                      ClientCase{"MP4Allowed", capBit(VNC_CAP_H264_MP4_RECT), true, true},
                      ClientCase{"MP4NotAllowed", capBit(VNC_CAP_H264_MP4_RECT), false, false},
                      ClientCase{"Neither", capBit(VNC_CAP_TIGHT_PNG_RECT), true, false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(NvEncRegionTest, MP4ClientGetsNoH264Rect)
{
   client_.encodingCaps = capBit(VNC_CAP_H264_MP4_RECT);
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.video.allowMP4 = 1;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   // The picture goes out as H264MP4Rect: the first one headed by the MP4 file's ftyp box.
   ASSERT_GT(out_.buf.used, 28u);
   // The rectangle's header takes 20 bytes, with the encoding in bytes 8 to 11. An MP4 box starts
   // with a 4-byte size followed by its type, so the type of the first box is at 20 + 4 = 24.
   const uint8_t *p = out_.buf.data;
   EXPECT_EQ(uint32_t{p[8]} << 24 | p[9] << 16 | p[10] << 8 | p[11], 0x4b4c5618u);
   EXPECT_EQ(memcmp(p + 24, "ftyp", 4), 0);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncEncodePicture"), 1u);
}

TEST_F(NvEncRegionTest, CapacityCheckRefusesAtCreation)
{
   // The script has to be in place before create, because the check runs during the creation.
   env_.fake.script(R"({"nvml": {"devices": [{"ratesError": 3}]}})");
   VNCRegionEncoderConfig c = encoderConfig(&client_, 640, 480);
   c.dynamicConfig.nvenc.checkGpuCapacity = 1;
   EXPECT_EQ(create(c, 0), nullptr);
   EXPECT_TRUE(env_.logs.has("Insufficient encoder capacity remaining on the GPU, falling back to "
                             "software encoder."));
}

// ---- Session set-up ----

struct TargetCase {
   // The configured value is a percentage and the initial bandwidth is in bytes per second, while
   // the expected rates are in bits per second.
   const char *name;
   int32_t configured;
   uint32_t initialBandwidth;
   uint32_t average, maximum;
   const char *line; // null: no bandwidth-target line
};

void PrintTo(const TargetCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncBandwidthTest : public NvEncRegionTest,
                           public ::testing::WithParamInterface<TargetCase> {};

TEST_P(NvEncBandwidthTest, TargetAndBitRatesReachTheSession)
{
   // Follows one bandwidth from the configuration to the rates in the driver's initialize call,
   // with the percentage limited on the way.
   const TargetCase &p = GetParam();
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.bandwidthTargetPct = p.configured;
   c.dynamicConfig.nvenc.initialBandwidth = p.initialBandwidth;
   // Long after the connection started: the first frame keeps the session's rates only when its
   // estimate is the same; give it the same bandwidth.
   c.startTime = -100.0;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   // Read only after the encode, which opens the session.
   const Json::Value rc = initCall()["rc"];
   EXPECT_EQ(rc["averageBitRate"].asUInt(), p.average);
   EXPECT_EQ(rc["maxBitRate"].asUInt(), p.maximum);
   EXPECT_EQ(rc["rateControlMode"].asInt(), 1);
   if (p.line != nullptr) {
      EXPECT_TRUE(env_.logs.has(p.line));
   } else {
      // A target of 100% changes nothing and is not logged, whether it was configured so or cut
      // down to it.
      EXPECT_FALSE(env_.logs.has("Bandwidth Target is"));
   }
}

// The average is bandwidth x 8 x target / 100 and the maximum 1.2 times that: 1,000,000 x 8 x 80%
// = 6,400,000 and 7,680,000. 8000 bytes/s would give 64,000, below the floor of 65,536. Targets
// are kept between 25 and 100, so 10 counts as 25 and 150 as 100.
INSTANTIATE_TEST_SUITE_P(Targets, NvEncBandwidthTest,
                         ::testing::Values(TargetCase{"Floor", 100, 8000, 65536, 78643, nullptr},
                                           TargetCase{"EightyPercent", 80, 1000000, 6400000,
                                                      7680000, "Bandwidth Target is: 80%"},
                                           TargetCase{"TenBecomes25", 10, 1000000, 2000000, 2400000,
                                                      "Bandwidth Target is: 25%"},
                                           TargetCase{"HundredFiftyBecomes100", 150, 10000000,
                                                      80000000, 96000000, nullptr}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(NvEncBitRatesTest, BandwidthsOfAnyKindGiveRatesThatFit)
{
   struct Case {
      double bandwidth;
      int32_t target;
      uint32_t average, maximum;
   };
   // 8192 x 8 is exactly the floor of 65,536. NaN and negative bandwidths end at the floor too.
   // Infinite and huge ones stop at 3,579,139,412, the average whose 1.2-fold, 4,294,967,294,
   // still fits into 32 bits; without that limit the conversion to an integer would be undefined.
   const Case cases[] = {
       {8000, 100, 65536, 78643},
       {1000000, 80, 6400000, 7680000},
       {10000000, 100, 80000000, 96000000},
       {8192, 100, 65536, 78643}, // 6,553,600 bits: the first above the floor's threshold
       {8191.999, 100, 65536, 78643},
       {std::numeric_limits<double>::quiet_NaN(), 100, 65536, 78643},
       {-5e6, 100, 65536, 78643},
       {std::numeric_limits<double>::infinity(), 100, 3579139412u, 4294967294u},
       {1e300, 25, 3579139412u, 4294967294u},
   };
   for (const Case &c : cases) {
      const NvEncBitRates r = NvEncComputeBitRates(c.bandwidth, c.target);
      // The bandwidth in the message tells which row of the table failed.
      EXPECT_EQ(r.average, c.average) << c.bandwidth;
      EXPECT_EQ(r.maximum, c.maximum) << c.bandwidth;
   }
   EXPECT_EQ(NvEncComputeBitRates(8192, 100).average, 65536u);
}

TEST_F(NvEncRegionTest, Av1QpsAreScaled)
{
   // The configuration gives QPs on the 0 to 51 scale of H.264 and HEVC, while AV1 counts to 255.
   // The factor is 5: 51 becomes 255 and 8 becomes 40.
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.qpMax = 51;
   c.dynamicConfig.nvenc.qpMin = 8;
   ASSERT_NE(create(c, 2), nullptr);
   EXPECT_TRUE(env_.logs.has("qpmax=51, qpmin=8 will be scaled for AV1."));
   EXPECT_TRUE(env_.logs.has("qpmax:255 qpmin:40"));
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   const Json::Value rc = initCall()["rc"];
   // The driver keeps one limit for each of P, B and intra pictures, and all three must carry the
   // scaled maximum.
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(rc["maxQP"][i].asUInt(), 255u) << rc;
   }
   EXPECT_EQ(rc["minQP"][0].asUInt(), 40u);

   // Beyond 51 the QP is cut before scaling, so it cannot wrap.
   c.dynamicConfig.nvenc.qpMax = 60;
   // A negative minimum becomes 0. The maximum of 60 would scale to 300, past AV1's 255, but it is
   // cut to 51 first and so gives 255 again.
   c.dynamicConfig.nvenc.qpMin = -4;
   ASSERT_NE(create(c, 2), nullptr);
   EXPECT_TRUE(env_.logs.has("qpmax:255 qpmin:0"));
}

// When the limits cross, the maximum wins and the minimum comes down to it: 45 becomes 30.
TEST_F(NvEncRegionTest, QpLimitsAreClamped)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.qpMax = 30;
   c.dynamicConfig.nvenc.qpMin = 45;
   ASSERT_NE(create(c, 0), nullptr);
   EXPECT_TRUE(env_.logs.has("qpmax:30 qpmin:30"));
}

// The key is the text given to the preference, and tuning the number the driver has to receive for
// it.
struct TuningCase {
   const char *name;
   const char *key; // null: unset
   int tuning;
};

void PrintTo(const TuningCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncTuningTest : public NvEncRegionTest, public ::testing::WithParamInterface<TuningCase> {};

TEST_P(NvEncTuningTest, TuningKey)
{
   if (GetParam().key != nullptr) {
      // Set before create, so that the encoder reads the key while it is being made.
      Preference_SetFromString((std::string("RemoteDisplay.nvencTuning=") + GetParam().key).c_str(),
                               true);
   }
   ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   EXPECT_EQ(initCall()["tuning"].asInt(), GetParam().tuning);
   // The preset is fetched for a tuning as well, and it must be the same one the session is
   // initialized with; otherwise the preset's settings would belong to another mode.
   const auto fetch = env_.fake.calls("nvenc", "nvEncGetEncodePresetConfigEx");
   EXPECT_EQ(fetch.back()["tuning"].asInt(), GetParam().tuning);
   EXPECT_EQ(fetch.back()["preset"].asString(), "P1");
}

// Without the key the tuning is 2. Given values are limited to 1 to 4, so "0" is raised to 1 and
// "7" is cut to 4.
INSTANTIATE_TEST_SUITE_P(Keys, NvEncTuningTest,
                         ::testing::Values(TuningCase{"Unset", nullptr, 2},
                                           TuningCase{"ZeroIsHighQuality", "0", 1},
                                           TuningCase{"UltraLowLatency", "3", 3},
                                           TuningCase{"SevenIsLossless", "7", 4}),
                         [](const auto &p) { return std::string(p.param.name); });

// Each key has a value in the log as configured and one in the session as applied. The two differ
// where the configured value is out of range, so both are checked.
TEST_F(NvEncRegionTest, KeysSetModesAndQualityPresetSwitchesToP2)
{
   Preference_SetFromString("RemoteDisplay.nvencRCMode=9", true);
   Preference_SetFromString("RemoteDisplay.nvencMultiPass=1", true);
   Preference_SetFromString("RemoteDisplay.nvencH264CodingMode=2", true);
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.useQualityPreset = 1;
   c.dynamicConfig.encoderLogLevel = 1;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   const Json::Value init = initCall();
   EXPECT_EQ(init["preset"].asString(), "P2");
   // Mode 9 is beyond the range and becomes 2, while the summary further down still logs the 9.
   EXPECT_EQ(init["rc"]["rateControlMode"].asInt(), 2);
   EXPECT_EQ(init["rc"]["multiPass"].asInt(), 1);
   EXPECT_EQ(init["entropy"].asInt(), 2);
   EXPECT_TRUE(env_.logs.has("Set NV_ENC_INITIALIZE_PARAMS::rateControlMode to 2."));
   EXPECT_TRUE(env_.logs.has("Set NV_ENC_RC_PARAMS::multiPass to 1."));
   EXPECT_TRUE(env_.logs.has("Set NV_ENC_CONFIG_H264::entropyCodingMode to 2."));
   EXPECT_TRUE(env_.logs.has("Using encode GUID {6bc82762-4e63-4ca4-aa851e50f321f6bf}."));
   EXPECT_TRUE(env_.logs.has("- RC mode 9."));
   EXPECT_TRUE(env_.logs.has("- multi-pass mode 1."));
   EXPECT_TRUE(env_.logs.has("- entropy coding mode 2."));
   // The tuning key is not set in this test, which the summary shows as -1.
   EXPECT_TRUE(env_.logs.has("- tuning mode -1."));
   EXPECT_TRUE(env_.logs.has("Encoder preset profile NV_ENC_PRESET_P2_GUID. Using SDK 12.0."));
}

// The first fields are the switches; from type on come the results. Chroma 1 is 4:2:0 and 3 is
// 4:4:4, and bitDepthMinus8 is 2 for 10-bit pictures.
struct ProfileCase {
   const char *name;
   uint32_t codec;
   bool allow444;
   bool hdr;
   bool fullRange;
   uint32_t type;
   const char *profile;
   int chroma, bitDepthMinus8, primaries, transfer, fullRangeFlag;
};

void PrintTo(const ProfileCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncProfileTest : public NvEncRegionTest,
                         public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(NvEncProfileTest, ProfileChromaAndColour)
{
   const ProfileCase &p = GetParam();
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.hdrEnabled = p.hdr;
   c.dynamicConfig.allowH264YUV444 = c.dynamicConfig.allowHEVCYUV444 = p.allow444;
   c.dynamicConfig.allowAV1YUV444 = p.allow444;
   // The client can decode every variant, so the row's own switches decide what the session
   // becomes.
   c.clientSupportsH264YUV444 = c.clientSupportsHEVCYUV444 = c.clientSupportsHEVC10Bit444 = 1;
   c.clientSupportsAV1YUV444 = 1;
   c.dynamicConfig.video.fullRange = p.fullRange;
   c.clientSupportsFullRange = 1;
   // The stand-in's AV1 has no 4:4:4.
   VNCRegionEncoder *e = create(c, p.codec);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, p.type);
   EXPECT_STREQ(VNCRegionEncoder_GetName(e), VNCRegionEncoder_GetTypeName(p.type));
   // 9 is neither of the expected answers, so a call that left the variables alone would be
   // noticed.
   uint32_t captureType = 9, pixelFormat = 9;
   VNCRegionEncoder_GetFrameCaptureType(e, &captureType, &pixelFormat);
   EXPECT_EQ(captureType, 1u);
   // A 10-bit session asks the capture for pixel format 1, an 8-bit one for 0. The capture has to
   // deliver what the encoder will register.
   EXPECT_EQ(pixelFormat, p.bitDepthMinus8 != 0 ? 1u : 0u);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   const Json::Value init = initCall();
   EXPECT_EQ(init["profile"].asString(), p.profile);
   EXPECT_EQ(init["chroma"].asInt(), p.chroma);
   EXPECT_EQ(init["primaries"].asInt(), p.primaries);
   // The matrix has the same code as the primaries in each of these cases, so the table has no
   // column for it.
   EXPECT_EQ(init["matrix"].asInt(), p.primaries);
   EXPECT_EQ(init["transfer"].asInt(), p.transfer);
   EXPECT_EQ(init["fullRange"].asInt(), p.fullRangeFlag);
   // H.264 is 8 bits here, so its record is checked for the colour description in the stream
   // instead. Without these fields set, a decoder would have to guess the colours.
   if (p.codec != 0) {
      EXPECT_EQ(init["bitDepthMinus8"].asInt(), p.bitDepthMinus8);
   } else {
      EXPECT_EQ(init["signalType"].asInt(), 1);
      EXPECT_EQ(init["videoFormat"].asInt(), 5);
      EXPECT_EQ(init["colourDescription"].asInt(), 1);
      EXPECT_EQ(init["restriction"].asInt(), 1);
   }
   const std::vector<nvtest::VideoRect> rects = out_.rects();
   ASSERT_EQ(rects.size(), 1u);
   // The rectangle's encoding depends on the chroma format and not on the codec; the codec shows
   // in the rectangle's flags.
   EXPECT_EQ(rects[0].encoding, p.chroma == 3 ? 0x4b4c5619 : 0x4b4c5614);
}

// For H.264, full range takes effect only together with 4:4:4, which also moves the primaries and
// the transfer from 6 to 1. HDR has its own colours, 9 and 14, with or without 4:4:4. The Av1 row
// asks for 4:4:4 but stays at chroma 1, because the GPU does not offer it.
INSTANTIATE_TEST_SUITE_P(
    Profiles, NvEncProfileTest,
    ::testing::Values(
        ProfileCase{"H264Limited", 0, false, false, false, 9, "H264Baseline", 1, 0, 6, 6, 0},
        ProfileCase{"H264FullRange444", 0, true, false, true, 10, "H264High444", 3, 0, 1, 1, 1},
        // Full range for 4:2:0 needs its own switch.
        ProfileCase{"H264FullRange420", 0, false, false, true, 9, "H264Baseline", 1, 0, 6, 6, 0},
        ProfileCase{"HevcMain", 1, false, false, false, 11, "HEVCMain", 1, 0, 6, 6, 0},
        ProfileCase{"Hevc444", 1, true, false, false, 12, "HEVCFormatRangeExt", 3, 0, 6, 6, 0},
        ProfileCase{"HevcHdr", 1, false, true, false, 13, "HEVCMain10", 1, 2, 9, 14, 0},
        ProfileCase{"HevcHdr444", 1, true, true, true, 14, "HEVCFormatRangeExt", 3, 2, 9, 14, 1},
        ProfileCase{"Av1", 2, true, false, false, 15, "none", 1, 0, 6, 6, 0},
        ProfileCase{"Av1Hdr", 2, false, true, false, 17, "none", 1, 2, 9, 14, 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(NvEncRegionTest, Av1FourFourFourNeedsItsCapability)
{
   env_.fake.script(R"({"caps": {"av1": {"33": 1}}})");
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.allowAV1YUV444 = 1;
   c.clientSupportsAV1YUV444 = 1;
   VNCRegionEncoder *e = create(c, 2);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, 16u);
}

struct VbvCase {
   const char *name;
   uint32_t codec;
   const char *script;
   uint32_t vbv;
};

void PrintTo(const VbvCase &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncVbvTest : public NvEncRegionTest, public ::testing::WithParamInterface<VbvCase> {};

// A configured VBV length reaches the session only if the GPU reports support for custom VBV
// sizes. Otherwise the length is ignored without failing the creation, and the session has 83,333
// bits instead.
TEST_P(NvEncVbvTest, VbvOnlyWithTheCustomVbvCapabilities)
{
   env_.fake.script(GetParam().script);
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.vbvLengthMs = 250;
   ASSERT_NE(create(c, GetParam().codec), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   EXPECT_EQ(initCall()["rc"]["vbvBufferSize"].asUInt(), GetParam().vbv);
}

INSTANTIATE_TEST_SUITE_P(Caps, NvEncVbvTest,
                         ::testing::Values(
                             // 250 ms of 8,000,000 bit/s.
                             VbvCase{"H264", 0, "{}", 2000000},
                             VbvCase{"H264Without", 0, R"({"caps": {"h264": {"26": 0}}})", 83333},
                             VbvCase{"HevcNeedsBoth", 1, R"({"caps": {"hevc": {"26": 0}}})", 83333},
                             VbvCase{"HevcNeedsH264Too", 1, R"({"caps": {"h264": {"26": 0}}})",
                                     83333},
                             VbvCase{"Hevc", 1, "{}", 2000000},
                             VbvCase{"Av1Without", 2, R"({"caps": {"av1": {"26": 0}}})", 83333}),
                         [](const auto &p) { return std::string(p.param.name); });

// Runs the same configuration twice, first for a client with multiple references and slices and
// then for one without, to show which settings depend on the client.
TEST_F(NvEncRegionTest, SessionSettingsFollowTheClient)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.clientSupportsMultiRef = 1;
   c.clientSupportsH264MultiSlice = 1;
   // More than the 16 reference frames the session gets: the number is cut, not refused.
   c.dynamicConfig.nvenc.maxRefFrames = 40;
   c.dynamicConfig.video.idrIntervalFrames = 5;
   c.dynamicConfig.video.disableDeblocking = 1;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   const Json::Value init = initCall();
   EXPECT_EQ(init["maxRef"].asInt(), 16);
   EXPECT_EQ(init["sliceMode"].asInt(), 3);
   EXPECT_EQ(init["sliceModeData"].asInt(), 4);
   // An interval of 5 frames is raised to 300. In the second half 0 stands for no periodic IDR
   // pictures at all, which the driver is told as 0xffffffff.
   EXPECT_EQ(init["idrPeriod"].asUInt(), 300u);
   EXPECT_EQ(init["deblock"].asInt(), 1);
   EXPECT_EQ(init["width"].asInt(), kWidth);
   EXPECT_EQ(init["darHeight"].asInt(), kHeight);
   EXPECT_EQ(init["frameRateNum"].asInt(), 30);
   EXPECT_EQ(init["frameRateDen"].asInt(), 1);
   // The session is synchronous, so the bitstream can be locked directly after the encode call,
   // and the driver chooses the picture types itself.
   EXPECT_EQ(init["async"].asInt(), 0);
   EXPECT_EQ(init["ptd"].asInt(), 1);
   // Without custom rate control no QP map is announced; the custom case expects mode 2 here.
   EXPECT_EQ(init["rc"]["qpMapMode"].asInt(), 0);
   // The low byte is the interface's major version, 0x0c = 12, and bits 16 to 23 are the
   // structure's own version, 5 here and 8 for the configuration. The driver compares these
   // numbers, so they must match the header the build uses.
   EXPECT_EQ(init["version"].asString(), "0xf005000c");
   EXPECT_EQ(init["configVersion"].asString(), "0xf008000c");

   c.clientSupportsMultiRef = 0;
   c.clientSupportsH264MultiSlice = 0;
   c.dynamicConfig.video.idrIntervalFrames = 0;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   // maxRefFrames is still 40, but a client without multiple references gets a single one, and
   // likewise a single slice.
   EXPECT_EQ(initCall()["maxRef"].asInt(), 1);
   EXPECT_EQ(initCall()["sliceModeData"].asInt(), 1);
   EXPECT_EQ(initCall()["idrPeriod"].asUInt(), 0xffffffffu);
}

// ---- Pictures ----

TEST_F(NvEncRegionTest, StreamFlagsMarkTheFirstPictureOfEachCodec)
{
   // Indexed by codec. The first picture of a stream has a value of its own, one above that of the
   // pictures after it, so the client knows where to start its decoder afresh.
   const uint16_t first[] = {1, 4, 8};
   const uint16_t later[] = {0, 3, 7};
   for (uint32_t codec = 0; codec < 3; codec++) {
      ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), codec), nullptr);
      for (int i = 0; i < 3; i++) {
         texture().fill(i);
         ASSERT_EQ(encode(true, 100.0 + i * 0.03), VNC_SUCCESS);
      }
      // The buffer keeps growing over the three codecs: after codec n it holds 3 x (n + 1)
      // rectangles, and picture i of that codec is at n x 3 + i.
      const auto rects = out_.rects();
      ASSERT_EQ(rects.size(), 3u * (codec + 1));
      for (int i = 0; i < 3; i++) {
         const nvtest::VideoRect &r = rects[codec * 3 + i];
         EXPECT_EQ(r.flags, i == 0 ? first[codec] : later[codec]) << codec << " " << i;
         EXPECT_EQ(r.width, kWidth);
         EXPECT_EQ(r.height, kHeight);
         EXPECT_EQ(r.screen, 1);
         EXPECT_FALSE(r.data.empty());
      }
   }
   // The buffer's own counter must agree with the rectangles found by walking through it.
   EXPECT_EQ(out_.buf.rectCount, 9u);
}

TEST_F(NvEncRegionTest, WithoutCustomRateControlEveryCallEncodes)
{
   ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
   for (int i = 0; i < 4; i++) {
      // Nothing is marked as changed, and each call still gives a picture: without custom rate
      // control the dirty mask does not hold an encode back.
      ASSERT_EQ(encode(false, 200.0 + i * 2.0), VNC_SUCCESS);
      // Both start with values the encoder does not report, so the checks below also prove that
      // they were written.
      uint32_t state = 9;
      double time = 1;
      VNCRegionEncoder_GetEncodeState(encoder_, &state, &time);
      EXPECT_EQ(state, 2u);
      EXPECT_EQ(time, 0.0);
   }
   EXPECT_EQ(out_.rects().size(), 4u);
   // With a steady bandwidth there is nothing to tell the driver after the session's start.
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncReconfigureEncoder"), 0u);
   EXPECT_FALSE(env_.fake.calls("nvenc", "nvEncEncodePicture").back().isMember("qpDeltaMap"));
}

TEST_F(NvEncRegionTest, TextureIsReadUnderTheEncodersOwnContext)
{
   ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
   texture().fill(3);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   const Json::Value call = env_.fake.calls("nvenc", "nvEncEncodePicture").back();
   const std::vector<uint8_t> &pixels = texture().pixels();
   EXPECT_EQ(call["crc"].asUInt(), crc32(0, pixels.data(), static_cast<uInt>(pixels.size())));
   EXPECT_EQ(call["texture"].asUInt(), texture().texture());
   EXPECT_EQ(call["glError"].asInt(), 0);
   const std::string capture = nvtest::hexContext(texture().glx());
   // A context has to be current during the driver call, but not the capture's own: the encoder
   // works in a separate one that can see the same textures.
   EXPECT_NE(call["context"].asString(), "0x00000000");
   EXPECT_NE(call["context"].asString(), capture);
   // Registered once with the width rounded to 4, the ABGR format and an input usage.
   const auto reg = env_.fake.calls("nvenc", "nvEncRegisterResource");
   ASSERT_EQ(reg.size(), 1u);
   EXPECT_EQ(reg[0]["resourceType"].asInt(), 3);
   EXPECT_EQ(reg[0]["format"].asString(), "0x10000000");
   // 0x0de1 is GL_TEXTURE_2D, which the frame record passes in its stride field.
   EXPECT_EQ(reg[0]["target"].asString(), "0x00000de1");
   EXPECT_EQ(reg[0]["usage"].asInt(), 0);
   // The encoder leaves no context current on the framework's thread.
   EXPECT_EQ(glXGetCurrentContext(), nullptr);
}

TEST_F(NvEncRegionTest, OddWidthRegistersAMultipleOfFour)
{
   // The width of 250 is rounded up to the next multiple of 4, which is 252, for the registered
   // width and pitch; the height stays as it is.
   VNCRegionEncoderConfig c = encoderConfig(&client_, 250, kHeight);
   c.dynamicConfig.nvenc.allowOddSizes = 1;
   ASSERT_NE(create(c, 0), nullptr);
   // The texture's size differs from the screen's: the stand-in refuses to encode it.
   EXPECT_EQ(encode(true, 100.0), VNC_ERR_HW_ENCODE_FAILED);
   // The registration comes before the encode call that fails, so its record is there to be
   // checked.
   const auto reg = env_.fake.calls("nvenc", "nvEncRegisterResource");
   ASSERT_EQ(reg.size(), 1u);
   EXPECT_EQ(reg[0]["width"].asInt(), 252);
   EXPECT_EQ(reg[0]["pitch"].asInt(), 252);
   EXPECT_EQ(reg[0]["height"].asInt(), kHeight);
}

// The encoder keeps registered textures in two slots and looks them up by texture name. Two
// alternating textures are registered once each; a third one empties both slots before it is
// registered.
TEST_F(NvEncRegionTest, ThirdTextureFreesBothSlotsAndTakesSlotZero)
{
   ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
   nvtest::CaptureTextures textures(texture());
   ASSERT_EQ(encode(true, 100.0, &textures.names[0]), VNC_SUCCESS);
   ASSERT_EQ(encode(true, 100.03, &textures.names[1]), VNC_SUCCESS);
   ASSERT_EQ(encode(true, 100.06, &textures.names[0]), VNC_SUCCESS);
   ASSERT_EQ(encode(true, 100.09, &textures.names[1]), VNC_SUCCESS);
   // Four pictures from two textures need only two registrations, and nothing is given back in
   // between.
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncRegisterResource"), 2u);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncUnregisterResource"), 0u);
   ASSERT_EQ(encode(true, 100.12, &textures.names[2]), VNC_SUCCESS);
   EXPECT_TRUE(env_.logs.has("out of input resources, freeing old handles"));
   const auto unregistered = env_.fake.calls("nvenc", "nvEncUnregisterResource");
   ASSERT_EQ(unregistered.size(), 2u);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncRegisterResource"), 3u);
   // The second slot is free again: the first texture comes back there.
   ASSERT_EQ(encode(true, 100.15, &textures.names[0]), VNC_SUCCESS);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncRegisterResource"), 4u);
   // The third texture is still registered after the first came back, so this picture adds no
   // registration. Had the first taken slot 0, the count would be 5.
   ASSERT_EQ(encode(true, 100.18, &textures.names[2]), VNC_SUCCESS);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncRegisterResource"), 4u);
   const auto encodes = env_.fake.calls("nvenc", "nvEncEncodePicture");
   // Index 4 is the fifth picture, the first from the third texture. Name and checksum show that
   // the reused slot does not still lead to the old texture.
   EXPECT_EQ(encodes[4]["texture"].asUInt(), textures.names[2]);
   EXPECT_EQ(encodes[4]["crc"].asUInt(), textures.crc(2));
   // Only the encoder goes, because the extra textures were built on the fixture's capture
   // texture, which destroy would release as well.
   destroyEncoder();
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncDestroyEncoder").back()["leakedRegistrations"].asInt(),
             0);
}

// The nth call of the named driver function fails, line is what the encoder must log for it, and
// customRC turns on custom rate control, without which the session is not reconfigured.
struct FailingCall {
   const char *name;
   const char *call;
   int nth;
   const char *line;
   bool customRC;
};

void PrintTo(const FailingCall &c, std::ostream *os)
{
   *os << c.name;
}

class NvEncFailureTest : public NvEncRegionTest,
                         public ::testing::WithParamInterface<FailingCall> {};

// One driver call fails somewhere in up to three pictures. The test then checks three things: the
// result and its log line, an update buffer as it was before the failing picture, and a driver
// that got everything back.
TEST_P(NvEncFailureTest, FailingCallGivesHardwareFailureAndLeavesNothing)
{
   const FailingCall &p = GetParam();
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   // Decides whether the driver's reconfigure call is made at all.
   c.dynamicConfig.nvenc.customRateControl = p.customRC;
   ASSERT_NE(create(c, 0), nullptr);
   // Counted from the creation's load on.
   env_.fake.script(std::string(R"({"fail": [{"call": ")") + p.call + R"(", "nth": )" +
                    std::to_string(p.nth) + R"(, "status": 10}]})");
   int32_t result = VNC_SUCCESS;
   uint32_t usedBefore = 0, rectsBefore = 0;
   // Stops at the first failure, so usedBefore and rectsBefore describe the buffer just before the
   // failing picture. With nth 2 that buffer already holds the first picture, which has to
   // survive. If nothing fails, result stays VNC_SUCCESS and the check below reports it.
   for (int i = 0; i < 3 && result == VNC_SUCCESS; i++) {
      usedBefore = out_.buf.used;
      rectsBefore = out_.buf.rectCount;
      texture().fill(i);
      result = encode(true, 100.0 + i * 0.5);
   }
   EXPECT_EQ(result, VNC_ERR_HW_ENCODE_FAILED);
   EXPECT_TRUE(env_.logs.has(p.line)) << p.line;
   // Nothing of the failed picture stays in the buffer.
   EXPECT_EQ(out_.buf.used, usedBefore);
   EXPECT_EQ(out_.buf.rectCount, rectsBefore);
   // The encoder has to be gone before the driver's records are counted, as destroying it gives
   // back the rest.
   destroy();
   // Whatever the session took is given back: registrations, bitstreams, mappings, the load.
   for (const Json::Value &call : env_.fake.calls("nvenc", "nvEncDestroyEncoder")) {
      EXPECT_EQ(call["leakedRegistrations"].asInt(), 0);
      EXPECT_EQ(call["leakedBitstreams"].asInt(), 0);
   }
   size_t mapped = 0;
   for (const Json::Value &call : env_.fake.calls("nvenc", "nvEncMapInputResource")) {
      // Only mappings that succeeded have to be undone. The unmap calls are counted with the
      // failing one, so an unmap that failed must not be tried again.
      mapped += call["status"].asInt() == 0 ? 1 : 0;
   }
   EXPECT_EQ(mapped, env_.fake.count("nvenc", "nvEncUnmapInputResource"));
   // A lock that failed holds nothing and needs no unlock, so in the Lock case one call is taken
   // off. In the other cases each lock has its unlock, even when the unlock itself fails.
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncLockBitstream") -
                 (std::string(p.call) == "nvEncLockBitstream" ? 1 : 0),
             env_.fake.count("nvenc", "nvEncUnlockBitstream"));
   EXPECT_EQ(env_.fake.count("nvenc", "load"), env_.fake.count("nvenc", "unload"));
}

// The status 10 appears in the messages in decimal and in hexadecimal, "10 / 0xa". The calls that
// set the session up fail at their first use, during the first picture. Most calls made for each
// picture fail at the second, after one picture has gone through.
INSTANTIATE_TEST_SUITE_P(
    Calls, NvEncFailureTest,
    ::testing::Values(
        FailingCall{"Register", "nvEncRegisterResource", 1,
                    "VNCEncodeRegionNvEnc_Encode: Failed to register texture", false},
        FailingCall{"Map", "nvEncMapInputResource", 2,
                    "VNCEncodeRegionNvEncPerformEncode: Failed to map resource with encoder (10 / "
                    "0xa)",
                    false},
        FailingCall{"Encode", "nvEncEncodePicture", 2,
                    "VNCEncodeRegionNvEncPerformEncode: encoder picture encode failed (error 10 / "
                    "0xa)",
                    false},
        FailingCall{"Lock", "nvEncLockBitstream", 2,
                    "VNCEncodeRegionNvEncPerformEncode: encoder bitstream lock failed (10 / 0xa)",
                    false},
        FailingCall{"Unlock", "nvEncUnlockBitstream", 2,
                    "VNCEncodeRegionNvEncPerformEncode: encoder bitstream unlock failed (10 / 0xa)",
                    false},
        FailingCall{"Unmap", "nvEncUnmapInputResource", 2,
                    "VNCEncodeRegionNvEncPerformEncode: encoder input resource unmap failed (10 / "
                    "0xa)",
                    false},
        FailingCall{"Reconfigure", "nvEncReconfigureEncoder", 1,
                    "VNCEncodeRegionNvEncUpdateRC: encoder reconfigure failed (error 10 / 0xa)",
                    true},
        FailingCall{"Initialize", "nvEncInitializeEncoder", 1,
                    "VNCEncodeRegionNvEncGetHandle: encoder initialization failed (error 10 / 0xa)",
                    false},
        FailingCall{"Bitstream", "nvEncCreateBitstreamBuffer", 1,
                    "VNCEncodeRegionNvEncGetHandle: Failed to allocate output buffers (10 / 0xa)",
                    false},
        FailingCall{"Preset", "nvEncGetEncodePresetConfigEx", 1,
                    "VNCEncodeRegionNvEncGetHandle: encoder preset fetch failed (error 10 / 0xa)",
                    false},
        FailingCall{"Session", "nvEncOpenEncodeSessionEx", 1,
                    "VNCEncodeRegionNvEncCreate: Failed to create the NVIDIA NVENC HW encoder",
                    false}),
    [](const auto &p) { return std::string(p.param.name); });

// The lock call itself succeeds here, but what it returns cannot be copied: a null pointer, a size
// of 0, or a size of 4,000,000,000 bytes. Each has to be caught before the copy.
TEST_F(NvEncRegionTest, UnusableBitstreamAnswersFail)
{
   for (const char *script :
        {R"({"lockNull": true})", R"({"lockSize": 0})", R"({"lockSize": 4000000000})"}) {
      env_.fake.script(script);
      ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
      EXPECT_EQ(encode(true, 100.0), VNC_ERR_HW_ENCODE_FAILED) << script;
      EXPECT_EQ(out_.buf.used, 0u);
   }
   // One line for each of the three answers.
   EXPECT_EQ(env_.logs.count("encoder returned an unusable bitstream"), 3u);
}

TEST_F(NvEncRegionTest, PictureBeyondTheBufferLimitFailsInsteadOfStopping)
{
   ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
   // Doubling would reach the picture, but the limit is below it.
   out_.buf.limit = 100;
   // Allocated with malloc, because the update buffer's destructor releases it with free.
   out_.buf.data = static_cast<uint8_t *>(malloc(100));
   out_.buf.capacity = 100;
   out_.buf.used = 40;
   // 40 bytes in use, 20 for the rectangle's header and 100 for the picture make the 160 of the
   // log line, above the limit of 100.
   env_.fake.script(R"({"lockSize": 100})");
   EXPECT_EQ(encode(true, 100.0), VNC_ERR_HW_ENCODE_FAILED);
   EXPECT_TRUE(env_.logs.has("out of space in encode buffer, want: 160 limit: 100"));
   // The 40 bytes written earlier stay valid, and no part of a header is left behind them.
   EXPECT_EQ(out_.buf.used, 40u);
}

TEST_F(NvEncRegionTest, AverageQpAndSatdReachTheFrameLine)
{
   // An average QP of 300 is more than the encoder keeps; it is cut to 255 in the frame's line and
   // in the final average.
   env_.fake.script(R"({"avgQP": [300], "satd": [777]})");
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.encoderLogLevel = 5;
   ASSERT_NE(create(c, 0), nullptr);
   // With a byte budget of 0 the used share cannot be computed by division, and the line shows
   // 100%.
   ASSERT_EQ(encode(true, 100.0, nullptr, 0), VNC_SUCCESS);
   EXPECT_TRUE(env_.logs.has("Used:  100%"));
   EXPECT_TRUE(env_.logs.has("avgQP: 255 maxQP: 40 SATD:      777"));
   // The final average is logged when the encoder is destroyed, so the last check has to come
   // after this call.
   destroy();
   EXPECT_TRUE(env_.logs.has("Final frame avg. QP: 255"));
}

// ---- Custom rate control through the driver ----

TEST_F(NvEncRegionTest, CustomRateControlReconfiguresOnlyOnChange)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.customRateControl = 1;
   // Five seconds are far longer than the 90 ms of this test, so no quality boost changes the QPs
   // in between.
   c.dynamicConfig.nvenc.qualityBoostDelayMs = 5000;
   c.startTime = -100.0;
   ASSERT_NE(create(c, 1), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   EXPECT_EQ(initCall()["rc"]["qpMapMode"].asInt(), 2);
   const Json::Value first = env_.fake.calls("nvenc", "nvEncEncodePicture").back();
   // HEVC: one delta per 32 x 32 block, all 0 on the first picture.
   EXPECT_EQ(first["qpDeltaMapSize"].asInt(), (kWidth / 32) * (kHeight / 32));
   // The same change and budget again: the maximum QP moves once, then stays.
   for (int i = 1; i <= 3; i++) {
      ASSERT_EQ(encode(true, 100.0 + i * 0.03), VNC_SUCCESS);
   }
   const auto reconfigures = env_.fake.calls("nvenc", "nvEncReconfigureEncoder");
   // Four pictures with the same change and budget give one reconfiguration: the driver is told
   // only when a value differs from what it already has.
   ASSERT_EQ(reconfigures.size(), 1u);
   EXPECT_EQ(reconfigures[0]["version"].asString(), "0xf001000c");
   EXPECT_EQ(reconfigures[0]["initVersion"].asString(), "0xf005000c");
   // Neither a reset nor an IDR picture is asked for. Both would cost a large picture for a mere
   // change of the QP limit.
   EXPECT_EQ(reconfigures[0]["resetEncoder"].asInt(), 0);
   EXPECT_EQ(reconfigures[0]["forceIDR"].asInt(), 0);
   EXPECT_EQ(reconfigures[0]["rc"]["maxQP"][0].asInt(), 24);
}

TEST_F(NvEncRegionTest, NothingToSendGivesRetryAndKeepsTheChanges)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.customRateControl = 1;
   // Keeps the quality boost away from the second call, which comes 30 ms after the first;
   // otherwise that call could have blocks to send without any change on the screen.
   c.dynamicConfig.nvenc.qualityBoostDelayMs = 5000;
   c.dynamicConfig.encoderLogLevel = 6;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   const size_t rects = out_.rects().size();
   // VNC_ERR_RETRY is no failure: the encoder stays usable and the buffer gains no rectangle.
   ASSERT_EQ(encode(false, 100.03), VNC_ERR_RETRY);
   EXPECT_TRUE(env_.logs.has("No dirty, mid-quality or refresh blocks, skipping encode count: 1"));
   EXPECT_EQ(out_.rects().size(), rects);
   uint32_t state = 9;
   double time = 1;
   VNCRegionEncoder_GetEncodeState(encoder_, &state, &time);
   // Still 2 and not the 0 of an idle encoder, because the picture has not reached its best
   // quality yet.
   EXPECT_EQ(state, 2u);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncEncodePicture"), 1u);
}

// After one full picture nothing changes any more. The encoder has to go on refining by itself
// until the QP is at its minimum and then report that it is idle, so the framework can stop
// calling it.
TEST_F(NvEncRegionTest, StillScreenReachesTheBestQpThenIdles)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.customRateControl = 1;
   c.dynamicConfig.encoderLogLevel = 5;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   uint32_t state = 2;
   double time = 0;
   double now = 100.0;
   int pictures = 0;
   // The limit of 400 steps, 40 seconds of frame time, ends the test if the encoder never becomes
   // idle. Each step of 0.1 s is longer than the boost delay of 10 ms from encoderConfig.
   for (int i = 0; i < 400 && state != 0; i++) {
      now += 0.1;
      const int32_t r = encode(false, now, nullptr, 400000);
      // A step may have nothing to send; only other results are errors.
      ASSERT_TRUE(r == VNC_SUCCESS || r == VNC_ERR_RETRY) << r;
      pictures += r == VNC_SUCCESS;
      VNCRegionEncoder_GetEncodeState(encoder_, &state, &time);
   }
   EXPECT_EQ(state, 0u);
   EXPECT_TRUE(env_.logs.has("Max quality achieved, going idle. Avg. QP: 10"));
   const Json::Value last = env_.fake.calls("nvenc", "nvEncReconfigureEncoder").back();
   // Both limits meet at the configured minimum of 10, which leaves the driver no room for a worse
   // QP.
   EXPECT_EQ(last["rc"]["maxQP"][0].asInt(), 10);
   EXPECT_EQ(last["rc"]["minQP"][0].asInt(), 10);
   // Some pictures lowered the QP of macroblocks: their map carries negative deltas.
   bool lowered = false;
   for (const Json::Value &call : env_.fake.calls("nvenc", "nvEncEncodePicture")) {
      // A picture without a map gives an empty loop here, so only real entries are looked at.
      for (const Json::Value &d : call["qpDeltaMap"]) {
         lowered |= d.asInt() < 0;
      }
   }
   EXPECT_TRUE(lowered);
   EXPECT_GT(pictures, 1);
}

// The boost is meant to lower the QP, so its step has to be 0 or negative. A positive one is
// replaced by 0 with a log line, and the encoder is still created.
TEST_F(NvEncRegionTest, PositiveBoostStepCountsAsZero)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.qualityBoostQpStep = 4;
   ASSERT_NE(create(c, 0), nullptr);
   EXPECT_TRUE(env_.logs.has("Quality boost QP step 4 raises the QP, using 0."));
}

TEST_F(NvEncRegionTest, CapacityIsCheckedPeriodically)
{
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.nvenc.checkGpuCapacity = 1;
   // The times of the frames decide when a check is due: 100.5 is within the second after the
   // first picture, 101.6 is beyond it.
   c.dynamicConfig.nvenc.capacityCheckIntervalMs = 1000;
   ASSERT_NE(create(c, 0), nullptr);
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   // Counted after the first picture, so the checks of the creation and of that picture are left
   // out of the comparison.
   const size_t checks = env_.fake.count("nvml", "nvmlDeviceGetUtilizationRates");
   ASSERT_EQ(encode(true, 100.5), VNC_SUCCESS);
   EXPECT_EQ(env_.fake.count("nvml", "nvmlDeviceGetUtilizationRates"), checks);
   // From here on the GPU's load cannot be read. The next check that is due fails the picture,
   // though the encoder was created without trouble.
   env_.fake.script(R"({"nvml": {"devices": [{"ratesError": 3}]}})");
   EXPECT_EQ(encode(true, 101.6), VNC_ERR_HW_ENCODE_FAILED);
   EXPECT_TRUE(env_.logs.has("VNCEncodeRegionNvEnc_Encode: Insufficient encode capacity"));
}

// ---- The legacy build ----

TEST_F(NvEncRegionTest, LegacyBuildRefusesAv1WithItsOwnCount)
{
   // The legacy build has no AV1, which it shows as a maximum of 0x0, so the ordinary size check
   // refuses any screen.
   ASSERT_EQ(create(encoderConfig(&client_, kWidth, kHeight), 2, true), nullptr);
   EXPECT_TRUE(env_.logs.has("Frame size (256x128 pixels) > AV1 max (0x0 pixels)"));
   // The current build holds its own load while the legacy one is created and refused.
   ASSERT_NE(create(encoderConfig(&client_, kWidth, kHeight), 0), nullptr);
   const size_t inits = env_.fake.count("nvml", "nvmlInit");
   const size_t unloads = env_.fake.count("nvenc", "unload");
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   // Called directly and not through create, which would first destroy the current build's encoder
   // and with it the load this test is about.
   EXPECT_EQ(VNCEncodeRegionNvEnc_SDK81_Create(&c, 2), nullptr);
   // The legacy build opened NVML on its own and closed it again; the files stay open for the
   // current build's encoder.
   EXPECT_EQ(env_.fake.count("nvml", "nvmlInit"), inits + 1);
   // One shutdown fewer than there were inits: the one still open belongs to the current build's
   // encoder.
   EXPECT_EQ(env_.fake.count("nvml", "nvmlShutdown"), inits);
   EXPECT_EQ(env_.fake.count("nvenc", "unload"), unloads);
}

// Runs HEVC with custom rate control through the 8.1 interface and checks the version of each
// structure, since a driver refuses a structure whose version it does not expect.
TEST_F(NvEncRegionTest, LegacyBuildSpeaksTheOlderInterface)
{
   // Tuning and multi-pass do not exist in the 8.1 interface. The keys are still logged as
   // configured, but the session must show 0 for both.
   Preference_SetFromString("RemoteDisplay.nvencTuning=3", true);
   Preference_SetFromString("RemoteDisplay.nvencMultiPass=2", true);
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.dynamicConfig.encoderLogLevel = 1;
   c.dynamicConfig.nvenc.customRateControl = 1;
   c.dynamicConfig.nvenc.vbvLengthMs = 100;
   VNCRegionEncoder *e = create(c, 1, true);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->type, 11u);
   for (int i = 0; i < 3; i++) {
      texture().fill(i);
      ASSERT_EQ(encode(true, 100.0 + i * 0.5), VNC_SUCCESS);
   }
   // Goes through all recorded calls, so a wrong version is also found in a structure that has no
   // check of its own below.
   for (const Json::Value &call : env_.fake.calls("nvenc")) {
      EXPECT_FALSE(call.isMember("badVersion")) << call.toStyledString();
   }
   const Json::Value init = initCall();
   // The same layout as in the current build: 0x08 in the low byte and 1 in bits 24 to 27 make
   // version 8.1, and the 05 between them is the structure's version.
   EXPECT_EQ(init["version"].asString(), "0xf1050008");
   EXPECT_EQ(init["configVersion"].asString(), "0xf1070008");
   EXPECT_EQ(init["preset"].asString(), "LowLatencyHP");
   EXPECT_EQ(init["tuning"].asInt(), 0);
   EXPECT_EQ(init["rc"]["multiPass"].asInt(), 0);
   // 100 ms of 8,000,000 bit/s are 800,000 bits, so the VBV length works in this build too.
   EXPECT_EQ(init["rc"]["vbvBufferSize"].asUInt(), 800000u);
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncRegisterResource")[0]["version"].asString(),
             "0x71030008");
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncEncodePicture")[0]["version"].asString(), "0xf1040008");
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncLockBitstream")[0]["version"].asString(), "0x71010008");
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncMapInputResource")[0]["version"].asString(),
             "0x71040008");
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncReconfigureEncoder")[0]["version"].asString(),
             "0xf1010008");
   // This call takes a tuning, which the older interface does not know, so the legacy build must
   // not use it.
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncGetEncodePresetConfigEx"), 0u);
   EXPECT_TRUE(env_.logs.has("- multi-pass mode 2."));
   EXPECT_TRUE(env_.logs.has("- tuning mode 3."));
   EXPECT_TRUE(env_.logs.has("Encoder preset profile NV_ENC_PRESET_LOW_LATENCY_HP_GUID. Using SDK "
                             "8.1."));
   EXPECT_FALSE(env_.logs.has("tuningInfo"));
   const auto rects = out_.rects();
   ASSERT_EQ(rects.size(), 3u);
   // The HEVC values of the stream flags, 4 for the first picture and 3 after it, are the same in
   // both builds.
   EXPECT_EQ(rects[0].flags, 4);
   EXPECT_EQ(rects[1].flags, 3);
}

} // namespace

namespace {

// The framework's type choice with the default creators: the current build refuses on the
// legacy switch, the legacy build answers and makes the encoder.
TEST_F(NvEncRegionTest, FrameworkFallsBackToTheLegacyBuild)
{
   // With this key the current build refuses, which leaves the choice to the framework's fallback
   // instead of to the test.
   Preference_SetFromString("RemoteDisplay.nvencUseLegacySDK=TRUE", true);
   VNCRegionEncoderConfig c = encoderConfig(&client_, kWidth, kHeight);
   c.numScreens = 1;
   c.dynamicConfig.allowH264 = 1;
   c.dynamicConfig.allowNvidiaH264 = 1;
   c.dynamicConfig.quality.qualityLevel = 3;
   // Goes through the framework and not the fixture's create, so the query and the creation are
   // made by the code that chooses between the builds.
   VNCRegionEncoder *e = VNCRegionEncoder_Create(&c);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(VNCRegionEncoder_GetType(e), 9u);
   EXPECT_TRUE(env_.logs.has("VNCENCODE 5 RegEnc: Fall back to NvEnc SDK 8.1."));
   // Lent to the fixture, whose encode works on encoder_. If a check fails before the end,
   // TearDown still destroys it.
   encoder_ = e;
   ASSERT_EQ(encode(true, 100.0), VNC_SUCCESS);
   EXPECT_TRUE(env_.logs.has("Using SDK 8.1."));
   EXPECT_EQ(env_.fake.calls("nvenc", "NvEncodeAPICreateInstance").back()["api"].asString(), "8.1");
   // Cleared first, as the framework destroys the encoder here and TearDown would otherwise
   // destroy it a second time.
   encoder_ = nullptr;
   VNCRegionEncoder_Destroy(e);
   EXPECT_EQ(env_.fake.count("nvenc", "load"), env_.fake.count("nvenc", "unload"));
}

} // namespace
