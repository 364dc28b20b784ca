// Product state defaults (the build's version and build number), first-set-wins cells and the
// key=value text. Every case runs in a fresh process, so each starts from an unset state.

#include "productState.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What the build gives every program: the project version and the build number.
const std::string kBuildVersion = VLK_PROJECT_VERSION;
constexpr unsigned kBuildNumber = VLK_BUILD_NUMBER;

// Models the text expected from ProductState_GetBuildNumberString. Zero is padded to five digits,
// so 0 gives "build-00000", while other numbers print as they are, so 77 gives "build-77".
std::string buildText(unsigned number)
{
   // The longest result is "build-" plus the ten digits of 4294967295, 17 bytes with the
   // terminator, so 24 bytes cannot truncate it.
   char text[24];
   snprintf(text, sizeof text, number != 0 ? "build-%u" : "build-%05u", number);
   return text;
}

// Copies the returned text into a std::string and frees the original here, so the tests can
// compare results without owning them. The call must return a non-null heap string even for an
// empty result.
std::string serialize(uint32_t flags)
{
   char *s = ProductState_Serialize(flags);
   std::string out = s;
   free(s);
   return out;
}

TEST(ProductState, DefaultsBeforeAnySetAreTheBuilds)
{
   EXPECT_STREQ(ProductState_GetName(), "Velkor Orbagent");
   EXPECT_EQ(ProductState_GetVersion(), kBuildVersion);
   EXPECT_EQ(ProductState_GetProduct(), 1u);
   EXPECT_TRUE(ProductState_IsProduct(1));
   EXPECT_FALSE(ProductState_IsProduct(2));
   EXPECT_EQ(ProductState_GetBuildNumber(), kBuildNumber);
   EXPECT_EQ(ProductState_GetBuildNumberString(), buildText(kBuildNumber));
   EXPECT_EQ(ProductState_GetFullVersion(), kBuildVersion + " " + buildText(kBuildNumber));
   // Starting at 9 makes a component that the call failed to write show up, unless the real
   // component is 9 too.
   unsigned major = 9, minor = 9, patch = 9;
   ProductState_GetVersionNumber(&major, &minor, &patch);
   EXPECT_EQ(major, unsigned(VLK_PROJECT_VERSION_MAJOR));
   EXPECT_EQ(minor, unsigned(VLK_PROJECT_VERSION_MINOR));
   EXPECT_EQ(patch, unsigned(VLK_PROJECT_VERSION_PATCH));
   // Each output is optional. There is no result to compare, so this passes by returning normally.
   ProductState_GetVersionNumber(nullptr, nullptr, nullptr);
   // With no config name set, the getter falls back to the product name.
   EXPECT_STREQ(ProductState_GetConfigName(), "Velkor Orbagent");
   EXPECT_STREQ(ProductState_GetBundleIdentifier(), "");
   EXPECT_EQ(ProductState_GetCapabilities(), 0u);
   EXPECT_STREQ(ProductState_GetCompilationOption(), "Release");
   EXPECT_STREQ(ProductState_GetRegistryPath(), "SOFTWARE\\Velkor, Inc.\\Velkor Orbagent");
   uint32_t helpProduct = 0;
   const char *helpText = nullptr;
   // Without help text, both the return value and the text output give the version, and the
   // product output gives the current product.
   EXPECT_EQ(ProductState_GetHelp(&helpProduct, &helpText), kBuildVersion);
   EXPECT_EQ(helpProduct, 1u);
   EXPECT_EQ(helpText, kBuildVersion);
   // The low four flag bits select product, name, version and build number, written in that order,
   // each closed by a semicolon.
   EXPECT_EQ(serialize(0x0F), "product=1;name=Velkor Orbagent;version=" + kBuildVersion +
                                  ";buildnumber=" + std::to_string(kBuildNumber) + ";");
   EXPECT_EQ(serialize(0), "");
}

TEST(ProductState, AnExperimentalVersionHasMajorSeventeen)
{
   // Null strings leave their fields at the defaults, but a build number of 0 counts as a value
   // and replaces the build's own number, hence "build-00000" below.
   ProductState_Set(1, nullptr, "e.x.p", 0, 0, nullptr);
   unsigned major = 0, minor = 9, patch = 9;
   ProductState_GetVersionNumber(&major, &minor, &patch);
   EXPECT_EQ(major, 17u);
   EXPECT_EQ(minor, 0u);
   EXPECT_EQ(patch, 0u);
   EXPECT_STREQ(ProductState_GetBuildNumberString(), "build-00000");
   EXPECT_STREQ(ProductState_GetFullVersion(), "e.x.p build-00000");
}

