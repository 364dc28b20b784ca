// The collaborator list: records through their lookup life, the invitation list's SIDs, owner and
// duplicate answers, connect notifications, removals, SID masking and the redraw order; the
// history file lands in a scratch directory and is read back through xmllint.

#include "collaboratorList.h"

#include "agentLogLines.h"
#include "clientInfo.h"
#include "fakeTrayUi.h"
#include "historyFileInt.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// What a record should be, by kind: pending (no answer yet), looked-up (answered without a
// usable account), valid.
enum class Kind { Pending, LookedUp, Valid };

// GoogleTest builds a new fixture object for each test, so the scratch directory and the captured
// log lines belong to one test alone. The collaborator list itself lives outside the fixture,
// which is why SetUp and TearDown open and close it around each test.
class CollaboratorListTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      historySetPathForTests(history().c_str());
      initCollaboratorList();
      collabResetClientInfo("");
   }
   void TearDown() override
   {
      // TearDown runs before the fixture's members are destroyed, so dir_ still exists while the
      // list is cleaned up.
      cleanupCollaboratorList();
      historySetPathForTests(nullptr);
   }
   std::string history() const { return dir_ / "history.xml"; }
   // Adds a record of the kind; valid ones get the SID and an address derived from the name.
   uint32_t add(const std::string &name, Kind kind, const std::string &sid = "")
   {
      // Takes the record through the same calls as a real lookup and stops where the kind asks.
      // The result is the record's identifier, or 0 when the name was refused; identifiers start
      // at 1, so 0 names no record.
      const std::optional<Collaborator> c = createCollaborator(name.c_str());
      EXPECT_TRUE(c) << name;
      if (!c) {
         return 0;
      }
      // LookedUp and Valid both pass here, so a valid record carries the looked-up flag as well;
      // the redraw test sees it as "v1 l1".
      if (kind != Kind::Pending) {
         EXPECT_TRUE(updateCollaboratorLookedupState(c->id));
      }
      if (kind == Kind::Valid) {
         const std::string email = name + "@example.test";
         EXPECT_TRUE(
             updateCollaboratorInfo(name.c_str(), email.c_str(), name.c_str(), sid.c_str(), c->id));
      }
      return c->id;
   }
   // The history's NAME texts, in file order, as xmllint reads them.
   std::string historyNames()
   {
      // Error output is folded into the result, so a missing or unreadable history shows xmllint's
      // message in the failed comparison instead of an empty text.
      return peerOutputTrimmed("xmllint --xpath '/ACCOUNTINFOLIST/ACCOUNTINFO/NAME/text()' " +
                               history() + " 2>&1");
   }
   ScratchDir dir_;
   AgentLogLines log_;
};

TEST_F(CollaboratorListTest, IdentifiersCountFromOneAndUninvitedNamesAreUnique)
{
   const std::optional<Collaborator> first = createCollaborator("ann");
   ASSERT_TRUE(first);
   EXPECT_EQ(1u, first->id);
   EXPECT_FALSE(first->valid || first->lookedUp || first->invited || first->connected);
   EXPECT_FALSE(createCollaborator("ann")) << "a second lookup of a pending name is refused";
   EXPECT_TRUE(log_.has("createCollaborator>collaborator(ann) has been in uninvied list"));
   // Two creations have now been refused, the repeated name and the null one. The identifier 2
   // checked at the end shows that neither used up a number.
   EXPECT_FALSE(createCollaborator(nullptr));

   // Once invited the name may be looked up again; identifiers are never reused.
   updateCollaboratorLookedupState(1);
   updateCollaboratorInfo("ann", "ann@x", "ann", "S-1-ann", 1);
   std::string sids;
   // The call does more than build the string: it marks the records it joins as invited, and that
   // frees the name "ann" for the next createCollaborator.
   getAllValidCollaborSids(&sids);
   EXPECT_EQ("S-1-ann", sids);
   const std::optional<Collaborator> again = createCollaborator("ann");
   ASSERT_TRUE(again);
   EXPECT_EQ(2u, again->id) << "refused names take no identifier";
}

// One starting list and what the first invitation makes of it. Records are numbered by position,
// whatever their kind, so in "valid pending valid" the second valid record is user3 with sid3, not
// sid2.
struct InviteCase {
   const char *what;
   std::vector<Kind> kinds;
   std::string sids;    // USERTOADD
   size_t recordsAfter; // records left in the list
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of InviteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const InviteCase &c, std::ostream *out)
{
   *out << c.what;
}

