// The log core through its public entry points and the output contract. Every case runs in its own
// process, so each starts with no outputs and an empty ring buffer.

#include "logCapture.h"

#include "log.h"
#include "logInt.h"
#include "vthreadBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

namespace {

// Creates a capturing output and registers it. From then on the log core owns it, so the returned
// pointer is good only until Log_Exit or a replacement frees the output. Tests must read their
// captured lines before that.
CaptureOutput *addCapture(uint32_t type = kLogOutputFile, const char *name = "file",
                          int32_t level = VLK_LOG_INFO)
{
   CaptureOutput *output = CaptureOutput::make(type, name, level);
   EXPECT_TRUE(Log_AddOutput(&output->header));
   return output;
}

TEST(LogTest, MessageEndsInExactlyOneNewline)
{
   CaptureOutput *output = addCapture();
   Log("x");
   Log("x\n");
   Log("%s", "");
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"x\n", "x\n", "\n"}));
   Log_Exit();
}

TEST(LogTest, EachOutputReceivesEachLineOnce)
{
   CaptureOutput *file = addCapture(kLogOutputFile, "file");
   CaptureOutput *syslogOut = addCapture(kLogOutputSyslog, "syslog");
   CaptureOutput *stdioOut = addCapture(kLogOutputStdio, "stdio");
   // The last line has no newline of its own and must still arrive with one.
   Log("one\ntwo\nthree");
   for (CaptureOutput *output : {file, syslogOut, stdioOut}) {
      ASSERT_EQ(output->texts(), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
      // Only the first line of a message is unmarked; the flag travels in the record, so each
      // output can show it in its prefix.
      EXPECT_EQ(output->lines[0].info.continuation, 0);
      EXPECT_EQ(output->lines[1].info.continuation, 1);
      EXPECT_EQ(output->lines[2].info.continuation, 1);
   }
   Log_Exit();
}

TEST(LogTest, EmbeddedNewlineShowsTheContinuationMark)
{
   CaptureOutput *output = addCapture();
   // The prefixes below contain the thread name, so it has to be fixed.
   VThreadBase_SetName("poll-watch");
   // A caller's text trying to pass off a line of its own as a separate warning.
   Log("user said: %s", "hi\n2024-03-05T07:08:09.123Z Wa(03) poll-watch - forged");
   ASSERT_EQ(output->lines.size(), 2u);
   char prefix[kLogPrefixBytes];
   size_t length;
   // The capture stores text and record separately, so the prefix is rebuilt here from the record.
   // Whatever the embedded text claims, the real prefix has the info level and the "+".
   LogLinePrefixParms(true, true, true, true, true, &output->lines[1].info, sizeof prefix, prefix,
                      &length);
   EXPECT_NE(std::string(prefix).find(" In(05)+ poll-watch - "), std::string::npos) << prefix;
   LogLinePrefixParms(true, true, true, true, true, &output->lines[0].info, sizeof prefix, prefix,
                      &length);
   EXPECT_NE(std::string(prefix).find(" In(05) poll-watch - "), std::string::npos) << prefix;
   Log_Exit();
}

TEST(LogTest, LongMessageIsCutAtACharacterBoundary)
{
   CaptureOutput *output = addCapture();
   std::string text;
   // Grows to 40,000 bytes, well past the 32,766 a line may have here.
   while (text.size() < 40000) {
      text += "\xC3\xA9"; // two-byte character
   }
   // The leading 'a' puts every two-byte character at an odd offset, so a cut that looks only at
   // the byte count could split one.
   Log("a%s", text.c_str());
   ASSERT_EQ(output->lines.size(), 1u);
   const std::string &got = output->lines[0].text;
   EXPECT_LE(got.size(), 32766u);
   EXPECT_GT(got.size(), 32000u);
   EXPECT_EQ(got.back(), '\n');
   // 'a', then whole two-byte characters, then the newline.
   EXPECT_EQ((got.size() - 2) % 2, 0u);
   // The two bytes before the newline must be one whole character, not the tail of one and the
   // head of another.
   EXPECT_EQ(got.substr(got.size() - 3, 2), "\xC3\xA9");
   Log_Exit();
}

TEST(LogTest, SecondLongMessageFallsBackToTheSmallBuffer)
{
   CaptureOutput *output = addCapture();
   std::string inner(1000, 'i');
   output->onLine = [&](CaptureOutput *, const std::string &line) {
      // The inner line comes to 318 bytes, so it stays under this limit and doesn't log again when
      // it is delivered.
      if (line.size() > 500) {
         // Logged while the first long message still holds the big buffer.
         Log("%s", inner.c_str());
      }
   };
   Log("%s", std::string(2000, 'o').c_str());
   // The inner message is held back while the first is being written. This one brings it out,
   // which gives the order long, inner, next.
   Log("next");
   ASSERT_EQ(output->lines.size(), 3u);
   EXPECT_EQ(output->lines[0].text.size(), 2001u);
   // The fallback buffer leaves room for 317 of the 1,000 characters before the newline.
   EXPECT_EQ(output->lines[1].text, std::string(317, 'i') + "\n");
   EXPECT_EQ(output->lines[2].text, "next\n");
   Log_Exit();
}

TEST(LogTest, EarlyMessagesReplayWithTheirOriginalStamps)
{
   char before[64];
   char after[64];
   // A second thread gives the early messages a name that the replaying thread doesn't have. It is
   // joined before an output exists, so both messages have to wait in the ring buffer.
   std::thread([&] {
      VThreadBase_SetName("early-bird");
      Log_MakeTimeString(true, before, sizeof before);
      Log("early %d", 1);
      Warning("early %d", 2);
      Log_MakeTimeString(true, after, sizeof after);
   }).join();
   // Puts the replay clearly later than "after". A stamp taken at replay time would then fail the
   // upper bound below.
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   VThreadBase_SetName("main");
   // Registering the first output is what triggers the replay.
   CaptureOutput *output = addCapture(kLogOutputFile, "file", VLK_LOG_WARNING);
   Log("late");
   Warning("late");

   // Level filtering applies on replay too: only the warnings reach a warning-level output.
   ASSERT_EQ(output->texts(), (std::vector<std::string>{"early 2\n", "late\n"}));
   const LogMsgInfo &early = output->lines[0].info;
   EXPECT_STREQ(early.threadName, "early-bird");
   // Joined this way the stamp has the same fixed-width form as Log_MakeTimeString, largest unit
   // first, so comparing strings compares times.
   const std::string stamp = std::string(early.time) + early.millis + early.zone;
   EXPECT_GE(stamp, std::string(before));
   EXPECT_LE(stamp, std::string(after));
   EXPECT_STREQ(output->lines[1].info.threadName, "main");
   Log_Exit();
}

TEST(LogTest, MessagesAfterExitWaitForTheNextOutput)
{
   CaptureOutput *first = addCapture();
   bool firstFreed = false;
   // The capture reports its own release through this flag, because the object can't be looked at
   // once it is freed.
   first->freedFlag = &firstFreed;
   Log("to first");
   Log_Exit();
   EXPECT_TRUE(firstFreed);
   EXPECT_FALSE(Log_Outputting());
   Log("in between");
   CaptureOutput *second = addCapture();
   // Only the message without an output was kept. "to first" had been delivered already and must
   // not be repeated.
   EXPECT_EQ(second->texts(), (std::vector<std::string>{"in between\n"}));
   Log_Exit();
}

TEST(LogTest, MessageLoggedByAnOutputWaitsForTheNextMessage)
{
   CaptureOutput *output = addCapture();
   int depth = 0;
   output->onLine = [&](CaptureOutput *, const std::string &line) {
      // Without this test the nested message would log again when it is delivered itself.
      if (line == "outer\n") {
         depth++;
         Log("from inside");
         depth--;
      }
   };
   Log("outer");
   EXPECT_EQ(depth, 0);
   // The nested call has returned, but its text is still waiting; nothing is written to an output
   // from within that output.
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"outer\n"}));
   Log("again");
   // The waiting message goes out ahead of the one that releases it, so the order of logging is
   // kept.
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"outer\n", "from inside\n", "again\n"}));
   Log_Exit();
}

