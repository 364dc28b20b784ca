// The real supportCtl against the python3 stand-in for the agent's IPC server
// (ipcTestServer.py, its --answer payloads answering the request), in a private mount namespace
// whose /var and /usr/share are overlays, so that the port, magic and key files are the test's.

#include "ipcServerPeer.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kRequest = "<admin><id>42</id><cmd>collectLogs</cmd></admin>";
const std::string kPortFile = "/var/velkor/ipc.port";

struct Outcome {
   std::string out; // standard output
   std::string err;
   int status;
   double seconds;
};

class SupportCtlTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/var", "/usr/share"}, &why)) {
         GTEST_SKIP() << why;
      }
      const std::string prepare =
          "mkdir -p /var/velkor/orbagent /usr/share/velkor && rm -f " + kPortFile;
      ASSERT_EQ(system(prepare.c_str()), 0);
   }

   // Runs supportCtl with the arguments (shell words) and, when given, a command before it
   // (shell words, a pipe into it or a user change).
   Outcome run(const std::string &args, const std::string &before = "")
   {
      const std::string errFile = scratch_ / "stderr";
      const auto start = Clock::now();
      std::string out = peerOutput(before + shellQuote(SUPPORT_CTL) + " " + args + " 2>" + errFile +
                                   "; echo \"rc=$?\"");
      Outcome outcome;
      outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const size_t rc = out.rfind("rc=");
      outcome.status = rc == std::string::npos ? -1 : std::stoi(out.substr(rc + 3));
      outcome.out = rc == std::string::npos ? out : out.substr(0, rc);
      std::ifstream in(errFile);
      outcome.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return outcome;
   }

   static std::string request(const std::string &text) { return "-i " + shellQuote(text); }

   ScratchDir scratch_;
   IpcServerPeer server_;
};

TEST_F(SupportCtlTest, PrintsTheAnswerToItsRequest)
{
   ASSERT_TRUE(server_.start({"--answer", HexOf("<id>4</id>short"), "--answer",
                              HexOf("<id>43</id><result>other</result>"), "--answer",
                              HexOf("<id>42</id><result>done</result>")}));
   const Outcome o = run(request(kRequest) + " -t 20");
   EXPECT_EQ(o.out, "<id>42</id><result>done</result>\n");
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_LT(o.seconds, 15.0);

   // The client information: "SupportCtl", identifier 0, heartbeat 60.
   ASSERT_EQ(server_.lines("clientinfo").size(), 1u);
   const std::string info = server_.lines("clientinfo")[0];
   const std::string name = HexOf(std::string("SupportCtl") + std::string(30, '\0'));
   EXPECT_NE(info.find(name + HexOf(std::string(8, '\0')) + "3c000000"), std::string::npos) << info;
   const auto data = server_.lines("data");
   ASSERT_EQ(data.size(), 1u);
   EXPECT_EQ(data[0].rfind("data " + std::to_string(kRequest.size()) + " ", 0), 0u) << data[0];
}

TEST_F(SupportCtlTest, AnswerTextEndsAtItsFirstNul)
{
   ASSERT_TRUE(server_.start({"--answer", HexOf(std::string("<id>4\0002</id>x", 13)), "--answer",
                              HexOf(std::string("<id>42</id>ab\0cd", 16))}));
   const Outcome o = run(request("<admin><id>42") + " " + request("</id></admin>") + " -t 20");
   EXPECT_EQ(o.out, "<id>42</id>ab\n");
   EXPECT_EQ(o.status, 0);
}

TEST_F(SupportCtlTest, AnswersToOtherRequestsAreIgnoredUntilTheTimeOut)
{
   ASSERT_TRUE(server_.start({"--answer", HexOf("<id>43</id><result>done</result>"), "--answer",
                              HexOf("<id>42</id"), "--answer", HexOf("<id>420</id>")}));
   const Outcome o = run(request(kRequest) + " -t 1");
   EXPECT_EQ(o.out, "<id>42</id>Failed to get ipc response\n");
   EXPECT_EQ(o.status, 1);
   EXPECT_GE(o.seconds, 0.9);
}

TEST_F(SupportCtlTest, TwoTimeOutArgumentsMakeOneNumber)
{
   // "-t 1 -t 5" is 15 seconds, not 6: the server never answers.
   ASSERT_TRUE(server_.start({}));
   const Outcome o = run(request(kRequest) + " -t 1 -t 5");
   EXPECT_EQ(o.out, "<id>42</id>Failed to get ipc response\n");
   EXPECT_EQ(o.status, 1);
   EXPECT_GE(o.seconds, 14.9);
   EXPECT_LT(o.seconds, 30.0);
}

TEST_F(SupportCtlTest, TimeOutZeroSendsTheRequestAndQuits)
{
   ASSERT_TRUE(server_.start({}));
   const std::string longest = "<admin><id>9</id>" + std::string(2048 - 17, 'x');
   const Outcome o = run(request(longest) + " -t 0");
   EXPECT_EQ(o.out, "");
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_LT(o.seconds, 10.0);
   // The request was written before the program ended.
   ASSERT_TRUE(server_.waitLines("data", 1, milliseconds(5000)));
   EXPECT_EQ(server_.lines("data")[0].rfind("data 2048 ", 0), 0u);
}

TEST_F(SupportCtlTest, NoServerToConnectTo)
{
   // No port file, then a port file naming a port that nobody listens on.
   EXPECT_EQ(run(request(kRequest)).out, "<id>42</id>Failed to connect to ipc server\n");
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(s, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&address), &length), 0);
   close(s);
   std::ofstream(kPortFile) << ntohs(address.sin_port);
   const Outcome o = run(request(kRequest) + " -t 3");
   EXPECT_EQ(o.out, "<id>42</id>Failed to connect to ipc server\n");
   EXPECT_EQ(o.status, 1);
}

TEST_F(SupportCtlTest, MalformedRequestsAndTimeOutsReachNoServer)
{
   ASSERT_TRUE(server_.start({}));
   const std::string args[] = {
       request("<admin><id>9</id>" + std::string(2049 - 17, 'x')),
       request("<admin><id>42<cmd/></admin>"),
       request("<admin> <id>42</id>"),
       "-t 5",
       request(kRequest) + " -t 2147483648",
   };
   for (const std::string &a : args) {
      const Outcome o = run(a);
      EXPECT_EQ(o.out, "") << a.substr(0, 60);
      EXPECT_EQ(o.status, 1) << a.substr(0, 60);
   }
   EXPECT_NE(run(request(kRequest) + " -t 1 -t 9999999999").err.find("beyond 2147483647"),
             std::string::npos);
   EXPECT_TRUE(server_.lines("clientinfo").empty());
}

TEST_F(SupportCtlTest, OtherUsersGiveTheMagicOnStandardInput)
{
   const std::string magic = "SupportMagicSupportMagicSupportMagic1234";
   ASSERT_TRUE(server_.start({"--magic", magic, "--answer", HexOf("<id>42</id>for nobody")}));
   const Outcome o =
       run(request(kRequest) + " -t 20",
           "printf '%s\\n' " + magic + " | setpriv --reuid=65534 --regid=65534 --clear-groups ");
   EXPECT_EQ(o.out, "<id>42</id>for nobody\n");
   EXPECT_EQ(o.status, 0) << o.err;
   ASSERT_EQ(server_.lines("clientinfo").size(), 1u);
   EXPECT_NE(server_.lines("clientinfo")[0].find(HexOf(magic)), std::string::npos);
}

} // namespace