class InviteList : public CollaboratorListTest, public ::testing::WithParamInterface<InviteCase> {};

TEST_P(InviteList, JoinsTheValidSidsAndDropsTheRest)
{
   const InviteCase &c = GetParam();
   int n = 1;
   for (Kind kind : c.kinds) {
      add("user" + std::to_string(n), kind, "sid" + std::to_string(n));
      n++;
   }
   std::string sids;
   getAllValidCollaborSids(&sids);
   EXPECT_EQ(c.sids, sids);
   // Joined records stay in the list as valid and invited ones, so the valid count keeps them
   // while the uninvited count falls to 0.
   EXPECT_EQ(int(c.recordsAfter), countValidCollaborators());
   EXPECT_EQ(0, countUninvitedValid());
   // A second invitation finds nothing new.
   std::string second;
   getAllValidCollaborSids(&second);
   EXPECT_EQ("", second);
}

// The cases pin where the separator goes: it follows a valid record that has another record behind
// it, whether or not that one adds a SID. So "valid pending" gives "sid1;" with the separator at
// the end, while "pending valid" gives a plain "sid2".
INSTANTIATE_TEST_SUITE_P(
    Cases, InviteList,
    ::testing::Values(
        InviteCase{"empty", {}, "", 0},
        InviteCase{
            "valid pending valid", {Kind::Valid, Kind::Pending, Kind::Valid}, "sid1;sid3", 2},
        InviteCase{"valid pending", {Kind::Valid, Kind::Pending}, "sid1;", 1},
        InviteCase{"looked up only", {Kind::LookedUp}, "", 0},
        InviteCase{"pending valid", {Kind::Pending, Kind::Valid}, "sid2", 1},
        InviteCase{"three valid", {Kind::Valid, Kind::Valid, Kind::Valid}, "sid1;sid2;sid3", 3}),
    [](const auto &param) {
       // GoogleTest accepts only letters, digits and underscores in these names and wants them
       // unique, so "valid pending valid" becomes "valid_pending_valid".
       std::string name = param.param.what;
       for (char &ch : name) {
          // The cast matters because isalnum is undefined for negative values, which a plain char
          // can hold.
          ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
       }
       return name;
    });

TEST_F(CollaboratorListTest, LongInvitationListsAreSentWhole)
{
   // Twenty SIDs of 300 characters pass the 4096 bytes a fixed buffer would hold.
   std::string expected;
   for (int i = 0; i < 20; i++) {
      // The number runs from 1000 to 1019 and so keeps four digits, which makes each SID 296 + 4 =
      // 300 characters. With 19 separators the whole list is 20 * 300 + 19 = 6019 characters long.
      const std::string sid = std::string(296, 'S') + std::to_string(1000 + i);
      add("user" + std::to_string(i), Kind::Valid, sid);
      expected += (i > 0 ? ";" : "") + sid;
   }
   std::string sids;
   getAllValidCollaborSids(&sids);
   EXPECT_EQ(expected, sids);
}

TEST_F(CollaboratorListTest, AnInvitedSidDropsItsUninvitedCopies)
{
   add("ann", Kind::Valid, "S-1-ann");
   std::string sids;
   getAllValidCollaborSids(&sids);
   ASSERT_EQ("S-1-ann", sids);
   // The same account looked up again under another name, then invited again: the copy goes.
   add("ann2", Kind::Valid, "S-1-ann");
   // The second record is accepted here, unlike in TwoLookupsOfOneAccountKeepTheFirst, because the
   // first holder of the SID is already invited. Both count as valid until the next invitation
   // removes the copy.
   ASSERT_EQ(2, countValidCollaborators());
   sids.clear();
   getAllValidCollaborSids(&sids);
   EXPECT_EQ("", sids);
   EXPECT_EQ(1, countValidCollaborators());
}

