// The receive parser of the bandwidth-estimating socket fed arbitrary streams in segments of 0 to
// 4095 bytes through a scripted transport, with packets of ours outstanding (so that counts above
// them arrive), the probe flags in any state, owner receives of any size that may be cancelled,
// and the send timer run between segments. Nothing may read outside the receive buffer, the
// payload list stays within it, acknowledgements never exceed what was sent, and the process
// must not stop.
#include "asyncBweSocketInt.h"
#include "bweStubTransport.h"

#include "vlkPoll.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Input {
   const uint8_t *p;
   size_t left;
   uint32_t take(size_t n)
   {
      uint32_t v = 0;
      for (size_t i = 0; i < n; i++) {
         v = v << 8 | (left > 0 ? (left--, *p++) : 0);
      }
      return v;
   }
};

struct Owner {
   std::vector<uint8_t> buf;
   uint64_t got = 0;
   bool cancel = false;
   bool closeInCallback = false;
   bool closed = false;
};

void onRecv(void *, int len, AsyncSocket *asock, void *cd)
{
   auto *o = static_cast<Owner *>(cd);
   if (len <= 0 || len > static_cast<int>(o->buf.size())) {
      abort();
   }
   o->got += static_cast<uint64_t>(len);
   if (o->closeInCallback) {
      o->closed = true;
      AsyncSocket_Close(asock);
   } else if (o->cancel) {
      AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, true);
   }
}

void onError(int, AsyncSocket *, void *) {}

void check(const AsyncBweSocket *s)
{
   const BweEstimation &e = s->est;
   if (s->payloadBytes > kBweRecvBufBytes || s->payloads.size() > kBweRecvBufBytes ||
       e.bytesAcked > e.bytesSent || bweSeqDiff(e.sndUna, e.nextSeq) > 0 ||
       e.packetsInFlight > e.nextSeq) {
      abort();
   }
   for (const BwePayloadPiece &piece : s->payloads) {
      if (piece.data < s->recvBuf.get() ||
          piece.data + piece.len > s->recvBuf.get() + kBweRecvBufBytes) {
         abort();
      }
   }
}

bool armOwner(AsyncSocket *sock, Owner *o, bool exact)
{
   return (exact ? AsyncSocket_Recv(sock, o->buf.data(), static_cast<int>(o->buf.size()), onRecv,
                                    o)
                 : AsyncSocket_RecvPartial(sock, o->buf.data(), static_cast<int>(o->buf.size()),
                                           onRecv, o)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool ready = (Poll_InitDefault(), true);
   (void)ready;
   Input in{data, size};
   const uint32_t mode = in.take(1);
   const uint32_t outstanding = in.take(2) % 600;
   Owner owner;
   owner.buf.resize(1 + in.take(2) % 9000);
   const bool exact = (mode & 1) != 0;
   owner.cancel = (mode & 2) != 0;
   owner.closeInCallback = (mode & 4) != 0;

   BweStubTransport *stub = BweStubTransport::create();
   stub->completeAtOnce = (mode & 8) == 0;
   AsyncSocket *sock = AsyncSocket_BweWrap(&stub->base, nullptr);
   if (sock == nullptr) {
      abort();
   }
   AsyncSocket_SetErrorFn(sock, onError, nullptr);
   AsyncBweSocket *s = bweSocket(sock);
   AsyncSocketAddRef(sock); /* stays readable after a close from a callback */
   armOwner(sock, &owner, exact);
   s->est.probing = (mode & 16) != 0;
   s->est.atDepth = (mode & 32) != 0;
   std::vector<uint8_t> outgoing(outstanding * kBwePacketBytes + 1);
   if (outstanding > 0) {
      AsyncSocket_Send(sock, outgoing.data(), static_cast<int>(outgoing.size()), nullptr, nullptr);
   }
   for (int rounds = 0; in.left > 0 && rounds < 4096 && !owner.closed; rounds++) {
      const uint32_t len = in.take(2) % 4096;
      const uint32_t step = in.take(1);
      if ((step & 3) == 0) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      }
      if ((step & 4) != 0) {
         stub->completeSends();
      }
      if (owner.closed || AsyncSocket_GetState(sock) != ASOCKSTATE_CONNECTED) {
         break;
      }
      if (!stub->recvArmed()) {
         owner.cancel = (step & 8) != 0 && owner.cancel;
         armOwner(sock, &owner, exact);
         if (owner.closed || !stub->recvArmed()) {
            continue;
         }
      }
      const size_t n = len < in.left ? len : in.left;
      std::vector<uint8_t> segment(in.p, in.p + n);
      in.p += n;
      in.left -= n;
      if (n == 0) {
         // A read of nothing: the transport reporting 0 bytes is an error path of its own.
         stub->base.recvPos = 0;
         int err = 0;
         if (stub->base.fireOnPartial) {
            AsyncSocketCheckAndDispatchRecv(&stub->base, &err);
         }
      } else {
         stub->feed(segment.data(), n);
      }
      if (!owner.closed) {
         check(s);
      }
   }
   if (!owner.closed && AsyncSocket_GetState(sock) != ASOCKSTATE_CLOSED) {
      AsyncSocket_Close(sock);
   }
   AsyncSocketRelease(sock);
   return 0;
}
