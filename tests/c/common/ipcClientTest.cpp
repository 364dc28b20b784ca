// The IPC client against the python3 stand-in server (and openssl s_server for TLS versions),
// in a private mount namespace with /var and /usr/share as overlays: the wire form of the
// client information and heartbeats, ordering and non-interleaving of frames, handshake and
// link faults with their messages, queue limits, the magic's sources and masking, a replayed
// proof on a port another user holds, the TLS key bound to the signing key by the machine's
// certificate, and the bounded queue itself.

#include "ipcClient.h"
#include "ipcClientInt.h"

#include "agentLogLines.h"
#include "ipcServerPeer.h"
#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connects the IPC client to separate server processes and compares what each side saw: the
// server's recorded lines, the callbacks' results in Sink and the client's log. A test starts a
// server, which makes the port known, then calls connect, which runs the TLS and server checks
// before client information and data frames flow. The client keeps its link in the process-wide
// g_ipcData, so one link has to be stopped with unregisterIpcService, or by a fault, and released
// with waitServiceTerminate before the next begins. The last tests use the magic's masking, the
// bounded queue and its timed wait without a server.
const std::string kMagic = "Mag1cMag1cMag1cMag1cMag1cMag1cMag1cMag1c";

// What the callbacks saw.
struct Sink {
   // Guards the fields below, since messages arrive on another thread while the test thread waits
   // or reads.
   std::mutex lock;
   std::condition_variable changed;
   std::vector<std::string> messages;
   // Once false it stays false, so a single unterminated payload among many is still seen at the
   // end.
   bool allTerminated = true;
   int connects = 0;

   // The client takes plain function pointers, so the Sink travels as the opaque argument and has
   // to outlive the link.
   static void OnConnect(void *arg)
   {
      auto *self = static_cast<Sink *>(arg);
      std::lock_guard<std::mutex> hold(self->lock);
      self->connects++;
      self->changed.notify_all();
   }
   static void OnMessage(char *payload, unsigned int length, void *arg)
   {
      auto *self = static_cast<Sink *>(arg);
      std::lock_guard<std::mutex> hold(self->lock);
      // Reads one byte past the payload: the client promises a NUL there that the length doesn't
      // count.
      self->allTerminated = self->allTerminated && payload[length] == '\0';
      self->messages.emplace_back(payload, length);
      self->changed.notify_all();
   }
   // True once at least n messages have arrived, false at the limit. The predicate is checked
   // before sleeping, so messages that came before the call count too.
   bool waitMessages(size_t n, milliseconds limit)
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, limit, [&] { return messages.size() >= n; });
   }
   bool waitConnect(milliseconds limit)
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, limit, [&] { return connects > 0; });
   }
};

// The stream is closed before the function returns, so a client started next reads the complete
// text. No newline is added.
void WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream(path) << text;
}

class IpcClientTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/share"}, &why)) {
         GTEST_SKIP() << why;
      }
      // A machine certificate under /etc/velkor/ssl would bring the TLS key comparison into every
      // test, so it's removed from the private view.
      system("rm -rf /etc/velkor/ssl; mkdir -p /var/velkor/orbagent /usr/share/velkor");
   }
   void TearDown() override
   {
      // A receive thread that is still recorded means the test left its link up, by design or
      // through a failed assertion. It's ended here because g_ipcData is shared with the next
      // test.
      if (g_ipcData.recvThread != 0) {
         unregisterIpcService();
         waitServiceTerminate();
      }
      // The timeout belongs to the process and not to the fixture, so a test that shortens it
      // would otherwise affect later ones.
      ipc::TestSetHandshakeTimeoutMs(30000);
   }
   // A heartbeat of 0 starts no heartbeat thread, and a null magic makes the client find the magic
   // itself, in the file or on standard input.
   bool connect(const std::string &name = "SessionRecorder", unsigned heartbeat = 0,
                const char *magic = kMagic.c_str(), uint64_t id = 0)
   {
      return connectIpcServer(id, &Sink::OnConnect, &Sink::OnMessage, magic, name.c_str(),
                              heartbeat, &sink_);
   }
   // The stage's message comes after the fault's own.
   void expectInOrder(const std::string &first, const std::string &second)
   {
      const auto lines = log_.lines();
      // The line count stands for "not found", as no index reaches it.
      size_t a = lines.size();
      size_t b = lines.size();
      for (size_t i = 0; i < lines.size(); i++) {
         // Takes the earliest match of the first text but the latest match of the second. For the
         // lines stage, fault, stage this gives a = 1 and b = 2 and passes; for stage, fault it
         // gives a = 1 and b = 0 and fails.
         if (a == lines.size() && lines[i].second.find(first) != std::string::npos) {
            a = i;
         }
         if (lines[i].second.find(second) != std::string::npos) {
            b = i;
         }
      }
      EXPECT_LT(a, lines.size()) << "missing: " << first << "\n" << log_.text();
      EXPECT_LT(b, lines.size()) << "missing: " << second;
      EXPECT_LT(a, b);
   }
   void expectReleased()
   {
      // Zero, not -1, marks a released socket here.
      EXPECT_EQ(0, g_ipcData.sock);
      EXPECT_EQ(nullptr, g_ipcData.ssl);
      EXPECT_EQ(nullptr, g_ipcData.magic);
      EXPECT_EQ(0u, g_ipcData.recvThread);
   }

   AgentLogLines log_;
   Sink sink_;
   IpcServerPeer server_;
};

