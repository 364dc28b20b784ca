// The parent pipe: frames written into a real pipe, read by the client's thread and turned
// into calls on a recording subclass; a table of documents with the calls each must give (or
// none), the log level request, the reader's end at end of file, a prompt Stop while the
// parent writes nothing, and a request read before the proxy is given, which waits for it.

#include "PipeClient.h"

#include "LoggerWrapper.h"
#include "flarnProxy.h"
#include "logCapture.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

// Drives a pipe client through a real pipe and checks the calls its reader thread makes. A test
// builds a Pipe, starts a client on its read end and writes length-prefixed requests with frame;
// the overrides here turn what the reader makes of them into text. The reader and the test share
// calls_ and handled_ under mutex_. A test ends a batch with kMarker and blocks in callsAfter
// until the batch is counted, so it compares only after the earlier frames were handled. Session
// id 999 is kept for that marker.
class RecordingClient : public Flarn::PipeClient {
 public:
   using PipeClient::PipeClient;
   // The reader's thread calls the overrides below, so it is stopped while mutex_ and calls_ still
   // exist. In a base destructor they would already be gone and virtual calls would no longer
   // reach this class.
   ~RecordingClient() override { Stop(); }

   void OnAddConnectionEntry(uint64_t id, const std::string &vauth, int32_t tcp,
                             int32_t udp) override
   {
      record("add " + std::to_string(id) + " " + vauth + " " + std::to_string(tcp) + " " +
             std::to_string(udp));
   }
   void OnRevokeConnectionEntry(uint64_t id, const std::string &vauth, int32_t tcp,
                                int32_t udp) override
   {
      record("revoke " + std::to_string(id) + " " + vauth + " " + std::to_string(tcp) + " " +
             std::to_string(udp));
   }
   void OnRevokeSessionEntry(uint64_t id) override
   {
      record("revokeSession " + std::to_string(id));
   }
   void OnStopProxyProcess() override { record("stop"); }
   void OnPipeEnded() override { record("ended"); }

   // The calls recorded once count frames have been handled.
   std::vector<std::string> callsAfter(size_t frames, milliseconds limit = milliseconds(5000))
   {
      std::unique_lock<std::mutex> hold(mutex_);
      // The predicate also covers frames handled before the wait began. On a timeout the calls so
      // far are still returned, so a lost frame shows as a failed comparison and not as a hang.
      changed_.wait_for(hold, limit, [&] { return handled_ >= frames; });
      return calls_;
   }
   // Counts a marker frame's call, and the end of the pipe, as the end of a batch.
   void record(const std::string &call)
   {
      std::lock_guard<std::mutex> hold(mutex_);
      // The marker is counted but not stored, so expected lists need not name it.
      if (call == "revokeSession 999") {
         handled_++;
      } else {
         calls_.push_back(call);
         // No marker can be read after the pipe has ended, so "ended" is both stored and counted.
         // "stop" is stored without being counted.
         handled_ += call == "ended" ? 1 : 0;
      }
      changed_.notify_all();
   }

 private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::string> calls_;
   // Grows over the whole life of the client and is never reset: a second batch is awaited with
   // callsAfter(2).
   size_t handled_ = 0;
};

// No destructor closes the descriptors. The tests close fds[1] themselves, because the moment the
// write end closes is part of what some of them check.
struct Pipe {
   int fds[2] = {-1, -1};
   Pipe() { EXPECT_EQ(pipe(fds), 0); }
   // Sends the length as four bytes in the machine's own order, then the text without a
   // terminator. The 34 characters of the StopProxyProcess request make a 38-byte frame.
   void frame(const std::string &text)
   {
      const int32_t n = static_cast<int32_t>(text.size());
      std::string bytes(reinterpret_cast<const char *>(&n), sizeof n);
      bytes += text;
      // A failed ASSERT leaves only this function; the calling test goes on.
      ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
   }
};

