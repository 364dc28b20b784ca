// The framework's text helpers: C strings, formatting, splitting, escapes, the hex dump, short
// function texts, conversions and the registry-style look-ups.

#include "StringUtils.h"
#include "DualString.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

using namespace StringUtils;

TEST(StringUtils, CStringTests)
{
   const char *text = "hello WORLD";
   EXPECT_EQ(text + 6, StrStrI(text, "world"));
   EXPECT_EQ(text + 2, StrStrI(text, "LLO w"));
   EXPECT_EQ(text, StrStrI(text, ""));
   EXPECT_EQ(text, StrStrI(text, nullptr));
   EXPECT_EQ(nullptr, StrStrI(nullptr, "x"));
   EXPECT_EQ(nullptr, StrStrI(text, "worlds"));

   char out[8];
   memset(out, 'x', sizeof out);
   EXPECT_EQ(3, StrCopyN(out, "abcdef", 3));
   EXPECT_STREQ("abc", out);
   EXPECT_EQ('x', out[4]);
   EXPECT_EQ(2, StrCopyN(out, "ab", 5));
   EXPECT_EQ(0, StrCopyN(out, "ab", 0));
   EXPECT_STREQ("", out);
   EXPECT_EQ(0, StrCopyN(out, "ab", -4));

   struct Affix {
      const char *text, *affix;
      bool caseSensitive, starts, ends;
   };
   const Affix affixes[] = {
       {"Logger.tray", "logger", false, true, false},
       {"Logger.tray", "logger", true, false, false},
       {"Logger.tray", "", true, true, true},
       {"Logger.tray", ".TRAY", false, false, true},
       {"ab", "abc", true, false, false},
       {nullptr, "a", true, false, false},
       {"a", nullptr, true, false, false},
   };
   for (const Affix &a : affixes) {
      EXPECT_EQ(a.starts, StartsWith(a.text, a.affix, a.caseSensitive)) << a.affix;
      EXPECT_EQ(a.ends, EndsWith(a.text, a.affix, a.caseSensitive)) << a.affix;
   }
   EXPECT_TRUE(EndsWith(std::string("file.log"), std::string(".log"), true));
}

TEST(StringUtils, NumbersVersionsAndLists)
{
   EXPECT_EQ(12, GetFirstNumber("version v12.3 beta"));
   EXPECT_EQ(7, GetFirstNumber("-7"));
   EXPECT_EQ(0, GetFirstNumber("no digits"));
   EXPECT_EQ(LONG_MAX, GetFirstNumber("x99999999999999999999999"));

   struct Versions {
      const char *a, *b;
      int result;
   };
   const Versions versions[] = {
       {"2.10.0", "2.9.9", 1}, {"1.2", "1.2.0", 0},
       {"1.2.3", "1.2.4", -1}, {"", "0.0.0", 0},
       {"3", "2.99.99", 1},    {"1.x.5", "1.0.0", 0},
       {"-1.0", "0", -1},      {"99999999999.0", "2147483647", 0},
   };
   for (const Versions &v : versions) {
      EXPECT_EQ(v.result, CompareVersions(v.a, v.b)) << v.a << " vs " << v.b;
   }

   const std::vector<std::string> list = {"alpha", "Beta", "beta"};
   EXPECT_EQ(1, FindInList("Beta", list, true));
   EXPECT_EQ(2, FindInList("beta", list, true));
   EXPECT_EQ(1, FindInList("BETA", list, false));
   EXPECT_EQ(-1, FindInList("gamma", list, false));
   EXPECT_EQ(-1, FindInList(static_cast<const char *>(nullptr), list, false));
   EXPECT_EQ(-1, FindInList("alpha", {}, false));
}

TEST(StringUtils, FormattingCutsAtTheBuffer)
{
   char small[6];
   EXPECT_EQ(3, FormatToBuffer(small, sizeof small, "%d", 123));
   EXPECT_EQ(5, FormatToBuffer(small, sizeof small, "%s", "abcdefgh"));
   EXPECT_STREQ("abcde", small);
   wchar_t wide[6];
   EXPECT_EQ(3, FormatToBufferW(wide, 6, L"%d", 123));
   EXPECT_EQ(5, FormatToBufferW(wide, 6, L"%ls", L"abcdefgh"));
   EXPECT_EQ(std::wstring(L"abcde"), wide);

   const std::string longText(12000, 'q');
   EXPECT_EQ(std::string(10239, 'q'), Format("%s", longText.c_str()));
   EXPECT_EQ("7 items", Format("%d %s", 7, "items"));
   EXPECT_EQ(std::wstring(5119, L'w'), FormatW(L"%ls", std::wstring(6000, L'w').c_str()));
}

