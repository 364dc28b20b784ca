// PipeConnection: framing against an independent python3 peer and under strace, the refusals of
// bad lengths, retries on EINTR through a PosixApiHelper replacement, non-blocking and closed
// pipes, and descriptor ownership.

#include "PipeConnection.h"
#include "PosixApiHelper.h"

#include "agentLogLines.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the peer runs with this process's environment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPeer = std::string(VLK_SOURCE_DIR) + "/tests/c/common/pipePeer.py";

// Has no destructor on purpose of use: each end must be given to a PipeConnection, which closes
// it, or be closed by the test. Close-on-exec keeps these ends out of spawned peers, where a stray
// write end would hide the end of input. Both stay -1 when the pipe cannot be made.
struct Pipe {
   int r = -1;
   int w = -1;
   Pipe()
   {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) == 0) {
         r = fds[0];
         w = fds[1];
      }
   }
};

// Puts a 4-byte length in the machine's own byte order before the text. The length is not checked
// against the text, so tests can build frames that lie, such as Frame(10, "short").
std::string Frame(int32_t length, const std::string &text)
{
   std::string f(reinterpret_cast<const char *>(&length), 4);
   return f + text;
}

// A python3 peer whose standard input and output are pipes to this process.
struct Peer {
   pid_t pid = -1;
   int toPeer = -1;
   int fromPeer = -1;

   explicit Peer(const std::vector<std::string> &args)
   {
      Pipe in;
      Pipe out;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The duplicates at 0 and 1 lose the close-on-exec flag, so they alone survive into the
      // peer.
      posix_spawn_file_actions_adddup2(&actions, in.r, 0);
      posix_spawn_file_actions_adddup2(&actions, out.w, 1);
      std::vector<std::string> all = {"/usr/bin/python3", kPeer};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      // The pointers refer into the strings of all, so that vector must be complete before this
      // loop and outlive the spawn.
      for (std::string &a : all) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      // The peer has its own copies by now. Keeping out.w open here would stop reads from fromPeer
      // from ever seeing the end of input after the peer exits.
      close(in.r);
      close(out.w);
      toPeer = in.w;
      fromPeer = out.r;
   }
   // The peer's exit status.
   int finish()
   {
      int status = 0;
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }
};

class PipeConnectionTest : public ::testing::Test {
 protected:
   AgentLogLines log_;
};

TEST_F(PipeConnectionTest, PythonPeerAnswersFramesBothWays)
{
   Peer peer({"echo"});
   PipeConnection conn(peer.fromPeer, peer.toPeer);
   // The longest text allowed, 8192 bytes, so the limit itself is shown to be accepted.
   const std::string longest(PipeConnection::kMaxMessageBytes, 'q');
   for (const std::string &text : {std::string("a"), std::string("{\"cmd\":\"hello\"}"), longest}) {
      ASSERT_TRUE(conn.sendMsg(text));
      std::string upper = text;
      for (char &c : upper) {
         c = static_cast<char>(toupper(c));
      }
      // The peer answers in upper case, which proves that it decoded the text and did not merely
      // return the bytes.
      EXPECT_EQ(upper, conn.recvMsg());
   }
   // The connection still holds the peer's input open, so the peer needs this message to exit;
   // finish() would otherwise wait for it.
   ASSERT_TRUE(conn.sendMsg("QUIT"));
   EXPECT_EQ(0, peer.finish());
}

TEST_F(PipeConnectionTest, FramesWrittenByThePeerArriveWhole)
{
   const std::string longest(PipeConnection::kMaxMessageBytes, 'z');
   Peer peer({"send", "x", "<req id=\"1\"/>", longest});
   PipeConnection conn(peer.fromPeer, -1);
   EXPECT_EQ("x", conn.recvMsg());
   EXPECT_EQ("<req id=\"1\"/>", conn.recvMsg());
   EXPECT_EQ(longest, conn.recvMsg());
   // Waiting for the exit first makes sure the peer's write end is closed, so the next read finds
   // the end of input. The connection was given only the read side, which is why toPeer is closed
   // by hand below.
   EXPECT_EQ(0, peer.finish());
   EXPECT_THROW(conn.recvMsg(), PipeException) << "the peer has gone";
   close(peer.toPeer);
}

