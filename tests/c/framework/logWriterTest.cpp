// Writers: direct and batched output, dropped lines, the batch-mode takeover, prefixes and the
// texts written at open and close.

#include "ConsoleWriters.h"
#include "LogDefault.h"
#include "eventually.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Follows lines from LogDefault through a started default logger to its proxy writer, whose
// callback stores them in ProxyLines for comparison. The tests switch batch mode on to see what
// empties the queue: the poll thread's flush, disabling the writer, leaving batch mode, or the
// logging callers themselves. The last test uses a stdout writer instead, because it checks the
// prefixes. The pointer returned here outlives the temporary RCPtr, so it is good only while the
// logger keeps its writer.
ProxyWriter *Proxy(const RCPtr<Logger> &logger)
{
   return static_cast<ProxyWriter *>(logger->GetWriter(kProxyWriter).Get());
}

TEST(LogWriter, UnbatchedLinesGoOutAtOnce)
{
   RCPtr<Logger> logger = StartProxyLogger(kLogInfo);
   EXPECT_FALSE(Proxy(logger)->IsBatchMode());
   LogDefault("void A::B()", kLogInfo, "at once");
   // kLogInfo arrives as 3, the return type is gone from the function name, and the writer has
   // added the newline.
   EXPECT_EQ((std::vector<std::string>{"3|A::B()|at once\n"}), ProxyLines::Take());
}

TEST(LogWriter, BatchedLinesComeWithTheNextFlushInOrder)
{
   RCPtr<Logger> logger = StartProxyLogger(kLogInfo);
   ProxyWriter *proxy = Proxy(logger);
   ASSERT_TRUE(proxy->SetBatchMode(true));
   proxy->SetFlushInterval(20);
   for (int i = 0; i < 5; i++) {
      LogDefault("void A::B()", kLogInfo, "line %d", i);
   }
   // Count puts the lines it took back at the front, so polling loses none and keeps their order
   // for the Take below.
   ASSERT_TRUE(Eventually([] { return ProxyLines::Count() == 5; }));
   const std::vector<std::string> lines = ProxyLines::Take();
   for (int i = 0; i < 5; i++) {
      EXPECT_EQ("3|A::B()|line " + std::to_string(i) + "\n", lines[size_t(i)]);
   }
}

TEST(LogWriter, DisablingDrainsAndCountsTheLinesItRefuses)
{
   // At WARN the "Logger" poll thread's own INFO traces (its start comes whenever the thread
   // first runs, on a loaded machine inside the disabled stretch) neither queue nor count as
   // dropped.
   RCPtr<Logger> logger = StartProxyLogger(kLogWarn);
   ProxyWriter *proxy = Proxy(logger);
   // A long interval: only the switches drain.
   proxy->SetFlushInterval(3600000);
   ASSERT_TRUE(proxy->SetBatchMode(true));
   LogDefault("void A::B()", kLogWarn, "queued");
   EXPECT_TRUE(ProxyLines::Take().empty());
   // Disabling delivers what is queued before it returns; only later lines are refused.
   ASSERT_TRUE(proxy->SetEnabled(false));
   EXPECT_EQ((std::vector<std::string>{"2|A::B()|queued\n"}), ProxyLines::Take());
   for (int i = 0; i < 3; i++) {
      LogDefault("void A::B()", kLogWarn, "refused");
   }
   // Enabling again writes nothing by itself: the count of refused lines waits for the next drain.
   ASSERT_TRUE(proxy->SetEnabled(true));
   EXPECT_TRUE(ProxyLines::Take().empty());
   LogDefault("void A::B()", kLogWarn, "after");
   // Leaving batch mode drains the queue, first the line and then the count of 3, which comes at
   // level 0 with an empty function name.
   ASSERT_TRUE(proxy->SetBatchMode(false));
   const std::vector<std::string> lines = ProxyLines::Take();
   ASSERT_EQ(2u, lines.size());
   EXPECT_EQ("2|A::B()|after\n", lines[0]);
   EXPECT_EQ("0||\n******* Dropped 3 messages *******\n\n", lines[1]);
}

