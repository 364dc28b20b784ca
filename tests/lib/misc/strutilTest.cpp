// String utilities: number parsers as a table against glibc's strtol family, tokens, capacity
// and size texts, formatted appends and the list editors.

#include "strutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const kNumberTexts[] = {
    "0",
    "-0",
    "42",
    " 42",
    "42 ",
    "+7",
    "\t5",
    "5\n",
    "0x10",
    "0X1f",
    "010",
    "08",
    "0x",
    "",
    " ",
    "abc",
    "12a",
    "-",
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "0xFFFFFFFF",
    "0x100000000",
    "-1",
    "-4294967295",
    "-4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "0777",
    "1e3",
};

struct Int32Case {
   const char *text;
   bool ok;
   int32_t value;
};

TEST(StrUtilNumbers, StrToIntTable)
{
   const Int32Case cases[] = {
       {"0x10", true, 16},
       {"-2147483648", true, INT32_MIN},
       {"4294967295", true, -1},
       {"0xFFFFFFFF", true, -1},
       {"010", true, 8},
       {" 42", true, 42},
       {"42 ", false, 42},
       {"12a", false, 12},
       {"", false, 0},
       {"2147483648", true, INT32_MIN},
       {"-2147483649", false, INT32_MAX},
       {"4294967296", false, 0},
       {"0x", false, 0},
       {"08", false, 0},
   };
   for (const Int32Case &c : cases) {
      int32_t v = 12345;
      EXPECT_EQ(StrUtil_StrToInt(&v, c.text), c.ok) << '"' << c.text << '"';
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
   }
}

TEST(StrUtilNumbers, StrToUintTable)
{
   const struct {
      const char *text;
      bool ok;
      uint32_t value;
   } cases[] = {
       {"-1", true, 4294967295u},
       {"4294967295", true, 4294967295u},
       {"0x10", true, 16},
       {"4294967296", false, 0},
       {"-2147483648", true, 2147483648u},
       {"-2147483649", false, 2147483647u},
       {"-4294967295", false, 1},
       {"", false, 0},
       {"7 ", false, 7},
   };
   for (const auto &c : cases) {
      uint32_t v = 12345;
      EXPECT_EQ(StrUtil_StrToUint(&v, c.text), c.ok) << '"' << c.text << '"';
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
   }
}

// Every text against glibc: same value, success exactly when glibc consumed the whole non-empty
// text without ERANGE (plus the 32-bit range rules).
TEST(StrUtilNumbers, AgreesWithGlibc)
{
   for (const char *text : kNumberTexts) {
      char *end;
      errno = 0;
      long long sll = strtoll(text, &end, 0);
      bool whole = end != text && *end == '\0';
      bool llOk = whole && errno != ERANGE;
      errno = 0;
      unsigned long long ull = strtoull(text, &end, 0);
      bool ulOk = end != text && *end == '\0' && errno != ERANGE;
      bool ullOk = ulOk && errno != EINVAL;

      int64_t i64;
      EXPECT_EQ(StrUtil_StrToInt64(&i64, text), llOk) << '"' << text << '"';
      EXPECT_EQ(i64, sll) << text;
      uint64_t u64;
      EXPECT_EQ(StrUtil_StrToUint64(&u64, text), ullOk) << '"' << text << '"';
      EXPECT_EQ(u64, ull) << text;
      size_t sz;
      EXPECT_EQ(StrUtil_StrToSizet(&sz, text), ullOk) << '"' << text << '"';
      EXPECT_EQ(sz, ull) << text;

      int32_t i32;
      bool int32Range = (sll >= INT32_MIN && sll <= INT32_MAX) ||
                        (static_cast<unsigned long long>(sll) >> 32) == 0;
      EXPECT_EQ(StrUtil_StrToInt(&i32, text), llOk && int32Range) << '"' << text << '"';
      EXPECT_EQ(i32, static_cast<int32_t>(static_cast<uint32_t>(sll))) << text;
      uint32_t u32;
      bool uint32Range =
          ull <= 0xFFFFFFFFull ||
          ull == static_cast<unsigned long long>(static_cast<int32_t>(static_cast<uint32_t>(ull)));
      EXPECT_EQ(StrUtil_StrToUint(&u32, text), ulOk && uint32Range) << '"' << text << '"';
      EXPECT_EQ(u32, static_cast<uint32_t>(ull)) << text;

      errno = 0;
      double d = strtod(text, &end);
      bool dOk = end != text && *end == '\0' && errno != ERANGE;
      double got;
      EXPECT_EQ(StrUtil_StrToDouble(&got, text), dOk) << '"' << text << '"';
      EXPECT_EQ(got, d) << text;
   }
}

