// NVML beside the encode library, on the scripted stand-in: initialisation failures, the device
// inventory, once-messages across load cycles, the memory report with its process lists and the
// capacity check.

#include "nvEncLibrary.h"
#include "nvidiaTestSupport.h"

namespace {

using Library = NvEncLibrary<nvenc::Api12>;

class NvEncNvmlTest : public ::testing::Test {
 protected:
   nvtest::EncoderEnvironment env_;
};

TEST_F(NvEncNvmlTest, DriverNotLoadedClosesNvmlButKeepsNvenc)
{
   env_.fake.script(R"({"nvml": {"init": 9}})");
   for (int cycle = 0; cycle < 2; cycle++) {
      ASSERT_TRUE(Library::instance().load());
      EXPECT_FALSE(Library::instance().nvml().active());
      // NVML is closed at once, the encode library stays.
      EXPECT_EQ(env_.fake.count("nvml", "unload"), cycle + 1u);
      EXPECT_EQ(env_.fake.count("nvenc", "unload"), static_cast<size_t>(cycle));
      EXPECT_TRUE(Library::instance().nvml().hasCapacity());
      Library::instance().unload();
   }
   EXPECT_EQ(env_.logs.count("VNCENCODE 0 RegEnc-NvEnc: VNCEncodeRegionNvEncLoadLibrary: Failed to "
                             "initialize NVML (error 9). Driver Not Loaded"),
             1u);
   EXPECT_EQ(env_.logs.count("Failed to communicate with the NVIDIA driver. Check if the NVIDIA "
                             "driver is running using nvidia-smi and reinstall the driver if "
                             "necessary."),
             1u);
   EXPECT_EQ(env_.fake.count("nvml", "nvmlShutdown"), 0u);
   EXPECT_EQ(env_.fake.count("nvml", "nvmlDeviceGetCount"), 0u);
}

TEST_F(NvEncNvmlTest, OtherInitFailureLogsOnlyItsLine)
{
   env_.fake.script(R"({"nvml": {"init": 3}})");
   ASSERT_TRUE(Library::instance().load());
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has("Failed to initialize NVML (error 3). Unknown Error"));
   EXPECT_FALSE(env_.logs.has("Failed to communicate with the NVIDIA driver"));
}

struct Inventory {
   const char *name;
   const char *script;
   bool loads;
   std::vector<std::string> lines;
};

void PrintTo(const Inventory &p, std::ostream *os)
{
   *os << p.name;
}

class NvEncInventoryTest : public NvEncNvmlTest, public ::testing::WithParamInterface<Inventory> {};

