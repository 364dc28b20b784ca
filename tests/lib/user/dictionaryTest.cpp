// Typed dictionaries: conversions, recorded defaults, change tracking, visibility, text forms,
// iteration and the log listing.

#include "dictionaryInt.h"

#include "logCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A dictionary and a message list for each test. The aliases further down reuse this one class
// under other suite names, since TEST_F takes the suite name from the word it is given.
struct DictFixture : ::testing::Test {
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;

   ~DictFixture() override
   {
      MsgList_Free(msgs);
      Dictionary_Free(dict);
   }

   // Joins the message ids with spaces, oldest first. The list starts with the newest message, so
   // each id is put in front of the text built so far. An empty list gives "", which is how the
   // tests express "no message".
   std::string ids()
   {
      std::string s;
      for (const MsgList *m = msgs; m != nullptr; m = m->next) {
         s = std::string(m->id) + (s.empty() ? "" : " ") + s;
      }
      return s;
   }

   // Gives the English text of the collected messages, or "" if there is none, and frees the
   // allocated string.
   std::string english()
   {
      char *t = MsgList_ToEnglishString(msgs);
      std::string s = t != nullptr ? t : "";
      free(t);
      return s;
   }
};

using DictionaryConvert = DictFixture;

// Each text is stored untyped and converted by the typed read. The base follows the prefix, so
// "0x10" is 16 and "010" is 8. An empty text is 0 without a message, but trailing letters or too
// many digits give the default and a message.
TEST_F(DictionaryConvert, TextToInt32)
{
   struct Case {
      const char *text;
      int32_t want;
      const char *msgId; // "" for none
   } cases[] = {
       {"42", 42, ""},
       {"0x10", 16, ""},
       {"010", 8, ""},
       {"-7", -7, ""},
       {"", 0, ""},
       {"4294967295", -1, ""},           // low 32 bits of a 64-bit value
       {"18446744073709551615", -1, ""}, // beyond long: strtoul
       {"99999999999999999999", 7, "msg.dictionary.integerOutOfRange"},
       {"12abc", 7, "msg.dictionary.notInteger"},
       {"abc", 7, "msg.dictionary.notInteger"},
   };
   for (const Case &c : cases) {
      Dict_SetAny(dict, c.text, "n");
      // No row converts to 7, so a result of 7 shows that the default was used.
      int32_t def = 7;
      EXPECT_EQ(
          *static_cast<const int32_t *>(Dictionary_GetEx(dict, &def, DictTypeInt32, "n", &msgs)),
          c.want)
          << c.text;
      EXPECT_EQ(ids(), c.msgId) << c.text;
      MsgList_Free(msgs);
      msgs = nullptr;
      // Removed so that the next row starts with a fresh untyped entry, not one already read as a
      // number.
      Dictionary_Unset(dict, "n");
   }
}

TEST_F(DictionaryConvert, TextToOtherTypes)
{
   // Words are matched without regard to case, and an empty text counts as true here although it
   // is 0 as an integer.
   Dict_SetAny(dict, "Yes", "b1");
   Dict_SetAny(dict, "", "b2");
   Dict_SetAny(dict, "maybe", "b3");
   EXPECT_TRUE(Dict_GetBool(dict, false, "b1"));
   EXPECT_TRUE(Dict_GetBool(dict, false, "b2"));
   bool def = false;
   // Dictionary_GetEx hands back the default for a word it does not know and names that default in
   // the message.
   EXPECT_FALSE(
       *static_cast<const bool *>(Dictionary_GetEx(dict, &def, DictTypeBool, "b3", &msgs)));
   EXPECT_EQ(english(),
             "Value \"maybe\" for variable \"b3\" is not a valid boolean value. Using value "
             "\"FALSE\".\n");

   Dict_SetAny(dict, "AUTO", "t1");
   Dict_SetAny(dict, "off", "t2");
   // The default 1 differs from both expected results, -1 for "AUTO" and 0 for "off", so falling
   // back to it would be noticed.
   int32_t triDef = 1;
   EXPECT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict, &triDef, DictTypeTriState, "t1")),
             -1);
   EXPECT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict, &triDef, DictTypeTriState, "t2")),
             0);

   // "1e999" is beyond the range of a double and "1.5x" has a trailing letter, so both give the
   // default 9.0.
   Dict_SetAny(dict, "2.5e3", "d1");
   Dict_SetAny(dict, "1e999", "d2");
   Dict_SetAny(dict, "1.5x", "d3");
   EXPECT_EQ(Dict_GetDouble(dict, 9.0, "d1"), 2500.0);
   EXPECT_EQ(Dict_GetDouble(dict, 9.0, "d2"), 9.0);
   EXPECT_EQ(Dict_GetDouble(dict, 9.0, "d3"), 9.0);

   Dict_SetAny(dict, "-5", "i1");
   // All 64 bits set are accepted and read as -1. The twenty-digit number on the next line does
   // not fit into 64 bits and gives the default 3.
   Dict_SetAny(dict, "0xffffffffffffffff", "i2");
   Dict_SetAny(dict, "99999999999999999999", "i3");
   EXPECT_EQ(Dict_GetInt64(dict, 3, "i1"), -5);
   EXPECT_EQ(Dict_GetInt64(dict, 3, "i2"), -1);
   EXPECT_EQ(Dict_GetInt64(dict, 3, "i3"), 3);

   Dict_SetAny(dict, "text", "s1");
   // The caller owns the returned copy and has to free it.
   char *s = Dict_GetString(dict, "def", "s1");
   EXPECT_STREQ(s, "text");
   free(s);
}

