// Inside of FECSocket: the object shared by the state machine, the data path, the packet list and
// the congestion controller. Everything here runs under the socket's lock.
#pragma once

#include "fecDatagram.h"
#include "fecHost.h"
#include "fecMessageHeader.h"
#include "fecMessageHmac.h"
#include "fecPacket.h"
#include "fecRecvMatrix.h"
#include "fecRxBatch.h"
#include "fecSendMatrix.h"
#include "fecSocket.h"
#include "fecTxBatch.h"
#include "windowedFilter.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct MXUserRecLock;

constexpr int kFECPacketListSlots = 2048;
constexpr size_t kFECReadQueueLimitBytes = 1048576;
constexpr int kFECAcceptQueueMax = 100;
// Children of a listener that have not finished their handshake.
constexpr int kFECPendingChildrenMax = 256;
// Messages read per readiness callback before the host serves other descriptors (a coalesced
// message carries a run of datagrams).
constexpr int kFECReadBatch = 10;
// Delay before datagrams that the kernel would not take are offered again.
constexpr double kFECTxRetryS = 0.0005;
constexpr uint32_t kFECTypeSupported = FEC_RULE_BYTES;

// A sent data or repair datagram.
struct FECPacketRecord {
   bool used = false;
   double sendTime = 0;
   uint32_t bytesTotal = 0;
   uint32_t packetNumber = 0;
   bool acked = false;
   bool softAcked = false;
   bool appLimited = false;
   bool cwndLimited = false;
   bool reordering = false;
   double firstSentTime = 0;
   double deliveredTime = 0;
   uint32_t peerRecvCount = 0;
   uint32_t deliveredBytes = 0;
   uint32_t deliveredPacketNumber = 0;
   bool hasDelivered = false;
};

struct FECBandwidthSample {
   bool valid = false;
   uint32_t priorDelivered = 0;
   uint32_t acked = 0;
   uint32_t packets = 0;
   uint32_t bytes = 0;
   double interval = 0;
   double deliveryRate = 0;
   double sendRate = 0;
   double rtt = 0;
   bool appLimited = false;
   bool cwndLimited = false;
   bool reordering = false;
   bool unexpectedLoss = false;
};

struct FECPacketList {
   std::vector<FECPacketRecord> slots;
   uint32_t inflightStart = 0;
   uint32_t oldest = 0;
   int inflight = 0;
   int pendingLost = 0;
   uint32_t bytesSent = 0;
   double refFirstSent = 0;
   double refDelivered = 0;
   uint32_t refRecvCount = 0;
   uint32_t refBytes = 0;
   uint32_t refPacketNumber = 0;
   bool refHasPacket = false;
   bool appLimited = false;
   uint32_t appLimitedUntil = 0;
   bool cwndLimited = false;
   uint32_t cwndLimitedUntil = 0;
   bool reorderActive = false;
   uint32_t reorderEnd = 0;
   int reorderDelivered = 0;
   int reorderExtra = 0;
   double lastReordering = -1e9;
   // Totals for the statistics log.
   uint64_t countedDelivered = 0;
   uint64_t countedLost = 0;
};

struct FECLossHistory {
   double lost = 1.0;
   double delivered = 9.0;
   double lastDecay = 0;
};

// The congestion controller behind its operations table.
struct FECCongestionOps {
   void (*onAck)(FECSocket *s, int acked, int lost, const FECMessageHeader *h,
                 const FECBandwidthSample *sample, double now);
   void (*onLossTimeout)(FECSocket *s, double now);
   bool (*onIdle)(FECSocket *s, double now);
   int (*getCwnd)(FECSocket *s);
   double (*getPacingRate)(FECSocket *s);
   int (*getSsthresh)(FECSocket *s);
   void (*print)(FECSocket *s);
   void (*onRttSample)(FECSocket *s, double rtt, double now);
   void (*onAppLimited)(FECSocket *s);
   void (*onReordering)(FECSocket *s, double now);
   void (*onPacketSent)(FECSocket *s, uint32_t bytes, double now, double deliveredTime);
   void (*destroy)(FECSocket *s);
};

