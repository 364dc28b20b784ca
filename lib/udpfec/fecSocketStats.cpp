// Network statistics and the periodic statistics log of Tolm sockets.
#include "fecSocketInt.h"

#include "log.h"

#include <algorithm>
#include <netdb.h>

namespace {

// Writes the address and port as text. The numeric flags keep getnameinfo from asking a name
// server, which could block the caller. A length of 0 means no address is known and gives
// "unknown" for both, as a failed conversion does.
void describe(const sockaddr_storage *a, socklen_t length, char *host, size_t hostSize, char *port,
              size_t portSize)
{
   if (length == 0 ||
       getnameinfo(reinterpret_cast<const sockaddr *>(a), length, host,
                   static_cast<socklen_t>(hostSize), port, static_cast<socklen_t>(portSize),
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      snprintf(host, hostSize, "unknown");
      snprintf(port, portSize, "unknown");
   }
}

// An empty whole gives 0 rather than a division by zero.
double percent(double part, double whole)
{
   return whole > 0 ? 100.0 * part / whole : 0;
}

} // namespace

// The outputs are written only for an established socket with a congestion controller; otherwise
// the caller's variables keep their values, so they should be set beforehand. Bytes in flight are
// an estimate that counts each outstanding sequence number as a full payload: ten of them at a
// 1200-byte limit give 10 * 1152 = 11520.
void FECSocket_GetNetworkStats(FECSocket *s, uint32_t *capacityBytes, uint32_t *rttMs,
                               int32_t *rttVarMs, int32_t *queuedBytes, uint32_t *inflightBytes,
                               double *lossPercent)
{
   FECSocketLock(s);
   if (s->state == FEC_ESTABLISHED && s->cc != nullptr) {
      // Round-trip time times sending rate is what the path holds: 0.05 at 1000000 gives 50000.
      // The clamp below keeps the conversion to an integer within range.
      const double capacity = s->srtt * s->cc->getPacingRate(s);
      *capacityBytes = static_cast<uint32_t>(std::clamp(capacity, 0.0, 2147483647.0));
      *rttMs = static_cast<uint32_t>(s->srttMs);
      *rttVarMs = s->rttvarMs;
      *queuedBytes = static_cast<int32_t>(std::min<size_t>(
          FECSendMatrix_GetUnsentBytes(s->sendMatrix,
                                       static_cast<uint32_t>(FECSeq_Diff(s->sndNxt, s->sndUna))),
          INT32_MAX));
      *inflightBytes = (s->options.maxLowLevelPacketSize - 48) *
                       static_cast<uint32_t>(FECSeq_Diff(s->sndNxt, s->sndUna));
      *lossPercent = FECSocketGetLossEstimate(s) * 100;
   }
   FECSocketUnlock(s);
}

// Logs one set of statistics and arms the timer again. The lock is released on both ways out, as
// it is held after FECSocketTimerStart whatever that answers.
void FECSocketStatsCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   const double now = FECHost_GetTime();
   if (!FECSocketTimerStart(s, &s->stats, FECSocketStatsCb, now)) {
      FECSocketUnlock(s);
      return;
   }
   if (s->state != FEC_PARENT) {
      sockaddr_storage local = {};
      socklen_t localLength = sizeof local;
      const int fd = s->fd;
      // Without a usable descriptor the length becomes 0, which describe turns into "unknown".
      if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0) {
         localLength = 0;
      }
      char lh[NI_MAXHOST], lp[NI_MAXSERV], rh[NI_MAXHOST], rp[NI_MAXSERV];
      describe(&local, localLength, lh, sizeof lh, lp, sizeof lp);
      describe(&s->remote, s->remoteLength, rh, sizeof rh, rp, sizeof rp);
      Log("socket %d state: %s local: %s:%s remote: %s:%s\n", s->id, FECSocketStateString(s->state),
          lh, lp, rh, rp);
      // The range test relies on the connected and closing states being numbered without a gap
      // from FEC_ESTABLISHED to FEC_TIME_WAIT.
      if (s->state >= FEC_ESTABLISHED && s->state <= FEC_TIME_WAIT && s->sendMatrix != nullptr) {
         const uint32_t unacked = s->lastPacketNumber - s->highestAcked;
         Log("socket %d network: rtt %dms var %d cwnd %d/%d/%d swnd %d bwe %.1f kbps\n", s->id,
             s->srttMs, s->rttvarMs, static_cast<int>(unacked), s->packets.inflight,
             FECSocketCwnd(s), static_cast<int>(s->peerWindow), s->cc->getPacingRate(s) * 8 / 1000);
         const uint32_t outstanding = static_cast<uint32_t>(FECSeq_Diff(s->sndNxt, s->sndUna));
         Log("socket %d send: a %d d %d f %d (rto %d) inflight %d/%d queue %d\n", s->id,
             static_cast<int>(s->sentEmpty), static_cast<int>(s->sentData),
             static_cast<int>(s->sentRepair), static_cast<int>(s->sentRepairTimeout),
             static_cast<int>(outstanding), FECSeq_Diff(s->sndNxt, s->sndPeerHigh),
             static_cast<int>(FECSendMatrix_GetUnsentBytes(s->sendMatrix, outstanding)));
         FECRecvMatrixStats rs;
         FECRecvMatrix_GetStats(s->recvMatrix, &rs);
         // Rows of the receive matrix beyond the in-order point: base 100 with 8 rows ends at 108,
         // so rcvNxt 105 leaves 3.
         const int undecoded =
             FECSeq_Diff(FECSeq_Add(s->rcvBase, FECRecvMatrix_GetNrRows(s->recvMatrix)), s->rcvNxt);
         // Counted from the reader's position, so unread data uses up the window: readNxt 100, a
         // window of 512 and rcvNxt 110 leave 502.
         const int freeWindow =
             FECSeq_Diff(FECSeq_Add(s->readNxt, s->options.maxWindowSize), s->rcvNxt);
         Log("socket %d recv: a %d d %d f %d extra %d dup %d undec %d rwnd %d/%d (%.1f)\n", s->id,
             static_cast<int>(s->recvEmpty), static_cast<int>(s->recvData),
             static_cast<int>(s->recvRepair), static_cast<int>(rs.duplicate),
             static_cast<int>(rs.notInnovative), undecoded, freeWindow, s->windowCap,
             s->perPacketTime * 1e6);
         const double out =
             static_cast<double>(s->packets.countedDelivered + s->packets.countedLost);
         // The span includes both ends: numbers 10 to 19 are 10 packets, and 8 received make 2
         // missing, or 20%. The max below keeps the figure from going negative when more packets
         // were counted than the span holds.
         const double span = static_cast<double>(s->highestReceived - s->firstReceived + 1);
         const double missing = std::max(0.0, span - s->recvCount);
         Log("socket %d loss: recent %.1f%% total %.1f%% (%d/%d) recv %.1f%% (%d/%d)\n", s->id,
             FECSocketGetLossEstimate(s) * 100,
             percent(static_cast<double>(s->packets.countedLost), out),
             static_cast<int>(s->packets.countedLost), static_cast<int>(out),
             percent(missing, span), static_cast<int>(missing), static_cast<int>(span));
         s->cc->print(s);
      }
   }
   // The next run is counted from the time this one began, so time spent logging does not stretch
   // the period. A closed socket or a period of 0 ends the chain.
   if (s->state != FEC_CLOSED && s->statsPeriodS > 0) {
      FECSocketArmTimer(s, &s->stats, FECSocketStatsCb, now + s->statsPeriodS);
   }
   FECSocketUnlock(s);
}
