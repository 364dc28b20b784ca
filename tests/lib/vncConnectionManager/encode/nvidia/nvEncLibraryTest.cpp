// Loading the NVIDIA encode library and the capability query, on the driver stand-ins: library
// counts of both builds, the legacy switch, failed and repeated queries, the capability line,
// the preset and capability dumps, and concurrent first queries.

#include "nvEncLibrary.h"
#include "nvidiaTestSupport.h"
#include "vncEncodeRegionTypes.h"

#include <X11/Xlib.h>

#include <cstring>
#include <thread>

namespace {

using Library12 = NvEncLibrary<nvenc::Api12>;
using Library81 = NvEncLibrary<nvenc::Api81>;

// Everything not named here is zero. The tests depend on the log level: above 5 the query also
// fetches and logs the presets, which adds driver calls to the record.
VNCDynamicConfig dynamicConfig(uint8_t logLevel = 0, uint8_t dumpLevel = 0)
{
   VNCDynamicConfig d = {};
   d.encoderLogLevel = logLevel;
   d.nvenc.capsDumpLevel = dumpLevel;
   return d;
}

// GoogleTest builds a new fixture object for every test, so env_ and the call record and log it
// offers are set up anew. The tests compare absolute counts and rely on that.
class NvEncLibraryTest : public ::testing::Test {
 protected:
   nvtest::EncoderEnvironment env_;
};

// ---- Library counts ----

struct LoadOrder {
   // Becomes the last part of the test's name, so it must be unique in the list and contain only
   // letters and digits.
   const char *name;
   std::vector<int> steps; // +1 load, -1 unload
};

// GoogleTest finds this by argument type and prints the case name in its messages in place of the
// object's raw bytes.
void PrintTo(const LoadOrder &p, std::ostream *os)
{
   *os << p.name;
}

class NvEncLoadOrderTest : public NvEncLibraryTest,
                           public ::testing::WithParamInterface<LoadOrder> {};

// Follows the number of users through each step. In the Nested case it runs 1, 2, 1, 2, 1, 0, so
// the libraries must stay open until the sixth step.
TEST_P(NvEncLoadOrderTest, EachLibraryOpensOnceAndClosesWithTheLastUser)
{
   Library12 &lib = Library12::instance();
   int users = 0;
   for (int step : GetParam().steps) {
      if (step > 0) {
         ASSERT_TRUE(lib.load());
         users++;
      } else {
         lib.unload();
         users--;
      }
      // The checks hold for sequences that reach zero users once, at the very end. A sequence that
      // went on loading after zero would open the files a second time and break the fixed load
      // count of 1.
      const size_t expectUnloads = users == 0 ? 1 : 0;
      EXPECT_EQ(env_.fake.count("nvenc", "load"), 1u);
      EXPECT_EQ(env_.fake.count("nvml", "load"), 1u);
      EXPECT_EQ(env_.fake.count("nvenc", "unload"), expectUnloads);
      EXPECT_EQ(env_.fake.count("nvml", "unload"), expectUnloads);
      EXPECT_EQ(env_.fake.count("nvml", "nvmlShutdown"), expectUnloads);
   }
   EXPECT_EQ(env_.fake.count("nvml", "nvmlInit"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, NvEncLoadOrderTest,
                         ::testing::Values(LoadOrder{"FirstInFirstOut", {1, 1, -1, -1}},
                                           LoadOrder{"Nested", {1, 1, -1, 1, -1, -1}},
                                           LoadOrder{"One", {1, -1}}),
                         [](const auto &p) { return std::string(p.param.name); });

// The use counts belong to each build, while the library files are shared by both. NVML is thus
// initialised and shut down per build, but a file closes only when neither build holds it.
TEST_F(NvEncLibraryTest, BuildsCountTheirLoadsApart)
{
   ASSERT_TRUE(Library12::instance().load());
   ASSERT_TRUE(Library81::instance().load());
   // Each build initialises NVML through its own entry points.
   EXPECT_EQ(env_.fake.count("nvml", "nvmlInit"), 2u);
   Library12::instance().unload();
   EXPECT_EQ(env_.fake.count("nvml", "nvmlShutdown"), 1u);
   // The legacy build still holds the same files open.
   EXPECT_EQ(env_.fake.count("nvenc", "unload"), 0u);
   ASSERT_TRUE(Library12::instance().load());
   // The current build had dropped to zero users, so loading it again initialises NVML a third
   // time: two first loads and this one. Three shutdowns must balance them at the end.
   EXPECT_EQ(env_.fake.count("nvml", "nvmlInit"), 3u);
   Library81::instance().unload();
   Library12::instance().unload();
   EXPECT_EQ(env_.fake.count("nvml", "nvmlShutdown"), 3u);
   EXPECT_EQ(env_.fake.count("nvenc", "unload"), 1u);
}

TEST_F(NvEncLibraryTest, LegacySwitchAnswersFalseWithoutTouchingAnything)
{
   Preference_SetFromString("RemoteDisplay.nvencUseLegacySDK=TRUE", true);
   VNCNvEncHWCaps caps;
   // A fill pattern that is neither zero nor a plausible answer. It shows that this path does not
   // even clear the output, unlike a failed session, which zeroes it.
   memset(&caps, 0xab, sizeof caps);
   const VNCDynamicConfig d = dynamicConfig();
   EXPECT_FALSE(VNCEncodeRegionNvEnc_QueryCaps(3, &d, &caps));
   const std::vector<uint8_t> untouched(sizeof caps, 0xab);
   EXPECT_EQ(memcmp(&caps, untouched.data(), sizeof caps), 0);
   // The switch has to be tested before the libraries are loaded, or a load would be on record
   // here.
   EXPECT_TRUE(env_.fake.calls().empty());
}

// ---- The query on a GL context ----

class NvEncQueryTest : public NvEncLibraryTest {
 protected:
   // A skip inside SetUp also keeps the test body from running, so a machine without Xvfb reports
   // these tests as skipped and not as failed.
   void SetUp() override
   {
      if (!display_.ok()) {
         GTEST_SKIP() << "Xvfb did not start";
      }
   }

   // Belongs to the derived fixture, so it is created after env_ and destroyed before it.
   nvtest::GLDisplay display_;
};

// Returns the first matching line. Without one the result is empty, so a search in it finds
// nothing and the caller's EXPECT_NE fails normally.
std::string capsLine(const vnctest::LogLines &logs)
{
   for (const std::string &line : logs.texts()) {
      if (line.find("GPU caps - ") != std::string::npos) {
         return line;
      }
   }
   return "";
}

TEST_F(NvEncQueryTest, FirstQueryFillsTheTableOnceAndReleasesEverything)
{
   const VNCDynamicConfig d = dynamicConfig();
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(7, &d, &caps));
   EXPECT_EQ(caps.h264TenBit, 0);
   EXPECT_EQ(caps.h264YUV444, 1);
   EXPECT_EQ(caps.hevcTenBit, 1);
   EXPECT_EQ(caps.hevcYUV444, 1);
   EXPECT_EQ(caps.av1TenBit, 1);
   EXPECT_EQ(caps.av1YUV444, 0);
   EXPECT_NE(
       capsLine(env_.logs).find("VNCENCODE 7 RegEnc-NvEnc: GPU caps - H264-4:4:4 HEVC-4:4:4 "
                                "HEVC-10bit AV1-10bit  - H264 max (4096x4096 pixels) HEVC max "
                                "(8192x8192 pixels) AV1 max (8192x8192 pixels)"),
       std::string::npos)
       << capsLine(env_.logs);
   // Five capabilities of three codecs, the session made on the OpenGL device with API 12.
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncGetEncodeCaps"), 15u);
   const auto open = env_.fake.calls("nvenc", "nvEncOpenEncodeSessionEx");
   ASSERT_EQ(open.size(), 1u);
   // 7 in the top bits, structure number 1 and major version 12 (0x0c), with minor 0. The
   // apiVersion field below carries the interface version alone.
   EXPECT_EQ(open[0]["version"].asString(), "0x7001000c");
   EXPECT_EQ(open[0]["deviceType"].asInt(), 2);
   EXPECT_EQ(open[0]["apiVersion"].asString(), "0x0000000c");
   // An OpenGL session gets no device pointer; the driver takes the context that is current on the
   // calling thread.
   EXPECT_FALSE(open[0]["device"].asBool());
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncDestroyEncoder"), 1u);
   EXPECT_EQ(env_.fake.count("nvenc", "unload"), 1u);
   for (const Json::Value &call : env_.fake.calls("nvenc")) {
      EXPECT_FALSE(call.isMember("badVersion")) << call.toStyledString();
   }

   // Answered from the table: no driver call, same answer.
   env_.fake.clearCalls();
   // Starts zeroed and must come back equal to the first answer, so the data has to be copied from
   // the stored table. The call record was cleared just before, which lets the last check demand
   // that no driver call was made.
   VNCNvEncHWCaps again = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(8, &d, &again));
   EXPECT_EQ(memcmp(&caps, &again, sizeof caps), 0);
   EXPECT_TRUE(env_.fake.calls().empty());
}

TEST_F(NvEncQueryTest, PresetDumpRunsTwelveFetchesInOrder)
{
   const VNCDynamicConfig d = dynamicConfig(6);
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(1, &d, &caps));
   const auto fetches = env_.fake.calls("nvenc", "nvEncGetEncodePresetConfigEx");
   ASSERT_EQ(fetches.size(), 12u);
   // Counts through all three loops: 3 codecs, 2 presets and 2 tunings make 12. HEVC with P2 and
   // tuning 3, for example, is fetch 4 + 2 + 0 = 6.
   size_t i = 0;
   for (const char *codec : {"h264", "hevc", "av1"}) {
      for (const char *preset : {"P1", "P2"}) {
         // 3 is ultra low latency and 2 is low latency, so the faster tuning is fetched first for
         // each preset.
         for (int tuning : {3, 2}) {
            EXPECT_EQ(fetches[i]["codec"].asString(), codec) << i;
            EXPECT_EQ(fetches[i]["preset"].asString(), preset) << i;
            EXPECT_EQ(fetches[i]["tuning"].asInt(), tuning) << i;
            EXPECT_EQ(fetches[i]["version"].asString(), "0xf004000c");
            EXPECT_EQ(fetches[i]["configVersion"].asString(), "0xf008000c");
            i++;
         }
      }
   }
   // Above log level 5 every fetch logs its fields.
   EXPECT_EQ(env_.logs.count("preset config ->"), 12u);
   EXPECT_TRUE(env_.logs.has("NvEnc: HEVC: tuning LOW_LATENCY_LL_TUNING: preset "
                             "LOW_LATENCY_P2_PRESET. preset config ->"));
   // The infinite GOP length has all 32 bits set and is logged as a signed number, hence -1.
   EXPECT_EQ(env_.logs.count("   config.gopLength = -1"), 12u);
   EXPECT_EQ(env_.logs.count("   config.rcParams.minQP = QP { interP 0, interB 0, intra 0 }"), 12u);
   EXPECT_EQ(env_.logs.count("   config.rcParams.multiPass = "), 12u);
   // Each codec logs only its own part of the codec union, and 2 presets times 2 tunings give 4
   // lines per codec.
   EXPECT_EQ(env_.logs.count("   config.encodeCodecConfig.h264Config.sliceModeData = "), 4u);
   EXPECT_EQ(env_.logs.count("   config.encodeCodecConfig.hevcConfig.enableConstrainedEncoding"),
             4u);
   EXPECT_EQ(env_.logs.count("   config.encodeCodecConfig.av1Config.chromaSamplePosition"), 4u);
}

