// A recording session transport for tests: it keeps every batch the session hands over, in one
// buffer or in pieces (completing it at once, later or never), holds the posted receive so the
// test can feed bytes, and establishes an agent-side session by feeding it INIT.

#pragma once

#include "klcChannel.h"
#include "klcSession.h"
#include "klcSessionEnv.h"
#include "klcWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

class KlcFakeTransport {
 public:
   enum Completion { kAtOnce, kLater };
   struct Batch {
      KlcSendBatch *batch;
      std::vector<uint8_t> bytes;
   };

   Completion completion = kAtOnce;
   KlcStatus refuseWith = KLC_STATUS_SUCCESS;
   bool cancelSafe = false;
   double bandwidth = -1; // reported by getNetworkStats when not negative
   std::function<void()> onSend; // runs inside every send
   int statsCalls = 0;
   int closes = 0;
   std::vector<Batch> pending;
   std::vector<std::vector<uint8_t>> sent;
   std::vector<std::vector<iovec>> sentPieces; // per batch taken in pieces
   KlcRecvCompletionContext *ctx = nullptr;
   uint8_t *recvBuf = nullptr;
   uint64_t recvRoom = 0;
   std::vector<iovec> recvPieces; // the posted receive's pieces (KLC_TRANSPORT_BE_RECV_PIECES)

   KlcTransportBe be(uint32_t flags)
   {
      KlcTransportBe t{};
      t.clientData = this;
      t.send = send;
      t.sendPieces = sendPieces;
      t.recv = recv;
      t.recvPieces = recvInPieces;
      t.close = close;
      t.getNetworkStats = stats;
      t.flags = flags;
      cancelSafe = (flags & KLC_TRANSPORT_BE_ENABLE_FORCE_CANCEL_SAFE_IO) != 0;
      return t;
   }

   // Completes the oldest pending batch.
   KlcStatus completeOne(KlcStatus status = KLC_STATUS_SUCCESS, bool cancelSafeEntry = true)
   {
      Batch b = pending.front();
      pending.erase(pending.begin());
      return cancelSafe && cancelSafeEntry
                 ? KLCLIB_SessionTransportCancelSafeSendComplete(b.batch, status, nullptr, 0)
                 : KLCLIB_SessionTransportSendComplete(b.batch, status, nullptr, 0);
   }
   // Hands bytes to the posted receive.
   KlcStatus feed(const std::vector<uint8_t> &bytes, KlcStatus status = KLC_STATUS_SUCCESS)
   {
      EXPECT_NE(ctx, nullptr);
      EXPECT_LE(bytes.size(), recvRoom);
      KlcRecvCompletionContext *c = ctx;
      ctx = nullptr;
      size_t landed = 0;
      for (const iovec &piece : recvPieces) {
         size_t n = std::min(bytes.size() - landed, piece.iov_len);
         memcpy(piece.iov_base, bytes.data() + landed, n);
         landed += n;
      }
      if (recvPieces.empty() && !bytes.empty()) {
         memcpy(recvBuf, bytes.data(), bytes.size());
      }
      return KLCLIB_SessionTransportRecvComplete(c, status, recvBuf, recvRoom, bytes.size());
   }
   // Every byte sent so far.
   std::vector<uint8_t> allSent() const
   {
      std::vector<uint8_t> out;
      for (const auto &s : sent) {
         out.insert(out.end(), s.begin(), s.end());
      }
      return out;
   }