TEST(LogTest, OutputRemovedWhileItWritesIsFreedAfterDispatch)
{
   CaptureOutput *first = addCapture(kLogOutputFile, "file");
   CaptureOutput *second = addCapture(kLogOutputSyslog, "syslog");
   bool secondFreed = false;
   second->freedFlag = &secondFreed;
   first->onLine = [&](CaptureOutput *, const std::string &line) {
      // Matches the first line only, so the removal is asked for once although the callback also
      // sees "two".
      if (line == "one\n") {
         // Another part of the program drops the second output while the first one writes.
         EXPECT_TRUE(Log_ReplaceOutput(&second->header, nullptr, false));
         // The core is still going through its outputs here, so freeing the second one at once
         // could leave it with a dangling pointer.
         EXPECT_FALSE(secondFreed);
      }
   };
   Log("one\ntwo");
   // By the time Log returns, the postponed release must have happened.
   EXPECT_TRUE(secondFreed);
   EXPECT_EQ(first->texts(), (std::vector<std::string>{"one\n", "two\n"}));
   Log_Exit();
}

TEST(LogTest, ConcurrentThreadsEachLineArrivesOnce)
{
   CaptureOutput *output = addCapture();
   constexpr int kThreads = 8;
   constexpr int kMessages = 200;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while earlier threads are already
      // running.
      threads.emplace_back([t] {
         for (int i = 0; i < kMessages; i++) {
            // Both lines carry the thread and message number, which makes every text unique and
            // lets the map below count losses and repeats.
            Log("thread %d message %d\nsecond line %d/%d", t, i, t, i);
         }
      });
   }
   for (std::thread &thread : threads) {
      // All writers must be finished before the captured lines are read without a lock.
      thread.join();
   }
   std::map<std::string, int> seen;
   for (size_t i = 0; i < output->lines.size(); i++) {
      seen[output->lines[i].text]++;
      if (output->lines[i].info.continuation == 0) {
         // The second line of a message follows its first at once.
         ASSERT_LT(i + 1, output->lines.size());
         // Lines of other threads must not slip between the two halves of a message.
         EXPECT_EQ(output->lines[i + 1].info.continuation, 1);
      }
   }
   // 2 lines * 8 threads * 200 messages gives 3,200 different texts. A lost line lowers this
   // number, and a repeated one shows up in the counts below.
   EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kThreads * kMessages));
   for (const auto &entry : seen) {
      EXPECT_EQ(entry.second, 1) << entry.first;
   }
   Log_Exit();
}

