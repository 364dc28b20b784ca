// The control protocol against a scripted peer: the test writes chunk-framed control messages
// straight into one end of a socketpair and reads what the session under test answers.

#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcInstance.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcSessionEnv.h"
#include "klcWire.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

// The listener and the session are both created with this id, so a channel the peer opens on the
// session can reach the listener.
constexpr int32_t kSessionId = 9;

// One whole message as pump() puts it together, with the chunk headers removed. For a control
// message bytes[0] is the operation code.
struct Frame {
   uint32_t channel;
   std::vector<uint8_t> bytes;
};

// Integers go out with the high byte first, so 0x1234 becomes 12 34 whatever the byte order of the
// host.
std::vector<uint8_t> u16(uint16_t v)
{
   return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> u32(uint32_t v)
{
   return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
   std::vector<uint8_t> out;
   for (const auto &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}
// A control operation with data: code, 0x80, u16 length, data.
std::vector<uint8_t> ctrlOp(uint8_t code, const std::vector<uint8_t> &data)
{
   // The header takes four bytes, so the data starts at offset 4 of the message; the offsets used
   // by the tests build on this. The length field holds 16 bits, so data above 65535 bytes would
   // get a header with a cut length.
   return cat({{code, 0x80}, u16(static_cast<uint16_t>(data.size())), data});
}
// value is written as given and is not derived from data. This lets a test announce eight bytes
// and supply two.
std::vector<uint8_t> initExt(uint16_t type, uint16_t flags, uint32_t value,
                             const std::vector<uint8_t> &data = {})
{
   return cat({u16(type), u16(flags), u32(value), data});
}
std::vector<uint8_t> versionExt(uint16_t major, uint16_t minor)
{
   // The announced 8 is the size of the data that follows: 2 + 2 + 4 bytes.
   return initExt(1, 0x8000, 8, cat({u16(major), u16(minor), u32(0)}));
}
// INIT or INIT_ACK data: version, caps, reserved, extension length, extensions.
std::vector<uint8_t> initBody(uint16_t major, uint16_t minor, uint32_t caps,
                              const std::vector<uint8_t> &exts, bool withExtLength = true)
{
   // The fixed part is 2 + 2 + 4 + 4 = 12 bytes, and withExtLength = false stops there. Behind the
   // four-byte operation header the capabilities land at offset 4 + 2 + 2 = 8, where the client
   // tests read them.
   std::vector<uint8_t> body = cat({u16(major), u16(minor), u32(caps), u32(0)});
   if (withExtLength) {
      body = cat({body, u32(static_cast<uint32_t>(exts.size())), exts});
   }
   return body;
}
// The fixed fields take 24 bytes, followed by the name and the initial data. The name length fills
// only the last byte of its four-byte field, so names must stay below 256 characters. initialLen
// is independent of initial, so a test can announce data that is not there.
std::vector<uint8_t> openChan(uint32_t id, const std::string &name, uint32_t initialLen,
                              const std::vector<uint8_t> &initial = {})
{
   std::vector<uint8_t> n(name.begin(), name.end());
   return ctrlOp(KLC_CTRL_OP_OPEN_CHAN,
                 cat({u32(id), u32(0x1a000002), u32(0), u32(0), {0, 0, 0,
                                                                  static_cast<uint8_t>(n.size())},
                      u32(initialLen), n, initial}));
}

// The session under test runs on one end of the socketpair, and the test plays the peer on the
// other through send() and pump(). Nothing moves unless the test runs the poll loop, so a send()
// must be followed by pump() or loopUntil() before its effect is checked.
class KlcCtrlTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // The poll loop has to exist before the instance that is built on it, and TearDown ends it
      // after the instance is gone.
      Poll_InitDefault();
      KlcInstanceBe be = KlcRuntimePoll::be();
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", &be, nullptr,
                            &side_.instance),
                0u);
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      side_.transport = std::make_unique<KlcSocketTransport>(sv[0]);
      peer_ = sv[1];
      // pump() reads until nothing is left; on a blocking socket that last read would hang the
      // test.
      fcntl(peer_, F_SETFL, O_NONBLOCK);
      KlcListenerEvents ev = KlcSide::listenerEvents();
      // The pattern decides which opens find a listener: "abc" and "abcdef" match, while "zzz"
      // does not and stays waiting.
      ASSERT_EQ(KLCLIB_CreateListenerInstance(side_.instance, 0, kSessionId, "abc*", &ev, &side_,
                                              &side_.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(side_.listener), 0u);
   }
   void TearDown() override
   {
      // A test that has seen its session end sets the handle to null, and the close is then
      // skipped.
      if (side_.session != nullptr) {
         KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(side_.session, &p);
      }
      // The close needs turns of the loop to finish, so these come before the listener and the
      // transport are taken away.
      for (int i = 0; i < 10; i++) {
         KlcRuntimePoll::pass(1000);
      }
      KLCLIB_CloseListener(side_.listener);
      side_.transport.reset();
      close(peer_);
      EXPECT_EQ(KLCLIB_Uninit(side_.instance), 0u);
      KlcLentBuffers::freeAll();
      Poll_Exit();
   }
   // Flags of 0 start the client side, which sends INIT by itself; KLC_TRANSPORT_BE_AGENT_SIDE
   // starts the side that waits for one. A failed ASSERT in here leaves only this helper, not the
   // test that called it.
   void start(uint32_t flags)
   {
      KlcTransportBe be = side_.transport->be(flags);
      KlcSessionEvents ev = KlcSide::sessionEvents();
      ASSERT_EQ(KLCLIB_OpenSession(side_.instance, &be, kSessionId, 0, &ev, &side_, {},
                                   &side_.session),
                0u);
      ASSERT_EQ(KLCLIB_StartSession(side_.session), 0u);
   }
   // The reference is given back before returning, so the pointer is borrowed and may be used only
   // while side_.session stays open.
   KlcSession *session()
   {
      auto *s = KlcResolve<KlcSession>(side_.session, kKlcMagicSession, kKlcTagDiag, "t");
      KlcReleaseSession(s, kKlcTagDiag, "t");
      return s;
   }
   void sendRaw(const std::vector<uint8_t> &bytes)
   {
      // The socket does not block, so a full buffer shows up here as a short or failed write
      // instead of a hang.
      ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
   }
   // One whole message on channel as one chunk.
   void send(uint32_t channel, const std::vector<uint8_t> &msg)
   {
      // Chunk length and total length are both the message size, which makes this single chunk the
      // whole message. The header is allocated by the call and freed here once it is copied.
      KlcChunkBuild b{};
      uint8_t *h = KlcBuildChunkHeader(channel, false, msg.size(), msg.size(), nullptr, &b);
      std::vector<uint8_t> bytes(h, h + b.headerLen);
      free(h);
      bytes.insert(bytes.end(), msg.begin(), msg.end());
      sendRaw(bytes);
   }
   // Pumps the loop and collects whole messages the session wrote.
   std::vector<Frame> pump(int passes = 20)
   {
      for (int i = 0; i < passes; i++) {
         KlcRuntimePoll::pass(1000);
         uint8_t buf[65536];
         ssize_t n;
         // Draining after each pass keeps the socket buffer from filling up and holding back the
         // session's next writes. The loop ends on end of file as well as on an empty socket.
         while ((n = read(peer_, buf, sizeof buf)) > 0) {
            rx_.insert(rx_.end(), buf, buf + n);
         }
      }
      std::vector<Frame> out;
      size_t pos = 0;
      while (pos < rx_.size()) {
         KlcParsedChunkHeader h{};
         uint32_t used = 0;
         bool complete = false;
         // A read can end in the middle of a header or of its data. Parsing then stops, and the
         // bytes from pos on stay in rx_ for the next pump().
         if (!KlcParseChunkHeader(rx_.data() + pos, static_cast<uint32_t>(rx_.size() - pos),
                                  &used, &h, &complete) ||
             !complete || rx_.size() - pos - used < h.dataLen) {
            break;
         }
         const uint8_t *d = rx_.data() + pos + used;
         // Partial messages are kept by channel, since chunks of one message may have chunks of
         // another channel between them.
         partial_[h.channelId].insert(partial_[h.channelId].end(), d, d + h.dataLen);
         if ((h.flags & kKlcChunkFlagLast) != 0) {
            out.push_back({h.channelId, partial_[h.channelId]});
            partial_[h.channelId].clear();
         }
         pos += used + h.dataLen;
      }
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(pos));
      return out;
   }
   // Only the first byte is compared, not the channel, so the payload of a data channel starting
   // with the same byte would be picked too.
   static std::vector<Frame> ops(const std::vector<Frame> &frames, uint8_t code)
   {
      std::vector<Frame> out;
      for (const Frame &f : frames) {
         if (!f.bytes.empty() && f.bytes[0] == code) {
            out.push_back(f);
         }
      }
      return out;
   }
   // An agent session established by a 3.0 INIT.
   void establishAgent()
   {
      start(KLC_TRANSPORT_BE_AGENT_SIDE);
      send(0, ctrlOp(KLC_CTRL_OP_INIT, initBody(3, 0, 0, {})));
      ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return side_.established; }));
      // This pump swallows the INIT_ACK, so a test that follows sees only the answers to its own
      // messages.
      pump();
   }

   KlcConfigEnv env_;
   KlcSide side_;
   int peer_ = -1;
   // rx_ holds bytes that do not yet form a whole chunk, and partial_ the chunks of messages whose
   // last chunk has not come. Both outlive a single pump() call.
   std::vector<uint8_t> rx_;
   std::map<uint32_t, std::vector<uint8_t>> partial_;
};

