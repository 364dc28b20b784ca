// The message service: pending messages, catalogs and their argument checks, configured answers,
// posts, questions, hints, progress and size texts.

#include "msg.h"
#include "../file/scratchDir.h"
#include "file.h"
#include "fileLock.h"
#include "preference.h"
#include "preferenceInt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// Runs the message service through its public calls: texts are formatted, queued and read back,
// catalogs replace default texts, and questions, posts and hints are settled by a callback table
// or by the configuration. Tests that need files build a small tree in a ScratchDir and point the
// catalog directory or the preference root at it. The configuration is written before
// Preference_Init reads it, and Preference_Exit ends those tests. Heap texts go through take,
// which copies and frees them and shows a null pointer as "<null>".
std::string take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

TEST(MsgTest, PendingMessagesOldestFirst)
{
   // With nothing pending the result is an empty string, not null.
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "");
   Msg_Append("@&!*@*@(test.a)A %d", 1);
   Msg_Append("plain B");
   EXPECT_TRUE(Msg_Present());
   // This call leaves the messages pending, so the resetting call after it returns the same text
   // again.
   EXPECT_STREQ(Msg_GetMessages(), "A 1\nplain B\n");
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "A 1\nplain B\n");
   EXPECT_FALSE(Msg_Present());

   MsgList *list = nullptr;
   MsgList_Append(&list, "@&!*@*@(test.a)A");
   MsgList_Append(&list, "@&!*@*@(test.b)B");
   // The list holds B before A, yet the pending text reads A then B. The service does not take the
   // list over, so the test frees it.
   Msg_AppendMsgList(list);
   MsgList_Free(list);
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "A\nB\n");
}

TEST(MsgTest, ButtonTexts)
{
   EXPECT_EQ(take(Msg_GetString("@&!*@*@(button.yes)_Yes")), "_Yes");
   EXPECT_EQ(take(Msg_GetPlainButtonText("@&!*@*@(button.yes)_Yes")), "Yes");
   // A single underscore is dropped, while a doubled one stands for one real underscore.
   EXPECT_EQ(take(Msg_GetPlainButtonText("@&!*@*@(button.x)a__b")), "a_b");
   for (const char *answer : {"yes", "YES", "_yes"}) {
      // The result follows strcmp in that 0 means a match. Letter case and the underscore mark do
      // not count.
      EXPECT_EQ(Msg_CompareAnswer(Msg_YesNoButtons, 0, answer), 0) << answer;
   }
   EXPECT_NE(Msg_CompareAnswer(Msg_YesNoButtons, 1, "yes"), 0);
}

TEST(MsgTest, SizesAndScaledProgress)
{
   // Units step by 1024 and a zero decimal is dropped: 1536 / 1024 gives 1.5 KB, while 1049000 /
   // 1048576 is about 1.0004 and shows as 1 MB.
   const std::pair<uint64_t, const char *> cases[] = {
       {0, "0 bytes"},   {1, "1 byte"},     {1023, "1023 bytes"}, {1024, "1 KB"},
       {1536, "1.5 KB"}, {1048576, "1 MB"}, {1049000, "1 MB"},    {3ULL << 40, "3 TB"},
   };
   for (const auto &[size, text] : cases) {
      EXPECT_EQ(take(Msg_FormatSizeInBytes(size)), text) << size;
   }
   // The callback must convert to a plain function pointer, so the lambda cannot capture; a static
   // variable carries the value out.
   static int reported;
   MsgCallbackTable cb{};
   cb.progress = [](const char *, const char *, int percent, bool) {
      reported = percent;
      return 0;
   };
   Msg_SetCallback(&cb);
   Msg_ProgressScaled(50, 1, 4, false);
   // Half of step 1, counted from 0, out of 4 is (100 * 1 + 50) / 4 = 37.5, which is cut to 37.
   EXPECT_EQ(reported, 37);
}

class MsgCatalogTest : public ::testing::Test {
 protected:
   // Creates the parent directories and then replaces the file's content. ASSERT_EQ needs a void
   // function and leaves only this helper, not the calling test.
   void write(const std::string &path, const std::string &text)
   {
      std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
      ASSERT_EQ(system(cmd.c_str()), 0);
      std::ofstream(path) << text;
   }
   ScratchDir scratch;
};

TEST_F(MsgCatalogTest, CatalogTextsAndMismatchedArguments)
{
   // The layout is messages/<locale>/<name>.vlkmsg below the given directory. The first entry
   // reorders the arguments, the second reads an integer as a string, the third uses %n, and the
   // fourth names an argument the default text does not have.
   write(scratch / "messages/de/prog.vlkmsg", "test.swap = \"%2$s vor %1$s\"\n"
                                              "test.bad = \"Zahl %s\"\n"
                                              "test.write = \"boom %n\"\n"
                                              "test.extra = \"%1$d %2$d\"\n");
   Msg_SetLocaleEx("de", "prog", scratch.path().c_str());
   EXPECT_EQ(take(Msg_GetLocale()), "de");
   // Positions in the catalog text count the default text's arguments, so a and b come out
   // swapped.
   EXPECT_EQ(take(Msg_Format("@&!*@*@(test.swap)%s before %s", "a", "b")), "b vor a");
   // Texts whose arguments do not fit the default text's are not used.
   EXPECT_EQ(take(Msg_Format("@&!*@*@(test.bad)Number %d", 5)), "Number 5");
   EXPECT_EQ(take(Msg_Format("@&!*@*@(test.write)Write %d", 5)), "Write 5");
   EXPECT_EQ(take(Msg_Format("@&!*@*@(test.extra)One %d", 5)), "One 5");
   // Appending a message applies the same argument check as Msg_Format.
   Msg_Append("@&!*@*@(test.bad)Number %d", 6);
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "Number 6\n");

   // A missing catalog keeps the earlier one.
   Msg_SetLocaleEx("fr", "prog", scratch.path().c_str());
   EXPECT_EQ(take(Msg_GetLocale()), "de");
   // A null locale drops the current one, after which Msg_GetLocale returns null.
   Msg_SetLocaleEx(nullptr, "prog", nullptr);
   EXPECT_EQ(take(Msg_GetLocale()), "<null>");
}