// A quiet thread's messages below error are dropped by every entry point; another thread's and
// its own after it is quiet no more still arrive.
TEST(LogTest, QuietThreadKeepsOnlyItsErrors)
{
   // The output accepts everything down to debug, so a missing line can only be due to the quiet
   // state and not to the output's level.
   CaptureOutput *output = addCapture(kLogOutputFile, "file", VLK_LOG_DEBUG);
   uint32_t throttled = 0;
   // The call returns the previous state: false here, and true when it is switched off again
   // below.
   EXPECT_FALSE(Log_SetThreadQuiet(true));
   Log("info");
   Warning("warning");
   Log_Level(VLK_LOG_DEBUG, "debug");
   LogThrottled(&throttled, "throttled");
   Log_HexDump("hex", "ab", 2);
   Log_Level(VLK_LOG_ERROR, "error");
   // The state belongs to the calling thread, so an info message from another one still passes.
   std::thread([] { Log("other thread"); }).join();
   EXPECT_TRUE(Log_SetThreadQuiet(false));
   Log("after");
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"error\n", "other thread\n", "after\n"}));
   Log_Exit();
}

TEST(LogTest, GroupMessagesWaitForTheGroupsLevel)
{
   CaptureOutput *quiet = addCapture(kLogOutputFile, "file", VLK_LOG_ERROR);
   CaptureOutput *off = addCapture(kLogOutputSyslog, "syslog", VLK_LOG_NONE);
   // Group 7 has no level yet, so its message is dropped.
   Log_Level(VLK_LOG_LEVEL_WORD(7, VLK_LOG_INFO), "dropped");
   EXPECT_EQ(Log_SetLogLevel(7, VLK_LOG_INFO), VLK_LOG_INFO);
   Log_Level(VLK_LOG_LEVEL_WORD(7, VLK_LOG_INFO), "group info");
   // Verbose is 6 and the group was opened up to info, 5, so this one stays out.
   Log_Level(VLK_LOG_LEVEL_WORD(7, VLK_LOG_VERBOSE), "group verbose");
   // Group number 400 is beyond the table, so the message is treated as one of the default group.
   // There the output's own error level applies, and an error passes it.
   Log_Level(VLK_LOG_LEVEL_WORD(400, VLK_LOG_ERROR), "unknown group is the default group");
   // The group's threshold decides whatever the output's own level, unless that is "none".
   EXPECT_EQ(quiet->texts(),
             (std::vector<std::string>{"group info\n", "unknown group is the default group\n"}));
   EXPECT_TRUE(off->lines.empty());
   Log_Exit();
}

