// Arbitrary bytes into an established agent session with open channels: either as a received
// stream cut into pieces (the transport receive path), or straight into one control handler.
// The session reports at most one error, nothing reads out of bounds, and every buffer goes
// back when the session closes.
//
// Input: byte 0 selects the target (bit 7: multi-path sequencing negotiated; bits 0-3: 0-7 the
// stream, cut at the lengths the following bytes give, 8-14 one control handler with the
// rest as its data, 15 the receive-path pre-processor).

#include "klcFuzzSession.h"

#include "klcCtrl.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace klcfuzz;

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
   if (size < 1 || size > 65536) {
      return 0;
   }
   Harness h;
   KlcSession *s = nullptr;
   KlcSessionHandle session = open(&h, true, &s);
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
   if (h.errors + h.closes > 1) {
      abort(); // one end, reported once
   }
   close(session, s);
   return 0;
}