// Words for the third state ("default", "DontCare", "AUTO") are errors for a boolean but -1 for a
// tri-state. Unknown words and null are errors for both and give false and 0.
TEST(DictionaryText, BoolAndTriStateWords)
{
   struct Case {
      const char *text;
      bool b;
      bool bError;
      int32_t tri;
      bool triError;
   } cases[] = {
       {"", true, false, 1, false},          {"1", true, false, 1, false},
       {"TRUE", true, false, 1, false},      {"t", true, false, 1, false},
       {"Yes", true, false, 1, false},       {"y", true, false, 1, false},
       {"On", true, false, 1, false},        {"0", false, false, 0, false},
       {"False", false, false, 0, false},    {"F", false, false, 0, false},
       {"no", false, false, 0, false},       {"N", false, false, 0, false},
       {"OFF", false, false, 0, false},      {"default", false, true, -1, false},
       {"DontCare", false, true, -1, false}, {"AUTO", false, true, -1, false},
       {"2", false, true, 0, true},          {"yess", false, true, 0, true},
       {nullptr, false, true, 0, true},
   };
   for (const Case &c : cases) {
      // Preset to the opposite of what is expected, so the check fails if the function leaves the
      // flag unwritten, on success as well as on error.
      bool error = !c.bError;
      EXPECT_EQ(Dictionary_StringToBool(c.text, &error), c.b) << (c.text ? c.text : "null");
      EXPECT_EQ(error, c.bError) << (c.text ? c.text : "null");
      error = !c.triError;
      EXPECT_EQ(Dictionary_StringToTriState(c.text, &error), c.tri) << (c.text ? c.text : "null");
      EXPECT_EQ(error, c.triError) << (c.text ? c.text : "null");
   }
   // The error pointer may be null if the caller does not need the flag.
   EXPECT_TRUE(Dictionary_StringToBool("yes", nullptr));
}

using DictionaryDefaults = DictFixture;

