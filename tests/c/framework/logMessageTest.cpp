// The message cache: blocks of 100, the release timer, its size reports and long texts.

#include "LogMessage.h"
#include "eventually.h"
#include "logTestSupport.h"
#include "virtualClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives the message cache of a fresh LogMessageManager through block growth, release of idle
// blocks, text cutting, queued size reports and use from eight threads. Messages are held in
// vectors of RCPtr, and dropping the pointer hands a message back, so the size and scope of `held`
// decide how many are in use. The release handler is called by hand against a virtual clock, so no
// test waits for real time. The size reports need a started logger, since they appear as lines put
// before the text of a later message.
TEST(LogMessageCache, HundredAndFirstMessageOpensASecondBlockAndTheTimer)
{
   RCPtr<LogMessageManager> manager(new LogMessageManager);
   LogMessageCache *cache = manager->GetCache();
   std::vector<RCPtr<LogMessage>> held;
   for (int i = 0; i < 100; i++) {
      held.emplace_back(cache->NewMessage());
   }
   EXPECT_EQ(1u, cache->GetBlockCount());
   EXPECT_FALSE(cache->HasReleaseTimer());
   held.emplace_back(cache->NewMessage());
   EXPECT_EQ(2u, cache->GetBlockCount());
   EXPECT_TRUE(cache->HasReleaseTimer());
   // A returned message is handed out again before a new block is made.
   held.pop_back();
   held.emplace_back(cache->NewMessage());
   EXPECT_EQ(2u, cache->GetBlockCount());
}

TEST(LogMessageCache, IdleBlocksGoAfterTenMinutesButNeverTheLast)
{
   VirtualClock clock;
   RCPtr<LogMessageManager> manager(new LogMessageManager);
   LogMessageCache *cache = manager->GetCache();
   {
      std::vector<RCPtr<LogMessage>> held;
      for (int i = 0; i < 200; i++) {
         held.emplace_back(cache->NewMessage());
      }
   }
   // All 200 messages are back by now, but no time has passed, so both blocks stay.
   cache->OnBlockReleaseTimer();
   EXPECT_EQ(2u, cache->GetBlockCount());
   clock.AdvanceMs(599999);
   cache->OnBlockReleaseTimer();
   EXPECT_EQ(2u, cache->GetBlockCount());
   // 599999 + 2 = 600001 ms idle, just past the ten minutes.
   clock.AdvanceMs(2);
   cache->OnBlockReleaseTimer();
   EXPECT_EQ(1u, cache->GetBlockCount());
   clock.AdvanceMs(3600000);
   cache->OnBlockReleaseTimer();
   EXPECT_EQ(1u, cache->GetBlockCount());
}

TEST(LogMessageCache, TextIsCutAndAlwaysEndsInANewline)
{
   RCPtr<LogMessageManager> manager(new LogMessageManager);
   RCPtr<LogMessage> message(manager->GetCache()->NewMessage());
   const std::string longText(2000, 'x');
   // Length -1 takes the whole C string; 2000 characters are cut to 1022 so that the newline still
   // fits, which gives 1023.
   message->Init(kLogInfo, longText.c_str(), -1);
   EXPECT_EQ(1023u, message->Length());
   EXPECT_EQ(std::string(1022, 'x') + "\n", message->Text());
   // Text that already ends in a newline gets no second one.
   message->Init(kLogError, "short\n", 6);
   EXPECT_STREQ("short\n", message->Text());
   EXPECT_EQ(kLogError, message->Level());
   message->Init(kLogError, "abcdef", 3);
   EXPECT_STREQ("abc\n", message->Text());
   message->Init(kLogError, "", 0);
   EXPECT_STREQ("\n", message->Text());
}

TEST(LogMessageCache, SizeReportsOpenTheNextMessageWithRoom)
{
   RCPtr<Logger> logger = StartProxyLogger(kLogVerbose);
   RCPtr<LogMessageManager> manager(new LogMessageManager);
   LogMessageCache *cache = manager->GetCache();
   // The first block's report (VERBOSE) waits for a message.
   RCPtr<LogMessage> first(cache->NewMessage());
   const std::string longText(1000, 'y');
   // 1000 characters and a newline leave 22 of the 1023, too few for the report line, so the
   // report waits for the next message.
   first->Init(kLogInfo, longText.c_str(), -1);
   EXPECT_EQ(std::string(1000, 'y') + "\n", first->Text());
   RCPtr<LogMessage> second(cache->NewMessage());
   second->Init(kLogInfo, "line", -1);
   const std::string text = second->Text();
   EXPECT_NE(std::string::npos, text.find(" V LogMessage* LogMessageCache::NewMessage(): Log "
                                          "message cache size is 100\nline\n"))
       << text;
   std::vector<RCPtr<LogMessage>> held;
   // `first` and `second` are still in use, so these 99 make 101 and the last one opens the second
   // block. None of them is given a text, so the report is left for `third`.
   for (int i = 0; i < 99; i++) {
      held.emplace_back(cache->NewMessage());
   }
   RCPtr<LogMessage> third(cache->NewMessage());
   third->Init(kLogInfo, "next", -1);
   EXPECT_NE(std::string::npos, std::string(third->Text())
                                    .find(" T LogMessage* LogMessageCache::"
                                          "NewMessage(): Log message cache "
                                          "size is 200\nnext\n"));
}

TEST(LogMessageCache, ManyThreadsTakeAndReturnMessages)
{
   RCPtr<LogMessageManager> manager(new LogMessageManager);
   LogMessageCache *cache = manager->GetCache();
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([cache, t] {
         std::vector<RCPtr<LogMessage>> held;
         for (int i = 0; i < 2000; i++) {
            held.emplace_back(cache->NewMessage());
            held.back()->Init(kLogInfo, std::to_string(t).c_str(), -1);
            // A thread peaks at 51 messages and falls back to 26, so eight threads hold at most 8
            // * 51 = 408 at once. That fills five blocks; the limit of 8 below leaves some slack.
            if (held.size() > 50) {
               held.erase(held.begin(), held.begin() + 25);
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_LE(cache->GetBlockCount(), 8u);
}

} // namespace