TEST(LogTest, LevelAboveTheTableIsLoggedAsInfo)
{
   CaptureOutput *output = addCapture();
   // The level table ends at 23. A higher level is neither dropped nor used as an index, but
   // mapped to info.
   Log_Level(30, "high");
   ASSERT_EQ(output->texts(), (std::vector<std::string>{"high\n"}));
   EXPECT_EQ(output->lines[0].info.levelEntry->level, VLK_LOG_INFO);
   Log_Exit();
}

TEST(LogTest, SkipLockingSwitchedOffBeforeTheReleaseLeavesTheLockUsable)
{
   LogState *state = LogGetState();
   Log_SkipLocking(true);
   // Requests the lock while locking is skipped, so no lock is actually taken.
   LogLock(state, true);
   Log_SkipLocking(false);
   // Releases with locking switched on again. Letting go of a lock that was never taken would
   // upset its state, so the release has to go by what the matching request did.
   LogLock(state, false);
   EXPECT_FALSE(LogIsLockHeld(state));
   CaptureOutput *output = addCapture();
   Log("still logging");
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"still logging\n"}));
   Log_Exit();
}

TEST(LogTest, AuditAlwaysReachesTheOutputs)
{
   CaptureOutput *output = addCapture(kLogOutputFile, "file", VLK_LOG_AUDIT);
   // Shuts the default group completely, which still must not stop audit messages.
   Log_SetLogLevel(0, VLK_LOG_NONE);
   Log_Level(VLK_LOG_AUDIT, "audit");
   // Group 3 was never given a level, so an ordinary message in it would be dropped.
   Log_Level(VLK_LOG_LEVEL_WORD(3, VLK_LOG_AUDIT), "audit in a group");
   Log("info");
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"audit\n", "audit in a group\n"}));
   Log_Exit();
}

TEST(LogTest, ThresholdFollowsTheOutputs)
{
   EXPECT_EQ(Log_GetLogLevel(0), VLK_LOG_INFO);
   // With no output registered the threshold can be set freely. Adding an output below replaces
   // this 10 with the output's own level, 6.
   EXPECT_EQ(Log_SetLogLevel(0, 10), 10);
   CaptureOutput *output = addCapture(kLogOutputFile, "file", VLK_LOG_VERBOSE);
   output->header.stderrLevel = VLK_LOG_ERROR;
   EXPECT_EQ(Log_GetLogLevel(0), VLK_LOG_VERBOSE);
   // Returns the level the output had before, not the new one.
   EXPECT_EQ(Log_SetOutputLevel(&output->header, VLK_LOG_DEBUG), VLK_LOG_VERBOSE);
   EXPECT_EQ(Log_GetLogLevel(0), VLK_LOG_DEBUG);
   EXPECT_EQ(Log_GetStderrLevel(0), VLK_LOG_ERROR);
   EXPECT_TRUE(Log_ReplaceOutput(&output->header, nullptr, false));
   // Without outputs the threshold falls back to the info level it started with.
   EXPECT_EQ(Log_GetLogLevel(0), VLK_LOG_INFO);
   EXPECT_EQ(Log_GetStderrLevel(0), VLK_LOG_NONE);
}

