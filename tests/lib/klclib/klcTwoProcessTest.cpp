// Two processes, one session: a forked agent echoes every message of the channels it accepts;
// the client sends, checks the echoes byte for byte and closes. Over a socketpair, and over
// loopback TCP while tshark captures the traffic for an independent dissector.

#include "klcCapture.h"
#include "klcSessionEnv.h"
#include "peerCommand.h"
#include "sha1.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

constexpr int32_t kSessionId = 21;
const std::vector<size_t> kSizes = {1, 1000, 65535, 65536, 65537, 1u << 20, 16u << 20};
// Smaller on the captured connection so that the capture keeps every packet.
const std::vector<size_t> kCapturedSizes = {1, 1000, 65535, 65536, 65537, 300000};

// The agent of the child process: exit status 0 when the session ran and ended by the peer.
int runAgent(int fd)
{
   // Both tests fork before runClient calls Poll_InitDefault, so each process sets up its own poll
   // loop instead of sharing one across the fork.
   Poll_InitDefault();
   KlcSide side;
   side.echo = true;
   KlcInstanceBe be = KlcRuntimePoll::be();
   if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "agent", &be, nullptr, &side.instance) != 0) {
      // Every failing stage returns its own status (10 to 14 here, 20 for a failed connect in the
      // TCP test), so the status tells the parent how far the agent got.
      return 10;
   }
   side.transport = std::make_unique<KlcSocketTransport>(fd);
   KlcListenerEvents lev = KlcSide::listenerEvents();
   // The listener is active before the session starts, so a channel open from the client finds a
   // match for "echo*" as soon as it arrives.
   if (KLCLIB_CreateListenerInstance(side.instance, 0, kSessionId, "echo*", &lev, &side,
                                     &side.listener) != 0 ||
       KLCLIB_ActivateListener(side.listener) != 0) {
      return 11;
   }
   KlcTransportBe tbe = side.transport->be(KLC_TRANSPORT_BE_AGENT_SIDE);
   KlcSessionEvents sev = KlcSide::sessionEvents();
   if (KLCLIB_OpenSession(side.instance, &tbe, kSessionId, 0, &sev, &side, {}, &side.session) !=
           0 ||
       KLCLIB_StartSession(side.session) != 0) {
      return 12;
   }
   // The agent has no goal of its own: it echoes until the session reports something. The client's
   // close arrives through the same error callback as a real failure, so the wait ends for both.
   if (!KlcRuntimePoll::loopUntil([&] { return !side.errors.empty(); }, 120000)) {
      return 13;
   }
   // The whole vector is compared: exactly one error, and it must be KLC_STATUS_CLOSED. A second
   // error after the close also yields 14.
   int status = side.errors == std::vector<uint32_t>{KLC_STATUS_CLOSED} ? 0 : 14;
   if (status != 0) {
      for (uint32_t e : side.errors) {
         fprintf(stderr, "agent session error %u\n", e);
      }
      fprintf(stderr, "agent transport: %s\n", side.transport->failures().c_str());
   }
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(side.session, &p);
   // The close needs turns of the poll loop to be worked off, and the transport has to outlive
   // them. Hence the order: close the session, run the loop, close the listener, drop the
   // transport, then uninit.
   for (int i = 0; i < 10; i++) {
      KlcRuntimePoll::pass(1000);
   }
   KLCLIB_CloseListener(side.listener);
   side.transport.reset();
   KLCLIB_Uninit(side.instance);
   return status;
}

// Running tally of what was sent on one channel. The digest covers all its messages joined in send
// order, so it does not depend on how they are cut into chunks. VLK_SHA1Init must run before the
// first update.
struct Expected {
   uint32_t channel;
   uint64_t messages = 0;
   uint64_t bytes = 0;
   VLK_SHA1_CTX sha;
};

std::string hex(const uint8_t *d, size_t n)
{
   std::string out;
   // Two digits and the terminating NUL; the bytes 0x0a 0xff become "0aff".
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", d[i]);
      out += b;
   }
   return out;
}

