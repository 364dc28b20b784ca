// The user's language from the message locale, with locales compiled by localedef into a
// private directory (LOCPATH), so the machine's own locale set does not matter.

#include "localeUtil.h"
#include "stderrLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

const std::string localeDir = std::string(VLK_BINARY_DIR) + "/testLocales";

// Compiles the locale once per build tree; concurrent test processes race harmlessly because
// each builds in its own directory and renames it into place.
bool haveLocale(const std::string &name, const std::string &source)
{
   struct stat st;
   std::string target = localeDir + "/" + name;
   if (stat(target.c_str(), &st) == 0) {
      return true;
   }
   mkdir(localeDir.c_str(), 0755);
   std::string tmp = target + ".tmp" + std::to_string(getpid());
   std::string cmd = "localedef -i " + source + " -f UTF-8 '" + tmp + "' >/dev/null 2>&1";
   if (system(cmd.c_str()) != 0 && stat((tmp + "/LC_CTYPE").c_str(), &st) != 0) {
      return false;
   }
   if (rename(tmp.c_str(), target.c_str()) != 0) {
      std::string rm = "rm -rf '" + tmp + "'";
      (void)system(rm.c_str());
   }
   return stat(target.c_str(), &st) == 0;
}

char *languageFor(const char *lang)
{
   setenv("LOCPATH", localeDir.c_str(), 1);
   unsetenv("LC_ALL");
   unsetenv("LC_MESSAGES");
   setenv("LANG", lang, 1);
   return Locale_GetUserLanguage();
}

struct LanguageCase {
   const char *lang;
   const char *source;
   const char *code; // null: no catalog language
};

void PrintTo(const LanguageCase &c, std::ostream *os)
{
   *os << c.lang;
}

class LocaleLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LocaleLanguage, FromTheMessageLocale)
{
   const LanguageCase &c = GetParam();
   if (!haveLocale(c.lang, c.source)) {
      GTEST_SKIP() << "localedef cannot build " << c.lang;
   }
   StderrLog log;
   char *code = languageFor(c.lang);
   std::string logged = log.text();
   EXPECT_NE(logged.find(std::string("LOCALE ") + c.lang + " -> " + (c.code ? c.code : "NULL")),
             std::string::npos)
       << logged;
   if (c.code == nullptr) {
      EXPECT_EQ(code, nullptr) << c.lang;
   } else {
      EXPECT_STREQ(code, c.code) << c.lang;
   }
   free(code);
   // The process locale is put back.
   EXPECT_STREQ(setlocale(LC_MESSAGES, nullptr), "C");
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleLanguage,
                         ::testing::Values(LanguageCase{"de_DE.UTF-8", "de_DE", "de"},
                                           LanguageCase{"zh_TW.UTF-8", "zh_TW", "zh_TW"},
                                           LanguageCase{"en_US.UTF-8", "en_US", nullptr},
                                           LanguageCase{"pt", "pt_BR", "pt_BR"},
                                           LanguageCase{"de_DE_X", "de_DE", nullptr}));

TEST(Locale, DefaultLocaleGivesNull)
{
   setenv("LANG", "C", 1);
   unsetenv("LC_ALL");
   unsetenv("LC_MESSAGES");
   EXPECT_EQ(Locale_GetUserLanguage(), nullptr);
   setenv("LANG", "POSIX", 1);
   EXPECT_EQ(Locale_GetUserNumericLocale(), nullptr);
}

TEST(Locale, AlreadySetLocaleIsReturnedAsItStands)
{
   ASSERT_NE(setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
   char *name = Locale_GetUserNumericLocale();
   EXPECT_STREQ(name, "C.UTF-8");
   free(name);
   setlocale(LC_NUMERIC, "C");
}

TEST(Locale, LocalErrorTextFallsBackToTheCachedText)
{
   setenv("LANG", "C", 1);
   char *text = Locale_Errno2LocalString(ENOENT);
   EXPECT_STREQ(text, strerror(ENOENT));
   free(text);
   setenv("LANG", "no_SUCH.locale", 1);
   text = Locale_Errno2LocalString(EACCES);
   EXPECT_STREQ(text, strerror(EACCES));
   free(text);
}

} // namespace
