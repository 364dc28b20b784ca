// Process and text helpers, with uname as the reference for the system text.

#include "ProcessUtils.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

TEST(ProcessUtils, AtomicsAndIdentity)
{
   uint64_t counter = 41;
   EXPECT_EQ(42u, AtomicIncrement(&counter));
   EXPECT_EQ(41u, AtomicDecrement(&counter));
   int a = 1, b = 2;
   void *slot = &a;
   EXPECT_EQ(&a, AtomicExchangePointer(&slot, &b));
   EXPECT_EQ(&b, slot);
   EXPECT_EQ(getpid(), GetCurrentProcessId());
   EXPECT_EQ(7u, MapIdentifier(3, 7));

   struct timeval now;
   gettimeofday(&now, nullptr);
   const uint32_t expected = uint32_t(uint64_t(now.tv_sec) * 1000 + now.tv_usec / 1000);
   EXPECT_LT(GetTickCount() - expected, 5000u);
}

TEST(ProcessUtils, WideTexts)
{
   ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
   size_t length = 99;
   wchar_t *empty = MultiByteToWideStr("", &length);
   ASSERT_NE(nullptr, empty);
   EXPECT_EQ(0u, length);
   EXPECT_EQ(L'\0', empty[0]);
   free(empty);
   wchar_t *text = MultiByteToWideStr("a\xc3\xa9", &length);
   EXPECT_EQ(2u, length);
   EXPECT_EQ(std::wstring(L"a\u00e9"), text);
   free(text);
   EXPECT_EQ(nullptr, MultiByteToWideStr("\xff", &length));
   setlocale(LC_ALL, "C");

   uint16_t units[3] = {0, 0, 0};
   size_t written = 0;
   EXPECT_TRUE(WidenBytes(units,
                          "\x80"
                          "A\x7f",
                          3, &written));
   EXPECT_EQ(0xFF80, units[0]);
   EXPECT_EQ(0x0041, units[1]);
   EXPECT_EQ(0x007F, units[2]);
   EXPECT_EQ(6u, written);
   EXPECT_FALSE(WidenBytes(nullptr, "a", 1, &written));
   EXPECT_FALSE(WidenBytes(units, nullptr, 1, &written));
}

TEST(ProcessUtils, HomePathJoinsWithOneSlash)
{
   setenv("HOME", "/home/someone/", 1);
   EXPECT_EQ("/home/someone/.velkor/config", ProcessUtils::GetHomePath(".velkor/config"));
   setenv("HOME", "/home/someone", 1);
   EXPECT_EQ("/home/someone/x", ProcessUtils::GetHomePath("x"));
   unsetenv("HOME");
   EXPECT_EQ("", ProcessUtils::GetHomePath("x"));
}

TEST(ProcessUtils, BuildAndSystemTexts)
{
   struct tm parts = {};
   const std::string stamp = GetBuildTimestamp();
   const char *rest = strptime(stamp.c_str(), "%b %d %Y %H:%M:%S", &parts);
   EXPECT_TRUE(rest != nullptr && *rest == '\0' && stamp.size() == 20) << stamp;
   EXPECT_EQ("build-0 (" + GetBuildTimestamp() + ")", GetBuildString());
   EXPECT_EQ("version=" + GetBuildString(), GetVersionString());
   const std::string uname = peerOutputTrimmed("uname -s") + ", " + peerOutputTrimmed("uname -r") +
                             ", " + peerOutputTrimmed("uname -v");
   EXPECT_EQ(uname, GetSystemDescription());
   EXPECT_EQ("", GetModuleText());
}

TEST(ProcessUtils, LoadsSharedLibraries)
{
   void *library = LoadSharedLibrary("libm.so.6");
   ASSERT_NE(nullptr, library);
   EXPECT_NE(nullptr, dlsym(library, "cos"));
   dlclose(library);
   EXPECT_EQ(nullptr, LoadSharedLibrary("/nonexistent/libnothing.so"));
}

} // namespace
