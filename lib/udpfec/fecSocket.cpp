// FECSocket objects: creation, references, states, timers, closing and the small accessors.
#include "fecSocketInt.h"

#include "config.h"
#include "fecHostSocket.h"
#include "log.h"
#include "random.h"
#include "userlock.h"
#include "vlkAssert.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netdb.h>
#include <new>

namespace {

// Atomic because FECSocket_Create draws an id before the new socket's lock is taken. Ids start at
// 1 and rise by one per socket.
std::atomic<uint32_t> gNextSocketId{1};

// Indexed by the numeric state value, so the order must follow the FEC_ state constants. A new
// state needs its name at the same position, or FECSocketStateString logs the wrong one or fails
// its VERIFY.
const char *const kStateNames[] = {"UNINITIALIZED", "CLOSED",      "LISTEN",     "SYN_SENT",
                                   "SYN_RECEIVED",  "ESTABLISHED", "CLOSE_WAIT", "LAST_ACK",
                                   "FIN_WAIT_1",    "FIN_WAIT_2",  "CLOSING",    "TIME_WAIT",
                                   "PARENT"};

void noCb(FECSocket *, void *) {}

// Runs with the socket's lock held. The lock is recursive, so the callback may call back into the
// socket's accessors on the same thread.
void callCb(FECSocket *s, FECSocketCb cb)
{
   (cb != nullptr ? cb : noCb)(s, s->cbData);
}

void rexmitCb(void *data);
void reackCb(void *data);
void timeWaitCb(void *data);
void hostStopCb(void *data);
void keepaliveCb(void *data);
void sendPacketsCb(void *data);
void txRetryCb(void *data);
void probeCb(void *data);

// Puts t on the host at due (a reference for the entry), or moves an entry that is due later.
void armTimer(FECSocket *s, FECTimer *t, FECHostTimerCb cb, double due)
{
   // While scheduled is set, one host entry exists and owns one reference. With an entry at 5.0
   // and a new due of 8.0, only t->due changes: the entry fires at 5.0, and timerStart sees the
   // later due and arms again for 8.0.
   if (t->scheduled) {
      if (due >= t->due) {
         // An earlier entry fires first and re-arms itself for the rest.
         t->due = due;
         return;
      }
      if (!FECHost_CancelCallback(s->host, cb, s)) {
         // Already taken off the list: the running callback sees the new due time.
         t->due = due;
         return;
      }
      // The cancelled entry's reference goes back here because a fresh one is taken below. The
      // caller's lock holds its own reference, so the count cannot reach zero in between.
      s->refCount--;
   }
   t->scheduled = true;
   t->due = due;
   s->refCount++;
   // hostStop is due at HUGE_VAL, which the clock never reaches. It is queued with
   // FECHost_ScheduleRelease, like the callbacks that hand references back, and not as an ordinary
   // timer.
   if (t == &s->hostStop) {
      FECHost_ScheduleRelease(s->host, cb, s, due);
   } else {
      FECHost_ScheduleCallback(s->host, cb, s, due);
   }
}

void cancelTimer(FECSocket *s, FECTimer *t, FECHostTimerCb cb)
{
   // When the host can no longer cancel the entry, its callback is already on the way and will
   // give the reference back itself. Flag and count must then stay as they are, or the reference
   // would be dropped twice.
   if (t->scheduled && FECHost_CancelCallback(s->host, cb, s)) {
      t->scheduled = false;
      s->refCount--;
   }
}

// Start of every timer callback: takes the lock, gives back the entry's reference, and answers
// whether the timer is due (an early firing re-arms for the remaining time).
bool timerStart(FECSocket *s, FECTimer *t, FECHostTimerCb cb, double now, double minRearmS)
{
   // The lock stays held whatever the answer, so a callback must call FECSocketUnlock on the false
   // path too. Taking the lock adds a reference first, which keeps the decrement below from
   // reaching zero.
   FECSocketLock(s);
   s->refCount--;
   t->scheduled = false;
   if (s->state == FEC_CLOSED) {
      return false;
   }
   // A firing up to 1 ms early counts as due. Otherwise the rest is re-armed, but no sooner than
   // minRearmS: with 0.050 and 10 ms left, the next firing comes 50 ms from now.
   if (now < t->due - 0.001) {
      armTimer(s, t, cb, std::max(t->due, now + minRearmS));
      return false;
   }
   return true;
}

void releaseWatchCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   FECSocketLock(s);
   s->refCount--;
   FECSocketUnlock(s);
}

// A closing child holds its own lock, so it schedules this callback instead of taking the parent's
// lock itself. Here the locks are taken parent first, then child.
void reapClosedChildrenCb(void *data)
{
   auto *parent = static_cast<FECSocket *>(data);
   FECSocketLock(parent);
   parent->refCount--;
   for (auto it = parent->children.begin(); it != parent->children.end();) {
      FECSocket *child = it->second;
      if (child->state != FEC_CLOSED) {
         ++it;
         continue;
      }
      it = parent->children.erase(it);
      FECSocketLock(child);
      child->refCount--; // the map's reference
      // This may destroy the child, and destroySocket then locks the parent again to return the
      // child's reference. That works because the lock is recursive, and this function's own hold
      // keeps the parent alive until its last line.
      FECSocketUnlock(child);
   }
   FECSocketUnlock(parent);
}

