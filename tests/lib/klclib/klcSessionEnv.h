// Klc sessions for tests: a transport record over an AsyncSocket driven by the runtime poll loop,
// a host poll interface on Poll_Callback, and one side of a session (instance, session, listener)
// that records every event it receives.

#pragma once

#include "asyncsocket.h"
#include "klcTestEnv.h"
#include "klclib.h"
#include "klclibSession.h"
#include "testEventLock.h"
#include "userlock.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The host poll interface of the runtime's default poll loop.
struct KlcRuntimePoll {
   static uint32_t add(KlcPollFn cb, void *data, uint32_t flags, uint64_t delayUs)
   {
      int pollFlags = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
      return Poll_Callback(POLL_CS_MAIN, pollFlags, cb, data, POLL_REALTIME,
                           static_cast<int64_t>(delayUs), nullptr) == POLL_STATUS_OK
                 ? 0
                 : 1;
   }
   static uint32_t remove(KlcPollFn cb, void *data, uint32_t flags)
   {
      int pollFlags = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
      return Poll_CallbackRemove(POLL_CS_MAIN, pollFlags, cb, data, POLL_REALTIME) ? 0 : 1;
   }
   static KlcInstanceBe be() { return {add, remove}; }
   static void pass(int timeoutUs = 1000)
   {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs);
   }
   template <class Done> static bool loopUntil(Done done, int maxMs = 20000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         pass(2000);
      }
      return true;
   }
};

// A session transport over one connected AsyncSocket with a lock of its own, so that sends
// may come from any thread while the poll loop runs its callbacks. By default a send waits for
// the poll loop to find the socket writable; with writeAtOnce it is written in the call (the
// socket's low-latency mode) and only what the socket does not take waits. A completion the
// write brings inside the call is reported from the poll loop, as a host's transport with a
// loop of its own reports them: the layer's work on a completion then follows the writes that
// come next (a relay forwarding what it has just acknowledged) instead of delaying them. Those
// still waiting when the transport closes are reported by its close, as the socket's queued
// sends are.
class KlcSocketTransport {
 public:
   explicit KlcSocketTransport(int fd, bool writeAtOnce = false)
       : lock_(MXUser_CreateRecLock("klcTestSocket", 0))
   {
      AsyncSocketPollParams params{};
      params.lock = lock_;
      params.pollClass = POLL_CS_MAIN;
      int err = 0;
      asock_ = AsyncSocket_AttachToFd(fd, &params, &err);
      AsyncSocket_SetErrorFn(asock_, onError, this);
      if (writeAtOnce) {
         AsyncSocket_SetSendLowLatencyMode(asock_, true);
      }
   }
   ~KlcSocketTransport()
   {
      if (asock_ != nullptr) {
         AsyncSocket_Close(asock_);
      }
      // Reported only while the session lives, that is through close.
      for (Pending *p : takeDeferred()) {
         delete p;
      }
      MXUser_DestroyRecLock(lock_);
   }
   KlcSocketTransport(const KlcSocketTransport &) = delete;
   KlcSocketTransport &operator=(const KlcSocketTransport &) = delete;

   KlcTransportBe be(uint32_t flags)
   {
      KlcTransportBe t{};
      t.clientData = this;
      t.send = send;
      t.sendPieces = sendPieces;
      t.recv = recv;
      t.recvPieces = recvPieces;
      t.close = close;
      t.flags = flags;
      return t;
   }
   uint64_t sends() const { return sends_; }
   // Runs before each send completion is reported, on the thread that reports it; set before
   // the first send.
   void setBeforeSendComplete(std::function<void()> fn) { beforeSendComplete_ = std::move(fn); }
   // What the socket last reported: its error code and errno, and the sends it cut short.
   std::string failures() const
   {
      return "socket error " + std::to_string(lastError_) + " errno " + std::to_string(lastErrno_) +
             ", short sends " + std::to_string(shortSends_);
   }