TEST(StringUtils, TrimSplitAndEscapes)
{
   EXPECT_EQ("a b", Trim(" \t a b \n"));
   EXPECT_EQ("", Trim(" \t\n"));

   struct SplitCase {
      const char *text;
      std::vector<std::string> parts;
   };
   const SplitCase splits[] = {
       {"a,,b,", {"a", "", "b", ""}},
       {"", {""}},
       {",", {"", ""}},
       {"abc", {"abc"}},
   };
   for (const SplitCase &c : splits) {
      std::vector<std::string> parts = {"kept"};
      EXPECT_EQ(int(c.parts.size()), Split(c.text, ',', parts)) << c.text;
      parts.erase(parts.begin());
      EXPECT_EQ(c.parts, parts) << c.text;
   }

   std::string text = "a=b&c%d";
   EXPECT_TRUE(Escape(text));
   EXPECT_EQ("a%3Db%26c%25d", text);
   EXPECT_TRUE(Unescape(text));
   EXPECT_EQ("a=b&c%d", text);
   std::string lower = "%3d%2a";
   EXPECT_TRUE(Unescape(lower));
   EXPECT_EQ("=*", lower);
   for (const char *bad : {"abc%", "abc%4", "%zz", "%4g"}) {
      std::string kept = bad;
      EXPECT_FALSE(Unescape(kept)) << bad;
      EXPECT_EQ(bad, kept);
   }
   std::string empty;
   EXPECT_FALSE(Escape(empty));
   EXPECT_FALSE(Unescape(empty));
}

TEST(StringUtils, HexDumpLines)
{
   unsigned char data[20];
   for (int i = 0; i < 20; i++) {
      data[i] = static_cast<unsigned char>('A' + i);
   }
   data[3] = 0x01;
   char buffer[512];
   const int n = HexDump(buffer, sizeof buffer, data, 20, 16, 0);
   const std::string expected =
       "0x0000: 41 42 43 01 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABC.EFGHIJKLMNOP\n"
       "0x0010: 51 52 53 54" +
       std::string(12 * 3, ' ') + "  QRST" + std::string(12, ' ') + "\n";
   EXPECT_EQ(expected, buffer);
   EXPECT_EQ(int(expected.size()), n);

   // A negative indent continues a line for the first row and indents the later ones.
   HexDump(buffer, sizeof buffer, data, 20, 16, -3);
   EXPECT_EQ(0, strncmp(buffer, "0x0000: ", 8));
   EXPECT_NE(nullptr, strstr(buffer, "\n   0x0010: "));

   // Room for one line only.
   char oneLine[16 * 4 + 10 + 8];
   HexDump(oneLine, sizeof oneLine, data, 20, 16, 0);
   EXPECT_EQ(expected.substr(0, 74) + "BUFFER\n", oneLine);

   // No data: one line holding only the offset.
   EXPECT_EQ(14, HexDump(buffer, 64, data, 0, 1, 0));
   EXPECT_EQ("0x0000: " + std::string(5, ' ') + "\n", buffer);
   EXPECT_EQ(0, HexDump(nullptr, 10, data, 1, 1, 0));
   EXPECT_EQ(0, HexDump(buffer, 0, data, 1, 1, 0));
   EXPECT_EQ(0, HexDump(buffer, 10, nullptr, 1, 1, 0));
   EXPECT_EQ(0, HexDump(buffer, sizeof buffer, data, 20, 16, INT_MIN));
   // A line that does not fit at all: only the terminator.
   char tiny[2] = {'x', 'x'};
   EXPECT_EQ(0, HexDump(tiny, sizeof tiny, data, 20, 16, 0));
   EXPECT_EQ('\0', tiny[0]);
}

TEST(StringUtils, ShortFunctionNames)
{
   struct Name {
      const char *text, *shortened;
   };
   const Name names[] = {
       {"virtual bool ConfigSettingsReader::PollConfigFileWatcher::Run(bool)",
        "ConfigSettingsReader::PollConfigFileWatcher::Run()"},
       {"static __int64 VMElapsedTimer::GetTimerNow()", "VMElapsedTimer::GetTimerNow()"},
       {"void FileWriter::RollLogFile()", "FileWriter::RollLogFile()"},
       {"@OS Version", "OS Version"},
       {"NoArguments", "NoArguments"},
       {"", ""},
   };
   for (const Name &n : names) {
      EXPECT_EQ(n.shortened, ShortFunctionName(n.text)) << n.text;
   }
   char buffer[8];
   EXPECT_STREQ("Bar::", ShortFunctionName("int Bar::Baz(int)", buffer, 7));
   EXPECT_STREQ("Ab()", ShortFunctionName("int Ab(int)", buffer, 6));
   EXPECT_STREQ("", ShortFunctionName("int Ab(int)", buffer, 2));
   const std::string longName = "void " + std::string(300, 'N') + "()";
   EXPECT_EQ(126u, ShortFunctionName(longName.c_str()).size());
   EXPECT_EQ(std::string(300, 'L'), ShortFunctionName(("@" + std::string(300, 'L')).c_str()));
}