TEST_F(IpcClientTest, ClientInformationAndHeartbeatsOnTheWire)
{
   ASSERT_TRUE(server_.start({}));
   // Twelve characters longer than the name field, so the frame has to carry the first 40.
   const std::string name52(52, 'N');
   ASSERT_TRUE(connect(name52, 5, kMagic.c_str(), 77));
   ASSERT_TRUE(sink_.waitConnect(milliseconds(5000)));
   ASSERT_TRUE(server_.waitLines("clientinfo", 1, milliseconds(5000)));
   const std::string info = server_.lines("clientinfo")[0];
   // The header is little-endian: type 1, then length 0x5c = 92, the sum of 40 bytes of magic, 40
   // of name, 8 of id and 4 of heartbeat timeout. The id 77 appears as 4d in its lowest byte.
   const std::string expected = "clientinfo 010000005c000000 " + HexOf(kMagic) +
                                HexOf(std::string(40, 'N')) + "4d00000000000000" + "05000000";
   EXPECT_EQ(expected, info);
   ASSERT_TRUE(server_.waitLines("heartbeat", 2, milliseconds(10000)));
   const auto beats = server_.lines("heartbeat");
   double t[2];
   for (int i = 0; i < 2; i++) {
      char frame[64] = {};
      // The width 63 leaves room for the terminating NUL in the 64-byte buffer.
      ASSERT_EQ(2, sscanf(beats[size_t(i)].c_str(), "heartbeat %lf %63s", &t[i], frame));
      // Type 6, length 1, then a single zero byte of payload.
      EXPECT_STREQ("060000000100000000", frame);
   }
   // A timeout of 5 seconds gives a beat every 4, one second early, with some room for scheduling.
   EXPECT_NEAR(4.0, t[1] - t[0], 0.6);
   EXPECT_TRUE(log_.has("Send client info, magic Mag1-***"));
   EXPECT_FALSE(log_.has(kMagic)) << "the magic is never logged whole";
}

TEST_F(IpcClientTest, HeartbeatTimeoutRules)
{
   // The two ends of the refused range 1 to 4. No server runs yet, so the refusal can't depend on
   // a connection.
   for (unsigned refused : {1u, 4u}) {
      EXPECT_FALSE(connect("x", refused));
      EXPECT_TRUE(log_.has("Invalid heartbeat timeout, must be 0 or greater than 4"));
      expectReleased();
   }
   ASSERT_TRUE(server_.start({}));
   const std::string name15(15, 'n');
   ASSERT_TRUE(connect(name15, 0));
   EXPECT_EQ(0u, g_ipcData.heartbeatThread) << "no heartbeat thread";
   ASSERT_TRUE(server_.waitLines("clientinfo", 1, milliseconds(5000)));
   const std::string info = server_.lines("clientinfo")[0];
   // The last 52 bytes of the frame are the name (40), the id (8) and the timeout (4), two hex
   // digits each. The 15-character name is followed by 25 zero bytes, hence 50 zeros.
   EXPECT_EQ(HexOf(name15) + std::string(50, '0') + "0000000000000000" + "00000000",
             info.substr(info.size() - 2 * 52));
}

TEST_F(IpcClientTest, ConcurrentSendersNeverInterleave)
{
   ASSERT_TRUE(server_.start({}));
   ASSERT_TRUE(connect());
   constexpr int kThreads = 8;
   constexpr int kEach = 25;
   std::atomic<int> failures{0};
   std::vector<std::thread> senders;
   for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([t, &failures] {
         for (int s = 0; s < kEach; s++) {
            std::string msg = "t=" + std::to_string(t) + ",s=" + std::to_string(s) + ";";
            // Each sender has its own letter and length, 20000 bytes for sender 0 and 26979 for
            // sender 7, so bytes of another frame mixed into one would break its uniform filling.
            msg.append(size_t(20000 + 997 * t), char('a' + t));
            // Even senders use invokeMsg and odd ones sendIpcMsg, so the two entry points compete
            // for the same link.
            const bool ok =
                t % 2 == 0 ? invokeMsg(msg.data(), unsigned(msg.size()), 0, nullptr, nullptr, 0)
                           : sendIpcMsg(msg.data(), unsigned(msg.size()), IPC_MSG_TYPE_DATA, true,
                                        nullptr, nullptr, 0);
            failures += ok ? 0 : 1;
         }
      });
   }
   for (auto &s : senders) {
      s.join();
   }
   EXPECT_EQ(0, failures.load());
   ASSERT_TRUE(server_.waitLines("data", kThreads * kEach, milliseconds(20000)));
   // The next sequence number expected from each sender. Frames of different senders may arrive in
   // any order; those of one sender may not.
   std::vector<int> next(kThreads, 0);
   for (const std::string &line : server_.lines("data")) {
      int length;
      int t;
      int s;
      char form[16] = {};
      // The form is the server's verdict on the filling; a line that doesn't yield all four fields
      // fails at once.
      ASSERT_EQ(4, sscanf(line.c_str(), "data %d t=%d,s=%d %15s", &length, &t, &s, form)) << line;
      EXPECT_STREQ("uniform", form) << line;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(next[size_t(t)]++, s) << "each sender's frames keep their order";
   }
}