 private:
   struct Pending {
      KlcSendBatch *batch;
      uint64_t len;
      KlcSocketTransport *self;
      void *buf = nullptr;
      KlcStatus status = KLC_STATUS_SUCCESS;
   };
   // Set on a thread while it is inside the layer's send call.
   static bool &inSend()
   {
      static thread_local bool inside = false;
      return inside;
   }
   struct InSend {
      InSend() { inSend() = true; }
      ~InSend() { inSend() = false; }
   };

   static KlcStatus send(void *buf, uint64_t len, KlcSendBatch *batch, void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      if (self->asock_ == nullptr) {
         return KLC_STATUS_TRANSPORT_ERROR;
      }
      self->sends_++;
      auto *p = new Pending{batch, len, self};
      InSend inside;
      if (AsyncSocket_Send(self->asock_, buf, static_cast<int>(len), sent, p) != ASOCKERR_SUCCESS) {
         delete p;
         return KLC_STATUS_TRANSPORT_ERROR;
      }
      return KLC_STATUS_SUCCESS;
   }
   // With KLC_TRANSPORT_BE_SEND_PIECES: the batch's pieces go out in gathered writes.
   static KlcStatus sendPieces(const iovec *pieces, int count, uint64_t len, KlcSendBatch *batch,
                               void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      if (self->asock_ == nullptr) {
         return KLC_STATUS_TRANSPORT_ERROR;
      }
      self->sends_++;
      auto *p = new Pending{batch, len, self};
      InSend inside;
      if (AsyncSocket_SendPieces(self->asock_, pieces, count, sent, p) != ASOCKERR_SUCCESS) {
         delete p;
         return KLC_STATUS_TRANSPORT_ERROR;
      }
      return KLC_STATUS_SUCCESS;
   }
   static void sent(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *p = static_cast<Pending *>(cd);
      KlcStatus status = static_cast<uint64_t>(len) == p->len ? KLC_STATUS_SUCCESS
                                                              : KLC_STATUS_TRANSPORT_ERROR;
      if (status != KLC_STATUS_SUCCESS) {
         p->self->shortSends_++;
      }
      p->buf = buf;
      p->status = status;
      if (inSend()) {
         KlcSocketTransport *self = p->self;
         bool first = false;
         {
            std::lock_guard<std::mutex> guard(deferredLock());
            std::vector<Pending *> &waiting = deferred()[self];
            first = waiting.empty();
            waiting.push_back(p);
         }
         // Outside the lock: the callback takes it. One that finds nothing left does nothing.
         if (first) {
            Poll_Callback(POLL_CS_MAIN, 0, completeLater, self, POLL_REALTIME, 0, nullptr);
         }
         return;
      }
      complete(p);
   }
   static void complete(Pending *p)
   {
      if (p->self->beforeSendComplete_) {
         p->self->beforeSendComplete_();
      }
      KLCLIB_SessionTransportSendComplete(p->batch, p->status, p->buf, p->len);
      delete p;
   }
   // The completions waiting for the poll loop, in the order of their sends, by transport: one
   // callback per transport reports them. It reads a transport's records only once it has
   // found them here, so a transport whose close took them (or that is gone) is never read.
   static std::mutex &deferredLock()
   {
      static std::mutex m;
      return m;
   }
   static std::map<KlcSocketTransport *, std::vector<Pending *>> &deferred()
   {
      static std::map<KlcSocketTransport *, std::vector<Pending *>> records;
      return records;
   }
   static std::vector<Pending *> takeDeferredOf(KlcSocketTransport *self)
   {
      std::lock_guard<std::mutex> guard(deferredLock());
      auto it = deferred().find(self);
      if (it == deferred().end()) {
         return {};
      }
      std::vector<Pending *> taken = std::move(it->second);
      deferred().erase(it);
      return taken;
   }
   static void completeLater(void *cd)
   {
      for (Pending *p : takeDeferredOf(static_cast<KlcSocketTransport *>(cd))) {
         complete(p);
      }
   }
   std::vector<Pending *> takeDeferred()
   {
      std::vector<Pending *> taken = takeDeferredOf(this);
      if (!taken.empty()) {
         Poll_CallbackRemove(POLL_CS_MAIN, 0, completeLater, this, POLL_REALTIME);
      }
      return taken;
   }
   static KlcStatus recv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      if (self->asock_ == nullptr) {
         return KLC_STATUS_CLOSED;
      }
      self->ctx_ = ctx;
      return AsyncSocket_RecvPartial(self->asock_, buf, static_cast<int>(len), received, self) ==
                     ASOCKERR_SUCCESS
                 ? KLC_STATUS_SUCCESS
                 : KLC_STATUS_TRANSPORT_ERROR;
   }
   // With KLC_TRANSPORT_BE_RECV_PIECES: one read scattered over the pieces.
   static KlcStatus recvPieces(const iovec *pieces, int count, KlcRecvCompletionContext *ctx,
                               void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      if (self->asock_ == nullptr) {
         return KLC_STATUS_CLOSED;
      }
      self->ctx_ = ctx;
      return AsyncSocket_RecvPartialScatter(self->asock_, pieces, count, received, self) ==
                     ASOCKERR_SUCCESS
                 ? KLC_STATUS_SUCCESS
                 : KLC_STATUS_TRANSPORT_ERROR;
   }
   static void received(void *buf, int len, AsyncSocket *, void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      KlcRecvCompletionContext *ctx = self->ctx_;
      self->ctx_ = nullptr;
      KLCLIB_SessionTransportRecvComplete(ctx, KLC_STATUS_SUCCESS, buf, static_cast<uint64_t>(len),
                                          static_cast<uint64_t>(len));
   }
   static void onError(int error, AsyncSocket *asock, void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      self->lastError_ = error;
      self->lastErrno_ = AsyncSocket_GetGenericErrno(asock);
      // A peer that closes with bytes of ours still unread resets the connection (Unix and TCP
      // sockets alike): a forced close meeting a late acknowledgement is still the peer's close.
      bool peerClosed = error == ASOCKERR_REMOTEDISCONNECT ||
                        (error == ASOCKERR_GENERIC && self->lastErrno_ == ECONNRESET);
      KlcRecvCompletionContext *ctx = self->ctx_;
      self->ctx_ = nullptr;
      if (ctx != nullptr) {
         KLCLIB_SessionTransportRecvComplete(
             ctx, peerClosed ? KLC_STATUS_CLOSED : KLC_STATUS_TRANSPORT_ERROR, nullptr, 0, 0);
      }
   }
   // Queued sends come back through their callbacks; the posted receive completes as closed.
   static void close(void *cd)
   {
      auto *self = static_cast<KlcSocketTransport *>(cd);
      AsyncSocket *asock = self->asock_;
      self->asock_ = nullptr;
      if (asock != nullptr) {
         AsyncSocket_Close(asock);
      }
      for (Pending *p : self->takeDeferred()) {
         complete(p);
      }
      KlcRecvCompletionContext *ctx = self->ctx_;
      self->ctx_ = nullptr;
      if (ctx != nullptr) {
         KLCLIB_SessionTransportRecvComplete(ctx, KLC_STATUS_CLOSED, nullptr, 0, 0);
      }
   }

   MXUserRecLock *lock_;
   std::function<void()> beforeSendComplete_;
   AsyncSocket *asock_ = nullptr;
   KlcRecvCompletionContext *ctx_ = nullptr;
   uint64_t sends_ = 0;
   int lastError_ = 0;
   int lastErrno_ = 0;
   uint64_t shortSends_ = 0;
};

