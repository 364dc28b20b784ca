// Dictionary files: the line syntax and escapes, files written by python3 and iconv in
// ISO-8859-1 and Shift_JIS with ".encoding" or a byte-order mark, duplicates and syntax errors
// reported as messages, directories, descriptors and buffers.

#include "../file/scratchDir.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "dictll.h"
#include "fileIO.h"
#include "msgList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Reads name with a null default. An undefined name comes back as "<null>", so tests can compare
// it like any other text, and a null default is not recorded as an entry.
std::string getString(Dictionary *d, const char *name)
{
   const char *none = nullptr;
   // Default and result both travel as pointers to the value. For a string that means a pointer to
   // a char pointer, hence the extra dereference below.
   const void *v = Dictionary_Get(d, &none, DictTypeString, name);
   const char *s = *static_cast<const char *const *>(v);
   return s != nullptr ? s : "<null>";
}

// Copies the message text into a std::string and frees the allocated original; a null text becomes
// "".
std::string english(MsgList *m)
{
   char *s = MsgList_ToEnglishString(m);
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

// Runs a python3 snippet that writes path; the file's bytes come from Python's own codecs.
void python(const std::string &code)
{
   // The shell sees the snippet between single quotes, so code may hold double quotes and
   // backslashes but no single quote, not even in a path.
   std::string cmd = "/usr/bin/python3 -c '" + code + "'";
   // ASSERT_EQ returns from this helper only. The calling test is marked as failed but still runs
   // on.
   ASSERT_EQ(system(cmd.c_str()), 0) << code;
}

// A dictionary and the messages of its loads, freed after each case.
class DictionaryLoadTest : public ::testing::Test {
 protected:
   ~DictionaryLoadTest() override
   {
      MsgList_Free(msgs_);
      Dictionary_Free(d_);
   }

   // Loads path, which must succeed, and checks the string under name.
   void expectLoadedString(const std::string &path, const char *name, const char *expected)
   {
      // A failed load leaves this helper before the value is read, and the load's own messages
      // explain the failure.
      ASSERT_TRUE(Dictionary_LoadEx(d_, path.c_str(), &msgs_)) << english(msgs_);
      EXPECT_EQ(getString(d_, name), expected);
   }

   Dictionary *d_ = Dictionary_Create();
   // Loads report through this pointer's address. A test that wants the messages of its next load
   // alone frees the list and sets this to null first; a stale pointer would be freed again by the
   // destructor.
   MsgList *msgs_ = nullptr;
};

// One input line and its expected parts. For a line that is no assignment, name and value are both
// null, though the line text itself is still returned.
struct LineCase {
   const char *line;
   const char *name; // null: not an assignment
   const char *value;
};

TEST_F(DictionaryLoadTest, LineSyntaxTable)
{
   // An unquoted value ends at a blank, and only a comment may follow: "x # y" gives "x", while "x
   // y" is refused. Inside quotes "#" is plain text. "|" with two hex digits is one byte, so
   // "|0A|22|7C" is newline, quote and bar, but "|4x" stays as written.
   const LineCase cases[] = {
       {"a = \"x # y\"", "a", "x # y"},  {"a = x # y", "a", "x"},
       {"a = x y", nullptr, nullptr},    {"a =", "a", ""},
       {"a = \"open", nullptr, nullptr}, {"a = b=c", "a", "b=c"},
       {"  a\t=\t\"q\"  # c", "a", "q"}, {"a = \"|0A|22|7C\"", "a", "\n\"|"},
       {"a = |4x", "a", "|4x"},          {"# comment", nullptr, nullptr},
       {"= v", nullptr, nullptr},        {"\"n = v", "\"n", "v"},
   };
   for (const auto &c : cases) {
      char *line;
      char *name;
      char *value;
      // The extra "rest" shows that one call consumes exactly one line and returns the start of
      // the next.
      std::string text = std::string(c.line) + "\nrest";
      const char *next = DictLL_UnmarshalLine(text.data(), text.size(), &line, &name, &value);
      EXPECT_STREQ(next, "rest");
      EXPECT_STREQ(line, c.line);
      if (c.name == nullptr) {
         EXPECT_EQ(name, nullptr) << c.line;
         EXPECT_EQ(value, nullptr) << c.line;
      } else {
         ASSERT_NE(name, nullptr) << c.line;
         EXPECT_STREQ(name, c.name);
         EXPECT_STREQ(value, c.value);
      }
      // The caller owns all three results. For lines without an assignment two of them are null,
      // which free accepts.
      free(line);
      free(name);
      free(value);
   }
   char *line;
   char *name;
   char *value;
   // With no bytes left there is no line: both the returned position and line are null.
   EXPECT_EQ(DictLL_UnmarshalLine("", 0, &line, &name, &value), nullptr);
   EXPECT_EQ(line, nullptr);
}

TEST_F(DictionaryLoadTest, MarshalEscapesAndReadsBack)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   // Newline, quote, bar and 0x7f must come out as "|" and two hex digits, while the tab and the
   // two UTF-8 bytes are written unchanged.
   const std::string value = "a\nb\"c|d\te\x7f\xc3\xa9";
   ASSERT_TRUE(DictLL_MarshalLine(&buf, "k", value.c_str()));
   std::string text(buf.data, buf.size);
   EXPECT_EQ(text, "k = \"a|0Ab|22c|7Cd\te|7F\xc3\xa9\"\n");
   char *line;
   char *name;
   char *v;
   DictLL_UnmarshalLine(buf.data, buf.size, &line, &name, &v);
   // Reading the escaped line back has to restore every byte, or a saved value would change on the
   // next load.
   EXPECT_EQ(std::string(v), value);
   free(line);
   free(name);
   free(v);
   DynBuf_Destroy(&buf);
}