 private:
   static KlcStatus send(void *buf, uint64_t len, KlcSendBatch *batch, void *cd)
   {
      auto *self = static_cast<KlcFakeTransport *>(cd);
      if (self->onSend) {
         self->onSend();
      }
      if (self->refuseWith != KLC_STATUS_SUCCESS) {
         return self->refuseWith;
      }
      auto *p = static_cast<uint8_t *>(buf);
      self->sent.emplace_back(p, p + len);
      return self->taken(batch);
   }
   static KlcStatus sendPieces(const iovec *pieces, int count, uint64_t len, KlcSendBatch *batch,
                               void *cd)
   {
      auto *self = static_cast<KlcFakeTransport *>(cd);
      if (self->onSend) {
         self->onSend();
      }
      if (self->refuseWith != KLC_STATUS_SUCCESS) {
         return self->refuseWith;
      }
      self->sentPieces.emplace_back(pieces, pieces + count);
      std::vector<uint8_t> bytes;
      for (int i = 0; i < count; i++) {
         auto *p = static_cast<const uint8_t *>(pieces[i].iov_base);
         bytes.insert(bytes.end(), p, p + pieces[i].iov_len);
      }
      EXPECT_EQ(bytes.size(), len);
      self->sent.push_back(std::move(bytes));
      return self->taken(batch);
   }
   KlcStatus taken(KlcSendBatch *batch)
   {
      pending.push_back({batch, sent.back()});
      if (completion == kAtOnce) {
         completeOne();
      }
      return KLC_STATUS_SUCCESS;
   }
   static KlcStatus recv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *cd)
   {
      auto *self = static_cast<KlcFakeTransport *>(cd);
      self->ctx = ctx;
      self->recvBuf = static_cast<uint8_t *>(buf);
      self->recvRoom = len;
      self->recvPieces.clear();
      return KLC_STATUS_SUCCESS;
   }
   static KlcStatus recvInPieces(const iovec *pieces, int count, KlcRecvCompletionContext *ctx,
                                 void *cd)
   {
      auto *self = static_cast<KlcFakeTransport *>(cd);
      self->ctx = ctx;
      self->recvBuf = static_cast<uint8_t *>(pieces[0].iov_base);
      self->recvPieces.assign(pieces, pieces + count);
      self->recvRoom = 0;
      for (const iovec &piece : self->recvPieces) {
         self->recvRoom += piece.iov_len;
      }
      return KLC_STATUS_SUCCESS;
   }
   static void close(void *cd)
   {
      auto *self = static_cast<KlcFakeTransport *>(cd);
      self->closes++;
      while (!self->pending.empty()) {
         self->completeOne(KLC_STATUS_CLOSED);
      }
      if (self->ctx != nullptr) {
         KlcRecvCompletionContext *c = self->ctx;
         self->ctx = nullptr;
         KLCLIB_SessionTransportRecvComplete(c, KLC_STATUS_CLOSED, nullptr, 0, 0);
      }
   }
   static KlcStatus stats(void *cd, KlcNetworkStats *out)
   {
      auto *self = static_cast<KlcFakeTransport *>(cd);
      self->statsCalls++;
      if (self->bandwidth < 0) {
         return KLC_STATUS_NOT_FOUND;
      }
      out->bandwidth = self->bandwidth;
      return KLC_STATUS_SUCCESS;
   }
};

// One whole message as one chunk on channel.
inline std::vector<uint8_t> KlcFrame(uint32_t channel, const std::vector<uint8_t> &msg,
                                     const KlcMptPair *mpt = nullptr, bool last = true,
                                     uint64_t messageLeft = 0)
{
   KlcChunkBuild b{};
   uint64_t toSend = msg.size() + (last ? 0 : (messageLeft == 0 ? 1 : messageLeft));
   uint8_t *h = KlcBuildChunkHeader(channel, false, toSend, msg.size(), mpt, &b);
   std::vector<uint8_t> out(h, h + b.headerLen);
   free(h);
   out.insert(out.end(), msg.begin(), msg.end());
   return out;
}

// The 3.0 INIT a client sends first.
inline std::vector<uint8_t> KlcInitFrame()
{
   KlcInitBuildArgs args{};
   args.op = KLC_CTRL_OP_INIT;
   size_t size = 0;
   uint8_t *op = KlcBuildInitOp(args, &size);
   std::vector<uint8_t> msg(op, op + size);
   free(op);
   return KlcFrame(0, msg);
}