TEST_F(MsgCatalogTest, CatalogNamesCannotLeaveTheTree)
{
   write(scratch / "evil.vlkmsg", "test.swap = \"owned\"\n");
   write(scratch / "messages/de/ok.vlkmsg", "test.swap = \"fine\"\n");
   Msg_SetLocaleEx("..", "evil", (scratch / "messages").c_str());
   // Joined as it stands, this name would give messages/de/../../evil.vlkmsg, which is the file
   // written in the scratch root, so the refusal has to come from the name and not from a missing
   // file.
   Msg_SetLocaleEx("de", "../../evil", scratch.path().c_str());
   EXPECT_EQ(take(Msg_GetLocale()), "<null>");
   EXPECT_EQ(take(Msg_Format("@&!*@*@(test.swap)%s", "x")), "x");
}

TEST_F(MsgCatalogTest, CatalogFromLibdirOfHostDefaults)
{
   PreferenceSetRoot(scratch.path().c_str());
   // The libdir value is itself looked up below the preference root, so /lib/v means lib/v inside
   // the scratch directory.
   write(scratch / "etc/velkor/config", "libdir = \"/lib/v\"\n");
   write(scratch / "lib/v/messages/de/prog.vlkmsg", "test.hello = \"Hallo\"\n");
   Preference_Init();
   Msg_SetLocale("de", "prog");
   EXPECT_EQ(take(Msg_GetString("@&!*@*@(test.hello)Hello")), "Hallo");
   Preference_Exit();
}

TEST_F(MsgCatalogTest, ConfiguredAndAutomaticAnswers)
{
   PreferenceSetRoot(scratch.path().c_str());
   // The key is "answer." followed by the message identifier, and the value is the button's text.
   write(scratch / "etc/velkor/config", "answer.test.q = \"cancel\"\nmsg.noOK = TRUE\n");
   Preference_Init();
   static int calls;
   MsgCallbackTable cb{};
   cb.question = [](char const *const *, int, const char *, const char *) {
      calls++;
      return 0;
   };
   // Questions add 1 and posts add 100, so one counter tells which callback ran.
   cb.post = [](MsgSeverity, const char *, const char *) { calls += 100; };
   Msg_SetCallback(&cb);
   // "cancel" matches button 1, which wins over the default 0, and the question callback is not
   // called.
   EXPECT_EQ(Msg_Question(Msg_OKCancelButtons, 0, "@&!*@*@(test.q)Go on?"), 1u);
   EXPECT_EQ(calls, 0);
   // With msg.noOK set, a warning does not reach the post callback, but the error below still
   // does.
   Msg_Post(MSG_WARNING, "@&!*@*@(test.w)warned");
   EXPECT_EQ(calls, 0);
   Msg_Post(MSG_ERROR, "@&!*@*@(test.e)failed");
   EXPECT_EQ(calls, 100);
   EXPECT_EQ(Msg_Hint(true, HINT_OK, "@&!*@*@(test.h)hint"), HINT_NOT_SHOWN);
   Preference_Exit();
}

TEST(MsgTest, QuestionWithInvalidRepliesUsesTheDefault)
{
   static int calls;
   MsgCallbackTable cb{};
   cb.question = [](char const *const *, int, const char *, const char *) {
      calls++;
      // OK and Cancel have the indexes 0 and 1, so 2 is not a valid reply. The question is put
      // twice before the default is returned.
      return 2;
   };
   Msg_SetThreadCallback(&cb);
   EXPECT_EQ(Msg_Question(Msg_OKCancelButtons, 1, "@&!*@*@(test.q)Sure?"), 1u);
   EXPECT_EQ(calls, 2);
}

TEST(MsgTest, FileFailuresBecomeMessages)
{
   ScratchDir scratch;
   MsgList *msgs = nullptr;
   std::string f = scratch / "f";
   FileLockToken *t = FileLock_Lock(f.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(t, nullptr);
   int err = 0;
   // The token t still holds the lock, so this attempt returns null and leaves its reason in msgs.
   // The 11 in the expected text is EAGAIN on Linux.
   EXPECT_EQ(FileLock_Lock(f.c_str(), false, 0, &err, &msgs), nullptr);
   char *text = MsgList_ToEnglishString(msgs);
   EXPECT_EQ(std::string(text),
             "A file locking error (11) has occurred: " + std::string(strerror(EAGAIN)) + ".\n");
   free(text);
   MsgList_Free(msgs);
   FileLock_Unlock(t, nullptr, nullptr);
}

TEST(MsgTest, ConsoleQuestionEndsWithItsInput)
{
   // Standard input at its end: the console question answers with the default.
   ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
   EXPECT_EQ(Msg_Question(Msg_YesNoButtons, 1, "@&!*@*@(test.q)Really?"), 1u);
}

} // namespace