TEST_F(PipeConnectionTest, StraceShowsOneWritePerFrame)
{
   ScratchDir dir;
   const std::string trace = dir / "trace";
   // LeakSanitizer cannot run under a tracer.
   const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -e trace=write -e signal=none -o " +
                           trace + " " +
                           PIPE_FRAME_TOOL + " one " + std::string(8192, 'w') +
                           " three >/dev/null; echo rc=$?";
   ASSERT_EQ("rc=0", peerOutputTrimmed(cmd));
   std::ifstream in(trace);
   std::string line;
   std::vector<std::string> writes;
   while (std::getline(in, line)) {
      // Only writes to standard output carry frames. The trace goes to its own file through -o, so
      // the tool's output can be thrown away.
      if (line.rfind("write(1,", 0) == 0) {
         // Takes the result after the last equals sign, which is the number of bytes really
         // written, and is not misled by an equals sign in the traced text.
         writes.push_back(line.substr(line.rfind('=') + 2));
      }
   }
   // Each result is 4 header bytes plus the text: 3 + 4, 8192 + 4 and 5 + 4. A header written on
   // its own would show up as an additional 4.
   EXPECT_EQ((std::vector<std::string>{"7", "8196", "9"}), writes);
}

TEST_F(PipeConnectionTest, TextsOutOfRangeAreRefusedBeforeWriting)
{
   Pipe p;
   PipeConnection conn(p.r, p.w);
   // Offers no new descriptors and only turns the pipe non-blocking, so that the read at the end
   // returns EAGAIN on an empty pipe instead of hanging.
   conn.init(-1, -1, false);
   EXPECT_FALSE(conn.sendMsg(std::string(PipeConnection::kMaxMessageBytes + 1, 'x')));
   EXPECT_TRUE(log_.has("message length 8193 is out of range"));
   EXPECT_FALSE(conn.sendMsg(""));
   EXPECT_TRUE(log_.has("message length 0 is out of range"));
   char byte;
   EXPECT_EQ(-1, read(p.r, &byte, 1));
   EXPECT_EQ(EAGAIN, errno) << "nothing was written";
}

TEST_F(PipeConnectionTest, InvalidLengthsThrow)
{
   for (int32_t length : {0, -1, PipeConnection::kMaxMessageBytes + 1, INT32_MIN}) {
      SCOPED_TRACE(length);
      Pipe p;
      PipeConnection conn(p.r, p.w);
      // Only three bytes follow the header while the write end stays open, so for 8193 the header
      // must be refused before any text is read; waiting for the rest would block.
      const std::string f = Frame(length, "abc");
      ASSERT_EQ(ssize_t(f.size()), write(p.w, f.data(), f.size()));
      try {
         conn.recvMsg();
         ADD_FAILURE() << "no exception";
      } catch (const PipeException &e) {
         EXPECT_STREQ("Recv invalid msg header", e.what());
      }
      EXPECT_TRUE(log_.has("Recv invalid msg header " + std::to_string(length)));
   }
}

TEST_F(PipeConnectionTest, TextEndsAtItsFirstNul)
{
   Pipe p;
   PipeConnection conn(p.r, p.w);
   // The explicit size keeps the bytes after the NUL, which a plain literal would lose.
   const std::string f = Frame(5, std::string("ab\0cd", 5)) + Frame(2, "ef");
   ASSERT_EQ(ssize_t(f.size()), write(p.w, f.data(), f.size()));
   EXPECT_EQ("ab", conn.recvMsg());
   EXPECT_EQ("ef", conn.recvMsg()) << "the rest of the cut frame was consumed";
}

TEST_F(PipeConnectionTest, ClosedPeerFailsAtOnceWithoutRetries)
{
   struct Case {
      std::string written;
      const char *message;
   };
   // The input ends before any header, after two of its four bytes, and after five of ten
   // announced text bytes.
   const Case cases[] = {
       {"", "Failed to recv pipe msg header"},
       {std::string("\x02\x00", 2), "Failed to recv pipe msg header"},
       {Frame(10, "short"), "Failed to recv pipe msg"},
   };
   for (const Case &c : cases) {
      Pipe p;
      ASSERT_EQ(ssize_t(c.written.size()), write(p.w, c.written.data(), c.written.size()));
      // With the last writer gone, a read past the written bytes returns 0 at once instead of
      // waiting.
      close(p.w);
      PipeConnection conn(p.r, -1);
      const auto started = Clock::now();
      try {
         conn.recvMsg();
         ADD_FAILURE() << "no exception";
      } catch (const PipeException &e) {
         EXPECT_STREQ(c.message, e.what());
      }
      // The limit lies below one retry pause of about 100 ms, so a single sleep would already fail
      // the test.
      EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(90));
   }
   EXPECT_TRUE(log_.has("Failed to recv pipe buffer, size 4, errno 0"));
   EXPECT_TRUE(log_.has("Failed to recv pipe msg, length 10"));
}