// The preset fetch serves only the log. One failure costs its own block, leaving 11 of 12, and the
// capability query still succeeds.
TEST_F(NvEncQueryTest, FailedPresetFetchWarnsWithoutPrefix)
{
   env_.fake.script(
       R"({"fail": [{"call": "nvEncGetEncodePresetConfigEx", "nth": 1, "status": 8}]})");
   const VNCDynamicConfig d = dynamicConfig(6);
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(1, &d, &caps));
   EXPECT_TRUE(env_.logs.has("nvEncGetEncodePresetConfigEx(H264, LOW_LATENCY_P1_PRESET, "
                             "LOW_LATENCY_ULL_TUNING) failed: 8."));
   EXPECT_FALSE(env_.logs.has("RegEnc-NvEnc: nvEncGetEncodePresetConfigEx"));
   EXPECT_EQ(env_.logs.count("preset config ->"), 11u);
}

// The script is the JSON that tells the fake driver how to fail, and line is the message expected
// in the log for that failure.
struct SessionFailure {
   const char *name;
   const char *script;
   const char *line;
};

void PrintTo(const SessionFailure &p, std::ostream *os)
{
   *os << p.name;
}

class NvEncQueryRetryTest : public NvEncQueryTest,
                            public ::testing::WithParamInterface<SessionFailure> {};

