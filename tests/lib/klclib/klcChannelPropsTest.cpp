// Channel properties: priority words, channel ids of each side, and the queries of a channel.

#include "klcChannel.h"
#include "klcFakeTransport.h"
#include "klcInstance.h"
#include "klcTlv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// priority, latencyUs and trafficType are compared only when status is KLC_STATUS_SUCCESS, so the
// zeros in a refused row say nothing about the output.
struct PriorityCase {
   uint32_t word;
   bool deferredSends;
   KlcStatus status;
   uint16_t priority;
   uint32_t latencyUs;
   uint32_t trafficType;
};

class KlcPriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(KlcPriorityTest, Decodes)
{
   const PriorityCase &c = GetParam();
   KlcConfigEnv env;
   KlcInstanceHandle h = nullptr;
   // The same word can decode differently under KLC_INSTANCE_FLAG_DEFER_SENDS: the last two rows
   // share 0x11000004, and its latency of 1000 becomes 3000 when the flag is set.
   uint32_t flags = KLC_INSTANCE_FLAG_MAIN | (c.deferredSends ? KLC_INSTANCE_FLAG_DEFER_SENDS : 0);
   ASSERT_EQ(KLCLIB_Init(flags, nullptr, "main", nullptr, nullptr, &h), 0u);
   auto *instance = KlcResolve<KlcInstance>(h, kKlcMagicInstance, kKlcTagDiag, "t");
   KlcSession *session = KlcNewSession(instance, 3, 0, nullptr, nullptr);
   KlcPriority p{};
   EXPECT_EQ(KlcGetChannelPriority(session, nullptr, "x", c.word, &p), c.status);
   if (c.status == KLC_STATUS_SUCCESS) {
      EXPECT_EQ(p.priority, c.priority);
      EXPECT_EQ(p.latencyUs, c.latencyUs);
      EXPECT_EQ(p.trafficType, c.trafficType);
   }
   // The order runs from the inside out: the session's creation reference goes first, then the
   // diagnostic reference that KlcResolve took on the instance, and only then the handle itself.
   // The instance must be released under the tag it was resolved with.
   KlcReleaseSession(session, kKlcTagCreation, "t");
   KlcReleaseInstance(instance, kKlcTagDiag, "t");
   EXPECT_EQ(KLCLIB_Uninit(h), 0u);
}

// In 0x1A7F0002 the low 16 bits give priority 2, the bits under 0x00FF0000 stay in place as
// traffic type 0x7F0000, the digit A gives a latency of 10 * 1000, and the leading 1 selects this
// format. A latency digit of 0, a priority of 0 or a leading 2 is refused. A plain number such as
// 7 is taken as a priority with latency 15000. 70000 does not fit in 16 bits and is refused, where
// cutting it would have given 4464.
INSTANTIATE_TEST_SUITE_P(
    Words, KlcPriorityTest,
    ::testing::Values(PriorityCase{0x1A000002, false, 0, 2, 10000, 0},
                      PriorityCase{0x1A7F0002, false, 0, 2, 10000, 0x7F0000},
                      PriorityCase{0x10FF0005, false, KLC_STATUS_INVALID_ARG, 0, 0, 0},
                      PriorityCase{0x1A000000, false, KLC_STATUS_INVALID_ARG, 0, 0, 0},
                      PriorityCase{0x20000002, false, KLC_STATUS_INVALID_ARG, 0, 0, 0},
                      PriorityCase{7, false, 0, 7, 15000, 0},
                      PriorityCase{65535, false, 0, 65535, 15000, 0},
                      PriorityCase{70000, false, KLC_STATUS_INVALID_ARG, 0, 0, 0}, // not cut
                      PriorityCase{0, false, KLC_STATUS_INVALID_ARG, 0, 0, 0},
                      PriorityCase{0x11000004, true, 0, 4, 3000, 0},
                      PriorityCase{0x11000004, false, 0, 4, 1000, 0}));