TEST_F(DictionaryLoadTest, Latin1FileWrittenByPython)
{
   ScratchDir scratch;
   std::string f = scratch / "latin1.cfg";
   python("open(\"" + f +
          "\", \"wb\").write(\"# c\\n.encoding = \\\"ISO-8859-1\\\"\\n"
          "name = \\\"caf\\u00e9 \\u00fc\\\"\\n\".encode(\"latin-1\"))");
   expectLoadedString(f, "name", "caf\xc3\xa9 \xc3\xbc");
}

TEST_F(DictionaryLoadTest, ShiftJisFileConvertedByIconv)
{
   ScratchDir scratch;
   std::string utf8 = scratch / "u.cfg";
   std::string sjis = scratch / "s.cfg";
   // The temporary stream closes at the end of this statement, so the file is complete before
   // iconv reads it. It already names Shift_JIS, which becomes true only after the conversion.
   std::ofstream(utf8) << ".encoding = \"Shift_JIS\"\ntitle = \"\xe6\x97\xa5\xe6\x9c\xac\"\n";
   std::string cmd = "iconv -f UTF-8 -t SHIFT_JIS '" + utf8 + "' > '" + sjis + "'";
   ASSERT_EQ(system(cmd.c_str()), 0);
   expectLoadedString(sjis, "title", "\xe6\x97\xa5\xe6\x9c\xac");
}

TEST_F(DictionaryLoadTest, ByteOrderMarkMeansUtf8)
{
   ScratchDir scratch;
   std::string f = scratch / "bom.cfg";
   // "utf-8-sig" puts the byte-order mark in front of the first name. The load has to drop it, or
   // the name would not be "k"; the line also ends in "\r\n".
   python("open(\"" + f +
          "\", \"w\", encoding=\"utf-8-sig\").write(\"k = \\\"\\u65e5\\\"\\r\\n\")");
   // The current encoding of a test process is ASCII ("C" locale): the mark decides.
   expectLoadedString(f, "k", "\xe6\x97\xa5");
}

TEST_F(DictionaryLoadTest, BadValueForTheNamedEncoding)
{
   // The byte FF cannot occur in UTF-8, so this value contradicts the encoding the buffer itself
   // names.
   EXPECT_FALSE(
       Dictionary_LoadFromBufferEx(d_, ".encoding = \"UTF-8\"\nk = \"\xff\"\n", false, &msgs_));
   EXPECT_NE(english(msgs_).find("is not valid in encoding \"UTF-8\""), std::string::npos)
       << english(msgs_);
   // Emptied so that the next search sees only the second load's messages.
   MsgList_Free(msgs_);
   msgs_ = nullptr;
   EXPECT_FALSE(Dictionary_LoadFromBufferEx(d_, ".encoding = \"no-such-set\"\n", false, &msgs_));
   EXPECT_NE(english(msgs_).find("is not supported"), std::string::npos);
}