TEST(ProductState, FirstSetWins)
{
   EXPECT_TRUE(ProductState_Set(4, "Seat", "8.11", 77, 0x100, "org.example.seat"));
   // A later set still reports success although none of its values take effect, so the return
   // value does not tell whether anything changed.
   EXPECT_TRUE(ProductState_Set(8, "Other", "9.9.9", 78, 0x200, "x"));
   EXPECT_EQ(ProductState_GetProduct(), 4u);
   EXPECT_STREQ(ProductState_GetName(), "Seat");
   EXPECT_STREQ(ProductState_GetVersion(), "8.11");
   EXPECT_EQ(ProductState_GetBuildNumber(), 77u);
   EXPECT_EQ(ProductState_GetCapabilities(), 0x100u);
   EXPECT_STREQ(ProductState_GetBundleIdentifier(), "org.example.seat");
   EXPECT_STREQ(ProductState_GetBuildNumberString(), "build-77");
   EXPECT_STREQ(ProductState_GetFullVersion(), "8.11 build-77");
   // Left uninitialised on purpose of the checks below: "8.11" has no third part, and the call
   // must still write 0 to patch.
   unsigned major, minor, patch;
   ProductState_GetVersionNumber(&major, &minor, &patch);
   EXPECT_EQ(major, 8u);
   EXPECT_EQ(minor, 11u);
   EXPECT_EQ(patch, 0u);
   ProductState_SetHelp(0, "help");
   uint32_t helpProduct;
   EXPECT_STREQ(ProductState_GetHelp(&helpProduct, nullptr), "help");
   EXPECT_EQ(helpProduct, 4u);
   // The given name takes the product name's place in the path. The caller owns the returned
   // string and frees it.
   char *path = ProductState_GetRegistryPathForProduct("X");
   EXPECT_STREQ(path, "SOFTWARE\\Velkor, Inc.\\X");
   free(path);
}

TEST(ProductState, OwnSetterBeforeSetKeepsItsValue)
{
   ProductState_SetName("Early");
   ProductState_SetProduct(0x100000000ULL); // only the low 32 bits count: reads as 1
   // Each field is its own first-set-wins cell. "Late" and product 2 are dropped because those
   // cells are taken, the null version leaves the default, and build number 5 fills a cell that
   // was still unset.
   ProductState_Set(2, "Late", nullptr, 5, 0, nullptr);
   EXPECT_STREQ(ProductState_GetName(), "Early");
   EXPECT_EQ(ProductState_GetProduct(), 1u);
   EXPECT_EQ(ProductState_GetVersion(), kBuildVersion);
   EXPECT_EQ(ProductState_GetBuildNumber(), 5u);
   EXPECT_STREQ(ProductState_GetConfigName(), "Early");
   // Until this call the config name follows the product name, as the "Early" check shows.
   ProductState_SetConfigName("cfg");
   EXPECT_STREQ(ProductState_GetConfigName(), "cfg");
}

TEST(ProductState, EscapedNameRoundTrips)
{
   // A semicolon ends a field and a hash starts an escape, so both must be written as a hash and
   // two hex digits: 3B and 23.
   ProductState_SetName("a;b#c");
   EXPECT_EQ(serialize(PRODUCTSTATE_FLAG_NAME), "name=a#3Bb#23c;");
   EXPECT_EQ(ProductState_Deserialize("name=a#3Bb#23c;"),
             static_cast<uint32_t>(PRODUCTSTATE_FLAG_NAME));
}

TEST(ProductState, DeserializeInAFreshProcess)
{
   // The result is the mask of recognised fields: 0x02 for the name plus 0x08 for the build
   // number. The unknown key foo is skipped and adds no bit.
   EXPECT_EQ(ProductState_Deserialize("name=Test;buildnumber=12;foo=1;"), 0x0Au);
   EXPECT_STREQ(ProductState_GetName(), "Test");
   EXPECT_EQ(ProductState_GetBuildNumber(), 12u);
   EXPECT_EQ(ProductState_GetVersion(), kBuildVersion);
}

TEST(ProductState, DeserializeSkipsBadTokens)
{
   // Empty tokens are skipped, 0x10 is read as hex, 12x is rejected for its trailing letter and -1
   // wraps to the largest 64-bit value. Lower-case escapes decode, while the invalid #zz stays as
   // text. An equals sign before the key is ignored, and one inside the value is kept.
   const char *text = ";;product=0x10;name=;buildnumber=12x;capabilities=-1;version=1#3b2#zz;"
                      "=bundleidentifier=b=c;name=N1;name=N2";
   // The sum is 0x97: the low five bits without the rejected build number, plus 0x80.
   EXPECT_EQ(ProductState_Deserialize(text), 0x1Fu - 0x08u + 0x80u);
   EXPECT_EQ(ProductState_GetProduct(), 16u);
   // Within one text the last value of a repeated key wins, unlike separate sets, where the first
   // one stays.
   EXPECT_STREQ(ProductState_GetName(), "N2");
   EXPECT_STREQ(ProductState_GetVersion(), "1;2#zz");
   EXPECT_EQ(ProductState_GetCapabilities(), UINT64_MAX);
   EXPECT_STREQ(ProductState_GetBundleIdentifier(), "b=c");
   EXPECT_EQ(ProductState_GetBuildNumber(), kBuildNumber);
}

} // namespace
