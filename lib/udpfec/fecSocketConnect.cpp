// Connection set-up of Tolm sockets: connecting, listening, children made from SYNs on a
// listener's descriptor, and accepting them.
#include "fecSocketInt.h"

#include "fecHostSocket.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <sys/uio.h>

namespace {

// Writes port in network byte order into the field that belongs to the address's family. An
// address of another family is left as it is.
void setPort(sockaddr_storage *a, uint16_t port)
{
   if (a->ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
   } else if (a->ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
   }
}

// Every family but AF_INET6 gets the IPv4 size. The result ends up in remoteLength, from which
// applyDscp and the send path derive the family again, so it has to be the exact structure size
// and not sizeof(sockaddr_storage).
socklen_t lengthOf(const sockaddr_storage *a)
{
   return a->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Needs remote and remoteLength filled in first, since the family comes from the length. A value
// of 0 is applied like any other; only a negative one (not set) leaves the descriptor alone.
void applyDscp(FECSocket *s, int fd)
{
   const int family = FECSocketGetAddrFamilyFromAddr(s->remoteLength);
   const int dscp = family == AF_INET ? s->dscpV4 : family == AF_INET6 ? s->dscpV6 : -1;
   if (dscp >= 0 && fd >= 0) {
      FECHost_SetDscpValue(s->host, fd, reinterpret_cast<sockaddr *>(&s->remote), family, dscp);
   }
}

void describePeer(const sockaddr_storage *a, socklen_t length, char *host, size_t hostSize,
                  char *port, size_t portSize)
{
   // Numeric output keeps this from waiting on a name server while the caller holds socket locks.
   if (getnameinfo(reinterpret_cast<const sockaddr *>(a), length, host,
                   static_cast<socklen_t>(hostSize), port, static_cast<socklen_t>(portSize),
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      snprintf(host, hostSize, "unknown");
      snprintf(port, portSize, "unknown");
   }
}

// Runs of datagrams from one peer come in as one message when the read batch holds them.
void askCoalescing(const FECSocket *s, int fd)
{
   if (FECRxBatch::CoalescingFits(s->options.maxLowLevelPacketSize)) {
      FECHostSocket_EnableCoalescing(fd);
   }
}

// Common end of the listen calls, entered with the lock held and fd and local already set. The
// watch may fire as soon as it is registered, but its callback takes the same lock first and so
// finds the state already PARENT.
int doListen(FECSocket *s, int family)
{
   s->refCount++; // the watch's
   askCoalescing(s, s->fd);
   FECHost_SetReadableCb(s->host, s->fd, s, FECSocketHostPassiveReadableCb);
   // Failure is only logged: the listener goes on working, with packetInfo left unset.
   if (FECHostSocket_SetOptPacketInfo(s->fd, family) != 0) {
      Log("%s: Could not set packet info socket option for family %d, error %d\n",
          "FECSocketDoListen", family, errno);
   } else {
      s->packetInfo = true;
   }
   FECSocketSetState(s, FEC_PARENT, "FECSocketDoListen");
   FECHostCreateOutboundSocket();
   return 0;
}

// Tries the addresses in order and keeps the first that binds; an address that fails has its
// descriptor closed before the next is tried. A portCount of 0 or 1 means exactly port, while 5000
// with a count of 3 covers 5000 to 5002.
int listenOn(FECSocket *s, const sockaddr_storage *addrs, int count, uint16_t port,
             uint32_t portCount)
{
   FECSocketLock(s);
   int result = -1;
   if (s->state != FEC_CLOSED) {
      s->socketErrno = EBADF;
      FECSocketUnlock(s);
      return -1;
   }
   for (int i = 0; i < count && s->fd < 0; i++) {
      // A copy, because setPort changes the address and the caller's array is const.
      sockaddr_storage a = addrs[i];
      const int fd = FECHostSocket_Create(a.ss_family, SOCK_DGRAM, IPPROTO_UDP, -1);
      if (fd < 0) {
         continue;
      }
      int bound;
      if (portCount > 1) {
         bound = FECHostSocket_BindInPortRange(fd, reinterpret_cast<sockaddr *>(&a), lengthOf(&a),
                                               port, portCount);
      } else {
         setPort(&a, port);
         bound = FECHostSocket_Bind(fd, reinterpret_cast<sockaddr *>(&a), lengthOf(&a));
      }
      if (bound != 0) {
         FECHostSocketClose(fd);
         continue;
      }
      s->fd = fd;
      s->ownsFd = true;
      socklen_t len = sizeof s->local.addr;
      // Reads back what was really bound; doListen takes the family for the packet info option
      // from it.
      FECHostSocket_GetLocalAddr(fd, reinterpret_cast<sockaddr *>(&s->local.addr), &len);
   }
   // Also reached with a count of 0. The errors of the single addresses are not kept, so the
   // caller sees EADDRNOTAVAIL for all of them.
   if (s->fd < 0) {
      Log("could not bind\n");
      s->socketErrno = EADDRNOTAVAIL;
   } else {
      result = doListen(s, s->local.addr.ss_family);
   }
   FECSocketUnlock(s);
   return result;
}

} // namespace

// The raw bytes, embedded zeros included, serve as the key, so two ports of one host are two
// peers. Insertion and lookup must use the same length for the same peer.
std::string FECSocketAddrKey(const struct sockaddr_storage *addr, socklen_t length)
{
   return std::string(reinterpret_cast<const char *>(addr), length);
}

int FECSocket_Connect(FECSocket *s, const struct sockaddr_storage *addrs, int count, uint16_t port,
                      int givenFd)
{
   FECSocketLock(s);
   if (s->state != FEC_CLOSED || s->listener) {
      s->socketErrno = EBADF;
      FECSocketUnlock(s);
      return -1;
   }
   int fd = -1;
   for (int i = 0; i < count && fd < 0; i++) {
      fd = FECHostSocket_Create(addrs[i].ss_family, SOCK_DGRAM, IPPROTO_UDP, givenFd);
      if (fd < 0) {
         continue;
      }
      // Runs at most once, as the loop ends with the first descriptor. A failure here gives up the
      // whole connect instead of trying the next address.
      if (!FECSocketChooseInitialSequenceNumbers(s)) {
         Log("%s: FECSocketChooseInitialSequenceNumbers failed\n", "FECSocketDoConnect");
         FECHostSocketClose(fd);
         s->socketErrno = ECONNABORTED;
         FECSocketUnlock(s);
         return -1;
      }
      s->remote = addrs[i];
      setPort(&s->remote, port);
      s->remoteLength = lengthOf(&s->remote);
   }
   if (fd < 0) {
      Log("%s: FECHostSocket_Create failed\n", "FECSocketDoConnect");
      s->socketErrno = ECONNABORTED;
      FECSocketUnlock(s);
      return -1;
   }
   s->fd = fd;
   s->ownsFd = true;
   applyDscp(s, fd);
   s->refCount++; // the watch's
   askCoalescing(s, fd);
   FECHost_SetReadableCb(s->host, fd, s, FECSocketHostActiveReadableCb);
   // The SYN takes up one sequence number: with iss 100, sndUna is 100 and sndNxt 101, and the
   // peer's acknowledgement of 101 covers it.
   s->sndUna = s->iss;
   s->sndNxt = FECSeq_Add(s->iss, 1);
   s->sndPeerHigh = s->iss;
   // All packet-number marks start level. Later packets are numbered from lastPacketNumber + 1,
   // and an echo beyond lastPacketNumber is refused as never sent.
   s->lastPacketNumber = s->highestAcked = s->highestReceived = s->initialPacketNumber;
   FECSocketCCBBR_Init(s);
   const double now = FECHost_GetTime();
   // This only queues the SYN on the socket's batch; FECSocketUnlock sends it, after the state and
   // the timers are in place. The result is not looked at, so a SYN that could not go out is
   // treated like a lost one.
   FECSocketEmitEmptyPacket(s, s->iss, 0, FEC_FLAG_SYN);
   FECSocketSetState(s, FEC_SYN_SENT, "FECSocketDoConnect");
   FECSocketSetReack(s, now, 50);
   // In milliseconds, the same as the lower limit of rtoMs, since there is no RTT sample yet.
   FECSocketSetRexmit(s, now, 1000);
   FECSocketInitializeLossHistory(s);
   FECSocketInitializePacketList(s);
   FECSocketUnlock(s);
   return 0;
}

int FECSocket_Listen(FECSocket *s, const struct sockaddr_storage *addrs, int count, uint16_t port)
{
   return listenOn(s, addrs, count, port, 1);
}

int FECSocket_ListenInPortRange(FECSocket *s, const struct sockaddr_storage *addrs, int count,
                                uint16_t port, uint32_t portCount)
{
   return listenOn(s, addrs, count, port, portCount);
}

// The socket takes over fd only once its local address has been read. When an earlier step fails,
// fd is not closed here and remains the caller's.
int FECSocket_ListenOnBoundSocket(FECSocket *s, int fd, int outboundFd)
{
   FECSocketLock(s);
   int result = -1;
   if (s->state != FEC_CLOSED) {
      s->socketErrno = EBADF;
   } else if (FECHostSocket_Specialise(fd) != 0) {
      s->socketErrno = EINVAL;
   } else {
      socklen_t len = sizeof s->local.addr;
      const int err =
          FECHostSocket_GetLocalAddr(fd, reinterpret_cast<sockaddr *>(&s->local.addr), &len);
      if (err != 0) {
         s->socketErrno = err;
      } else {
         s->fd = fd;
         s->ownsFd = true;
         result = doListen(s, s->local.addr.ss_family);
         if (outboundFd >= 0) {
            if (s->outboundFd >= 0) {
               FECHostSocketClose(outboundFd);
            } else if (FECHostSocket_Specialise(outboundFd) != 0) {
               FECHostSocketClose(outboundFd);
               s->socketErrno = EINVAL;
               result = -1;
            } else {
               s->outboundFd = outboundFd;
               Log("socket %d is using an additional UDP outbound socket\n", s->id);
            }
         }
      }
   }
   FECSocketUnlock(s);
   return result;
}

// Takes children from the front of the queue until one is still usable. With a closed child ahead
// of an established one, the first is given back and the second returned in the same call.
int FECSocket_Accept(FECSocket *s, FECSocket **child)
{
   FECSocketLock(s);
   *child = nullptr;
   int result = -1;
   if (s->state != FEC_PARENT) {
      s->socketErrno = EINVAL;
   } else if (s->acceptQueue.empty()) {
      s->socketErrno = EAGAIN;
   } else {
      // Stands if every queued child turns out to be gone; a usable child resets it to 0.
      s->socketErrno = ECONNABORTED;
      while (!s->acceptQueue.empty()) {
         FECSocket *c = s->acceptQueue.front();
         s->acceptQueue.erase(s->acceptQueue.begin());
         // The listener is locked before the child, as in the read path; taking the two locks the
         // other way round could deadlock.
         FECSocketLock(c);
         // In CLOSE_WAIT the peer has finished sending, but FECSocket_Recv still hands out what
         // arrived, so such a child is worth accepting.
         if (c->state == FEC_ESTABLISHED || c->state == FEC_CLOSE_WAIT) {
            *child = c; // with the queue's reference
            FECSocketUnlock(c);
            s->socketErrno = 0;
            result = 0;
            break;
         }
         // Unlocked first, because c must not be touched once its reference has been given back.
         FECSocketUnlock(c);
         FECSocket_Close(c); // gives back the queue's reference
      }
   }
   FECSocketUnlock(s);
   return result;
}

// Creates the pool on first use and returns the same one afterwards, or null if creation fails;
// *bufferBytes is set either way. The payload part is rounded down to a multiple of 16: a maximum
// packet size of 1400 gives 1371, rounded to 1360, plus the datagram overhead.
FECPacketPool *FECSocketReadPool(FECSocket *s, size_t *bufferBytes)
{
   *bufferBytes = ((s->options.maxLowLevelPacketSize - 29) & ~size_t{15}) + kFECDatagramOverhead;
   if (s->pool == nullptr) {
      s->pool = FECPacketPool_Create(*bufferBytes, 128);
   }
   return s->pool;
}

uint8_t *FECSocketAllocReadBuffer(FECSocket *s, size_t *size)
{
   FECPacketPool *pool = FECSocketReadPool(s, size);
   return pool != nullptr ? FECAllocPacket(pool, *size) : nullptr;
}

// Pool and batch are created on first use and kept for later reads. A null result means that
// either is missing, so callers test the result and not *pool.
FECRxBatch *FECSocketRxBatch(FECSocket *s, FECPacketPool **pool)
{
   size_t bufferBytes;
   *pool = FECSocketReadPool(s, &bufferBytes);
   if (*pool != nullptr && s->rx == nullptr) {
      s->rx.reset(new (std::nothrow) FECRxBatch(s->options.maxLowLevelPacketSize, bufferBytes));
   }
   return *pool != nullptr ? s->rx.get() : nullptr;
}

namespace {

// Counts only handshakes in progress; established and closed children in the map do not use up the
// limit. It walks the whole map, once for each SYN from an unknown sender.
int pendingChildren(const FECSocket *listener)
{
   int n = 0;
   for (const auto &entry : listener->children) {
      const int st = entry.second->state;
      n += st == FEC_LISTEN || st == FEC_SYN_RECEIVED;
   }
   return n;
}

// A SYN from a new peer: a child in SYN_RECEIVED that answers with SYN+ACK.
void newPeer(FECSocket *l, const FECMessageHeader *h, const sockaddr_storage *from,
             socklen_t fromLength, const FECLocalAddr *local)
{
   // Checked before anything is allocated, so a refused SYN costs no socket. No answer is sent,
   // and the peer's retransmitted SYN gets another chance.
   if (pendingChildren(l) >= kFECPendingChildrenMax) {
      LogThrottled(&l->pendingChildWarnings,
                   "%s: too many connections in handshake, dropping SYN\n",
                   "FECSocketHandleRecvFromNewPeer");
      return;
   }
   FECSocket *c = FECSocket_Create(l->host, false, 0, nullptr, 0, &l->options);
   if (c == nullptr) {
      Log("%s: FECSocketCreate failed\n", "FECSocketHandleRecvFromNewPeer");
      return;
   }
   FECSocketLock(c);
   // Datagrams for the child arrive in the listener's buffers and stay there: the child takes
   // its buffers from the listener's pool, which outlives it (the child holds the listener).
   size_t bufferBytes;
   c->pool = FECSocketReadPool(l, &bufferBytes);
   c->sharesPool = c->pool != nullptr;
   // The address the SYN was sent to; the send path passes it along with each datagram of this
   // child.
   c->local = *local;
   char host[NI_MAXHOST], port[NI_MAXSERV];
   describePeer(from, fromLength, host, sizeof host, port, sizeof port);
   Log("%s: create FECSocket %d for %s:%s\n", "FECSocketHandleRecvFromNewPeer", c->id, host, port);
   l->children[FECSocketAddrKey(from, fromLength)] = c; // the map holds the creator's reference
   // The child sends through the listener's descriptors. With ownsFd false, they stay the
   // listener's to close.
   c->fd = l->fd;
   c->outboundFd = l->outboundFd;
   c->ownsFd = false;
   c->remote = *from;
   c->remoteLength = fromLength;
   c->parent = l;
   // Pays for c->parent: the listener and its pool must stay alive as long as the child refers to
   // them.
   l->refCount++;
   c->dscpV4 = l->dscpV4;
   c->dscpV6 = l->dscpV6;
   FECSocketSetState(c, FEC_LISTEN, "FECSocketHandleRecvFromNewPeer");
   if (!FECSocketChooseInitialSequenceNumbers(c)) {
      Log("%s: FECSocketChooseInitialSequenceNumbers failed\n", "FECSocketHandleRecvFromNewPeer");
      FECSocketSetState(c, FEC_CLOSED, "FECSocketHandleRecvFromNewPeer");
      FECSocketUnlock(c);
      return;
   }
   c->irs = h->seq;
   // The peer's SYN takes one sequence number: with irs 500, every receive mark starts at 501,
   // which is also what the SYN+ACK acknowledges.
   const uint32_t next = FECSeq_Add(c->irs, 1);
   c->rcvNxt = c->rcvBase = c->rcvCutoff = c->rcvHigh = c->peerUna = c->readNxt = next;
   c->sndUna = c->sndPeerHigh = c->iss;
   c->sndNxt = FECSeq_Add(c->iss, 1);
   // The SYN+ACK echoes highestReceived, so this has to be set before the packet is built.
   c->firstReceived = c->highestReceived = h->packetNumber;
   c->lastPacketNumber = c->highestAcked = c->initialPacketNumber;
   // Both sides must understand the repair code, so the lower type wins: 1 here and 2 from the
   // peer gives 1.
   c->fecType = std::min(c->fecTypeSupported, h->fecType);
   if (h->fecType > c->fecTypeSupported) {
      Log("%s: Peer supports higher incompatible FEC type (%d), setting FEC type to %d",
          "FECSocketHandleRecvFromNewPeer", static_cast<int>(h->fecType),
          static_cast<int>(c->fecType));
   }
   FECSocketCCBBR_Init(c);
   applyDscp(c, FECSocketSendFd(c));
   const double now = FECHost_GetTime();
   // The header's acknowledgement delay is the time since newestRecvTime, and the probe measures
   // silence from lastRecvTime; both need a real starting time before the first packet is built.
   c->lastRecvTime = c->newestRecvTime = now;
   // Sent with iss and not sndNxt, because the SYN itself occupies that number.
   FECSocketEmitEmptyPacket(c, c->iss, c->rcvNxt, FEC_FLAG_SYN | FEC_FLAG_ACK);
   FECSocketSetState(c, FEC_SYN_RECEIVED, "FECSocketHandleRecvFromNewPeer");
   FECSocketSetReack(c, now, 50);
   FECSocketSetRexmit(c, now, 1000);
   FECSocketInitializeLossHistory(c);
   FECSocketInitializePacketList(c);
   FECSocketUnlock(c);
}

// One readiness of a listener: the child of the sender of the datagrams being delivered, locked
// from its first datagram on until a datagram of another sender, or the end of the readiness.
struct PassiveRead {
   FECSocket *listener;
   // Locked for as long as it is not null; finishChild unlocks and clears it.
   FECSocket *child;
   // True also when the lookup found nothing, so a run of datagrams from an unknown sender
   // searches the map once.
   bool looked;
   sockaddr_storage from; // the sender looked up
   socklen_t fromLength;
};

void finishChild(PassiveRead *r);

void deliverPassive(void *context, const FECRxBatch::Message &msg, uint8_t **buffer, size_t length)
{
   auto *r = static_cast<PassiveRead *>(context);
   FECSocket *l = r->listener;
   // Tested for each datagram, as a callback run for an earlier one may have closed the listener.
   // The lower length limit guarantees a full trailer and header before they are read.
   if (l->state != FEC_PARENT || length < kFECDatagramOverhead ||
       length > l->options.maxLowLevelPacketSize) {
      return;
   }
   // For senders A, A, B, both datagrams of A are handled under one lock of its child; B's arrival
   // finishes that child and causes a new lookup. The lengths are compared first, so memcmp covers
   // only valid address bytes.
   if (r->looked &&
       (msg.fromLength != r->fromLength || memcmp(&msg.from, &r->from, msg.fromLength) != 0)) {
      finishChild(r);
      r->looked = false;
   }
   if (!r->looked) {
      r->looked = true;
      r->from = msg.from;
      r->fromLength = msg.fromLength;
      auto it = l->children.find(FECSocketAddrKey(&msg.from, msg.fromLength));
      if (it != l->children.end()) {
         r->child = it->second;
         FECSocketLock(r->child);
         r->child->segmentEnd = 0;
      }
   }
   if (r->child != nullptr) {
      // Buffers the child keeps are later released into its own pool, so it may take this one only
      // if both sockets share the pool. Otherwise the datagram is dropped.
      if (r->child->pool == l->pool) {
         FECSocketSegmentArrives(r->child, buffer, length, FECSocketSegmentStart(r->child));
      }
      // A known sender never gets past here, so a repeated SYN goes to the existing child and does
      // not create a second one.
      return;
   }
   // Checked before the header is decoded; a datagram that fails is dropped without an answer.
   if (!FECMessageData_ValidateHMAC(&l->hmac, *buffer, length)) {
      return;
   }
   FECMessageHeader h;
   FECMessageHeader_Decode(*buffer + kFECTrailerBytes, kFECHeaderBytes, &h);
   // The order matters. A reset is never answered, or two endpoints could reset each other
   // endlessly. An acknowledgement, SYN+ACK included, belongs to no connection known here and
   // draws a reset. Only a SYN without either flag creates a child.
   if (h.flags & FEC_FLAG_RST) {
      // ignored
   } else if (h.flags & FEC_FLAG_ACK) {
      FECSocketSendRST(l->host, FECSocketSendFd(l), &h,
                       reinterpret_cast<const sockaddr *>(&msg.from), msg.fromLength);
   } else if (h.flags & FEC_FLAG_SYN) {
      FECLocalAddr local;
      FECDatagram_ReadPacketInfo(&msg.header, &local);
      newPeer(l, &h, &msg.from, msg.fromLength, &local);
      // The sender's next datagram may have a child now.
      r->looked = false;
   }
}

// The child sends what became sendable once, after the datagrams of its sender.
void finishChild(PassiveRead *r)
{
   FECSocket *c = r->child;
   if (c == nullptr) {
      return;
   }
   // The flag is cleared before sending. Ten datagrams from one peer thus lead to a single pass of
   // the send loop here, which also sends an acknowledgement that is due.
   if (c->sendAfterRead && c->state != FEC_CLOSED) {
      c->sendAfterRead = false;
      FECSocketSendPackets(c, FECHost_GetTime());
   }
   // Makes a second call harmless, such as the one at the end of a readiness whose last sender has
   // no child.
   r->child = nullptr;
   FECSocketUnlock(c);
}

} // namespace

// Keeps the listener locked for the whole readiness, while children are locked one at a time
// inside it.
void FECSocketHostPassiveReadableCb(void *data, int fd)
{
   auto *l = static_cast<FECSocket *>(data);
   FECSocketLock(l);
   FECPacketPool *pool;
   FECRxBatch *rx = FECSocketRxBatch(l, &pool);
   if (rx == nullptr) {
      Log("%s: cannot allocate read buffer", "FECSocketHostPassiveReadableCb");
   }
   PassiveRead r = {l, nullptr, false, {}, 0};
   // The budget bounds how long one busy listener occupies the host thread. The state is tested
   // again before each read because delivery can run callbacks that close the listener.
   for (int left = kFECReadBatch; rx != nullptr && left > 0 && l->state == FEC_PARENT;) {
      bool more = true;
      const int n = rx->Read(fd, pool, deliverPassive, &r, left, &more);
      if (n < 0 || !more) {
         break;
      }
      left -= n;
   }
   // Needed however the loop ended: the last sender's child is still locked and may have data to
   // send. It comes before the listener's own unlock.
   finishChild(&r);
   FECSocketUnlock(l);
}
