// A machine without a loadable management library: NVENC is used without NVML, whose checks then
// do nothing.

#include "nvEncLibrary.h"
#include "nvidiaTestSupport.h"

namespace {

TEST(NvEncNoNvmlTest, EncodeLibraryLoadsAlone)
{
   nvtest::EncoderEnvironment env;
   auto &lib = NvEncLibrary<nvenc::Api12>::instance();
   for (int cycle = 0; cycle < 2; cycle++) {
      ASSERT_TRUE(lib.load());
      EXPECT_FALSE(lib.nvml().active());
      EXPECT_TRUE(lib.nvml().hasCapacity());
      lib.unload();
   }
   EXPECT_EQ(env.logs.count("Library \"libnvidia-ml.so.1\" is unavailable ("), 1u);
   EXPECT_EQ(env.fake.count("nvenc", "load"), 2u);
   EXPECT_EQ(env.fake.count("nvenc", "unload"), 2u);
   EXPECT_EQ(env.fake.count("nvml", "load"), 0u);
}

} // namespace
