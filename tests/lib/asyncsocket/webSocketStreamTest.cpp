// Our WebSocket server receiving a crafted frame stream from a blocking loopback peer: written in
// pieces of any size, taken by an owner with small, large, partial, changing or paused receives,
// the payload arrives whole and in order, and the close frame ends it after the last byte; the
// frames our server and our client send through a small send buffer go out whole and in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket.h"
#include "vlkPoll.h"
#include "webSocket.h"
#include "webSocketFrame.h"
#include "wsPeer.h"

namespace {

using namespace wspeer;
using Bytes = std::vector<uint8_t>;

const uint8_t kKey[4] = {0xa5, 0x13, 0x7e, 0xc2};

Bytes payloadOf(size_t n, size_t seed)
{
   Bytes b(n);
   for (size_t i = 0; i < n; i++) {
      b[i] = static_cast<uint8_t>((i + seed) * 131 + (i >> 8));
   }
   return b;
}

/* Where a pair of frames ends: on the wire, and in the payload stream. */
struct PairEnd {
   size_t wire;
   size_t stream;
};

/*
 * Masked frames of the given payload sizes, one after another; the joined payload in *stream,
 * and where every second frame (and the last) ends in *pairs.
 */
Bytes frames(const std::vector<size_t> &sizes, Bytes *stream, std::vector<PairEnd> *pairs)
{
   Bytes wire;
   for (size_t k = 0; k < sizes.size(); k++) {
      Bytes p = payloadOf(sizes[k], k);
      uint8_t key[4] = {kKey[0], kKey[1], static_cast<uint8_t>(kKey[2] + k), kKey[3]};
      uint8_t header[kWebSocketMaxHeaderBytes];
      size_t n = WebSocketFrameHeader(header, WS_OPCODE_BINARY, p.size(), key);
      wire.insert(wire.end(), header, header + n);
      size_t at = wire.size();
      wire.resize(at + p.size());
      WebSocketMaskCopy(wire.data() + at, p.data(), p.size(), key, 0);
      stream->insert(stream->end(), p.begin(), p.end());
      if (k % 2 == 1 || k + 1 == sizes.size()) {
         pairs->push_back({wire.size(), stream->size()});
      }
   }
   uint8_t close[kWebSocketCloseFrameBytes];
   wire.insert(wire.end(), close, close + WebSocketCloseFrameBuild(close, 1000, kKey));
   return wire;
}

/* Pieces of kByPairs: two frames at a time, each pair once the owner took all before it. */
constexpr size_t kByPairs = 0;

/*
 * The peer: upgrades, writes wire in pieces of piece bytes (or by pairs of frames, waiting for
 * *taken, the payload bytes the owner got, to reach each pair's end), then waits for the close
 * reply.
 */
void peer(int port, const Bytes &wire, size_t piece, const std::vector<PairEnd> &pairs,
          const std::atomic<size_t> *taken, bool *upgraded)
{
   Fd s = connectLoopback(port);
   const std::string request = "GET /s HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n";
   if (s.fd < 0 || !writeAll(s.fd, request.data(), request.size())) {
      return;
   }
   std::string head;
   char c;
   while (head.find("\r\n\r\n") == std::string::npos && readSome(s.fd, &c, 1) == 1) {
      head += c;
   }
   *upgraded = head.rfind("HTTP/1.1 101", 0) == 0;
   size_t pos = 0;
   for (size_t k = 0; *upgraded && piece == kByPairs && k < pairs.size(); k++) {
      if (!writeAll(s.fd, wire.data() + pos, pairs[k].wire - pos)) {
         return;
      }
      pos = pairs[k].wire;
      for (int i = 0; i < 5000 && taken->load() < pairs[k].stream; i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }
   const size_t step = piece == kByPairs ? wire.size() : piece;
   for (; *upgraded && pos < wire.size(); pos += step) {
      if (!writeAll(s.fd, wire.data() + pos, std::min(step, wire.size() - pos))) {
         return;
      }
   }
   uint8_t reply[64];
   while (readSome(s.fd, reply, sizeof reply) > 0) {
   }
}

/* The owner of the accepted connection: receives the stream in the sizes of its case. */
struct Owner {
   std::vector<int> sizes; /* receive sizes, used in turn */
   bool partial = false;
   /* Cancel the receive after every n-th delivery and resume a few passes later; a close frame
    * that comes while the owner has no receive waits for the rest of the data to be taken. */
   int pauseEvery = 0;
   size_t turn = 0;
   Bytes buf, got;
   std::atomic<size_t> taken{0}; /* got.size(), for the peer */
   AsyncSocket *conn = nullptr;
   int pausedPasses = 0;
   int deliveries = 0;
   int error = 0;
   uint16_t closeStatus = 0;

   void arm()
   {
      const int n = sizes[turn++ % sizes.size()];
      buf.assign(static_cast<size_t>(n), 0);
      int err = partial ? AsyncSocket_RecvPartial(conn, buf.data(), n, onRecv, this)
                        : AsyncSocket_Recv(conn, buf.data(), n, onRecv, this);
      EXPECT_EQ(err, ASOCKERR_SUCCESS);
   }
   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      o->conn = asock;
      AsyncSocket_SetErrorFn(asock, onError, o);
      AsyncSocket_SetCloseOptions(asock, 1000, nullptr);
      o->arm();
   }
   static void onRecv(void *data, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      EXPECT_EQ(data, o->buf.data());
      EXPECT_TRUE(o->partial ? len > 0 : len == static_cast<int>(o->buf.size()));
      o->got.insert(o->got.end(), o->buf.begin(), o->buf.begin() + len);
      o->taken = o->got.size();
      o->deliveries++;
      if (o->pauseEvery > 0 && o->deliveries % o->pauseEvery == 0) {
         EXPECT_EQ(AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
         o->pausedPasses = 3;
         return;
      }
      o->arm();
   }
   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      o->error = err;
      o->closeStatus = AsyncSocket_GetWebSocketCloseStatus(asock);
      /* Bytes of a whole receive that was still filling. */
      int partialBytes = 0;
      AsyncSocket_CancelRecv(asock, &partialBytes, nullptr, nullptr);
      o->got.insert(o->got.end(), o->buf.begin(), o->buf.begin() + partialBytes);
      AsyncSocket_Close(asock);
      o->conn = nullptr;
   }
   /* Runs between poll passes: resumes a paused receive. */
   void tick()
   {
      if (conn != nullptr && pausedPasses > 0 && --pausedPasses == 0) {
         arm();
      }
   }
};

struct StreamCase {
   const char *name;
   std::vector<size_t> frameSizes;
   size_t piece;
   std::vector<int> recvSizes;
   bool partial;
   int pauseEvery;
};

const std::vector<size_t> kMixed = {1, 125, 126, 1000, 16383, 16384, 16385, 65536, 100000, 300000};
const std::vector<size_t> kSmall = {1, 3, 125, 126, 700, 20000};
/* Large frames, each followed by one of another length form or size. */
const std::vector<size_t> kShapesAfterLarge = {70000, 3,     40000, 125,   65535, 65536,
                                               0,     50000, 50000, 60000, 33000, 100,
                                               200000, 40000, 70000, 126,  33000};

class WebSocketStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WebSocketStreamTest, PayloadArrivesWholeAndInOrder)
{
   const StreamCase &c = GetParam();
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   Owner owner;
   owner.sizes = c.recvSizes;
   owner.partial = c.partial;
   owner.pauseEvery = c.pauseEvery;
   int err = 0;
   AsyncSocket *listener = AsyncSocket_ListenWebSocket(
       "127.0.0.1", 0, false, nullptr, Owner::onConnect, &owner, nullptr, nullptr, &err);
   ASSERT_NE(listener, nullptr);
   Bytes stream;
   std::vector<PairEnd> pairs;
   const Bytes wire = frames(c.frameSizes, &stream, &pairs);
   bool upgraded = false;
   std::thread remote(peer, AsyncSocket_GetPort(listener), std::cref(wire),
                      c.piece, std::cref(pairs),
                      &owner.taken, &upgraded);
   for (int i = 0; i < 200000 && owner.error == 0; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
      owner.tick();
   }
   remote.join();
   AsyncSocket_Close(listener);
   Poll_Exit();
   EXPECT_TRUE(upgraded);
   EXPECT_EQ(owner.error, ASOCKERR_REMOTEDISCONNECT);
   EXPECT_EQ(owner.closeStatus, 1000);
   ASSERT_EQ(owner.got.size(), stream.size());
   EXPECT_TRUE(owner.got == stream);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketStreamTest,
    ::testing::Values(
        StreamCase{"WholeStreamSmallReceives", kMixed, SIZE_MAX, {1000}, false, 0},
        StreamCase{"WholeStreamLargeReceives", kMixed, SIZE_MAX, {70000}, false, 0},
        StreamCase{"WholeStreamHugeReceive", kMixed, SIZE_MAX, {1 << 20}, true, 0},
        StreamCase{"PartialReceivesInPieces", kMixed, 4096, {40000}, true, 0},
        StreamCase{"ChangingReceives", kMixed, 65536, {3, 50000, 16384, 1, 200000}, false, 0},
        StreamCase{"PartialChangingReceives", kMixed, 9999, {20000, 5, 100000}, true, 0},
        StreamCase{"PausedLargeReceives", kMixed, SIZE_MAX, {60000}, false, 2},
        StreamCase{"PausedPartialReceives", kMixed, 30000, {100000, 17000}, true, 1},
        StreamCase{"EveryByteApartSmallReceives", kSmall, 1, {100}, false, 0},
        StreamCase{"EveryByteApartPartialReceives", kSmall, 1, {30000}, true, 0},
        StreamCase{"SevenBytePiecesPaused", kSmall, 7, {17, 20001}, true, 3},
        StreamCase{"ShapesChangeAfterLargeFrames", kShapesAfterLarge, SIZE_MAX, {65536}, false,
                   0},
        StreamCase{"ShapesChangeAfterLargeFramesByPairs", kShapesAfterLarge, kByPairs, {1 << 20},
                   true, 0},
        StreamCase{"ShapesChangeAfterLargeFramesPartial", kShapesAfterLarge, 50000, {1 << 20},
                   true, 0},
        StreamCase{"ShapesChangeAfterLargeFramesPaused", kShapesAfterLarge, SIZE_MAX,
                   {40000, 100000}, true, 2}),
    [](const ::testing::TestParamInfo<StreamCase> &p) { return p.param.name; });