// An ordinary request that takes the same way through the client as the frames before it, so its
// call proves that they have been handled.
const char *const kMarker = "<Request name=\"RevokeSessionEntry\" sessionid=\"999\"/>";

struct DocumentCase {
   const char *name;
   std::string document;
   // Empty when the document must be refused or ignored.
   std::vector<std::string> calls;
};

// Found by GoogleTest when it prints a parameter, so a failure shows the case's name and not its
// raw members.
void PrintTo(const DocumentCase &c, std::ostream *os)
{
   *os << c.name;
}

class DocumentTest : public testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTest, GivesItsCallsOrNone)
{
   Pipe p;
   RecordingClient client(p.fds[0], -1);
   ASSERT_TRUE(client.Start());
   p.frame(GetParam().document);
   // Sent after bad documents too: an empty list then means that the document gave no call and the
   // reader went on, not that the reader was slow.
   p.frame(kMarker);
   EXPECT_EQ(client.callsAfter(1), GetParam().calls);
   // Closed only after the comparison, since the end of the pipe would add "ended" to the calls.
   close(p.fds[1]);
}

std::string Add(const std::string &attrs)
{
   return "<Request name=\"AddConnectionEntry\" " + attrs + "/>";
}

const std::string kGood = "vauth=\"tok1\" tcpport=\"5901\" udpport=\"22443\" sessionid=\"7\"";

// Session ids are unsigned 64-bit, so "-1" wraps to 18446744073709551615, while the port
// 2147483648, one past the largest int32_t, is refused. Blanks around a number pass; a letter
// after it does not. In the Nul case the length 37 is 34 characters of request, the zero byte and
// "<x"; it must be given, since a plain literal would end at the zero byte. What follows that byte
// does not disturb the stop request.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentTest,
    testing::Values(
        DocumentCase{"Add", Add(kGood), {"add 7 tok1 5901 22443"}},
        DocumentCase{"Revoke",
                     "<Request name=\"RevokeConnectionEntry\" " + kGood + "/>",
                     {"revoke 7 tok1 5901 22443"}},
        DocumentCase{"RevokeSession",
                     "<?xml version=\"1.0\"?><Request name=\"RevokeSessionEntry\" "
                     "sessionid=\"12\"></Request>",
                     {"revokeSession 12"}},
        DocumentCase{"NegativeSessionId",
                     Add("vauth=\"t\" tcpport=\"1\" udpport=\"2\" sessionid=\"-1\""),
                     {"add 18446744073709551615 t 1 2"}},
        DocumentCase{"BlanksAroundNumbers",
                     Add("vauth=\"t\" tcpport=\" 42 \" udpport=\"2\" sessionid=\"3\""),
                     {"add 3 t 42 2"}},
        DocumentCase{"Stop", "<Request name=\"StopProxyProcess\"/>", {"stop"}},
        DocumentCase{"FirstRequestElementCounts",
                     "<Other/><Request name=\"StopProxyProcess\"/><Request name=\"Reboot\"/>",
                     {"stop"}},
        DocumentCase{
            "TrailingLetter", Add("vauth=\"t\" tcpport=\"12x\" udpport=\"2\" sessionid=\"3\""), {}},
        DocumentCase{
            "EmptyNumber", Add("vauth=\"t\" tcpport=\"\" udpport=\"2\" sessionid=\"3\""), {}},
        DocumentCase{"OutOfRange",
                     Add("vauth=\"t\" tcpport=\"1\" udpport=\"2147483648\" sessionid=\"3\""),
                     {}},
        DocumentCase{"MissingAttribute", Add("vauth=\"t\" tcpport=\"1\" udpport=\"2\""), {}},
        DocumentCase{"MissingName", "<Request sessionid=\"12\"/>", {}},
        DocumentCase{"NoRequest", "<Other name=\"StopProxyProcess\"/>", {}},
        DocumentCase{"LowerCaseName", "<Request name=\"stopproxyprocess\"/>", {}},
        DocumentCase{"UnknownName", "<Request name=\"Reboot\"/>", {}},
        DocumentCase{"BadXml", "<Request name=\"StopProxyProcess\"", {}},
        DocumentCase{"Nul",
                     std::string("<Request name=\"StopProxyProcess\"/>\0<x", 37) +
                         "Request name=\"Reboot\"/>",
                     {"stop"}}),
    [](const testing::TestParamInfo<DocumentCase> &i) { return i.param.name; });

