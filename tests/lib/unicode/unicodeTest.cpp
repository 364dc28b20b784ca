// Unicode strings: creation and export on both engines, code-point operations, case folding,
// static strings and start-up.

#include "codeset.h"
#include "unicodeBase.h"
#include "unicodeOperations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string take(char *s)
{
   EXPECT_NE(s, nullptr);
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

enum class Engine { Icu, Iconv };

class UnicodeEngineTest : public ::testing::TestWithParam<Engine> {
protected:
   void SetUp() override
   {
      Unicode_Init(0, nullptr, nullptr);
      if (GetParam() == Engine::Iconv) {
         CodeSet_DontUseIcu();
      }
   }
};

std::string engineName(const ::testing::TestParamInfo<Engine> &param)
{
   return param.param == Engine::Icu ? "Icu" : "Iconv";
}

INSTANTIATE_TEST_SUITE_P(BothEngines, UnicodeEngineTest,
                         ::testing::Values(Engine::Icu, Engine::Iconv), engineName);

TEST_P(UnicodeEngineTest, AllocFromEncodings)
{
   EXPECT_EQ(take(Unicode_AllocWithLength("\xE9", 1, STRING_ENCODING_ISO_8859_1)), "\xC3\xA9");
   // Invalid UTF-8 is substituted, and the text after it is kept.
   EXPECT_EQ(take(Unicode_AllocWithLength("a\xE9z", 3, STRING_ENCODING_UTF8)), "a\xEF\xBF\xBDz");
   EXPECT_EQ(take(Unicode_AllocWithLength("\xA4", -1, STRING_ENCODING_ISO_8859_15)),
             "\xE2\x82\xAC");
   const char utf16[] = {'h', 0, 'i', 0, 0, 0};
   EXPECT_EQ(take(Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE)), "hi");
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);

   EXPECT_EQ(UnicodeAllocInternal("a\xE9", 2, STRING_ENCODING_UTF8, true), nullptr);
   EXPECT_EQ(UnicodeAllocInternal("a\x80", 2, STRING_ENCODING_US_ASCII, true), nullptr);
   EXPECT_EQ(UnicodeAllocInternal("\x3D\xD8", 2, STRING_ENCODING_UTF16_LE, true), nullptr);
   EXPECT_EQ(UnicodeAllocInternal("\x82\xA0\x82", 3, STRING_ENCODING_SHIFT_JIS, true), nullptr);
   EXPECT_EQ(take(UnicodeAllocInternal("\x82\xA0", 2, STRING_ENCODING_SHIFT_JIS, true)),
             "\xE3\x81\x82");
}

