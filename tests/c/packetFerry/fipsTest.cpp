/*
 * Runs initFipsMode against a fake provider and once against the system's OpenSSL. Each table row
 * sets the fake's answers, then checks the result, the number of enable calls and the start of the
 * log. The fake keeps its state in static members, which the test sets again for each row.
 */
#include "ferryTestLog.h"

#include "fips.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A stand-in provider whose answers each case sets.
struct FakeProvider {
   // Static members let the lambdas in ops() read these answers without capturing anything.
   static bool available;
   static bool enabled;
   static bool enableWorks;
   static int enableCalls;
   static FipsProviderOps ops()
   {
      return {[] { return available; }, [] { return enabled; },
              [] {
                 enableCalls++;
                 return enableWorks;
              },
              [] { return 0ul; }};
   }
};
bool FakeProvider::available;
bool FakeProvider::enabled;
bool FakeProvider::enableWorks;
int FakeProvider::enableCalls;

struct Case {
   bool available;
   bool enabled;
   bool enableWorks;
   bool required;
   bool result;
   int enableCalls;
   const char *log;
};

// Enabling is tried when the mode is inactive, required and the provider is available. A failed
// attempt makes the result false, and so does a required mode without a provider, with 0 enable
// calls.
const Case kCases[] = {
    {true, true, false, true, true, 0, "info Initial OpenSSL FIPS mode is active.\n"},
    {true, false, true, false, true, 0,
     "info Initial OpenSSL FIPS mode is inactive.\n"
     "info OpenSSL FIPS mode activation is not required.\n"},
    {true, false, true, true, true, 1,
     "info Initial OpenSSL FIPS mode is inactive.\n"
     "info OpenSSL FIPS mode activation is required.\n"
     "info OpenSSL FIPS mode has been activated.\n"},
    {true, false, false, true, false, 1,
     "info Initial OpenSSL FIPS mode is inactive.\n"
     "info OpenSSL FIPS mode activation is required.\n"
     "error Failed to activate OpenSSL FIPS mode: error:"},
    // Enabled in the properties without the provider does not count as active.
    {false, true, true, true, false, 0,
     "info Initial OpenSSL FIPS mode is inactive.\n"
     "info OpenSSL FIPS mode activation is required.\n"
     "error Failed to activate OpenSSL FIPS mode: error:"},
};

TEST(FipsModeTest, ProviderTable)
{
   for (const auto &c : kCases) {
      FakeProvider::available = c.available;
      FakeProvider::enabled = c.enabled;
      FakeProvider::enableWorks = c.enableWorks;
      // The counter is shared by all rows and would otherwise carry over from the row before.
      FakeProvider::enableCalls = 0;
      // Starts as the opposite of the expected value, so a call that assigned nothing would fail
      // the row.
      bool result = !c.result;
      std::string log =
          capturedLog([&] { result = initFipsMode(FakeProvider::ops(), c.required); });
      EXPECT_EQ(c.result, result) << c.log;
      EXPECT_EQ(c.enableCalls, FakeProvider::enableCalls) << c.log;
      // Position 0 means the log begins with the expected text. Failure rows end at "error:"
      // because the OpenSSL error text that follows is not compared.
      EXPECT_EQ(0u, log.find(c.log)) << log;
   }
}

TEST(FipsModeTest, SystemOpenSslWithoutRequirement)
{
   std::string log = capturedLog([] { EXPECT_TRUE(initFipsMode(systemFipsProviderOps(), false)); });
   EXPECT_NE(std::string::npos, log.find("OpenSSL FIPS mode activation is not required.\n"));
}

} // namespace