TEST_F(IpcClientTest, ServerFramesReachTheCallbackInOrder)
{
   // The server sends 100 numbered frames of its own accord.
   ASSERT_TRUE(server_.start({"--frames", "100"}));
   ASSERT_TRUE(connect());
   ASSERT_TRUE(sink_.waitMessages(100, milliseconds(10000)));
   // The receive thread is still alive and could touch the vector while it's being read.
   std::lock_guard<std::mutex> hold(sink_.lock);
   for (size_t i = 0; i < 100; i++) {
      EXPECT_EQ("frame-" + std::to_string(i), sink_.messages[i]);
   }
   EXPECT_TRUE(sink_.allTerminated);
}

TEST_F(IpcClientTest, HandshakeFaultsLogTheirMessageThenTheStage)
{
   // Lengths 0 and 257 lie just outside the accepted 1 to 256, and 2147483647 is the largest
   // signed 32-bit value. Each fault has to leave its own message before that of the stage it
   // stopped.
   const struct {
      std::vector<std::string> options;
      const char *message;
      const char *stage;
   } cases[] = {
       {{"--fault", "swap"}, "Expect server hash, but get 3", "Failed to verify server"},
       {{"--fault", "hashlen31"}, "Invalid server hash length 31(expect 32 bytes)",
        "Failed to verify server"},
       {{"--fault", "siglen0"}, "Invalid server signature length 0(expect 1 to 256 bytes)",
        "Failed to verify server"},
       {{"--fault", "siglenmod1"}, "Invalid server signature length 257(expect 1 to 256 bytes)",
        "Failed to verify server"},
       {{"--fault", "siglenhuge"},
        "Invalid server signature length 2147483647(expect 1 to 256 bytes)",
        "Failed to verify server"},
       {{"--fault", "flipbit"}, "Server signature verification fail", "Failed to verify server"},
       {{"--fault", "otherkey"}, "Server signature verification fail", "Failed to verify server"},
       {{"--key-format", "none"}, "Failed to load public key", "Failed to verify server"},
       {{"--fault", "readytype4"}, "Expect IPC_MSG_TYPE_READY, but get 4",
        "Failed to wait service ready"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.message);
      // Several cases share a stage message, so lines of an earlier case could satisfy the search.
      log_.clear();
      IpcServerPeer server;
      ASSERT_TRUE(server.start(c.options));
      EXPECT_FALSE(connect());
      expectInOrder(c.message, c.stage);
      expectReleased();
   }
   IpcServerPeer pkcs1;
   ASSERT_TRUE(pkcs1.start({"--key-format", "pkcs1"}));
   // The counterpart to the refusals above: another encoding of the right key is accepted.
   // TearDown ends this link.
   EXPECT_TRUE(connect()) << "a PKCS#1 public key serves as well";
   EXPECT_TRUE(log_.has("Server signature verification success"));
}

// openssl s_server on the port file's port, with a throw-away certificate.
class OpensslServer {
 public:
   // Returns true once the server listens and its port is in the file the client reads, and false
   // if no certificate could be made or no port was announced within ten seconds.
   bool start(const std::string &versionOption)
   {
      const std::string key = dir_ / "key.pem";
      const std::string cert = dir_ / "cert.pem";
      if (system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ipc -days 1 -keyout " +
                  key + " -out " + cert + " 2>/dev/null")
                     .c_str()) != 0) {
         return false;
      }
      // Its standard input stays open (and silent) for the server's life; the two run in a
      // session of their own, ended together, with no descriptor of this process.
      const std::string server = "sleep 60 | openssl s_server -accept 127.0.0.1:0 -naccept 1 "
                                 "-cert " + cert + " -key " + key + " " + versionOption +
                                 " -cipher DEFAULT:@SECLEVEL=0 > " + (dir_ / "out") + " 2>&1";
      // setsid makes the started process the leader of a new group, so the echoed pid also names
      // the group. Its output goes to /dev/null because the command's output would otherwise stay
      // open, and reading it would wait, for as long as the server lives.
      pid_ = std::stoi(peerOutputTrimmed("setsid sh -c " + shellQuote(server) +
                                         " </dev/null >/dev/null 2>&1 & echo $!"));
      const auto end = Clock::now() + milliseconds(10000);
      while (Clock::now() < end) {
         const std::string out = peerOutput("cat " + (dir_ / "out"));
         // Port 0 lets the kernel pick a free port, so the number has to be read from the server's
         // own announcement.
         const size_t at = out.find("ACCEPT 127.0.0.1:");
         // The newline proves that the whole number has been written; without this check 43210
         // could be read as 432.
         if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            WriteFile("/var/velkor/ipc.port", std::to_string(std::stoi(out.substr(at + 17))));
            return true;
         }
         std::this_thread::sleep_for(milliseconds(50));
      }
      return false;
   }
   ~OpensslServer()
   {
      // Without a started server pid_ is -1, and its negation would address process 1. Otherwise
      // the negative pid ends the whole group: the shell, the sleep and openssl.
      if (pid_ > 0) {
         ::kill(-pid_, SIGKILL);
      }
   }

 private:
   // Members are destroyed after the destructor's body, so the directory outlives the server that
   // uses its files.
   ScratchDir dir_;
   int pid_ = -1;
};