// Reached from FECSocketUnlock once the count is zero and the lock is released. The read queue,
// receive matrix and rx go before the pool, since they work with its packets. A child that shares
// a pool leaves it alone.
void destroySocket(FECSocket *s)
{
   Log("%s: Destroying %s socket %d\n", "FECSocketDestroy",
       s->parent != nullptr ? "connect" : "listen", s->id);
   if (s->ownsFd && s->fd >= 0) {
      FECHost_CloseSocket(s->host, s->fd);
   }
   if (s->outboundFd >= 0 && s->ownsFd) {
      FECHostSocketClose(s->outboundFd);
   }
   // A link that points to itself is on no list. FECSocket_CleanupOnExit resets links to that
   // form, so a listener it has unlinked is not removed a second time.
   if (s->ring.link.next != &s->ring.link) {
      FECHost_RemoveListener(&s->ring.link, s->host);
   }
   FECSocketEmptyReadQueue(s);
   FECRecvMatrix_Destroy(s->recvMatrix);
   FECSendMatrix_Destroy(s->sendMatrix);
   if (s->rx != nullptr) {
      s->rx->Release(s->pool);
   }
   if (s->cc != nullptr) {
      s->cc->destroy(s);
   }
   if (!s->sharesPool) {
      FECPacketPool_Destroy(s->pool);
   }
   // Read before the delete and released after it. The child's reference has kept the parent alive
   // so far, and the unlock below destroys the parent if this was the last one.
   FECSocket *parent = s->parent;
   MXUser_DestroyRecLock(s->lock);
   delete s;
   if (parent != nullptr) {
      FECSocketLock(parent);
      parent->refCount--;
      FECSocketUnlock(parent);
   }
}

// Judged by the length of the remote address alone, so a socket with no remote address yet yields
// 0 and a log line.
int familyOf(const FECSocket *s)
{
   return FECSocketGetAddrFamilyFromAddr(s->remoteLength);
}

} // namespace

const char *FECSocketStateString(int state)
{
   VERIFY(state >= 0 && state < static_cast<int>(VLK_ARRAYSIZE(kStateNames)));
   return kStateNames[state];
}

// Each lock level holds a reference, so code inside the lock may drop others without the socket
// vanishing under it. The caller must already have a reference, because the lock itself lives in
// the socket.
void FECSocketLock(FECSocket *s)
{
   MXUser_AcquireRecLock(s->lock);
   s->lockDepth++;
   s->refCount++;
}

// On false neither depth nor count has changed, so the caller must not call FECSocketUnlock.
bool FECSocketTryLock(FECSocket *s)
{
   if (!MXUser_TryAcquireRecLock(s->lock)) {
      return false;
   }
   s->lockDepth++;
   s->refCount++;
   return true;
}

void FECSocketFlushTx(FECSocket *s)
{
   // A flush that leaves packets behind is tried again after kFECTxRetryS through txRetryCb. A
   // closed socket arms nothing, as its timers have been cancelled.
   if (s->tx != nullptr && !s->tx->Flush() && s->state != FEC_CLOSED) {
      armTimer(s, &s->txRetry, txRetryCb, FECHost_GetTime() + kFECTxRetryS);
   }
}

void FECSocketUnlock(FECSocket *s)
{
   // Packets batched during nested calls leave together when the outermost level unlocks. This
   // comes before the count is dropped, because a failed flush arms a timer that takes a
   // reference.
   if (s->lockDepth == 1 && s->tx != nullptr && !s->tx->Empty()) {
      FECSocketFlushTx(s);
   }
   s->lockDepth--;
   // Decided while still locked but acted on after the release, since destroySocket destroys the
   // lock itself.
   const bool last = --s->refCount == 0;
   MXUser_ReleaseRecLock(s->lock);
   if (last) {
      destroySocket(s);
   }
}

void FECSocketAddRef(FECSocket *s)
{
   s->refCount++;
}

void FECSocketDropRef(FECSocket *s)
{
   s->refCount--;
   // The last reference may not be dropped here: destruction happens in FECSocketUnlock, and a
   // count reaching zero at this point would leave the socket unfreed.
   VERIFY(s->refCount > 0);
}

int FECSocketGetAddrFamilyFromAddr(socklen_t length)
{
   if (length == sizeof(sockaddr_in)) {
      return AF_INET;
   }
   if (length == sizeof(sockaddr_in6)) {
      return AF_INET6;
   }
   Log("%s: Unsupported addrFamily %d\n", "FECSocketGetAddrFamilyFromAddr",
       static_cast<int>(length));
   return 0;
}

