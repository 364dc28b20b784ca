// Encoding identifiers: the table, name lookup and its cache.

#include "unicodeTypes.h"
#include "codeset.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(UnicodeEncodingLookup, Names)
{
   struct Case {
      const char *name;
      StringEncoding expected;
   } const cases[] = {
       {"UTF-8", 0},
       {"utf8", 0},
       {"UTF8", 0},
       {"ANSI_X3.4-1968", 7},
       {"US-ASCII", 7},
       {"Windows-1252", 35},
       {"windows-1252", 35},
       {"cp1252", 35},
       {"WINDOWS-1252", 35},
       {"KSC_5601", 62},
       {"windows-949", 318},
       {"ASMO-708", 13},
       {"windows-708", 13},
       {"ISO-8859-15", 20},
       {"iso885915", 20},
       {"Latin-9", 20},
       {"shift_jis", 27},
       {"UTF-16LE", 1},
       {"utf-16be", 2},
       {"UTF-32", 6},
       {"GBK", 24},
       {"ISO-2022-JP", 29},
       {"EUC-JP", STRING_ENCODING_UNKNOWN},
       {"eucjp", STRING_ENCODING_UNKNOWN},
       {"GB18030", STRING_ENCODING_UNKNOWN},
       {"Windows-10000", STRING_ENCODING_UNKNOWN},
       {"no-such-encoding", STRING_ENCODING_UNKNOWN},
       {"", STRING_ENCODING_UNKNOWN},
       {"windows-", STRING_ENCODING_UNKNOWN},
   };
   for (int round = 0; round < 2; round++) {
      for (const Case &c : cases) {
         EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.expected) << c.name << " round " << round;
      }
   }
}

TEST(UnicodeEncodingLookup, PreferredNames)
{
   EXPECT_STREQ(Unicode_EncodingEnumToName(7), "ASCII");
   EXPECT_STREQ(Unicode_EncodingEnumToName(0), "UTF-8");
   EXPECT_STREQ(Unicode_EncodingEnumToName(8), "ISO-8859-1");
   EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
   EXPECT_STREQ(Unicode_EncodingEnumToName(28), "EUC-JP");
   EXPECT_STREQ(Unicode_EncodingEnumToName(323), "ibm-874");
}

// Every identifier 0 to 323 has a row, and its preferred name leads back to it unless an earlier
// row carries the same name (the cache ignores case, so "iso-8859-8-i" follows "ISO-8859-8-I").
TEST(UnicodeEncodingLookup, EveryIdentifierNamed)
{
   struct Shadowed {
      StringEncoding encoding;
      StringEncoding found;
   } const shadowed[] = {{253, 323}, {292, 107}, {293, 29}, {294, 29}};
   for (StringEncoding e = 0; e < STRING_ENCODING_MAX_SPECIFIED; e++) {
      const char *name = Unicode_EncodingEnumToName(e);
      ASSERT_NE(name, nullptr);
      StringEncoding expected = e;
      for (const Shadowed &s : shadowed) {
         if (s.encoding == e) {
            expected = s.found;
         }
      }
      StringEncoding back = Unicode_EncodingNameToEnum(name);
      if (back != STRING_ENCODING_UNKNOWN) {
         EXPECT_EQ(back, expected) << e << " " << name;
      }
   }
}

TEST(UnicodeEncodingLookup, Validity)
{
   EXPECT_FALSE(Unicode_IsEncodingValid(-2));
   EXPECT_FALSE(Unicode_IsEncodingValid(-1));
   EXPECT_TRUE(Unicode_IsEncodingValid(0));
   EXPECT_TRUE(Unicode_IsEncodingValid(323));
   EXPECT_FALSE(Unicode_IsEncodingValid(324));
}

TEST(UnicodeEncodingLookup, CurrentEncodingResolves)
{
   unsetenv("G_FILENAME_ENCODING");
   unsetenv("G_BROKEN_FILENAMES");
   EXPECT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_UTF8);
   EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), STRING_ENCODING_UTF8);
   EXPECT_EQ(Unicode_ResolveEncoding(8), 8);
   EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT), "UTF-8");
}

TEST(UnicodeEncodingLookup, CurrentEncodingOfTheLocale)
{
   setenv("G_BROKEN_FILENAMES", "1", 1);
   unsetenv("G_FILENAME_ENCODING");
   setenv("LC_ALL", "C", 1);
   EXPECT_EQ(UnicodeGetCurrentEncodingInternal(), STRING_ENCODING_US_ASCII);
}

TEST(UnicodeEncodingLookup, ConcurrentLookups)
{
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([] {
         for (int i = 0; i < 200; i++) {
            ASSERT_EQ(Unicode_EncodingNameToEnum("latin1"), 8);
            ASSERT_EQ(Unicode_EncodingNameToEnum(("cp" + std::to_string(1250 + i % 9)).c_str()),
                      33 + i % 9);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
}

// Only a name found nowhere is logged, once per lookup; a row that is not supported is silent.
TEST(UnicodeEncodingLookupLog, OnlyUnknownNamesAreLogged)
{
   CaptureOutput *capture = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_INFO);
   ASSERT_TRUE(Log_AddOutput(&capture->header));
   EXPECT_EQ(Unicode_EncodingNameToEnum("EUC-JP"), STRING_ENCODING_UNKNOWN);
   EXPECT_EQ(Unicode_EncodingNameToEnum("UTF-8"), 0);
   EXPECT_TRUE(capture->texts().empty());
   EXPECT_EQ(Unicode_EncodingNameToEnum("x-vlk-none"), STRING_ENCODING_UNKNOWN);
   EXPECT_EQ(Unicode_EncodingNameToEnum("x-vlk-none"), STRING_ENCODING_UNKNOWN);
   std::vector<std::string> expected(
      2, "UnicodeIANALookup: Did not find an IANA match for encoding \"x-vlk-none\"\n");
   EXPECT_EQ(capture->texts(), expected);
   Log_Exit();
}

TEST(UnicodeEncodingLookupDeathTest, UnknownIdentifierStops)
{
   EXPECT_DEATH(Unicode_EncodingEnumToName(324), "NOT_REACHED lib/unicode/unicodeSimpleTypes");
   EXPECT_DEATH(Unicode_EncodingEnumToName(-2), "NOT_REACHED");
}

} // namespace
