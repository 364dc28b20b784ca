// The FIPS switches: installation runs once and before SSL_Init; without the provider module
// beside libcrypto it reports failure and FIPS mode stays off.
#include "sslInt.h"
#include "sslState.h"
#include "sslTestPki.h"

#include "preferenceInt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

bool FipsModulePresent()
{
   struct stat st;
   return stat("/usr/lib/x86_64-linux-gnu/fips.so", &st) == 0;
}

TEST(SSLFips, InstallWithoutModuleFails)
{
   if (FipsModulePresent()) {
      GTEST_SKIP() << "a FIPS module is installed";
   }
   EXPECT_FALSE(SSL_FIPSInstall());
   EXPECT_FALSE(SSL_IsFIPSMode());
}

TEST(SSLFipsDeathTest, InstallRunsOnce)
{
   EXPECT_DEATH(
       {
          SSL_FIPSInstall();
          SSL_FIPSInstall();
       },
       "SSL_FIPSInstall should NOT be called twice");
}

TEST(SSLFipsDeathTest, RequestedButUnavailableStopsSSLInit)
{
   if (FipsModulePresent()) {
      GTEST_SKIP() << "a FIPS module is installed";
   }
   EXPECT_DEATH(
       {
          SSL_EnableFIPSMode();
          SSL_Init();
       },
       "SSL Error: Failed to enable FIPS mode");
}

} // namespace