// Reading an undefined name records its default unless that is the empty value of its type: null,
// false or 0, and for a tri-state also -1. A recorded name is defined and yet still "not set".
TEST_F(DictionaryDefaults, WhichDefaultsAreRecorded)
{
   const char *str = "s";
   const char *nullStr = nullptr;
   bool t = true, f = false;
   int32_t seven = 7, zero = 0, minusOne = -1, one = 1;
   double half = 0.5, dzero = 0.0;
   int64_t big = int64_t(1) << 40, zero64 = 0;
   struct Case {
      const void *def;
      uint32_t type;
      bool recorded;
   } cases[] = {
       {&str, DictTypeString, true},     {&nullStr, DictTypeString, false},
       {&t, DictTypeBool, true},         {&f, DictTypeBool, false},
       {&seven, DictTypeInt32, true},    {&zero, DictTypeInt32, false},
       {&minusOne, DictTypeInt32, true}, {&one, DictTypeTriState, true},
       {&zero, DictTypeTriState, false}, {&minusOne, DictTypeTriState, false},
       {&half, DictTypeDouble, true},    {&dzero, DictTypeDouble, false},
       {&big, DictTypeInt64, true},      {&zero64, DictTypeInt64, false},
   };
   int i = 0;
   for (const Case &c : cases) {
      // Rows become "k0", "k1" and so on; the fifth row, the int32 default 7, is the "k4" used
      // after the loop.
      std::string name = "k" + std::to_string(i++);
      Dictionary_Get(dict, c.def, c.type, name.c_str());
      EXPECT_EQ(Dictionary_IsDefined(dict, name.c_str()), c.recorded) << name;
      EXPECT_TRUE(Dictionary_NotSet(dict, name.c_str())) << name;
   }
   // Recorded defaults are neither counted as entries nor a reason to save, so merely reading a
   // dictionary does not make it dirty.
   EXPECT_EQ(Dictionary_NumberOfEntries(dict), 0);
   EXPECT_FALSE(Dictionary_NeedSave(dict));
   // A recorded default is the value of later reads, whatever their default.
   EXPECT_EQ(Dict_GetLong(dict, 3, "k4"), 7);
   // Setting a value makes it an ordinary entry.
   Dict_SetLong(dict, 8, "k4");
   EXPECT_FALSE(Dictionary_NotSet(dict, "k4"));
   EXPECT_EQ(Dictionary_NumberOfEntries(dict), 1);
}

TEST_F(DictionaryDefaults, MarkingARecordedDefaultMakesItAnEntry)
{
   // Only the side effect matters here: the read records "kept" as the default of "name", and the
   // returned copy is freed at once.
   free(Dict_GetString(dict, "kept", "name"));
   // Marking a name that has no entry does nothing and creates none.
   Dictionary_MarkEntryModified(dict, "missing");
   EXPECT_FALSE(Dictionary_NeedSave(dict));
   // Marking turns the recorded default into an ordinary entry, which is then counted and has to
   // be saved.
   Dictionary_MarkEntryModified(dict, "name");
   EXPECT_TRUE(Dictionary_NeedSave(dict));
   EXPECT_FALSE(Dictionary_NotSet(dict, "name"));
   EXPECT_EQ(Dictionary_NumberOfEntries(dict), 1);
}

TEST_F(DictionaryDefaults, ChangingTheClassOfAnEntryNeedsASave)
{
   Dict_SetStringPlain(dict, "v", "name");
   // The entry and the dictionary each carry a flag. Both are cleared to imitate a saved state, so
   // a later need to save can only come from the calls that follow.
   DictionaryFindEntry(dict, "name")->modified = false;
   dict->modified = false;
   Dict_SetStringPlain(dict, "v", "name");
   EXPECT_FALSE(Dictionary_NeedSave(dict));
   // The text is the same as before; moving the entry from plain to secure is the only change, and
   // it alone requires a save.
   Dict_SetStringSecure(dict, "v", "name");
   EXPECT_TRUE(Dictionary_NeedSave(dict));
   EXPECT_TRUE(DictionaryFindEntry(dict, "name")->secure);
}

// Only untyped text is converted on reading. An int32 entry read as a double gives the caller's
// default, 2.5, and the stored 5 stays as it was.
TEST_F(DictionaryDefaults, AnotherTypeGivesTheDefault)
{
   Dict_SetLong(dict, 5, "n");
   EXPECT_EQ(Dict_GetDouble(dict, 2.5, "n"), 2.5);
   EXPECT_EQ(Dict_GetLong(dict, 1, "n"), 5);
}

using DictionaryChanges = DictFixture;

TEST_F(DictionaryChanges, OnlyRealChangesNeedASave)
{
   dict->modified = false; // as after a file write
   Dict_SetAny(dict, "5", "n");
   EXPECT_TRUE(Dictionary_NeedSave(dict));
   // This pointer is used again further down, which relies on later sets changing the entry in
   // place instead of replacing it.
   DictionaryEntry *e = DictionaryFindEntry(dict, "n");
   e->modified = false;
   dict->modified = false;
   Dict_SetLong(dict, 5, "n"); // narrowed from the text, then equal
   EXPECT_FALSE(Dictionary_NeedSave(dict));
   Dict_SetLong(dict, 6, "n");
   EXPECT_TRUE(Dictionary_NeedSave(dict));

   e->modified = false;
   dict->modified = false;
   // The text is converted to the type the entry already has, so "6" equals the stored integer 6
   // and nothing changes.
   Dictionary_RestoreFromString(dict, "n=6", &msgs);
   EXPECT_FALSE(Dictionary_NeedSave(dict));
   // Text that does not convert to the entry's type leaves the old value, 6, and adds a message.
   Dictionary_RestoreFromString(dict, "n=zz", &msgs);
   EXPECT_EQ(Dict_GetLong(dict, 0, "n"), 6);
   EXPECT_EQ(ids(), "msg.dictionary.notInteger");

   double nan = NAN;
   Dictionary_Set(dict, &nan, DictTypeDouble, "d");
   DictionaryFindEntry(dict, "d")->modified = false;
   dict->modified = false;
   Dictionary_Set(dict, &nan, DictTypeDouble, "d"); // NaN never equals
   EXPECT_TRUE(Dictionary_NeedSave(dict));
}