// A failure must not be remembered as an answer. The first query clears the caller's structure and
// releases the library, and a later query starts over from the beginning.
TEST_P(NvEncQueryRetryTest, FailedSessionLeavesTableEmptyAndNextQueryRetries)
{
   env_.fake.script(GetParam().script);
   const VNCDynamicConfig d = dynamicConfig();
   VNCNvEncHWCaps caps;
   // The non-zero fill proves that the zeros checked below were written by the failing query.
   memset(&caps, 0x55, sizeof caps);
   EXPECT_FALSE(VNCEncodeRegionNvEnc_QueryCaps(2, &d, &caps));
   const std::vector<uint8_t> zero(sizeof caps, 0);
   EXPECT_EQ(memcmp(&caps, zero.data(), sizeof caps), 0);
   EXPECT_TRUE(env_.logs.has(GetParam().line)) << GetParam().line;
   EXPECT_TRUE(env_.logs.has("VNCEncodeRegionNvEnc_QueryCaps: Failed to obtain NvEnc encode "
                             "session handle"));
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncGetEncodeCaps"), 0u);
   EXPECT_EQ(env_.fake.count("nvenc", "unload"), 1u);

   // An empty script removes the failure, so the second query succeeds only if the table was not
   // marked as filled by the first.
   env_.fake.script("{}");
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(2, &d, &caps));
   EXPECT_EQ(caps.hevcYUV444, 1);
}

