// An agent session of the channel layer for the fuzz targets: one instance and listener for the
// whole run, a session of its own per input over a transport stand-in whose sends complete at
// once and whose posted receive the target fills (feed). Peer channels named "f.a" (plain),
// "f.b" (caller buffers) and "f.p" (accepted paused) are accepted by the listener; the session's
// owner callbacks are counted. The fuzzing thread logs errors only.
#pragma once

#include "klcChannel.h"
#include "klcEvent.h"
#include "klcInstance.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klcWire.h"
#include "klclib.h"
#include "klclibSession.h"
#include "log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace klcfuzz {

struct Harness {
   KlcRecvCompletionContext *ctx = nullptr;
   uint8_t *recvBuf = nullptr;
   uint64_t recvRoom = 0;
   int errors = 0;
   int closes = 0;
   uint8_t callerBuf[700];
   // Caller buffers handed to channel "f.b" beyond callerBuf, freed when the session is gone.
   std::vector<std::vector<uint8_t>> extraBuffers;
   uint64_t callerBytes = 0; // bytes delivered into caller buffers
   bool keepSent = false;    // collect what the session sends in sent
   std::vector<uint8_t> sent;
};

inline Harness *&current()
{
   static Harness *h = nullptr;
   return h;
}

inline uint32_t refusePoll(KlcPollFn, void *, uint32_t, uint64_t)
{
   return 1; // no host timers: nothing outlives one input
}
inline uint32_t noRemove(KlcPollFn, void *, uint32_t)
{
   return 1;
}

inline KlcStatus tSend(void *buf, uint64_t len, KlcSendBatch *batch, void *)
{
   Harness *h = current();
   if (h->keepSent) {
      const auto *bytes = static_cast<const uint8_t *>(buf);
      h->sent.insert(h->sent.end(), bytes, bytes + len);
   }
   KLCLIB_SessionTransportSendComplete(batch, 0, buf, len);
   return 0;
}

// The ids of the channels the session asked the peer to open, from what it sent (taken).
inline std::vector<uint32_t> takeOpenRequests(Harness *h)
{
   std::vector<uint32_t> ids;
   size_t at = 0;
   while (at < h->sent.size()) {
      KlcParsedChunkHeader head{};
      uint32_t used = 0;
      bool complete = false;
      if (!KlcParseChunkHeader(h->sent.data() + at, static_cast<uint32_t>(h->sent.size() - at),
                               &used, &head, &complete) ||
          !complete || h->sent.size() - at - used < head.dataLen) {
         break;
      }
      const uint8_t *d = h->sent.data() + at + used;
      if (head.channelId == 0 && head.dataLen >= 8 && d[0] == KLC_CTRL_OP_OPEN_CHAN) {
         ids.push_back(static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7]);
      }
      at += used + head.dataLen;
   }
   h->sent.erase(h->sent.begin(), h->sent.begin() + static_cast<long>(at));
   return ids;
}
inline KlcStatus tRecv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *)
{
   Harness *h = current();
   h->ctx = ctx;
   h->recvBuf = static_cast<uint8_t *>(buf);
   h->recvRoom = len;
   return 0;
}
inline void tClose(void *)
{
   Harness *h = current();
   if (h->ctx != nullptr) {
      KlcRecvCompletionContext *c = h->ctx;
      h->ctx = nullptr;
      KLCLIB_SessionTransportRecvComplete(c, KLC_STATUS_CLOSED, nullptr, 0, 0);
   }
}

// Bytes from the peer, as far as the session keeps a receive posted.
inline void feed(const uint8_t *data, size_t n)
{
   Harness *h = current();
   while (n > 0 && h->ctx != nullptr) {
      size_t piece = n < h->recvRoom ? n : h->recvRoom;
      memcpy(h->recvBuf, data, piece);
      KlcRecvCompletionContext *c = h->ctx;
      h->ctx = nullptr;
      KLCLIB_SessionTransportRecvComplete(c, 0, h->recvBuf, h->recvRoom, piece);
      data += piece;
      n -= piece;
   }
}