// A listener's place in the host's listener ring.
struct FECListenerLink {
   FECHostRingLink link;
   FECSocket *owner;
};

struct FECTimer {
   bool scheduled = false;
   double due = 0;
   double interval = 0;
};

struct FECSocket {
   MXUserRecLock *lock = nullptr;
   // Nesting of FECSocketLock; the outermost FECSocketUnlock flushes tx.
   int lockDepth = 0;
   // Changed under the socket's lock, and by children and timers of other sockets without it.
   std::atomic<int> refCount{0};
   int socketErrno = 0;
   uint32_t id = 0;
   int state = FEC_CLOSED;
   int prevState = FEC_UNINITIALIZED;
   uint32_t fecTypeSupported = kFECTypeSupported;
   uint32_t fecType = kFECTypeSupported;
   FECSocketOptionsStatic options = {};
   bool listener = false;

   // Sequence state (22-bit).
   uint32_t iss = 0, irs = 0, sndUna = 0, sndNxt = 0, sndPeerHigh = 0;
   uint32_t rcvNxt = 0, rcvHigh = 0, rcvBase = 0, rcvCutoff = 0, peerUna = 0, readNxt = 0;
   uint32_t finPoint = 0;
   bool finQueued = false;
   uint32_t peerFinPoint = 0;
   bool peerFinSeen = false;

   // Packet numbers (32-bit).
   uint32_t initialPacketNumber = 0;
   uint32_t lastPacketNumber = 0;
   uint32_t highestAcked = 0;
   uint32_t highestReceived = 0;
   uint32_t firstReceived = 0;
   uint64_t receivedBitmap = 0;
   uint32_t recvCount = 0;
   uint32_t peerRecvCount = 0;

   bool readShut = false, writeShut = false;

   FECSocketCb stateChangeCb = nullptr, readableCb = nullptr, writeableCb = nullptr,
               acceptableCb = nullptr, shutdownCb = nullptr;
   void *cbData = nullptr;

   FECTimer rexmit, reack, timeWait, keepalive, stats, txRetry;
   // Armed while data is unacknowledged or held back by the peer's window of 0: fires when
   // nothing arrived for the probe delay.
   FECTimer probe;
   int probeBackoff = 0;
   // Armed when the owner closes a socket that is not CLOSED yet: it never falls due, and closes
   // the socket as its host stops (nothing else would once the host's timers stop).
   FECTimer hostStop;
   bool sendScheduled = false;
   int rexmitCount = 0;
   int statsPeriodS = 60;

   double srtt = 0, rttvar = 0;
   int srttMs = 100, rttvarMs = 25, rtoMs = 1000;
   bool haveRtt = false;
   double lastRecvTime = 0;
   double newestRecvTime = 0;
   // The clock as the processing of the current read's latest datagram ended, when that one
   // carried data (0 otherwise).
   double segmentEnd = 0;

   double pacingRate = 20;
   double pacingCredit = 3.0;
   double lastRefill = 0;
   double extraAllowance = 3;
   int windowCap = 2;
   double perPacketTime = 0;
   bool havePerPacketTime = false;
   uint32_t peerWindow = 1;

   bool ackPending = false, ackNow = false, sendAfterRead = false;
   // Datagrams found lost and not yet answered by a repair.
   int repairDebt = 0;

   // Read queue of decoded packet buffers.
   uint8_t *readHead = nullptr;
   uint8_t *readTail = nullptr;
   size_t readBytes = 0;
   size_t readLimit = 0;

   uint64_t sentEmpty = 0, sentData = 0, sentRepair = 0, sentRepairTimeout = 0;
   uint64_t recvEmpty = 0, recvData = 0, recvRepair = 0;
   uint64_t recvDataInnovative = 0; // data packets that were not already rebuilt

   FECHost *host = nullptr;
   // Datagrams on their way out, and the buffers the next read goes into.
   std::unique_ptr<FECTxBatch> tx;
   std::unique_ptr<FECRxBatch> rx;
   int fd = -1;
   int outboundFd = -1;
   bool ownsFd = false;
   struct sockaddr_storage remote = {};
   socklen_t remoteLength = 0;
   FECLocalAddr local = {};
   bool packetInfo = false;

