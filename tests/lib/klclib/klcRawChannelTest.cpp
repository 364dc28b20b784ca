// Raw TCP channels on the client side of multi-protocol sessions over loopback TCP: the agent's
// raw open request (as a peer desktop sends it), the connect through the Flarn connector's
// stand-in with the request's nonce and serial number, bytes as they arrive in both directions,
// the refusal of a second socket, and a late connect report for a channel closed meanwhile.

#include "klcRawChannel.h"
#include "klcChannel.h"
#include "klcMpSessionEnv.h"
#include "klcSend.h"
#include "klcTlv.h"
#include "klcWire.h"

#include <gtest/gtest.h>

namespace {

const KlcDeferredAckParams kAcksAtOnce{0, 0, 0, 0};

KlcSessionOptions options()
{
   KlcSessionOptions o{};
   o.deferredAckParams = &kAcksAtOnce;
   o.mptVersion = 3;
   return o;
}

class KlcRawChannelTest : public KlcMpSessionTest {
 protected:
   // The agent asks the client for a raw TCP channel: the id of the request.
   uint32_t requestRaw(const char *name, uint32_t nonce, uint8_t serialNo)
   {
      uint8_t *blob = nullptr;
      uint32_t cap = 0;
      uint32_t pos = KlcTlv_Init_TLV(&blob, &cap, 4 + 7 + 4);
      EXPECT_TRUE(KlcTlv_WriteVal8(blob, &pos, cap, KLC_TLV_RAW_PROTOCOL, 1)); // TCP
      EXPECT_TRUE(KlcTlv_WriteVal32(blob, &pos, cap, KLC_TLV_RAW_TCP_NONCE, nonce));
      EXPECT_TRUE(KlcTlv_WriteVal8(blob, &pos, cap, KLC_TLV_RAW_TCP_SERIAL, serialNo));
      uint32_t id = nextAgentId_;
      nextAgentId_ += 2;
      size_t size = 0;
      uint8_t *op = KlcBuildOpenChanOp(name, static_cast<uint32_t>(strlen(name)), id, 0x1a000002, 0,
                                       KLC_CHANNEL_FLAG_RAW, false, 0, blob, cap, &size);
      KlcTlv_Free(blob);
      KlcSession *s = agent_.object();
      {
         KlcSessionLock guard(s);
         KlcQueueCtrlMessage(s, op, size, kKlcQueuePlain);
      }
      KlcDispatchSendQueues(s, kKlcTriggerOnCtrl);
      return id;
   }
   void SetUp() override
   {
      KlcMpSessionTest::SetUp();
      establish(options(), options());
      // Learn the parity of the agent's ids from a channel it opens itself.
      KlcSide::Channel *a = agent_.open("test.parity");
      ASSERT_NE(a, nullptr);
      ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !a->openStatus.empty(); }));
      ASSERT_EQ(a->openStatus[0], 0u);
      nextAgentId_ = a->id + 100;
   }
   uint32_t nextAgentId_ = 0;
};