int FECSocketSendFd(const FECSocket *s)
{
   return s->outboundFd >= 0 ? s->outboundFd : s->fd;
}

// Answers null for an oversized key, invalid options, failed allocation or a key the hmac refuses.
// The caller owns the initial reference and gives it back with FECSocket_Close.
FECSocket *FECSocket_Create(FECHost *host, bool listener, uint32_t connectionId, const uint8_t *key,
                            size_t keyLength, const FECSocketOptionsStatic *options)
{
   if (keyLength > kFECMaxKeyBytes) {
      Warning("Key size exceeds max of %d!\n", static_cast<int>(kFECMaxKeyBytes));
      return nullptr;
   }
   FECSocketOptionsStatic opts;
   if (options != nullptr) {
      opts = *options;
   } else {
      FECSocketOptionsStatic_CreateDefault(&opts);
   }
   if (!FECSocketOptionsStatic_IsValid(&opts)) {
      return nullptr;
   }
   auto *s = new (std::nothrow) FECSocket;
   if (s == nullptr) {
      return nullptr;
   }
   s->options = opts;
   s->lock = MXUser_CreateRecLock("FECSocket", 0);
   s->refCount = 1;
   s->id = gNextSocketId.fetch_add(1);
   s->listener = listener;
   s->host = host;
   s->connectionId = connectionId;
   s->dscpV4 = opts.dscpV4;
   s->dscpV6 = opts.dscpV6;
   FECHost_InitRingLink(&s->ring.link);
   s->ring.owner = s;
   if (keyLength > 0) {
      Warning("%s: hmacAlgo %d\n", "FECSocketGetDigestByType", static_cast<int>(opts.hmacAlgo));
      // Nothing has been scheduled or listed yet and no other thread knows the socket, so a plain
      // delete is enough here.
      if (!s->hmac.setKey(key, keyLength, opts.hmacAlgo)) {
         MXUser_DestroyRecLock(s->lock);
         delete s;
         return nullptr;
      }
   }
   s->statsPeriodS = Config_GetLong(60, "fecSocket.statsPeriodicitySeconds");
   Log("Socket stats periodicity is: %d seconds\n", s->statsPeriodS);
   // From the first armed timer or the listener entry on, the host can reach the socket, so both
   // are set up under the lock.
   FECSocketLock(s);
   // The first statistics report comes after 10 seconds whatever the period is; a period of 0 or
   // less turns the reports off.
   if (s->statsPeriodS > 0) {
      armTimer(s, &s->stats, FECSocketStatsCb, FECHost_GetTime() + 10);
   }
   if (listener) {
      FECHost_AddListener(&s->ring.link, host);
   }
   FECSocketUnlock(s);
   return s;
}

// One 64-bit draw yields both numbers: 0x0000000500000007 gives packet number 7 and iss 5 &
// kFECSeqMask. Zero marks a number that was not chosen, as on failure, so a draw with either part
// zero is thrown away whole.
bool FECSocketChooseInitialSequenceNumbers(FECSocket *s)
{
   for (;;) {
      uint64_t v = 0;
      if (!Random_Crypto(sizeof v, &v)) {
         Log("%s: Failed to generate random iss values\n", "FECSocketChooseInitialSequenceNumbers");
         s->initialPacketNumber = 0;
         s->iss = 0;
         return false;
      }
      s->initialPacketNumber = static_cast<uint32_t>(v);
      s->iss = static_cast<uint32_t>(v >> 32) & kFECSeqMask;
      // Tested after the mask, which can itself turn a non-zero upper half into zero.
      if (s->initialPacketNumber != 0 && s->iss != 0) {
         s->lastPacketNumber = s->highestAcked = s->initialPacketNumber;
         return true;
      }
   }
}

void FECSocketSetRexmit(FECSocket *s, double now, double ms)
{
   // Kept in seconds because rexmitCb grows its back-off from this value; a call here therefore
   // restarts the back-off as well as the deadline.
   s->rexmit.interval = ms / 1000;
   armTimer(s, &s->rexmit, rexmitCb, now + s->rexmit.interval);
}

void FECSocketSetReack(FECSocket *s, double now, double ms)
{
   s->reack.interval = ms / 1000;
   armTimer(s, &s->reack, reackCb, now + s->reack.interval);
}

void FECSocketSetTimeWait(FECSocket *s, double now, double ms)
{
   // A restart moves the deadline later as well as earlier.
   if (s->timeWait.scheduled && now + ms / 1000 > s->timeWait.due) {
      cancelTimer(s, &s->timeWait, timeWaitCb);
   }
   s->timeWait.interval = ms / 1000;
   armTimer(s, &s->timeWait, timeWaitCb, now + ms / 1000);
}

void FECSocketSetKeepalive(FECSocket *s, double due)
{
   armTimer(s, &s->keepalive, keepaliveCb, due);
}

void FECSocketScheduleSend(FECSocket *s, double due)
{
   // A pending send keeps its due time, and further calls add neither an entry nor a reference
   // until sendPacketsCb clears the flag.
   if (!s->sendScheduled) {
      s->sendScheduled = true;
      s->refCount++;
      FECHost_ScheduleCallback(s->host, sendPacketsCb, s, due);
   }
}

