// Grouping and the decimal point in real locales, against glibc's snprintf. The locales are
// generated with localedef into a private directory that LOCPATH points this process at.

#include "glibcCompare.h"
#include "str.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class StrLocale : public ::testing::Test {
 protected:
   void TearDown() override
   {
      setlocale(LC_ALL, "C");
      if (!dir_.empty()) {
         std::string cmd = "rm -rf '" + dir_ + "'";
         EXPECT_EQ(system(cmd.c_str()), 0);
      }
   }

   // Generates the locale and makes it current; false (with a reason) when it cannot.
   bool useLocale(const char *input, const char *name, std::string *why)
   {
      if (access("/usr/bin/localedef", X_OK) != 0 ||
          access((std::string("/usr/share/i18n/locales/") + input).c_str(), R_OK) != 0) {
         *why = std::string("localedef or the locale source of ") + input +
                " is missing (Debian package locales)";
         return false;
      }
      char tmpl[] = "/tmp/strLocaleTest.XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         *why = "cannot create a temporary directory";
         return false;
      }
      dir_ = tmpl;
      std::string cmd = "/usr/bin/localedef -i " + std::string(input) + " -f UTF-8 '" + dir_ + "/" +
                        name + "' >/dev/null 2>&1";
      (void)system(cmd.c_str()); // warnings give a non-zero status; the directory tells
      struct stat st;
      if (stat((dir_ + "/" + name).c_str(), &st) != 0) {
         *why = std::string("localedef could not build ") + name;
         return false;
      }
      setenv("LOCPATH", dir_.c_str(), 1);
      if (setlocale(LC_ALL, name) == nullptr) {
         *why = std::string("setlocale refused ") + name;
         return false;
      }
      return true;
   }

   std::string dir_;
};

#define USE_LOCALE_OR_SKIP(input, name)                                                            \
   do {                                                                                            \
      std::string why;                                                                             \
      if (!useLocale(input, name, &why)) {                                                         \
         GTEST_SKIP() << why;                                                                      \
      }                                                                                            \
   } while (0)

// Rows that both locales share; the separators and the point differ.
void groupedRows()
{
   EXPECT_LIKE_GLIBC("%'d %'d %'d %'d %'d", 1234567, -1234567, 999, 1000, 0);
   EXPECT_LIKE_GLIBC("%'u %'lu %'lld %'zu", 4000000000u, 18446744073709551615UL, LLONG_MIN,
                     (size_t)12345);
   EXPECT_LIKE_GLIBC("[%'15d] [%-'15d] [%+'d] [% 'd] [%'.2d]", 1234567, 1234567, 1234567, 1234567,
                     1234567);
   EXPECT_LIKE_GLIBC("%'f %'.2f %'.0f %'#.0f %'f", 1234567.891, 1234567.891, 1e20, 1234.0, 0.5);
   EXPECT_LIKE_GLIBC("%'g %'g %'g %'.10g", 123456.0, 1234567.0, 0.001234, 1234567.891);
   EXPECT_LIKE_GLIBC("[%'14.2f] [%-'14.2f] [%'+.1f]", -1234567.891, 1234567.891, 1234567.891);
   EXPECT_LIKE_GLIBC("%f %.3e %g %E", 3.5, 1234.5, 0.25, 1e10);
   EXPECT_LIKE_GLIBC_UNCHECKED("%'e", 1234567.0);
   EXPECT_LIKE_GLIBC("[%'010d] [%'.10d] [%'015.2f] [%'.20g] [%'#.0f] [%'Lf]", 1234567, 1234567,
                     1234567.5, 1e15, 1234567.0, 1234567.25L);
   EXPECT_LIKE_GLIBC("%d %f", 1234567, 1234567.5); // no "'", no grouping
}

TEST_F(StrLocale, GermanGroupsWithDotsAndPrintsCommaPoint)
{
   USE_LOCALE_OR_SKIP("de_DE", "de_DE.UTF-8");
   groupedRows();
   char buf[64];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%'d|%.2f", 1234567, 2.5), 14);
   EXPECT_STREQ(buf, "1.234.567|2,50");
   // Unlike glibc, only decimal conversions are grouped (POSIX defines "'" for no others).
   const SnprintfFn unchecked = Str_Snprintf;
   EXPECT_EQ(unchecked(buf, sizeof buf, "%'x %'o %'X", 1234567u, 1234567u, 1234567u), 21);
   EXPECT_STREQ(buf, "12d687 4553207 12D687");
   // The C-locale variant ignores the locale.
   EXPECT_EQ(Str_Sprintf_C_Locale(buf, sizeof buf, "%'d|%.2f", 1234567, 2.5), 12);
   EXPECT_STREQ(buf, "1234567|2.50");
}

TEST_F(StrLocale, AmericanGroupsWithCommas)
{
   USE_LOCALE_OR_SKIP("en_US", "en_US.UTF-8");
   groupedRows();
   char buf[64];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%'d", 1234567), 9);
   EXPECT_STREQ(buf, "1,234,567");
   // In a UTF-8 locale a wide character becomes its UTF-8 bytes.
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%lc|%lc", static_cast<wint_t>(0xe9),
                          static_cast<wint_t>(0x20ac)),
             6);
   EXPECT_STREQ(buf, "\xc3\xa9|\xe2\x82\xac");
}

} // namespace
