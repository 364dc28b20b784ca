// The channel layer's control protocol as a state machine: each input is a sequence of steps
// run against one agent session, most of them well-formed control operations from the peer
// (INIT, OPEN_CHAN, OPEN_CHAN_ACK, CLOSE_CHAN, CLOSE_CHAN_ACK, ACK, RTT, RTT_ACK,
// CLOSE_SESSION) with fuzzed fields, some the session's own moves (opening, closing and sending
// on channels) or the transport going away. Whatever the order, the owner hears of the session's
// end at most once; once a CLOSE_SESSION reached a session that was still up, it has heard of it
// exactly once; nothing leaks.
//
// Input: byte 0 bit 0 starts the session with the peer's INIT; then steps of one selector byte
// and four operand bytes each (at most 64 steps).

#include "klcFuzzSession.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace klcfuzz;

constexpr size_t kStepBytes = 5;
constexpr size_t kMaxSteps = 64;
const char *const kNames[] = {"f.a", "f.b", "f.p", "zz"};

std::vector<uint8_t> be16(uint16_t v)
{
   return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> be32(uint32_t v)
{
   return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// A control operation: code, flags, then data (with 0x80 the length precedes it) or a value.
std::vector<uint8_t> op(uint8_t code, std::vector<std::vector<uint8_t>> parts)
{
   std::vector<uint8_t> data;
   for (const auto &p : parts) {
      data.insert(data.end(), p.begin(), p.end());
   }
   std::vector<uint8_t> out = {code, 0x80};
   std::vector<uint8_t> len = be16(static_cast<uint16_t>(data.size()));
   out.insert(out.end(), len.begin(), len.end());
   out.insert(out.end(), data.begin(), data.end());
   return out;
}

struct Run {
   Harness h;
   KlcSession *s = nullptr;
   KlcSessionHandle session = nullptr;
   bool closeSessionWhileUp = false;

   void peer(const std::vector<uint8_t> &msg, uint32_t channel = 0, bool ctrl = false)
   {
      frame(channel, msg.data(), msg.size(), ctrl);
   }

   static void onOpen(KlcChannelHandle, uint32_t, uint32_t, const void *, uint32_t, void *) {}
   static void onChannelClose(KlcChannelHandle, uint32_t, void *) {}

   void step(uint8_t selector, const uint8_t *a)
   {
      // Channels 0-11: the peer's are even, this side's odd, 0 the control channel.
      const uint32_t id = a[0] % 12;
      // The session's own moves name data channels only: a closed session has no control one.
      KlcChannel *own = id != 0 ? KlcGetChannelById(s, id) : nullptr;
      switch (selector % 16) {
      case 0: {
         KlcInitBuildArgs args{};
         args.op = (a[1] & 1) != 0 ? KLC_CTRL_OP_INIT_ACK : KLC_CTRL_OP_INIT;
         args.caps = static_cast<uint32_t>(a[2]) << 24;
         size_t size = 0;
         uint8_t *init = KlcBuildInitOp(args, &size);
         std::vector<uint8_t> msg(init, init + size);
         free(init);
         if ((a[3] & 1) != 0 && msg.size() > 6) {
            msg[4] = a[3] >> 4; // another version
         }
         peer(msg);
         break;
      }
      case 1: {
         const char *name = kNames[a[1] % 4];
         size_t size = 0;
         uint8_t *open = KlcBuildOpenChanOp(name, static_cast<uint32_t>(strlen(name)), id,
                                            0x1a000002, a[2], 0, false, 0, nullptr, 0, &size);
         peer(std::vector<uint8_t>(open, open + size));
         free(open);
         break;
      }
      case 2:
         peer(op(KLC_CTRL_OP_OPEN_CHAN_ACK, {be32(id), be32(a[1] % 5), be32(0)}));
         break;
      case 3:
         peer(op(KLC_CTRL_OP_CLOSE_CHAN, {be32(id), be32(a[1] % 4)}));
         break;
      case 4:
         peer(op(KLC_CTRL_OP_CLOSE_CHAN_ACK, {be32(id), be32(a[1] % 4)}));
         break;
      case 5:
         peer({KLC_CTRL_OP_ACK, 0, a[1], a[2]});
         break;
      case 6:
         peer({KLC_CTRL_OP_RTT, 0, 0, 0});
         break;
      case 7:
         peer({KLC_CTRL_OP_RTT_ACK, 0, a[1], a[2]});
         break;
      case 8:
         if (h.ctx != nullptr &&
             (s->state == kKlcSessionStarted || s->state == kKlcSessionEstablished)) {
            closeSessionWhileUp = true;
         }
         peer(op(KLC_CTRL_OP_CLOSE_SESSION, {be16(0), be32(a[1] % 4)}));
         break;
      case 9: {
         std::vector<uint8_t> payload(a[1] % 40 + 1, a[2]);
         peer(payload, id, (a[3] & 1) != 0);
         break;
      }
      case 10: {
         KlcChannelEvents ev{onOpen, onChannelClose, onSendComplete, nullptr,
                             onRecv, nullptr,        nullptr};
         uint32_t channelId = 0;
         KLCLIB_OpenChannel(world().listener, kNames[a[1] % 3], session, &ev, 0x1a000002, 0, 0,
                            nullptr, 0, nullptr, &channelId);
         break;
      }
      case 11:
         if (own != nullptr) {
            KLCLIB_CloseChannel(KlcHandleOf(own), a[1] % 5);
         }
         break;
      case 12:
         if (KlcChannel *c = own) {
            auto *buf = static_cast<uint8_t *>(malloc(a[1] % 64 + 1));
            memset(buf, a[2], a[1] % 64 + 1);
            if (KLCLIB_Send(KlcHandleOf(c), 0, 0, buf, a[1] % 64 + 1, nullptr, nullptr) != 0) {
               free(buf);
            }
         }
         break;
      case 13:
         tClose(nullptr); // the transport went away
         break;
      case 14:
         if (KlcChannel *c = KlcGetChannelById(s, 4)) {
            h.extraBuffers.emplace_back(a[1] % 64 + 1);
            KLCLIB_RecvBuffer(KlcHandleOf(c), h.extraBuffers.back().data(),
                              static_cast<uint32_t>(h.extraBuffers.back().size()), a[2] % 8);
         }
         break;
      default:
         KlcDispatchEvents(s->instance);
         break;
      }
   }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   Run run;
   run.session = open(&run.h, (data[0] & 1) != 0, &run.s);
   const size_t steps = std::min((size - 1) / kStepBytes, kMaxSteps);
   for (size_t i = 0; i < steps; i++) {
      const uint8_t *step = data + 1 + i * kStepBytes;
      run.step(step[0], step + 1);
      if (run.h.errors + run.h.closes > 1) {
         abort(); // one end, told once
      }
   }
   KlcDispatchEvents(run.s->instance);
   const int ends = run.h.errors + run.h.closes;
   if (ends > 1 || (run.closeSessionWhileUp && ends != 1)) {
      abort();
   }
   close(run.session, run.s);
   if (run.h.errors + run.h.closes > 1) {
      abort();
   }
   return 0;
}
