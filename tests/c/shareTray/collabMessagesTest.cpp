// The collaboration documents. Outgoing ones travel through the real IPC client to the python3
// stand-in server (in a private mount namespace with /var and /usr/share as overlays), which
// keeps each payload whole; python3's ElementTree and xmllint read them. Incoming ones go
// through parseXmlMsg as a table of cases, and through the server for a whole lookup.

#include "collabMessages.h"

#include "agentLogLines.h"
#include "clientInfo.h"
#include "collaboratorList.h"
#include "fakeTrayUi.h"
#include "historyFileInt.h"
#include "ipcClient.h"
#include "ipcServerPeer.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"
#include "scratchDir.h"
#include "trayProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using std::chrono::milliseconds;

std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

// What ElementTree sees of a document: the root and its children with their texts.
std::string elementTree(const std::string &path)
{
   return peerOutputTrimmed(
       "/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as ET\n"
       "r = ET.parse(sys.argv[1]).getroot()\n"
       "print(r.tag, [(c.tag, c.text or \"\") for c in r], len(list(r.iter())))' " +
       path + " 2>&1");
}

// The text with each empty element "<X></X>" written as "<X/>", as xmllint --format writes it.
std::string collapseEmpty(std::string text)
{
   size_t at;
   while ((at = text.find("></")) != std::string::npos) {
      const size_t open = text.rfind('<', at);
      const size_t close = text.find('>', at + 3);
      const std::string name = text.substr(open + 1, at - open - 1);
      if (close == std::string::npos || text.compare(at + 3, close - at - 3, name) != 0) {
         break;
      }
      text.replace(at, close - at + 1, "/>");
   }
   return text;
}

// Feeds one document to the message callback as the IPC client would.
void deliver(std::string xml)
{
   parseXmlMsg(&xml[0], unsigned(xml.size()), nullptr);
}

std::string validAccount(const std::string &name, const std::string &sid, int msgId)
{
   return "<VALIDACCOUNT><ACCOUNTINFO><NAME>" + name + "</NAME><EMAIL>" + name +
          "@example.test</EMAIL><ACCOUNT>" + name + "</ACCOUNT><SID>" + sid + "</SID><MSGID>" +
          std::to_string(msgId) + "</MSGID></ACCOUNTINFO></VALIDACCOUNT>";
}

class CollabMessagesTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      historySetPathForTests(history().c_str());
      initCollaboratorList();
      collabResetClientInfo("");
   }
   void TearDown() override
   {
      if (g_ipcData.recvThread != 0) {
         unregisterIpcService();
         waitServiceTerminate();
      }
      cleanupCollaboratorList();
      historySetPathForTests(nullptr);
   }
   std::string history() const { return dir_ / "history.xml"; }
   std::string received(size_t i) const
   {
      char name[16];
      snprintf(name, sizeof name, "recv-%04zu", i);
      return dir_ / name;
   }
   // Waits for the n-th document the server received (0 first) and answers its path.
   std::string document(size_t i)
   {
      const std::string path = received(i);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      struct stat st;
      while (stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end) {
         std::this_thread::sleep_for(milliseconds(10));
      }
      // The server writes the file in one call; wait until its size holds still.
      std::this_thread::sleep_for(milliseconds(20));
      return path;
   }
   // Has the server send the document to the tray.
   void serve(const std::string &name, const std::string &xml)
   {
      const std::string staged = dir_ / ("staged-" + name);
      std::ofstream(staged) << xml;
      ASSERT_EQ(0, rename(staged.c_str(), (dir_ / ("spool/" + name)).c_str()));
   }
   // True when the document is written as libxml2's indented dump: an XML declaration without
   // an encoding, two-space indentation (xmllint --format gives the same bytes) and no NUL.
   void expectDump(const std::string &path)
   {
      const std::string text = readFile(path);
      EXPECT_EQ(0u, text.rfind("<?xml version=\"1.0\"?>\n", 0)) << text;
      EXPECT_EQ(std::string::npos, text.find("encoding")) << text;
      EXPECT_EQ(std::string::npos, text.find('\0')) << "no terminating NUL is sent";
      EXPECT_EQ(peerOutput("xmllint --format " + path), collapseEmpty(text));
   }
   ScratchDir dir_;
   IpcServerPeer server_;
   AgentLogLines log_;
};

