// The connection manager's diagnostics on a fake clock: the trace ring and its dumps (forced by a
// stop, limited by the host's capture-statistics settings, reset by a new connection), the state
// dump, and the capture statistics with their dump lines. Also the audio-output poll callbacks.

#include "displayHost.h"
#include "logCapture.h"
#include "vncEncodeDelayQueue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

double gNow = 100.0;

double FakeNow()
{
   return gNow;
}

size_t Count(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

class DiagTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      gNow = 100.0;
      VNCEncodeSetClock(FakeNow);
   }
   void TearDown() override { VNCEncodeSetClock(nullptr); }

   static HostConfig Config(bool always, uint32_t limit, uint32_t intervalMs)
   {
      HostConfig config;
      config.cmgr.captureStatsAlways = always ? 1 : 0;
      config.cmgr.captureStatsLogLimit = limit;
      config.cmgr.captureStatsInterval = intervalMs;
      return config;
   }

   static void Trace(const char *letters)
   {
      VNCConnectionManagerLock();
      for (const char *p = letters; *p != '\0'; p++) {
         VNCConnectionManagerTrace(*p);
      }
      VNCConnectionManagerUnlock();
   }

   static void Locked(void (*fn)(uint32_t), uint32_t type)
   {
      VNCConnectionManagerLock();
      fn(type);
      VNCConnectionManagerUnlock();
   }

   LogCapture log_;
};

TEST_F(DiagTest, AStopDumpsTheRingOnceAndEmptiesIt)
{
   DisplayHost host(Config(false, 10, 1000));
   uint64_t cnx = VNCConnectionManager_CreateConnection("a", nullptr, 0, nullptr, 0, nullptr, 0);
   Trace("dnC(");
   VNCConnectionManager_StopConnection(cnx);
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: dnC(\n"), 1u) << log_.lines();
   // Nothing new was traced: the second stop finds an empty ring.
   VNCConnectionManager_StopConnection(cnx);
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: "), 1u);
   // An unknown connection dumps nothing.
   Trace("x");
   VNCConnectionManager_StopConnection(cnx + 100);
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: "), 1u);
}

// Forced dumps against the host's limit: {always, limit} -> how many of four forced dumps are
// written, and whether a new connection lets them through again.
TEST_F(DiagTest, DumpLimitFollowsTheHostSettings)
{
   const struct {
      bool always;
      uint32_t limit;
      size_t written;
   } cases[] = {
       {false, 0, 0},
       {false, 2, 2},
       {true, 0, 4},
       {true, 2, 4},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "always " << c.always << " limit " << c.limit);
      log_.clear();
      DisplayHost host(Config(c.always, c.limit, 1000));
      for (int i = 0; i < 4; i++) {
         Trace("t");
         VNCConnectionManagerLock();
         VNCConnectionManagerDumpTrace(true);
         VNCConnectionManagerUnlock();
      }
      EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: t\n"), c.written);
      // Creating a connection resets the count of dumps: the limit allows some again.
      VNCConnectionManager_CreateConnection("b", nullptr, 0, nullptr, 0, nullptr, 0);
      Trace("u");
      VNCConnectionManagerLock();
      bool allowed = VNCConnectionManagerCaptureStatsAllowed();
      VNCConnectionManagerDumpTrace(true);
      VNCConnectionManagerUnlock();
      EXPECT_EQ(allowed, c.always || c.limit > 0);
      EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: "), c.written + (allowed ? 1 : 0));
   }
}

// Unforced dumps (offered at each capture request) wait for the interval since the last dump.
TEST_F(DiagTest, UnforcedDumpsWaitForTheInterval)
{
   DisplayHost host(Config(false, 100, 1000));
   Trace("d(");
   Locked(VNCConnectionManagerCaptureStatsRequested, 0);
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: d(\n"), 1u) << log_.lines();
   gNow += 0.5;
   Trace(")");
   Locked(VNCConnectionManagerCaptureStatsRequested, 0);
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: "), 1u);
   gNow += 0.6;
   Locked(VNCConnectionManagerCaptureStatsRequested, 0);
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: )\n"), 1u) << log_.lines();
}

TEST_F(DiagTest, RingKeepsTheLettersSinceItLastWrapped)
{
   DisplayHost host(Config(true, 0, 1000));
   std::string letters(2048 + 3, 'd');
   letters.replace(2048, 3, "abc");
   Trace(letters.c_str());
   VNCConnectionManagerLock();
   VNCConnectionManagerDumpTrace(true);
   VNCConnectionManagerUnlock();
   EXPECT_EQ(Count(log_.lines(), "VNCConnectionMgr: cmgr: abc\n"), 1u) << log_.lines().size();
}