TEST_P(NvEncInventoryTest, LoadFollowsTheInventory)
{
   env_.fake.script(GetParam().script);
   const bool loaded = Library::instance().load();
   EXPECT_EQ(loaded, GetParam().loads);
   for (const std::string &line : GetParam().lines) {
      EXPECT_TRUE(env_.logs.has(line)) << line;
   }
   if (loaded) {
      EXPECT_TRUE(Library::instance().nvml().active());
      Library::instance().unload();
   }
   // Whatever happened, both libraries are closed again and NVML was shut down once it ran.
   EXPECT_EQ(env_.fake.count("nvenc", "unload"), 1u);
   EXPECT_EQ(env_.fake.count("nvml", "unload"), 1u);
   EXPECT_EQ(env_.fake.count("nvml", "nvmlShutdown"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Inventories, NvEncInventoryTest,
    ::testing::Values(
        Inventory{"OneGpu",
                  R"({"nvml": {"devices": [{"name": "Fake A16"}]}})",
                  true,
                  {"VNCEncodeRegionNvEncLoadLibrary: Driver version: 535.104 - NVML version: "
                   "12.535.104",
                   "VNCEncodeRegionNvEncGetDeviceCount: detected 1 devices.",
                   "VNCEncodeRegionNvEncLoadLibrary: NVIDIA Fake A16",
                   "Bare metal GPU (NVML_GPU_VIRTUALIZATION_MODE_NONE)"}},
        Inventory{"PermissionSkipped",
                  R"({"nvml": {"devices": [{"handleError": 4}, {"name": "Second", "mode": 2}]}})",
                  true,
                  {"VNCEncodeRegionNvEncLoadLibrary: Failed to get device index for 0 (error 4). "
                   "Insufficient Permissions",
                   "VNCEncodeRegionNvEncLoadLibrary: insufficient permission to acquire device 0 "
                   "handle, skipping",
                   "NVIDIA Second", "vGPU (NVML_GPU_VIRTUALIZATION_MODE_VGPU)"}},
        Inventory{"HandleErrorFails",
                  R"({"nvml": {"devices": [{"name": "A"}, {"handleError": 2}]}})",
                  false,
                  {"Failed to get device index for 1 (error 2)",
                   "VNCEncodeRegionNvEncLoadLibrary: error getting device 1 handle"}},
        Inventory{"NoGpu",
                  R"({"nvml": {"devices": []}})",
                  false,
                  {"VNCEncodeRegionNvEncGetDeviceCount: No GPU device detected."}},
        Inventory{"CountFails",
                  R"({"nvml": {"countError": 3}})",
                  false,
                  {"VNCEncodeRegionNvEncGetDeviceCount: Failed to get device count (error 3). "
                   "Unknown Error",
                   "No GPU device detected."}},
        Inventory{"DriverVersionFails",
                  R"({"nvml": {"driverVersionError": 3}})",
                  false,
                  {"VNCEncodeRegionNvEncLoadLibrary: Failed to query driver version (error 3)."}},
        Inventory{"NvmlVersionFails",
                  R"({"nvml": {"nvmlVersionError": 3}})",
                  false,
                  {"VNCEncodeRegionNvEncLoadLibrary: Failed to query NVML version (error 3)."}},
        Inventory{"NameFails",
                  R"({"nvml": {"devices": [{"nameError": 3}]}})",
                  false,
                  {"VNCEncodeRegionNvEncLoadLibrary: Failed to get device name (error 3)."}},
        Inventory{"ModeFailsButLoads",
                  R"({"nvml": {"devices": [{"modeError": 3, "name": "M"}]}})",
                  true,
                  {"Failed to get virtualization mode (error 3)"}},
        Inventory{"HostMode",
                  R"({"nvml": {"devices": [{"mode": 3}]}})",
                  true,
                  {"Host GPU (the hypervisor's own context sees it)"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(NvEncNvmlTest, NameWithoutTerminatorStopsAtItsBuffer)
{
   env_.fake.script(R"({"nvml": {"devices": [{"name": "ABCDEFGH", "nameNoNul": true}]}})");
   ASSERT_TRUE(Library::instance().load());
   Library::instance().unload();
   for (std::string line : env_.logs.texts()) {
      line.erase(line.find_last_not_of('\n') + 1);
      const size_t at = line.find("NVIDIA ABCDEFGH");
      if (at != std::string::npos) {
         EXPECT_EQ(line.substr(at + 7).find_first_not_of("ABCDEFGH"), std::string::npos) << line;
         EXPECT_EQ(line.size() - at - 7, 63u) << line;
      }
   }
}

TEST_F(NvEncNvmlTest, OnceMessagesStayOnceAcrossLoadCycles)
{
   env_.fake.script(R"({"nvml": {"devices": [{"name": "Fake A16", "mode": 1}]}})");
   for (int cycle = 0; cycle < 3; cycle++) {
      ASSERT_TRUE(Library::instance().load());
      Library::instance().unload();
   }
   EXPECT_EQ(env_.fake.count("nvml", "nvmlInit"), 3u);
   EXPECT_EQ(env_.logs.count("Loaded NVIDIA SDK shared library \"libnvidia-encode.so.1\""), 1u);
   EXPECT_EQ(env_.logs.count("Loaded NVIDIA SDK shared library \"libnvidia-ml.so.1\""), 1u);
   EXPECT_EQ(env_.logs.count("Unloading NVIDIA SDK shared library \"libnvidia-encode.so.1\""), 1u);
   EXPECT_EQ(env_.logs.count("Unloading NVIDIA SDK shared library \"libnvidia-ml.so.1\""), 1u);
   EXPECT_EQ(env_.logs.count("Driver version: "), 1u);
   EXPECT_EQ(env_.logs.count("NVIDIA Fake A16"), 1u);
   EXPECT_EQ(env_.logs.count("PCI Passthrough GPU (NVML_GPU_VIRTUALIZATION_MODE_PASSTHROUGH)"), 1u);
   // The device count is asked once and kept; its line comes with every load.
   EXPECT_EQ(env_.fake.count("nvml", "nvmlDeviceGetCount"), 1u);
   EXPECT_EQ(env_.logs.count("detected 1 devices."), 3u);
}

TEST_F(NvEncNvmlTest, ShutdownFailureIsLogged)
{
   env_.fake.script(R"({"nvml": {"shutdown": 3}})");
   ASSERT_TRUE(Library::instance().load());
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has("VNCENCODE 0 RegEnc-NvEnc: Failed to shutdown NVML (error 3). "
                             "Unknown Error"));
}

// ---- Memory report ----

const char *const kBusyGpu = R"({"nvml": {
  "devices": [{
    "memory": {"total": 1073741824, "used": 1020054733},
    "samples": [{"pid": 0, "sm": 9}, {"pid": 10, "sm": 50, "mem": 40, "enc": 30, "dec": 20},
                {"pid": 11, "sm": 1}, {"pid": 12, "sm": 2}, {"pid": 13, "sm": 3}],
    "graphics": [{"pid": 10, "mem": 536870912}, {"pid": 11, "mem": 268435456}],
    "compute": [{"pid": 10, "mem": 1073741824}, {"pid": 12, "mem": 67108864}]
  }],
  "processNames": {"10": "Xorg", "11": "gnome-shell", "12": "cuda-job"}
}})";

std::string processLine(unsigned pid, const char *type, const char *name, int mib, unsigned sm,
                        unsigned mem, unsigned enc, unsigned dec)
{
   char line[256];
   snprintf(line, sizeof line,
            "VNCEncodeRegionNvEncGPUMemoryInfo:\tPID: %6u Type: %-4s Proc: %-40s Memory: %4d MiB - "
            "3D/ComputeUtil: %3u FBMemUtil: %3u EncUtil: %3u DecUtil: %3u",
            pid, type, name, mib, sm, mem, enc, dec);
   return line;
}

TEST_F(NvEncNvmlTest, MemoryReportAtNinetyPercentWalksTheProcesses)
{
   env_.fake.script(kBusyGpu);
   ASSERT_TRUE(Library::instance().load());
   Library::instance().nvml().memoryInfo();
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has("GPU Memory - Total (MiB): 1024 Free: 51 Used: 972 Percentage used "
                             "95.00%"));
   EXPECT_TRUE(env_.logs.has(processLine(10, "CG", "Xorg", 1024, 50, 40, 30, 20)));
   EXPECT_TRUE(env_.logs.has(processLine(11, " G", "gnome-shell", 256, 1, 0, 0, 0)));
   EXPECT_TRUE(env_.logs.has(processLine(12, "C", "cuda-job", 64, 2, 0, 0, 0)));
   EXPECT_TRUE(env_.logs.has(processLine(13, "", "", 0, 3, 0, 0, 0)));
   EXPECT_EQ(env_.logs.count("\tPID: "), 4u);
   // Each list in two answers: the count without a buffer, then as many entries as it said.
   for (const char *call :
        {"nvmlDeviceGetProcessUtilization", "nvmlDeviceGetGraphicsRunningProcesses",
         "nvmlDeviceGetComputeRunningProcesses"}) {
      const auto calls = env_.fake.calls("nvml", call);
      ASSERT_EQ(calls.size(), 2u) << call;
      EXPECT_FALSE(calls[0]["buffer"].asBool());
      EXPECT_EQ(calls[0]["status"].asInt(), 7);
      EXPECT_TRUE(calls[1]["buffer"].asBool());
      EXPECT_EQ(calls[1]["given"].asUInt(), calls[0]["count"].asUInt());
   }
   EXPECT_EQ(env_.fake.calls("nvml", "nvmlSystemGetProcessName")[0]["length"].asUInt(), 127u);
}

TEST_F(NvEncNvmlTest, MemoryReportBelowNinetyPercentListsNoProcesses)
{
   env_.fake.script(R"({"nvml": {"devices": [{"memory": {"total": 1000, "used": 899}}]}})");
   ASSERT_TRUE(Library::instance().load());
   Library::instance().nvml().memoryInfo();
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has("Percentage used 89.90%"));
   EXPECT_EQ(env_.fake.count("nvml", "nvmlDeviceGetProcessUtilization"), 0u);
}