TEST_P(UnicodeEngineTest, ExportToEncodings)
{
   size_t len = 0;
   char *latin1 = static_cast<char *>(
       UnicodeGetAllocBytesInternal("caf\xC3\xA9", STRING_ENCODING_ISO_8859_1, -1, &len));
   ASSERT_NE(latin1, nullptr);
   EXPECT_EQ(std::string(latin1, len), "caf\xE9");
   free(latin1);

   char *utf16 = static_cast<char *>(
       UnicodeGetAllocBytesInternal("a\xF0\x9F\x98\x80", STRING_ENCODING_UTF16_LE, -1, &len));
   ASSERT_NE(utf16, nullptr);
   EXPECT_EQ(std::string(utf16, len + 2), std::string("a\0\x3D\xD8\x00\xDE\0\0", 8));
   free(utf16);

   EXPECT_EQ(Unicode_GetAllocBytes("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1), nullptr);
   EXPECT_EQ(Unicode_GetAllocBytes("\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
   EXPECT_TRUE(Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_15));
   EXPECT_FALSE(Unicode_CanGetBytesWithEncoding("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1));
   EXPECT_TRUE(Unicode_CanGetBytesWithEncoding(nullptr, STRING_ENCODING_US_ASCII));

   char *two = static_cast<char *>(Unicode_GetAllocBytesWithLength("abc", STRING_ENCODING_UTF8, 2));
   EXPECT_STREQ(two, "ab");
   free(two);
}

TEST_P(UnicodeEngineTest, Lists)
{
   char a[] = "a\xE9", b[] = "b";
   char *src[] = {a, b, nullptr};
   char **list = Unicode_AllocList(src, -1, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(list[0], "a\xC3\xA9");
   EXPECT_STREQ(list[1], "b");
   EXPECT_EQ(list[2], nullptr);
   char **back = Unicode_GetAllocList(list, 2, STRING_ENCODING_ISO_8859_1);
   ASSERT_NE(back, nullptr);
   EXPECT_STREQ(back[0], "a\xE9");
   for (int i = 0; i < 2; i++) {
      free(list[i]);
      free(back[i]);
   }
   free(list);
   free(back);

   char euro[] = "\xE2\x82\xAC";
   char *bad[] = {b, euro, nullptr};
   EXPECT_EQ(Unicode_GetAllocList(bad, -1, STRING_ENCODING_ISO_8859_1), nullptr);
}

TEST_P(UnicodeEngineTest, CopyBytes)
{
   char buf[16];
   size_t written = 99;
   EXPECT_FALSE(Unicode_CopyBytes(buf, "a\xC3\xA9", 3, &written, STRING_ENCODING_UTF8));
   EXPECT_EQ(written, 1u);
   EXPECT_STREQ(buf, "a");
   EXPECT_TRUE(Unicode_CopyBytes(buf, "a\xC3\xA9", 4, &written, STRING_ENCODING_UTF8));
   EXPECT_EQ(written, 3u);

   // UTF-16: a cut pair loses its high surrogate too.
   EXPECT_FALSE(Unicode_CopyBytes(buf, "a\xF0\x9F\x98\x80", 6, &written, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(written, 2u);
   EXPECT_EQ(memcmp(buf, "a\0\0\0", 4), 0);
   EXPECT_TRUE(Unicode_CopyBytes(buf, "a\xF0\x9F\x98\x80", 8, &written, STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(written, 6u);

   EXPECT_FALSE(Unicode_CopyBytes(buf, "\xC3\xA9", sizeof buf, &written, STRING_ENCODING_US_ASCII));
   EXPECT_EQ(written, 0u);
   EXPECT_FALSE(Unicode_CopyBytes(buf, "abcdef", 4, &written, STRING_ENCODING_US_ASCII));
   EXPECT_STREQ(buf, "abc");
   EXPECT_TRUE(Unicode_CopyBytes(buf, "caf\xC3\xA9", 5, &written, STRING_ENCODING_ISO_8859_1));
   EXPECT_EQ(std::string(buf, written), "caf\xE9");
}

TEST_P(UnicodeEngineTest, Validity)
{
   EXPECT_TRUE(Unicode_IsBufferValid(nullptr, 3, STRING_ENCODING_UTF8));
   EXPECT_TRUE(Unicode_IsBufferValid("caf\xC3\xA9", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid("caf\xE9", 4, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid("caf\xE9", -1, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_IsBufferValid("caf\xE9", -1, STRING_ENCODING_ISO_8859_1));
   EXPECT_FALSE(Unicode_IsBufferValid("\x82\xA0\x82", 3, STRING_ENCODING_SHIFT_JIS));
   EXPECT_TRUE(UnicodeSanityCheck("\xFF", 1, STRING_ENCODING_ISO_8859_1));
}

TEST(Unicode, Lengths)
{
   const utf16_t units[] = {'a', 0xD83D, 0xDE00, 0};
   EXPECT_EQ(Unicode_UTF16Strlen(units), 3u);
   EXPECT_EQ(Unicode_LengthInBytes(units, STRING_ENCODING_UTF16_LE), 6u);
   const uint32_t wide[] = {'a', 'b', 0};
   EXPECT_EQ(Unicode_LengthInBytes(wide, STRING_ENCODING_UTF32_LE), 8u);
   EXPECT_EQ(Unicode_LengthInBytes("abc", STRING_ENCODING_ISO_8859_1), 3u);
   EXPECT_EQ(Unicode_LengthInCodeUnits("a\xC3\xA9"), 3);
   EXPECT_EQ(Unicode_LengthInCodePoints("a\xC3\xA9"), 2);
   EXPECT_EQ(Unicode_LengthInCodePoints("a\xFF"), -1);
   utf16_t *copy = Unicode_UTF16Strdup(units);
   EXPECT_EQ(memcmp(copy, units, sizeof units), 0);
   free(copy);
   EXPECT_EQ(Unicode_UTF16Strdup(nullptr), nullptr);

   EXPECT_EQ(Unicode_BytesRequired("abc", STRING_ENCODING_UTF8), 4u);
   EXPECT_EQ(Unicode_BytesRequired("ab", STRING_ENCODING_UTF16_LE), 24u);
   EXPECT_EQ(Unicode_BytesRequired("a\xC3\xA9", STRING_ENCODING_UTF32_BE), 48u);
   EXPECT_EQ(Unicode_BytesRequired("abc", STRING_ENCODING_WINDOWS_1252), 13u);
   EXPECT_EQ(Unicode_BytesRequired("abc", STRING_ENCODING_SHIFT_JIS), 91u);
}

TEST(Unicode, EscapeBuffer)
{
   EXPECT_EQ(take(Unicode_EscapeBuffer("a\\b\x01\x7F\xFF~", 7, STRING_ENCODING_UTF8)),
             "a\\x5Cb\\x01\\x7F\\xFF~");
}

TEST(Unicode, Substr)
{
   const char *hello = "h\xC3\xA9llo";
   EXPECT_EQ(take(Unicode_Substr(hello, 1, 3)), "\xC3\xA9ll");
   EXPECT_EQ(take(Unicode_Substr(hello, 9, 2)), "");
   EXPECT_EQ(take(Unicode_Substr(hello, 2, -1)), "llo");
   EXPECT_EQ(take(Unicode_Substr(hello, 3, 99)), "lo");
}

TEST(Unicode, Find)
{
   EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 0, -1, "bc", 0, -1), 1);
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abcabc", 0, -1, "bc", 0, -1), 4);
   EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 2, -1, "bc", 0, -1), 4);
   EXPECT_EQ(Unicode_FindSubstrInRange("abcabc", 0, 2, "bc", 0, -1), -1);
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abcabc", 0, 5, "bc", 0, -1), 1);
   EXPECT_EQ(Unicode_FindSubstrInRange("abc", 1, -1, "", 0, -1), 1);
   EXPECT_EQ(Unicode_FindLastSubstrInRange("abc", 1, -1, "", 0, -1), 1);
   EXPECT_EQ(Unicode_FindSubstrInRange("\xC3\xA9t\xC3\xA9", 0, -1, "xt\xC3\xA9", 1, -1), 1);
   EXPECT_EQ(Unicode_FindSubstrInRange("ab", 0, -1, "abc", 0, -1), -1);
}

TEST(Unicode, Compare)
{
   EXPECT_NE(Unicode_CompareRange("Stra\xC3\x9F"
                                  "e",
                                  0, -1, "STRASSE", 0, -1, true),
             0);
   EXPECT_EQ(Unicode_CompareRange("\xCE\xA3\xCE\x91\xCE\xA3", 0, -1, "\xCF\x83\xCE\xB1\xCF\x82", 0,
                                  -1, true),
             0);
   EXPECT_EQ(Unicode_CompareRange("\xEF\xBF\xBD", 0, -1, "\xF0\x9F\x98\x80", 0, -1, false), -1);
   EXPECT_EQ(Unicode_CompareRange("\xF0\x9F\x98\x80", 0, -1, "\xEF\xBF\xBD", 0, -1, false), 1);
   EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "abd", 0, -1, false), -1);
   EXPECT_EQ(Unicode_CompareRange("ab", 0, -1, "abc", 0, -1, false), -1);
   EXPECT_EQ(Unicode_CompareRange("abc", 0, -1, "ab", 0, -1, false), 1);
   EXPECT_EQ(Unicode_CompareRange("ABC", 0, -1, "abc", 0, -1, false), -1);
   EXPECT_EQ(Unicode_CompareRange("xABC", 1, 2, "ab", 0, -1, true), 0);
}

TEST(Unicode, ReplaceAndJoin)
{
   EXPECT_EQ(take(Unicode_ReplaceRange("h\xC3\xA9llo", 1, 3, "xyz", 1, 1)), "hyo");
   EXPECT_EQ(take(Unicode_ReplaceRange("abc", 3, 0, "de", 0, -1)), "abcde");
   EXPECT_EQ(take(Unicode_Join("a", "\xC3\xA9", "", "c", nullptr)), "a\xC3\xA9"
                                                                    "c");
   EXPECT_EQ(Unicode_Join(nullptr, "x", nullptr), nullptr);
   EXPECT_EQ(take(Unicode_Format("%s-%d-%05.1f", "caf\xC3\xA9", 42, 2.25)), "caf\xC3\xA9-42-002.2");
}

TEST(Unicode, CaseFoldingTable)
{
   int mappings = 0;
   for (unsigned u = 0; u <= 0xFFFF; u++) {
      if (UnicodeSimpleCaseFold(static_cast<utf16_t>(u)) != u) {
         mappings++;
      }
   }
   EXPECT_EQ(mappings, 894);
   struct Case {
      utf16_t from;
      utf16_t to;
   } const cases[] = {
       {0x0041, 0x0061}, {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x212A, 0x006B}, {0x10A0, 0x2D00},
       {0x1E9E, 0x1E9E}, {0x0130, 0x0130}, {0xFF21, 0xFF41}, {0x0061, 0x0061}, {0xD83D, 0xD83D},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(UnicodeSimpleCaseFold(c.from), c.to) << std::hex << c.from;
   }
   EXPECT_EQ(take(Unicode_FoldCase("\xC3\x89T\xC3\xA9 \xF0\x90\x90\x80")),
             "\xC3\xA9t\xC3\xA9 \xF0\x90\x90\x80");
}

TEST(Unicode, Trim)
{
   const char *framed = "\xE3\x80\x80\t inner text\t\xE3\x80\x80";
   EXPECT_EQ(take(Unicode_Trim(framed)), "inner text");
   EXPECT_EQ(take(Unicode_TrimLeft(framed)), "inner text\t\xE3\x80\x80");
   EXPECT_EQ(take(Unicode_TrimRight(framed)), "\xE3\x80\x80\t inner text");
   EXPECT_EQ(take(Unicode_Trim(" \xC2\xA0\xE2\x80\xAF\xE1\xA0\x8E ")), "");
   EXPECT_EQ(take(Unicode_Trim("\xE2\x80\x8B"
                               "x")),
             "\xE2\x80\x8B"
             "x");
}

TEST(Unicode, StaticStrings)
{
   const char *e = Unicode_GetStatic("caf\\u00e9 \\U0001F600 \\\\ \\q", true);
   EXPECT_STREQ(e, "caf\xC3\xA9 \xF0\x9F\x98\x80 \\ q");
   EXPECT_EQ(Unicode_GetStatic("caf\\u00e9 \\U0001F600 \\\\ \\q", true), e);
   const char *plain = Unicode_GetStatic("caf\\u00e9 \\U0001F600 \\\\ \\q", false);
   EXPECT_NE(plain, e);
   EXPECT_STREQ(plain, "caf\\u00e9 \\U0001F600 \\\\ \\q");
   EXPECT_EQ(take(UnicodeAllocStatic("\\ud83d\\ude00 end\\", true)), "\xF0\x9F\x98\x80 end");

   std::vector<std::thread> threads;
   std::vector<const char *> seen(4);
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&seen, t] { seen[t] = Unicode_GetStatic("\\u00e9race", true); });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (const char *s : seen) {
      EXPECT_EQ(s, seen[0]);
   }
}

TEST(UnicodeInit, ConvertsListsFromTheCurrentEncoding)
{
   setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
   char a0[] = "prog", a1[] = "caf\xE9";
   char *args[] = {a0, a1, nullptr};
   char e0[] = "X=\xE9";
   char *env[] = {e0, nullptr};
   char **argv = args;
   char **envp = env;
   Unicode_Init(2, &argv, &envp);
   ASSERT_NE(argv, args);
   EXPECT_STREQ(argv[1], "caf\xC3\xA9");
   EXPECT_EQ(argv[2], nullptr);
   EXPECT_STREQ(envp[0], "X=\xC3\xA9");
   EXPECT_EQ(envp[1], nullptr);
   EXPECT_STREQ(args[1], "caf\xE9") << "the caller's list is left alone";
   errno = EBADF;
   Unicode_Shutdown(2, argv, envp);
   EXPECT_EQ(errno, EBADF);
}

TEST(UnicodeInit, ConvertsUtf16Lists)
{
   utf16_t a0[] = {'p', 0}, a1[] = {0xE9, 0xD83D, 0xDE00, 0};
   utf16_t *wargs[] = {a0, a1, nullptr};
   utf16_t e0[] = {'A', '=', '1', 0};
   utf16_t *wenv[] = {e0, nullptr};
   char **argv = nullptr;
   char **envp = nullptr;
   Unicode_InitW(2, wargs, wenv, &argv, &envp);
   ASSERT_NE(argv, nullptr);
   EXPECT_STREQ(argv[1], "\xC3\xA9\xF0\x9F\x98\x80");
   EXPECT_STREQ(envp[0], "A=1");
   Unicode_Shutdown(2, argv, envp);
}

TEST(UnicodeDeathTest, InvalidInputStops)
{
   EXPECT_DEATH(Unicode_Substr("a\xFF", 0, 1), "Unicode_Substr: invalid UTF8 string @ ");
   EXPECT_DEATH(Unicode_CompareRange("a", 0, -1, "\xFF", 0, -1, false),
                "Unicode_CompareRange: invalid UTF8 string");
   EXPECT_DEATH(UnicodeAllocStatic("\\u00g9", true), "NOT_IMPLEMENTED lib/unicode/unicodeStatic");
   EXPECT_DEATH(UnicodeAllocStatic("\\U00110000", true), "VERIFY lib/unicode/unicodeStatic");
   EXPECT_DEATH(UnicodeAllocStatic("\xC3\xA9", true), "VERIFY");
   EXPECT_DEATH(Unicode_AllocWithLength("a\xE9", 2, 300),
                "Unicode_AllocWithLength: Couldn't convert invalid buffer \\[a\\\\xE9\\] from");
}

TEST(UnicodeDeathTest, UnsupportedLocalEncodingStops)
{
   setenv("G_FILENAME_ENCODING", "EUC-JP", 1);
   EXPECT_DEATH(Unicode_Init(0, nullptr, nullptr),
                "Unsupported local character encoding \"EUC-JP\"");
}

} // namespace