TEST(PipeClientTest, FramesAreHandledInOrderAndBadOnesChangeNothing)
{
   Pipe p;
   // Declared before the client and so destroyed after it: lines the reader logs while it is being
   // stopped are still captured.
   LogCapture log;
   RecordingClient client(p.fds[0], -1);
   ASSERT_TRUE(client.Start());
   // A second Start is refused while the first reader runs.
   EXPECT_FALSE(client.Start());
   p.frame(Add(kGood));
   // Three bad frames stand between two good ones: a malformed number, an unknown command and a
   // text that is not XML. Each has its own log line below, and none may end the reader.
   p.frame(Add("vauth=\"t\" tcpport=\"12x\" udpport=\"2\" sessionid=\"3\""));
   p.frame("<Request name=\"Reboot\"/>");
   p.frame("not xml");
   p.frame("<Request name=\"RevokeConnectionEntry\" " + kGood + "/>");
   p.frame(kMarker);
   EXPECT_EQ(client.callsAfter(1),
             (std::vector<std::string>{"add 7 tok1 5901 22443", "revoke 7 tok1 5901 22443"}));
   const std::string lines = log.lines();
   EXPECT_NE(lines.find("ProcessRequest: Unknown exception is caught."), std::string::npos);
   EXPECT_NE(lines.find("ProcessRequest: Unknown pipe command Reboot."), std::string::npos);
   EXPECT_NE(lines.find("ParsePipeMsg: Parse message error happens."), std::string::npos);
   close(p.fds[1]);
}