TEST(StrUtilNumbers, DecimalPrefix)
{
   const char *s = "123abc";
   unsigned int v = 0;
   ASSERT_TRUE(StrUtil_DecimalStrToUint(&v, &s));
   EXPECT_EQ(v, 123u);
   EXPECT_STREQ(s, "abc");
   const char *bad[] = {"abc", "4294967296", "-1", "", "99999999999999999999999"};
   for (const char *b : bad) {
      const char *p = b;
      EXPECT_FALSE(StrUtil_DecimalStrToUint(&v, &p)) << b;
      EXPECT_EQ(p, b);
   }
   s = "0x10";
   ASSERT_TRUE(StrUtil_DecimalStrToUint(&v, &s));
   EXPECT_EQ(v, 0u);
   EXPECT_STREQ(s, "x10");
}

TEST(StrUtilTokens, SkipsDelimitersAndParses)
{
   const char *text = ",,a b";
   unsigned int index = 0;
   char *t = StrUtil_GetNextToken(&index, text, " ,");
   EXPECT_STREQ(t, "a");
   EXPECT_EQ(index, 3u);
   free(t);
   t = StrUtil_GetNextToken(&index, text, " ,");
   EXPECT_STREQ(t, "b");
   free(t);
   EXPECT_EQ(StrUtil_GetNextToken(&index, text, " ,"), nullptr);
   EXPECT_EQ(index, 5u);

   const char *nums = "12, -3,0x10 ,x, 99999999999";
   index = 0;
   int32_t i;
   EXPECT_TRUE(StrUtil_GetNextIntToken(&i, &index, nums, ", "));
   EXPECT_EQ(i, 12);
   uint32_t u;
   EXPECT_TRUE(StrUtil_GetNextUintToken(&u, &index, nums, ", "));
   EXPECT_EQ(u, 4294967293u);
   int64_t l;
   EXPECT_TRUE(StrUtil_GetNextInt64Token(&l, &index, nums, ", "));
   EXPECT_EQ(l, 16);
   EXPECT_FALSE(StrUtil_GetNextIntToken(&i, &index, nums, ", "));
   EXPECT_FALSE(StrUtil_GetNextIntToken(&i, &index, nums, ", "));
   EXPECT_FALSE(StrUtil_GetNextInt64Token(&l, &index, nums, ", "));
}

TEST(StrUtilSizes, CapacityTexts)
{
   const struct {
      const char *text;
      unsigned int unit;
      bool ok;
      uint64_t bytes;
   } cases[] = {
       {"1.5 GB", 1, true, 1610612736},
       {"10s", 1, true, 5120},
       {"10 KiB", 1, false, 0},
       {"7", 1048576, true, 7340032},
       {"", 512, true, 0},
       {"3b", 4, true, 3},
       {"2\tk", 1, true, 2048},
       {"1T", 1, true, 1ull << 40},
       {"1 MBx", 1, false, 0},
       {"4Bk", 1, false, 0},
       {"5x", 1, false, 0},
       {"KB", 1, false, 0},
       {"-5", 1, false, 0},
       {"inf", 1, false, 0},
       {"nan", 1, false, 0},
       {"1e300", 1, false, 0},
       {"1e999", 1, false, 0},
       {"16777216T", 1, false, 0},
       {"16777215T", 1, true, 16777215ull << 40},
   };
   for (const auto &c : cases) {
      uint64_t out = 77;
      EXPECT_EQ(StrUtil_CapacityToBytes(&out, c.text, c.unit), c.ok) << '"' << c.text << '"';
      if (c.ok) {
         EXPECT_EQ(out, c.bytes) << c.text;
      }
   }
   uint64_t sectors;
   ASSERT_TRUE(StrUtil_CapacityToSectorType(&sectors, "767", 1));
   EXPECT_EQ(sectors, 1u);
   ASSERT_TRUE(StrUtil_CapacityToSectorType(&sectors, "768", 1));
   EXPECT_EQ(sectors, 2u);
   EXPECT_FALSE(StrUtil_CapacityToSectorType(&sectors, "x", 1));
}