TEST_F(IpcClientTest, TlsBelowOneTwoIsRefused)
{
   OpensslServer server;
   // The server is set to security level 0 so that it would agree to TLS 1.1 itself; the refusal
   // then comes from the client.
   ASSERT_TRUE(server.start("-tls1_1"));
   EXPECT_FALSE(connect());
   // The newline tells the two messages apart, since the stage's message begins with the same
   // words and would match as well.
   expectInOrder("Failed to establish SSL connection\n",
                 "Failed to establish SSL connection to server");
   expectReleased();
}

TEST_F(IpcClientTest, ASilentServerEndsTheHandshakeAtTheTimeout)
{
   OpensslServer server;
   // This server completes TLS but knows nothing of the IPC protocol, so the client waits for a
   // server hash that never comes.
   ASSERT_TRUE(server.start("-tls1_2"));
   ipc::TestSetHandshakeTimeoutMs(1500);
   const auto started = Clock::now();
   EXPECT_FALSE(connect());
   const auto took = Clock::now() - started;
   // The lower bound shows that the client did wait for its timeout, and the upper one that the
   // default of 30 seconds wasn't used.
   EXPECT_GE(took, milliseconds(1500));
   EXPECT_LT(took, milliseconds(5000));
   EXPECT_TRUE(log_.has("SSL connection established"));
   expectInOrder("Timed out after 1500 ms waiting for the server", "Failed to verify server");
   expectReleased();
}

TEST_F(IpcClientTest, BadFramesAfterReadyStopTheLink)
{
   // The first length has just the top bit set, 80000000 in hex, which read as a signed 32-bit
   // number is -2147483648.
   const struct {
      const char *fault;
      const char *message;
   } cases[] = {
       {"badlen", "Invalid payload size -2147483648(80000000)"},
       {"zerolen", "Failed to receive IPC message"},
       {"cutpayload", "Failed to receive IPC message"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.fault);
      log_.clear();
      IpcServerPeer server;
      ASSERT_TRUE(server.start({"--fault", c.fault}));
      // The fault comes after the ready message, so connecting succeeds and the failure shows
      // later, on the receive thread.
      ASSERT_TRUE(connect());
      ASSERT_TRUE(log_.waitFor("Receive loop thread terminated(stopService = yes)",
                               milliseconds(5000)));
      EXPECT_TRUE(log_.has(c.message));
      EXPECT_TRUE(ipc::Stopped());
      const auto started = Clock::now();
      // The receive loop is already over, but this call is still needed to release the link before
      // the next case connects.
      waitServiceTerminate();
      EXPECT_LT(Clock::now() - started, milliseconds(1500));
      EXPECT_FALSE(invokeMsg("x", 1, 0, nullptr, nullptr, 0)) << "no queue after the end";
   }
}

TEST_F(IpcClientTest, AKilledServerEndsEveryThreadWithinFourSeconds)
{
   ASSERT_TRUE(server_.start({}));
   // A heartbeat timeout of 60 seconds leaves the heartbeat thread in a long wait, which has to be
   // cut short to meet the limit below.
   ASSERT_TRUE(connect("SeatWarden", 60));
   ASSERT_TRUE(sink_.waitConnect(milliseconds(5000)));
   // Nobody calls unregisterIpcService here: the client has to notice the loss of its peer and
   // stop by itself.
   server_.kill(SIGKILL);
   const auto started = Clock::now();
   waitServiceTerminate();
   EXPECT_LT(Clock::now() - started, milliseconds(4000));
   EXPECT_TRUE(log_.has("Service terminated!"));
   expectReleased();
}

TEST_F(IpcClientTest, AStopFromAnotherThreadMeetsTheRelease)
{
   // A signal relay or a console stops the link while the main thread waits for it to end and
   // releases the socket; the thread sanitizer sees any access to the socket the two do not
   // order, such as a stop that could shut down a descriptor already closed and reused.
   ASSERT_TRUE(server_.start({}));
   ASSERT_TRUE(connect());
   ASSERT_TRUE(sink_.waitConnect(milliseconds(5000)));
   // The server stays up, so nothing but this call ends the link, and the socket must still be
   // there when it's made.
   std::thread stopper([] { EXPECT_TRUE(unregisterIpcService()); });
   waitServiceTerminate();
   stopper.join();
   EXPECT_TRUE(log_.has("Service terminated!"));
   // After the release the same call has nothing to act on and reports false.
   EXPECT_FALSE(unregisterIpcService()) << "no socket is left to shut down";
   expectReleased();
}