struct ListFailure {
   const char *name;
   const char *device;
   const char *line;
};

void PrintTo(const ListFailure &p, std::ostream *os)
{
   *os << p.name;
}

class NvEncProcessListTest : public NvEncNvmlTest,
                             public ::testing::WithParamInterface<ListFailure> {};

TEST_P(NvEncProcessListTest, FailingAnswerEndsTheDevice)
{
   env_.fake.script(std::string(R"({"nvml": {"devices": [{"memory": {"total": 100, "used": 95},
      "samples": [{"pid": 5}], "graphics": [{"pid": 5}], "compute": [{"pid": 5}], )") +
                    GetParam().device + "}]}}");
   ASSERT_TRUE(Library::instance().load());
   Library::instance().nvml().memoryInfo();
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has(GetParam().line)) << GetParam().line;
   EXPECT_EQ(env_.logs.count("\tPID: "), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NvEncProcessListTest,
    ::testing::Values(
        // More processes at the second answer than the first announced: error 7 again.
        ListFailure{"SamplesGrow", R"("grow": 2)",
                    "VNCEncodeRegionNvEncGPUMemoryInfo: Failed to get process utilization 2/2 "
                    "(error 7). Insufficient Size"},
        ListFailure{"SamplesFail", R"("samplesError": 3)",
                    "Failed to get process utilization 2/2 (error 3)"},
        ListFailure{"GraphicsFail", R"("graphicsError": 3)",
                    "Failed to get graphic processes info 2/2 (error 3)"},
        ListFailure{"ComputeFail", R"("computeError": 3)",
                    "Failed to get compute processes info 2/2 (error 3)"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(NvEncNvmlTest, HugeProcessCountIsCut)
{
   env_.fake.script(R"({"nvml": {"devices": [{"memory": {"total": 100, "used": 99},
      "claim": 4000000000, "samples": [{"pid": 5}]}]}})");
   ASSERT_TRUE(Library::instance().load());
   Library::instance().nvml().memoryInfo();
   Library::instance().unload();
   const auto calls = env_.fake.calls("nvml", "nvmlDeviceGetProcessUtilization");
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[1]["given"].asUInt(), NvEncNvml::kMaxProcesses);
   EXPECT_EQ(env_.logs.count("\tPID:      5"), 1u);
}