// NullSession covers a driver that reports success, status 0, but hands back no session; the
// handle has to be checked as well as the status. DriverTooOld reaches the same status 15, invalid
// version, as InstanceRefused, but through a driver that offers only 8.1.
INSTANTIATE_TEST_SUITE_P(
    Failures, NvEncQueryRetryTest,
    ::testing::Values(
        SessionFailure{"OpenFails",
                       R"({"fail": [{"call": "nvEncOpenEncodeSessionEx", "nth": 1, "status": 8}]})",
                       "VNCEncodeRegionNvEncGetHandleInt: Failed to open Encode session (8 / 0x8)"},
        SessionFailure{"NullSession", R"({"nullSession": true})",
                       "VNCEncodeRegionNvEncGetHandleInt: Failed to open Encode session (0 / 0x0)"},
        SessionFailure{
            "InstanceRefused",
            R"({"fail": [{"call": "NvEncodeAPICreateInstance", "nth": 1, "status": 15}]})",
            "VNCEncodeRegionNvEncGetHandleInt: NvEncodeAPICreateInstance failed (15)"},
        SessionFailure{"DriverTooOld", R"({"apis": ["8.1"]})",
                       "VNCEncodeRegionNvEncGetHandleInt: NvEncodeAPICreateInstance failed (15)"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(NvEncQueryTest, GpuWithoutAV1ReportsAnEmptyRow)
{
   // The keys are capability numbers: 16 and 17 are the maximum width and height, 26 custom VBV,
   // 33 YUV 4:4:4 and 39 10 bit.
   env_.fake.script(R"({"caps": {"av1": {"16": 0, "17": 0, "26": 0, "33": 0, "39": 0}}})");
   const VNCDynamicConfig d = dynamicConfig();
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(1, &d, &caps));
   EXPECT_EQ(caps.av1TenBit, 0);
   EXPECT_EQ(caps.av1YUV444, 0);
   // Rows are numbered 0 for H.264, 1 for HEVC and 2 for AV1.
   EXPECT_EQ(Library12::instance().codecCaps(2).maxWidth, 0u);
   EXPECT_NE(capsLine(env_.logs).find("AV1 max (0x0 pixels)"), std::string::npos);
}

// Flags are reduced to 0 or 1, so 7, 2 and 5 from the driver all become 1, while the sizes 1920
// and 1200 are kept as they are.
TEST_F(NvEncQueryTest, CapabilityValuesAreFlagsOrSizes)
{
   env_.fake.script(R"({"caps": {"h264": {"33": 7, "39": 2, "16": 1920, "17": 1200, "26": 5}}})");
   const VNCDynamicConfig d = dynamicConfig();
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(1, &d, &caps));
   EXPECT_EQ(caps.h264YUV444, 1);
   EXPECT_EQ(caps.h264TenBit, 1);
   const VNCNvEncCodecCaps row = Library12::instance().codecCaps(0);
   EXPECT_EQ(row.maxWidth, 1920u);
   EXPECT_EQ(row.maxHeight, 1200u);
   EXPECT_EQ(row.supportsCustomVBV, 1);
}

// The first capability asked for is number 33 of H.264, YUV 4:4:4. Its failure turns only that
// flag off, and the query as a whole still returns true.
TEST_F(NvEncQueryTest, FailedCapabilityCountsAsZero)
{
   env_.fake.script(R"({"fail": [{"call": "nvEncGetEncodeCaps", "nth": 1, "status": 12}]})");
   const VNCDynamicConfig d = dynamicConfig();
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_QueryCaps(1, &d, &caps));
   EXPECT_EQ(caps.h264YUV444, 0);
   EXPECT_TRUE(env_.logs.has("VNCENCODE 0 RegEnc-NvEnc: RegEnc-NvEnc: NvEncQueryCap: Failed to get "
                             "encode caps 33 (error 12)."));
}