// The same with the server started and the tray's callbacks connected to it, as the program does.
class CollabLinkTest : public CollabMessagesTest {
 protected:
   void SetUp() override
   {
      CollabMessagesTest::SetUp();
      std::string why;
      if (!EnterPrivateSystemDirs({"/var", "/usr/share"}, &why)) {
         GTEST_SKIP() << why;
      }
      ASSERT_EQ(0, system("mkdir -p /var/velkor/orbagent /usr/share/velkor"));
      mkdir((dir_ / "spool").c_str(), 0755);
      ASSERT_TRUE(server_.start({"--record-dir", dir_.path(), "--spool", dir_ / "spool"}));
      ASSERT_TRUE(connectIpcServer(7, collabOnServerConnected, parseXmlMsg, nullptr,
                                   "SessionCollaboration", 0, nullptr));
   }
};

TEST_F(CollabLinkTest, OutgoingDocuments)
{
   EXPECT_EQ("GETCLIENTINFO [] 1", elementTree(document(0))) << "sent first, on connect";
   expectDump(document(0));

   const struct {
      const char *cmd;
      const char *arg;
      std::string tree; // {ID} stands for the current shadow identifier
   } cases[] = {
       {"lookup", "ann", "LOOKUPACCOUNT [('ACCOUNT', 'ann'), ('MSGID', '1')] 3"},
       {"lookup", "<b & \"c\">", "LOOKUPACCOUNT [('ACCOUNT', '<b & \"c\">'), ('MSGID', '2')] 3"},
       {"control", "S-1-x", "ALLOWINPUT [('SID', 'S-1-x'), ('ALLOW', 'true')] 3"},
       {"uncontrol", "S-1-x", "ALLOWINPUT [('SID', 'S-1-x'), ('ALLOW', 'false')] 3"},
       {"remove", "S-1-x", "REMOVEUSER [('SID', 'S-1-x')] 2"},
       {"invite", nullptr,
        "ADDCOLLABORATIVEUSERS [('USERTOADD', ''), ('SHADOWSESSIONID', "
        "'{ID}')] 3"},
       {"end", nullptr, "ENDCOLLABORATION [] 1"},
       {"getinfo", nullptr, "GETCLIENTINFO [] 1"},
   };
   size_t n = 1;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.cmd);
      collabMakeInviteLinks();
      const std::string shadow = collabGetShadowSessionId();
      handleCollaborationCmd(c.cmd, c.arg);
      std::string tree = c.tree;
      const size_t at = tree.find("{ID}");
      if (at != std::string::npos) {
         tree.replace(at, 4, shadow);
      }
      EXPECT_EQ(tree, elementTree(document(n)));
      expectDump(document(n));
      n++;
   }
   EXPECT_TRUE(log_.has("cmd lookup: Send Msg with length"));
   EXPECT_TRUE(log_.waitFor("send complete", milliseconds(5000), n));
}

TEST_F(CollabLinkTest, ALookupRoundTripMakesAValidInviteeAndRemembersIt)
{
   document(0);
   handleCollaborationCmd("lookup", "ann");
   EXPECT_EQ("LOOKUPACCOUNT [('ACCOUNT', 'ann'), ('MSGID', '1')] 3", elementTree(document(1)));
   fakeUiClear();
   serve("a", validAccount("Ann Example", "S-1-5-21-1004", 1));
   ASSERT_TRUE(log_.waitFor("Lookkup response", milliseconds(10000)));
   ASSERT_TRUE(log_.waitFor("show all the collaborators", milliseconds(10000), 2));
   EXPECT_TRUE(log_.has("sid ***-1004"));
   EXPECT_EQ("Ann Example", peerOutputTrimmed("xmllint --xpath 'string(//NAME)' " + history()));

   // Invited, the SID goes out with the shadow identifier of the links.
   handleCollaborationCmd("invite", nullptr);
   EXPECT_EQ("ADDCOLLABORATIVEUSERS [('USERTOADD', 'S-1-5-21-1004'), ('SHADOWSESSIONID', '" +
                 collabGetShadowSessionId() + "')] 3",
             elementTree(document(2)));
}