TEST_F(NvEncNvmlTest, MemoryReportSkipsUnreadableDevices)
{
   env_.fake.script(R"({"nvml": {"devices": [{"name": "A"}, {"name": "B"}]}})");
   ASSERT_TRUE(Library::instance().load());
   env_.fake.script(R"({"nvml": {"devices": [{"handleError": 4}, {"memoryError": 3}]}})");
   Library::instance().nvml().memoryInfo();
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has("VNCEncodeRegionNvEncGPUMemoryInfo: nvmlDeviceGetHandleByIndex failed "
                             "(error 4). Insufficient Permissions"));
   EXPECT_TRUE(
       env_.logs.has("VNCEncodeRegionNvEncGPUMemoryInfo: insufficient permission to acquire "
                     "device 0 handle, skipping"));
   EXPECT_TRUE(
       env_.logs.has("VNCEncodeRegionNvEncGPUMemoryInfo: Failed to get memory info (error 3)."));
   EXPECT_FALSE(env_.logs.has("GPU Memory - Total"));
}

// ---- Capacity check ----

TEST_F(NvEncNvmlTest, CapacityCheckLogsRatesAndCapacities)
{
   env_.fake.script(R"({"nvml": {"devices": [{"encoderUtil": 12, "gpuUtil": 34, "memUtil": 56,
                                             "capH264": 0, "capHEVC": 80}]}})");
   ASSERT_TRUE(Library::instance().load());
   // A zero remaining capacity is reported, not refused.
   EXPECT_TRUE(Library::instance().nvml().hasCapacity());
   Library::instance().unload();
   EXPECT_TRUE(
       env_.logs.has("VNCEncodeRegionNvEncDoesGPUHaveCapacity: device 0 - Utilization Rates "
                     "- GPU:  34% Memory:  56% Encoder:  12%"));
   EXPECT_TRUE(
       env_.logs.has("VNCEncodeRegionNvEncDoesGPUHaveCapacity: device 0 - Encoder capacity - "
                     "H.264: 0% HEVC: 80%"));
   EXPECT_TRUE(env_.logs.has("GPU Memory - Total"));
   const auto types = env_.fake.calls("nvml", "nvmlDeviceGetEncoderCapacity");
   ASSERT_EQ(types.size(), 2u);
   EXPECT_EQ(types[0]["type"].asInt(), 0);
   EXPECT_EQ(types[1]["type"].asInt(), 1);
}