class Utf8Locale : public ::testing::Test {
 protected:
   void SetUp() override { ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8")); }
   void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(Utf8Locale, ConversionsRoundTripAndReportFailures)
{
   wchar_t *wide = nullptr;
   EXPECT_EQ(kConvertOk, ConvertToWide("gr\xc3\xbc\xc3\x9f", &wide));
   EXPECT_EQ(std::wstring(L"gr\u00fc\u00df"), wide);
   free(wide);
   EXPECT_EQ(kConvertNoTranslation, ConvertToWide("bad \xff byte", &wide));
   EXPECT_EQ(nullptr, wide);
   char *narrow = nullptr;
   EXPECT_EQ(kConvertOk, ConvertToMultiByte(L"\u20ac", &narrow));
   EXPECT_STREQ("\xe2\x82\xac", narrow);
   free(narrow);
   EXPECT_EQ(kConvertNoTranslation, ConvertToMultiByte(L"\xd800", &narrow));
   EXPECT_EQ(nullptr, narrow);

   EXPECT_EQ(std::wstring(), ToWide("\xc3"));
   EXPECT_EQ("\xf0\x9f\x98\x80", ToNarrow(ToWide("\xf0\x9f\x98\x80")));
   EXPECT_EQ(u"\u00e9t\u00e9", NarrowToUtf16("\xc3\xa9t\xc3\xa9"));
   // Beyond U+FFFF only the low 16 bits stay; surrogate pairs are not combined back.
   EXPECT_EQ(u"\xf600", NarrowToUtf16("\xf0\x9f\x98\x80"));
   EXPECT_EQ("", Utf16ToNarrow(u"\xd83d\xde00"));
   EXPECT_EQ("\xc3\xa9", Utf16ToNarrow(u"\u00e9"));
}

TEST_F(Utf8Locale, DualStringConvertsOnFirstUse)
{
   DualString text;
   EXPECT_EQ(nullptr, text.GetWide());
   text.SetNarrowCopy("\xc3\xa9t\xc3\xa9");
   EXPECT_EQ(std::wstring(L"\u00e9t\u00e9"), text.GetWide());
   DualString other;
   other.Assign(text);
   EXPECT_EQ(std::wstring(L"\u00e9t\u00e9"), other.GetWide());
   EXPECT_STREQ("\xc3\xa9t\xc3\xa9", other.GetNarrow());
   other.Assign(other);
   other.SetWide(nullptr, false);
   EXPECT_STREQ("", other.GetNarrow());
   DualString none;
   other.Assign(none);
   EXPECT_STREQ("", other.GetNarrow());
   other.SetWideCopy(L"\xd800");
   EXPECT_EQ(nullptr, other.GetNarrow());
}

TEST(StringUtils, RegistryLookUpsAreNeverFoundButChooseTheirPath)
{
   const std::string first = "HKLM\\A\\v", second = "HKLM\\B\\v", none = "HKLM\\C\\v";
   struct Choice {
      int32_t sessionType;
      const std::string *path;
   };
   const Choice choices[] = {{0, &first}, {1, &second}, {-1, &none}, {2, nullptr}};
   for (const Choice &c : choices) {
      EXPECT_EQ(c.path, SelectAltPath(c.sessionType, first, second, none)) << c.sessionType;
   }
   EXPECT_EQ(-1, GetRegistrySessionType());
   SetRegistrySessionType(1);
   EXPECT_EQ(1, GetRegistrySessionType());
   std::string value = "stale";
   EXPECT_FALSE(RegReadStringAlt(first, second, none, value));
   EXPECT_EQ("", value);
   std::wstring wide = L"stale";
   EXPECT_FALSE(RegReadString(L"HKLM\\A\\v", wide));
   EXPECT_EQ(L"", wide);
   EXPECT_FALSE(RegReadStringAt(2, first, value));
   EXPECT_EQ("", RegGetString(first));
   EXPECT_EQ(L"", RegGetString(std::wstring(L"x")));
   EXPECT_EQ("", RegGetStringAlt(first, second, none));
   EXPECT_EQ("", RegGetStringAt(0, first));
   EXPECT_EQ(0u, RegGetNumber(first));
}

} // namespace