struct InitCase {
   // This becomes the test name, so it must be unique in the list and made of letters, digits and
   // underscores.
   const char *what;
   std::vector<uint8_t> body;
   uint32_t error; // 0: established
   // The version expected after the handshake; it is not looked at when error is set.
   uint16_t major;
   uint16_t minor;
};

class KlcInitTest : public KlcCtrlTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(KlcInitTest, AgentSettlesOrFails)
{
   const InitCase &c = GetParam();
   start(KLC_TRANSPORT_BE_AGENT_SIDE);
   EXPECT_TRUE(ops(pump(), KLC_CTRL_OP_INIT).empty()); // the agent side waits
   send(0, ctrlOp(KLC_CTRL_OP_INIT, c.body));
   std::vector<Frame> answer = pump();
   if (c.error != 0) {
      EXPECT_EQ(side_.errors, std::vector<uint32_t>{c.error});
      EXPECT_FALSE(side_.established);
      return;
   }
   EXPECT_TRUE(side_.errors.empty());
   EXPECT_TRUE(side_.established);
   EXPECT_EQ(session()->negotiatedVerMajor, c.major);
   EXPECT_EQ(session()->negotiatedVerMinor, c.minor);
   std::vector<Frame> acks = ops(answer, KLC_CTRL_OP_INIT_ACK);
   ASSERT_EQ(acks.size(), 1u);
   // By the layout of initBody, 60 bytes are the 4-byte header, 16 bytes of fixed fields and 40
   // bytes of extensions. The major field reads 3 even in the rows that settle on version 1 or 2.
   EXPECT_EQ(acks[0].bytes.size(), 60u);
   EXPECT_EQ(KlcGet16(acks[0].bytes.data() + 4), 3);
}