// Encoding reverses the decoding: 10000 becomes the digit A and 15000 the digit F, so the plain
// priority 7 reads back as 0x1F000007 and not as 7.
TEST(KlcPriorityWordTest, ReadBackCarriesLatencyPriorityAndFormat)
{
   EXPECT_EQ(KlcEncodeChannelPriority(2, 10000), 0x1A000002u);
   EXPECT_EQ(KlcEncodeChannelPriority(7, 15000), 0x1F000007u);
}

using KlcChannelIdTest = KlcFakeSessionTest;

TEST_F(KlcChannelIdTest, VersionTwoStopsAt255ButTheCounterMovesOn)
{
   establish();
   // The test sets the negotiated version and the id counter by hand, so it holds the session lock
   // until it returns.
   KlcSessionLock guard(session_);
   session_->negotiatedVerMajor = 2;
   // Ids are handed out in steps of two, so starting from 250 the calls give 250, 252 and 254.
   session_->channelIdCtrl = 250;
   uint32_t id = 0;
   EXPECT_TRUE(KlcAssignChannelId(session_, &id));
   EXPECT_EQ(id, 250u);
   EXPECT_TRUE(KlcAssignChannelId(session_, &id));
   EXPECT_EQ(id, 252u);
   EXPECT_TRUE(KlcAssignChannelId(session_, &id));
   EXPECT_EQ(id, 254u);
   // The counter now stands at 256, which version 2 cannot use. The call fails but still advances
   // the counter to 258.
   EXPECT_FALSE(KlcAssignChannelId(session_, &id));
   EXPECT_EQ(session_->channelIdCtrl, 258u);
   // Under version 3 the same counter is acceptable again, and the id handed out is the 258 that
   // the failed call left behind.
   session_->negotiatedVerMajor = 3;
   EXPECT_TRUE(KlcAssignChannelId(session_, &id));
   EXPECT_EQ(id, 258u);
   // One more step of two from 0xFFFFFFFE would wrap to 0. This refusal leaves the counter where
   // it is, unlike the version 2 refusal above, so a later call cannot start over with low ids.
   session_->channelIdCtrl = 0xFFFFFFFE;
   EXPECT_FALSE(KlcAssignChannelId(session_, &id));
   EXPECT_EQ(session_->channelIdCtrl, 0xFFFFFFFEu);
}

TEST_F(KlcChannelIdTest, QueriesOfAChannel)
{
   establish();
   KlcSide::Channel *c = peerChannel(2, 0x1A000003, "t.query");
   ASSERT_NE(c, nullptr);
   // A null buffer asks for the size alone, and the answer counts the terminator: seven characters
   // of t.query plus one.
   uint32_t len = 0;
   EXPECT_EQ(KLCLIB_GetChannelName(c->handle, nullptr, &len), 0u);
   EXPECT_EQ(len, 8u);
   char small[4];
   char *p = small;
   // len goes in as the room available. Four bytes cannot hold eight, and the call fails rather
   // than returning a cut name.
   len = sizeof small;
   EXPECT_EQ(KLCLIB_GetChannelName(c->handle, &p, &len), KLC_STATUS_INVALID_ARG);
   char name[16];
   p = name;
   len = sizeof name;
   EXPECT_EQ(KLCLIB_GetChannelName(c->handle, &p, &len), 0u);
   EXPECT_STREQ(name, "t.query");
   uint32_t word = 0, id = 0;
   int32_t sid = 0;
   EXPECT_EQ(KLCLIB_GetChannelPriority(c->handle, &word), 0u);
   EXPECT_EQ(word, 0x1A000003u);
   EXPECT_EQ(KLCLIB_GetChannelId(c->handle, &id), 0u);
   EXPECT_EQ(id, 2u);
   EXPECT_EQ(KLCLIB_GetChannelSessionId(c->handle, &sid), 0u);
   EXPECT_EQ(sid, 4);
   EXPECT_EQ(KLCLIB_GetChannelId(c->handle, nullptr), KLC_STATUS_INVALID_ARG);
   EXPECT_EQ(KLCLIB_SetFeatureName(nullptr, c->handle, std::string(256, 'f').c_str()),
             KLC_STATUS_INVALID_ARG);
   EXPECT_EQ(KLCLIB_SetFeatureName(nullptr, c->handle, "Imaging"), 0u);
   EXPECT_EQ(object(c)->featureName, "Imaging");
   KlcChannelPerfCounters counters{};
   EXPECT_EQ(KLCLIB_GetChannelPerfCounters(c->handle, &counters), 0u);
   EXPECT_EQ(KLCLIB_GetChannelPerfCounters(c->handle, nullptr), KLC_STATUS_INVALID_ARG);
}

