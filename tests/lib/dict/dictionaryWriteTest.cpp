// Dictionary writing: line order and comments kept, changed lines regenerated, the encoding
// upgrade, file modes and the atomic replace, and a write-then-load property over generated
// dictionaries in several encodings.

#include "dictionaryWrite.h"
#include "../file/scratchDir.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "msg.h"
#include "msgList.h"
#include "peerCommand.h"
#include "unicodeTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct DictFree {
   void operator()(Dictionary *d) const { Dictionary_Free(d); }
};
using Dict = std::unique_ptr<Dictionary, DictFree>;

std::string fileForm(Dictionary *d)
{
   char *text = nullptr;
   size_t size = 0;
   EXPECT_TRUE(Dictionary_WriteToBuffer(d, false, &text, &size));
   std::string s = text == nullptr ? "" : text;
   EXPECT_EQ(size, s.size() + 1);
   free(text);
   return s;
}

Dict load(const std::string &text)
{
   Dict d(Dictionary_Create());
   MsgList *msgs = nullptr;
   EXPECT_TRUE(Dictionary_LoadFromBufferEx(d.get(), text.c_str(), false, &msgs));
   MsgList_Free(msgs);
   return d;
}

std::string getString(Dictionary *d, const char *name)
{
   const char *none = nullptr;
   const char *s =
       *static_cast<const char *const *>(Dictionary_Get(d, &none, DictTypeString, name));
   return s != nullptr ? s : "<null>";
}

std::string readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

TEST(DictionaryWriteTest, CommentsThenEncodingThenAssignments)
{
   Dict d = load("# one\n# two\nk = \"v\"\n");
   Dictionary_SetEncoding(d.get(), STRING_ENCODING_UTF8);
   EXPECT_EQ(fileForm(d.get()), "# one\n# two\n.encoding = \"UTF-8\"\nk = \"v\"\n");
}

TEST(DictionaryWriteTest, ChangedLinesInPlaceOthersVerbatimNewOnesLast)
{
   Dict d = load(".encoding = \"UTF-8\"\n# head\na   =  1   # keep me\n\nb=\"x\"\nc = 3\n");
   Dict_SetLong(d.get(), 2, "b");
   Dict_SetString(d.get(), "new", "z");
   Dict_SetBool(d.get(), true, "flag");
   EXPECT_EQ(fileForm(d.get()), "# head\n.encoding = \"UTF-8\"\na   =  1   # keep me\n\n"
                                "b = \"2\"\nc = 3\nz = \"new\"\nflag = \"TRUE\"\n");
   // Written lines are remembered: a second write gives the same text.
   EXPECT_EQ(fileForm(d.get()), fileForm(d.get()));
}

TEST(DictionaryWriteTest, RecordedDefaultsAreNotWritten)
{
   Dict d = load(".encoding = \"UTF-8\"\n");
   const char *def = "dflt";
   Dictionary_Get(d.get(), &def, DictTypeString, "unset");
   EXPECT_EQ(fileForm(d.get()), ".encoding = \"UTF-8\"\n");
}

TEST(DictionaryWriteTest, SecureEntriesComeLast)
{
   Dict d = load(".encoding = \"UTF-8\"\n");
   Dict_SetStringSecure(d.get(), "secret", "pw");
   Dict_SetString(d.get(), "plain", "p");
   EXPECT_EQ(fileForm(d.get()), ".encoding = \"UTF-8\"\np = \"plain\"\npw = \"secret\"\n");
}

TEST(DictionaryWriteTest, UnencodableValueUpgradesToUtf8)
{
   Dict d = load(".encoding = \"ISO-8859-1\"\nold = \"caf\xe9\"\n");
   EXPECT_EQ(getString(d.get(), "old"), "caf\xc3\xa9");
   EXPECT_EQ(fileForm(d.get()), ".encoding = \"ISO-8859-1\"\nold = \"caf\xe9\"\n");
   Dict_SetString(d.get(), "\xe2\x82\xac", "euro"); // not in ISO-8859-1
   std::string out = fileForm(d.get());
   EXPECT_EQ(out, ".encoding = \"UTF-8\"\nold = \"caf\xc3\xa9\"\neuro = \"\xe2\x82\xac\"\n");
   EXPECT_EQ(Dictionary_GetEncoding(d.get()), STRING_ENCODING_UTF8);
}