TEST_F(PipeConnectionTest, InvalidDescriptorsFail)
{
   // Without descriptors sendMsg and recvBuf report false, while recvMsg throws, since its return
   // value is the text.
   PipeConnection none;
   EXPECT_FALSE(none.sendMsg("x"));
   EXPECT_TRUE(log_.has("PipeConnection->sendBuf: pipe is invalid."));
   char buf[1];
   EXPECT_FALSE(none.recvBuf(buf, 1));
   EXPECT_TRUE(log_.has("PipeConnection->recvBuf: pipe is invalid."));
   try {
      none.recvMsg();
      ADD_FAILURE() << "no exception";
   } catch (const PipeException &e) {
      EXPECT_STREQ("The pipe is invalid", e.what());
   }
}

// Answers every read and write with a fixed result, counting the calls.
class StuckApi : public PosixApiHelper {
 public:
   StuckApi(ssize_t result, int err) : result_(result), err_(err) {}
   ssize_t write(int, const void *, size_t) override { return answer(); }
   ssize_t read(int, void *, size_t) override { return answer(); }
   // Both overloads only count and report success, so the real descriptor's flags stay as they
   // are.
   int fcntl(int, int) override
   {
      fcntls++;
      return 0;
   }
   int fcntl(int, int, int) override
   {
      fcntls++;
      return 0;
   }
   std::atomic<int> calls{0};
   std::atomic<int> fcntls{0};

 private:
   ssize_t answer()
   {
      calls++;
      // Set on every call, because code that looks at errno must not see a value left by an
      // earlier call.
      errno = err_;
      return result_;
   }
   ssize_t result_;
   int err_;
};

// Installs a replacement for one test and puts the previous instance back.
class ApiSwap {
 public:
   // The replacement is not owned. It has to be declared before the swap, so that it is destroyed
   // only after the previous instance is back.
   explicit ApiSwap(PosixApiHelper *replacement)
       : previous_(PosixApiHelper::SetInstance(replacement))
   {
   }
   ~ApiSwap() { PosixApiHelper::SetInstance(previous_); }
   PosixApiHelper *previous() const { return previous_; }

 private:
   PosixApiHelper *previous_;
};

TEST_F(PipeConnectionTest, WritesInterruptedForEverGiveUpAfterElevenSleeps)
{
   struct Case {
      ssize_t result;
      int err;
   };
   // A write that is always interrupted and one that always moves zero bytes must both count as
   // retries.
   for (const Case c : {Case{-1, EINTR}, Case{0, 0}}) {
      SCOPED_TRACE(c.result);
      StuckApi api(c.result, c.err);
      ApiSwap swap(&api);
      Pipe p;
      PipeConnection conn(p.r, p.w);
      const auto started = Clock::now();
      EXPECT_FALSE(conn.sendMsg("hello"));
      const auto took = Clock::now() - started;
      // One first attempt and eleven more, each after a pause of about 100 ms, which gives the
      // lower bound of 1100 ms.
      EXPECT_EQ(12, api.calls.load());
      EXPECT_GE(took, std::chrono::milliseconds(1100));
      EXPECT_LT(took, std::chrono::milliseconds(2500));
      EXPECT_EQ(1u, log_.count("Failed to send pipe data, retry max times."));
      // Cleared so that the count of one is right for the second case too.
      log_.clear();
   }
}

TEST_F(PipeConnectionTest, ReadsInterruptedForEverGiveUpAfterElevenSleeps)
{
   StuckApi api(-1, EINTR);
   ApiSwap swap(&api);
   // A duplicate gives the connection a valid descriptor of its own to close. Nothing is read from
   // it, since the replacement answers.
   PipeConnection conn(dup(0), -1);
   char buf[4];
   const auto started = Clock::now();
   EXPECT_FALSE(conn.recvBuf(buf, sizeof buf));
   EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1100));
   EXPECT_EQ(12, api.calls.load());
   EXPECT_TRUE(log_.has("Failed to recv pipe buffer, retry max times."));
}