TEST_F(KlcRawChannelTest, ConnectsWithTheRequestsNonceAndCarriesBytesAsTheyArrive)
{
   uint32_t id = requestRaw("test.raw", 0xA1B2C3D4, 7);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return client_.rawConnects.size() == 1; }));
   const KlcMpSide::RawConnect rc = client_.rawConnects[0];
   EXPECT_EQ(rc.nonce, 0xA1B2C3D4u);
   EXPECT_EQ(rc.serialNo, 7);
   EXPECT_EQ(client_.object()->rawChannelNonce, 0xA1B2C3D4u);
   KlcSide::Channel *c = client_.byId(id);
   ASSERT_NE(c, nullptr);
   EXPECT_TRUE(c->openStatus.empty()) << "answered only once the connection is secured";
   KLCLIB_RawChanConnectCb(static_cast<KlcChannelHandle>(rc.channel),
                           static_cast<KlcOpenChan *>(rc.request), false);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !c->openStatus.empty(); }));
   EXPECT_EQ(c->openStatus[0], 0u);
   // Ten bytes from the far end give one receive of ten bytes.
   const char ten[] = "0123456789";
   ASSERT_EQ(write(rc.peerFd, ten, 10), 10);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->msgs.size() == 1; }));
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   ASSERT_EQ(c->msgs.size(), 1u);
   EXPECT_EQ(std::string(c->msgs[0].begin(), c->msgs[0].end()), "0123456789");
   // Sends go on the raw socket as they are, without chunk headers.
   std::vector<uint8_t> out = KlcPattern(3000, 5);
   ASSERT_EQ(KlcSendCopy(c->handle, out), 0u);
   std::vector<uint8_t> got;
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] {
      uint8_t buf[4096];
      ssize_t n = recv(rc.peerFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
         got.insert(got.end(), buf, buf + n);
      }
      return got.size() >= out.size();
   }));
   EXPECT_EQ(got, out);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->completedIds.size() == 1; }));
   // The raw channel has its socket: another one is refused.
   {
      KlcSession *s = client_.object();
      KlcSessionLock guard(s);
      KlcChannel *ch = KlcGetChannelById(s, id);
      ASSERT_NE(ch, nullptr);
      ASSERT_NE(ch->raw, nullptr);
      int fds[2];
      ASSERT_TRUE(KlcLoopbackTcpPair(fds));
      KlcTestSocket extra = KlcAttachSocket(fds[0], "klcRawExtra");
      client_.tcp.push_back(extra);
      EXPECT_FALSE(KlcRawChannelTcpConnectCb(ch->raw, extra.asock, extra.lock));
      AsyncSocket_Close(extra.asock);
      close(fds[1]);
   }
   // The far end going away closes the channel.
   close(rc.peerFd);
   client_.rawConnects[0].peerFd = -1;
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return c->closes == 1; }));
   EXPECT_TRUE(agent_.errors.empty());
   EXPECT_TRUE(client_.errors.empty());
}

TEST_F(KlcRawChannelTest, FailedConnectRejectsAndALateReportForAClosedChannelIsIgnored)
{
   uint32_t failing = requestRaw("test.rawFail", 1, 1);
   uint32_t late = requestRaw("test.rawLate", 2, 2);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return client_.rawConnects.size() == 2; }));
   KlcMpSide::RawConnect f = client_.rawConnects[0];
   KlcMpSide::RawConnect l = client_.rawConnects[1];
   EXPECT_EQ(f.serialNo, 1);
   EXPECT_EQ(l.serialNo, 2);
   KlcSide::Channel *fc = client_.byId(failing);
   KlcSide::Channel *lc = client_.byId(late);
   ASSERT_NE(fc, nullptr);
   ASSERT_NE(lc, nullptr);
   KLCLIB_RawChanConnectCb(static_cast<KlcChannelHandle>(f.channel),
                           static_cast<KlcOpenChan *>(f.request), true);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return !fc->openStatus.empty(); }));
   EXPECT_NE(fc->openStatus[0], 0u) << "a failed connect fails the accept";
   AsyncSocket_Close(f.asock); // the connector's own socket on failure
   // The channel is closed before the late report: the report changes nothing.
   EXPECT_EQ(KLCLIB_CloseChannel(static_cast<KlcChannelHandle>(l.channel), 0), 0u);
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   std::vector<uint32_t> before = lc->openStatus;
   KLCLIB_RawChanConnectCb(static_cast<KlcChannelHandle>(l.channel),
                           static_cast<KlcOpenChan *>(l.request), false);
   for (int i = 0; i < 20; i++) {
      KlcRuntimePoll::pass(1000);
   }
   EXPECT_EQ(lc->openStatus, before) << "never reported open after the close";
   EXPECT_TRUE(KlcRuntimePoll::loopUntil([&] {
      char b;
      return recv(l.peerFd, &b, 1, MSG_DONTWAIT) == 0;
   })) << "its socket was closed";
   EXPECT_TRUE(lc->msgs.empty());
   EXPECT_TRUE(agent_.errors.empty());
   EXPECT_TRUE(client_.errors.empty());
}

} // namespace