TEST(LogTest, GroupLevelGettersAndSetters)
{
   EXPECT_EQ(Log_GetLogLevel(1), VLK_LOG_NONE);
   // 316 is the last valid group number. For 317 the setter changes nothing and, like the getter,
   // answers with the level for none.
   EXPECT_EQ(Log_SetStderrLevel(316, VLK_LOG_ERROR), VLK_LOG_ERROR);
   EXPECT_EQ(Log_GetStderrLevel(316), VLK_LOG_ERROR);
   EXPECT_EQ(Log_GetLogLevel(317), VLK_LOG_NONE);
   EXPECT_EQ(Log_SetLogLevel(317, VLK_LOG_INFO), VLK_LOG_NONE);
   EXPECT_EQ(Log_GetStderrLevel(317), VLK_LOG_NONE);
}

// Each row registers a first output and then tries the second. Files may share the list if their
// names differ, a second stdio is refused under any name, custom outputs tolerate only other
// custom ones, and an exclusive one tolerates no company.
TEST(LogTest, RegistrationRules)
{
   struct Case {
      uint32_t firstType;
      const char *firstName;
      uint32_t secondType;
      const char *secondName;
      bool accepted;
   };
   const Case cases[] = {
       {kLogOutputFile, "file", kLogOutputStdio, "stdio", true},
       {kLogOutputFile, "file", kLogOutputSyslog, "syslog", true},
       {kLogOutputFile, "file", kLogOutputFile, "file", false},
       {kLogOutputFile, "file", kLogOutputFile, "other file", true},
       {kLogOutputStdio, "stdio", kLogOutputStdio, "stdio2", false},
       {kLogOutputFile, "file", kLogOutputCustom, "custom", false},
       {kLogOutputCustom, "custom", kLogOutputFile, "file", false},
       {kLogOutputCustom, "custom", kLogOutputStdio, "stdio", false},
       {kLogOutputCustom, "a", kLogOutputCustom, "b", true},
       {kLogOutputSyslog, "syslog", kLogOutputExclusive, "excl", false},
       {kLogOutputExclusive, "excl", kLogOutputFile, "file", false},
       {kLogOutputFile, "file", 0x99999, "odd", false},
   };
   for (const Case &c : cases) {
      CaptureOutput *first = CaptureOutput::make(c.firstType, c.firstName);
      CaptureOutput *second = CaptureOutput::make(c.secondType, c.secondName);
      ASSERT_TRUE(Log_AddOutput(&first->header));
      const bool accepted = Log_AddOutput(&second->header);
      EXPECT_EQ(accepted, c.accepted) << c.firstName << " then " << c.secondName;
      if (!accepted) {
         // A refused output was not taken over, so the test still owns it and must free it.
         EXPECT_TRUE(Log_FreeOutput(&second->header));
      }
      // Clears the list, so that the next pair is judged on its own.
      Log_Exit();
   }
}

TEST(LogTest, EleventhOutputIsRefused)
{
   std::vector<std::string> names;
   for (int i = 0; i < 11; i++) {
      // All names are built before the first c_str() is taken, because a growing vector moves its
      // strings and would invalidate such pointers.
      names.push_back("custom" + std::to_string(i));
   }
   for (int i = 0; i < 10; i++) {
      // Custom outputs with different names accept one another, which leaves the limit of ten as
      // the only possible reason for a refusal.
      ASSERT_TRUE(Log_AddOutput(&CaptureOutput::make(kLogOutputCustom, names[i].c_str())->header));
   }
   CaptureOutput *extra = CaptureOutput::make(kLogOutputCustom, names[10].c_str());
   EXPECT_FALSE(Log_AddOutput(&extra->header));
   EXPECT_TRUE(Log_FreeOutput(&extra->header));
   Log_Exit();
}