TEST_F(PipeConnectionTest, FullNonBlockingPipeFailsAtOnceWithEagain)
{
   Pipe p;
   PipeConnection conn(-1, -1);
   // The constructor received no descriptors, so init adopts these. The write side has to be
   // non-blocking before the loop below, which ends only when a write fails on the full pipe.
   conn.init(p.r, p.w, true, false);
   const std::string chunk(4096, 'f');
   while (write(p.w, chunk.data(), chunk.size()) > 0) {
   }
   const auto started = Clock::now();
   EXPECT_FALSE(conn.sendMsg("one more"));
   EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(90));
   // The size is that of the whole frame: 4 header bytes and the 8 of "one more".
   EXPECT_TRUE(log_.has("Failed to send pipe data, size 12, errno " + std::to_string(EAGAIN)));
}

TEST_F(PipeConnectionTest, WritingToAClosedPipeFailsWithEpipeAndTheProcessLives)
{
   Pipe p;
   // Without a reader the write raises SIGPIPE as well as EPIPE, and the default action of that
   // signal would end the whole test process.
   close(p.r);
   PipeConnection conn(-1, p.w);
   EXPECT_FALSE(conn.sendMsg("anyone?"));
   EXPECT_TRUE(log_.has("errno " + std::to_string(EPIPE)));
   sigset_t pending;
   sigpending(&pending);
   EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the raised SIGPIPE was consumed";
   sigset_t mask;
   // A null new set changes nothing and only reads the thread's current mask.
   pthread_sigmask(SIG_SETMASK, nullptr, &mask);
   EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the thread's mask is restored";
}

int StatusFlags(int fd)
{
   return fcntl(fd, F_GETFL);
}

TEST_F(PipeConnectionTest, InitKeepsConstructorDescriptorsAndSetsTheirMode)
{
   Pipe a;
   Pipe b;
   // Allocated by hand so that the delete below fixes the moment after which the descriptors must
   // be closed.
   PipeConnection *conn = new PipeConnection(a.r, a.w);
   conn->init(b.r, b.w, false);
   EXPECT_TRUE(StatusFlags(a.r) & O_NONBLOCK);
   EXPECT_TRUE(StatusFlags(a.w) & O_NONBLOCK);
   EXPECT_FALSE(StatusFlags(b.r) & O_NONBLOCK) << "not adopted, not changed";
   EXPECT_FALSE(StatusFlags(b.w) & O_NONBLOCK);
   delete conn;
   // F_GETFD fails on a closed descriptor, which makes it a probe for ownership: the constructor's
   // pair is gone, while the pair offered to init is still open and left for the test to close.
   EXPECT_EQ(-1, fcntl(a.r, F_GETFD)) << "the connection closed what it owns";
   EXPECT_EQ(-1, fcntl(a.w, F_GETFD));
   EXPECT_NE(-1, fcntl(b.r, F_GETFD));
   close(b.r);
   close(b.w);
}

TEST_F(PipeConnectionTest, DescriptorZeroIsNeverChangedOrClosed)
{
   const int before = StatusFlags(0);
   // If standard input were closed, -1 would equal -1 at the end and the comparison would prove
   // nothing.
   ASSERT_NE(-1, before);
   {
      PipeConnection conn(0, -1);
      conn.init(-1, -1, false);
   }
   EXPECT_EQ(before, StatusFlags(0));
}

TEST_F(PipeConnectionTest, ReplacementCarriesEveryCallAndTheOldInstanceComesBack)
{
   PosixApiHelper *original = PosixApiHelper::GetInstance();
   StuckApi api(-1, EIO);
   {
      ApiSwap swap(&api);
      EXPECT_EQ(original, swap.previous());
      EXPECT_EQ(&api, PosixApiHelper::GetInstance());
      Pipe p;
      PipeConnection conn;
      conn.init(p.r, p.w, false);
      // Two calls for each of the two descriptors.
      EXPECT_EQ(4, api.fcntls.load()) << "read and set the flags of both sides";
      EXPECT_FALSE(conn.sendMsg("x"));
      char buf[1];
      EXPECT_FALSE(conn.recvBuf(buf, 1));
      // One write and one read: EIO, unlike EINTR, is not retried.
      EXPECT_EQ(2, api.calls.load());
      EXPECT_TRUE(log_.has("errno " + std::to_string(EIO)));
   }
   // The inner block has ended, so the swap's destructor has already put the first instance back.
   EXPECT_EQ(original, PosixApiHelper::GetInstance());
}

} // namespace