TEST(StrUtilSizes, FormatSize)
{
   const struct {
      uint64_t size;
      const char *text;
   } cases[] = {
       {0, "0 bytes"},       {1, "1 byte"},        {2, "2 bytes"},
       {1023, "1023 bytes"}, {1024, "1 KB"},       {1536, "1.5 KB"},
       {1048576, "1 MB"},    {1100000, "1.0 MB"},  {1048575, "1024 KB"},
       {3ull << 30, "3 GB"}, {5ull << 40, "5 TB"}, {UINT64_MAX, "16777216 TB"},
   };
   for (const auto &c : cases) {
      char *s = StrUtil_FormatSizeInBytesUnlocalized(c.size);
      EXPECT_STREQ(s, c.text) << c.size;
      free(s);
   }
}

TEST(StrUtilTests, PrefixSuffixSearch)
{
   EXPECT_TRUE(StrUtil_StartsWith("foobar", "foo"));
   EXPECT_FALSE(StrUtil_StartsWith("foobar", "Foo"));
   EXPECT_TRUE(StrUtil_CaselessStartsWith("foobar", "FOO"));
   EXPECT_TRUE(StrUtil_StartsWith("x", ""));
   EXPECT_FALSE(StrUtil_StartsWith("fo", "foo"));
   EXPECT_TRUE(StrUtil_EndsWith("foobar", "bar"));
   EXPECT_FALSE(StrUtil_EndsWith("ar", "bar"));
   EXPECT_TRUE(StrUtil_CaselessEndsWith("foobar", "BAR"));
   EXPECT_FALSE(StrUtil_EndsWith("foobar", "BAR"));

   const char *s = "Hello World";
   EXPECT_EQ(StrUtil_CaselessStrstr(s, "WORLD"), s + 6);
   EXPECT_EQ(StrUtil_CaselessStrstr(s, ""), s);
   EXPECT_EQ(StrUtil_CaselessStrstr(s, nullptr), s);
   EXPECT_EQ(StrUtil_CaselessStrstr(nullptr, "x"), nullptr);
   EXPECT_EQ(StrUtil_CaselessStrstr("", "x"), nullptr);
   EXPECT_EQ(StrUtil_CaselessStrstr(s, "xyz"), nullptr);

   EXPECT_TRUE(StrUtil_IsASCII("plain text\x7f"));
   EXPECT_FALSE(StrUtil_IsASCII("caf\xc3\xa9"));

   EXPECT_EQ(StrUtil_GetLongestLineLength("", 0), 0u);
   EXPECT_EQ(StrUtil_GetLongestLineLength("ab\nabcd\nx", 9), 5u);
   EXPECT_EQ(StrUtil_GetLongestLineLength("ab\nabcdefg", 10), 7u);
}

TEST(StrUtilBuild, DynBufPrintfGrowsAndTerminates)
{
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(StrUtil_DynBufPrintf(&b, "%s-%d", "abc", 42));
   EXPECT_EQ(b.size, 6u);
   EXPECT_EQ(b.allocated, 128u);
   EXPECT_STREQ(b.data, "abc-42");
   std::string big(1000, 'z');
   ASSERT_TRUE(StrUtil_DynBufPrintf(&b, "[%s]", big.c_str()));
   EXPECT_EQ(b.size, 1008u);
   EXPECT_EQ(b.data[b.size], '\0');
   EXPECT_EQ(std::string(b.data, b.size), "abc-42[" + big + "]");
   StrUtil_SafeDynBufPrintf(&b, "%c", '!');
   EXPECT_EQ(b.size, 1009u);
   // Exactly filling the room still leaves space for the NUL.
   DynBuf_Destroy(&b);
   DynBuf_Init(&b);
   ASSERT_TRUE(StrUtil_DynBufPrintf(&b, "%s", std::string(127, 'q').c_str()));
   ASSERT_TRUE(StrUtil_DynBufPrintf(&b, "%s", "r"));
   EXPECT_EQ(b.size, 128u);
   EXPECT_EQ(b.data[128], '\0');
   DynBuf_Destroy(&b);
}

