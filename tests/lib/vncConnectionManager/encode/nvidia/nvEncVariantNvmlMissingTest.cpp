// A management library that lacks one of the 17 entry points: every missing one is named, NVML is
// closed again and NVENC is used without it.

#include "nvEncLibrary.h"
#include "nvidiaTestSupport.h"

namespace {

TEST(NvEncNvmlMissingTest, MissingEntryPointClosesNvml)
{
   nvtest::EncoderEnvironment env;
   auto &lib = NvEncLibrary<nvenc::Api12>::instance();
   for (int cycle = 0; cycle < 2; cycle++) {
      ASSERT_TRUE(lib.load());
      EXPECT_FALSE(lib.nvml().active());
      lib.unload();
   }
   EXPECT_EQ(
       env.logs.count("VNCENCODE 0 RegEnc-NvEnc: DLSYM: Failed to resolve nvmlDeviceGetName: "),
       2u);
   EXPECT_EQ(env.logs.count("DLSYM: Failed to resolve "), 2u);
   EXPECT_EQ(env.logs.count("Some NVIDIA nvml functions unavailable, unloading"), 1u);
   EXPECT_EQ(env.fake.count("nvml", "load"), 2u);
   EXPECT_EQ(env.fake.count("nvml", "unload"), 2u);
   EXPECT_EQ(env.fake.count("nvml", "nvmlInit"), 0u);
}

} // namespace