/*
 * The other direction: the server sends frames of every length form at once, through a small send
 * buffer, to a peer that reads slowly and in pieces, so that writes stop part-way anywhere. The
 * peer sees exactly the frames' bytes in order, and each send completes with its full length, in
 * the order queued.
 */
struct SendCase {
   const char *name;
   size_t piece;
};

class WebSocketSendStreamTest : public ::testing::TestWithParam<SendCase> {};

struct Sender {
   std::vector<Bytes> messages;
   std::vector<int> completed;
   AsyncSocket *conn = nullptr;
   int error = 0;

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Sender *>(cd);
      o->conn = asock;
      AsyncSocket_SetErrorFn(asock, onError, o);
      const int small = 8192; /* writes stop part-way */
      EXPECT_EQ(AsyncSocket_SetOption(asock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
                ASOCKERR_SUCCESS);
      for (Bytes &m : o->messages) {
         EXPECT_EQ(AsyncSocket_Send(asock, m.data(), static_cast<int>(m.size()), onSent, o),
                   ASOCKERR_SUCCESS);
      }
   }
   static void onSent(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *o = static_cast<Sender *>(cd);
      const Bytes &m = o->messages[o->completed.size()];
      EXPECT_EQ(buf, m.data());
      EXPECT_EQ(len, static_cast<int>(m.size()));
      o->completed.push_back(len);
   }
   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Sender *>(cd);
      o->error = err;
      AsyncSocket_Close(asock);
      o->conn = nullptr;
   }
};