TEST(StrUtilBuild, StrcatTrimReplace)
{
   char *s = nullptr;
   StrUtil_SafeStrcat(&s, "ab");
   StrUtil_SafeStrcat(&s, "cd");
   StrUtil_SafeStrcatF(&s, "-%03d", 7);
   EXPECT_STREQ(s, "abcd-007");
   free(s);

   const struct {
      const char *in;
      const char *out;
   } trims[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
   for (const auto &t : trims) {
      char *r = StrUtil_TrimWhitespace(t.in);
      EXPECT_STREQ(r, t.out);
      free(r);
   }

   const struct {
      const char *orig, *what, *with, *out;
   } repl[] = {
       {"aaaa", "aa", "b", "bb"},    {"abcabc", "bc", "", "aa"}, {"x", "y", "zz", "x"},
       {"ab", "ab", "abab", "abab"}, {"abc", "", "z", "abc"},    {"", "a", "b", ""},
   };
   for (const auto &r : repl) {
      char *o = StrUtil_ReplaceAll(r.orig, r.what, r.with);
      EXPECT_STREQ(o, r.out) << r.orig << " " << r.what;
      free(o);
   }
}

TEST(StrUtilLists, RemoveItemTable)
{
   const struct {
      const char *list;
      const char *item;
      bool noCase;
      const char *out;
   } cases[] = {
       {"a,b,c", "b", false, "a,c"}, {"a,b", "b", false, "a"},       {"b", "b", false, ""},
       {"a,b,c", "a", false, "b,c"}, {"a,b,c", "x", false, "a,b,c"}, {"a,B,b", "b", false, "a,B"},
       {"a,B,b", "b", true, "a,b"},  {"a,,b", "", false, "a,b"},     {"ab,a", "a", false, "ab"},
       {"", "", false, ""},
   };
   for (const auto &c : cases) {
      std::string buf = c.list;
      if (c.noCase) {
         StrUtil_RemoveListItemCase(buf.data(), ',', c.item);
      } else {
         StrUtil_RemoveListItem(buf.data(), ',', c.item);
      }
      EXPECT_STREQ(buf.c_str(), c.out) << c.list << " - " << c.item;
   }
}

TEST(StrUtilLists, WalkHasAppend)
{
   char text[] = "one,,three";
   char *cursor = text;
   EXPECT_STREQ(StrUtil_GetNextItem(&cursor, ','), "one");
   EXPECT_STREQ(StrUtil_GetNextItem(&cursor, ','), "");
   EXPECT_STREQ(StrUtil_GetNextItem(&cursor, ','), "three");
   EXPECT_EQ(cursor, nullptr);
   EXPECT_EQ(StrUtil_GetNextItem(&cursor, ','), nullptr);

   char text2[] = "a:b:c";
   cursor = text2;
   EXPECT_STREQ(StrUtil_GetLastItem(&cursor, ':'), "c");
   EXPECT_STREQ(cursor, "a:b");
   char text3[] = "solo";
   cursor = text3;
   EXPECT_STREQ(StrUtil_GetLastItem(&cursor, ':'), "solo");
   EXPECT_EQ(cursor, nullptr);

   EXPECT_TRUE(StrUtil_HasListItem("a,bb,c", ',', "bb"));
   EXPECT_FALSE(StrUtil_HasListItem("a,bb,c", ',', "b"));
   EXPECT_FALSE(StrUtil_HasListItem("a,bb,c", ',', "BB"));
   EXPECT_TRUE(StrUtil_HasListItemCase("a,bb,c", ',', "BB"));
   EXPECT_FALSE(StrUtil_HasListItem(nullptr, ',', "a"));
   EXPECT_TRUE(StrUtil_HasListItem("a,", ',', ""));

   char *l = StrUtil_AppendListItem(nullptr, ',', "x");
   EXPECT_STREQ(l, "x");
   char *l2 = StrUtil_AppendListItem(l, ';', "y");
   EXPECT_STREQ(l2, "x;y");
   free(l);
   free(l2);
}

} // namespace