TEST_F(CollaboratorListTest, TwoLookupsOfOneAccountKeepTheFirst)
{
   add("ann", Kind::Valid, "S-1-ann");
   const std::optional<Collaborator> second = createCollaborator("annie");
   ASSERT_TRUE(second);
   updateCollaboratorLookedupState(second->id);
   // Another uninvited record already holds this SID, so the answer is refused and the record it
   // was meant for is deleted. The log line shows the SID masked: the last four characters of
   // "S-1-ann" are "-ann", which after the "***-" gives "***--ann".
   EXPECT_FALSE(updateCollaboratorInfo("ann", "ann@x", "ann", "S-1-ann", second->id));
   EXPECT_TRUE(log_.has("updateCollaboratorInfo> user ***--ann has been in the uninvited list"));
   EXPECT_EQ(1, countValidCollaborators());
   // createCollaborator serves as a probe here: it refuses a name that an uninvited record still
   // holds and succeeds once that record is gone. The successful probe leaves a new pending
   // "annie" in the list.
   EXPECT_FALSE(createCollaborator("ann")) << "the first record is still there, uninvited";
   EXPECT_TRUE(createCollaborator("annie")) << "the duplicate record is gone";

   // A repeated answer for the record that already holds the SID keeps it.
   const std::optional<Collaborator> first = findCollaboratorBySid("S-1-ann");
   ASSERT_TRUE(first);
   // The duplicate check must not count the record against itself. A repeated answer acts as a
   // refresh, and the new address replaces the stored one.
   EXPECT_TRUE(updateCollaboratorInfo("ann", "ann@y", "ann", "S-1-ann", first->id));
   EXPECT_EQ("ann@y", findCollaboratorBySid("S-1-ann")->email.value_or(""));
}

TEST_F(CollaboratorListTest, AnswersWithoutAUsableSidChangeNothing)
{
   const uint32_t id = add("ann", Kind::LookedUp);
   EXPECT_FALSE(updateCollaboratorInfo("ann", "a@x", "ann", nullptr, id));
   // The text "null" is refused in the same way as a null pointer.
   EXPECT_FALSE(updateCollaboratorInfo("ann", "a@x", "ann", "null", id));
   // The only record has identifier 1, so this asks for 101, the number in the log line below.
   EXPECT_FALSE(updateCollaboratorInfo("ann", "a@x", "ann", "S-1", id + 100));
   EXPECT_TRUE(log_.has("updateCollaboratorInfo>Collaborator named 101 not exist"));
   EXPECT_EQ(0, countValidCollaborators());
   struct stat st;
   EXPECT_NE(0, stat(history().c_str(), &st)) << "no history written";
}

TEST_F(CollaboratorListTest, ValidAnswersAreRememberedAndTheOwnersOwnAccountIsForgotten)
{
   add("ann", Kind::Valid, "S-1-ann");
   add("bob", Kind::Valid, "S-1-bob");
   EXPECT_EQ("ann\nbob", historyNames());

   // The owner looks up their own account: it never becomes valid and leaves the history.
   BrokerUpdate owner;
   // The owner's SID is stored only after bob's first answer. Stored earlier, it would have kept
   // bob from becoming valid, and the history would hold no bob entry to remove.
   owner.userSid = "S-1-bob";
   collabStoreBrokerInfo(owner);
   const std::optional<Collaborator> self = createCollaborator("bob");
   ASSERT_FALSE(self) << "bob is still pending an invitation";
   std::string sids;
   // Inviting ann and bob ends bob's uninvited state, so the name can be looked up again.
   getAllValidCollaborSids(&sids);
   const std::optional<Collaborator> again = createCollaborator("bob");
   ASSERT_TRUE(again);
   updateCollaboratorLookedupState(again->id);
   // The answer counts as handled and returns true although the record does not become valid, so
   // the counts below are what tell this case from an ordinary one.
   EXPECT_TRUE(updateCollaboratorInfo("bob", "bob@x", "bob", "S-1-bob", again->id));
   EXPECT_EQ("ann", historyNames());
   EXPECT_EQ(2, countValidCollaborators()) << "ann and the invited bob, not the new record";
   EXPECT_EQ(0, countUninvitedValid());
}

