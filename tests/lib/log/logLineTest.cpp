// The pieces every output shares: line prefixes, time stamps (also inside a signal handler),
// safe truncation and the early-message ring buffer.

#include "logInt.h"

#include "vthreadBase.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Whether text has the shape: '9' stands for any digit, every other character for itself.
bool hasShape(const std::string &text, const std::string &shape)
{
   // Comparing sizes first keeps shape[i] in range in the loop below.
   if (text.size() != shape.size()) {
      return false;
   }
   for (size_t i = 0; i < text.size(); i++) {
      // The cast matters because isdigit has undefined behaviour for a negative char, which a byte
      // above 127 becomes where char is signed.
      if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
         return false;
      }
   }
   return true;
}

// Builds a record with a fixed time, so the prefix tests can compare against literal strings
// instead of shapes. The strings are copied with strcpy and no length check, so a new case has to
// use names that fit the fields of LogMsgInfo.
LogMsgInfo makeInfo(uint32_t level, bool continuation, const char *thread, const char *opId)
{
   LogMsgInfo info;
   memset(&info, 0, sizeof info);
   info.levelEntry = Log_MapByLevel(level);
   info.continuation = continuation ? 1 : 0;
   strcpy(info.threadName, thread);
   strcpy(info.opId, opId);
   strcpy(info.time, "2024-03-05T07:08:09");
   strcpy(info.millis, ".123");
   strcpy(info.zone, "Z");
   return info;
}

// The flags switch on, in order, the stamp, its milliseconds, the level, the thread name and the
// operation id. The length that comes back is checked against strlen, so it must not count the
// terminator.
std::string prefix(const LogMsgInfo &info, bool stamps, bool millis, bool level, bool thread,
                   bool opId)
{
   char buf[kLogPrefixBytes];
   size_t length = 0;
   LogLinePrefixParms(stamps, millis, level, thread, opId, &info, sizeof buf, buf, &length);
   EXPECT_EQ(length, strlen(buf));
   return buf;
}

TEST(LogLineTest, PrefixForms)
{
   const LogMsgInfo warning = makeInfo(VLK_LOG_WARNING, false, "poll-watch", "");
   EXPECT_EQ(prefix(warning, true, true, true, true, true),
             "2024-03-05T07:08:09.123Z Wa(03) poll-watch - ");
   // Leaving out the milliseconds keeps the zone letter directly behind the seconds, and the
   // prefix still ends in one blank.
   EXPECT_EQ(prefix(warning, true, false, false, false, false), "2024-03-05T07:08:09Z ");
   EXPECT_EQ(prefix(warning, false, false, false, false, false), "");
   const LogMsgInfo info = makeInfo(VLK_LOG_INFO, true, "main", "op-7");
   // The continuation mark sits right behind the level, before the blank. The thread name "main"
   // is in the record but stays out because its flag is false.
   EXPECT_EQ(prefix(info, false, false, true, false, true), "In(05)+ op-7 ");
   EXPECT_EQ(prefix(makeInfo(17, false, "t", ""), false, false, true, true, false), "Db(17) t ");
}

TEST(LogLineTest, StampOutsideASignalHandler)
{
   LogMsgInfo info;
   memset(&info, 0, sizeof info);
   LogGetTime(&info);
   // The clock decides the digits, so only the layout can be checked.
   EXPECT_TRUE(hasShape(info.time, "9999-99-99T99:99:99")) << info.time;
   EXPECT_TRUE(hasShape(info.millis, ".999")) << info.millis;
   EXPECT_STREQ(info.zone, "Z");

   char buf[64];
   const size_t length = Log_MakeTimeString(true, buf, sizeof buf);
   EXPECT_EQ(length, strlen(buf));
   EXPECT_TRUE(hasShape(buf, "9999-99-99T99:99:99.999Z")) << buf;
   Log_MakeTimeString(false, buf, sizeof buf);
   EXPECT_TRUE(hasShape(buf, "9999-99-99T99:99:99Z")) << buf;
}