TEST_F(CollabLinkTest, RefusedCommandsSendNothing)
{
   document(0);
   handleCollaborationCmd("lookup", "ann");
   handleCollaborationCmd("lookup", "ann"); // still pending: refused
   EXPECT_TRUE(log_.has("can't create collaborator"));
   deliver(validAccount("ann", "S-1-ann", 1));
   std::string sids;
   getAllValidCollaborSids(&sids);
   updateCollaboratorState("S-1-ann", true, true);
   handleCollaborationCmd("control", "S-1-bob"); // ann holds input: refused
   EXPECT_TRUE(log_.has("Error: can't allow control."));
   handleCollaborationCmd("frobnicate", nullptr);
   EXPECT_TRUE(log_.has("Unknown cmd frobnicate"));
   handleCollaborationCmd("getinfo", nullptr);
   EXPECT_EQ("LOOKUPACCOUNT [('ACCOUNT', 'ann'), ('MSGID', '1')] 3", elementTree(document(1)));
   EXPECT_EQ("GETCLIENTINFO [] 1", elementTree(document(2))) << "nothing came in between";

   // "control" records the flag for a known SID only; the document goes out either way.
   updateCollaboratorState("S-1-ann", true, false);
   handleCollaborationCmd("control", "S-1-ann");
   EXPECT_TRUE(findControllingCollaborator());
   handleCollaborationCmd("uncontrol", "S-1-ann");
   EXPECT_FALSE(findControllingCollaborator());
   EXPECT_EQ("ALLOWINPUT [('SID', 'S-1-ann'), ('ALLOW', 'true')] 3", elementTree(document(3)));
   EXPECT_EQ("ALLOWINPUT [('SID', 'S-1-ann'), ('ALLOW', 'false')] 3", elementTree(document(4)));
}

TEST_F(CollabMessagesTest, EndForgetsEveryoneAndDrawsANewShadowId)
{
   deliver("<CLIENTINFO><BROKER_URL>broker.test</BROKER_URL></CLIENTINFO>");
   const std::string first = collabGetShadowSessionId();
   handleCollaborationCmd("lookup", "ann"); // not connected: the send fails, the record stays
   EXPECT_TRUE(log_.has("Failed to send message(lookup) to server"));
   fakeUiClear();
   handleCollaborationCmd("end", nullptr);
   handleCollaborationCmd("list", nullptr);
   EXPECT_EQ((std::vector<std::string>{"start", "end"}), fakeUiCalls());
   EXPECT_NE(first, collabGetShadowSessionId());
   EXPECT_NE(std::string::npos, collabGetClientLink().find(collabGetShadowSessionId()));
}

struct IncomingCase {
   const char *what;
   std::vector<std::string> before; // documents delivered first, after a lookup of "ann"
   std::string document;
   std::vector<std::string> ui;   // the fake windows' calls for the document
   std::vector<std::string> logs; // lines that must appear
};

void PrintTo(const IncomingCase &c, std::ostream *out)
{
   *out << c.what;
}

class Incoming : public CollabMessagesTest, public ::testing::WithParamInterface<IncomingCase> {};

const std::string kAnnPending = "bar ann v0 l0 i0 c0 a0";

TEST_P(Incoming, UpdatesTheListAsTheDocumentSays)
{
   const IncomingCase &c = GetParam();
   ASSERT_TRUE(createCollaborator("ann"));
   for (const std::string &doc : c.before) {
      deliver(doc);
   }
   fakeUiClear();
   log_.clear();
   deliver(c.document);
   EXPECT_EQ(c.ui, fakeUiCalls());
   for (const std::string &line : c.logs) {
      EXPECT_TRUE(log_.has(line)) << line << "\n" << log_.text();
   }
}

