// A peer speaking to an agent session over socket back ends: arbitrary bytes and framed messages
// on the control socket and on a second socket, sockets cut and replaced quickly, with network
// continuity off or at multi-path version 1 to 3. The session reports at most one error, nothing
// reads out of bounds, and closing it leaves no back end, socket or buffer behind.
//
// Input: byte 0: bits 0-1 the multi-path version (0: continuity off), bit 2 a second socket
// from the start. Then steps, each one byte op and its operands:
//   op & 3 == 0: (op >> 2) + 1 raw bytes follow, written to socket (op >> 7);
//   op & 3 == 1: a message on channel 2, 4 or 6 ((op >> 2) & 3), optionally with a multi-path
//                header (bit 4: seq and ack from the next 4 bytes), of the length in the next
//                byte, the bytes following; with bit 5 a large one instead, of (that byte + 1) x
//                512 bytes of its value (reads are then laid out for more like it); with bit 6
//                written in two halves with a poll pass between;
//   op & 3 == 2: the control socket is cut; with bit 2 a new one is pushed in at once;
//   op & 3 == 3: a poll pass.

#include "asyncsocket.h"
#include "klcAsockBackend.h"
#include "klcChannel.h"
#include "klcEvent.h"
#include "klcObject.h"
#include "klcSession.h"
#include "klcWire.h"
#include "klclib.h"
#include "klclibSession.h"
#include "userlock.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kSessionId = 3;

struct Harness {
   int errors = 0;
   int closes = 0;
   std::vector<int> peers;             // our ends of every socket pushed in
   std::vector<MXUserRecLock *> locks; // the sockets' locks
};
Harness *gH = nullptr;

uint32_t pollAdd(KlcPollFn cb, void *data, uint32_t flags, uint64_t delayUs)
{
   int f = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
   return Poll_Callback(POLL_CS_MAIN, f, cb, data, POLL_REALTIME, static_cast<int64_t>(delayUs),
                        nullptr) == POLL_STATUS_OK
              ? 0
              : 1;
}
uint32_t pollRemove(KlcPollFn cb, void *data, uint32_t flags)
{
   int f = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
   return Poll_CallbackRemove(POLL_CS_MAIN, f, cb, data, POLL_REALTIME) ? 0 : 1;
}

// Runs the poll loop without waiting and throws away what the session sent.
void pass(int rounds = 4)
{
   uint8_t sink[65536];
   for (int i = 0; i < rounds; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      for (int fd : gH->peers) {
         while (fd >= 0 && read(fd, sink, sizeof sink) > 0) {
         }
      }
   }
}

void onError(KlcSessionHandle, uint32_t, void *)
{
   gH->errors++;
}
void onClose(KlcSessionHandle, uint32_t, void *)
{
   gH->closes++;
}
void onListenerClose(KlcListenerHandle, void *) {}
void onRecv(KlcChannelHandle h, uint32_t, void *data, uint32_t, void *)
{
   KLCLIB_RecvComplete(h, data);
}
void onPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t, const void *,
                uint32_t, void *)
{
   KlcChannelEvents ev{nullptr, nullptr, nullptr, nullptr, onRecv, nullptr, nullptr};
   uint32_t id = 0;
   KLCLIB_AcceptChannel(req, 0, &ev, nullptr, 0, nullptr, &id);
}

// A socketpair whose one end the session gets as a back end; the other is the peer's.
int pushSocket(KlcSessionHandle session, bool control)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      abort();
   }
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   MXUserRecLock *lock = MXUser_CreateRecLock("klcFuzzSock", 0);
   gH->locks.push_back(lock);
   AsyncSocketPollParams params{};
   params.lock = lock;
   params.pollClass = POLL_CS_MAIN;
   int err = 0;
   AsyncSocket *asock = AsyncSocket_AttachToFd(sv[0], &params, &err);
   if (asock == nullptr) {
      abort();
   }
   KlcAsockBackendDesc d{};
   d.asock = asock;
   d.asockLock = lock;
   d.isControlAsock = control;
   d.isEndToEndConnection = false;
   if (KLCLIB_AddAsockBackend(session, &d) != KLC_STATUS_SUCCESS) {
      AsyncSocket_Close(asock); // refused: still ours
   }
   gH->peers.push_back(sv[1]);
   return sv[1];
}

void writeAll(int fd, const uint8_t *data, size_t n)
{
   for (int stalls = 0; n > 0 && fd >= 0 && stalls < 50;) {
      ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) {
         stalls++; // a session that stopped reading gets the rest dropped
         pass(1);
         continue;
      }
      if (w <= 0) {
         return; // the session closed its end
      }
      data += w;
      n -= static_cast<size_t>(w);
   }
}