void FECSocketSetProbe(FECSocket *s, double due)
{
   armTimer(s, &s->probe, probeCb, due);
}

// An entry whose callback is already running keeps its flag and reference. Since the state is
// CLOSED by the time FECSocketSetState calls this, timerStart turns such a callback away.
void FECSocketCancelTimers(FECSocket *s)
{
   cancelTimer(s, &s->rexmit, rexmitCb);
   cancelTimer(s, &s->reack, reackCb);
   cancelTimer(s, &s->timeWait, timeWaitCb);
   cancelTimer(s, &s->stats, FECSocketStatsCb);
   cancelTimer(s, &s->keepalive, keepaliveCb);
   cancelTimer(s, &s->txRetry, txRetryCb);
   cancelTimer(s, &s->probe, probeCb);
   cancelTimer(s, &s->hostStop, hostStopCb);
   if (s->sendScheduled && FECHost_CancelCallback(s->host, sendPacketsCb, s)) {
      s->sendScheduled = false;
      s->refCount--;
   }
}

// Call with the lock held. Setting the current state again does nothing, so stateChangeCb runs
// once per transition. The reason is more than log text: "onExit" and "onMaxRexmit" are compared
// below and change what closing does.
void FECSocketSetState(FECSocket *s, int state, const char *reason)
{
   if (state == s->state) {
      return;
   }
   FECSocketStateString(state);
   Log("socket %d transition to state %s, reason %s refCount %d\n", s->id,
       FECSocketStateString(state), reason != nullptr ? reason : "unspecified", s->refCount.load());
   // The limits in rexmitCb therefore count timeouts since the last state change, not over the
   // socket's whole life.
   s->rexmitCount = 0;
   s->prevState = s->state;
   if (s->state == FEC_CLOSED) {
      s->refCount++; // being out of CLOSED
   }
   s->state = state;
   const double now = FECHost_GetTime();
   switch (state) {
   case FEC_CLOSED: {
      // The batch may point into the send matrix, and a child is about to lose its descriptor:
      // what the kernel takes goes now, the rest is dropped.
      if (s->tx != nullptr) {
         s->tx->Flush();
         s->tx->Clear();
      }
      if (s->recvMatrix != nullptr) {
         FECRecvMatrix_PrintState(s->recvMatrix);
      }
      if (s->sendMatrix != nullptr) {
         FECSendMatrix_PrintState(s->sendMatrix);
      }
      // Gives back the reference taken on leaving CLOSED. The caller's lock still holds one, so
      // the clean-up below works on a live socket.
      s->refCount--;
      FECSocketEmptyReadQueue(s);
      FECRecvMatrix_Destroy(s->recvMatrix);
      // Cleared because destroySocket destroys both matrices too, and because FECSocket_Close
      // tests sendMatrix before it sends a FIN.
      s->recvMatrix = nullptr;
      FECSendMatrix_Destroy(s->sendMatrix);
      s->sendMatrix = nullptr;
      s->readLimit = s->readBytes = 0;
      s->irs = s->iss = 0;
      // On exit FECSocket_CleanupOnExit has emptied the parent's map and drops the map's
      // references itself, so no reaping is scheduled.
      const bool onExit = reason != nullptr && strcmp(reason, "onExit") == 0;
      if (s->parent != nullptr) {
         // The descriptors are given up without being closed. FECSocket_GetLocalAddr and
         // FECSocket_SetDscpValue fall back to the parent's descriptor when fd is -1.
         s->fd = -1;
         s->outboundFd = -1;
         if (!onExit) {
            FECSocket *parent = s->parent;
            // Belongs to the scheduled callback; reapClosedChildrenCb gives it back.
            parent->refCount++;
            FECHost_ScheduleRelease(s->host, reapClosedChildrenCb, parent, now);
         }
      } else if (s->fd >= 0) {
         if (s->listener) {
            for (auto &entry : s->children) {
               FECSocket *child = entry.second;
               if (child->state >= FEC_LAST_ACK && child->state <= FEC_TIME_WAIT) {
                  Log("Reset time-wait for child %d state %s\n", child->id,
                      FECSocketStateString(child->state));
                  // 0.001 ms puts the deadline one microsecond ahead, so a child that is already
                  // closing ends almost at once instead of waiting out its 10 seconds.
                  FECSocketSetTimeWait(child, now, 0.001);
               } else if (child->state != FEC_CLOSED) {
                  Log("Cannot reset time-wait for child %d state %s\n", child->id,
                      FECSocketStateString(child->state));
               }
            }
         }
         FECHost_SetReadableCb(s->host, s->fd, nullptr, nullptr);
         // A readable callback may be on its way on the host thread: the watch's reference goes
         // back from there, after it.
         if (FECHost_IsPollThreadRunning(s->host)) {
            FECHost_ScheduleRelease(s->host, releaseWatchCb, s, now);
         } else {
            // With no poll thread running, no readable callback can be in progress, so the watch's
            // reference can go at once.
            s->refCount--;
         }
      }
      FECSocketCancelTimers(s);
      if (!s->packets.slots.empty()) {
         FECSocketFreePacketList(s);
      }
      if (reason != nullptr && strcmp(reason, "onMaxRexmit") == 0) {
         s->socketErrno = ETIMEDOUT;
      }
      break;
   }
   case FEC_ESTABLISHED: {
      const size_t payload = s->options.maxLowLevelPacketSize - kFECDatagramOverhead;
      // The size less 29 is rounded down to a multiple of 16 before the overhead is added. For a
      // packet size of 1400: 1371 becomes 1360, and the buffer is 1360 + kFECDatagramOverhead.
      const size_t buffer =
          ((s->options.maxLowLevelPacketSize - 29) & ~size_t{15}) + kFECDatagramOverhead;
      // A pool that is already set is kept; sharesPool tells destroySocket whether this socket may
      // destroy it.
      if (s->pool == nullptr) {
         s->pool = FECPacketPool_Create(buffer, 128);
      }
      s->recvMatrix = FECRecvMatrix_Create(s->options.maxWindowSize, payload, s->pool);
      s->sendMatrix = FECSendMatrix_Create(static_cast<int>(s->options.maxWindowSize), payload);
      VERIFY(s->pool != nullptr && s->recvMatrix != nullptr && s->sendMatrix != nullptr);
      s->readLimit = kFECReadQueueLimitBytes;
      s->peerWindow = 1;
      FECSocketSetKeepalive(s, now + s->options.keepAliveSeconds);
      break;
   }
   case FEC_LAST_ACK:
   case FEC_FIN_WAIT_2:
   case FEC_TIME_WAIT:
      // These states get 10 seconds before timeWaitCb closes the socket, and entering another of
      // them starts the time anew. FIN_WAIT_1 and CLOSING have no such deadline and rely on the
      // limit in rexmitCb.
      FECSocketSetTimeWait(s, now, 10000);
      break;
   default:
      break;
   }
   // Comes last so that the callback sees the finished state: matrices present in ESTABLISHED,
   // already gone in CLOSED.
   callCb(s, s->stateChangeCb);
}