   // Listener: children by peer address, accept queue; child: its listener.
   std::map<std::string, FECSocket *> children;
   std::vector<FECSocket *> acceptQueue;
   FECSocket *parent = nullptr;
   uint32_t pendingChildWarnings = 0;

   uint32_t connectionId = 0;
   FECHmacState hmac;

   FECSendMatrix *sendMatrix = nullptr;
   FECRecvMatrix *recvMatrix = nullptr;
   FECPacketPool *pool = nullptr;
   bool sharesPool = false; // a child's pool is its listener's

   FECPacketList packets;
   FECLossHistory loss;
   const FECCongestionOps *cc = nullptr;
   void *ccState = nullptr;

   int dscpV4 = -1, dscpV6 = -1;

   // The previous segment's fields.
   FECMessageHeader prev = {};
   bool havePrev = false;
   bool peerSynced = true;

   FECListenerLink ring = {};
   uint32_t badAckLogCount = 0;
   uint32_t seqLogCount = 0;
};

// Lock and temporary reference; FECSocketUnlock hands the datagrams queued meanwhile to the kernel
// as it gives up the outermost hold, and destroys the socket with its last reference.
void FECSocketLock(FECSocket *s);
bool FECSocketTryLock(FECSocket *s);
void FECSocketUnlock(FECSocket *s);
void FECSocketAddRef(FECSocket *s);
// Drops a reference the caller holds without the lock dance (the lock is held).
void FECSocketDropRef(FECSocket *s);

void FECSocketSetState(FECSocket *s, int state, const char *reason);
void FECSocketRSTClose(FECSocket *s, const char *reason);
bool FECSocketChooseInitialSequenceNumbers(FECSocket *s);
int FECSocketGetAddrFamilyFromAddr(socklen_t length);
int FECSocketSendFd(const FECSocket *s);

// Timers (host times in seconds, intervals in milliseconds).
void FECSocketSetRexmit(FECSocket *s, double now, double ms);
void FECSocketSetReack(FECSocket *s, double now, double ms);
void FECSocketSetTimeWait(FECSocket *s, double now, double ms);
void FECSocketSetKeepalive(FECSocket *s, double due);
void FECSocketScheduleSend(FECSocket *s, double due);
void FECSocketSetProbe(FECSocket *s, double due);
void FECSocketCancelTimers(FECSocket *s);
// Puts timer t on the host at due (with a reference), or moves it earlier.
void FECSocketArmTimer(FECSocket *s, FECTimer *t, FECHostTimerCb cb, double due);
// Start of a timer callback: takes the lock (FECSocketUnlock follows in every case), gives back
// the entry's reference; true when the timer is due and the socket not CLOSED.
bool FECSocketTimerStart(FECSocket *s, FECTimer *t, FECHostTimerCb cb, double now);

// Datagrams out.
bool FECSocketEmitEmptyPacket(FECSocket *s, uint32_t seq, uint32_t ack, uint32_t flags);
void FECSocketSendRST(FECHost *host, int fd, const FECMessageHeader *to, const sockaddr *addr,
                      socklen_t length);
void FECSocketSendResetReply(FECSocket *s, const FECMessageHeader *h);

// Segment processing (the datagram is in buffer, length bytes).
void FECSocketSegmentArrives(FECSocket *s, uint8_t **buffer, size_t length, double now);
// When the next datagram of the current read starts: as the datagram before it ended, when that
// one carried data (segment processing read the clock then), else the clock now.
double FECSocketSegmentStart(FECSocket *s);
void FECSocketSegmentArrivesSynchronized(FECSocket *s, const FECMessageHeader *h, uint8_t **buffer,
                                         size_t length, double now);