TEST_F(DictionaryChanges, UntypedTextChanges)
{
   Dictionary_RestoreFromString(dict, "a", &msgs); // no "=": the value is ""
   EXPECT_STREQ(Dictionary_GetAsString(dict, "a"), "");
   DictionaryEntry *e = DictionaryFindEntry(dict, "a");
   e->modified = false;
   dict->modified = false;
   const char *nullText = nullptr;
   Dictionary_Set(dict, &nullText, DictTypeAny, "a"); // "" to null: no change
   EXPECT_FALSE(Dictionary_NeedSave(dict));
   // Only the first "=" separates name and value, so "a=x=y" stores "x=y" under "a".
   Dictionary_RestoreFromString(dict, "a=x=y", &msgs);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "a"), "x=y");
   EXPECT_TRUE(Dictionary_NeedSave(dict));
}

// Dictionary_SetFromString refuses a name that is already defined, in whatever case, and keeps the
// first value, whereas Dictionary_RestoreFromString overwrites it.
TEST_F(DictionaryChanges, StrictTextAssignmentRefusesRedefinition)
{
   EXPECT_TRUE(Dictionary_SetFromString(dict, "k=1", &msgs));
   EXPECT_FALSE(Dictionary_SetFromString(dict, "K=2", &msgs));
   EXPECT_EQ(english(), "Variable \"K\" is already defined.\n");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "k"), "1");
}

TEST_F(DictionaryChanges, RemovalAndPrefixes)
{
   // Prefixes match without regard to case, so "net." covers "NET.b" as well. It also covers the
   // recorded default "net.default" added below.
   Dict_SetLong(dict, 1, "net.a");
   Dict_SetLong(dict, 2, "NET.b");
   Dict_SetLong(dict, 3, "other");
   int32_t seven = 7;
   Dictionary_Get(dict, &seven, DictTypeInt32, "net.default");
   dict->modified = false;
   EXPECT_TRUE(Dictionary_IsDefinedWithPrefix(dict, "Net."));
   EXPECT_TRUE(Dictionary_UnsetWithPrefix(dict, "net."));
   EXPECT_FALSE(Dictionary_IsDefinedWithPrefix(dict, "net."));
   EXPECT_TRUE(dict->modified);
   // The result tells whether anything was removed: the second call finds no match and returns
   // false.
   EXPECT_FALSE(Dictionary_UnsetWithPrefix(dict, "net."));
   EXPECT_FALSE(Dictionary_Unset(dict, "missing"));
   dict->modified = false;
   Dictionary_Get(dict, &seven, DictTypeInt32, "d");
   EXPECT_TRUE(Dictionary_Unset(dict, "d")); // a recorded default: nothing to save
   EXPECT_FALSE(dict->modified);
   EXPECT_EQ(Dictionary_NumberOfEntries(dict), 1);
   // Dictionary_NumberOfEntries leaves recorded defaults out, so on its own it could not show that
   // "net.default" and "d" are gone.
   EXPECT_EQ(dict->numEntries, 1);
}