// The first row lists 1.0 and 2.0, and the higher one wins. 3.1 alone fails although 3.0 is
// accepted, so the agent does not step down to a version the peer left out. The malformed rows
// break one length each: 8 bytes where 12 are needed, 100 extension bytes announced with none
// following, a version extension of 4 bytes instead of 8, and one announcing 8 with 2 present.
INSTANTIATE_TEST_SUITE_P(
    Versions, KlcInitTest,
    ::testing::Values(
        InitCase{"two0WithExtensions",
                 initBody(2, 0, 0, cat({versionExt(1, 0), versionExt(2, 0), initExt(2, 0, 1)})), 0,
                 2, 0},
        InitCase{"three0Header", initBody(3, 0, 0, {}), 0, 3, 0},
        InitCase{"one0TwelveBytes", initBody(1, 0, 0, {}, false), 0, 1, 0},
        InitCase{"three1Alone", initBody(3, 1, 0, {}), KLC_STATUS_NO_COMMON_VERSION, 0, 0},
        InitCase{"four0Alone", initBody(4, 0, 0, {}), KLC_STATUS_NO_COMMON_VERSION, 0, 0},
        InitCase{"tooSmall", {0, 3, 0, 0, 0, 0, 0, 0}, KLC_STATUS_PROTOCOL_ERROR, 0, 0},
        InitCase{"extensionsTooLong", cat({initBody(3, 0, 0, {}, false), u32(100)}),
                 KLC_STATUS_PROTOCOL_ERROR, 0, 0},
        InitCase{"shortVersionExtension",
                 initBody(2, 0, 0, initExt(1, 0x8000, 4, {0, 2, 0, 0})),
                 KLC_STATUS_PROTOCOL_ERROR, 0, 0},
        InitCase{"extensionPastTheEnd", initBody(2, 0, 0, initExt(1, 0x8000, 8, {0, 2})),
                 KLC_STATUS_PROTOCOL_ERROR, 0, 0}),
    [](const ::testing::TestParamInfo<InitCase> &i) { return std::string(i.param.what); });

