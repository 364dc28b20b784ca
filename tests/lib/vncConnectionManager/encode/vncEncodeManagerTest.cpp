// The encode manager: the blit-search ration over input, success and search times, interactive
// mode, the session count under concurrent changes, and the lock's life.

#include "vncEncodeManager.h"

#include "hostinfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Gives seconds. The tests add offsets to it and compare with the times that
// VNCEncodeManager_NoteUserInteraction() records by itself.
double timerNow()
{
   return (double)Hostinfo_SystemTimerNS() * 1e-9;
}

TEST(VNCEncodeManager, BlitSearchRation)
{
   // Input at t0 (pointer), keyboard at t0 - 5: times are set by noting them now.
   VNCEncodeManager_NoteUserInteraction(false);
   const double t0 = timerNow();
   struct Case {
      const char *what;
      int8_t policy;
      uint8_t keyboard;
      double now;         // relative to t0
      double lastSearch;  // relative to t0
      double lastSuccess; // relative to t0; -1000 = never
      bool expected;
   };
   // While idle, a search 1 s old blocks the next and one 2.5 s old does not. Recent input or a
   // recent success lifts that wait even for a search 0.5 s old. The negative policy refuses after
   // 0.1 s in spite of input 0.5 s ago, but accepts after 3.5 s.
   const Case cases[] = {
       {"policy 0 always", 0, 0, 100, 99.9, -1000, true},
       {"input 1 s ago", 3, 0, 1, 0.5, -1000, true},
       {"idle 10 s, search 1 s ago", 3, 0, 10, 9, -1000, false},
       {"idle 10 s, search 2.5 s ago", 3, 0, 10, 7.5, -1000, true},
       {"success 2 s ago", 3, 0, 10, 9.5, 8, true},
       {"keyboard time never set", 3, 1, 1, 0.5, -1000, false},
       {"keyboard, success 1 s ago", 3, 1, 1, 0.5, 0, true},
       {"negative policy", -1, 0, 0.5, 0.4, -1000, false},
       {"negative policy, old search", -1, 0, 0.5, -3, -1000, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Both times are set again for every row, so no row depends on the one before it. A success
      // time of 0 stands for never.
      VNCEncodeManager_NoteBlitSearch(t0 + c.lastSearch);
      VNCEncodeManager_NoteBlitSuccess(c.lastSuccess == -1000 ? 0 : t0 + c.lastSuccess);
      EXPECT_EQ(VNCEncodeManager_TryBlitSearch(c.policy, c.keyboard, t0 + c.now), c.expected);
   }
   // Keyboard input is noted only after the table, because one of its rows needs a keyboard time
   // that was never set.
   VNCEncodeManager_NoteUserInteraction(true);
   const double t1 = timerNow();
   VNCEncodeManager_NoteBlitSearch(t1);
   VNCEncodeManager_NoteBlitSuccess(0);
   EXPECT_TRUE(VNCEncodeManager_TryBlitSearch(3, 1, t1 + 1)) << "keyboard input 1 s ago";
}

TEST(VNCEncodeManager, InteractiveWindow)
{
   EXPECT_FALSE(VNCEncodeManager_InteractiveMode(timerNow(), 0.5)) << "no input yet";
   VNCEncodeManager_NoteUserInteraction(false);
   const double t = timerNow();
   // t is read after the input was noted, so the input is slightly older than 0.25 s here. The
   // other quarter second is slack for a slow machine.
   EXPECT_TRUE(VNCEncodeManager_InteractiveMode(t + 0.25, 0.5));
   EXPECT_FALSE(VNCEncodeManager_InteractiveMode(t + 0.75, 0.5));
   // Exactly 0.5 s old is no longer interactive (the input is at most t, a little before).
   EXPECT_FALSE(VNCEncodeManager_InteractiveMode(t + 0.5, 0.5));
}

TEST(VNCEncodeManager, SessionCountUnderConcurrency)
{
   EXPECT_EQ(VNCEncodeManager_NrSessions(), 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([] {
         for (int i = 0; i < 10000; i++) {
            // Each thread adds 10000 sessions and removes one on every even i, which leaves 5000.
            // A removal follows an add of the same thread, so the count cannot drop below zero,
            // and a lost update would change the total.
            VNCEncodeManager_AddVNCSession();
            if (i % 2 == 0) {
               VNCEncodeManager_RemoveVNCSession();
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(VNCEncodeManager_NrSessions(), 8 * 5000);
}

TEST(VNCEncodeManager, LockSerialisesAndIsRecursive)
{
   VNCEncodeManager_PowerOn();
   // Both counters are plain ints guarded by nothing but the lock under test.
   int inside = 0;
   int maxInside = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 2000; i++) {
            VNCEncodeManager_LockInt("test");
            // The same thread takes the lock twice, which would hang if it were not recursive. Two
            // unlocks must follow before another thread gets in.
            VNCEncodeManager_LockInt("test nested");
            maxInside = std::max(maxInside, ++inside);
            --inside;
            VNCEncodeManager_Unlock();
            VNCEncodeManager_Unlock();
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(maxInside, 1);
   VNCEncodeManager_PowerOff();
}

TEST(VNCEncodeManagerDeathTest, LockingWhileOffStops)
{
   // EXPECT_DEATH runs its statement in a child process, so this process goes on to check the
   // state after power-off as well.
   EXPECT_DEATH(VNCEncodeManager_LockInt("before"), "VERIFY lib/vncConnectionManager/encode");
   VNCEncodeManager_PowerOn();
   VNCEncodeManager_PowerOff();
   EXPECT_DEATH(VNCEncodeManager_LockInt("after"), "VERIFY lib/vncConnectionManager/encode");
}

} // namespace
