/*
 * The bytes of the Klc protocol: chunk headers (4 or 8 bytes plus extensions) that frame every
 * piece of a channel message, the control operations carried on channel 0, and the growable
 * receive buffer in which a message is collected. Integers on the wire are big-endian.
 *
 * Builders cannot fail (the allocator stops the process) and return newly allocated bytes that
 * the caller frees. Crackers never read past the lengths they are given: a header cut short is
 * "not complete" (true with complete false), a malformed one is false.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kKlcChunkFlagLast = 0x80;
constexpr uint8_t kKlcChunkFlagLongLength = 0x40;
constexpr uint8_t kKlcChunkFlagExtensions = 0x20;
constexpr uint8_t kKlcChunkFlagEmpty = 0x08;
constexpr uint8_t kKlcChunkFlagCtrl = 0x04;

constexpr uint8_t kKlcChunkExtChannelId = 1;
constexpr uint8_t kKlcChunkExtMpt = 2;
constexpr uint8_t kKlcChunkExtFlagValue = 0x80;
constexpr uint8_t kKlcChunkExtFlagLast = 0x40;

// Bounds of one chunk header: longer headers are malformed instead of waiting for ever.
constexpr uint32_t kKlcChunkMaxExtensions = 16;
constexpr uint32_t kKlcChunkMaxHeaderBytes = 4096;
// Largest chunk the u32 length field (length minus 1) can carry.
constexpr uint64_t kKlcChunkMaxDataBytes = 0xFFFFFFFFull;

enum KlcCtrlOpCode : uint8_t {
   KLC_CTRL_OP_ACK = 1,
   KLC_CTRL_OP_INIT = 2,
   KLC_CTRL_OP_INIT_ACK = 3,
   KLC_CTRL_OP_OPEN_CHAN = 4,
   KLC_CTRL_OP_OPEN_CHAN_ACK = 5,
   KLC_CTRL_OP_CLOSE_CHAN = 7,
   KLC_CTRL_OP_CLOSE_CHAN_ACK = 8,
   KLC_CTRL_OP_RTT = 9,
   KLC_CTRL_OP_RTT_ACK = 10,
   KLC_CTRL_OP_CLOSE_SESSION = 11,
};
constexpr uint8_t kKlcCtrlFlagData = 0x80;

enum KlcInitExtType : uint16_t {
   KLC_INIT_EXT_VERSION = 1,
   KLC_INIT_EXT_PROBE = 2,
   KLC_INIT_EXT_SWITCH_POLICY = 3,
   KLC_INIT_EXT_MPT_VERSION = 4,
};
constexpr uint16_t kKlcInitExtFlagData = 0x8000;
constexpr uint16_t kKlcProtocolMajor = 3;
constexpr uint16_t kKlcProtocolMinor = 0;

// Capability word bits of INIT and INIT_ACK.
constexpr uint32_t kKlcCapPauseResume = 0x01000000;
constexpr uint32_t kKlcCapCloseSeq = 0x02000000;
constexpr uint32_t kKlcCapReconnectToken = 0x04000000;
constexpr uint32_t kKlcCapPluginReconnectTokenDisable = 0x08000000;
constexpr uint32_t kKlcCapHeartbeats = 0x10000000;
constexpr uint32_t kKlcCapReceiveWindow = 0x20000000;
constexpr uint32_t kKlcCapChannelResync = 0x40000000;
constexpr uint32_t kKlcCapConcurrentTransports = 0x80000000;

// Open status and close reasons as they travel.
enum : uint32_t {
   kKlcWireOpenSuccess = 0,
   kKlcWireOpenRejected = 1,
   kKlcWireOpenTimedOut = 2,
   kKlcWireOpenClosed = 3
};
enum : uint32_t { kKlcWireCloseNormal = 0, kKlcWireCloseRejected = 1, kKlcWireCloseError = 2 };

// The name marker of a proxy forwarder's OPEN_CHAN: '{', u32 0, u64 proxy tag, '}'.
constexpr uint32_t kKlcNameMarkerBytes = 14;
constexpr uint32_t kKlcMaxChannelName = 255;
constexpr uint32_t kKlcMaxMarkedChannelName = kKlcMaxChannelName - kKlcNameMarkerBytes;

// Multi-path sequence pair of the MPT extension.
struct KlcMptPair {
   uint16_t ackSeq;
   uint16_t seq;
};

// ---- Chunk headers ----

struct KlcChunkBuild {
   uint64_t bytesLeft; // of the message after this chunk
   uint32_t chunkLen;  // data bytes of this chunk
   uint32_t headerLen;
};

// The header of the next chunk of a message with toSend bytes left, at most maxChunk long
// (and at most kKlcChunkMaxDataBytes).
uint8_t *KlcBuildChunkHeader(uint32_t channelId, bool ctrl, uint64_t toSend, uint64_t maxChunk,
                             const KlcMptPair *mpt, KlcChunkBuild *out);

struct KlcChunkCrack {
   bool complete;
   bool hasMpt;
   KlcMptPair mpt;
   uint32_t channelId;
   uint8_t flags;
   uint32_t headerLen;   // fixed header plus extensions
   uint32_t dataLen;     // 0 for an empty chunk
   const uint8_t *data;  // first data byte within the new bytes, or null
   uint32_t dataPresent; // data bytes present in the new bytes
   uint32_t newConsumed; // new bytes taken by the header
};

// Cracks a header that may start in kept (bytes held back from earlier reads, fewer than the
// header) and continue in in. False for a malformed header.
bool KlcCrackChunkHeader(const uint8_t *kept, uint32_t keptLen, const uint8_t *in, uint32_t inLen,
                         KlcChunkCrack *out);

struct KlcParsedChunkHeader {
   uint32_t channelId;
   uint8_t flags;
   uint32_t headerLen;
   uint32_t dataLen;
   uint8_t hasMpt;
   uint16_t seq;
   uint16_t ackSeq;
};

// The cracker without kept bytes; not complete leaves the record zeroed.
bool KlcParseChunkHeader(const uint8_t *bytes, uint32_t count, uint32_t *consumed,
                         KlcParsedChunkHeader *header, bool *complete);

// ---- Control operations ----

struct KlcCtrlOp {
   uint8_t op;
   uint8_t flags;
   uint16_t value;      // without the data flag
   uint32_t dataLen;    // with the data flag
   const uint8_t *data; // byte 4 on, with the data flag
};

bool KlcCrackCtrlOpHeader(const char *instanceName, const uint8_t *msg, uint64_t len,
                          KlcCtrlOp *out);

struct KlcInitExt {
   uint16_t type;
   uint16_t flags;
   uint32_t value; // the parameter, or the data length with kKlcInitExtFlagData
   const uint8_t *data;
};

// Reads one INIT extension at *cursor, advancing it and lowering *remaining.
bool KlcCrackCtrlOpInitExtension(const char *instanceName, const uint8_t **cursor,
                                 uint32_t *remaining, KlcInitExt *out);

// The 40 bytes of the switch-policy extension (values already converted to integers).
struct KlcSwitchPolicyWire {
   uint32_t switchPeriodMs;
   uint32_t tolmToTcpBandwidthKbps;
   uint32_t tolmToTcpPacketLossPct;
   uint32_t tolmToTcpRttMs;
   uint32_t tolmToTcpRttVariancePct;
   uint32_t tcpToTolmBandwidthKbps;
   uint32_t tcpToTolmRttVariancePct;
   uint32_t tcpToTolmRttMs;
   uint16_t tolmToTcpThresholdCount;
   uint16_t tcpToTolmThresholdCount;
   uint8_t reserved;
   uint8_t switchingAlwaysEnabled;
   uint16_t maxSwitches;
};
constexpr uint32_t kKlcSwitchPolicyWireBytes = 40;
void KlcWriteSwitchPolicy(uint8_t *dst, const KlcSwitchPolicyWire &policy);
void KlcReadSwitchPolicy(const uint8_t *src, KlcSwitchPolicyWire *policy);

// What a side offers in its INIT: the eight feature flags of the capability word.
struct KlcLocalFeatures {
   bool pauseResume;
   bool closeSeq;
   bool reconnectToken;
   bool pluginReconnectTokenDisable;
   bool heartbeats;
   bool receiveWindow;
   bool channelResync;
   bool concurrentTransports;
};
uint32_t KlcBuildInitCapabilities(const KlcLocalFeatures &features);
uint32_t KlcBuildInitCapabilitiesResponse(const KlcLocalFeatures &features, uint32_t peerCaps);

struct KlcInitBuildArgs {
   uint8_t op;    // KLC_CTRL_OP_INIT or KLC_CTRL_OP_INIT_ACK
   uint32_t caps; // the capability word to send
   bool channelResync;
   uint8_t mptVersion;
   const KlcSwitchPolicyWire *policy; // for an INIT_ACK with concurrent transports; null: unread
};
// 60 bytes, plus 8 with channel resync, plus 48 for an INIT_ACK whose word has bit 31.
uint8_t *KlcBuildInitOp(const KlcInitBuildArgs &args, size_t *size);

uint8_t *KlcBuildCtrlOpAckRecv(uint16_t ackedMinusOne, size_t *size);
// nameLen at most 255, or 241 with a marker (the opener refuses longer names).
uint8_t *KlcBuildOpenChanOp(const char *name, uint32_t nameLen, uint32_t channelId,
                            uint32_t priorityWord, uint32_t timeout, uint32_t flags,
                            bool withMarker, uint64_t proxyTag, const void *initialData,
                            uint32_t initialDataLen, size_t *size);
uint8_t *KlcBuildOpenChanAckOp(uint32_t channelId, uint32_t status, const void *data,
                               uint32_t dataLen, size_t *size);
uint8_t *KlcBuildCloseChanOp(uint32_t channelId, uint32_t reason, size_t *size);
uint8_t *KlcBuildCloseChanAckOp(uint32_t channelId, uint32_t reason, size_t *size);
uint8_t *KlcBuildCloseSessionOp(uint32_t reason, uint16_t reserved, size_t *size);
uint8_t *KlcBuildRTT(size_t *size);
uint8_t *KlcBuildRTTAck(size_t *size);

// ---- Receive buffers ----

constexpr uint32_t kKlcRecvBufMagic = 0xC7799C77;

// Header of a receive buffer; the payload follows it directly.
struct KlcRecvBuf {
   uint32_t magic;
   KlcRecvBuf *next; // list links, the buffer itself when unlinked
   KlcRecvBuf *prev;
   uint32_t inUse;
   uint64_t recvLen;
   uint64_t len;
};

inline uint8_t *KlcRecvBufData(KlcRecvBuf *buf)
{
   return reinterpret_cast<uint8_t *>(buf + 1);
}
inline KlcRecvBuf *KlcRecvBufFromData(void *data)
{
   return reinterpret_cast<KlcRecvBuf *>(data) - 1;
}

KlcRecvBuf *KlcGetRecvBuf(uint64_t capacity);
// Appends count bytes, growing to 2 x (recvLen + count) when they do not fit.
KlcRecvBuf *KlcAppendRecvBuf(KlcRecvBuf *buf, const void *bytes, uint64_t count);
// Grows the capacity to at least capacity (the buffer may move).
KlcRecvBuf *KlcReserveRecvBuf(KlcRecvBuf *buf, uint64_t capacity);
void KlcReleaseRecvBuf(KlcRecvBuf *buf);
bool KlcIsValidRecvBuf(const KlcRecvBuf *buf);
// The buffers handed to users (onRecv) until they give them back: a pointer that comes back is
// looked up here, never read, so a foreign or stale pointer is refused safely.
void KlcTrackRecvBuf(KlcRecvBuf *buf);
// True when buf was handed out (it is forgotten).
bool KlcUntrackRecvBuf(KlcRecvBuf *buf);

// ---- Big-endian helpers ----

inline void KlcPut16(uint8_t *p, uint16_t v)
{
   p[0] = static_cast<uint8_t>(v >> 8);
   p[1] = static_cast<uint8_t>(v);
}
inline void KlcPut32(uint8_t *p, uint32_t v)
{
   KlcPut16(p, static_cast<uint16_t>(v >> 16));
   KlcPut16(p + 2, static_cast<uint16_t>(v));
}
inline void KlcPut64(uint8_t *p, uint64_t v)
{
   KlcPut32(p, static_cast<uint32_t>(v >> 32));
   KlcPut32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t KlcGet16(const uint8_t *p)
{
   return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t KlcGet32(const uint8_t *p)
{
   return (static_cast<uint32_t>(KlcGet16(p)) << 16) | KlcGet16(p + 2);
}
inline uint64_t KlcGet64(const uint8_t *p)
{
   return (static_cast<uint64_t>(KlcGet32(p)) << 32) | KlcGet32(p + 4);
}