void frame(int fd, uint32_t channel, const KlcMptPair *mpt, const uint8_t *msg, size_t len,
           bool halves = false)
{
   KlcChunkBuild b{};
   uint8_t *h = KlcBuildChunkHeader(channel, false, len, len, mpt, &b);
   std::vector<uint8_t> out(h, h + b.headerLen);
   free(h);
   out.insert(out.end(), msg, msg + len);
   size_t first = halves ? out.size() / 2 : out.size();
   writeAll(fd, out.data(), first);
   if (halves) {
      pass(1);
      writeAll(fd, out.data() + first, out.size() - first);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > 65536) {
      return 0;
   }
   static KlcInstanceHandle instance = nullptr;
   static KlcListenerHandle listener = nullptr;
   if (instance == nullptr) {
      VThread_Init("klcAsockFuzz");
      Poll_InitDefault();
      KlcInstanceBe be{pollAdd, pollRemove};
      if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "fuzz", &be, nullptr, &instance) != 0) {
         abort();
      }
      KlcListenerEvents lev{nullptr, onPeerOpen, onListenerClose, nullptr};
      KLCLIB_CreateListenerInstance(instance, 0, kSessionId, "f.*", &lev, nullptr, &listener);
      KLCLIB_ActivateListener(listener);
   }
   Harness h;
   gH = &h;
   uint8_t mode = data[0];
   uint8_t mptVersion = mode & 3;
   KlcTransportBe t{};
   t.flags = KLC_TRANSPORT_BE_AGENT_SIDE | KLC_TRANSPORT_BE_ENABLE_MULTI_PROTOCOL |
             (mptVersion != 0 ? KLC_TRANSPORT_BE_ALLOW_CHANNEL_RESYNC : 0u);
   KlcSessionEvents sev{nullptr, onError, nullptr, onClose};
   KlcSessionOptions o{};
   static const KlcDeferredAckParams acks{0, 0, 0, 0};
   o.deferredAckParams = &acks;
   o.mptVersion = mptVersion;
   KlcSessionHandle session = nullptr;
   if (KLCLIB_OpenSession(instance, &t, kSessionId, 0, &sev, nullptr, o, &session) != 0) {
      abort();
   }
   int control = pushSocket(session, true);
   if ((mode & 4) != 0) {
      pushSocket(session, false);
   }
   if (KLCLIB_StartSession(session) != 0) {
      abort();
   }
   KlcInitBuildArgs init{};
   init.op = KLC_CTRL_OP_INIT;
   init.caps = mptVersion != 0 ? kKlcCapChannelResync : 0;
   init.channelResync = mptVersion != 0;
   init.mptVersion = mptVersion;
   size_t n = 0;
   uint8_t *op = KlcBuildInitOp(init, &n);
   frame(control, 0, nullptr, op, n);
   free(op);
   for (uint32_t id : {2u, 4u, 6u}) {
      const char *name = id == 2 ? "f.a" : id == 4 ? "f.b" : "f.c";
      op = KlcBuildOpenChanOp(name, 3, id, 0x1a000002, 0, 0, false, 0, nullptr, 0, &n);
      frame(control, 0, nullptr, op, n);
      free(op);
   }
   pass(8);
   {
      // The peer's opening went through: established, its three channels open.
      auto *s = KlcResolve<KlcSession>(session, kKlcMagicSession, kKlcTagDiag, "fuzz");
      bool up = s != nullptr && s->state == kKlcSessionEstablished && h.errors == 0 &&
                s->negotiated.mpt == (mptVersion != 0) && KlcGetChannelById(s, 6) != nullptr;
      KlcReleaseSession(s, kKlcTagDiag, "fuzz");
      if (!up) {
         abort();
      }
   }
   const uint8_t *p = data + 1;
   size_t left = size - 1;
   while (left > 0) {
      uint8_t step = *p++;
      left--;
      switch (step & 3) {
      case 0: {
         size_t len = std::min<size_t>((step >> 2 & 0x1F) + 1u, left);
         int fd = (step & 0x80) != 0 && h.peers.size() > 1 ? h.peers[1] : control;
         writeAll(fd, p, len);
         p += len;
         left -= len;
         break;
      }
      case 1: {
         uint32_t channel = 2 + 2 * ((step >> 2) & 3) % 6;
         KlcMptPair mpt{};
         bool withMpt = (step & 0x10) != 0 && left >= 4;
         if (withMpt) {
            mpt.seq = static_cast<uint16_t>(p[0] | p[1] << 8);
            mpt.ackSeq = static_cast<uint16_t>(p[2] | p[3] << 8);
            p += 4;
            left -= 4;
         }
         const bool halves = (step & 0x40) != 0;
         int fd = (step & 0x80) != 0 && h.peers.size() > 1 ? h.peers[1] : control;
         if ((step & 0x20) != 0 && left > 0) {
            std::vector<uint8_t> large((*p + 1u) * 512u, *p);
            p++;
            left--;
            frame(fd, channel, withMpt ? &mpt : nullptr, large.data(), large.size(), halves);
            break;
         }
         size_t len = left > 0 ? std::min<size_t>(*p, left - 1) : 0;
         if (left > 0) {
            p++;
            left--;
         }
         frame(fd, channel, withMpt ? &mpt : nullptr, p, len, halves);
         p += len;
         left -= len;
         break;
      }
      case 2:
         shutdown(control, SHUT_RDWR);
         pass(2);
         if ((step & 4) != 0) {
            control = pushSocket(session, true);
         }
         break;
      default:
         pass(1);
         break;
      }
   }
   pass(8);
   if (h.errors > 1) {
      abort(); // one failure, reported once
   }
   KlcSessionCloseParams cp{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
   KLCLIB_CloseSession(session, &cp);
   pass(8);
   for (int i = 0; i < 200 && KlcTokenMapCount(1) > 2; i++) {
      pass(1); // the instance and the listener stay
   }
   if (KlcTokenMapCount(1) > 2) {
      abort(); // a session or channel outlived its close
   }
   for (int fd : h.peers) {
      close(fd);
   }
   h.peers.clear();
   // The sockets' locks go one input later, when nothing of this one can run any more.
   static std::vector<MXUserRecLock *> previous;
   for (MXUserRecLock *lock : previous) {
      MXUser_DestroyRecLock(lock);
   }
   previous = std::move(h.locks);
   gH = nullptr;
   return 0;
}