TEST_F(NvEncQueryTest, LegacyBuildQueriesH264AndHevcThroughItsOwnInterface)
{
   // The legacy build ignores the switch that turns the current one off.
   Preference_SetFromString("RemoteDisplay.nvencUseLegacySDK=TRUE", true);
   const VNCDynamicConfig d = dynamicConfig(6);
   VNCNvEncHWCaps caps = {};
   ASSERT_TRUE(VNCEncodeRegionNvEnc_SDK81_QueryCaps(4, &d, &caps));
   EXPECT_EQ(caps.hevcTenBit, 1);
   EXPECT_EQ(caps.av1TenBit, 0);
   EXPECT_EQ(caps.av1YUV444, 0);
   EXPECT_NE(capsLine(env_.logs).find("AV1 max (0x0 pixels)"), std::string::npos);
   for (const Json::Value &c : env_.fake.calls("nvenc", "nvEncGetEncodeCaps")) {
      EXPECT_NE(c["codec"].asString(), "av1");
      // The 8.1 form of the word: minor 1 in bits 24 to 27, structure number 1 and major 8.
      EXPECT_EQ(c["version"].asString(), "0x71010008");
   }
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncGetEncodeCaps"), 10u);
   EXPECT_EQ(env_.fake.calls("nvenc", "NvEncodeAPICreateInstance")[0]["api"].asString(), "8.1");
   EXPECT_EQ(env_.fake.calls("nvenc", "nvEncOpenEncodeSessionEx")[0]["apiVersion"].asString(),
             "0x01000008");
   const auto fetches = env_.fake.calls("nvenc", "nvEncGetEncodePresetConfig");
   ASSERT_EQ(fetches.size(), 8u);
   const char *presets[] = {"LowLatencyHP", "LowLatencyHP", "LowLatencyDefault",
                            "LowLatencyDefault"};
   // Eight fetches, four per codec. This call takes no tuning, so each preset simply appears twice
   // in a row: index 5 is HEVC with LowLatencyHP, index 6 HEVC with LowLatencyDefault.
   for (size_t i = 0; i < fetches.size(); i++) {
      EXPECT_EQ(fetches[i]["codec"].asString(), i < 4 ? "h264" : "hevc");
      EXPECT_EQ(fetches[i]["preset"].asString(), presets[i % 4]);
      EXPECT_EQ(fetches[i]["version"].asString(), "0xf1040008");
      EXPECT_EQ(fetches[i]["configVersion"].asString(), "0xf1070008");
   }
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncGetEncodePresetConfigEx"), 0u);
   EXPECT_EQ(env_.logs.count("preset config ->"), 8u);
   // The 8.1 build must not log fields that it does not have, so these three names may not appear
   // at all.
   EXPECT_EQ(env_.logs.count("config.rcParams.multiPass"), 0u);
   EXPECT_EQ(env_.logs.count("config.rcParams.zeroReorderDelay"), 0u);
   EXPECT_EQ(env_.logs.count("config.encodeCodecConfig.h264Config.singleSliceIntraRefresh"), 0u);
   // The current build still has its own, empty table.
   EXPECT_EQ(Library12::instance().codecCaps(1).maxWidth, 0u);
}