TEST_F(KlcChannelIdTest, OpenChannelFreesOnlyTheBlobsThisLayerBuilt)
{
   establish();
   KlcChannelEvents ev = KlcSide::channelEvents();
   uint32_t id = 0;
   // A caller's buffer that happens to look like a blob stays the caller's (freeing it would be
   // fatal: it is on the stack).
   uint8_t foreign[16] = {'s', 'v', 'l', 't', '-', 'c', 'l', 'k', 0, 0, 0, 0, 0, 0, 0, 0};
   // The stack buffer passes the header check, so a valid header cannot be what decides whether
   // the open frees its data.
   ASSERT_TRUE(KlcTlv_Valid_Header(foreign, sizeof foreign));
   // Both opens below report to this one record, so its openStatus collects two results.
   KlcSide::Channel rec;
   EXPECT_EQ(KLCLIB_OpenChannel(side_.listener, "t.blob", side_.session, &ev, 0x1a000002, 0, 0,
                                foreign, sizeof foreign, &rec, &id),
             0u);
   // A blob of this layer passes to the call, which frees it (the leak check sees it otherwise).
   uint8_t *blob = nullptr;
   uint32_t blobLen = 0;
   KlcTlv_Init_TLV(&blob, &blobLen, 0);
   EXPECT_TRUE(KlcTlv_IsOwnBlob(blob, blobLen));
   EXPECT_EQ(KLCLIB_OpenChannel(side_.listener, "t.blob2", side_.session, &ev, 0x1a000002, 0, 0,
                                blob, blobLen, &rec, &id),
             0u);
   EXPECT_FALSE(KlcTlv_IsOwnBlob(blob, blobLen));
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   EXPECT_EQ(KLCLIB_CloseSession(side_.session, &p), 0u); // while rec lives
   // Both opens are still pending here, so the forced close has to complete each of them with a
   // failure.
   EXPECT_EQ(rec.openStatus, (std::vector<uint32_t>{KLC_STATUS_FAILURE, KLC_STATUS_FAILURE}));
   side_.session = nullptr;
}

