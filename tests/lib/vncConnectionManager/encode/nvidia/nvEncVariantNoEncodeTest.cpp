// A machine whose encode library cannot be loaded: no NVENC, and NVML is never opened.

#include "nvEncLibrary.h"
#include "nvidiaTestSupport.h"
#include "vncEncodeRegionTypes.h"

namespace {

TEST(NvEncNoEncodeLibraryTest, LoadAndQueryFailWithTheLoaderError)
{
   nvtest::EncoderEnvironment env;
   for (int attempt = 0; attempt < 2; attempt++) {
      EXPECT_FALSE(NvEncLibrary<nvenc::Api12>::instance().load());
   }
   const VNCDynamicConfig d = {};
   VNCNvEncHWCaps caps = {};
   EXPECT_FALSE(VNCEncodeRegionNvEnc_QueryCaps(1, &d, &caps));
   EXPECT_FALSE(VNCEncodeRegionNvEnc_SDK81_QueryCaps(1, &d, &caps));
   EXPECT_EQ(env.logs.count("VNCENCODE 0 RegEnc-NvEnc: Library \"libnvidia-encode.so.1\" is "
                            "unavailable ("),
             2u); // once per build
   EXPECT_TRUE(env.logs.has("libvlkFakeAbsent.so"));
   EXPECT_TRUE(env.fake.calls().empty());
}

} // namespace
