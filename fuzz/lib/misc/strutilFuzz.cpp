// Fuzzes the StrUtil parsers and list editors. Input: a delimiter byte, then the text. Every
// parser must stay inside the text's exact-size heap copy, and every list edit must leave a
// well-formed list.

#include "strutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the input into a delimiter and a text cut at its first NUL, then runs the number and
// token parsers and the list functions over that text. The parsers are checked for where their
// cursors end up, not for the numbers they produce. The list functions are compared with items(),
// a plain splitter that serves as the model. In-place edits work on copies, so the text stays the
// same for later calls. A NUL delimiter cannot occur in the text, so several comparisons are
// waived for it.
void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

// Empty items are kept: "a,,b," gives a, an empty item, b and another empty item. Even an empty
// list gives one empty item, so the result is never empty, which lists() relies on when it indexes
// expected and calls back().
std::vector<std::string> items(const std::string &list, char delim)
{
   std::vector<std::string> out;
   size_t start = 0;
   for (;;) {
      size_t d = list.find(delim, start);
      out.push_back(list.substr(start, d == std::string::npos ? std::string::npos : d - start));
      if (d == std::string::npos) {
         return out;
      }
      start = d + 1;
   }
}

void numbers(const char *text)
{
   int32_t i32;
   uint32_t u32;
   int64_t i64;
   uint64_t u64;
   size_t sz;
   double d;
   StrUtil_StrToInt(&i32, text);
   StrUtil_StrToUint(&u32, text);
   StrUtil_StrToInt64(&i64, text);
   StrUtil_StrToUint64(&u64, text);
   StrUtil_StrToSizet(&sz, text);
   StrUtil_StrToDouble(&d, text);
   const char *p = text;
   unsigned int dec;
   if (StrUtil_DecimalStrToUint(&dec, &p)) {
      check(p > text && p <= text + strlen(text));
   }
   if (StrUtil_CapacityToBytes(&u64, text, 512)) {
      free(StrUtil_FormatSizeInBytesUnlocalized(u64));
   }
   StrUtil_CapacityToSectorType(&u64, text, 1);
   unsigned int index = 0;
   const size_t len = strlen(text);
   for (;;) {
      char *tok = StrUtil_GetNextToken(&index, text, " ,;\t");
      // The index may come to rest on the terminator but not beyond it.
      check(index <= len);
      if (tok == nullptr) {
         break;
      }
      check(*tok != '\0');
      free(tok);
   }
   // The token loop has left index near the end, so it must restart at 0.
   index = 0;
   while (StrUtil_GetNextInt64Token(&i64, &index, text, ",")) {
   }
   check(index <= len);
}

void lists(const char *text, char delim)
{
   const std::string original = text;
   const std::vector<std::string> expected = items(original, delim);

   // Walking the items reproduces the list.
   char *copy = strdup(text);
   // The walk moves cursor, so copy keeps the address that free needs.
   char *cursor = copy;
   std::vector<std::string> walked;
   for (char *it = StrUtil_GetNextItem(&cursor, delim); it != nullptr;
        it = StrUtil_GetNextItem(&cursor, delim)) {
      walked.push_back(it);
   }
   free(copy);
   check(delim == '\0' || walked == expected);

   for (const std::string &item : expected) {
      check(StrUtil_HasListItem(text, delim, item.c_str()));
      check(StrUtil_HasListItemCase(text, delim, item.c_str()));
   }
   // Removing an item takes exactly one of it out and keeps the others in order.
   const std::string &victim = expected[expected.size() / 2];
   char *edited = strdup(text);
   StrUtil_RemoveListItem(edited, delim, victim.c_str());
   std::vector<std::string> after = items(edited, delim);
   std::vector<std::string> want = expected;
   // The first equal item goes, not the one picked: in a,b,a,c the middle pick is the second a,
   // and the expected rest is b,a,c.
   for (size_t i = 0; i < want.size(); i++) {
      if (want[i] == victim) {
         want.erase(want.begin() + static_cast<long>(i));
         break;
      }
   }
   // Removing the sole item leaves an empty text, which items() reports as one empty item, so the
   // model must hold one too.
   if (want.empty()) {
      want.push_back("");
   }
   check(delim == '\0' || after == want);
   StrUtil_RemoveListItemCase(edited, delim, "X");
   check(strlen(edited) <= original.size());
   free(edited);

   // An appended item (free of the delimiter) is found.
   const char *tail = delim == 'z' ? "y" : "z";
   char *appended = StrUtil_AppendListItem(text, delim, tail);
   check(delim == '\0' || StrUtil_HasListItem(appended, delim, tail));
   free(appended);

   char *last = strdup(text);
   cursor = last;
   char *lastItem = StrUtil_GetLastItem(&cursor, delim);
   check(delim == '\0' || lastItem == nullptr || expected.back() == lastItem);
   free(last);

   if (original.size() >= 2) {
      std::string what = original.substr(0, 2);
      free(StrUtil_ReplaceAll(text, what.c_str(), "<>"));
   }
   free(StrUtil_TrimWhitespace(text));
   StrUtil_CaselessStrstr(text, "ab");
   StrUtil_GetLongestLineLength(text, original.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   const char delim = static_cast<char>(data[0]);
   // An exact-size copy, so that a read past the NUL is caught by the sanitizer.
   size_t len = size - 1;
   const void *nul = memchr(data + 1, '\0', len);
   // Cutting here makes the allocation end at the terminator the parsers see; bytes kept after an
   // earlier NUL would hide an overread.
   if (nul != nullptr) {
      len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (data + 1));
   }
   char *text = static_cast<char *>(malloc(len + 1));
   memcpy(text, data + 1, len);
   text[len] = '\0';
   numbers(text);
   lists(text, delim);
   free(text);
   return 0;
}