// OPEN_CHAN for name with the given id.
inline std::vector<uint8_t> KlcOpenChanFrame(uint32_t id, const char *name,
                                             uint32_t priority = 0x1a000002, uint32_t flags = 0)
{
   size_t size = 0;
   uint8_t *op = KlcBuildOpenChanOp(name, static_cast<uint32_t>(strlen(name)), id, priority, 0,
                                    flags, false, 0, nullptr, 0, &size);
   std::vector<uint8_t> msg(op, op + size);
   free(op);
   return KlcFrame(0, msg);
}

// An agent session on a fake transport, on the main instance with the fake host poll.
class KlcFakeSessionTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      KlcInstanceBe be = KlcFakePoll::be();
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", &be, nullptr,
                            &side_.instance),
                0u);
      KlcListenerEvents ev = KlcSide::listenerEvents();
      ASSERT_EQ(KLCLIB_CreateListenerInstance(side_.instance, 0, 4, "t*", &ev, &side_,
                                              &side_.listener),
                0u);
      ASSERT_EQ(KLCLIB_ActivateListener(side_.listener), 0u);
   }
   void TearDown() override
   {
      if (side_.session != nullptr) {
         KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
         KLCLIB_CloseSession(side_.session, &p);
      }
      KlcFakePoll::runAll();
      KLCLIB_CloseListener(side_.listener);
      EXPECT_EQ(KLCLIB_Uninit(side_.instance), 0u);
      KlcFakePoll::entries().clear();
      KlcLentBuffers::freeAll();
   }
   // Opens and establishes the session (flags beside the agent side).
   void establish(uint32_t flags = 0)
   {
      KlcTransportBe be = transport_.be(KLC_TRANSPORT_BE_AGENT_SIDE | flags);
      KlcSessionEvents ev = KlcSide::sessionEvents();
      ASSERT_EQ(KLCLIB_OpenSession(side_.instance, &be, 4, 0, &ev, &side_, {}, &side_.session),
                0u);
      ASSERT_EQ(KLCLIB_StartSession(side_.session), 0u);
      ASSERT_EQ(transport_.feed(KlcInitFrame()), 0u);
      ASSERT_TRUE(side_.established);
      session_ = KlcResolve<KlcSession>(side_.session, kKlcMagicSession, kKlcTagDiag, "t");
      KlcReleaseSession(session_, kKlcTagDiag, "t");
   }
   // A channel the peer opened and this side accepted.
   KlcSide::Channel *peerChannel(uint32_t id, uint32_t priority = 0x1a000002,
                                 const char *name = "t.x")
   {
      EXPECT_EQ(transport_.feed(KlcOpenChanFrame(id, name, priority)), 0u);
      KlcSide::Channel *c = side_.byId(id);
      EXPECT_NE(c, nullptr);
      return c;
   }
   KlcChannel *object(KlcSide::Channel *c)
   {
      auto *ch = KlcResolve<KlcChannel>(c->handle, kKlcMagicChannel, kKlcTagDiag, "t");
      KlcReleaseChannel(ch, kKlcTagDiag, "t");
      return ch;
   }

   KlcConfigEnv env_;
   KlcSide side_;
   KlcFakeTransport transport_;
   KlcSession *session_ = nullptr;
};

// The chunks found in bytes a session sent, as (channel id, payload).
inline std::vector<std::pair<uint32_t, std::vector<uint8_t>>>
chunksOf(const std::vector<uint8_t> &wire)
{
   std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
   size_t off = 0;
   while (off < wire.size()) {
      KlcParsedChunkHeader h{};
      uint32_t used = 0;
      bool complete = false;
      if (!KlcParseChunkHeader(wire.data() + off, static_cast<uint32_t>(wire.size() - off), &used,
                               &h, &complete) ||
          !complete || off + used + h.dataLen > wire.size()) {
         ADD_FAILURE() << "malformed chunk at " << off;
         break;
      }
      off += used;
      auto first = wire.begin() + static_cast<long>(off);
      out.emplace_back(h.channelId, std::vector<uint8_t>(first, first + h.dataLen));
      off += h.dataLen;
   }
   return out;
}