TEST_F(KlcChannelIdTest, OpenArgumentChecks)
{
   establish();
   KlcChannelEvents ev = KlcSide::channelEvents();
   uint32_t id = 0;
   KlcSide::Channel rec;
   // Each row after the first changes one thing in an accepted call, so its status can be laid to
   // that argument. KLC_CHANNEL_FLAG_RAW gives KLC_STATUS_REJECTED, while the other bad values
   // count as invalid arguments.
   struct Case {
      const char *name;
      uint32_t priority;
      uint32_t flags;
      KlcStatus status;
   } cases[] = {
       {"t.ok", 0x1a000002, 0, 0},
       {"t.ok", 0, 0, KLC_STATUS_INVALID_ARG},
       {"t.ok", 0x2a000002, 0, KLC_STATUS_INVALID_ARG},
       {"t.ok", 0x1a000002, 0x1, KLC_STATUS_INVALID_ARG},
       {"t.ok", 0x1a000002, KLC_CHANNEL_FLAG_RAW, KLC_STATUS_REJECTED},
       {"other", 0x1a000002, 0, KLC_STATUS_INVALID_ARG},
       {"", 0x1a000002, 0, KLC_STATUS_INVALID_ARG},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(KLCLIB_OpenChannel(side_.listener, c.name, side_.session, &ev, c.priority, 0,
                                   c.flags, nullptr, 0, &rec, &id),
                c.status)
          << c.name << " " << c.priority << " " << c.flags;
   }
   // One 't' and 255 'x' make 256 characters, the length that KLCLIB_SetFeatureName refuses too.
   std::string longName = "t" + std::string(255, 'x');
   EXPECT_EQ(KLCLIB_OpenChannel(side_.listener, longName.c_str(), side_.session, &ev, 0x1a000002,
                                0, 0, nullptr, 0, &rec, &id),
             KLC_STATUS_INVALID_ARG);
   // The name and priority are of the kind the plain open accepts, so the refusal comes from using
   // KLC_CHANNEL_FLAG_CALLER_BUFFER on this call.
   EXPECT_EQ(KLCLIB_OpenChannelV12(side_.listener, "t.v12", side_.session, &ev, 0x1a000002, 0,
                                   KLC_CHANNEL_FLAG_CALLER_BUFFER, nullptr, 0, &rec, &id),
             KLC_STATUS_INVALID_ARG);
   // By session id instead of handle.
   EXPECT_EQ(KLCLIB_OpenChannel(side_.listener, "t.byid",
                                reinterpret_cast<KlcSessionHandle>(static_cast<intptr_t>(4)), &ev,
                                0x1a000002, 0, KLC_CHANNEL_FLAG_SESSION_ID, nullptr, 0, &rec, &id),
             0u);
   // The flag and the other arguments match the call above. Only the id has no session, which is
   // why the status is not found and not invalid argument.
   EXPECT_EQ(KLCLIB_OpenChannel(side_.listener, "t.byid",
                                reinterpret_cast<KlcSessionHandle>(static_cast<intptr_t>(99)), &ev,
                                0x1a000002, 0, KLC_CHANNEL_FLAG_SESSION_ID, nullptr, 0, &rec, &id),
             KLC_STATUS_NOT_FOUND);
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   EXPECT_EQ(KLCLIB_CloseSession(side_.session, &p), 0u); // while rec lives
   side_.session = nullptr;
}

// The callbacks work on different globals in different ways, so they stay two distinct functions
// even where a linker merges identical code. The pair check below relies on their addresses being
// different.
int gRecvA = 0;
int gRecvB = 0;

// The application may replace a channel's callbacks while the dispatch thread runs them: the
// dispatch reads the callbacks and their client data as one pair, never one of each.
TEST_F(KlcChannelIdTest, CallbacksReplacedOnAnotherThreadAreReadAsOnePair)
{
   establish();
   KlcSide::Channel *c = peerChannel(2);
   ASSERT_NE(c, nullptr);
   KlcChannel *channel = object(c);
   KlcChannelEvents a{};
   KlcChannelEvents b{};
   a.onRecv = [](KlcChannelHandle, uint32_t, void *, uint32_t, void *) { gRecvA++; };
   b.onRecv = [](KlcChannelHandle, uint32_t, void *, uint32_t, void *) { gRecvB--; };
   int first = 0;
   int second = 0;
   std::atomic<bool> done{false};
   // Each call passes a matching pair, a with first or b with second, so a mixed pair can only
   // come from catching a change halfway.
   std::thread setter([&] {
      for (int i = 0; i < 20000; i++) {
         const bool odd = i % 2 != 0;
         KLCLIB_SetChannelEvents(c->handle, odd ? &b : &a, odd ? &second : &first);
      }
      done = true;
   });
   int torn = 0;
   int reads = 0;
   // The setter may finish before the first pass of this loop; reads == 0 then still forces one
   // read.
   while (!done || reads == 0) {
      const KlcChannelCallbacks cb = KlcChannelCallbacksOf(channel);
      // The two comparisons agree for a whole pair: both true for a with first, both false for b
      // with second or for the callbacks present before the first set. Reading a.onRecv with
      // &second gives true and false and counts as torn.
      torn += (cb.events.onRecv == a.onRecv) != (cb.clientData == &first) ? 1 : 0;
      reads++;
   }
   // The thread uses locals by reference, so it must end before they go out of scope.
   setter.join();
   EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

} // namespace