TEST_F(KlcCtrlTest, ASecondInitIsAProtocolErrorNotARenegotiation)
{
   establishAgent();
   // This is the same INIT that has just succeeded, so the error can only come from its being
   // repeated.
   send(0, ctrlOp(KLC_CTRL_OP_INIT, initBody(3, 0, 0, {})));
   pump();
   EXPECT_EQ(side_.errors, std::vector<uint32_t>{KLC_STATUS_PROTOCOL_ERROR});
}

TEST_F(KlcCtrlTest, ClientRefusesCapabilitiesItDidNotOffer)
{
   start(0);
   std::vector<Frame> init = ops(pump(), KLC_CTRL_OP_INIT);
   ASSERT_EQ(init.size(), 1u);
   uint32_t offered = KlcGet32(init[0].bytes.data() + 8);
   // The added bit must lie outside the offer, otherwise the answer below would be a legal one and
   // the test would prove nothing.
   EXPECT_EQ(offered & kKlcCapCloseSeq, 0u);
   send(0, ctrlOp(KLC_CTRL_OP_INIT_ACK, initBody(3, 0, offered | kKlcCapCloseSeq, {})));
   pump();
   EXPECT_EQ(side_.errors, std::vector<uint32_t>{KLC_STATUS_PROTOCOL_ERROR});
}

TEST_F(KlcCtrlTest, ClientAcceptsAnAnswerWithinItsOffer)
{
   start(0);
   std::vector<Frame> init = ops(pump(), KLC_CTRL_OP_INIT);
   ASSERT_EQ(init.size(), 1u);
   uint32_t offered = KlcGet32(init[0].bytes.data() + 8);
   // The offer is echoed unchanged, the largest answer still allowed, and it becomes the session's
   // connectionCaps.
   send(0, ctrlOp(KLC_CTRL_OP_INIT_ACK, initBody(3, 0, offered, {})));
   pump();
   EXPECT_TRUE(side_.established);
   EXPECT_EQ(session()->connectionCaps, offered);
}

struct BadOpCase {
   const char *what;
   // This is the complete message with its header, so a row can break the header itself as well as
   // the data.
   std::vector<uint8_t> op;
};

class KlcBadOpTest : public KlcCtrlTest, public ::testing::WithParamInterface<BadOpCase> {};

TEST_P(KlcBadOpTest, IsOneSessionErrorSix)
{
   establishAgent();
   send(0, GetParam().op);
   pump();
   EXPECT_EQ(side_.errors, std::vector<uint32_t>{KLC_STATUS_PROTOCOL_ERROR});
   // Later traffic is not processed and reports nothing more.
   send(0, GetParam().op);
   pump();
   EXPECT_EQ(side_.errors.size(), 1u);
}