TEST(LogLineTest, StampInsideASignalHandlerCountsFromTheCachedSecond)
{
   LogMsgInfo outside;
   memset(&outside, 0, sizeof outside);
   // This call has to come first: the stamp taken under the signal flag repeats the second found
   // here and counts on from it.
   LogGetTime(&outside);

   VThreadBase_SetIsInSignal(true);
   LogMsgInfo inside;
   memset(&inside, 0, sizeof inside);
   LogGetTime(&inside);
   // The flag is cleared before the first ASSERT, which would leave the test early and keep the
   // signal state on.
   VThreadBase_SetIsInSignal(false);

   // "<cached second>Z[+<elapsed seconds>" and ".<elapsed milliseconds>".
   const std::string time = inside.time;
   const std::string head = "Z[+";
   // A plain stamp such as "2024-03-05T07:08:09" has 19 characters. Requiring more than those plus
   // the head guarantees at least one character of seconds, so the substr calls stay in range.
   ASSERT_GT(time.size(), 19 + head.size()) << time;
   EXPECT_EQ(time.substr(0, 19), outside.time);
   EXPECT_EQ(time.substr(19, head.size()), head);
   const std::string seconds = time.substr(19 + head.size());
   // The shape gets as many nines as there are characters, so any count of digits passes but
   // nothing else does.
   EXPECT_TRUE(hasShape(seconds, std::string(seconds.size(), '9'))) << time;
   EXPECT_TRUE(hasShape(inside.millis, ".999")) << inside.millis;
   // The closing bracket travels in the zone field, so time, millis and zone joined read like
   // "2024-03-05T07:08:09Z[+0.150]".
   EXPECT_STREQ(inside.zone, "]");
   // The elapsed time is at least the cached stamp's own milliseconds.
   const long elapsedMs = std::stol(seconds) * 1000 + std::stol(inside.millis + 1);
   // Elapsed time counts from the start of the cached second. With an outside stamp ending in .123
   // and an inside one of "0" and ".150", 150 is compared with 123. The + 1 skips the dot, which
   // std::stol would not accept.
   EXPECT_GE(elapsedMs, std::stol(outside.millis + 1));
}

// Each case hands over a buffer whose text fills it up to the terminator. The last character has
// to make way for a newline, and no part of a multi-byte UTF-8 character may stay behind.
TEST(LogLineTest, SafeTruncate)
{
   struct Case {
      std::string text; // fills size - 1 bytes
      std::string expected;
   };
   const Case cases[] = {
       {"", "\n"},
       {"a", "\n"},
       {"ab", "a\n"},
       {"abcdef", "abcde\n"},
       {"ab\xC3\xA9", "ab\n"}, // whole last character replaced
       {"abc\xC3", "ab\n"},    // incomplete sequence dropped, then the last character
       {"abc\xE2\x82", "ab\n"},
       {"ab\xE2\x82\xAC", "ab\n"},
       {"a\xF0\x9F\x98", "\n"}, // less than two bytes remain
       {"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\n"},
   };
   for (const Case &c : cases) {
      // The zeroed array terminates the copied text, since memcpy brings no terminator. New cases
      // must stay below 16 bytes.
      char buf[16] = {};
      memcpy(buf, c.text.data(), c.text.size());
      // The size counts the terminator while the result does not: "abcdef" is passed as 7, becomes
      // "abcde\n" and returns 6.
      const size_t length = LogSafeTruncate(c.text.size() + 1, buf);
      EXPECT_EQ(std::string(buf), c.expected) << c.text;
      EXPECT_EQ(length, c.expected.size());
   }
}

// Wraps the C calls of the ring buffer so that the cases can work with strings. Each case creates
// and destroys its own buffer.
class LogFifoTest : public testing::Test {
 protected:
   void add(LogFifo *fifo, const std::string &text, uint32_t level = VLK_LOG_INFO)
   {
      LogMsgInfo info;
      memset(&info, 0, sizeof info);
      info.levelEntry = Log_MapByLevel(level);
      strcpy(info.threadName, "fifo");
      // Length and bytes are passed without a terminator, yet remove() expects terminated text
      // back.
      LogFifoAddMsg(fifo, &info, text.size(), text.data());
   }