void FECSocketRSTClose(FECSocket *s, const char *reason)
{
   // The reset must be built first, since closing clears iss, destroys the matrices and takes a
   // child's descriptors away. The close then flushes the batch before dropping it.
   FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_RST);
   FECSocketSetState(s, FEC_CLOSED, reason);
}

namespace {

void rexmitCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   const double now = FECHost_GetTime();
   if (!timerStart(s, &s->rexmit, rexmitCb, now, 0)) {
      FECSocketUnlock(s);
      return;
   }
   s->rexmitCount++;
   // Grows by half per timeout up to one second: 0.2, 0.3, 0.45, 0.675, 1.0.
   s->rexmit.interval = std::min(1.5 * s->rexmit.interval, 1.0);
   // The third timeout in a row closes a socket in SYN_SENT, the tenth in the other states, with
   // ETIMEDOUT as its error.
   const int limit = s->state == FEC_SYN_SENT ? 3 : 10;
   if (s->rexmitCount >= limit) {
      Log("%s: rexmitCount %d, closing\n", "FECSocketRexmitCb", s->rexmitCount);
      FECSocketSetState(s, FEC_CLOSED, "onMaxRexmit");
      FECSocketUnlock(s);
      return;
   }
   switch (s->state) {
   case FEC_LISTEN:
   case FEC_TIME_WAIT:
   case FEC_PARENT:
      break;
   case FEC_SYN_SENT:
   case FEC_SYN_RECEIVED:
      // The handshake timeout just counts towards the limit; the SYN itself is sent again by
      // reackCb.
      armTimer(s, &s->rexmit, rexmitCb, now + s->rexmit.interval);
      break;
   default:
      if (s->sndNxt != s->sndUna) {
         // Remembered to tell whether the calls below sent a repair, and to credit the difference
         // to sentRepairTimeout.
         const uint64_t before = s->sentRepair;
         FECSocketOnRTO(s, now);
         FECSocketSendPackets(s, now);
         // The peer may hold every packet and still miss one it cannot rebuild (a hole at the
         // tail): a timeout always sends at least one repair.
         if (s->state != FEC_CLOSED && s->sentRepair == before && s->sndNxt != s->sndUna) {
            FECSocketSendRepairPacket(s, now);
         }
         s->sentRepairTimeout += s->sentRepair - before;
         // The state is read again because sending can close the socket, and a closed one must not
         // get a new timer.
         if (s->state != FEC_CLOSED) {
            armTimer(s, &s->rexmit, rexmitCb, now + s->rexmit.interval);
         }
      } else if (s->state == FEC_LAST_ACK || s->state == FEC_FIN_WAIT_1 ||
                 s->state == FEC_CLOSING) {
         // Nothing is in flight, but the owner has closed: the FIN is tried again until the state
         // moves on or the limit is reached.
         FECSocketTrySendFin(s, now);
         armTimer(s, &s->rexmit, rexmitCb, now + s->rexmit.interval);
      } else if (s->cc != nullptr && s->cc->onIdle(s, now)) {
         // Undoes the increment above, so idle rounds the congestion control asks for never add up
         // to a timeout.
         s->rexmitCount--;
         armTimer(s, &s->rexmit, rexmitCb, now + s->rexmit.interval);
      }
      break;
   }
   FECSocketUnlock(s);
}

void reackCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   const double now = FECHost_GetTime();
   if (!timerStart(s, &s->reack, reackCb, now, 0.050)) {
      FECSocketUnlock(s);
      return;
   }
   // During the handshake this timer repeats the SYN, or the SYN with ACK, at intervals that grow
   // by half up to 0.2 seconds. It re-arms without condition; rexmitCb ends the attempt.
   if (s->state == FEC_SYN_SENT || s->state == FEC_SYN_RECEIVED) {
      s->reack.interval = std::min(1.5 * s->reack.interval, 0.2);
      if (s->state == FEC_SYN_SENT) {
         FECSocketEmitEmptyPacket(s, s->iss, 0, FEC_FLAG_SYN);
      } else {
         FECSocketEmitEmptyPacket(s, s->iss, s->rcvNxt, FEC_FLAG_SYN | FEC_FLAG_ACK);
      }
      armTimer(s, &s->reack, reackCb, now + s->reack.interval);
      FECSocketUnlock(s);
      return;
   }
   s->reack.interval = std::min(1.5 * s->reack.interval, 0.5);
   if (s->state < FEC_ESTABLISHED || s->state > FEC_CLOSING) {
      FECSocketUnlock(s);
      return;
   }
   // Repeats the acknowledgement while there is a gap in what was received, either side has
   // something outstanding, the peer is not synced or an acknowledgement is owed. Once none of
   // these holds the timer lapses until FECSocketSetReack arms it again.
   const bool needed = s->rcvHigh != s->rcvNxt || s->peerUna != s->rcvHigh ||
                       s->sndNxt != s->sndUna || !s->peerSynced || s->ackPending;
   if (needed) {
      FECSocketEmitEmptyPacket(s, s->sndNxt, s->rcvNxt, FEC_FLAG_ACK);
      s->ackPending = s->ackNow = false;
      armTimer(s, &s->reack, reackCb, now + s->reack.interval);
   }
   FECSocketUnlock(s);
}

void timeWaitCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   if (timerStart(s, &s->timeWait, timeWaitCb, FECHost_GetTime(), 0)) {
      FECSocketSetState(s, FEC_CLOSED, "FECSocketTimeWaitCb");
   }
   FECSocketUnlock(s);
}

// The host stops while a socket its owner closed still waits for its peer (FIN_WAIT_1, CLOSING,
// LAST_ACK, FIN_WAIT_2, TIME_WAIT): the close ends now, however far it had got.
void hostStopCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   // HUGE_VAL stands in for the time so that the timer counts as due. With the real clock
   // timerStart would find it early and arm it again.
   if (timerStart(s, &s->hostStop, hostStopCb, HUGE_VAL, 0)) {
      FECSocketSetState(s, FEC_CLOSED, "onHostStop");
   }
   FECSocketUnlock(s);
}

void keepaliveCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   const double now = FECHost_GetTime();
   if (!timerStart(s, &s->keepalive, keepaliveCb, now, 0) ||
       (s->state != FEC_ESTABLISHED && s->state != FEC_CLOSE_WAIT)) {
      FECSocketUnlock(s);
      return;
   }
   const double period = s->options.keepAliveSeconds;
   // Traffic since the last check just moves the deadline: with a period of 30 seconds and a
   // packet received 10 seconds ago, the next check is in 20.
   if (now - s->lastRecvTime < period) {
      // The order matters: the empty packet is queued only if no unsent data exists, as that data
      // already makes the peer answer. A full matrix also means packets are waiting for the peer.
      FECSocketSetKeepalive(s, s->lastRecvTime + period);
   } else if (FECSocketHaveUnsentData(s) || !FECSendMatrix_QueueEmptyPacket(s->sendMatrix)) {
      Log("%s: socket came back alive!\n", "FECSocketKeepaliveCb");
      FECSocketSetKeepalive(s, now + period);
   } else {
      FECSocketSendDataOrAck(s, now);
      // If the peer never acknowledges the empty packet, rexmitCb runs to its limit and closes the
      // socket, which is how a dead peer is noticed.
      FECSocketSetRexmit(s, now, s->rtoMs);
      FECSocketSetKeepalive(s, now + period);
   }
   FECSocketUnlock(s);
}

void sendPacketsCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   FECSocketLock(s);
   s->refCount--;
   // Cleared before sending so that FECSocketSendPackets can schedule the next round; a flag still
   // set would make FECSocketScheduleSend ignore it.
   s->sendScheduled = false;
   if (s->state >= FEC_ESTABLISHED && s->state <= FEC_TIME_WAIT) {
      FECSocketSendPackets(s, FECHost_GetTime());
   }
   FECSocketUnlock(s);
}

void probeCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   const double now = FECHost_GetTime();
   // timerStart must stay first in the condition, because it takes the lock that the unlock below
   // releases.
   if (timerStart(s, &s->probe, probeCb, now, 0) && s->state >= FEC_ESTABLISHED &&
       s->state <= FEC_CLOSING) {
      FECSocketProbe(s, now);
   }
   FECSocketUnlock(s);
}

// Offers again what the kernel would not take; the flush is FECSocketUnlock's.
void txRetryCb(void *data)
{
   auto *s = static_cast<FECSocket *>(data);
   FECSocketLock(s);
   s->refCount--;
   // Must be cleared before the unlock. If the flush there fails again, armTimer would take a set
   // flag for an existing entry and schedule no further retry.
   s->txRetry.scheduled = false;
   FECSocketUnlock(s);
}

} // namespace

void FECSocketArmTimer(FECSocket *s, FECTimer *t, FECHostTimerCb cb, double due)
{
   armTimer(s, t, cb, due);
}

// For timer callbacks defined elsewhere, under the same contract as timerStart: the lock is held
// on return even when the answer is false.
bool FECSocketTimerStart(FECSocket *s, FECTimer *t, FECHostTimerCb cb, double now)
{
   return timerStart(s, t, cb, now, 0);
}

// Consumes the caller's reference, so the caller must not use s afterwards. The socket itself
// lives on until the closing exchange, its timers and its children have released theirs.
void FECSocket_Close(FECSocket *s)
{
   FECSocketLock(s);
   // shutdownCb runs at most once from here, and not at all if FECSocket_Shutdown has already shut
   // both directions.
   if (!s->readShut || !s->writeShut) {
      s->readShut = s->writeShut = true;
      callCb(s, s->shutdownCb);
   }
   const double now = FECHost_GetTime();
   switch (s->state) {
   case FEC_LISTEN:
   case FEC_SYN_SENT:
   case FEC_PARENT:
      FECSocketSetState(s, FEC_CLOSED, "FECSocketDoClose");
      break;
   case FEC_SYN_RECEIVED:
   case FEC_ESTABLISHED:
   case FEC_CLOSE_WAIT:
      FECSocketSetState(s, s->state == FEC_CLOSE_WAIT ? FEC_LAST_ACK : FEC_FIN_WAIT_1,
                        "FECSocketDoClose");
      // The send matrix is created on entering ESTABLISHED, so a socket closed in SYN_RECEIVED has
      // none and no FIN is tried here.
      if (s->sendMatrix != nullptr) {
         FECSocketTrySendFin(s, now);
      }
      FECSocketSetRexmit(s, now, s->rtoMs);
      break;
   default:
      break;
   }
   if (s->state != FEC_CLOSED && !s->hostStop.scheduled) {
      // Keeps an unfinished close from outliving the host: hostStopCb forces it to CLOSED.
      armTimer(s, &s->hostStop, hostStopCb, HUGE_VAL);
   }
   s->refCount--; // the caller's
   FECSocketUnlock(s);
}

// Takes 0 for reading, 1 for writing and 2 for both. It just sets the flags: no FIN is sent, the
// state stays and shutdownCb is not called.
int FECSocket_Shutdown(FECSocket *s, int how)
{
   FECSocketLock(s);
   int result = 0;
   if (how == 0 || how == 2) {
      s->readShut = true;
   }
   if (how == 1 || how == 2) {
      s->writeShut = true;
   }
   if (how < 0 || how > 2) {
      s->socketErrno = EINVAL;
      result = -1;
   }
   FECSocketUnlock(s);
   return result;
}

void FECSocket_SetReadableCb(FECSocket *s, FECSocketCb cb)
{
   FECSocketLock(s);
   s->readableCb = cb;
   FECSocketUnlock(s);
}

void FECSocket_SetWriteableCb(FECSocket *s, FECSocketCb cb)
{
   FECSocketLock(s);
   s->writeableCb = cb;
   FECSocketUnlock(s);
}

void FECSocket_SetStateChangeCb(FECSocket *s, FECSocketCb cb)
{
   FECSocketLock(s);
   s->stateChangeCb = cb;
   FECSocketUnlock(s);
}

void FECSocket_SetAcceptableCb(FECSocket *s, FECSocketCb cb)
{
   FECSocketLock(s);
   s->acceptableCb = cb;
   FECSocketUnlock(s);
}

void FECSocket_SetShutdownCb(FECSocket *s, FECSocketCb cb)
{
   FECSocketLock(s);
   s->shutdownCb = cb;
   FECSocketUnlock(s);
}

