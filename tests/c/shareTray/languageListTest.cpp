// The LANGUAGE value built from a language list, and from GLib's list of the environment.

#include "languageList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(LanguageList, EnglishFallsBackToTheUntranslatedTexts)
{
   const struct {
      std::vector<const char *> names;
      const char *value;
   } cases[] = {
       {{"fr_FR", "en_US", "en", "C"}, "fr_FR:C:en_US:en:C"},
       {{"de", "en_US", "en"}, "de:C:en_US:en"},
       {{"EN_gb", "en"}, "C:EN_gb:en"},
       {{"de", "fr"}, "de:fr"},
       {{"C"}, "C"},
       {{}, ""},
   };
   for (auto c : cases) {
      c.names.push_back(nullptr);
      EXPECT_EQ(c.value, languageListValue(c.names.data())) << c.value;
   }
}

TEST(LanguageList, GlibExpandsTheEnvironmentsList)
{
   // GLib adds the bare languages and C, so a list such as fr_FR:en_US never comes back as given.
   setenv("LANGUAGE", "fr_FR:en_US", 1);
   setenv("LC_ALL", "C.UTF-8", 1);
   setupLanguageList();
   EXPECT_STREQ("fr_FR:fr:C:en_US:en:C", getenv("LANGUAGE"));
}

} // namespace