// The client in this process: two channels, every size on each, echoes compared; then closes.
void runClient(int fd, const std::vector<size_t> &sizes, std::vector<std::string> *summary)
{
   Poll_InitDefault();
   KlcSide side;
   KlcInstanceBe be = KlcRuntimePoll::be();
   // The ASSERT macros return from the enclosing function, which must therefore be void; that is
   // why results leave through summary. A failure here ends runClient but not the calling test,
   // which goes on to wait for the child.
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "client", &be, nullptr, &side.instance),
             0u);
   side.transport = std::make_unique<KlcSocketTransport>(fd);
   KlcListenerEvents lev = KlcSide::listenerEvents();
   ASSERT_EQ(KLCLIB_CreateListenerInstance(side.instance, 0, kSessionId, "echo*", &lev, &side,
                                           &side.listener),
             0u);
   ASSERT_EQ(KLCLIB_ActivateListener(side.listener), 0u);
   // The client passes no KLC_TRANSPORT_BE_AGENT_SIDE; just one end of the connection may take the
   // agent role.
   KlcTransportBe tbe = side.transport->be(0);
   KlcSessionEvents sev = KlcSide::sessionEvents();
   ASSERT_EQ(KLCLIB_OpenSession(side.instance, &tbe, kSessionId, 0, &sev, &side, {}, &side.session),
             0u);
   ASSERT_EQ(KLCLIB_StartSession(side.session), 0u);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return side.established; }));

   // The order of the opens matters: the dissector test expects id 2 for echo.a and id 4 for
   // echo.b, with these priorities.
   std::vector<KlcSide::Channel *> chans = {side.open("echo.a", 0x1a000002),
                                            side.open("echo.b", 0x1a000001)};
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] { return !chans[0]->openStatus.empty() && !chans[1]->openStatus.empty(); }));
   std::vector<Expected> expected(chans.size());
   size_t total = 0;
   for (size_t k = 0; k < chans.size(); k++) {
      // Exactly one open callback, with status 0; a repeated callback would fail here too.
      ASSERT_EQ(chans[k]->openStatus, std::vector<uint32_t>{0});
      expected[k].channel = chans[k]->id;
      VLK_SHA1Init(&expected[k].sha);
      for (size_t size : sizes) {
         // The seed depends on the channel index as well as the size: 1000 bytes use seed 1000 on
         // the first channel and 1001 on the second, so an echo delivered on the wrong channel
         // does not match.
         std::vector<uint8_t> msg = KlcPattern(size, static_cast<uint32_t>(size + k));
         ASSERT_EQ(KlcSendCopy(chans[k]->handle, msg), 0u);
         VLK_SHA1Update(&expected[k].sha, msg.data(), msg.size());
         expected[k].messages++;
         expected[k].bytes += size;
         total++;
      }
   }
   // Everything is queued before the loop runs again, so both channels have traffic pending
   // together. With kSizes the total is 2 x 7 = 14 messages.
   ASSERT_TRUE(KlcRuntimePoll::loopUntil(
       [&] {
          size_t got = 0;
          for (KlcSide::Channel *c : chans) {
             got += c->msgs.size();
          }
          return got == total;
       },
       120000));
   for (size_t k = 0; k < chans.size(); k++) {
      // Checked before indexing: the total alone would also be reached if one channel had a
      // message too many and the other one too few.
      ASSERT_EQ(chans[k]->msgs.size(), sizes.size());
      for (size_t i = 0; i < sizes.size(); i++) {
         // Comparing by index checks the order within the channel along with the content.
         EXPECT_TRUE(chans[k]->msgs[i] == KlcPattern(sizes[i], static_cast<uint32_t>(sizes[i] + k)))
             << "channel " << k << " size " << sizes[i];
      }
      EXPECT_EQ(chans[k]->completedIds.size(), sizes.size());
      ASSERT_EQ(KLCLIB_CloseChannel(chans[k]->handle, 0), 0u);
   }
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return chans[0]->closes && chans[1]->closes; }));
   // Checked before CloseSession, so that anything reported by the shutdown itself does not count
   // as an error of the run.
   EXPECT_TRUE(side.errors.empty());
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   ASSERT_EQ(KLCLIB_CloseSession(side.session, &p), 0u);
   for (int i = 0; i < 10; i++) {
      KlcRuntimePoll::pass(1000);
   }
   KLCLIB_CloseListener(side.listener);
   side.transport.reset();
   EXPECT_EQ(KLCLIB_Uninit(side.instance), 0u);
   KlcLentBuffers::freeAll();
   // Both tests run in this process, and each calls Poll_InitDefault again through runClient.
   Poll_Exit();
   uint64_t payload = 0;
   for (Expected &e : expected) {
      uint8_t digest[20];
      VLK_SHA1Final(digest, &e.sha);
      std::string h = hex(digest, sizeof digest);
      // The agent returns the same bytes in the same order, so one digest serves both directions.
      // The text must equal the dissector's output exactly: with kCapturedSizes a line reads "data
      // c2s 2 6 497609" plus the digest, and payload over both channels comes to 995218.
      for (const char *dir : {"c2s", "s2c"}) {
         summary->push_back("data " + std::string(dir) + " " + std::to_string(e.channel) + " " +
                            std::to_string(e.messages) + " " + std::to_string(e.bytes) + " " + h);
      }
      payload += e.bytes;
   }
   // Each side acknowledged every payload byte it received.
   summary->push_back("acked c2s " + std::to_string(payload));
   summary->push_back("acked s2c " + std::to_string(payload));
}

