// Arbitrary bytes into an established agent session with open channels: either as a received
// stream cut into pieces (the transport receive path), or straight into one control handler.
// The session reports at most one error, nothing reads out of bounds, and every buffer goes
// back when the session closes.
//
// Input: byte 0 selects the target (bit 7: multi-path sequencing negotiated; bits 0-3: 0-7 the
// stream, cut at the lengths the following bytes give, 8-14 one control handler with the
// rest as its data, 15 the receive-path pre-processor).

#include "klcChannel.h"
#include "klcCtrl.h"
#include "klcEvent.h"
#include "klcInstance.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klcWire.h"
#include "klclib.h"
#include "klclibSession.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Harness {
   KlcRecvCompletionContext *ctx = nullptr;
   uint8_t *recvBuf = nullptr;
   uint64_t recvRoom = 0;
   int errors = 0;
   KlcOpenChan *lastRequest = nullptr;
   uint8_t callerBuf[700];
};
Harness *gH = nullptr;

uint32_t refusePoll(KlcPollFn, void *, uint32_t, uint64_t)
{
   return 1; // no host timers: nothing outlives one input
}
uint32_t noRemove(KlcPollFn, void *, uint32_t)
{
   return 1;
}

KlcStatus tSend(void *buf, uint64_t len, KlcSendBatch *batch, void *)
{
   KLCLIB_SessionTransportSendComplete(batch, 0, buf, len);
   return 0;
}
KlcStatus tRecv(void *buf, uint64_t len, KlcRecvCompletionContext *ctx, void *)
{
   gH->ctx = ctx;
   gH->recvBuf = static_cast<uint8_t *>(buf);
   gH->recvRoom = len;
   return 0;
}
void tClose(void *)
{
   if (gH->ctx != nullptr) {
      KlcRecvCompletionContext *c = gH->ctx;
      gH->ctx = nullptr;
      KLCLIB_SessionTransportRecvComplete(c, KLC_STATUS_CLOSED, nullptr, 0, 0);
   }
}

void feed(const uint8_t *data, size_t n)
{
   while (n > 0 && gH->ctx != nullptr) {
      size_t piece = n < gH->recvRoom ? n : gH->recvRoom;
      memcpy(gH->recvBuf, data, piece);
      KlcRecvCompletionContext *c = gH->ctx;
      gH->ctx = nullptr;
      KLCLIB_SessionTransportRecvComplete(c, 0, gH->recvBuf, gH->recvRoom, piece);
      data += piece;
      n -= piece;
   }
}

void frame(uint32_t channel, const uint8_t *msg, size_t len)
{
   KlcChunkBuild b{};
   uint8_t *h = KlcBuildChunkHeader(channel, false, len, len, nullptr, &b);
   std::vector<uint8_t> out(h, h + b.headerLen);
   free(h);
   out.insert(out.end(), msg, msg + len);
   feed(out.data(), out.size());
}

void onError(KlcSessionHandle, uint32_t, void *)
{
   gH->errors++;
}
void onListenerClose(KlcListenerHandle, void *) {}
void onRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t, void *cd)
{
   if (cd == nullptr) {
      KLCLIB_RecvComplete(h, data);
   }
}
void onSendComplete(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *, uint32_t)
{
   free(buf);
}
void onPeerOpen(const char *name, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t,
                const void *, uint32_t, void *)
{
   KlcChannelEvents ev{nullptr, nullptr, onSendComplete, nullptr, onRecv, nullptr, nullptr};
   uint32_t id = 0;
   uint32_t flags = name[2] == 'b' ? KLC_CHANNEL_FLAG_CALLER_BUFFER
                    : name[2] == 'p' ? KLC_CHANNEL_FLAG_ACCEPT_PAUSED
                                     : 0;
   KLCLIB_AcceptChannel(req, flags, &ev, nullptr, 0, flags != 0 ? gH : nullptr, &id);
}

void openFromPeer(uint32_t id, const char *name)
{
   size_t size = 0;
   uint8_t *op = KlcBuildOpenChanOp(name, static_cast<uint32_t>(strlen(name)), id, 0x1a000002, 0,
                                    0, false, 0, nullptr, 0, &size);
   frame(0, op, size);
   free(op);
}