TEST(LogTest, OutputThatDoesNotStartStaysTheCallers)
{
   CaptureOutput *output = CaptureOutput::make(kLogOutputFile, "file");
   // Makes the start step report failure. Log_AddOutput must then take the output back out of
   // consideration and leave ownership with the caller.
   output->startResult = false;
   EXPECT_FALSE(Log_AddOutput(&output->header));
   EXPECT_FALSE(Log_Outputting());
   EXPECT_TRUE(Log_FreeOutput(&output->header));
}

TEST(LogTest, FreeOutputRefusesARegisteredOutput)
{
   CaptureOutput *output = addCapture();
   bool freed = false;
   output->freedFlag = &freed;
   // Freeing it now would leave the log core with a dangling pointer, so the call is refused and
   // the output stays alive.
   EXPECT_FALSE(Log_FreeOutput(&output->header));
   EXPECT_FALSE(freed);
   EXPECT_TRUE(Log_FreeOutput(nullptr));
   Log_Exit();
   // Log_Exit is the owner's release and frees what Log_FreeOutput refused.
   EXPECT_TRUE(freed);
}

TEST(LogTest, ReplaceOutput)
{
   CaptureOutput *old = addCapture(kLogOutputFile, "file");
   CaptureOutput *other = CaptureOutput::make(kLogOutputSyslog, "syslog");
   EXPECT_FALSE(Log_ReplaceOutput(&old->header, &other->header, false)); // kind differs
   // Success shows that the failed replacement has not registered this output.
   EXPECT_TRUE(Log_FreeOutput(&other->header));

   CaptureOutput *replacement = CaptureOutput::make(kLogOutputFile, "file");
   bool oldFreed = false;
   old->freedFlag = &oldFreed;
   EXPECT_TRUE(Log_ReplaceOutput(&old->header, &replacement->header, false));
   // A successful replacement frees the old output before it returns, and messages from then on go
   // to the new one.
   EXPECT_TRUE(oldFreed);
   Log("after");
   EXPECT_EQ(replacement->texts(), (std::vector<std::string>{"after\n"}));
   EXPECT_FALSE(Log_ReplaceOutput(&old->header, nullptr, false)); // no longer registered
   Log_Exit();
}

TEST(LogTest, StderrGetsTheBareText)
{
   // Stderr has a threshold of its own and needs no registered output.
   Log_SetStderrLevel(0, VLK_LOG_WARNING);
   testing::internal::CaptureStderr();
   Warning("to stderr %d\n", 3);
   Log("not to stderr");
   // The text comes without stamp or level, and the newline already in it isn't doubled.
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 3\n");
}

TEST(LogTest, IsEnabled)
{
   // False although a warning logged now would be kept in the ring buffer: the question is whether
   // an output would receive it.
   EXPECT_FALSE(Log_IsEnabled(VLK_LOG_WARNING)); // no output yet
   addCapture(kLogOutputFile, "file", VLK_LOG_WARNING);
   EXPECT_TRUE(Log_IsEnabled(VLK_LOG_WARNING));
   EXPECT_FALSE(Log_IsEnabled(VLK_LOG_INFO));
   EXPECT_TRUE(Log_IsEnabled(VLK_LOG_AUDIT));
   // Group 5 has no level set, and unlike in the default group the output's level doesn't help it.
   EXPECT_FALSE(Log_IsEnabled(VLK_LOG_LEVEL_WORD(5, VLK_LOG_ERROR)));
   // A group number outside the table is refused here even for audit.
   EXPECT_FALSE(Log_IsEnabled(VLK_LOG_LEVEL_WORD(317, VLK_LOG_AUDIT)));
   Log_Exit();
}