// File lines are kept in a list beside the entries so that comments survive. Removing an entry
// must take out its own line and no other, and keep lastLine on the final one.
TEST_F(DictionaryChanges, RemovalTakesTheEntrysLineOnly)
{
   Dict_SetLong(dict, 1, "a");
   Dict_SetLong(dict, 2, "b");
   // Each line gets allocated text that the test hands over and does not free. A comment belongs
   // to no entry, hence the null.
   DictionaryAddLine(dict, strdup("# comment\n"), nullptr);
   DictionaryAddLine(dict, strdup("a = \"1\"\n"), DictionaryFindEntry(dict, "a"));
   DictionaryAddLine(dict, strdup("b = \"2\"\n"), DictionaryFindEntry(dict, "b"));
   EXPECT_TRUE(Dictionary_Unset(dict, "a"));
   std::vector<std::string> lines;
   for (const DictionaryLine *l = dict->firstLine; l != nullptr; l = l->next) {
      lines.push_back(l->text);
   }
   EXPECT_EQ(lines, (std::vector<std::string>{"# comment\n", "b = \"2\"\n"}));
   EXPECT_EQ(dict->lastLine->entry, DictionaryFindEntry(dict, "b"));
   // The hook sets defaultSecure merely as a visible trace. Dictionary_ClearPreserveKeys must not
   // run it, while Dictionary_Clear must.
   dict->clearHook = [](Dictionary *d) { d->defaultSecure = true; };
   Dictionary_ClearPreserveKeys(dict);
   EXPECT_FALSE(dict->defaultSecure);
   Dictionary_Clear(dict);
   EXPECT_TRUE(dict->defaultSecure);
   EXPECT_EQ(dict->firstEntry, nullptr);
   EXPECT_EQ(dict->firstLine, nullptr);
   EXPECT_EQ(dict->lastLine, nullptr);
   EXPECT_EQ(Dictionary_GetEncoding(dict), -2);
}

TEST(Dictionary, CaseOfNames)
{
   Dictionary *d = Dictionary_Create();
   Dict_SetLong(d, 1, "Name");
   Dict_SetLong(d, 2, "nAME");
   // By default the two spellings are one name, so the second set overwrites the first. With true
   // as the second argument of Dictionary_CreateEx below, they stay two entries.
   EXPECT_EQ(Dictionary_NumberOfEntries(d), 1);
   EXPECT_EQ(Dict_GetLong(d, 0, "NAME"), 2);
   Dictionary_Free(d);

   d = Dictionary_CreateEx(0, true);
   Dict_SetLong(d, 1, "Name");
   Dict_SetLong(d, 2, "nAME");
   EXPECT_EQ(Dictionary_NumberOfEntries(d), 2);
   Dictionary_Free(d);
}

TEST(Dictionary, FreePreservesErrnoAndIgnoresNull)
{
   Dictionary *d = Dictionary_CreateEx(16, false);
   Dict_SetString(d, "v", "s");
   // A value the calls below are unlikely to set themselves, so finding it afterwards shows that
   // freeing preserved errno, for a null dictionary too.
   errno = EXDEV;
   Dictionary_Free(d);
   Dictionary_Free(nullptr);
   EXPECT_EQ(errno, EXDEV);
}

TEST(DictionaryDeathTest, BadBucketCountAndType)
{
   // The bucket count must be a power of 2. Death statements run in a child process, so the abort
   // does not end this test, and the dictionary created below can still be freed normally.
   EXPECT_DEATH(Dictionary_CreateEx(100, false), "HashTable_Alloc only takes powers of 2");
   Dictionary *d = Dictionary_Create();
   int32_t v = 1;
   // An unknown type number aborts in both setting and getting instead of being treated as some
   // default type.
   EXPECT_DEATH(Dictionary_Set(d, &v, 7, "x"), "NOT_REACHED lib/user/dictionary_core");
   EXPECT_DEATH(Dictionary_Get(d, &v, 9, "x"), "NOT_REACHED lib/user/dictionary_core");
   Dictionary_Free(d);
}

using DictionaryVisibility = DictFixture;

// A plain read does not see secure entries and a secure read does not see plain ones, but only
// once the dictionary has a key safe.
TEST_F(DictionaryVisibility, EncryptedDictionariesSeparateTheClasses)
{
   Dict_SetStringPlain(dict, "plain", "p");
   Dict_SetStringSecure(dict, "secret", "s");
   // Without a key safe every entry is visible.
   char *v = Dict_GetStringSecure(dict, nullptr, "p");
   EXPECT_STREQ(v, "plain");
   free(v);

   // Only a non-null keySafe is needed here, so the address of a local int serves; it is no real
   // key safe and must not be used as one.
   int fakeKeySafe;
   dict->keySafe = reinterpret_cast<struct KeySafe *>(&fakeKeySafe);
   // Reads that name no class now look among the secure entries: Dict_GetString finds "s" but no
   // longer "p".
   dict->defaultSecure = true;
   v = Dict_GetString(dict, nullptr, "p");
   EXPECT_EQ(v, nullptr);
   v = Dict_GetStringPlain(dict, nullptr, "p");
   EXPECT_STREQ(v, "plain");
   free(v);
   v = Dict_GetString(dict, nullptr, "s");
   EXPECT_STREQ(v, "secret");
   free(v);
   EXPECT_EQ(Dictionary_GetAsStringPlain(dict, "s"), nullptr);
   EXPECT_STREQ(Dictionary_GetAsStringSecure(dict, "s"), "secret");
   // A default for a name held by the other class is handed back, not recorded.
   v = Dict_GetStringPlain(dict, "fallback", "s");
   EXPECT_STREQ(v, "fallback");
   free(v);
   // Reset before the fixture's destructor runs, so that Dictionary_Free does not meet the made-up
   // pointer.
   dict->keySafe = nullptr;
}