TEST_F(IpcClientTest, SendersOnOtherThreadsMeetTheRelease)
{
   // Threads go on sending while the link stops and its queues are freed: each send either
   // queues or is refused, and none touches a queue already released (the address and thread
   // sanitizers see one that does).
   ASSERT_TRUE(server_.start({}));
   ASSERT_TRUE(connect());
   ASSERT_TRUE(sink_.waitConnect(milliseconds(5000)));
   std::atomic<bool> done{false};
   std::atomic<int> refused{0};
   std::vector<std::thread> senders;
   for (int t = 0; t < 3; t++) {
      senders.emplace_back([&] {
         // The bound ends the loop even if the flag were never set.
         for (int i = 0; i < 100000 && !done.load(); i++) {
            // The 50 ms limit keeps a sender from waiting long on a full queue, so it soon sees
            // the flag.
            if (!invokeMsg("late;x", 6, 0, nullptr, nullptr, 50)) {
               refused++;
            }
         }
      });
   }
   // Gives the senders time to queue on a live link; the second pause lets them run against a
   // released one, where the refusals counted below must occur.
   std::this_thread::sleep_for(milliseconds(50));
   ASSERT_TRUE(unregisterIpcService());
   waitServiceTerminate();
   std::this_thread::sleep_for(milliseconds(50));
   done = true;
   for (std::thread &t : senders) {
      // The threads refer to local variables of this test, so they have to end before it does.
      t.join();
   }
   EXPECT_GT(refused.load(), 0);
   EXPECT_FALSE(invokeMsg("x", 1, 0, nullptr, nullptr, 0));
   expectReleased();
}

// A completion callback that holds the outbound poller until released.
struct StallGate {
   std::mutex lock;
   std::condition_variable changed;
   // Tells the test that the poller is inside the callback and takes nothing more from the queue.
   bool entered = false;
   bool open = false;
   std::atomic<int> completed{0};

   static void OnComplete(char *frame, unsigned int, void *userData)
   {
      auto *self = static_cast<StallGate *>(userData);
      std::unique_lock<std::mutex> hold(self->lock);
      self->entered = true;
      self->changed.notify_all();
      // The wait gives up the lock, so the test can set open. Open is never reset, so later
      // completions pass straight through.
      self->changed.wait(hold, [self] { return self->open; });
      // The frame belongs to the callback once it's called, so it's freed here.
      free(frame);
      self->completed++;
   }
};

TEST_F(IpcClientTest, AFullQueueRefusesAfterTheTimeout)
{
   ASSERT_TRUE(server_.start({}));
   ASSERT_TRUE(connect());
   StallGate gate;
   ASSERT_TRUE(invokeMsg("first;x", 7, 0, &gate, &StallGate::OnComplete, 300));
   {
      std::unique_lock<std::mutex> hold(gate.lock);
      // Once the first callback has been entered, its message has left the queue. Filling the
      // queue earlier would leave one place free and the count below would be off.
      ASSERT_TRUE(gate.changed.wait_for(hold, milliseconds(5000), [&] { return gate.entered; }));
   }
   // With the poller held, exactly the capacity fits, and each of these adds has to succeed.
   for (int i = 0; i < IPC_QUEUE_CAPACITY; i++) {
      ASSERT_TRUE(invokeMsg("queued;q", 8, 0, &gate, &StallGate::OnComplete, 300)) << i;
   }
   EXPECT_EQ(unsigned(IPC_QUEUE_CAPACITY), blockingQueueSize(g_ipcData.outboundQueue));
   const auto started = Clock::now();
   EXPECT_FALSE(invokeMsg("refused;r", 9, 0, &gate, &StallGate::OnComplete, 300));
   const auto took = Clock::now() - started;
   // Ten milliseconds of tolerance for timer rounding: the call must wait out its 300 ms, not fail
   // at once.
   EXPECT_GE(took, milliseconds(290));
   EXPECT_LT(took, milliseconds(1000));
   {
      std::lock_guard<std::mutex> hold(gate.lock);
      gate.open = true;
      gate.changed.notify_all();
   }
   ASSERT_TRUE(server_.waitLines("data", 1 + IPC_QUEUE_CAPACITY, milliseconds(5000)));
   // The server may have received the frames before their callbacks are done, and these use the
   // gate on this stack frame, so the test waits for all of them.
   while (gate.completed < 1 + IPC_QUEUE_CAPACITY) {
      std::this_thread::sleep_for(milliseconds(10));
   }
   for (const std::string &line : server_.lines("data")) {
      EXPECT_EQ(std::string::npos, line.find("refused"));
   }
   ASSERT_TRUE(unregisterIpcService());
   const auto stopped = Clock::now();
   // The same kind of call could wait on a running link; after the stop it has to return without
   // waiting.
   EXPECT_FALSE(invokeMsg("late;l", 6, 0, nullptr, nullptr, 0));
   EXPECT_LT(Clock::now() - stopped, milliseconds(100)) << "a stopped link refuses at once";
   waitServiceTerminate();
}

