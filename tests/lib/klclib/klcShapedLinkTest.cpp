// Two processes over loopback TCP through a shaping relay (token bucket and delay, changed while
// the session runs): the sending side's bandwidth detector reads the added round trip, learns
// the link's rate and reaches monitoring, follows a halved rate, keeps the relay's queue below
// what the link carries while events stay within their average time, and on a link below the
// probe floor puts 0xCA bursts on the probe channel. The far side is a forked sink that counts what it receives.

#include "klcBandwidth.h"
#include "klcCapture.h"
#include "klcChannel.h"
#include "klcSession.h"
#include "klcSessionEnv.h"
#include "klcShapedRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

constexpr int32_t kSessionId = 31;
constexpr size_t kMsgBytes = 16384;
constexpr double kOneWaySec = 0.025;

// The sink of the child process: exit status 0 when the session ran and the peer ended it.
int runSink(int listenFd)
{
   pollfd p{listenFd, POLLIN, 0};
   if (poll(&p, 1, 20000) != 1) {
      return 20;
   }
   int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
   close(listenFd);
   if (fd < 0) {
      return 21;
   }
   Poll_InitDefault();
   KlcSide side;
   side.discard = true;
   KlcInstanceBe be = KlcRuntimePoll::be();
   if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "sink", &be, nullptr, &side.instance) != 0) {
      return 22;
   }
   side.transport = std::make_unique<KlcSocketTransport>(fd);
   KlcListenerEvents lev = KlcSide::listenerEvents();
   if (KLCLIB_CreateListenerInstance(side.instance, 0, kSessionId, "sink*", &lev, &side,
                                     &side.listener) != 0 ||
       KLCLIB_ActivateListener(side.listener) != 0) {
      return 23;
   }
   KlcTransportBe tbe = side.transport->be(KLC_TRANSPORT_BE_AGENT_SIDE);
   KlcSessionEvents sev = KlcSide::sessionEvents();
   if (KLCLIB_OpenSession(side.instance, &tbe, kSessionId, 0, &sev, &side, {}, &side.session) !=
           0 ||
       KLCLIB_StartSession(side.session) != 0) {
      return 24;
   }
   if (!KlcRuntimePoll::loopUntil([&] { return !side.errors.empty(); }, 150000)) {
      return 25;
   }
   // The client closes with data still on the way: the end reads as closed or as reset.
   uint32_t end = side.errors.front();
   int status = end == KLC_STATUS_CLOSED || end == KLC_STATUS_TRANSPORT_ERROR ? 0 : 26;
   KlcSessionCloseParams cp{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(side.session, &cp);
   for (int i = 0; i < 10; i++) {
      KlcRuntimePoll::pass(1000);
   }
   KLCLIB_CloseListener(side.listener);
   side.transport.reset();
   KLCLIB_Uninit(side.instance);
   return status;
}

// What the sending side's detector and the relay showed at one moment.
struct Sample {
   double t; // s since the start of the pump
   int32_t state;
   double rate;  // bytes/s, without the state's multiplier
   double rtt;   // s
   size_t queue; // bytes in front of the relay's bucket
   uint64_t forwarded;
};

class KlcShapedLinkTest : public ::testing::Test {
 protected:
   explicit KlcShapedLinkTest(const std::vector<std::string> &keys = {}) : env_(keys) {}