// Start succeeds again once the previous reader has ended.
bool WaitUntilStarts(RecordingClient &client)
{
   // The reader reports the end from its own thread before that thread is done, so Start may still
   // be refused for a moment. 500 tries 10 ms apart give it about five seconds.
   for (int i = 0; i < 500; i++) {
      if (client.Start()) {
         return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
   }
   return false;
}

TEST(PipeClientTest, BadLengthsAndEndOfFileEndTheReaderAndTheProxy)
{
   for (int32_t length : {0, 8193, -1}) {
      Pipe p;
      RecordingClient client(p.fds[0], -1);
      ASSERT_TRUE(client.Start());
      // Written without frame, which would compute a correct length.
      ASSERT_EQ(write(p.fds[1], &length, sizeof length), 4);
      // Were this marker read, it would satisfy the wait below without being stored, and the list
      // would lack "ended".
      p.frame(kMarker);
      // The frame after the bad header is never read; the proxy is told the pipe ended.
      EXPECT_EQ(client.callsAfter(1), std::vector<std::string>{"ended"}) << length;
      close(p.fds[1]);
   }
   Pipe p;
   RecordingClient client(p.fds[0], -1);
   ASSERT_TRUE(client.Start());
   close(p.fds[1]);
   // Compared before the restart below, whose new reader meets the same end of file and records
   // "ended" again.
   EXPECT_EQ(client.callsAfter(1), std::vector<std::string>{"ended"});
   EXPECT_TRUE(WaitUntilStarts(client)) << "the reader ends at end of file";
}

TEST(PipeClientTest, TheEndOfThePipeIsOneInfoLineABrokenFrameAnError)
{
   struct Ending {
      const char *name;
      std::string bytes; // written before the end of the pipe
      std::vector<std::string> calls;
      // Null when this ending must not log the info line; errorLine is null in the same way.
      const char *infoLine;
      const char *errorLine;
   };
   const std::string stop = "<Request name=\"StopProxyProcess\"/>";
   const int32_t stopLength = static_cast<int32_t>(stop.size());
   const std::string stopFrame =
       std::string(reinterpret_cast<const char *>(&stopLength), sizeof stopLength) + stop;
   // Explicit sizes keep the zero bytes. Two bytes are half a header; 10 00 00 00 announces 16
   // bytes of text on a little-endian machine, of which only "<Req" arrives. After a stop request
   // the end of the pipe is expected, so it gives neither an "ended" call nor a line.
   const Ending endings[] = {
       {"between frames",
        "",
        {"ended"},
        "readLoop: The parent pipe ended: stopping FlarnProxy.\n",
        nullptr},
       {"inside a header",
        std::string("\x10\0", 2),
        {"ended"},
        nullptr,
        "readLoop: The parent pipe ended: Failed to recv pipe msg header: nobody can revoke"},
       {"inside a text",
        std::string("\x10\0\0\0<Req", 8),
        {"ended"},
        nullptr,
        "readLoop: The parent pipe ended: Failed to recv pipe msg: nobody can revoke"},
       {"after a stop request", stopFrame, {"stop"}, nullptr, nullptr},
   };
   // Each ending twice: the warnings and errors it logs, then every line.
   for (const Ending &e : endings) {
      for (const int32_t level : {VLK_LOG_WARNING, VLK_LOG_DEBUG}) {
         SCOPED_TRACE(std::string(e.name) + " at level " + std::to_string(level));
         Pipe p;
         LogCapture log(level);
         RecordingClient client(p.fds[0], -1);
         ASSERT_TRUE(client.Start());
         ASSERT_EQ(write(p.fds[1], e.bytes.data(), e.bytes.size()), ssize_t(e.bytes.size()));
         // Bytes already in the pipe are still delivered before the reader sees end of file.
         close(p.fds[1]);
         // The proxy hears of the end (a restarted reader would hear of it again: no restart).
         for (int i = 0; i < 500 && client.callsAfter(0, milliseconds(0)).empty(); i++) {
            // Polls for the first stored call and does not wait for a count, because "stop" adds
            // nothing to handled_.
            std::this_thread::sleep_for(milliseconds(10));
         }
         // Calls and log are read only after this, when the reader can add nothing more.
         client.Stop();
         EXPECT_EQ(client.callsAfter(0), e.calls);
         const std::string lines = log.lines();
         if (level == VLK_LOG_WARNING) {
            // An ending without an error line must leave the log empty at this level, so an
            // orderly end may not be logged as a warning.
            EXPECT_EQ(lines.empty(), e.errorLine == nullptr) << lines;
         }
         if (e.errorLine != nullptr) {
            EXPECT_NE(lines.find(e.errorLine), std::string::npos) << lines;
         }
         if (level == VLK_LOG_DEBUG) {
            // Checked both ways: the error endings say "pipe ended: Failed", so they must not
            // contain this text.
            EXPECT_EQ(lines.find("pipe ended: stopping") != std::string::npos,
                      e.infoLine != nullptr)
                << lines;
            if (e.infoLine != nullptr) {
               EXPECT_NE(lines.find(e.infoLine), std::string::npos) << lines;
            }
         }
      }
   }
}

TEST(PipeClientTest, LogLevelRequests)
{
   Pipe p;
   LogCapture log;
   RecordingClient client(p.fds[0], -1);
   ASSERT_TRUE(client.Start());
   p.frame("<Request name=\"SetLogLevel\" loglevel=\"debug\"/>");
   p.frame(kMarker);
   client.callsAfter(1);
   // No logger has been kept yet, so even a valid level is refused.
   EXPECT_NE(log.lines().find("Invalid logger or level debug value"), std::string::npos);

   ScratchDir logDir;
   setenv("TMPDIR", logDir.path().c_str(), 1);
   FlarnProxy_KeepLogger(LoggerWrapper::Instance("FlarnProxyTest"));
   p.frame("<Request name=\"SetLogLevel\" loglevel=\"debug\"/>");
   p.frame("<Request name=\"SetLogLevel\" loglevel=\"\"/>");
   p.frame(kMarker);
   // Two, because the marker of the first batch is still counted.
   client.callsAfter(2);
   // The empty level came after "debug" and must leave it in force.
   EXPECT_EQ(FlarnProxy_Logger()->GetLogLevel(), VLK_LOG_DEBUG);
   // The two blanks are right: the empty level stands between them.
   EXPECT_NE(log.lines().find("Invalid logger or level  value"), std::string::npos);
   close(p.fds[1]);
}

TEST(PipeClientTest, StopEndsAReaderThatWaitsForTheParent)
{
   Pipe p;
   auto client = std::make_unique<RecordingClient>(p.fds[0], -1);
   ASSERT_TRUE(client->Start());
   // Gives the reader time to reach its wait, so that Stop has to wake it.
   std::this_thread::sleep_for(milliseconds(50));
   std::atomic<bool> destroyed{false};
   // Destroyed on another thread, so that a Stop that hangs fails the test at the deadline and
   // does not block it.
   std::thread destroyer([&] {
      client.reset();
      destroyed = true;
   });
   // The write end stays open: only Stop's own wake-up can end the reader.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (!destroyed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
   }
   EXPECT_TRUE(destroyed);
   // Must come before the join: if Stop did not wake the reader, end of file lets it finish and
   // the join return.
   close(p.fds[1]);
   destroyer.join();
}