// One whole message on channel as one chunk (marked as control with ctrl).
inline void frame(uint32_t channel, const uint8_t *msg, size_t len, bool ctrl = false)
{
   KlcChunkBuild b{};
   uint8_t *head = KlcBuildChunkHeader(channel, ctrl, len, len, nullptr, &b);
   std::vector<uint8_t> out(head, head + b.headerLen);
   free(head);
   out.insert(out.end(), msg, msg + len);
   feed(out.data(), out.size());
}

inline void onError(KlcSessionHandle, uint32_t, void *)
{
   current()->errors++;
}
inline void onClose(KlcSessionHandle, uint32_t, void *)
{
   current()->closes++;
}
inline void onListenerClose(KlcListenerHandle, void *) {}
inline void onRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t len, void *cd)
{
   if (cd == nullptr) {
      KLCLIB_RecvComplete(channel, data);
   } else {
      current()->callerBytes += len;
   }
}
inline void onSendComplete(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *,
                           uint32_t)
{
   free(buf);
}
inline void onPeerOpen(const char *name, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                       const void *, uint32_t, void *)
{
   KlcChannelEvents ev{nullptr, nullptr, onSendComplete, nullptr, onRecv, nullptr, nullptr};
   uint32_t id = 0;
   uint32_t flags = name[2] == 'b'   ? KLC_CHANNEL_FLAG_CALLER_BUFFER
                    : name[2] == 'p' ? KLC_CHANNEL_FLAG_ACCEPT_PAUSED
                                     : 0;
   KLCLIB_AcceptChannel(req, flags, &ev, nullptr, 0, flags != 0 ? current() : nullptr, &id);
}

inline void openFromPeer(uint32_t id, const char *name)
{
   size_t size = 0;
   uint8_t *op = KlcBuildOpenChanOp(name, static_cast<uint32_t>(strlen(name)), id, 0x1a000002, 0, 0,
                                    false, 0, nullptr, 0, &size);
   frame(0, op, size);
   free(op);
}

struct World {
   KlcInstanceHandle instance = nullptr;
   KlcListenerHandle listener = nullptr;
};

// The instance and its listener, made at the first call.
inline const World &world()
{
   static World w = [] {
      // The layer's lines cost more than the inputs: only errors are kept.
      Log_SetThreadQuiet(true);
      World x;
      KlcInstanceBe be{refusePoll, noRemove};
      if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "fuzz", &be, nullptr, &x.instance) != 0) {
         abort();
      }
      KlcListenerEvents lev{nullptr, onPeerOpen, onListenerClose, nullptr};
      KLCLIB_CreateListenerInstance(x.instance, 0, 1, "f.*", &lev, nullptr, &x.listener);
      KLCLIB_ActivateListener(x.listener);
      return x;
   }();
   return w;
}

// The peer's INIT (no features).
inline void peerInit()
{
   KlcInitBuildArgs args{};
   args.op = KLC_CTRL_OP_INIT;
   size_t size = 0;
   uint8_t *op = KlcBuildInitOp(args, &size);
   frame(0, op, size);
   free(op);
}

// A started agent session for h (current from now on); with init, established by a peer INIT.
// The caller releases the diagnostic reference (*session) and closes the handle.
inline KlcSessionHandle open(Harness *h, bool init, KlcSession **session)
{
   current() = h;
   KlcTransportBe t{};
   t.send = tSend;
   t.recv = tRecv;
   t.close = tClose;
   t.flags = KLC_TRANSPORT_BE_AGENT_SIDE;
   KlcSessionEvents sev{nullptr, onError, nullptr, onClose};
   KlcSessionHandle handle = nullptr;
   if (KLCLIB_OpenSession(world().instance, &t, 1, 0, &sev, nullptr, {}, &handle) != 0 ||
       KLCLIB_StartSession(handle) != 0) {
      abort();
   }
   KlcSession *s = KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagDiag, "fuzz");
   s->config.maxRecvMessageBytes = 1 << 20;
   if (init) {
      peerInit();
   }
   *session = s;
   return handle;
}

// Closes the session by force and lets its last events run.
inline void close(KlcSessionHandle handle, KlcSession *s)
{
   KlcInstance *inst = s->instance;
   KlcReleaseSession(s, kKlcTagDiag, "fuzz");
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(handle, &p);
   KlcDispatchEvents(inst);
}

} // namespace klcfuzz