// Buffers lent to KLCLIB_Send: freed at their completion, or by the test's end when a closed
// channel reports none.
struct KlcLentBuffers {
   static std::mutex &mutex()
   {
      static std::mutex m;
      return m;
   }
   static std::set<void *> &set()
   {
      static std::set<void *> s;
      return s;
   }
   static void *lend(size_t n)
   {
      void *p = malloc(n);
      std::lock_guard<std::mutex> guard(mutex());
      set().insert(p);
      return p;
   }
   static void giveBack(void *p)
   {
      {
         std::lock_guard<std::mutex> guard(mutex());
         set().erase(p);
      }
      free(p);
   }
   static void freeAll()
   {
      std::lock_guard<std::mutex> guard(mutex());
      for (void *p : set()) {
         free(p);
      }
      set().clear();
   }
};

// Sends a copy of bytes on a channel (the copy is given back by onSendComplete).
inline KlcStatus KlcSendCopy(KlcChannelHandle channel, const std::vector<uint8_t> &bytes,
                             uint32_t *msgId = nullptr)
{
   void *copy = KlcLentBuffers::lend(bytes.size());
   memcpy(copy, bytes.data(), bytes.size());
   KlcStatus status = KLCLIB_Send(channel, 0, 0, copy, static_cast<uint32_t>(bytes.size()),
                                  nullptr, msgId);
   if (status != KLC_STATUS_SUCCESS) {
      KlcLentBuffers::giveBack(copy);
   }
   return status;
}