using DictionaryText2 = DictFixture;

TEST_F(DictionaryText2, TextFormsAndIteration)
{
   // An empty dictionary returns 0 without calling the callback, which would fail the test.
   EXPECT_EQ(Dictionary_Iterate(
                 dict, [](const char *, const char *, int, int, void *) { ADD_FAILURE(); }, nullptr,
                 true),
             0);

   Dict_SetBool(dict, true, "b");
   Dict_SetLong(dict, -3, "i");
   Dict_SetDouble(dict, 0.1, "d");
   int32_t tri = -1;
   Dictionary_Set(dict, &tri, DictTypeTriState, "t");
   Dict_SetInt64(dict, int64_t(1) << 40, "l");
   // A null string still makes an entry: it has no text form, but the iteration below visits it
   // with null text.
   Dict_SetString(dict, nullptr, "s");
   Dict_SetStringSecure(dict, "x", "sec");
   int32_t seven = 7;
   // Recorded only as a default, so it shows up in the iteration only if defaults are asked for.
   Dictionary_Get(dict, &seven, DictTypeInt32, "rec");

   EXPECT_STREQ(Dictionary_GetAsString(dict, "b"), "TRUE");
   // The double is written in a short form, "0.1", not with all the digits of its binary value.
   EXPECT_STREQ(Dictionary_GetAsString(dict, "d"), "0.1");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "t"), "DEFAULT");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "l"), "1099511627776");
   EXPECT_EQ(Dictionary_GetAsString(dict, "s"), nullptr);
   EXPECT_EQ(Dictionary_GetAsString(dict, "none"), nullptr);

   std::vector<std::string> seen;
   // The callback captures nothing, so it converts to a plain function pointer; the vector reaches
   // it through the last argument. Each visit becomes "index:name=text", with "!" added for a
   // secure entry.
   auto record = [](const char *name, const char *text, int secure, int index, void *cd) {
      static_cast<std::vector<std::string> *>(cd)->push_back(
          std::to_string(index) + ":" + name + "=" + (text != nullptr ? text : "(null)") +
          (secure ? "!" : ""));
   };
   // Returns the number of entries visited, in the order they were created. Passing false skips
   // "rec"; with true it comes last, and the count rises from 7 to 8.
   EXPECT_EQ(Dictionary_Iterate(dict, record, &seen, false), 7);
   std::vector<std::string> want = {"0:b=TRUE",          "1:i=-3",     "2:d=0.1", "3:t=DEFAULT",
                                    "4:l=1099511627776", "5:s=(null)", "6:sec=x!"};
   EXPECT_EQ(seen, want);
   seen.clear();
   EXPECT_EQ(Dictionary_Iterate(dict, record, &seen, true), 8);
   EXPECT_EQ(seen.back(), "7:rec=7");
}