   // Forks the sink, puts the relay in front of it and establishes the client's session.
   void start(double rate)
   {
      int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(lfd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      ASSERT_EQ(listen(lfd, 1), 0);
      ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
      pid_ = fork();
      ASSERT_GE(pid_, 0);
      if (pid_ == 0) {
         _exit(runSink(lfd));
      }
      close(lfd);
      relay_ = std::make_unique<KlcShapedRelay>(ntohs(a.sin_port), rate, kOneWaySec);
      ASSERT_GT(relay_->port(), 0);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(static_cast<uint16_t>(relay_->port()));
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

      Poll_InitDefault();
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(
          KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "client", &be, nullptr, &side_.instance),
          0u);
      side_.transport = std::make_unique<KlcSocketTransport>(fd);
      KlcListenerEvents lev = KlcSide::listenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(side_.instance, 0, kSessionId, "sink*", &lev, &side_,
                                              &side_.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(side_.listener), 0u);
      KlcTransportBe tbe = side_.transport->be(0);
      KlcSessionEvents sev = KlcSide::sessionEvents();
      ASSERT_EQ(
          KLCLIB_OpenSession(side_.instance, &tbe, kSessionId, 0, &sev, &side_, {}, &side_.session),
          0u);
      ASSERT_EQ(KLCLIB_StartSession(side_.session), 0u);
      ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return side_.established; }));
      session_ = KlcResolve<KlcSession>(side_.session, kKlcMagicSession, kKlcTagDiag, "t");
      ASSERT_NE(session_, nullptr);
      bulk_ = side_.open("sink.bulk", 0x1a000001);
      ASSERT_NE(bulk_, nullptr);
      ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !bulk_->openStatus.empty(); }));
      ASSERT_EQ(bulk_->openStatus, std::vector<uint32_t>{0});
      t0_ = std::chrono::steady_clock::now();
   }
   void TearDown() override
   {
      if (side_.instance == nullptr) {
         return;
      }
      if (session_ != nullptr) {
         KlcReleaseSession(session_, kKlcTagDiag, "t");
      }
      // What waits in the relay drains at once, so the close reaches the sink.
      relay_->setRate(0);
      relay_->setDelay(0);
      KlcRuntimePoll::loopUntil(
          [&] { return bulk_ == nullptr || bulk_->completedIds.size() == sent_; }, 5000);
      printf("%s", trace().c_str());
      fflush(stdout);
      KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      if (side_.session != nullptr) {
         KLCLIB_CloseSession(side_.session, &p);
      }
      for (int i = 0; i < 10; i++) {
         KlcRuntimePoll::pass(1000);
      }
      KLCLIB_CloseListener(side_.listener);
      side_.transport.reset();
      EXPECT_EQ(KLCLIB_Uninit(side_.instance), 0u);
      KlcLentBuffers::freeAll();
      Poll_Exit();
      if (pid_ > 0) {
         EXPECT_EQ(KlcWaitChild(pid_), 0) << "the sink";
      }
   }
   double now() const
   {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
   }
   Sample sample()
   {
      Sample s{};
      s.t = now();
      KlcSessionLock guard(session_);
      const KlcBweEstimator &e = session_->bwd->est;
      s.state = e.State();
      s.rate = e.Rate();
      s.rtt = e.Rtt();
      s.queue = relay_->queued();
      s.forwarded = relay_->forwardedUp();
      return s;
   }
   // Keeps the bulk channel backlogged for sec seconds; samples every 100 ms until done says so.
   template <class Done> bool pump(double sec, Done done)
   {
      double end = now() + sec;
      double next = now();
      const std::vector<uint8_t> msg(kMsgBytes, 0x5a);
      while (now() < end) {
         while (sent_ - bulk_->completedIds.size() < 32) {
            if (KlcSendCopy(bulk_->handle, msg) != KLC_STATUS_SUCCESS) {
               return false;
            }
            sent_++;
         }
         KlcRuntimePoll::pass(1000);
         if (now() >= next) {
            next += 0.1;
            if (!samples_.empty()) {
               maxGap_ = std::max(maxGap_, now() - samples_.back().t);
            }
            samples_.push_back(sample());
            if (done(samples_.back())) {
               return true;
            }
         }
      }
      return false;
   }
   // The link rate the relay's far side saw over the last sec seconds of samples.
   double forwardedRate(double sec) const
   {
      const Sample &last = samples_.back();
      for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
         if (last.t - it->t >= sec) {
            return static_cast<double>(last.forwarded - it->forwarded) / (last.t - it->t);
         }
      }
      return 0;
   }
   std::string trace() const
   {
      std::string out;
      for (size_t i = 0; i < samples_.size(); i += 10) {
         const Sample &s = samples_[i];
         char line[160];
         snprintf(line, sizeof line, "t=%.1f state=%d rate=%.0f rtt=%.1fms queue=%zu\n", s.t,
                  s.state, s.rate, s.rtt * 1000, s.queue);
         out += line;
      }
      return out;
   }

   KlcConfigEnv env_;
   KlcSide side_;
   KlcSession *session_ = nullptr;
   KlcSide::Channel *bulk_ = nullptr;
   std::unique_ptr<KlcShapedRelay> relay_;
   pid_t pid_ = -1;
   std::chrono::steady_clock::time_point t0_;
   size_t sent_ = 0;
   std::vector<Sample> samples_;
   double maxGap_ = 0; // s between two samples: how long the test's own loop was held up
};

// A loop that was held up for half a second cannot pace a link: what it saw says nothing.
#define KLC_SKIP_IF_STARVED()                                                                      \
   do {                                                                                            \
      if (maxGap_ > 0.5) {                                                                         \
         GTEST_SKIP() << "the machine held the test's loop up for " << maxGap_ << " s";            \
      }                                                                                            \
   } while (0)

class KlcShapedRateTest : public KlcShapedLinkTest, public ::testing::WithParamInterface<double> {};