TEST(DictionaryWriteTest, ChangeEncodingRefusesWhatCannotBeHeld)
{
   Dict d = load(".encoding = \"UTF-8\"\nk = \"\xe2\x82\xac\"\n");
   EXPECT_FALSE(Dictionary_ChangeEncoding(d.get(), Unicode_EncodingNameToEnum("ISO-8859-1")));
   EXPECT_EQ(Dictionary_GetEncoding(d.get()), STRING_ENCODING_UTF8);
   EXPECT_TRUE(Dictionary_ChangeEncoding(d.get(), Unicode_EncodingNameToEnum("windows-1252")));
   EXPECT_EQ(fileForm(d.get()), ".encoding = \"windows-1252\"\nk = \"\x80\"\n");
}

TEST(DictionaryWriteTest, HeaderAndExecPath)
{
   Dict d = load("a = \"1\"\n");
   Dictionary_SetEncoding(d.get(), STRING_ENCODING_UTF8);
   const char *header[] = {"# generated\n", "# do not edit\n", nullptr};
   Dictionary_SetFileHeader(header, d.get());
   Dictionary_SetFileHeader(header, d.get());
   EXPECT_TRUE(Dictionary_SetExecPath(d.get(), "/usr/bin/tool"));
   EXPECT_FALSE(Dictionary_SetExecPath(d.get(), "/usr/bin/other"));
   EXPECT_EQ(fileForm(d.get()), "#!/usr/bin/tool\n# generated\n# do not edit\n"
                                ".encoding = \"UTF-8\"\na = \"1\"\n");
}

class DictionaryFileTest : public ::testing::Test {
 protected:
   void TearDown() override
   {
      if (geteuid() != 0) {
         ASSERT_EQ(seteuid(0), 0);
      }
      Msg_Reset(false);
   }
   ScratchDir dir;
};

TEST_F(DictionaryFileTest, NewFileModes)
{
   Dict d = load(".encoding = \"UTF-8\"\n");
   Dict_SetString(d.get(), "v", "k");
   ASSERT_TRUE(Dictionary_Write(d.get(), (dir / "plain.cfg").c_str()));
   EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(dir / "plain.cfg")), "644");
   Dict_SetStringSecure(d.get(), "s", "secret");
   ASSERT_TRUE(Dictionary_Write(d.get(), (dir / "secret.cfg").c_str()));
   EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(dir / "secret.cfg")), "600");
   EXPECT_EQ(readFile(dir / "secret.cfg"), ".encoding = \"UTF-8\"\nk = \"v\"\nsecret = \"s\"\n");
   EXPECT_FALSE(Dictionary_NeedSave(d.get()));
}

TEST_F(DictionaryFileTest, ExistingFileKeepsModeAndIsReplacedAtomically)
{
   std::string path = dir / "x.cfg";
   writeFile(path, "# mine\nk = \"old\"\n");
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   std::string inode = peerOutputTrimmed("stat -c %i " + shellQuote(path));
   Dict d(Dictionary_Create());
   MsgList *msgs = nullptr;
   ASSERT_TRUE(Dictionary_LoadEx(d.get(), path.c_str(), &msgs));
   MsgList_Free(msgs);
   Dict_SetString(d.get(), "new", "k");
   ASSERT_TRUE(Dictionary_Write(d.get(), path.c_str()));
   EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(path)), "640");
   EXPECT_NE(peerOutputTrimmed("stat -c %i " + shellQuote(path)), inode);
   EXPECT_EQ(access((path + "~").c_str(), F_OK), -1);
   std::string text = readFile(path);
   EXPECT_EQ(text.substr(0, 7), "# mine\n");
   EXPECT_NE(text.find("k = \"new\"\n"), std::string::npos);
}

TEST_F(DictionaryFileTest, ReadOnlyDirectoryReportsPermissions)
{
   ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
   Dict d = load("k = \"v\"\n");
   ASSERT_EQ(seteuid(65534), 0);
   bool ok = Dictionary_Write(d.get(), (dir / "x.cfg").c_str());
   ASSERT_EQ(seteuid(0), 0);
   EXPECT_FALSE(ok);
   std::string messages = Msg_GetMessages() != nullptr ? Msg_GetMessages() : "";
   EXPECT_NE(messages.find("failed due to file system permissions"), std::string::npos) << messages;
}

TEST_F(DictionaryFileTest, MakeExecutable)
{
   struct Case {
      mode_t before;
      const char *after;
   };
   for (Case c : {Case{0644, "755"}, Case{0600, "700"}, Case{0640, "750"}, Case{0700, "700"}}) {
      std::string path = dir / "f";
      writeFile(path, "");
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
      EXPECT_TRUE(Dictionary_MakeExecutable(path.c_str()));
      EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(path)), c.after);
   }
   EXPECT_FALSE(Dictionary_MakeExecutable((dir / "missing").c_str()));
}