   // Takes out the oldest entry. maxLength is the whole buffer including the terminator, and a
   // caller that doesn't need the record may leave info out. On an empty ring buffer it returns
   // false and leaves text as it was.
   bool remove(LogFifo *fifo, size_t maxLength, std::string *text, LogMsgInfo *info = nullptr)
   {
      LogMsgInfo local;
      std::vector<char> buf(maxLength);
      size_t length = 0;
      if (!LogFifoRemoveMsg(fifo, maxLength, info != nullptr ? info : &local, &length,
                            buf.data())) {
         return false;
      }
      EXPECT_EQ(length, strlen(buf.data()));
      *text = std::string(buf.data(), length);
      return true;
   }
};

// Over 20 rounds about 2,380 bytes of text pass through a buffer of 1,000, so the write position
// has to wrap more than once. Each round takes out what it put in, so nothing is dropped for lack
// of room.
TEST_F(LogFifoTest, KeepsOrderAndRecordsAcrossWrapAround)
{
   LogFifo *fifo = LogFifoCreate(1000);
   ASSERT_NE(fifo, nullptr);
   std::string text;
   for (int round = 0; round < 20; round++) {
      add(fifo, "first " + std::to_string(round) + "\n", VLK_LOG_WARNING);
      // The text grows by one byte a round, which moves the point where an entry meets the end of
      // the buffer.
      add(fifo, std::string(100 + round, 'x') + "\n");
      LogMsgInfo info;
      ASSERT_TRUE(remove(fifo, 4096, &text, &info));
      EXPECT_EQ(text, "first " + std::to_string(round) + "\n");
      EXPECT_EQ(info.levelEntry->level, VLK_LOG_WARNING);
      EXPECT_STREQ(info.threadName, "fifo");
      ASSERT_TRUE(remove(fifo, 4096, &text));
      EXPECT_EQ(text, std::string(100 + round, 'x') + "\n");
   }
   EXPECT_FALSE(remove(fifo, 4096, &text));
   LogFifoDestroy(fifo);
}

TEST_F(LogFifoTest, FullBufferDropsTheOldest)
{
   LogFifo *fifo = LogFifoCreate(1000);
   for (int i = 0; i < 10; i++) {
      // Ten entries of 'a' to 'j' are added with no removal between them. Three would need 3 * 346
      // = 1038 bytes, more than the 1,000 there are, so from the third on each add has to push out
      // the oldest.
      add(fifo, std::string(200, static_cast<char>('a' + i)));
   }
   // Each entry takes 346 bytes; two fit with room to spare.
   std::string text;
   ASSERT_TRUE(remove(fifo, 4096, &text));
   EXPECT_EQ(text, std::string(200, 'i'));
   ASSERT_TRUE(remove(fifo, 4096, &text));
   EXPECT_EQ(text, std::string(200, 'j'));
   EXPECT_FALSE(remove(fifo, 4096, &text));
   LogFifoDestroy(fifo);
}

TEST_F(LogFifoTest, LongEntryIsCutOnRemovalAndTheNextStaysIntact)
{
   LogFifo *fifo = LogFifoCreate(4096);
   add(fifo, std::string(50, 'a') + "\n");
   add(fifo, "next\n");
   std::string text;
   // Ten bytes hold eight letters, the newline and the terminator. The rest of the 51-byte entry
   // is discarded rather than kept for the next call, which must start at the following record.
   ASSERT_TRUE(remove(fifo, 10, &text));
   EXPECT_EQ(text, "aaaaaaaa\n");
   ASSERT_TRUE(remove(fifo, 10, &text));
   EXPECT_EQ(text, "next\n");
   LogFifoDestroy(fifo);
}

TEST_F(LogFifoTest, EmptyDiscardsEverything)
{
   LogFifo *fifo = LogFifoCreate(4096);
   add(fifo, "one\n");
   add(fifo, "two\n");
   LogFifoEmpty(fifo);
   std::string text;
   EXPECT_FALSE(remove(fifo, 100, &text));
   // Emptying discards entries but not the buffer, which must take new ones afterwards.
   add(fifo, "three\n");
   ASSERT_TRUE(remove(fifo, 100, &text));
   EXPECT_EQ(text, "three\n");
   LogFifoDestroy(fifo);
}

} // namespace