TEST_F(DictionaryLoadTest, DuplicatesAndSyntaxErrorsAreMessages)
{
   ScratchDir scratch;
   std::string f = scratch / "dup.cfg";
   std::ofstream(f) << "a = 1\nb = 2\nA = 3\nc = 4\n";
   EXPECT_FALSE(Dictionary_LoadEx(d_, f.c_str(), &msgs_));
   EXPECT_EQ(english(msgs_), "File \"" + f + "\" line 3: Variable \"A\" is already defined.\n");
   EXPECT_STREQ(MsgList_GetMsgID(msgs_), "msg.dictionary.alreadyDefined");
   EXPECT_EQ(getString(d_, "a"), "1");
   EXPECT_EQ(getString(d_, "c"), "4");
   MsgList_Free(msgs_);

   std::ofstream(f) << "a = 1\nnot an assignment\nb = 2\n";
   msgs_ = nullptr;
   EXPECT_FALSE(Dictionary_LoadEx(d_, f.c_str(), &msgs_));
   EXPECT_EQ(english(msgs_), "File \"" + f + "\" line 2: Syntax error.\n");
   EXPECT_EQ(getString(d_, "a"), "1");
   EXPECT_EQ(getString(d_, "b"), "<null>");
}

TEST_F(DictionaryLoadTest, TooManyDuplicatesStop)
{
   std::string text;
   // The first line defines "a" and the other 101 are duplicates. That is enough for the load to
   // give up before it reaches "z"; the exact limit is not checked here.
   for (int i = 0; i < 102; i++) {
      text += "a = 1\n";
   }
   text += "z = 1\n";
   ScratchDir scratch;
   std::ofstream(scratch / "many") << text;
   EXPECT_FALSE(Dictionary_LoadEx(d_, (scratch / "many").c_str(), &msgs_));
   EXPECT_EQ(getString(d_, "z"), "<null>");
}

TEST_F(DictionaryLoadTest, DirectoryAndMissingFileLeaveTheDictionary)
{
   ScratchDir scratch;
   ASSERT_TRUE(Dictionary_LoadFromBufferEx(d_, "keep = 1\n", false, nullptr));
   // A path that cannot be opened as a file fails before the old contents are dropped, so "keep"
   // survives both attempts.
   EXPECT_FALSE(Dictionary_LoadEx(d_, scratch.path().c_str(), &msgs_));
   EXPECT_EQ(english(msgs_), "\"" + scratch.path() + "\" is a directory.\n");
   MsgList_Free(msgs_);
   msgs_ = nullptr;
   EXPECT_FALSE(Dictionary_LoadEx(d_, (scratch / "none").c_str(), &msgs_));
   EXPECT_STREQ(MsgList_GetMsgID(msgs_), "msg.dictionary.load.openFailed");
   EXPECT_EQ(getString(d_, "keep"), "1");
}

TEST_F(DictionaryLoadTest, OpenDescriptorAndAppend)
{
   ScratchDir scratch;
   std::string f = scratch / "fd.cfg";
   // One file with three kinds of line end: "\r\n", a lone "\r" and "\n".
   std::ofstream(f) << "x = \"1\"\r\ny = 2\rz = 3\n";
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_SUCCESS);
   ASSERT_TRUE(Dictionary_LoadFile(d_, &fd, &msgs_)) << english(msgs_);
   EXPECT_EQ(getString(d_, "x"), "1");
   EXPECT_EQ(getString(d_, "y"), "2");
   EXPECT_EQ(getString(d_, "z"), "3");
   // The load leaves the descriptor open and back at offset 0, so closing it remains the caller's
   // job.
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0);
   FileIO_Close(&fd);
   std::ofstream(scratch / "more.cfg") << "w = 4\n";
   // Unlike Dictionary_LoadEx, appending keeps the entries already there: "x" is still 1
   // afterwards.
   ASSERT_TRUE(Dictionary_Append(d_, (scratch / "more.cfg").c_str(), &msgs_));
   EXPECT_EQ(getString(d_, "w"), "4");
   EXPECT_EQ(getString(d_, "x"), "1");
}

} // namespace