TEST(KlcTwoProcessTest, EchoOverASocketpair)
{
   KlcConfigEnv env;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(sv[1]);
      // _exit ends the child without running the parent's exit handlers or returning into the
      // gtest runner, which would go on with the remaining tests a second time.
      _exit(runAgent(sv[0]));
   }
   // Were this copy of the child's end kept open, the client would see no end of stream if the
   // agent died.
   close(sv[0]);
   std::vector<std::string> summary;
   runClient(sv[1], kSizes, &summary);
   EXPECT_EQ(KlcWaitChild(pid), 0);
}

TEST(KlcTwoProcessTest, EchoOverLoopbackTcpMatchesTheDissector)
{
   if (geteuid() != 0 || peerOutputTrimmed("command -v tshark").empty()) {
      GTEST_SKIP() << "capturing on loopback needs root and tshark";
   }
   KlcConfigEnv env;
   int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(listener, 0);
   // The port stays zero, so bind picks a free one and getsockname reads it back for the capture
   // and for the child's connect.
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   ASSERT_EQ(listen(listener, 1), 0);
   socklen_t alen = sizeof addr;
   ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen), 0);
   int port = ntohs(addr.sin_port);
   // The capture must be ready before the fork, since the child connects at once and the dissector
   // needs the stream from its beginning.
   KlcCapture capture(env.root(), port);
   ASSERT_TRUE(capture.ready()) << "tshark did not start";
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
         _exit(20);
      }
      _exit(runAgent(fd));
   }
   sockaddr_in agentAddr{};
   socklen_t agentLen = sizeof agentAddr;
   // Here the agent is the connecting end, so its port is an ephemeral one known just from this
   // address; the dissector gets it as an argument.
   int fd = accept4(listener, reinterpret_cast<sockaddr *>(&agentAddr), &agentLen, SOCK_CLOEXEC);
   ASSERT_GE(fd, 0);
   close(listener);
   std::vector<std::string> expected;
   runClient(fd, kCapturedSizes, &expected);
   ASSERT_EQ(KlcWaitChild(pid), 0);
   capture.stop();
   std::string out = peerOutput("/usr/bin/python3 " + shellQuote(VLK_SOURCE_DIR) +
                                "/tests/lib/klclib/klcDissect.py " + shellQuote(capture.path()) +
                                " " + std::to_string(ntohs(agentAddr.sin_port)));
   // Lost packets would make expected lines go missing without any fault in the protocol. The echo
   // checks and the child's status have already been asserted by now, so the skip gives up just
   // the comparison with the dissector.
   if (capture.log().find("dropped") != std::string::npos) {
      GTEST_SKIP() << "the capture lost packets: " << capture.log();
   }
   for (const std::string &line : expected) {
      // The newline pins the end of the line; without it "acked c2s 995218" would also match a
      // longer number starting with those digits.
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n"
                                                          << out << capture.log();
   }
   // The client speaks first; the agent answers; channels open and close both ways.
   for (const char *line : {"c2s INIT ver 3.0", "s2c INIT_ACK ver 3.0",
                            "c2s OPEN_CHAN id 2 name echo.a prio 0x1a000002",
                            "c2s OPEN_CHAN id 4 name echo.b prio 0x1a000001",
                            "s2c OPEN_CHAN_ACK id 2 status 0", "s2c OPEN_CHAN_ACK id 4 status 0",
                            "c2s CLOSE_CHAN id 2 reason 0", "s2c CLOSE_CHAN_ACK id 2 reason 0"}) {
      EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
   }
}

} // namespace
