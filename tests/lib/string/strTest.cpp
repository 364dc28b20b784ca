// Bounded copies and appends, bounded search, ASCII case changes and the UTF-8 boundary cut.

#include "str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StrCopy, CopiesThatFit)
{
   char buf[8];
   EXPECT_EQ(Str_Strcpy(buf, "abcdefg", sizeof buf), buf);
   EXPECT_STREQ(buf, "abcdefg");
   EXPECT_EQ(Str_Strncpy(buf, sizeof buf, "abcdefghij", 3), buf);
   EXPECT_STREQ(buf, "abc");
   // n beyond the source copies the whole source.
   EXPECT_STREQ(Str_Strncpy(buf, sizeof buf, "xy", 100), "xy");
   // The source need not be terminated within n bytes.
   const char raw[4] = {'p', 'q', 'r', 's'};
   EXPECT_STREQ(Str_Strncpy(buf, sizeof buf, raw, 4), "pqrs");
}

TEST(StrCopy, AppendsThatFit)
{
   char buf[8] = "abc";
   EXPECT_STREQ(Str_Strcat(buf, "defg", sizeof buf), "abcdefg");
   char buf2[8] = "abc";
   // n alone fits.
   EXPECT_STREQ(Str_Strncat(buf2, sizeof buf2, "defghijkl", 4), "abcdefg");
   char buf3[8] = "abc";
   // n is too big but the whole source fits.
   EXPECT_STREQ(Str_Strncat(buf3, sizeof buf3, "de", 100), "abcde");
}

TEST(StrCopyDeathTest, StopWhenTooSmall)
{
   char buf[8];
   EXPECT_DEATH(Str_Strcpy(buf, "abcdefgh", sizeof buf),
                "PANIC: lib/string/str\\.cpp:[0-9]+ Buffer too small\n");
   EXPECT_DEATH(Str_Strcpy(buf, "", 0), "Buffer too small");
   // A destination size equal to the copied length leaves no room for the NUL.
   EXPECT_DEATH(Str_Strncpy(buf, 3, "abcdef", 3), "Buffer too small");
   EXPECT_DEATH(Str_Strncpy(buf, 3, "abc", 100), "Buffer too small");
   char full[8] = "abcd";
   EXPECT_DEATH(Str_Strcat(full, "efgh", sizeof full), "Buffer too small");
   EXPECT_DEATH(Str_Strncat(full, sizeof full, "efghij", 4), "Buffer too small");
   // A destination without a NUL within its size.
   char unterminated[4] = {'a', 'b', 'c', 'd'};
   EXPECT_DEATH(Str_Strcat(unterminated, "", sizeof unterminated), "Buffer too small");
   EXPECT_DEATH(Str_Strncat(unterminated, sizeof unterminated, "", 0), "Buffer too small");
}

TEST(StrSearch, StrlenStopsAtMaximum)
{
   EXPECT_EQ(Str_Strlen("abc", 10), 3u);
   EXPECT_EQ(Str_Strlen("abc", 2), 2u);
   EXPECT_EQ(Str_Strlen("abc", 0), 0u);
   const char raw[3] = {'x', 'y', 'z'};
   EXPECT_EQ(Str_Strlen(raw, sizeof raw), 3u);
}

TEST(StrSearch, StrnstrStaysWithinBound)
{
   const char *hay = "hello world";
   struct Case {
      const char *needle;
      size_t n;
      int expected; // offset, -1 for none
   } const cases[] = {
       {"world", 11, 6},  {"world", 100, 6},
       {"world", 10, -1}, {"o", 5, 4},
       {"o", 4, -1},      {"", 0, 0},
       {"", 5, 0},        {"hello", 5, 0},
       {"xyz", 11, -1},   {"hello world!", 100, -1},
   };
   for (const Case &c : cases) {
      const char *found = Str_Strnstr(hay, c.needle, c.n);
      EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - hay), c.expected)
          << c.needle << " within " << c.n;
   }
   // The haystack need not be terminated within n bytes.
   const char raw[4] = {'a', 'b', 'c', 'd'};
   EXPECT_EQ(Str_Strnstr(raw, "cd", sizeof raw), raw + 2);
}

TEST(StrCase, OnlyAsciiLettersChange)
{
   char text[] = "Hello, W\xc3\x89rld 123 \xe2\x82\xac z";
   EXPECT_EQ(Str_ToUpper(text), text);
   EXPECT_STREQ(text, "HELLO, W\xc3\x89RLD 123 \xe2\x82\xac Z");
   EXPECT_EQ(Str_ToLower(text), text);
   EXPECT_STREQ(text, "hello, w\xc3\x89rld 123 \xe2\x82\xac z");
}

TEST(StrUtf8Cut, KeepsOnlyWholeCharacters)
{
   // "a" C3 A9 (é) E2 82 AC (€) F0 9F 98 80 (U+1F600)
   const char text[] = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
   struct Case {
      size_t n;
      size_t kept;
   } const cases[] = {
       {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Str_Utf8CutLength(text, c.n), c.kept) << "n " << c.n;
   }
   // Bytes that do not form UTF-8: a stray continuation at the start, a lead announcing more
   // bytes than a sequence has, a lone lead.
   EXPECT_EQ(Str_Utf8CutLength("\x80\x80", 2), 0u);
   EXPECT_EQ(Str_Utf8CutLength("a\xf8\x80", 3), 1u);
   EXPECT_EQ(Str_Utf8CutLength("ab\xc3", 3), 2u);
   EXPECT_EQ(Str_Utf8CutLength("ab\xc3\xa9\xa9", 5), 2u);
}

} // namespace
