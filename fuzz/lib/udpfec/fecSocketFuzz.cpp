// The receive path of Tolm sockets on an in-memory host (no thread, no descriptor: what a socket
// sends goes nowhere): datagrams of 0 to 2048 bytes, with application sends and reads between
// them, into a socket in SYN_SENT, SYN_RECEIVED, ESTABLISHED, CLOSE_WAIT, FIN_WAIT_1 or LAST_ACK.
// Nothing may stop the process, and every buffer and socket is freed at the end.
#include "fecHost.h"
#include "fecSocket.h"
#include "fecSocketInt.h"

#include <cstdint>
#include <cstring>
#include <netinet/in.h>

namespace {

struct Reader {
   const uint8_t *p;
   size_t left;
   // Once the input runs out this returns zeros instead of failing, so a truncated operation still
   // runs with defined values.
   uint32_t take(size_t n)
   {
      uint32_t v = 0;
      for (size_t i = 0; i < n; i++) {
         v = v << 8 | (left > 0 ? (left--, *p++) : 0);
      }
      return v;
   }
};

constexpr uint32_t kIss = 1000, kIrs = 2000, kPacketNumber = 5000;

// Puts a socket straight into the scenario's state by filling in the fields a handshake would have
// set. It is returned unlocked, and the caller must close it.
FECSocket *makeSocket(FECHost *host, int scenario, uint32_t window)
{
   FECSocketOptionsStatic o;
   FECSocketOptionsStatic_CreateDefault(&o);
   o.maxWindowSize = window;
   FECSocket *s = FECSocket_Create(host, false, 0x1f40, nullptr, 0, &o);
   FECSocketLock(s);
   auto *a = reinterpret_cast<sockaddr_in *>(&s->remote);
   a->sin_family = AF_INET;
   a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a->sin_port = htons(9);
   s->remoteLength = sizeof(sockaddr_in);
   s->iss = kIss;
   s->sndUna = s->sndPeerHigh = kIss;
   // The SYN takes one sequence number, so the next to send is 1001, while sndUna at 1000 leaves
   // the SYN unacknowledged.
   s->sndNxt = kIss + 1;
   s->initialPacketNumber = s->lastPacketNumber = s->highestAcked = s->highestReceived =
       kPacketNumber;
   FECSocketCCBBR_Init(s);
   FECSocketInitializeLossHistory(s);
   FECSocketInitializePacketList(s);
   if (scenario == 0) {
      FECSocketSetState(s, FEC_SYN_SENT, "fuzz");
   } else {
      s->irs = kIrs;
      // The peer's SYN used up 2000, so every receive position starts at 2001.
      s->rcvNxt = s->rcvBase = s->rcvCutoff = s->rcvHigh = s->peerUna = s->readNxt = kIrs + 1;
      if (scenario == 1) {
         FECSocketSetState(s, FEC_SYN_RECEIVED, "fuzz");
      } else {
         // From here on our SYN counts as acknowledged: sndUna equals sndNxt until the sends below
         // queue data.
         s->sndUna = s->sndPeerHigh = kIss + 1;
         FECSocketSetState(s, FEC_ESTABLISHED, "fuzz");
         const char text[] = "queued before the segments arrive";
         int err;
         // Queued while the state is still ESTABLISHED. The closing states are set only
         // afterwards, so they too start with application data sent before them.
         for (int i = 0; i < 3; i++) {
            FECSocket_Send(s, text, sizeof text, &err);
         }
         if (scenario == 3) {
            FECSocketSetState(s, FEC_CLOSE_WAIT, "fuzz");
         } else if (scenario == 4) {
            FECSocketSetState(s, FEC_FIN_WAIT_1, "fuzz");
         } else if (scenario == 5) {
            FECSocketSetState(s, FEC_LAST_ACK, "fuzz");
         }
      }
   }
   FECSocketUnlock(s);
   return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static FECHost *host = FECHost_Create("fuzzHost");
   Reader in{data, size};
   const uint32_t setup = in.take(1);
   // One byte picks both settings: 0x2b (43) gives scenario 1, SYN_RECEIVED, and 43 >> 3 = 5 gives
   // a window of 32.
   const int scenario = static_cast<int>(setup % 6);
   const uint32_t window = 1u << ((setup >> 3) % 10);
   FECSocket *s = makeSocket(host, scenario, window);
   double now = FECHost_GetTime();
   static uint8_t scratch[4096];
   for (int ops = 0; ops < 200 && in.left > 0; ops++) {
      const uint32_t op = in.take(1);
      // Time is simulated: the low three bits add 0 to 70 ms without any waiting. The same byte
      // also selects the operation, so 0xf3 means 30 ms and a send.
      now += (op & 7) * 0.01;
      if (op >= 0xf0) {
         int err;
         FECSocket_Send(s, scratch, in.take(2) % 3000, &err);
         continue;
      }
      if (op >= 0xe0) {
         // Asks for 1 to 4096 bytes, never zero and never more than scratch holds.
         FECSocket_Recv(s, scratch, in.take(2) % sizeof scratch + 1);
         continue;
      }
      const size_t length = in.take(2) % 2049;
      FECSocketLock(s);
      size_t bufferSize;
      uint8_t *buf = FECSocketAllocReadBuffer(s, &bufferSize);
      // Bytes the input does not supply read as zero rather than as leftovers from an earlier
      // packet.
      memset(buf, 0, bufferSize);
      const size_t n = length < bufferSize ? length : bufferSize;
      for (size_t i = 0; i < n && in.left > 0; i++) {
         buf[i] = static_cast<uint8_t>(in.take(1));
      }
      // A read takes at most maxLowLevelPacketSize bytes; longer datagrams arrive cut.
      const size_t got = std::min<size_t>(length, s->options.maxLowLevelPacketSize);
      // An earlier operation may have closed the socket. The segment is then not processed, and
      // the buffer is freed below.
      if (s->state != FEC_CLOSED) {
         FECSocketSegmentArrives(s, &buf, std::min(got, n), now);
      }
      // The call above can take the buffer over and clear the pointer. Only a buffer still held
      // here is freed, which avoids a double free.
      if (buf != nullptr) {
         FECFreePacket(s->pool, buf);
      }
      // The state is checked again because the segment itself may have closed the socket. The flag
      // is cleared before sending, so a request raised during the send is kept for the next
      // datagram.
      if (s->sendAfterRead && s->state != FEC_CLOSED) {
         s->sendAfterRead = false;
         FECSocketSendPackets(s, now);
      }
      FECSocketUnlock(s);
   }
   FECSocketLock(s);
   // Forced to CLOSED whatever state the run ended in, since there is no real peer to finish a
   // closing handshake.
   FECSocketSetState(s, FEC_CLOSED, "fuzz");
   FECSocketUnlock(s);
   FECSocket_Close(s);
   return 0;
}