// One pointer serves all callbacks. On a listener, FECSocket_CleanupOnExit also passes it to
// FECSocketClose, so it must be null or something that function accepts.
void FECSocket_SetCbData(FECSocket *s, void *data)
{
   FECSocketLock(s);
   s->cbData = data;
   FECSocketUnlock(s);
}

int FECSocket_GetState(FECSocket *s)
{
   FECSocketLock(s);
   const int state = s->state;
   FECSocketUnlock(s);
   return state;
}

int FECSocket_GetErrno(FECSocket *s)
{
   FECSocketLock(s);
   const int err = s->socketErrno;
   FECSocketUnlock(s);
   return err;
}

uint32_t FECSocket_GetId(FECSocket *s)
{
   // Needs no lock, as the id is set once in FECSocket_Create.
   return s->id;
}

// The answer points into the socket, so it is valid only while the caller keeps a reference.
void FECSocket_GetRemoteAddr(FECSocket *s, const struct sockaddr **addr, socklen_t *length)
{
   FECSocketLock(s);
   *addr = reinterpret_cast<const sockaddr *>(&s->remote);
   *length = s->remoteLength;
   FECSocketUnlock(s);
}

// Returns an error number directly, EBADF when neither the socket nor its parent has a descriptor,
// instead of -1 with errno.
int FECSocket_GetLocalAddr(FECSocket *s, struct sockaddr *addr, socklen_t *length)
{
   FECSocketLock(s);
   const int fd = s->fd >= 0 ? s->fd : (s->parent != nullptr ? s->parent->fd : -1);
   const int result = fd >= 0 ? FECHostSocket_GetLocalAddr(fd, addr, length) : EBADF;
   FECSocketUnlock(s);
   return result;
}

bool FECSocket_SetDscpValue(FECSocket *s, int value)
{
   // -1 means that no value is wanted and counts as success. Otherwise the value must fit the six
   // DSCP bits, 0 to 63.
   if (value == -1) {
      return true;
   }
   if (value < 0 || value > 63) {
      Log("Invalid DSCP value to set:0x%x\n", static_cast<unsigned>(value));
      return false;
   }
   FECSocketLock(s);
   const int family = familyOf(s);
   bool ok = false;
   if (family == AF_INET || family == AF_INET6) {
      (family == AF_INET ? s->dscpV4 : s->dscpV6) = value;
      const int fd = s->fd >= 0 ? s->fd : (s->parent != nullptr ? s->parent->fd : -1);
      ok = fd >= 0 && FECHost_SetDscpValue(s->host, fd, reinterpret_cast<sockaddr *>(&s->remote),
                                           family, value);
      // A separate outbound descriptor needs the marking too, as FECSocketSendFd prefers it for
      // sending. The remembered value stays changed even when setting it fails.
      if (ok && s->outboundFd >= 0) {
         ok = FECHost_SetDscpValue(s->host, s->outboundFd, reinterpret_cast<sockaddr *>(&s->remote),
                                   family, value);
      }
   }
   FECSocketUnlock(s);
   return ok;
}

int FECSocket_GetDscpValue(FECSocket *s)
{
   FECSocketLock(s);
   const int family = familyOf(s);
   // -1 also when the remote address has no known family.
   const int value = family == AF_INET ? s->dscpV4 : family == AF_INET6 ? s->dscpV6 : -1;
   FECSocketUnlock(s);
   return value;
}

void FECSocket_CleanupOnExit(FECHostRingLink *head)
{
   for (FECHostRingLink *link = head->next; link != head;) {
      // Saved first, because the link is reset and its listener may be freed before the loop moves
      // on.
      FECHostRingLink *next = link->next;
      // The cast from link to FECListenerLink holds only while link is that struct's first member.
      FECSocket *listener = reinterpret_cast<FECListenerLink *>(link)->owner;
      FECSocketLock(listener);
      // The map is emptied before any child closes, so a reaping callback finds nothing to erase
      // and each map reference is dropped exactly once, below.
      auto children = std::move(listener->children);
      listener->children.clear();
      for (auto &entry : children) {
         FECSocket *child = entry.second;
         FECSocketLock(child);
         if (child->state == FEC_ESTABLISHED) {
            Log("Socket %d still connected on exit", child->id);
         }
         FECSocketSetState(child, FEC_CLOSED, "onExit");
         child->refCount--; // the map's
         FECSocketUnlock(child);
      }
      if (listener->state != FEC_CLOSED && listener->cbData != nullptr) {
         Log("Parent socket %d closed on exit", listener->id);
         FECSocketClose(listener->cbData);
      }
      // Tested again because closing through the owner may already have brought the listener to
      // CLOSED.
      if (listener->state != FEC_CLOSED) {
         FECSocketSetState(listener, FEC_CLOSED, "onExit");
      }
      // Unlinked by hand before the unlock, which may free the listener together with its link.
      // The reset link tells destroySocket that there is nothing left to remove.
      link->prev->next = link->next;
      link->next->prev = link->prev;
      FECHost_InitRingLink(link);
      FECSocketUnlock(listener);
      link = next;
   }
}