const std::string kAnnValid = validAccount("ann", "S-1-ann", 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, Incoming,
    ::testing::Values(
        IncomingCase{
            "valid", {}, kAnnValid, {"start", "bar ann v1 l1 i0 c0 a0", "end"}, {"sid ***--ann"}},
        IncomingCase{"name without sid",
                     {},
                     "<VALIDACCOUNT><ACCOUNTINFO><NAME>ann</NAME><MSGID>1</MSGID></ACCOUNTINFO>"
                     "</VALIDACCOUNT>",
                     {"start", "bar ann v0 l1 i0 c0 a0", "end"},
                     {"Account Info Error"}},
        IncomingCase{"sid null",
                     {},
                     "<VALIDACCOUNT><ACCOUNTINFO><NAME>ann</NAME><SID>null</SID><MSGID>1</MSGID>"
                     "</ACCOUNTINFO></VALIDACCOUNT>",
                     {"start", "bar ann v0 l1 i0 c0 a0", "end"},
                     {}},
        IncomingCase{"no child", {}, "<VALIDACCOUNT/>", {}, {"Account not exist"}},
        IncomingCase{"other first child",
                     {},
                     "<VALIDACCOUNT><OTHER/><ACCOUNTINFO><NAME>ann</NAME></ACCOUNTINFO>"
                     "</VALIDACCOUNT>",
                     {"start", kAnnPending, "end"},
                     {"Account Info Error", "Collaborator named 0 not exist"}},
        IncomingCase{"empty account info",
                     {},
                     "<VALIDACCOUNT><ACCOUNTINFO>text</ACCOUNTINFO>"
                     "</VALIDACCOUNT>",
                     {"start", kAnnPending, "end"},
                     {"Account Info Error"}},
        IncomingCase{"unknown message id",
                     {},
                     validAccount("ann", "S-1-ann", 99),
                     {"start", kAnnPending, "end"},
                     {"updateCollaboratorLookedupState>Collaborator named 99 not exist"}},
        IncomingCase{"message id with letters",
                     {},
                     "<VALIDACCOUNT><ACCOUNTINFO><NAME>ann</NAME><SID>S</SID><MSGID>1x</MSGID>"
                     "</ACCOUNTINFO></VALIDACCOUNT>",
                     {"start", kAnnPending, "end"},
                     {"Collaborator named 0 not exist"}},
        IncomingCase{"repeated and escaped children",
                     {},
                     "<VALIDACCOUNT><ACCOUNTINFO><NAME>first</NAME><NAME>a&amp;b</NAME>"
                     "<SID>S1</SID><MSGID>1</MSGID><EXTRA>x</EXTRA></ACCOUNTINFO></VALIDACCOUNT>",
                     {"start", "bar a&b v1 l1 i0 c0 a0", "end"},
                     {"sid ***-  S1"}},
        IncomingCase{"connected in capitals",
                     {kAnnValid},
                     "<UPDATECOLLABORATORS><SID>S-1-ann</SID><CONNECTED>TRUE</CONNECTED>"
                     "<ALLOWINPUT>true</ALLOWINPUT></UPDATECOLLABORATORS>",
                     {"start", "bar ann v1 l1 i0 c0 a1", "end"},
                     {"connected 0,allowInput 1"}},
        IncomingCase{"joined",
                     {kAnnValid},
                     "<UPDATECOLLABORATORS><SID>S-1-ann</SID><CONNECTED>true</CONNECTED>"
                     "</UPDATECOLLABORATORS>",
                     {"notify ann 1", "start", "bar ann v1 l1 i0 c1 a0", "end"},
                     {}},
        IncomingCase{"update without sid",
                     {kAnnValid},
                     "<UPDATECOLLABORATORS><CONNECTED>true</CONNECTED></UPDATECOLLABORATORS>",
                     {},
                     {"Update Collaborators Info Error"}},
        IncomingCase{"update of an unknown sid",
                     {kAnnValid},
                     "<UPDATECOLLABORATORS><SID>S-9</SID></UPDATECOLLABORATORS>",
                     {"start", "bar ann v1 l1 i0 c0 a0", "end"},
                     {"not exist, unable to update"}},
        IncomingCase{"client info",
                     {},
                     "<CLIENTINFO><BROKER_USERNAME>owner</BROKER_USERNAME><BROKER_URL>b.test"
                     "</BROKER_URL><BROKER_USERSID>S-1-owner</BROKER_USERSID></CLIENTINFO>",
                     {},
                     {"Get broker ip: b.test, logon user name owner", "Shadow Session Id is"}},
        IncomingCase{"owner's own account",
                     {"<CLIENTINFO><BROKER_USERSID>S-1-ann</BROKER_USERSID>"
                      "</CLIENTINFO>"},
                     kAnnValid,
                     {"start", "bar ann v0 l1 i0 c0 a0", "end"},
                     {}},
        IncomingCase{"unknown root", {}, "<HELLO><SID>x</SID></HELLO>", {}, {}},
        IncomingCase{"lower-case root", {}, "<validaccount/>", {}, {}},
        IncomingCase{"not xml", {}, "VALIDACCOUNT", {}, {"Can't parse message"}},
        IncomingCase{"cut document",
                     {},
                     "<VALIDACCOUNT><ACCOUNTINFO><NAME>ann",
                     {},
                     {"Can't parse message"}},
        IncomingCase{"document type",
                     {},
                     "<!DOCTYPE V [<!ENTITY n \"ann\">]><VALIDACCOUNT><ACCOUNTINFO><NAME>&n;"
                     "</NAME><SID>S</SID><MSGID>1</MSGID></ACCOUNTINFO></VALIDACCOUNT>",
                     {},
                     {"Can't parse message"}}),
    [](const auto &param) {
       std::string name = param.param.what;
       for (char &ch : name) {
          ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
       }
       return name;
    });