TEST_F(DictionaryText2, StringEnumerations)
{
   const char *const choices[] = {"low", "High", nullptr};
   Dict_SetAny(dict, "HIGH", "a");
   Dict_SetAny(dict, "medium", "b");
   Dict_SetAny(dict, "", "c");
   // This compares pointers: the result is the element of choices itself, so a stored "HIGH" comes
   // back in the list's spelling, "High".
   EXPECT_EQ(Dictionary_GetStringEnum(dict, "low", choices, "a", &msgs), choices[1]);
   EXPECT_STREQ(Dictionary_GetStringEnum(dict, "low", choices, "b", &msgs), "low");
   // A value outside the list without a default gives null and a message id of its own, different
   // from the one with a default.
   EXPECT_EQ(Dictionary_GetStringEnum(dict, nullptr, choices, "b", &msgs), nullptr);
   // An empty value and, on the next line, a missing name fall back without a message, which is
   // why the list holds only the two ids caused by "b".
   EXPECT_STREQ(Dictionary_GetStringEnum(dict, "low", choices, "c", &msgs), "low");
   EXPECT_EQ(Dictionary_GetStringEnum(dict, nullptr, choices, "missing", &msgs), nullptr);
   EXPECT_EQ(ids(), "msg.dictionary.notEnum msg.dictionary.notEnumAndNoDefault");
   // This form builds the name from a format and returns a copy, which the caller frees.
   char *copy = Dict_GetStringEnum(dict, "low", choices, "%s", "a");
   EXPECT_STREQ(copy, "High");
   free(copy);
}

TEST(DictionaryNames, FormattedNamesAreCut)
{
   Dictionary *d = Dictionary_Create();
   // A formatted name is cut to 1023 characters. The 2000-character name is therefore stored under
   // its first 1023, and asking for exactly those finds the 4.
   std::string longName(2000, 'n');
   Dict_SetLong(d, 4, "%s", longName.c_str());
   EXPECT_EQ(Dict_GetLong(d, 0, "%s", longName.substr(0, 1023).c_str()), 4);
   Dict_SetLong(d, 5, "slot.%d.size", 3);
   EXPECT_EQ(Dict_GetLong(d, 0, "slot.3.size"), 5);
   Dict_Unset(d, "slot.%d.size", 3);
   EXPECT_FALSE(Dictionary_IsDefined(d, "slot.3.size"));
   Dictionary_Free(d);
}

TEST(DictionaryLog, SecretsAreNotPrintedInClear)
{
   // The captured output collects the log lines so that the listing can be compared word for word.
   CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file");
   ASSERT_TRUE(Log_AddOutput(&out->header));
   Dictionary *d = Dictionary_Create();
   // The name decides how a value is listed. Some names have it withheld entirely; others show at
   // most its first four characters and five asterisks, so "hunter2secret" becomes "hunt*****".
   // The three letters of "abc" are too short for that and are hidden completely.
   Dict_SetString(d, "plainvalue", "ui.color");
   Dict_SetString(d, "k1", "dataFileKey");
   Dict_SetString(d, "k2", "guestinfo.x");
   Dict_SetString(d, "k3", "ssl.key");
   Dict_SetString(d, "hunter2secret", "user.Password");
   Dict_SetString(d, "abc", "auth.token");
   Dict_SetLong(d, 123456, "sessionCookie");
   Dict_SetBool(d, true, "flag");
   Dict_SetDouble(d, 1.5, "ratio");
   Dict_SetInt64(d, -9, "big");
   int32_t seven = 7;
   // A recorded default, which Dictionary_LogNotDefault must leave out; the expected list has no
   // line for it.
   Dictionary_Get(d, &seven, DictTypeInt32, "recorded");
   Dictionary_LogNotDefault(d);
   std::vector<std::string> want = {
       "DICT                  ui.color = \"plainvalue\"\n",
       "DICT               dataFileKey = <not printed>\n",
       "DICT               guestinfo.x = <not printed>\n",
       "DICT                   ssl.key = <not printed>\n",
       "DICT             user.Password = \"hunt*****\"\n",
       "DICT                auth.token = \"*****\"\n",
       "DICT             sessionCookie = \"1234*****\"\n",
       "DICT                      flag = \"TRUE\"\n",
       "DICT                     ratio = \"1.5\"\n",
       "DICT                       big = \"-9\"\n",
   };
   EXPECT_EQ(out->texts(), want);

   // Cleared so that the second comparison sees only the lines of the second dictionary.
   out->lines.clear();
   Dictionary *secure = Dictionary_Create();
   Dict_SetStringSecure(secure, "v", "enc.value");
   // With a write hook in place, the secure entry is listed by name only and its value is
   // withheld.
   secure->writeHook = [](Dictionary *, const char *, size_t, DynBuf *) { return true; };
   Dictionary_LogNotDefault(secure);
   EXPECT_EQ(out->texts(),
             std::vector<std::string>{"DICT                 enc.value = <not printed>\n"});
   Dictionary_Free(secure);
   Dictionary_Free(d);
   Log_Exit();
}

} // namespace