TEST(LogWriter, CallersTakeOverWhenThePollThreadFallsBehind)
{
   // At WARN the poll thread's own INFO traces stay out of the queue.
   RCPtr<Logger> logger = StartProxyLogger(kLogWarn);
   ProxyWriter *proxy = Proxy(logger);
   ASSERT_TRUE(proxy->SetBatchMode(true));
   // Keeps the "Logger" poll thread busy until released.
   VMEvent release(true, false);
   std::atomic<bool> blocking{false};
   RCPtr<VMPollTask> blocker =
       LoggerManager::GetPollThread()->AddTask("blocker", nullptr, 0, [&](VMPollTask *, bool) {
          blocking = true;
          release.Wait(INFINITE);
          return false;
       });
   // The queue may only be filled once the poll thread sits in the blocker; before that it could
   // still flush some of the lines.
   ASSERT_TRUE(Eventually([&] { return blocking.load(); }));
   for (int i = 0; i < 14999; i++) {
      LogDefault("void A::B()", kLogWarn, "line %d", i);
   }
   EXPECT_TRUE(ProxyLines::Take().empty());
   LogDefault("void A::B()", kLogWarn, "line 14999");
   // The 15,000th line brings only the announcement; the queued lines stay where they are.
   EXPECT_EQ((std::vector<std::string>{"0||\n***** BATCH MODE ENABLED *****\n\n"}),
             ProxyLines::Take());
   EXPECT_TRUE(proxy->IsBatchAnnounced());
   for (int i = 15000; i < 15099; i++) {
      LogDefault("void A::B()", kLogWarn, "line %d", i);
   }
   EXPECT_TRUE(ProxyLines::Take().empty());
   LogDefault("void A::B()", kLogWarn, "line 15099");
   const std::vector<std::string> drained = ProxyLines::Take();
   ASSERT_EQ(200u, drained.size());
   EXPECT_EQ("2|A::B()|line 0\n", drained.front());
   EXPECT_EQ("2|A::B()|line 199\n", drained.back());
   release.Set();
}

TEST(LogWriter, PrefixesCarryTimeThreadAndShortFunction)
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger("prefix", "Test", true);
   RCPtr<LogWriter> out = logger->CreateWriter(kStdOutWriter);
   ASSERT_TRUE(out->SetInitText("opening text"));
   // Capturing starts before the logger does, because the opening text is written during Start.
   testing::internal::CaptureStdout();
   ASSERT_TRUE(logger->Start());
   EXPECT_FALSE(out->SetInitText("too late"));
   EXPECT_FALSE(out->SetShutdownText("too late"));
   LogDefault("virtual bool Area::Work(int)", kLogWarn, "one");
   // Joining at once fixes the order of the two lines; the change of thread is what brings the
   // separator.
   std::thread([] { LogDefault("void Other::Thread()", kLogInfo, "two"); }).join();
   const std::string text = testing::internal::GetCapturedStdout();
   EXPECT_NE(std::string::npos, text.find(" A LogWriter::Init(): opening text\n")) << text;
   const size_t one = text.find(" W Area::Work(): one\n");
   ASSERT_NE(std::string::npos, one) << text;
   const size_t two = text.find(" I Other::Thread(): two\n");
   ASSERT_NE(std::string::npos, two);
   // The other thread's line comes after a separator line; the first line had none.
   EXPECT_EQ(std::string(39, '-') + "\n", text.substr(text.rfind('\n', two - 1) + 1 - 40, 40));
   EXPECT_NE(0u, text.find(std::string(39, '-')));
   char prefix[256];
   out->FormatPrefix(prefix, sizeof prefix, "void F()", kLogInfo);
   const int width = out->FormatPrefix(prefix, sizeof prefix, "void F()", kLogInfo);
   EXPECT_EQ(width, out->GetPrefixWidth());
   // An empty function name gives blanks as wide as the last prefix, so continuation lines stay
   // aligned.
   EXPECT_EQ(width, out->FormatPrefix(prefix, sizeof prefix, "", kLogInfo));
   EXPECT_EQ(std::string(size_t(width), ' '), prefix);
}

} // namespace