TEST_F(IpcClientTest, SendRefusesBadArguments)
{
   // No link is up, so these refusals come from the argument checks. 0 and 8 are small values that
   // are no message type here, and -1 covers negative ones.
   for (int type : {0, 8, -1}) {
      EXPECT_FALSE(sendIpcMsg("x", 1, type, true, nullptr, nullptr, 0));
      EXPECT_TRUE(log_.has("Invalid IPC message type " + std::to_string(type)));
   }
   EXPECT_FALSE(sendIpcMsg(nullptr, 1, IPC_MSG_TYPE_DATA, true, nullptr, nullptr, 0));
   EXPECT_TRUE(log_.has("Invalid parameter: msg=0, msgLen=1"));
   // UINT32_MAX - 8 is 4294967287, and adding 9 gives 2^32, which a 32-bit length would hold as 0.
   // The one-byte text shows that the refusal comes before anything is copied.
   EXPECT_FALSE(sendIpcMsg("x", UINT32_MAX - 8, IPC_MSG_TYPE_DATA, true, nullptr, nullptr, 0))
       << "length + 9 would wrap";
   EXPECT_FALSE(sendData(nullptr, 3));
   EXPECT_TRUE(log_.has("Invalid buffer 0 with length 3 to send to server"));
   char buf[1];
   EXPECT_FALSE(recvData(buf, 0));
   EXPECT_TRUE(log_.has("to wait from server"));
}