// One end of a session and everything it heard.
struct KlcSide {
   enum Policy { kAccept, kReject, kAcceptPaused, kIgnore };

   struct Channel {
      KlcSide *side = nullptr;
      KlcChannelHandle handle = nullptr;
      uint32_t id = 0;
      std::vector<uint32_t> openStatus;
      std::vector<std::vector<uint8_t>> msgs;
      std::vector<uint32_t> completedIds;
      std::vector<uint32_t> completedStatus;
      int closes = 0;
      int pauses = 0;
      int resumes = 0;
      uint32_t closeReason = 0xFFFFFFFF;
      bool completeRecvs = true; // give receive buffers back at once (not caller buffers)
      uint64_t recvBytes = 0;
      std::vector<void *> heldRecvs;
   };

   KlcInstanceHandle instance = nullptr;
   KlcSessionHandle session = nullptr;
   KlcListenerHandle listener = nullptr;
   std::unique_ptr<KlcSocketTransport> transport;
   Policy policy = kAccept;
   uint32_t acceptFlags = 0;
   std::string acceptData;
   bool echo = false;    // received messages are sent back on their channel
   bool discard = false; // received messages are only counted (Channel::recvBytes)
   bool established = false;
   std::vector<uint32_t> errors;
   int sessionCloses = 0;
   uint32_t sessionCloseReason = 0xFFFFFFFF;
   int connects = 0;
   std::vector<std::string> peerOpens; // names
   std::vector<std::string> peerOpenData;
   std::map<uint32_t, std::unique_ptr<Channel>> channels; // by id
   std::vector<std::unique_ptr<Channel>> opening;        // opened, id assigned on success

   static KlcListenerEvents listenerEvents()
   {
      return {onConnect, onPeerOpen, onListenerClose, nullptr};
   }
   static KlcChannelEvents channelEvents()
   {
      return {onOpen, onClose, onSendComplete, nullptr, onRecv, onPause, onResume};
   }
   static KlcSessionEvents sessionEvents()
   {
      return {onEstablished, onError, nullptr, onSessionClose};
   }