TEST_P(KlcShapedRateTest, LearnsTheLinkAndFollowsAHalvedRate)
{
   const double rate = GetParam();
   ASSERT_NO_FATAL_FAILURE(start(rate));
   // The rate comes within 25 % of the link's and the detector monitors, within 20 s on an idle
   // machine. Now and then a probe ends early, well below the link, and monitoring then cuts the
   // rate down to the low-bandwidth probe, which starts the ramp again: such a run takes some
   // 45 s, so 75 s are allowed (the ramp runs on the poll loops' timing).
   auto near = [](double v, double goal) { return v > 0.75 * goal && v < 1.25 * goal; };
   bool learnt =
       pump(75, [&](const Sample &s) { return s.t > 2 && s.state == 3 && near(s.rate, rate); });
   if (!learnt) {
      KLC_SKIP_IF_STARVED();
   }
   ASSERT_TRUE(learnt) << trace();
   const Sample &at = samples_.back();
   EXPECT_GT(at.rtt, 2 * kOneWaySec) << trace();
   EXPECT_LT(at.rtt, 2 * kOneWaySec + 0.015) << "the added round trip plus a few ms\n" << trace();
   RecordProperty("convergenceSec", std::to_string(at.t));
   double avgEventTime;
   {
      KlcSessionLock guard(session_);
      avgEventTime = session_->bwd->est.AvgEventTime();
   }

   // Settled: a learnt rate up to a quarter above the link's fills the relay's queue until the
   // queue holds events back past their average time; then the detector cuts the rate. So the
   // queue stays below what the link carries in that time, plus the 50 slow events it counts
   // first and the budget of a few passes.
   relay_->resetMaxQueued();
   size_t from = samples_.size();
   ASSERT_FALSE(pump(3, [](const Sample &) { return false; }));
   size_t worst = 0;
   for (size_t i = from; i < samples_.size(); i++) {
      worst = std::max(worst, samples_[i].queue);
   }
   KLC_SKIP_IF_STARVED();
   EXPECT_LT(static_cast<double>(worst), rate * (avgEventTime + 0.1) + 64 * 1024)
       << "average event time " << avgEventTime * 1000 << " ms\n"
       << trace();
   EXPECT_GT(forwardedRate(2), 0.7 * rate) << "the link stays used\n" << trace();

   // Half the rate: the detector follows within seconds.
   relay_->setRate(rate / 2);
   double halvedAt = now();
   bool followed = pump(20, [&](const Sample &s) {
      return s.t > halvedAt + 1 && s.rate < 1.3 * rate / 2 && s.rate > 0.5 * rate / 2;
   });
   if (!followed) {
      KLC_SKIP_IF_STARVED();
   }
   EXPECT_TRUE(followed) << trace();
   RecordProperty("followSec", std::to_string(now() - halvedAt));
}

INSTANTIATE_TEST_SUITE_P(Rates, KlcShapedRateTest, ::testing::Values(1e6, 4e6),
                         [](const ::testing::TestParamInfo<double> &i) {
                            return std::to_string(static_cast<int>(i.param / 1e6)) + "MBps";
                         });

// A link below the probe floor (raised here to 300 kB/s, so that the initial estimate is below
// it): bursts of 0xCA messages go out on channel 1 and reach the peer.
class KlcShapedProbeTest : public KlcShapedLinkTest {
 protected:
   KlcShapedProbeTest()
       : KlcShapedLinkTest({"klc.lowBwProbeRateFloor=300000", "klc.lowBwProbeMsgLen=8192",
                            "klc.lowBwProbeMsgCount=3", "klc.lowBwProbeSendPeriodMs=50"})
   {
   }
};

TEST_F(KlcShapedProbeTest, BelowTheFloorABurstShowsOnChannelOne)
{
   ASSERT_NO_FATAL_FAILURE(start(100000));
   KlcChannel *probe = nullptr;
   {
      KlcSessionLock guard(session_);
      probe = session_->bwd->probe.channel;
      ASSERT_NE(probe, nullptr) << "the peer offered probing";
      EXPECT_EQ(probe->channelId, 1u);
      EXPECT_EQ(KlcChannelName(probe), std::string("klcprobe"));
   }
   bool burst = pump(15, [&](const Sample &) {
      KlcSessionLock guard(session_);
      return probe->sentMsgs >= 3;
   });
   ASSERT_TRUE(burst) << trace();
   // The burst ended: the timer stopped itself.
   ASSERT_FALSE(pump(0.5, [](const Sample &) { return false; }));
   KlcSessionLock guard(session_);
   EXPECT_EQ(session_->bwd->probe.toSend, 0u);
   EXPECT_FALSE(session_->bwd->probe.timerArmed) << "the timer stops after the burst";
   EXPECT_EQ(probe->sentMsgs % 3, 0u) << "whole bursts of three";
}

} // namespace
