// The panic handler: settings, the full sequence and its exit status, a panic during a panic,
// and the loop released by clearing the setting.

#include "../log/logCapture.h"

#include "logOutputs.h"
#include "panicHandler.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

// Exercises the panic settings and then the whole panic sequence. CallPanic turns a variable
// argument list into the va_list that Panic_Panic takes. The settings belong to the process, so
// the full sequences run inside EXPECT_EXIT, whose child process takes the changes and the exit
// with it. One child panics once with a log output attached, and the other panics again from
// within its own log callback.
VLK_PRINTF(1, 2) void CallPanic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Panic_Panic(fmt, args);
}

TEST(PanicHandler, Settings)
{
   EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
   EXPECT_TRUE(Panic_GetPanicMsgPost());
   Panic_SetCoreDumpOnPanic(false);
   EXPECT_FALSE(Panic_GetCoreDumpOnPanic());
   Panic_SetCoreDumpFlags(3);
   EXPECT_EQ(3, Panic_GetCoreDumpFlags());
   const struct {
      int32_t action;
      bool breaks;
   } cases[] = {{0, false}, {1, false}, {2, true}, {-1, true}};
   for (const auto &c : cases) {
      Panic_SetBreakAction(c.action);
      EXPECT_EQ(c.breaks, Panic_GetBreakOnPanic()) << c.action;
   }
   Panic_SetBreakAction(1);
   Panic_BreakOnPanic(); // SIGTRAP while ignored: nothing happens
}

TEST(PanicHandler, LoopEndsWhenTheSettingClears)
{
   Panic_SetLoopOnPanic(true);
   // Panic_LoopOnPanic blocks the calling thread, so a second thread has to clear the setting. The
   // 100 ms delay gives the loop time to start and print its line.
   std::thread release([] {
      usleep(100000);
      Panic_SetLoopOnPanic(false);
   });
   testing::internal::CaptureStderr();
   Panic_LoopOnPanic();
   const std::string err = testing::internal::GetCapturedStderr();
   release.join();
   EXPECT_EQ("Looping pid=" + std::to_string(getpid()) + "\n", err);
}

int gPanicsSeen;
// A log callback that starts a second panic when the first line beginning with "PANIC: " arrives.
// The counter goes up before the nested call, so a later such line does not start another one.
void PanicAgain(int32_t, const char *line)
{
   if (strncmp(line, "PANIC: ", 7) == 0 && gPanicsSeen++ == 0) {
      CallPanic("nested %d\n", 2);
   }
}

TEST(PanicHandlerDeathTest, FullSequenceAndPanicLoop)
{
   EXPECT_EXIT(
       {
          Panic_SetCoreDumpOnPanic(false);
          Panic_SetPanicMsgPost(false);
          CaptureOutput *capture = CaptureOutput::make(kLogOutputCustom, "c", VLK_LOG_INFO);
          capture->header.stderrLevel = VLK_LOG_INFO; // the log's lines on stderr too
          Log_AddOutput(&capture->header);
          CallPanic("first %d\n", 1);
       },
       ::testing::ExitedWithCode(255),
       "first 1\n(.|\n)*PANIC: first 1\n(.|\n)*Backtrace:\n(.|\n)*Exiting");
   // A panic during a panic stops short: it prints both messages and "Panic loop" and exits with
   // 1, where the single panic above exits with 255.
   EXPECT_EXIT(
       {
          Panic_SetCoreDumpOnPanic(false);
          Panic_SetPanicMsgPost(false);
          Log_InitWithCustomInt(nullptr, PanicAgain, VLK_LOG_INFO);
          CallPanic("outer %d\n", 1);
       },
       ::testing::ExitedWithCode(1), "outer 1\nnested 2\nPanic loop\n");
}

} // namespace