TEST_F(IpcClientTest, OptionsFromFiles)
{
   // Port 70000 exceeds 65535, and 0 and text are refused as well. The magics of 39 and 41
   // characters miss the required 40 by one on either side and come with a valid port, so the
   // length is what fails.
   const struct {
      const char *portFile; // null: none
      const char *magic;
      const char *message;
   } cases[] = {
       {nullptr, kMagic.c_str(), "Failed to get port from file"},
       {"70000", kMagic.c_str(), "Invalid port in /var/velkor/ipc.port"},
       {"0", kMagic.c_str(), "Invalid port in /var/velkor/ipc.port"},
       {"abc", kMagic.c_str(), "Invalid port in /var/velkor/ipc.port"},
       {"4242", "Mag1cMag1cMag1cMag1cMag1cMag1cMag1cMag1", "Invalid customized magic length: 39(expect 40 bytes)"},
       {"4242", "Mag1cMag1cMag1cMag1cMag1cMag1cMag1cMag1cX", "Invalid customized magic length: 41(expect 40 bytes)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.message);
      log_.clear();
      // Removed for each case, so the one without a port file doesn't find its predecessor's.
      unlink("/var/velkor/ipc.port");
      if (c.portFile != nullptr) {
         WriteFile("/var/velkor/ipc.port", c.portFile);
      }
      EXPECT_FALSE(connect("x", 0, c.magic));
      expectInOrder(c.message, "Failed to parse option");
      expectReleased();
   }
}

TEST_F(IpcClientTest, RootReadsTheMagicFile)
{
   ASSERT_TRUE(server_.start({"--magic", kMagic}));
   // The null magic sends the client to the file that the server wrote with the value given above.
   ASSERT_TRUE(connect("SupportCtl", 60, nullptr));
   ASSERT_TRUE(server_.waitLines("clientinfo", 1, milliseconds(5000)));
   EXPECT_NE(std::string::npos, server_.lines("clientinfo")[0].find(HexOf(kMagic)));
   EXPECT_TRUE(log_.has("Successfully get port and magic(Mag1-***), clientId is 0"));
   EXPECT_FALSE(log_.has(kMagic));
}

TEST_F(IpcClientTest, OtherUsersReadTheMagicFromStandardInput)
{
   ASSERT_TRUE(server_.start({}));
   // The tool runs as its own process because this one has to stay root; uid 65534 with no extra
   // groups can't use root's file.
   const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                std::string(IPC_CLIENT_TOOL) + " SessionCollaboration";
   const std::string magic2 = "StdinMagicStdinMagicStdinMagicStdinMagic";
   // The newline from printf isn't part of the magic: 40 characters must remain. Standard error is
   // merged so that the log can be searched, and the exit status is appended.
   const std::string out = peerOutput("printf '%s\\n' " + magic2 + " | " + asNobody +
                                      " 2>&1; echo rc=$?");
   EXPECT_NE(std::string::npos, out.find("Only root privilege could parse the ipc file")) << out;
   EXPECT_NE(std::string::npos, out.find("Successfully get port and magic(Stdi-***)")) << out;
   EXPECT_NE(std::string::npos, out.find("rc=0")) << out;
   EXPECT_EQ(std::string::npos, out.find(magic2)) << "the magic is never logged whole";
   ASSERT_TRUE(server_.waitLines("clientinfo", 1, milliseconds(5000)));
   EXPECT_NE(std::string::npos, server_.lines("clientinfo")[0].find(HexOf(magic2)));
   ASSERT_TRUE(server_.waitLines("data", 1, milliseconds(5000)));

   // /dev/null gives end of file at once, which must fail the option stage and the tool, not leave
   // it waiting.
   const std::string empty = peerOutput(asNobody + " < /dev/null 2>&1; echo rc=$?");
   EXPECT_NE(std::string::npos, empty.find("Failed to get magic from stdin")) << empty;
   EXPECT_NE(std::string::npos, empty.find("Failed to get port and magic(NULL)")) << empty;
   EXPECT_NE(std::string::npos, empty.find("Failed to parse option")) << empty;
   EXPECT_NE(std::string::npos, empty.find("rc=1")) << empty;
}

TEST_F(IpcClientTest, AReplayedProofOnAPortAnotherUserHoldsIsRefused)
{
   // The signed hash is the server's own choice, bound to nothing of this connection: whoever
   // kept one (hash, signature) pair and takes the port while the agent is down passes the
   // signature check. The kernel's word on the socket's owner refuses it before the magic goes.
   IpcServerPeer replaying;
   // The paths are taken from the second server, so the proof and key are still there after the
   // first one is gone.
   const std::string proof = replaying.file("proof");
   const std::string key = replaying.file("private.pem");
   int port = 0;
   {
      IpcServerPeer first;
      ASSERT_TRUE(first.start({"--save-proof", proof, "--private-key", key}));
      port = first.port();
      // This accepted connection makes the first server produce the pair that is saved and used
      // again below.
      ASSERT_TRUE(connect());
      unregisterIpcService();
      waitServiceTerminate();
   }
   // The files were written by root, and the second server runs as uid 65534 and has to read them.
   chmod(proof.c_str(), 0644);
   chmod(key.c_str(), 0644);
   // It takes over the first server's port, so the client finds it through the port it already
   // knows.
   ASSERT_TRUE(replaying.start({"--use-proof", proof, "--private-key", key, "--no-files",
                                "--port", std::to_string(port)},
                               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
   // The first connection succeeded and left its own lines, which must not mix with those of the
   // refused one.
   log_.clear();
   EXPECT_FALSE(connect());
   expectInOrder("The server's socket on port " + std::to_string(port) +
                     " belongs to uid 65534, not to the agent: refused",
                 "Failed to establish connection to server");
   expectReleased();
   // Time for a wrongly sent frame to arrive and be recorded; checked at once, an empty list would
   // prove little.
   std::this_thread::sleep_for(milliseconds(300));
   EXPECT_TRUE(replaying.lines("clientinfo").empty()) << "the magic never reaches it";
}

TEST_F(IpcClientTest, OnlyTheNamedOwnersSocketIsBelieved)
{
   // The same proof from a server of root's: accepted by the default rule, refused once the
   // expected owner is another uid.
   ASSERT_TRUE(server_.start({}));
   // The real server belongs to uid 0, so expecting 12345 makes an otherwise acceptable server the
   // wrong one.
   ipc::TestSetServerOwner(12345);
   EXPECT_FALSE(connect());
   // The value -1 brings back the default rule. It's process-wide and TearDown doesn't reset it,
   // so it has to be done here.
   ipc::TestSetServerOwner(static_cast<uid_t>(-1));
   EXPECT_TRUE(log_.has("belongs to uid 0, not to the agent: refused"));
   expectReleased();
   std::this_thread::sleep_for(milliseconds(300));
   EXPECT_TRUE(server_.lines("clientinfo").empty());
}

TEST_F(IpcClientTest, TheTlsKeyMustBeTheSigningKeyWhenTheMachineCertificateCarriesIt)
{
   // A server holding a proof it cannot have made (a replay) speaks TLS with a key of its own:
   // the machine's certificate tells whether the agent's TLS key is the signing key.
   const char *machineCert = "/etc/velkor/ssl/rui.crt";
   // The comparison applies when the certificate carries the signing key. Thus another TLS key is
   // refused in the second case, but accepted in the third, where the certificate has a different
   // key, and in the fourth, where there's no certificate. The last shows that a PKCS#1 key file
   // doesn't avoid the comparison.
   const struct {
      std::vector<std::string> options;
      bool accepted;
   } cases[] = {
       {{"--machine-cert", machineCert}, true},
       {{"--machine-cert", machineCert, "--tls-key", "other"}, false},
       {{"--machine-cert", machineCert, "--machine-key", "other", "--tls-key", "other"}, true},
       {{"--tls-key", "other"}, true},
       {{"--tls-key", "other", "--key-format", "pkcs1", "--machine-cert", machineCert}, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.options));
      // A certificate left by the previous case would decide the one without a certificate.
      unlink(machineCert);
      log_.clear();
      IpcServerPeer server;
      ASSERT_TRUE(server.start(c.options));
      EXPECT_EQ(c.accepted, connect());
      if (c.accepted) {
         unregisterIpcService();
         waitServiceTerminate();
         continue;
      }
      expectInOrder("The server's TLS key is not the agent's signing key: refused",
                    "Failed to establish SSL connection to server");
      // The TLS key is compared first, so the client never gets as far as checking the signature.
      EXPECT_FALSE(log_.has("Verify server signature"));
      expectReleased();
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_TRUE(server.lines("clientinfo").empty()) << "the magic never reaches it";
   }
}

TEST(IpcClientMask, MagicIsShownByItsFirstFourCharactersOnly)
{
   // With four characters or fewer the prefix would be the whole text, so none is shown: "abcd"
   // gives "-***" and "abcde" gives "abcd-***". A null pointer gives the word NULL.
   const std::pair<const char *, const char *> cases[] = {
       {"abc", "-***"}, {"abcd", "-***"}, {"abcde", "abcd-***"},
       {"Mag1cMag1cMag1cMag1cMag1cMag1cMag1cMag1c", "Mag1-***"}, {nullptr, "NULL"},
   };
   for (const auto &c : cases) {
      char out[16];
      ipc::MaskMagic(c.first, out, sizeof out);
      EXPECT_STREQ(c.second, out);
   }
}

TEST(BlockingQueue, BoundedFifoWithTimeouts)
{
   EXPECT_EQ(nullptr, blockingQueueCreate(0));
   BlockingQueue *queue = blockingQueueCreate(3);
   ASSERT_NE(nullptr, queue);
   EXPECT_EQ(3u, blockingQueueCapacity(queue));
   EXPECT_TRUE(blockingQueueIsEmpty(queue));
   for (int i = 0; i < 3; i++) {
      // Buffer and context are heap blocks because the queue hands them on: whoever takes an entry
      // frees both and the entry itself.
      ASSERT_TRUE(blockingQueueAdd(queue, strdup(std::to_string(i).c_str()), 1, malloc(4), 0));
   }
   EXPECT_EQ(3u, blockingQueueSize(queue));
   auto started = Clock::now();
   // All three places are taken, so the add waits its 100 ms and then fails, leaving the content
   // as it was.
   EXPECT_FALSE(blockingQueueAdd(queue, nullptr, 0, nullptr, 100));
   EXPECT_GE(Clock::now() - started, milliseconds(95));
   for (int i = 0; i < 3; i++) {
      BlockingQueueEntry *entry = blockingQueueGet(queue, 100);
      ASSERT_NE(nullptr, entry);
      EXPECT_EQ(std::to_string(i), static_cast<char *>(entry->buffer));
      free(entry->buffer);
      free(entry->context);
      free(entry);
   }
   started = Clock::now();
   EXPECT_EQ(nullptr, blockingQueueGet(queue, 100));
   EXPECT_GE(Clock::now() - started, milliseconds(95));
   // A waiting consumer gets what another thread adds.
   std::thread producer([queue] {
      std::this_thread::sleep_for(milliseconds(50));
      blockingQueueAdd(queue, strdup("late"), 4, nullptr, 0);
   });
   // A timeout of 0 means waiting without a limit here: the entry arrives about 50 ms after the
   // call and is still returned.
   BlockingQueueEntry *late = blockingQueueGet(queue, 0);
   producer.join();
   ASSERT_NE(nullptr, late);
   EXPECT_STREQ("late", static_cast<char *>(late->buffer));
   free(late->buffer);
   free(late);
   // What is still queued at the end is released with its context.
   ASSERT_TRUE(blockingQueueAdd(queue, strdup("left"), 4, malloc(16), 0));
   // Destroying releases the queued entries but not the queue structure, so the caller still frees
   // that.
   blockingQueueDestroy(queue);
   free(queue);
   EXPECT_EQ(nullptr, blockingQueueGet(nullptr, 10));
   EXPECT_FALSE(blockingQueueAdd(nullptr, nullptr, 0, nullptr, 10));
}

TEST(BlockingQueue, SemWaitTimeoutAcceptsAnyTimeout)
{
   sem_t sem;
   // Two units let the first two waits succeed at once; the third finds none and has to time out.
   sem_init(&sem, 0, 2);
   // INT32_MAX milliseconds are nearly 25 days, so the deadline has to be computed without passing
   // through a 32-bit count of smaller units.
   EXPECT_EQ(0, semWaitTimeout(&sem, INT32_MAX)) << "the deadline does not overflow";
   EXPECT_EQ(0, semWaitTimeout(&sem, 1999));
   const auto started = Clock::now();
   // 1250 ms is one second and 250 ms, so both parts of the deadline matter. An invalid deadline
   // would also return -1 but at once, which is why the elapsed time is checked.
   EXPECT_EQ(-1, semWaitTimeout(&sem, 1250));
   const auto took = Clock::now() - started;
   EXPECT_GE(took, milliseconds(1240));
   EXPECT_LT(took, milliseconds(2000));
   sem_destroy(&sem);
}

} // namespace