/* Upgrades, then reads want bytes in pieces of piece with pauses into *got. */
void slowReader(int port, size_t want, size_t piece, Bytes *got)
{
   Fd s = connectLoopback(port);
   const std::string request = "GET /s HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n";
   if (s.fd < 0 || !writeAll(s.fd, request.data(), request.size())) {
      return;
   }
   std::string head;
   char c;
   while (head.find("\r\n\r\n") == std::string::npos && readSome(s.fd, &c, 1) == 1) {
      head += c;
   }
   Bytes buf(piece);
   size_t nextPause = 0;
   while (got->size() < want) {
      size_t n = readSome(s.fd, buf.data(), std::min(piece, want - got->size()));
      if (n == 0) {
         return;
      }
      got->insert(got->end(), buf.begin(), buf.begin() + n);
      if (got->size() >= nextPause) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         nextPause = got->size() + 32768;
      }
   }
}

TEST_P(WebSocketSendStreamTest, FramesGoOutWholeAndInOrder)
{
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   Sender sender;
   Bytes wire;
   size_t seed = 0;
   for (size_t n : kMixed) {
      sender.messages.push_back(payloadOf(n, seed++));
      size_t len = 0;
      uint8_t *frame = WebSocketBinaryFrameBuild(sender.messages.back().data(), n, nullptr, &len);
      wire.insert(wire.end(), frame, frame + len);
      free(frame);
   }
   int err = 0;
   AsyncSocket *listener = AsyncSocket_ListenWebSocket(
       "127.0.0.1", 0, false, nullptr, Sender::onConnect, &sender, nullptr, nullptr, &err);
   ASSERT_NE(listener, nullptr);
   Bytes got;
   std::thread remote(slowReader, AsyncSocket_GetPort(listener), wire.size(), GetParam().piece,
                      &got);
   for (int i = 0;
        i < 200000 && sender.completed.size() < sender.messages.size() && sender.error == 0; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   remote.join();
   if (sender.conn != nullptr) {
      AsyncSocket_Close(sender.conn);
   }
   AsyncSocket_Close(listener);
   Poll_Exit();
   EXPECT_EQ(sender.error, 0);
   EXPECT_EQ(sender.completed.size(), sender.messages.size());
   ASSERT_EQ(got.size(), wire.size());
   EXPECT_TRUE(got == wire);
}

INSTANTIATE_TEST_SUITE_P(Pieces, WebSocketSendStreamTest,
                         ::testing::Values(SendCase{"OneByte", 1}, SendCase{"SevenBytes", 7},
                                           SendCase{"Page", 4096}, SendCase{"Large", 65536}),
                         [](const ::testing::TestParamInfo<SendCase> &p) { return p.param.name; });

/*
 * Our client's masked frames through a small send buffer to our server, whose owner takes them
 * in small partial receives with pauses, so that the kernel takes each write only in part,
 * anywhere in a frame and across the bytes masked ahead of it: the stream arrives whole and in
 * order, each send completes with its full length in the order queued, and the owner's send
 * buffers are left as they were.
 */
struct SlowOwner {
   Bytes buf = Bytes(10000), got;
   AsyncSocket *conn = nullptr;
   int deliveries = 0;
   int pausedPasses = 0;
   int error = 0;

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<SlowOwner *>(cd);
      o->conn = asock;
      AsyncSocket_SetErrorFn(asock, onError, o);
      o->arm();
   }
   void arm()
   {
      EXPECT_EQ(AsyncSocket_RecvPartial(conn, buf.data(), static_cast<int>(buf.size()), onRecv,
                                        this),
                ASOCKERR_SUCCESS);
   }
   static void onRecv(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<SlowOwner *>(cd);
      o->got.insert(o->got.end(), o->buf.begin(), o->buf.begin() + len);
      if (++o->deliveries % 5 == 0) {
         EXPECT_EQ(AsyncSocket_CancelRecv(asock, nullptr, nullptr, nullptr), ASOCKERR_SUCCESS);
         o->pausedPasses = 2;
         return;
      }
      o->arm();
   }
   static void onError(int err, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<SlowOwner *>(cd);
      o->error = err;
      AsyncSocket_Close(asock);
      o->conn = nullptr;
   }
   void tick()
   {
      if (conn != nullptr && pausedPasses > 0 && --pausedPasses == 0) {
         arm();
      }
   }
};

