// Byte escaping, shell and regular-expression quoting, C-style unescaping.

#include "escape.h"
#include "peerTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using vlk::test::runTool;

// Tests the escaping functions with fixed texts, a round trip over every byte value, and real
// shells that must read quoted words back unchanged. Returned strings are heap blocks owned by the
// caller; this helper checks the reported length, copies the bytes and frees the block. Other
// tests free their results directly.
std::string takeString(char *s, const size_t &expectedLen)
{
   EXPECT_NE(s, nullptr);
   if (s == nullptr) {
      return std::string();
   }
   // The length arrives by reference because the call that sets it is another argument of the same
   // expression. A copy could be taken before the escape function had written it.
   EXPECT_EQ(strlen(s), expectedLen);
   std::string out(s, expectedLen);
   free(s);
   return out;
}

// The bytes of dictionary values that travel escaped: controls, the escape itself, quote, hash.
struct DictionaryTable {
   // Indexed by byte value; nonzero means the byte must be escaped.
   int bytes[256] = {};
   DictionaryTable()
   {
      for (int c = 0; c < 0x20; c++) {
         bytes[c] = 1;
      }
      for (unsigned char c : {0x7F, int('|'), int('"'), int('#')}) {
         bytes[c] = 1;
      }
   }
};

TEST(Escape, DoAndUndoWithTable)
{
   DictionaryTable table;
   size_t len = 0;
   std::string in("a\x7F|b\"\n", 6);
   // The escape character is in the table too and becomes |7C. Otherwise a literal "|" before two
   // hex digits would be decoded on the way back.
   EXPECT_EQ(takeString(Escape_Do('|', table.bytes, in.data(), in.size(), &len), len),
             "a|7F|7Cb|22|0A");
   // The prefix is copied as plain text, not used as a format: both percent signs stay.
   EXPECT_EQ(takeString(Escape_DoString("%%", table.bytes, "#", 1, &len), len), "%%23");
   EXPECT_EQ(takeString(Escape_DoString("\\x", table.bytes, "", 0, nullptr), 0), "");

   // Only an escape followed by two hex digits, in either case, is decoded. In "||41" the second
   // bar is consumed while the first sequence fails, so the text stays as it is and does not
   // become "|A".
   struct Case {
      const char *in;
      const char *out;
   } const undo[] = {
       {"|7f", "\x7F"}, {"|7F|7Cb", "\x7F|b"}, {"|G1", "|G1"},   {"|7G", "|7G"},
       {"ab|", "ab|"},  {"ab|4", "ab|4"},      {"||41", "||41"}, {"|4|41", "|4|41"},
   };
   for (const Case &c : undo) {
      EXPECT_EQ(takeString(Escape_Undo('|', c.in, strlen(c.in), &len), len), c.out) << c.in;
   }
}

TEST(Escape, DoUndoRoundTripsEveryByte)
{
   DictionaryTable table;
   std::string all;
   for (int c = 0; c < 256; c++) {
      all.push_back(static_cast<char>(c));
   }
   size_t len = 0;
   char *escaped = Escape_Do('|', table.bytes, all.data(), all.size(), &len);
   ASSERT_NE(escaped, nullptr);
   size_t backLen;
   char *back = Escape_Undo('|', escaped, len, &backLen);
   ASSERT_EQ(backLen, all.size());
   EXPECT_EQ(std::string(back, backLen), all);
   free(back);
   free(escaped);
}

TEST(Escape, UndoFixedFitsOrCopiesNothing)
{
   char buf[4] = {'x', 'x', 'x', 'x'};
   // "aAb" and its NUL fill the four bytes exactly; with three, nothing is written at all.
   EXPECT_TRUE(Escape_UndoFixed('|', "a|41b", 5, buf, sizeof buf));
   EXPECT_STREQ(buf, "aAb");
   char small[3] = {'x', 'x', 'x'};
   EXPECT_FALSE(Escape_UndoFixed('|', "a|41b", 5, small, sizeof small));
   EXPECT_EQ(small[0], 'x');
}