   // Opens a channel; the record is found by id afterwards.
   Channel *open(const char *name, uint32_t priority = 0x1a000002, uint32_t flags = 0,
                 const std::string &initial = "", uint32_t timeoutMs = 0,
                 KlcStatus *status = nullptr)
   {
      auto chan = std::make_unique<Channel>();
      chan->side = this;
      KlcChannelEvents ev = channelEvents();
      uint32_t id = 0;
      KlcStatus s = KLCLIB_OpenChannel(listener, name, session, &ev, priority, timeoutMs, flags,
                                       initial.empty() ? nullptr : initial.data(),
                                       static_cast<uint32_t>(initial.size()), chan.get(), &id);
      if (status != nullptr) {
         *status = s;
      }
      if (s != KLC_STATUS_SUCCESS) {
         return nullptr;
      }
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      chan->id = id;
      Channel *raw = chan.get();
      channels[id] = std::move(chan);
      return raw;
   }
   Channel *byId(uint32_t id)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      auto it = channels.find(id);
      return it == channels.end() ? nullptr : it->second.get();
   }

   // Callbacks may come on the instance's event thread: they record under TestEventLock().
   static void onEstablished(KlcSessionHandle, void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      static_cast<KlcSide *>(cd)->established = true;
   }
   static void onError(KlcSessionHandle, uint32_t status, void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      static_cast<KlcSide *>(cd)->errors.push_back(status);
   }
   static void onSessionClose(KlcSessionHandle, uint32_t reason, void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      static_cast<KlcSide *>(cd)->sessionCloses++;
      static_cast<KlcSide *>(cd)->sessionCloseReason = reason;
   }
   static void onConnect(const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t,
                         void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      static_cast<KlcSide *>(cd)->connects++;
   }
   static void onListenerClose(KlcListenerHandle, void *) {}
   static void onPeerOpen(const char *name, KlcListenerHandle, KlcOpenChan *req, uint32_t,
                          uint32_t, const void *data, uint32_t len, void *cd)
   {
      auto *side = static_cast<KlcSide *>(cd);
      {
         std::lock_guard<std::recursive_mutex> g(TestEventLock());
         side->peerOpens.push_back(name);
         side->peerOpenData.push_back(std::string(static_cast<const char *>(data), len));
      }
      if (side->policy == kReject) {
         KLCLIB_RejectChannel(req, 0, nullptr, 0);
         return;
      }
      if (side->policy == kIgnore) {
         return;
      }
      auto chan = std::make_unique<Channel>();
      chan->side = side;
      KlcChannelEvents ev = channelEvents();
      uint32_t id = 0;
      uint32_t flags = side->acceptFlags | (side->policy == kAcceptPaused ? 0x100u : 0u);
      const std::string &a = side->acceptData;
      if (KLCLIB_AcceptChannel(req, flags, &ev, a.empty() ? nullptr : a.data(),
                               static_cast<uint32_t>(a.size()), chan.get(),
                               &id) == KLC_STATUS_SUCCESS) {
         std::lock_guard<std::recursive_mutex> g(TestEventLock());
         chan->id = id;
         chan->completeRecvs = (flags & KLC_CHANNEL_FLAG_CALLER_BUFFER) == 0;
         side->channels[id] = std::move(chan);
      }
   }
   static void onOpen(KlcChannelHandle h, uint32_t, uint32_t status, const void *, uint32_t,
                      void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      auto *c = static_cast<Channel *>(cd);
      c->handle = h;
      c->openStatus.push_back(status);
   }
   static void onClose(KlcChannelHandle, uint32_t reason, void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      auto *c = static_cast<Channel *>(cd);
      c->closes++;
      c->closeReason = reason;
   }
   static void onPause(KlcChannelHandle, void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      static_cast<Channel *>(cd)->pauses++;
   }
   static void onResume(KlcChannelHandle, void *cd)
   {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      static_cast<Channel *>(cd)->resumes++;
   }
   static void onSendComplete(KlcChannelHandle, uint32_t status, void *buf, uint32_t, void *cd,
                              void *, uint32_t msgId)
   {
      auto *c = static_cast<Channel *>(cd);
      {
         std::lock_guard<std::recursive_mutex> g(TestEventLock());
         c->completedIds.push_back(msgId);
         c->completedStatus.push_back(status);
      }
      KlcLentBuffers::giveBack(buf);
   }
   static void onRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t len, void *cd)
   {
      auto *c = static_cast<Channel *>(cd);
      auto *p = static_cast<uint8_t *>(data);
      c->recvBytes += len;
      if (c->side->discard) {
         // counted only
      } else if (c->side->echo) {
         KlcSendCopy(h, std::vector<uint8_t>(p, p + len));
      }
      bool complete;
      {
         std::lock_guard<std::recursive_mutex> g(TestEventLock());
         if (c->side->echo) {
            c->msgs.emplace_back(); // counted, not kept
         } else {
            c->msgs.emplace_back(p, p + len);
         }
         complete = c->completeRecvs;
         if (!complete) {
            c->heldRecvs.push_back(data);
         }
      }
      if (complete) {
         KLCLIB_RecvComplete(h, data);
      }
   }
};

// Deterministic test bytes.
inline std::vector<uint8_t> KlcPattern(size_t n, uint32_t seed)
{
   std::vector<uint8_t> out(n);
   uint32_t x = seed * 2654435761u + 7;
   for (size_t i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out[i] = static_cast<uint8_t>(x);
   }
   return out;
}