TEST_F(CollaboratorListTest, ConnectChangesNotifyOnceWithTheStoredFlag)
{
   add("ann", Kind::Valid, "S-1-ann");
   // Drops whatever the hooks recorded while the record was being added, so the list below holds
   // only the state changes.
   fakeUiClear();
   // Three updates give two notifications: the middle one changes only the last argument and
   // leaves the connected flag as it was.
   EXPECT_TRUE(updateCollaboratorState("S-1-ann", true, false));
   EXPECT_TRUE(updateCollaboratorState("S-1-ann", true, true));
   EXPECT_TRUE(updateCollaboratorState("S-1-ann", false, false));
   EXPECT_EQ((std::vector<std::string>{"notify ann 1", "notify ann 0"}), fakeUiCalls());
   EXPECT_FALSE(updateCollaboratorState("S-1-nobody", true, true));
   EXPECT_FALSE(updateCollaboratorState(nullptr, true, true));
   EXPECT_TRUE(log_.has("updateCollaboratorState>Collaborator of sid ***-body not exist"));

   // With the connected flag and the last argument both true, ann becomes the record that
   // findControllingCollaborator returns.
   updateCollaboratorState("S-1-ann", true, true);
   const std::optional<Collaborator> holder = findControllingCollaborator();
   ASSERT_TRUE(holder);
   EXPECT_EQ("ann", holder->name);
}

TEST_F(CollaboratorListTest, RemovalsTakeTheRightRecords)
{
   add("ann", Kind::Valid, "S-1-ann");
   std::string sids;
   getAllValidCollaborSids(&sids); // ann invited
   // The name is free because the first ann is invited. Two records now share it, which is what
   // the removal by name has to tell apart.
   add("ann", Kind::Pending);
   add("bob", Kind::Pending);
   add("cy", Kind::Valid, "S-1-cy");

   EXPECT_TRUE(deleteCollaboratorByName("ann")) << "the pending ann, not the invited one";
   EXPECT_FALSE(deleteCollaboratorByName("ann"));
   EXPECT_TRUE(log_.has("deleteCollaboratorByName>Collaborator named ann not found"));
   EXPECT_TRUE(findCollaboratorBySid("S-1-ann"));

   removeUninvitedByName("bob");
   EXPECT_TRUE(createCollaborator("bob")) << "bob was removed";
   // With a null name the call is not limited to one record: cy goes although it is valid, because
   // it was never invited.
   removeUninvitedByName(nullptr);
   EXPECT_FALSE(findCollaboratorBySid("S-1-cy"));
   EXPECT_TRUE(findCollaboratorBySid("S-1-ann")) << "invited records stay";

   EXPECT_TRUE(deleteCollaboratorBySid("S-1-ann"));
   EXPECT_FALSE(deleteCollaboratorBySid("S-1-ann"));
   EXPECT_FALSE(deleteCollaboratorBySid(nullptr));
   EXPECT_EQ(0, countValidCollaborators());
}

TEST_F(CollaboratorListTest, RedrawWalksTheListInOrder)
{
   add("ann", Kind::Valid, "S-1-ann");
   add("bob", Kind::Pending);
   fakeUiClear();
   listAllCollaborators();
   EXPECT_EQ((std::vector<std::string>{"start", "bar ann v1 l1 i0 c0 a0", "bar bob v0 l0 i0 c0 a0",
                                       "end"}),
             fakeUiCalls());
   // A redraw of the emptied list still makes the start and end calls, with no bar between them.
   destroyCollaboratorList();
   fakeUiClear();
   listAllCollaborators();
   EXPECT_EQ((std::vector<std::string>{"start", "end"}), fakeUiCalls());
}

TEST_F(CollaboratorListTest, SidsAreMaskedToTheirLastFourCharacters)
{
   // Five characters is the shortest text that loses something: "abcde" becomes "bcde", while
   // texts of up to four characters come back whole. A null pointer gives the word NULL.
   const struct {
      const char *sid;
      const char *shown;
   } cases[] = {
       {"S-1-5-21-1004", "1004"}, {"abcde", "bcde"}, {"abcd", "abcd"}, {"abc", "abc"}, {"", ""},
       {nullptr, "NULL"}};
   for (const auto &c : cases) {
      EXPECT_EQ(c.shown, maskSid(c.sid)) << (c.sid ? c.sid : "null");
   }
   // The dump writes "***-" in front of what maskSid returns, so the log holds "***-1004" where
   // the table above has "1004".
   add("ann", Kind::Valid, "S-1-5-21-1004");
   dumpCollaborators();
   EXPECT_TRUE(log_.has("sid: ***-1004"));
   EXPECT_FALSE(log_.has("S-1-5-21-1004")) << "the whole SID is never logged";
}

} // namespace