struct CapacityFailure {
   const char *name;
   const char *device;
   bool result;
   const char *line;
};

void PrintTo(const CapacityFailure &p, std::ostream *os)
{
   *os << p.name;
}

class NvEncCapacityTest : public NvEncNvmlTest,
                          public ::testing::WithParamInterface<CapacityFailure> {};

TEST_P(NvEncCapacityTest, OnlyNvmlFailuresRefuse)
{
   env_.fake.script(R"({"nvml": {"devices": [{"name": "A"}, {"name": "B"}]}})");
   ASSERT_TRUE(Library::instance().load());
   env_.fake.script(std::string(R"({"nvml": {"devices": [{"name": "A"}, {)") + GetParam().device +
                    "}]}}");
   EXPECT_EQ(Library::instance().nvml().hasCapacity(), GetParam().result);
   Library::instance().unload();
   EXPECT_TRUE(env_.logs.has(GetParam().line)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, NvEncCapacityTest,
    ::testing::Values(
        CapacityFailure{"PermissionSkipped", R"("handleError": 4)", true,
                        "VNCEncodeRegionNvEncDoesGPUHaveCapacity: insufficient permission to "
                        "acquire device 1 handle, skipping"},
        CapacityFailure{"HandleFails", R"("handleError": 3)", false,
                        "VNCEncodeRegionNvEncDoesGPUHaveCapacity: error getting device 1 handle"},
        CapacityFailure{"Utilization", R"("encoderUtilError": 3)", false,
                        "Failed to get encoder utilization (error 3)"},
        CapacityFailure{"Rates", R"("ratesError": 3)", false,
                        "Failed to get utilization rates (error 3)"},
        CapacityFailure{"H264", R"("capH264Error": 3)", false,
                        "Failed to get H.264 encoder capacity (error 3)"},
        CapacityFailure{"HEVC", R"("capHEVCError": 3)", false,
                        "Failed to get HEVC encoder capacity (error 3)"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(NvEncNvmlTest, WithoutNvmlTheChecksDoNothing)
{
   EXPECT_TRUE(Library::instance().nvml().hasCapacity());
   Library::instance().nvml().memoryInfo();
   EXPECT_TRUE(env_.fake.calls().empty());
}

} // namespace
