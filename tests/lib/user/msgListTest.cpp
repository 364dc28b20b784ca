// Message lists: order, literal messages, copies, splicing and the English text.

#include "msgList.h"

#include "err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// For formats that do not match their arguments on purpose: the pointer carries no format check.
MsgList *(*const uncheckedCreate)(const char *, ...) = MsgList_Create;

// Turns the list into a value the tests can compare and frees the C text at once. A null text
// becomes "<null>", so it can't be mistaken for an empty one.
std::string english(const MsgList *list)
{
   char *text = MsgList_ToEnglishString(list);
   std::string s = text != nullptr ? text : "<null>";
   free(text);
   return s;
}

TEST(MsgList, NewestFirstAndTheOldestIdentifier)
{
   MsgList *list = nullptr;
   MsgList_Append(&list, "@&!*@*@(msg.a)first %d", 1);
   MsgList_Append(&list, "@&!*@*@(msg.b)second %2$s %1$s\n", "x", "y");
   ASSERT_TRUE(MsgList_Present(list));
   // The head of the list is the newest message, while MsgList_GetMsgID answers with the oldest
   // one, so the two identifiers differ here.
   EXPECT_STREQ(list->id, "msg.b");
   EXPECT_STREQ(MsgList_GetMsgID(list), "msg.a");
   // The positions %2$s %1$s turn x, y into "y x". A message without a final newline gets one, and
   // msg.b's own newline is not doubled.
   EXPECT_EQ(english(list), "second y x\nfirst 1\n");
   MsgList_Free(list);
   EXPECT_FALSE(MsgList_Present(nullptr));
   EXPECT_EQ(MsgList_GetMsgID(nullptr), nullptr);
   EXPECT_EQ(MsgList_ToEnglishString(nullptr), nullptr);
}

TEST(MsgList, PlainTextIsCarriedLiterally)
{
   struct Case {
      const char *text;
      const char *id;
      const char *shown;
   } cases[] = {
       {"50% done %s", "msg.literal", "50% done %s\n"},
       {"ends in %", "msg.literal", "ends in %\n"},
       {"@&!*@*@(no close paren", "msg.literal", "@&!*@*@(no close paren\n"},
       {"@&!*@*@(msg.kept)100%% sure", "msg.kept", "100% sure\n"},
   };
   // Without a complete "@&!*@*@(id)" prefix the text gets the identifier msg.literal and keeps
   // its percent signs. The last row has the prefix, so it is read as a format and 100%% shrinks
   // to 100%.
   for (const Case &c : cases) {
      MsgList *list = MsgList_CreateStr(c.text);
      EXPECT_STREQ(list->id, c.id) << c.text;
      EXPECT_EQ(english(list), c.shown) << c.text;
      MsgList_Free(list);
   }
   // A format that is not in message form is not read with the caller's arguments.
   MsgList *list = uncheckedCreate("plain %s %d");
   EXPECT_EQ(english(list), "plain %s %d\n");
   MsgList_Free(list);
}

TEST(MsgList, NullAddressesAndSplicing)
{
   MsgList_Append(nullptr, "@&!*@*@(msg.x)ignored %s", "a");
   MsgList_AppendStr(nullptr, "ignored");
   MsgList_AppendMsgList(nullptr, MsgList_Create("@&!*@*@(msg.freed)freed")); // no leak

   MsgList *list = MsgList_Create("@&!*@*@(msg.old)old");
   MsgList *more = MsgList_Create("@&!*@*@(msg.m1)m1");
   MsgList_Append(&more, "@&!*@*@(msg.m2)m2");
   // All of more goes in front of list in its own order. Its nodes belong to list from here on, so
   // more is not freed separately.
   MsgList_AppendMsgList(&list, more);
   EXPECT_EQ(english(list), "m2\nm1\nold\n");
   EXPECT_STREQ(MsgList_GetMsgID(list), "msg.old");
   MsgList_AppendMsgList(&list, nullptr);

   MsgList *copy = MsgList_Copy(list);
   // Freeing the original first shows that the copy shares no storage with it.
   MsgList_Free(list);
   EXPECT_EQ(english(copy), "m2\nm1\nold\n");
   MsgList_Free(copy);
   EXPECT_EQ(MsgList_Copy(nullptr), nullptr);
}

TEST(MsgList, ErrorTextsKeepTheirNumber)
{
   MsgList *list = MsgList_Create("@&!*@*@(msg.io)open failed: %s", Err_Errno2String(ENOENT));
   ASSERT_EQ(list->numArgs, 1);
   // The argument made by Err_Errno2String is stored with its error number and not as a plain
   // string, and copying the list keeps that kind.
   EXPECT_EQ(list->args[0].kind, MsgFmtKindErrno);
   EXPECT_EQ(list->args[0].errorNumber, static_cast<uint32_t>(ENOENT));
   MsgList *copy = MsgList_Copy(list);
   EXPECT_EQ(copy->args[0].kind, MsgFmtKindErrno);
   EXPECT_EQ(english(copy), std::string("open failed: ") + strerror(ENOENT) + "\n");
   MsgList_Free(copy);
   MsgList_Free(list);
}

TEST(MsgListDeathTest, ArgumentsThatDoNotFitStopTheProcess)
{
   // Both conversions name argument 1, once as a string and once as an integer, and one argument
   // cannot be both.
   EXPECT_DEATH(uncheckedCreate("@&!*@*@(msg.bad)%1$s %1$d", "a"),
                "MsgList_VAppend error: MsgFmtGetArg1: incompatible specifiers");
}

} // namespace