// True once the log holds count copies of text (for none: still none after limit), waiting at
// most limit.
bool LogHolds(const LogCapture &log, const std::string &text, size_t count, milliseconds limit)
{
   const auto deadline = std::chrono::steady_clock::now() + limit;
   for (;;) {
      const std::string lines = log.lines();
      size_t seen = 0;
      for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) {
         seen++;
      }
      // None wanted: the whole time passes without one.
      if (seen > count || (seen == count && count > 0) ||
          std::chrono::steady_clock::now() >= deadline) {
         // A surplus copy fails at once and a wanted number above zero succeeds at once. With
         // count 0 a single copy fails, and success needs the full limit.
         return seen == count;
      }
      std::this_thread::sleep_for(milliseconds(10));
   }
}

// The parent may send a ticket while the proxy still starts: the real action waits for the
// instance (or for Stop) instead of dropping the ticket at once. No proxy is started in this
// process, so the operation, given any instance, logs its refusal and never touches it.
TEST(PipeClientTest, ARequestReadBeforeTheProxyWaitsForIt)
{
   const char *const kRefused =
       "FlarnProxy_AddConnectionEntry: FlarnProxy module is not intialized.";
   for (const bool bySetProxy : {true, false}) {
      SCOPED_TRACE(bySetProxy ? "SetProxy" : "Stop");
      Pipe p;
      LogCapture log(VLK_LOG_DEBUG);
      // The real client, since RecordingClient's override would replace the action that waits.
      Flarn::PipeClient client(p.fds[0], -1);
      ASSERT_TRUE(client.Start());
      p.frame(Add(kGood));
      // Proves that the request has been read, so the 300 ms below fall within the wait for the
      // proxy.
      ASSERT_TRUE(LogHolds(log, "OnAddConnectionEntry: Received a new connection request.", 1,
                           milliseconds(5000)));
      EXPECT_TRUE(LogHolds(log, kRefused, 0, milliseconds(300))) << "dropped before the proxy";
      int unused = 0;
      if (bySetProxy) {
         // Any pointer that is not null will do, as the operation refuses before using it.
         client.SetProxy(reinterpret_cast<FlarnProxyInstance *>(&unused));
      } else {
         client.Stop();
      }
      EXPECT_TRUE(LogHolds(log, kRefused, 1, milliseconds(5000)));
      // Ends the reader while unused still exists. In the Stop case this is a second call, which
      // must do no harm.
      client.Stop();
      close(p.fds[1]);
   }
}

} // namespace