TEST(Escape, AnsiToUnix)
{
   size_t len = 0;
   // Only a carriage return directly before a newline is dropped; lone ones stay, even at the end.
   EXPECT_EQ(takeString(Escape_AnsiToUnix("a\r\nb\rc\r", 7, &len), len), "a\nb\rc\r");
}

TEST(Escape, ShQuotesOneWord)
{
   size_t len = 0;
   // A single quote cannot stand inside single quotes, so the word is closed, the quote is added
   // in double quotes, and the word is reopened.
   EXPECT_EQ(takeString(Escape_Sh("it's", 4, &len), len), "'it'\"'\"'s'");
   EXPECT_EQ(takeString(Escape_Sh("", 0, &len), len), "''");
}

// dash and bash read every quoted text back as its original bytes.
TEST(EscapePeer, ShellsGiveBackTheBytes)
{
   std::mt19937 rng(7);
   std::vector<std::string> texts = {"it's",
                                     "'",
                                     "''",
                                     "$HOME `id` $(id) \\ \" ! * ? ~ # ;",
                                     "line\nbreak",
                                     "-n",
                                     "\xC3\xA9\xFF\x01"};
   for (int i = 0; i < 20; i++) {
      std::string t;
      for (int n = 0; n < 40; n++) {
         // Values run from 1 to 255, since a shell word cannot contain NUL.
         t.push_back(static_cast<char>(1 + rng() % 255));
      }
      texts.push_back(t);
   }
   for (const char *shell : {"/bin/dash", "/bin/bash"}) {
      for (const std::string &t : texts) {
         size_t len = 0;
         char *quoted = Escape_Sh(t.data(), t.size(), &len);
         ASSERT_NE(quoted, nullptr);
         // The %s format prints its argument without reading backslashes or adding a newline, so
         // the output can be compared byte for byte.
         std::string script = std::string("printf '%s' ") + quoted + "\n";
         free(quoted);
         auto result = runTool(shell, script);
         ASSERT_TRUE(result.ok) << shell;
         EXPECT_EQ(result.output, t) << shell;
      }
   }
}

TEST(Escape, BreAndComma)
{
   size_t len = 0;
   EXPECT_EQ(takeString(Escape_BRE("a.b*[c]^$\\d", 11, &len), len), "a\\.b\\*\\[c\\]\\^\\$\\\\d");
   char *comma = Escape_Comma("a,b\\c");
   EXPECT_STREQ(comma, "a\\,b\\\\c");
   free(comma);
   EXPECT_EQ(Escape_Comma(nullptr), nullptr);
}

TEST(Escape, StrchrSkipsEscaped)
{
   const char *s = "a\\,b,c";
   // The comma at index 2 is escaped, so the one at index 4 is found. In the next text the
   // backslash is itself escaped, which leaves the comma at index 3 plain.
   EXPECT_EQ(Escape_Strchr('\\', s, ','), s + 4);
   const char *t = "a\\\\,b";
   EXPECT_EQ(Escape_Strchr('\\', t, ','), t + 3);
   EXPECT_EQ(Escape_Strchr('\\', "a\\,b", ','), nullptr);
}

TEST(Escape, Unescape)
{
   // A lone escape at the very end is dropped.
   char *u = Escape_Unescape('\\', "a\\,b\\\\c\\");
   EXPECT_STREQ(u, "a,b\\c");
   free(u);
}

TEST(Escape, UnescapeCString)
{
   struct Case {
      const char *in;
      std::string out;
   } const cases[] = {
       {"a\\nb", "a\nb"}, {"a\\\\b", "a\\b"}, {"\\101\\1012", "AA2"},        {"x\\7", "x\x07"},
       {"\\q", "\\q"},    {"end\\", "end\\"}, {"\\0", std::string("\0", 1)}, {"\\777", "\xFF"},
   };
   for (const Case &c : cases) {
      std::string buf = c.in;
      // The text is rewritten in place. Octal takes at most three digits, so \1012 is "A" then
      // "2", and \777 keeps only its low 8 bits. The returned length is needed because \0 puts a
      // NUL inside the result.
      size_t len = Escape_UnescapeCString(&buf[0]);
      EXPECT_EQ(std::string(buf.c_str(), len), c.out) << c.in;
      EXPECT_EQ(buf[len], '\0');
   }
}

} // namespace