TEST_F(DiagTest, StateDumpNamesMappedAndPendingCaptures)
{
   DisplayHost host(Config(false, 10, 1000));
   VNCConnectionManager_CreateConnection("a", nullptr, 0, nullptr, 0, nullptr, 0);
   VNCConnectionManagerLock();
   VNCConnectionManager *m = VNCConnectionManagerGet();
   m->capture[0].mapped = 5;
   m->capture[1].pending = 7;
   m->capture[1].captureStart = gNow - 1.25;
   VNCConnectionManagerTrace('t');
   VNCConnectionManagerDumpState();
   m->capture[0].mapped = 0;
   m->capture[1].pending = 0;
   VNCConnectionManagerUnlock();
   const std::string &text = log_.lines();
   EXPECT_NE(text.find("VNCConnectionMgr: cmgr: t\n"), std::string::npos);
   EXPECT_NE(text.find("cmgr nrConnections 1, in-progress operations:\n"), std::string::npos);
   EXPECT_NE(text.find("captureState[0] mapped 5 capturePending 0\n"), std::string::npos);
   EXPECT_NE(text.find("captureState[1] mapped 0 capturePending 7\n"), std::string::npos);
   EXPECT_NE(text.find("capture pending since 1.250 seconds ago\n"), std::string::npos);
   EXPECT_EQ(Count(text, "capture pending since"), 1u);
}

// Requests every 100 and 150 ms with captures of 20 and 30 ms: once the interval has passed the
// next request writes both lines, then starts afresh.
TEST_F(DiagTest, CaptureStatisticsAreDumpedPerType)
{
   DisplayHost host(Config(true, 0, 1000));
   const struct {
      uint32_t type;
      const char *name;
   } types[] = {{0, "SW"}, {1, "HW"}};
   for (const auto &t : types) {
      SCOPED_TRACE(t.name);
      log_.clear();
      Locked(VNCConnectionManagerCaptureStatsSubscribed, t.type);
      Locked(VNCConnectionManagerCaptureStatsRequested, t.type);
      gNow += 0.02;
      Locked(VNCConnectionManagerCaptureStatsFinished, t.type);
      gNow += 0.08;
      Locked(VNCConnectionManagerCaptureStatsRequested, t.type);
      gNow += 0.03;
      Locked(VNCConnectionManagerCaptureStatsFinished, t.type);
      gNow += 0.12;
      Locked(VNCConnectionManagerCaptureStatsRequested, t.type);
      EXPECT_EQ(Count(log_.lines(), "Capture request interval"), 0u);
      gNow += 1.0;
      Locked(VNCConnectionManagerCaptureStatsRequested, t.type);
      std::string name = t.name;
      EXPECT_NE(log_.lines().find("---------------\nCapture request interval (" + name +
                                  ") max 150 (ms): 100 150\nCapture duration (" + name +
                                  ") max  30 (ms)        :  20  30\n"),
                std::string::npos)
          << log_.lines();
      // The request that dumped counts in the new round; a long gap is capped at 999 ms.
      gNow += 1.5;
      Locked(VNCConnectionManagerCaptureStatsRequested, t.type);
      gNow += 1.1;
      Locked(VNCConnectionManagerCaptureStatsRequested, t.type);
      EXPECT_NE(log_.lines().find("(" + name + ") max 999 (ms): 999\n"), std::string::npos)
          << log_.lines();
      Locked(VNCConnectionManagerCaptureStatsUnsubscribed, t.type);
   }
}

TEST_F(DiagTest, EveryHundredAndTwentyEighthRequestDumpsAndUnsubscribedTypesKeepNothing)
{
   DisplayHost host(Config(true, 0, 60000));
   Locked(VNCConnectionManagerCaptureStatsSubscribed, 0);
   for (int i = 0; i < 129; i++) {
      Locked(VNCConnectionManagerCaptureStatsRequested, 0);
      gNow += 0.01;
   }
   EXPECT_EQ(Count(log_.lines(), "Capture request interval (SW)"), 0u);
   Locked(VNCConnectionManagerCaptureStatsRequested, 0);
   EXPECT_EQ(Count(log_.lines(), "Capture request interval (SW) max  10 (ms):"), 1u)
       << log_.lines();
   EXPECT_EQ(Count(log_.lines(), "  10"), 128u + 1u);

   // Type 1 was never subscribed and type 0 is switched off: no samples, no dumps.
   log_.clear();
   Locked(VNCConnectionManagerCaptureStatsUnsubscribed, 0);
   for (int i = 0; i < 3; i++) {
      Locked(VNCConnectionManagerCaptureStatsRequested, 0);
      Locked(VNCConnectionManagerCaptureStatsRequested, 1);
      gNow += 61;
   }
   EXPECT_EQ(Count(log_.lines(), "Capture request interval"), 0u) << log_.lines();
}