TEST(WebSocketClientSendStreamTest, MaskedFramesGoOutWholeAndInOrderThroughPartialWrites)
{
   signal(SIGPIPE, SIG_IGN);
   Poll_InitDefault();
   SlowOwner owner;
   int err = 0;
   AsyncSocket *listener = AsyncSocket_ListenWebSocket(
       "127.0.0.1", 0, false, nullptr, SlowOwner::onConnect, &owner, nullptr, nullptr, &err);
   ASSERT_NE(listener, nullptr);
   Sender sender;
   std::vector<size_t> sizes = kMixed;
   sizes.insert(sizes.end(), {600000, 5, 262144, 262145, 3});
   Bytes stream;
   size_t seed = 0;
   for (size_t n : sizes) {
      sender.messages.push_back(payloadOf(n, seed++));
      stream.insert(stream.end(), sender.messages.back().begin(), sender.messages.back().end());
   }
   const std::vector<Bytes> originals = sender.messages;
   const std::string url = "ws://127.0.0.1:" + std::to_string(AsyncSocket_GetPort(listener)) + "/c";
   AsyncSocket *client = AsyncSocket_ConnectWebSocket(
       url.c_str(), nullptr, nullptr, nullptr, nullptr, Sender::onConnect, &sender, 0, nullptr, &err);
   ASSERT_NE(client, nullptr);
   for (int i = 0; i < 200000 && owner.got.size() < stream.size() && owner.error == 0 &&
                   sender.error == 0;
        i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
      owner.tick();
   }
   EXPECT_EQ(sender.error, 0);
   EXPECT_EQ(owner.error, 0);
   EXPECT_EQ(sender.completed.size(), sender.messages.size());
   EXPECT_TRUE(sender.messages == originals) << "a send changed the owner's buffer";
   ASSERT_EQ(owner.got.size(), stream.size());
   EXPECT_TRUE(owner.got == stream);
   for (AsyncSocket *s : {owner.conn, sender.conn}) {
      if (s != nullptr) {
         AsyncSocket_Close(s);
      }
   }
   AsyncSocket_Close(listener);
   Poll_Exit();
}

} // namespace