TEST_F(CollabMessagesTest, ClientInfoKeepsAnEarlierPodAndRebuildsTheLinks)
{
   deliver("<CLIENTINFO><BROKER_URL>b.test</BROKER_URL><HOST_POD_ID>pod1</HOST_POD_ID>"
           "</CLIENTINFO>");
   const std::string first = collabGetShadowSessionId();
   deliver("<CLIENTINFO><BROKER_URL>c.test</BROKER_URL></CLIENTINFO>");
   EXPECT_TRUE(log_.has("Get broker ip: c.test, logon user name , hostPodId pod1"));
   EXPECT_NE(first, collabGetShadowSessionId());
   EXPECT_EQ("https://c.test/portal/webclient/index.html?collabSessionId=pod1" +
                 collabGetShadowSessionId(),
             collabGetWebLink());
}

TEST_F(CollabMessagesTest, AnUnknownRootLeavesNoLogLine)
{
   deliver("<SOMETHINGELSE/>");
   const auto lines = log_.lines();
   ASSERT_EQ(1u, lines.size()) << log_.text();
   EXPECT_NE(std::string::npos, lines[0].second.find("Get len 16, clientData")) << log_.text();
}

} // namespace

namespace {

TEST_F(CollabMessagesTest, TheConsoleFrontEndPrintsAndRunsItsWords)
{
   const struct {
      const char *word;
      const char *account;
      const char *printed;
   } cases[] = {
       {"lookup", "ann", "- Looking up account: ann\n"},
       {"list", nullptr, "- Listing all collaborators.\n"},
       {"allowInput", "S-1", "- Give control to account: S-1\n"},
       {"deleteUninvited", nullptr, "- Deleting uninvited accounts.\n"},
       {"bogus", nullptr, "- Unknown command: bogus\n"},
   };
   for (const auto &c : cases) {
      testing::internal::CaptureStdout();
      collabDebugCommand(c.word, c.account);
      EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
   }
   // lookup made ann, deleteUninvited dropped her again.
   fakeUiClear();
   listAllCollaborators();
   EXPECT_EQ((std::vector<std::string>{"start", "end"}), fakeUiCalls());

   testing::internal::CaptureStdout();
   collabDebugCommand("help", nullptr);
   const std::string help = testing::internal::GetCapturedStdout();
   EXPECT_EQ(0u, help.rfind("- Printing help.\nUsage:\nlookup <account-name>", 0)) << help;
   EXPECT_NE(std::string::npos, help.find("exit                         <-- exit collaboration "
                                          "environment\n"));
}

} // namespace