TEST_F(DiagTest, StatisticsStayOffWhenTheLimitIsReached)
{
   DisplayHost host(Config(false, 1, 1000));
   Trace("v");
   VNCConnectionManagerLock();
   VNCConnectionManagerDumpTrace(true); // the one dump the limit allows
   VNCConnectionManagerUnlock();
   Locked(VNCConnectionManagerCaptureStatsSubscribed, 0);
   for (int i = 0; i < 3; i++) {
      Locked(VNCConnectionManagerCaptureStatsRequested, 0);
      gNow += 2;
   }
   EXPECT_EQ(Count(log_.lines(), "Capture request interval"), 0u) << log_.lines();
}

// A topology change while a frame is mapped waits for idle and dumps the state; once the frame is
// gone the deferred change runs from the capture-state update ("f", then "t" in the ring).
TEST_F(DiagTest, ATopologyChangeWhileAFrameIsMappedWaitsAndDumpsTheState)
{
   DisplayHost host(Config(true, 0, 1000));
   uint64_t cnx = VNCConnectionManager_CreateConnection("a", nullptr, 0, nullptr, 0, nullptr, 0);
   VNCConnectionManager *m = VNCConnectionManagerGet();
   VNCConnectionManagerLock();
   m->capture[0].mapped = 3;
   VNCConnectionManagerUnlock();
   VNCConnectionManagerServerOSNotify(
       reinterpret_cast<void *>(static_cast<uintptr_t>(VNC_SERVEROS_TOPOLOGY_CHANGED)));
   const std::string &text = log_.lines();
   EXPECT_NE(text.find("VNCConnectionManagerServerOSNotify: deferring topology change until idle"),
             std::string::npos)
       << text;
   EXPECT_NE(text.find("VNCConnectionMgr: cmgr: t\ncmgr nrConnections 1, in-progress operations:\n"
                       "captureState[0] mapped 3 capturePending 0\n"),
             std::string::npos)
       << text;
   EXPECT_EQ(m->deferred, VNC_CMGR_DEFER_TOPOLOGY);

   VNCConnectionManagerLock();
   m->capture[0].mapped = 0;
   VNCConnectionManagerUpdateCaptureState();
   EXPECT_EQ(m->deferred, 0u);
   VNCConnectionManagerUnlock();
   log_.clear();
   VNCConnectionManager_StopConnection(cnx);
   EXPECT_NE(log_.lines().find("VNCConnectionMgr: cmgr: ft"), std::string::npos) << log_.lines();
}

// ---- Audio outputs ----

TEST(AudioOutputCallbackTest, ReinitializeStoresTheOutputsOfTheServerOS)
{
   DisplayHost host;
   FakeScreenState &fake = FakeScreenState::get();
   fake.audioOutputs.resize(10);
   for (size_t i = 0; i < fake.audioOutputs.size(); i++) {
      snprintf(fake.audioOutputs[i].name, sizeof fake.audioOutputs[i].name, "out%zu", i);
      snprintf(fake.audioOutputs[i].deviceId, sizeof fake.audioOutputs[i].deviceId, "dev%zu", i);
   }
   VNCConnectionManagerReinitializeAudioOutputs(nullptr);
   VNCConnectionManagerLock();
   VNCConnectionManager *m = VNCConnectionManagerGet();
   ASSERT_EQ(m->audioOutputCount, 8u);
   EXPECT_STREQ(m->audioOutputs[7].deviceId, "dev7");
   VNCConnectionManagerUnlock();
   EXPECT_EQ(fake.audioOutputsAsked, 8u);

   fake.audioOutputs.resize(2);
   VNCConnectionManagerReinitializeAudioOutputs(nullptr);
   VNCConnectionManagerLock();
   EXPECT_EQ(m->audioOutputCount, 2u);
   EXPECT_STREQ(m->audioOutputs[1].name, "out1");
   EXPECT_EQ(m->audioOutputs[2].name[0], '\0');
   VNCConnectionManagerUnlock();

   EXPECT_EQ(fake.audioOutputsApplied, 0);
   VNCConnectionManagerApplyAudioOutputs(nullptr);
   EXPECT_EQ(fake.audioOutputsApplied, 1);
}

} // namespace