TEST_F(DictionaryFileTest, SideCopiesKeepThePosition)
{
   std::string path = dir / "d.cfg";
   writeFile(path, "k = \"v\"\nl = \"w\"\n");
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_SUCCESS);
   ASSERT_EQ(FileIO_Seek(&fd, 5, FILEIO_SEEK_BEGIN), 5);
   DictionarySaveFileCopy(&fd);
   DictionarySaveFileCopy(&fd);
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 5);
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
   EXPECT_EQ(readFile(path + "-copy-0"), readFile(path));
   EXPECT_EQ(readFile(path + "-copy-1"), readFile(path));
   EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(path + "-copy-0")), "600");
}

TEST(DictionaryDeriveTest, FileNameFromStoredPath)
{
   Dict d = load("disk = \"data.img\"\nnv.file = \"/abs/n.bin\"\nempty = \"\"\n");
   char *p = Dictionary_DeriveFileName(d.get(), "/vm/a.cfg", "disk", nullptr);
   EXPECT_STREQ(p, "/vm/data.img");
   free(p);
   p = Dictionary_DeriveFileName(d.get(), "/vm/a.cfg", "nv", "file");
   EXPECT_STREQ(p, "/abs/n.bin");
   free(p);
   EXPECT_EQ(Dictionary_DeriveFileName(d.get(), "/vm/a.cfg", "empty", nullptr), nullptr);
   EXPECT_EQ(Dictionary_DeriveFileName(d.get(), "/vm/a.cfg", "missing", nullptr), nullptr);
}

// Generated dictionaries: values with LF, '"', '|', '#', spaces and non-ASCII text, written in an
// encoding that holds them, read back, and written again byte for byte.
struct EncodingCase {
   const char *name;
   std::vector<std::string> alphabet; // UTF-8 pieces the encoding can hold
};

const EncodingCase kEncodings[] = {
    {"UTF-8",
     {"a", "Z", "\n", "\"", "|", "#", " ", "=", "\xc3\xa9", "\xe2\x82\xac", "\xe6\x97\xa5"}},
    {"ISO-8859-1", {"a", "\n", "\"", "|", "#", " ", "\xc3\xa9", "\xc3\x9f", "\xc2\xa0"}},
    {"windows-1252", {"b", "\"", "|", "\t", "\xe2\x82\xac", "\xc3\xb1", "\n"}},
    {"Shift_JIS", {"c", "|", "\"", "\n", "\xe6\x97\xa5", "\xe6\x9c\xac", "\xef\xbd\xb1"}},
};

TEST(DictionaryWritePropertyTest, WriteThenLoadRoundTrips)
{
   std::mt19937 rng(12345);
   ScratchDir dir;
   for (const EncodingCase &enc : kEncodings) {
      SCOPED_TRACE(enc.name);
      for (int round = 0; round < 25; round++) {
         Dict d(Dictionary_Create());
         Dictionary_SetEncoding(d.get(), Unicode_EncodingNameToEnum(enc.name));
         std::vector<std::pair<std::string, std::string>> expected;
         int count = 1 + static_cast<int>(rng() % 8);
         for (int i = 0; i < count; i++) {
            std::string value;
            int len = static_cast<int>(rng() % 12);
            for (int j = 0; j < len; j++) {
               value += enc.alphabet[rng() % enc.alphabet.size()];
            }
            std::string name = "key" + std::to_string(i);
            Dict_SetString(d.get(), value.c_str(), "%s", name.c_str());
            expected.emplace_back(name, value);
         }
         std::string path = dir / "round.cfg";
         unlink(path.c_str());
         ASSERT_TRUE(Dictionary_Write(d.get(), path.c_str()));
         std::string bytes = readFile(path);
         EXPECT_NE(bytes.find(std::string(".encoding = \"") + enc.name + "\"\n"), std::string::npos)
             << bytes;

         Dict back(Dictionary_Create());
         MsgList *msgs = nullptr;
         ASSERT_TRUE(Dictionary_LoadEx(back.get(), path.c_str(), &msgs)) << bytes;
         MsgList_Free(msgs);
         for (const auto &kv : expected) {
            EXPECT_EQ(getString(back.get(), kv.first.c_str()), kv.second) << bytes;
         }
         // Loaded and written again without change: the same bytes.
         ASSERT_TRUE(Dictionary_Write(back.get(), path.c_str()));
         EXPECT_EQ(readFile(path), bytes);
      }
   }
}

} // namespace