// The two wrapping rows aim at 32-bit sums. An open has 24 fixed bytes and a 4-byte name, and 28 +
// 0xFFFFFFF0 wraps to 12, which would seem to fit in the 28 bytes present. For the ack, 12 +
// 0xFFFFFFFC wraps to 8. The length checks must therefore not depend on such a sum.
INSTANTIATE_TEST_SUITE_P(
    Ops, KlcBadOpTest,
    ::testing::Values(
        BadOpCase{"closeChanForChannelZero",
                  ctrlOp(KLC_CTRL_OP_CLOSE_CHAN, cat({u32(0), u32(0)}))},
        BadOpCase{"closeChanShort", ctrlOp(KLC_CTRL_OP_CLOSE_CHAN, u32(3))},
        BadOpCase{"openChanLengthWraps", openChan(2, "abcd", 0xFFFFFFF0u)},
        BadOpCase{"openChanNameBeyondData",
                  ctrlOp(KLC_CTRL_OP_OPEN_CHAN,
                         cat({u32(2), u32(0x1a000002), u32(0), u32(0), {0, 0, 0, 40}, u32(0)}))},
        BadOpCase{"openChanOnChannelZero", openChan(0, "abcd", 0)},
        BadOpCase{"openChanAckLengthWraps",
                  ctrlOp(KLC_CTRL_OP_OPEN_CHAN_ACK, cat({u32(4), u32(0), u32(0xFFFFFFFCu)}))},
        BadOpCase{"openChanAckBadStatus",
                  ctrlOp(KLC_CTRL_OP_OPEN_CHAN_ACK, cat({u32(0), u32(4), u32(0)}))},
        BadOpCase{"unknownCode", {6, 0, 0, 0}},
        BadOpCase{"shortHeader", {7, 0x80}},
        BadOpCase{"dataBeyondMessage", {7, 0x80, 0, 40, 0, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<BadOpCase> &i) { return std::string(i.param.what); });

TEST_F(KlcCtrlTest, CloseChanForAnUnknownChannelIsAnsweredRejected)
{
   establishAgent();
   send(0, ctrlOp(KLC_CTRL_OP_CLOSE_CHAN, cat({u32(77), u32(0)})));
   std::vector<Frame> acks = ops(pump(), KLC_CTRL_OP_CLOSE_CHAN_ACK);
   ASSERT_EQ(acks.size(), 1u);
   // The whole message is compared: the id comes back unchanged, followed by status 1. An unknown
   // id is refused for that channel only, and the session goes on.
   EXPECT_EQ(acks[0].bytes, ctrlOp(KLC_CTRL_OP_CLOSE_CHAN_ACK, cat({u32(77), u32(1)})));
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcCtrlTest, RttIsAnsweredAndUnknownChannelDataIsSkipped)
{
   establishAgent();
   send(1234, KlcPattern(5000, 1)); // no such channel
   // The RTT request comes behind the skipped data, so its answer shows that exactly 5000 bytes
   // were dropped and the stream stayed in step. Its second byte is 0, which means that no data
   // follows.
   send(0, {KLC_CTRL_OP_RTT, 0, 0, 0});
   std::vector<Frame> frames = pump();
   EXPECT_EQ(ops(frames, KLC_CTRL_OP_RTT_ACK).size(), 1u);
   EXPECT_TRUE(side_.errors.empty());
   // Skipped data must leave no reassembly entry behind, or a peer could grow the map with made-up
   // ids.
   EXPECT_TRUE(session()->recvState->channelMessageMap.count(1234) == 0);
}

TEST_F(KlcCtrlTest, MarkedNameIsCutAndOpenDataReachesTheListener)
{
   establishAgent();
   std::string name = "abcdef";
   name += '{';
   name += std::string(12, '\x01');
   name += '}';
   // Six letters, two braces and twelve bytes between them make 20. The listener gets the first
   // six, and the 14-byte tail is cut off.
   ASSERT_EQ(name.size(), 20u);
   send(0, openChan(2, name, 3, {'x', 'y', 'z'}));
   std::vector<Frame> acks = ops(pump(), KLC_CTRL_OP_OPEN_CHAN_ACK);
   ASSERT_EQ(side_.peerOpens, std::vector<std::string>{"abcdef"});
   EXPECT_EQ(side_.peerOpenData, std::vector<std::string>{"xyz"});
   ASSERT_EQ(acks.size(), 1u);
   // In the answer the channel id is at offset 4 and the status at offset 8, with 0 for an
   // accepted open.
   EXPECT_EQ(KlcGet32(acks[0].bytes.data() + 4), 2u);
   EXPECT_EQ(KlcGet32(acks[0].bytes.data() + 8), 0u);
}

TEST_F(KlcCtrlTest, UnmatchedRequestsAreCappedAndTheRestRejected)
{
   establishAgent();
   // The <= sends one request more than the cache holds. "zzz" matches no listener, so the
   // requests wait without an answer until the cache is full; the last one, with id 2 + 2 *
   // kKlcMaxCachedOpenChans, is the only one answered.
   for (uint32_t i = 0; i <= kKlcMaxCachedOpenChans; i++) {
      send(0, openChan(2 + 2 * i, "zzz", 0));
   }
   std::vector<Frame> acks = ops(pump(40), KLC_CTRL_OP_OPEN_CHAN_ACK);
   EXPECT_EQ(session()->openChanCount, kKlcMaxCachedOpenChans);
   ASSERT_EQ(acks.size(), 1u);
   EXPECT_EQ(KlcGet32(acks[0].bytes.data() + 4), 2 + 2 * kKlcMaxCachedOpenChans);
   EXPECT_EQ(KlcGet32(acks[0].bytes.data() + 8), kKlcWireOpenRejected);
   EXPECT_TRUE(side_.errors.empty());
}

TEST_F(KlcCtrlTest, AcksSplitIntoUnitsOf65536)
{
   establishAgent();
   KlcSession *s = session();
   {
      KlcSessionLock guard(s);
      // 200000 is 3 * 65536 + 3392. An ack carries its byte count less one, so that 65536 fits in
      // 16 bits, which gives 65535 three times and then 3391.
      s->unackedRecvBytes = 200000;
      EXPECT_EQ(KlcQueueKlcAck(s), 4u);
      EXPECT_EQ(s->unackedRecvBytes, 0);
   }
   // The acks are queued under the session lock, and the block above has released it before the
   // queues are dispatched.
   KlcDispatchSendQueues(s, 3);
   std::vector<Frame> acks = ops(pump(), KLC_CTRL_OP_ACK);
   std::vector<uint16_t> values;
   for (const Frame &f : acks) {
      // An ack has no data part; its value sits in bytes 2 and 3, where other operations keep
      // their length.
      values.push_back(KlcGet16(f.bytes.data() + 2));
   }
   EXPECT_EQ(values, (std::vector<uint16_t>{65535, 65535, 65535, 3391}));
}

TEST_F(KlcCtrlTest, AcksBeyondTheBytesSentLeaveNothingInFlight)
{
   establishAgent();
   KlcSession *s = session();
   // The total is read before the ack goes in, because the acknowledged bytes must stop at it and
   // not reach 65536.
   uint64_t sent = s->protocolBytesSent;
   send(0, {KLC_CTRL_OP_ACK, 0, 0xFF, 0xFF}); // 65536 bytes, more than were ever sent
   pump();
   EXPECT_EQ(s->bweAckedBytes, sent);
   EXPECT_GE(s->smoothedInFlight, 0.0);
}

// A peer's CLOSE_SESSION without a negotiated close sequence, in each state a client can send it
// in: the session ends and its owner hears it once, as a close (not an error), with the peer's
// reason; the channel it had open is closed too.
struct PeerCloseCase {
   const char *name;
   bool init;        // the peer's INIT came first
   bool openChannel; // and it opened a channel
   int closes;       // CLOSE_SESSION messages in one write
};

class KlcPeerCloseTest : public KlcCtrlTest, public ::testing::WithParamInterface<PeerCloseCase> {};

TEST_P(KlcPeerCloseTest, EndsTheSessionAndTellsTheOwnerOnce)
{
   const PeerCloseCase &c = GetParam();
   if (c.init) {
      establishAgent();
   } else {
      // Without an INIT the session is started and waiting, which is the earliest state in which
      // the close can reach it.
      start(KLC_TRANSPORT_BE_AGENT_SIDE);
      pump();
   }
   if (c.openChannel) {
      send(0, openChan(2, "abc", 0));
      pump();
      ASSERT_EQ(side_.channels.size(), 1u);
   }
   // All closes go into one buffer and one write, so in the "twice" row the second is already
   // there when the first ends the session.
   std::vector<uint8_t> closes;
   for (int i = 0; i < c.closes; i++) {
      KlcChunkBuild b{};
      // The second field is the reason, and the same 3 is expected back in sessionCloseReason.
      std::vector<uint8_t> op = ctrlOp(KLC_CTRL_OP_CLOSE_SESSION, cat({u16(0), u32(3)}));
      uint8_t *h = KlcBuildChunkHeader(0, false, op.size(), op.size(), nullptr, &b);
      closes.insert(closes.end(), h, h + b.headerLen);
      free(h);
      closes.insert(closes.end(), op.begin(), op.end());
   }
   sendRaw(closes);
   ASSERT_TRUE(KlcRuntimePoll::loopUntil([&] { return side_.sessionCloses > 0; }));
   // loopUntil returns at the first close callback. The extra passes give a second one the chance
   // to appear, without which the count of 1 would prove little.
   pump();
   EXPECT_EQ(side_.sessionCloses, 1);
   EXPECT_TRUE(side_.errors.empty());
   EXPECT_EQ(side_.sessionCloseReason, 3u);
   if (c.openChannel) {
      EXPECT_EQ(side_.channels.begin()->second->closes, 1);
   }
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   EXPECT_NE(KLCLIB_CloseSession(side_.session, &p), KLC_STATUS_SUCCESS); // closed already
   // The handle no longer names an open session, and null makes TearDown skip its own close.
   side_.session = nullptr;
}

INSTANTIATE_TEST_SUITE_P(States, KlcPeerCloseTest,
                         ::testing::Values(PeerCloseCase{"beforeInit", false, false, 1},
                                           PeerCloseCase{"established", true, false, 1},
                                           PeerCloseCase{"channelOpen", true, true, 1},
                                           PeerCloseCase{"twice", true, false, 2}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