TEST(LogTest, EntryPointsPreserveErrno)
{
   CaptureOutput *output = addCapture();
   // Changes errno in the middle of each dispatch, so the entry points have to save and restore it
   // rather than just leave it alone.
   output->onLine = [](CaptureOutput *, const std::string &) { errno = EBADF; };
   // Set once only. Each check below also confirms the starting value for the next call.
   errno = ENOENT;
   Log("a");
   EXPECT_EQ(errno, ENOENT);
   Warning("b");
   EXPECT_EQ(errno, ENOENT);
   Log_Level(VLK_LOG_ERROR, "c");
   EXPECT_EQ(errno, ENOENT);
   uint32_t count = 0;
   LogThrottled(&count, "d");
   EXPECT_EQ(errno, ENOENT);
   Log_Exit();
}

TEST(LogTest, ThrottledVariantsFollowUtilThrottle)
{
   CaptureOutput *output = addCapture();
   uint32_t count = 0;
   for (int i = 0; i < 250; i++) {
      LogThrottled(&count, "info %u", count);
   }
   uint32_t warnings = 0;
   WarningThrottled(&warnings, "warn");
   // The counter goes up for suppressed calls too, so it shows the number of attempts and not of
   // lines.
   EXPECT_EQ(count, 250u);
   EXPECT_EQ(warnings, 1u);
   // Counts 1 to 99, then 100 and 200.
   EXPECT_EQ(output->lines.size(), 99u + 2u + 1u);
   Log_Exit();
}

TEST(LogTest, OperationIdentifierHook)
{
   CaptureOutput *output = addCapture();
   Log_RegisterOpIdFunction([](uint32_t size, char *buf) {
      // The size includes the terminator, which leaves 32 characters for the identifier.
      EXPECT_EQ(size, 33u);
      memset(buf, 'o', size); // not terminated: the core terminates
      return true;
   });
   Log("with id");
   Log_RegisterOpIdFunction([](uint32_t, char *buf) {
      buf[0] = 'x';
      // False means there is no identifier, so the byte already written must not show up in the
      // record.
      return false;
   });
   Log("without id");
   ASSERT_EQ(output->lines.size(), 2u);
   EXPECT_EQ(std::string(output->lines[0].info.opId), std::string(32, 'o'));
   EXPECT_STREQ(output->lines[1].info.opId, "");
   Log_Exit();
}

TEST(LogTest, HexDumpRows)
{
   CaptureOutput *output = addCapture();
   // Twenty bytes make one full row of 16 and one of 4, with an unprintable byte at the start of
   // the second.
   std::string data = "0123456789abcdef\x01xyz";
   Log_HexDump("pkt", data.data(), data.size());
   // A dump of zero bytes writes no line, hence the two lines expected below.
   Log_HexDump("empty", data.data(), 0);
   ASSERT_EQ(output->lines.size(), 2u);
   EXPECT_EQ(output->lines[0].text,
             "pkt 000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n");
   // The offset is hexadecimal, so 010 is byte 16. The 12 missing bytes are padded with 3 blanks
   // each, 36 in all, and with 12 more in the text column so that rows line up. The byte 01
   // appears as a dot.
   EXPECT_EQ(output->lines[1].text,
             "pkt 010: 01 78 79 7a " + std::string(36, ' ') + ".xyz" + std::string(12, ' ') + "\n");
   Log_Exit();
}

TEST(LogTest, LineBuiltInParts)
{
   CaptureOutput *output = addCapture();
   void *buf = Log_BufBegin();
   Log_BufAppend(buf, "part %d", 1);
   // A newline inside a part doesn't send anything yet; the text is split into lines when the
   // buffer is ended.
   Log_BufAppend(buf, ", part %s\nsecond", "two");
   Log_BufEndLevel(buf, VLK_LOG_WARNING);
   // A buffer ended without any part still produces one line, holding just the newline.
   Log_BufEndLevel(Log_BufBegin(), VLK_LOG_INFO);
   ASSERT_EQ(output->texts(), (std::vector<std::string>{"part 1, part two\n", "second\n", "\n"}));
   EXPECT_EQ(output->lines[0].info.levelEntry->level, VLK_LOG_WARNING);
   EXPECT_EQ(output->lines[1].info.continuation, 1);
   Log_Exit();
}

