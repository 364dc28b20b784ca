// Events: signals seen through poll(2) from another thread, no accumulation, and the pipe form
// used where no eventfd can be made.

#include "ulInt.h"

#include "userlock.h"

#include <gtest/gtest.h>

#include <climits>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Tests events through the descriptor they expose, asking the kernel what kind it is and whether
// it is readable. The parameterised tests run once with an eventfd and once with a pipe, so both
// forms must behave alike: a signal makes the handle readable, and a wait or successful try takes
// the signal away. The remaining tests check which form is chosen and that racing creators share
// one event.
std::string descriptorKind(int fd)
{
   char path[64];
   snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
   char target[PATH_MAX] = {};
   // readlink adds no terminator, so the returned length sets the size of the string. A failed
   // call gives an empty string, which matches no expected kind.
   const ssize_t n = readlink(path, target, sizeof target - 1);
   return n > 0 ? std::string(target, n) : "";
}

// A timeout of 0 asks for the state right now. Timeouts, poll errors and events other than POLLIN
// count as not readable.
bool readable(int fd, int timeoutMs)
{
   struct pollfd pfd = {fd, POLLIN, 0};
   return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN) != 0;
}

class EventTest : public testing::TestWithParam<bool> {
 protected:
   // The test parameter decides the form: true asks for an eventfd, false for a pipe.
   MXUserEvent *create(const char *name)
   {
      return MXUserCreateEventInt(name, 0, GetParam(), nullptr);
   }
};

TEST_P(EventTest, HandleWokenFromAnotherThreadIsSeenByPoll)
{
   MXUserEvent *event = create("polled");
   const int handle = MXUser_GetHandleForEvent(event);
   EXPECT_FALSE(readable(handle, 0));
   std::thread signaller([&] { MXUser_SignalEvent(event); });
   // Bounded: the signal comes at once; the limit only keeps a fault from hanging the suite.
   EXPECT_TRUE(readable(handle, 10000));
   signaller.join();
   // The first try takes the signal. After that the handle must be quiet and a second try must
   // fail, otherwise a poll loop would keep spinning on a used signal.
   EXPECT_TRUE(MXUser_TryWaitEvent(event));
   EXPECT_FALSE(readable(handle, 0));
   EXPECT_FALSE(MXUser_TryWaitEvent(event));
   MXUser_DestroyEvent(event);
}

TEST_P(EventTest, SignalsDoNotAccumulate)
{
   MXUserEvent *event = create("twice");
   MXUser_SignalEvent(event);
   MXUser_SignalEvent(event);
   // One wait has to use up both signals. In the pipe form this means that no byte of the second
   // signal may stay behind.
   MXUser_WaitEvent(event);
   EXPECT_FALSE(MXUser_TryWaitEvent(event));
   EXPECT_FALSE(readable(MXUser_GetHandleForEvent(event), 0));
   MXUser_DestroyEvent(event);
}

// Each side signals only after it has consumed the other's last signal, so no two signals of one
// event can merge and 100 rounds need exactly 100 of each. A lost signal shows up as a hang.
TEST_P(EventTest, WaitBlocksUntilSignalled)
{
   MXUserEvent *ping = create("ping");
   MXUserEvent *pong = create("pong");
   std::thread responder([&] {
      for (int i = 0; i < 100; i++) {
         MXUser_WaitEvent(ping);
         MXUser_SignalEvent(pong);
      }
   });
   for (int i = 0; i < 100; i++) {
      MXUser_SignalEvent(ping);
      MXUser_WaitEvent(pong);
   }
   responder.join();
   MXUser_DestroyEvent(ping);
   MXUser_DestroyEvent(pong);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, EventTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &param) {
                            return std::string(param.param ? "eventfd" : "pipe");
                         });

TEST(EventKindTest, EventfdByDefaultPipeAsFallback)
{
   MXUserEvent *event = MXUser_CreateEvent(nullptr, 0);
   // The link text of an eventfd is fixed, so it is compared whole.
   EXPECT_EQ(descriptorKind(MXUser_GetHandleForEvent(event)), "anon_inode:[eventfd]");
   MXUser_DestroyEvent(event);
   MXUser_DestroyEvent(nullptr);

   MXUserEvent *piped = MXUserCreateEventInt("piped", 0, false, nullptr);
   // A pipe's link text goes on with a number that varies, so only the start is compared.
   EXPECT_EQ(descriptorKind(MXUser_GetHandleForEvent(piped)).rfind("pipe:", 0), 0u);
   MXUser_DestroyEvent(piped);
}

TEST(EventKindTest, RacingSingletonCreatorsGetOneEvent)
{
   MXUserEvent *slot = nullptr;
   std::vector<MXUserEvent *> got(4);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < got.size(); i++) {
      // All four threads use the same slot, and each must return the event that ended up in it,
      // whether or not it was the one to create it.
      threads.emplace_back([&, i] { got[i] = MXUser_CreateSingletonEvent(&slot, "single", 0); });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (MXUserEvent *event : got) {
      EXPECT_EQ(event, slot);
   }
   // One destroy is enough, since the four pointers are equal.
   MXUser_DestroyEvent(slot);
}

} // namespace