TEST_F(NvEncQueryTest, ConcurrentFirstQueriesAgree)
{
   // Xlib has to be prepared for use from several threads before the workers start.
   XInitThreads();
   constexpr int kThreads = 4;
   VNCNvEncHWCaps caps[kThreads] = {};
   bool answers[kThreads] = {};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // The index is captured by value because the loop goes on changing its own copy. Each thread
      // writes only its own array elements, so no lock is needed.
      threads.emplace_back([t, &caps, &answers] {
         const VNCDynamicConfig d = dynamicConfig();
         answers[t] = VNCEncodeRegionNvEnc_QueryCaps(static_cast<uint32_t>(t), &d, &caps[t]);
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (int t = 0; t < kThreads; t++) {
      EXPECT_TRUE(answers[t]);
      EXPECT_EQ(memcmp(&caps[t], &caps[0], sizeof caps[0]), 0);
   }
   EXPECT_EQ(caps[0].hevcTenBit, 1);
   // How many threads open the library depends on timing, so only the balance of loads and unloads
   // is fixed.
   EXPECT_EQ(env_.fake.count("nvenc", "load"), env_.fake.count("nvenc", "unload"));
}

// ---- The capability dump ----

std::string nvquery(const char *name, unsigned value)
{
   // Pads the name to 40 columns and the value to 6, which has to match the logged line character
   // for character.
   char line[128];
   snprintf(line, sizeof line, "NVQUERY: %-40s %6u", name, value);
   return line;
}

class NvEncDumpTest : public NvEncQueryTest {
 protected:
   // Works on one session and dumps twice, so that the callers can see whether the second dump is
   // suppressed. The GL context must be current before the session is opened, and cleanup runs in
   // reverse: session, context, library. A failed ASSERT leaves only this helper, not the calling
   // test.
   template <class Library> void dumpTwice(Library &lib, uint8_t level)
   {
      ASSERT_TRUE(lib.load());
      VNCServerLinuxGLCtx *context = VNCServerLinux_NewGLCtx(nullptr);
      ASSERT_TRUE(VNCServerLinux_MakeGLCurrent(context, true));
      const NvEncLogContext log = {5, 0, level};
      nvenc::FunctionList functions;
      nvenc::Handle session = lib.getHandleInt(log, functions);
      ASSERT_NE(session, nullptr);
      lib.dumpCaps(log, session, functions);
      lib.dumpCaps(log, session, functions);
      functions.nvEncDestroyEncoder(session);
      VNCServerLinux_MakeGLCurrent(context, false);
      VNCServerLinux_DestroyGLCtx(&context);
      lib.unload();
   }
};

TEST_F(NvEncDumpTest, CurrentBuildDumpsEveryCapabilityOnce)
{
   dumpTwice(Library12::instance(), 9);
   const auto counts = env_.fake.calls("nvenc", "nvEncGetEncodePresetCount");
   ASSERT_EQ(counts.size(), 3u);
   EXPECT_EQ(counts[0]["codec"].asString(), "av1");
   EXPECT_EQ(counts[1]["codec"].asString(), "hevc");
   EXPECT_EQ(counts[2]["codec"].asString(), "h264");
   EXPECT_EQ(env_.logs.count("NVQUERY for "), 3u);
   // 51 lines for each of three codecs, one per entry in the capability name table. The expected
   // values show the fake answering 100 plus the capability number where nothing else is set: 0
   // gives 100 and 50 gives 150.
   EXPECT_EQ(env_.logs.count("NVQUERY: "), 3u * 51);
   EXPECT_TRUE(env_.logs.has(nvquery("NV_ENC_CAPS_NUM_MAX_BFRAMES", 100)));
   EXPECT_TRUE(env_.logs.has(nvquery("NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH", 150)));
   EXPECT_TRUE(env_.logs.has(nvquery("NV_ENC_CAPS_WIDTH_MAX", 4096)));
}

// The first pass at level 8 must not use up the single dump, or the pass at level 9 would log
// nothing.
TEST_F(NvEncDumpTest, BelowLevelNineNothingIsDumpedAndTheOnceStaysUnused)
{
   dumpTwice(Library12::instance(), 8);
   EXPECT_EQ(env_.fake.count("nvenc", "nvEncGetEncodePresetCount"), 0u);
   dumpTwice(Library12::instance(), 9);
   EXPECT_EQ(env_.logs.count("NVQUERY for "), 3u);
}

TEST_F(NvEncDumpTest, LegacyBuildDumpsItsShorterList)
{
   env_.fake.script(R"({"fail": [{"call": "nvEncGetEncodePresetCount", "nth": 1, "status": 10}]})");
   dumpTwice(Library81::instance(), 9);
   // HEVC fails its preset count and is skipped; H.264 dumps 0..44 without 9.
   EXPECT_TRUE(env_.logs.has("nvEncGetEncodePresetCount failed for HEVC (10), skip"));
   EXPECT_EQ(env_.logs.count("NVQUERY for H264"), 1u);
   EXPECT_EQ(env_.logs.count("NVQUERY: "), 44u);
   EXPECT_FALSE(env_.logs.has("NV_ENC_CAPS_SUPPORT_STEREO_MVC"));
   EXPECT_TRUE(env_.logs.has("NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP"));
   EXPECT_FALSE(env_.logs.has("NV_ENC_CAPS_WIDTH_MIN"));
}

} // namespace