bool FECSocketCheckSegmentSeq(FECSocket *s, uint32_t seq, uint32_t count);
void FECSocketCheckFIN(FECSocket *s, const FECMessageHeader *h, double now);
void FECSocketHostActiveReadableCb(void *data, int fd);
void FECSocketHostPassiveReadableCb(void *data, int fd);
// A buffer of the socket's pool, of the rounded datagram size (*size); null when memory runs out.
uint8_t *FECSocketAllocReadBuffer(FECSocket *s, size_t *size);
// The socket's packet pool (created on first use) and its buffer size; null when memory runs out.
FECPacketPool *FECSocketReadPool(FECSocket *s, size_t *bufferBytes);
// The socket's read batch over its pool (created on first use); null when memory runs out.
FECRxBatch *FECSocketRxBatch(FECSocket *s, FECPacketPool **pool);
// Sends what tx holds; when the kernel would not take all of it, the rest is offered again
// shortly.
void FECSocketFlushTx(FECSocket *s);
// A key for child maps: the bytes of the peer's address.
std::string FECSocketAddrKey(const struct sockaddr_storage *addr, socklen_t length);

// Data path.
void FECSocketSendPackets(FECSocket *s, double now);
bool FECSocketSendDataOrAck(FECSocket *s, double now);
// One repair packet over every unacknowledged packet, within cwnd; false when none went out.
bool FECSocketSendRepairPacket(FECSocket *s, double now);
// The probe timer's work: when data is still unacknowledged and nothing arrived for the probe
// delay, one repair packet goes out whatever the window (it draws an acknowledgement, and fills a
// hole), and the delay doubles up to the acknowledgement delay until an acknowledgement advances.
// When the peer's window of 0 holds back unsent data with nothing in flight, the next data packet
// goes out past it instead (the peer answers it with its window); behind a window of 0 the delay
// doubles up to half the retransmit timeout, and only an acknowledgement that opens the window
// ends the doubling.
void FECSocketProbe(FECSocket *s, double now);
bool FECSocketTrySendFin(FECSocket *s, double now);
bool FECSocketHaveUnsentData(FECSocket *s);
double FECSocketAckDelayMs(const FECSocket *s);
void FECSocketEmptyReadQueue(FECSocket *s);
void FECSocketUpdateRtt(FECSocket *s, double sample);

// Packet list and loss history.
void FECSocketInitializePacketList(FECSocket *s);
void FECSocketFreePacketList(FECSocket *s);
void FECSocketNotePacketSent(FECSocket *s, uint32_t bytes, double now);
void FECSocketOnAck(FECSocket *s, const FECMessageHeader *h, int *acked, int *lost, double *rtt,
                    FECBandwidthSample *sample, double now);
int FECSocketOnRTO(FECSocket *s, double now);
void FECSocketPacketListNoteAppLimited(FECSocket *s);
void FECSocketPacketListNoteCwndLimited(FECSocket *s);
void FECSocketPacketListNoteReordering(FECSocket *s, double now);
void FECSocketInitializeLossHistory(FECSocket *s);
void FECSocketLossHistoryOnAck(FECSocket *s, int delivered, int lost, double now);
double FECSocketGetLossEstimate(const FECSocket *s);
bool FECSocketIsUnexpectedLoss(int packets, int delivered, double lossRate);
// Diagnostics. One line: "title: (invalid bw sample)", or the packet numbers (modulo 4096), the
// interval in ms, the send and delivery rates in kbit/s and the sample's flags.
void FECBandwidthSample_Print(const char *title, const FECBandwidthSample *sample);
// One line per slot from the oldest kept record to the last packet sent: slot, packets in
// flight, packet number (modulo 4096), byte total, age in ms at now and the record's flags, or
// "NULL" for a slot that holds no record of that packet.
void FECSocketPrintPacketList(FECSocket *s, double now);
void FECSocketStatsCb(void *data);

// Congestion control.
// The BBR-style controller in place of the socket's current one; connecting and a listener's
// SYN handling install it.
void FECSocketCCBBR_Init(FECSocket *s);
// The loss-based controller in place of the socket's current one (under the socket's lock).
// Nothing selects it on its own: whoever wants it installs it once the connection started.
void FECSocketCCOrig_Init(FECSocket *s);
int FECSocketCwnd(FECSocket *s);
