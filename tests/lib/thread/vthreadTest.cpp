// The thread layer: names in the table and in the kernel, priority limits, self-destroy, the end
// of the process from the last thread, the stack test and the stack total.

#include "../log/logCapture.h"

#include "msg.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Runs real threads through the layer and checks what they report about themselves, what the log
// lists and how the process ends. Thread bodies hand results back through their data pointer or an
// atomic flag. Results are read right after VThread_DestroyThread, so the tests rely on it waiting
// for another thread to finish.
struct Seen {
   std::string name;
   std::string kernelName;
   int32_t tid = 0;
};

void Observe(void *data)
{
   auto *seen = static_cast<Seen *>(data);
   seen->name = VThreadBase_CurName();
   seen->tid = VThreadBase_GetKernelID();
   char comm[16] = {};
   prctl(PR_GET_NAME, comm);
   seen->kernelName = comm;
}

TEST(VThread, NamesInTheLayerAndTheKernel)
{
   VThread_Init("mainthread");
   Seen unnamed;
   VThreadID id = 0;
   ASSERT_TRUE(VThread_CreateThread(Observe, &unnamed, nullptr, &id));
   EXPECT_NE(0u, id);
   VThread_DestroyThread(id);
   EXPECT_EQ("vthread-" + std::to_string(unnamed.tid), unnamed.name);
   // A kernel thread name holds 15 characters and a NUL: "mainthread-" takes 11, leaving "vthr" of
   // the layer's name, while "mainthread-w1" below fits whole with 13.
   EXPECT_EQ(("mainthread-" + unnamed.name).substr(0, 15), unnamed.kernelName);

   Seen named;
   ASSERT_TRUE(VThread_CreateThread(Observe, &named, "w1", &id));
   VThread_DestroyThread(id);
   EXPECT_EQ("w1", named.name);
   EXPECT_EQ("mainthread-w1", named.kernelName);
}

TEST(VThread, SecondInitKeepsTheFirstName)
{
   VThread_Init("first");
   VThread_Init("second");
   // Holds only if nothing else in this process initialised the layer under another name before.
   EXPECT_STREQ("first", VThreadGetMainThreadName());
}

TEST(VThread, PriorityLimits)
{
   // The normal policy takes only priority 0, so the clamped value decides the answer.
   const struct {
      int32_t low, high, asked;
      bool accepted;
   } cases[] = {{0, 10, 20, false}, {0, 10, -5, true}, {-5, 0, 20, true}, {1, 10, 0, false}};
   // Asked 20 within 0..10 becomes 10 and is refused; -5 becomes 0 and is accepted. Within -5..0,
   // 20 becomes 0 and is accepted; within 1..10, 0 becomes 1 and is refused.
   for (const auto &c : cases) {
      VThread_SetPriorityLimits(c.low, c.high);
      EXPECT_EQ(c.accepted, VThread_SetThreadPriority(c.asked)) << c.low << ".." << c.high;
   }
}

std::atomic<bool> gDone{false};
void DestroySelf(void *)
{
   // Destroying the calling thread has to return, since gDone is set afterwards; the test polls
   // that flag because it holds no id to wait on.
   VThread_DestroyThread(VThreadBase_CurID());
   gDone = true;
}

TEST(VThread, SelfDestroyDetachesAndLeavesTheTable)
{
   VThread_Init("main");
   CaptureOutput *capture = CaptureOutput::make(kLogOutputCustom, "capture", VLK_LOG_DEBUG);
   ASSERT_TRUE(Log_AddOutput(&capture->header));
   ASSERT_TRUE(VThread_CreateThread(DestroySelf, nullptr, "selfish", nullptr));
   while (!gDone) {
      usleep(1000);
   }
   VThread_LogActiveThreads();
   bool listed = false;
   for (const std::string &t : capture->texts()) {
      listed |= t.find("name=selfish") != std::string::npos;
   }
   EXPECT_FALSE(listed);
   Log_Exit();
}

void Idle(void *)
{
   usleep(1000);
}

TEST(VThread, StackTotalFollowsTheThreads)
{
   VThread_Init("main");
   const int64_t before = VThread_GetTotalStackSize();
   VThreadID id = 0;
   ASSERT_TRUE(VThread_CreateThreadWithStack(Idle, nullptr, "big", 1 << 20, &id));
   VThread_DestroyThread(id);
   EXPECT_EQ(before, VThread_GetTotalStackSize());
   int local = 0;
   EXPECT_TRUE(VThread_IsStackAddr(&local));
   // 100 characters exceed the string's inline buffer, so data() points to the heap rather than
   // into this stack frame.
   std::string heap(100, 'x');
   EXPECT_FALSE(VThread_IsStackAddr(heap.data()));
}

TEST(VThread, FailedCreationIsAMessage)
{
   VThread_Init("main");
   Msg_Reset(false);
   // Starts nonzero so that the 0 expected below proves the failed call wrote it.
   VThreadID id = 1;
   EXPECT_FALSE(VThread_CreateThreadWithStack(Idle, nullptr, "huge", size_t{1} << 46, &id));
   EXPECT_EQ(0u, id);
   const char *messages = Msg_GetMessages();
   ASSERT_NE(nullptr, messages);
   EXPECT_NE(nullptr, strstr(messages, "Cannot start thread: "));
}

TEST(VThreadDeathTest, LastThreadEndsTheProcess)
{
   // The statement runs in a child process, so ending that process leaves the test runner alive to
   // check the exit code.
   EXPECT_EXIT(
       {
          VThread_Init("main");
          VThread_ExitThread(true);
       },
       ::testing::ExitedWithCode(0), "");
   EXPECT_EXIT(
       {
          VThread_Init("main");
          VThread_ExitThread(false);
       },
       ::testing::ExitedWithCode(1), "");
}

} // namespace