// One control handler with data (under the locks the receive path holds).
void callHandler(KlcSession *s, int which, const uint8_t *data, uint32_t len)
{
   KlcSessionLock guard(s);
   bool dispatch = false;
   switch (which) {
   case 8:
      KlcCtrlOnInit(KLC_CTRL_OP_INIT, s, data, len);
      break;
   case 9:
      KlcCtrlOnInit(KLC_CTRL_OP_INIT_ACK, s, data, len);
      break;
   case 10:
      KlcCtrlOnOpenChan(s, data, len);
      break;
   case 11:
      KlcCtrlOnOpenChanAck(s, data, len, &dispatch);
      break;
   case 12:
      KlcCtrlOnCloseChan(s, data, len);
      break;
   case 13:
      KlcCtrlOnCloseChanAck(s, data, len);
      break;
   case 14:
      KlcCtrlOnCloseSession(s, data, len);
      break;
   default:
      KlcCtrlPreProcessMessage(s, 0, data, len, &dispatch);
      break;
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > 300000) {
      return 0;
   }
   Harness h;
   gH = &h;
   // One instance and listener for the whole run; every input gets a session of its own.
   static KlcInstanceHandle instance = nullptr;
   static KlcListenerHandle listener = nullptr;
   if (instance == nullptr) {
      KlcInstanceBe be{refusePoll, noRemove};
      if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "fuzz", &be, nullptr, &instance) != 0) {
         abort();
      }
      KlcListenerEvents lev{nullptr, onPeerOpen, onListenerClose, nullptr};
      KLCLIB_CreateListenerInstance(instance, 0, 1, "f.*", &lev, nullptr, &listener);
      KLCLIB_ActivateListener(listener);
   }
   KlcTransportBe t{};
   t.send = tSend;
   t.recv = tRecv;
   t.close = tClose;
   t.flags = KLC_TRANSPORT_BE_AGENT_SIDE;
   KlcSessionEvents sev{nullptr, onError, nullptr, nullptr};
   KlcSessionHandle session = nullptr;
   if (KLCLIB_OpenSession(instance, &t, 1, 0, &sev, nullptr, {}, &session) != 0 ||
       KLCLIB_StartSession(session) != 0) {
      abort();
   }
   auto *s = KlcResolve<KlcSession>(session, kKlcMagicSession, kKlcTagDiag, "fuzz");
   s->config.maxRecvMessageBytes = 1 << 20;
   KlcInitBuildArgs init{};
   init.op = KLC_CTRL_OP_INIT;
   size_t initSize = 0;
   uint8_t *initOp = KlcBuildInitOp(init, &initSize);
   frame(0, initOp, initSize);
   free(initOp);
   openFromPeer(2, "f.a");
   openFromPeer(4, "f.b");
   openFromPeer(6, "f.p");
   if (KlcChannel *c = KlcGetChannelById(s, 4)) {
      KLCLIB_RecvBuffer(KlcHandleOf(c), h.callerBuf, sizeof h.callerBuf, 100);
   }
   if (h.errors != 0 || s->state != kKlcSessionEstablished) {
      abort();
   }
   uint8_t mode = data[0];
   if ((mode & 0x80) != 0) {
      s->negotiated.caps.channelResync = true;
      s->negotiated.mpt = true;
      s->negotiated.mptVersion = (mode & 0x40) != 0 ? 3 : 2;
   }
   int which = mode & 0x0F;
   const uint8_t *rest = data + 1;
   size_t left = size - 1;
   if (which < 8) {
      // Piece lengths from the first bytes, then the stream.
      size_t cuts = which;
      std::vector<size_t> pieces;
      for (size_t i = 0; i < cuts && left > 0; i++, rest++, left--) {
         pieces.push_back(1 + rest[0] * 7u);
      }
      size_t k = 0;
      while (left > 0 && h.ctx != nullptr) {
         size_t n = pieces.empty() ? left : pieces[k++ % pieces.size()];
         n = n < left ? n : left;
         feed(rest, n);
         rest += n;
         left -= n;
      }
   } else {
      callHandler(s, which, rest, static_cast<uint32_t>(left));
   }
   KlcDispatchEvents(s->instance);
   if (h.errors > 1) {
      abort(); // one failure, reported once
   }
   KlcReleaseSession(s, kKlcTagDiag, "fuzz");
   KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(session, &p);
   gH = nullptr;
   return 0;
}