TEST(LogTest, LevelAndGroupTables)
{
   EXPECT_STREQ(Log_MapByLevel(3)->name, "warning");
   EXPECT_STREQ(Log_MapByLevel(3)->designator, "Wa");
   EXPECT_STREQ(Log_MapByLevel(0)->designator, "No");
   EXPECT_STREQ(Log_MapByLevel(23)->name, "debug15");
   EXPECT_EQ(Log_MapByLevel(24)->level, VLK_LOG_INFO);
   ASSERT_NE(Log_MapByName("DeBuG3"), nullptr);
   EXPECT_EQ(Log_MapByName("DeBuG3")->level, 11);
   // "none" has no entry in the table, so code that reads level names has to handle it before or
   // besides this lookup.
   EXPECT_EQ(Log_MapByName("none"), nullptr);
   EXPECT_EQ(Log_MaxLineLength(), 32623u);

   // An unknown name gives 317, one past the last valid number, which the level setters refuse.
   EXPECT_EQ(Log_LookupGroupNumber("no such group"), 317u);
   for (uint32_t i = 0; i < VLK_LOG_NUM_GROUPS; i++) {
      const char *name = gLogGroups[i].name;
      EXPECT_GE(strlen(name), 2u);
      EXPECT_LE(strlen(name), 19u);
      if (i > 0) {
         // Names must be in strictly ascending strcmp order, which also rules out duplicates. A
         // new group therefore belongs at its sorted place and shifts the numbers of those after
         // it.
         EXPECT_LT(strcmp(gLogGroups[i - 1].name, name), 0);
      }
      // Entry i has number i + 1, because 0 stands for the default group.
      EXPECT_EQ(Log_LookupGroupNumber(name), i + 1);
   }
}

TEST(LogTest, ProductInfoIsSetOnce)
{
   Log_SetProductInfo("first", nullptr, "1", nullptr);
   // The rule applies to each field separately. The name keeps "first", while the version was null
   // in the first call and so can still be filled in with "2.0".
   Log_SetProductInfo("second", "2.0", "2", "opt");
   const LogProductInfo info = LogGetProductInfo();
   EXPECT_STREQ(info.name, "first");
   EXPECT_STREQ(info.version, "2.0");
   EXPECT_STREQ(info.buildNumber, "1");
   EXPECT_STREQ(info.compilationOption, "opt");
}

TEST(LogTest, LockIsTheNamedRecursiveLock)
{
   LogState *state = LogGetState();
   EXPECT_FALSE(LogIsLockHeld(state));
   LogLock(state, true);
   EXPECT_TRUE(LogIsLockHeld(state));
   // Asks from another thread while this one holds the lock. The answer is about the calling
   // thread, so it has to be false. The join keeps the check inside the locked stretch.
   std::thread([&] { EXPECT_FALSE(LogIsLockHeld(state)); }).join();
   LogLock(state, false);
   // The rank is read after the lock has been used, so the pointer in the state is set by then.
   EXPECT_EQ(MXUser_GetRecLockRank(state->lock.load()), 0xff000002u);
}

TEST(LogTest, SkipLockingTakesNoLock)
{
   Log_SkipLocking(true);
   // Storing an early message must also work without the lock, and the text has to be there for
   // the replay when the output is added.
   Log("before any lock exists");
   EXPECT_FALSE(LogIsLockHeld(LogGetState()));
   CaptureOutput *output = addCapture();
   Log("unlocked");
   EXPECT_FALSE(LogIsLockHeld(LogGetState()));
   // The switch is global, so it is turned back before the final cleanup.
   Log_SkipLocking(false);
   EXPECT_EQ(output->texts(), (std::vector<std::string>{"before any lock exists\n", "unlocked\n"}));
   Log_Exit();
}

} // namespace
