// Klc chunk headers, control operations and receive buffers.

#include "klcWire.h"

#include "klcLog.h"
#include "klcPooled.h"
#include "util.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

constexpr uint32_t kShortFormMax = 65536;
constexpr size_t kInitBaseBytes = 60;
constexpr size_t kInitMptExtBytes = 8;
constexpr size_t kInitPolicyExtBytes = 8 + kKlcSwitchPolicyWireBytes;
constexpr size_t kOpenChanFixedBytes = 28;
constexpr size_t kOpenChanAckFixedBytes = 16;
constexpr size_t kCloseChanBytes = 12;
constexpr size_t kCloseSessionBytes = 10;

// The kept bytes and the new bytes read as one sequence.
struct Joined {
   const uint8_t *kept;
   uint32_t keptLen;
   const uint8_t *in;
   uint32_t inLen;

   uint64_t size() const { return static_cast<uint64_t>(keptLen) + inLen; }
   uint8_t at(uint64_t i) const { return i < keptLen ? kept[i] : in[i - keptLen]; }
   uint16_t be16(uint64_t i) const { return static_cast<uint16_t>((at(i) << 8) | at(i + 1)); }
   uint32_t be32(uint64_t i) const { return (static_cast<uint32_t>(be16(i)) << 16) | be16(i + 2); }
};

/* Zeroed wire bytes for free(): malloc and memset, which take the allocator's per-thread cache
 * for the small blocks of every message (calloc does not). */
uint8_t *zeroedBytes(size_t size)
{
   auto *buf = static_cast<uint8_t *>(UtilSafeMalloc0(size));
   memset(buf, 0, size);
   return buf;
}

uint8_t *allocOp(size_t size, uint8_t op, uint8_t flags, uint16_t value)
{
   uint8_t *buf = zeroedBytes(size);
   buf[0] = op;
   buf[1] = flags;
   KlcPut16(buf + 2, value);
   return buf;
}

uint8_t *writeInitExt(uint8_t *p, uint16_t type, uint16_t flags, uint32_t value)
{
   KlcPut16(p, type);
   KlcPut16(p + 2, flags);
   KlcPut32(p + 4, value);
   return p + 8;
}

uint8_t *buildCloseChan(uint8_t op, uint32_t channelId, uint32_t reason, size_t *size)
{
   *size = kCloseChanBytes;
   uint8_t *buf = allocOp(kCloseChanBytes, op, kKlcCtrlFlagData, 8);
   KlcPut32(buf + 4, channelId);
   KlcPut32(buf + 8, reason);
   return buf;
}

} // namespace

uint8_t *KlcBuildChunkHeader(uint32_t channelId, bool ctrl, uint64_t toSend, uint64_t maxChunk,
                             const KlcMptPair *mpt, KlcChunkBuild *out)
{
   uint64_t len = std::min({toSend, maxChunk, kKlcChunkMaxDataBytes});
   out->bytesLeft = toSend - len;
   out->chunkLen = static_cast<uint32_t>(len);

   uint8_t flags = ctrl ? kKlcChunkFlagCtrl : 0;
   bool idExt = channelId >= 256;
   uint32_t extBytes = (idExt ? 8 : 0) + (mpt != nullptr ? 8 : 0);
   if (extBytes != 0) {
      flags |= kKlcChunkFlagExtensions;
   }
   bool longForm = len > kShortFormMax;
   uint32_t fixed = longForm ? 8 : 4;
   if (longForm) {
      flags |= kKlcChunkFlagLongLength;
   } else if (len == 0) {
      flags |= kKlcChunkFlagEmpty;
   }
   if (out->bytesLeft == 0) {
      flags |= kKlcChunkFlagLast;
   }
   out->headerLen = fixed + extBytes;

   uint8_t *buf = zeroedBytes(out->headerLen);
   buf[0] = idExt ? 0 : static_cast<uint8_t>(channelId);
   buf[1] = flags;
   if (longForm) {
      KlcPut32(buf + 4, static_cast<uint32_t>(len - 1));
   } else if (len != 0) {
      KlcPut16(buf + 2, static_cast<uint16_t>(len - 1));
   }
   uint8_t *p = buf + fixed;
   uint8_t *lastFlags = nullptr;
   if (idExt) {
      p[0] = kKlcChunkExtChannelId;
      p[1] = kKlcChunkExtFlagValue;
      KlcPut16(p + 2, 3);
      KlcPut32(p + 4, channelId);
      lastFlags = p + 1;
      p += 8;
   }
   if (mpt != nullptr) {
      p[0] = kKlcChunkExtMpt;
      p[1] = kKlcChunkExtFlagValue;
      KlcPut16(p + 2, 3);
      KlcPut16(p + 4, mpt->ackSeq);
      KlcPut16(p + 6, mpt->seq);
      lastFlags = p + 1;
   }
   if (lastFlags != nullptr) {
      *lastFlags = kKlcChunkExtFlagValue | kKlcChunkExtFlagLast;
   }
   KLC_PKTTRACE("%s: Channel %u flags %x chunkLen %u headerLen %u remaining %u seq %u ackSeq %u\n",
                __func__, channelId, flags, out->chunkLen, out->headerLen,
                static_cast<uint32_t>(out->bytesLeft), mpt != nullptr ? mpt->seq : 0,
                mpt != nullptr ? mpt->ackSeq : 0);
   return buf;
}

bool KlcCrackChunkHeader(const uint8_t *kept, uint32_t keptLen, const uint8_t *in, uint32_t inLen,
                         KlcChunkCrack *out)
{
   *out = {};
   const Joined j{kept, keptLen, in, inLen};
   const uint64_t total = j.size();
   if (total < 4) {
      return true;
   }
   uint8_t flags = j.at(1);
   uint32_t channelId = j.at(0);
   uint64_t pos = (flags & kKlcChunkFlagLongLength) != 0 ? 8 : 4;
   if (total < pos) {
      return true;
   }
   bool hasMpt = false;
   KlcMptPair mpt{};
   if ((flags & kKlcChunkFlagExtensions) != 0) {
      for (uint32_t n = 0;; n++) {
         if (n == kKlcChunkMaxExtensions || pos + 4 > kKlcChunkMaxHeaderBytes) {
            return false;
         }
         if (pos + 4 > total) {
            return true;
         }
         uint8_t type = j.at(pos);
         uint8_t extFlags = j.at(pos + 1);
         uint32_t valueLen = static_cast<uint32_t>(j.be16(pos + 2)) + 1;
         bool hasValue = (extFlags & kKlcChunkExtFlagValue) != 0;
         uint64_t end = pos + 4 + (hasValue ? valueLen : 0);
         if (type == kKlcChunkExtChannelId || type == kKlcChunkExtMpt) {
            if (!hasValue || valueLen < 4) {
               return false;
            }
         }
         if (end > kKlcChunkMaxHeaderBytes) {
            return false;
         }
         if (end > total) {
            return true;
         }
         if (type == kKlcChunkExtChannelId) {
            channelId = j.be32(pos + 4);
         } else if (type == kKlcChunkExtMpt) {
            hasMpt = true;
            mpt.ackSeq = j.be16(pos + 4);
            mpt.seq = j.be16(pos + 6);
         }
         pos = end;
         if ((extFlags & kKlcChunkExtFlagLast) != 0) {
            break;
         }
      }
   }
   uint32_t dataLen;
   if ((flags & kKlcChunkFlagLongLength) != 0) {
      uint32_t field = j.be32(4);
      if (field == 0xFFFFFFFFu) {
         return false; // one more than a u32 can count
      }
      dataLen = field + 1;
   } else if ((flags & kKlcChunkFlagEmpty) != 0) {
      dataLen = 0;
   } else {
      dataLen = static_cast<uint32_t>(j.be16(2)) + 1;
   }
   if (pos <= keptLen) {
      return false; // the kept bytes must be a strict prefix of the header
   }
   out->complete = true;
   out->hasMpt = hasMpt;
   out->mpt = mpt;
   out->channelId = channelId;
   out->flags = flags;
   out->headerLen = static_cast<uint32_t>(pos);
   out->dataLen = dataLen;
   out->newConsumed = static_cast<uint32_t>(pos - keptLen);
   uint32_t remaining = inLen - out->newConsumed;
   if (remaining > 0) {
      out->data = in + out->newConsumed;
      out->dataPresent = std::min(dataLen, remaining);
   }
   if (hasMpt) {
      KLC_PKTTRACE("%s: ChannelId %u flags %x ChunkDataLen %u ExtDataLen %u MPT headers: seq %u "
                   "ackSeq %u\n",
                   __func__, channelId, flags, dataLen, out->headerLen, mpt.seq, mpt.ackSeq);
   } else {
      KLC_PKTTRACE("%s: ChannelId %u flags %x ChunkDataLen %u ExtDataLen %u\n", __func__, channelId,
                   flags, dataLen, out->headerLen);
   }
   return true;
}

bool KlcParseChunkHeader(const uint8_t *bytes, uint32_t count, uint32_t *consumed,
                         KlcParsedChunkHeader *header, bool *complete)
{
   *header = {};
   *consumed = 0;
   *complete = false;
   KlcChunkCrack crack;
   if (!KlcCrackChunkHeader(nullptr, 0, bytes, count, &crack)) {
      KLC_DEBUG("%s: Bad Chunk header!\n", __func__);
      return false;
   }
   if (!crack.complete) {
      return true;
   }
   *complete = true;
   *consumed = crack.newConsumed;
   header->channelId = crack.channelId;
   header->flags = crack.flags;
   header->headerLen = crack.headerLen;
   header->dataLen = crack.dataLen;
   header->hasMpt = crack.hasMpt ? 1 : 0;
   header->seq = crack.mpt.seq;
   header->ackSeq = crack.mpt.ackSeq;
   return true;
}

bool KlcCrackCtrlOpHeader(const char *instanceName, const uint8_t *msg, uint64_t len,
                          KlcCtrlOp *out)
{
   *out = {};
   if (len < 4) {
      KLC_ERROR("Received a malformed control message, control header is too small, instance: "
                "%s\n",
                instanceName);
      return false;
   }
   out->op = msg[0];
   out->flags = msg[1];
   if ((out->flags & kKlcCtrlFlagData) == 0) {
      out->value = KlcGet16(msg + 2);
      return true;
   }
   out->dataLen = KlcGet16(msg + 2);
   if (out->dataLen > len - 4) {
      KLC_ERROR("Received a malformed control message, control data is larger than message "
                "data, instance: %s\n",
                instanceName);
      *out = {};
      return false;
   }
   out->data = msg + 4;
   return true;
}

bool KlcCrackCtrlOpInitExtension(const char *instanceName, const uint8_t **cursor,
                                 uint32_t *remaining, KlcInitExt *out)
{
   *out = {};
   if (*remaining < 8) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, extension header length too "
                "small, instance: %s\n",
                instanceName);
      return false;
   }
   const uint8_t *p = *cursor;
   out->type = KlcGet16(p);
   out->flags = KlcGet16(p + 2);
   out->value = KlcGet32(p + 4);
   uint32_t left = *remaining - 8;
   if ((out->flags & kKlcInitExtFlagData) != 0) {
      if (out->value == 0) {
         KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, extension data length is "
                   "0, instance: %s\n",
                   instanceName);
         return false;
      }
      if (out->value > left) {
         KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, extension data length is "
                   "too big, instance: %s\n",
                   instanceName);
         return false;
      }
      out->data = p + 8;
      left -= out->value;
      *cursor = p + 8 + out->value;
   } else {
      *cursor = p + 8;
   }
   *remaining = left;
   return true;
}

void KlcWriteSwitchPolicy(uint8_t *dst, const KlcSwitchPolicyWire &policy)
{
   KlcPut32(dst, policy.switchPeriodMs);
   KlcPut32(dst + 4, policy.tolmToTcpBandwidthKbps);
   KlcPut32(dst + 8, policy.tolmToTcpPacketLossPct);
   KlcPut32(dst + 12, policy.tolmToTcpRttMs);
   KlcPut32(dst + 16, policy.tolmToTcpRttVariancePct);
   KlcPut32(dst + 20, policy.tcpToTolmBandwidthKbps);
   KlcPut32(dst + 24, policy.tcpToTolmRttVariancePct);
   KlcPut32(dst + 28, policy.tcpToTolmRttMs);
   KlcPut16(dst + 32, policy.tolmToTcpThresholdCount);
   KlcPut16(dst + 34, policy.tcpToTolmThresholdCount);
   dst[36] = policy.reserved;
   dst[37] = policy.switchingAlwaysEnabled;
   KlcPut16(dst + 38, policy.maxSwitches);
}

void KlcReadSwitchPolicy(const uint8_t *src, KlcSwitchPolicyWire *policy)
{
   policy->switchPeriodMs = KlcGet32(src);
   policy->tolmToTcpBandwidthKbps = KlcGet32(src + 4);
   policy->tolmToTcpPacketLossPct = KlcGet32(src + 8);
   policy->tolmToTcpRttMs = KlcGet32(src + 12);
   policy->tolmToTcpRttVariancePct = KlcGet32(src + 16);
   policy->tcpToTolmBandwidthKbps = KlcGet32(src + 20);
   policy->tcpToTolmRttVariancePct = KlcGet32(src + 24);
   policy->tcpToTolmRttMs = KlcGet32(src + 28);
   policy->tolmToTcpThresholdCount = KlcGet16(src + 32);
   policy->tcpToTolmThresholdCount = KlcGet16(src + 34);
   policy->reserved = src[36];
   policy->switchingAlwaysEnabled = src[37];
   policy->maxSwitches = KlcGet16(src + 38);
}

uint32_t KlcBuildInitCapabilities(const KlcLocalFeatures &f)
{
   uint32_t caps = 0;
   caps |= f.pauseResume ? kKlcCapPauseResume : 0;
   caps |= f.closeSeq ? kKlcCapCloseSeq : 0;
   caps |= f.reconnectToken ? kKlcCapReconnectToken : 0;
   caps |= f.pluginReconnectTokenDisable ? kKlcCapPluginReconnectTokenDisable : 0;
   caps |= f.heartbeats ? kKlcCapHeartbeats : 0;
   caps |= f.receiveWindow ? kKlcCapReceiveWindow : 0;
   caps |= f.channelResync ? kKlcCapChannelResync : 0;
   caps |= f.concurrentTransports ? kKlcCapConcurrentTransports : 0;
   return caps;
}

uint32_t KlcBuildInitCapabilitiesResponse(const KlcLocalFeatures &features, uint32_t peerCaps)
{
   return peerCaps & KlcBuildInitCapabilities(features);
}

uint8_t *KlcBuildInitOp(const KlcInitBuildArgs &args, size_t *size)
{
   bool withPolicy =
       args.op == KLC_CTRL_OP_INIT_ACK && (args.caps & kKlcCapConcurrentTransports) != 0;
   size_t total = kInitBaseBytes + (args.channelResync ? kInitMptExtBytes : 0) +
                  (withPolicy ? kInitPolicyExtBytes : 0);
   *size = total;
   uint8_t *buf = allocOp(total, args.op, kKlcCtrlFlagData, static_cast<uint16_t>(total - 4));
   KlcPut16(buf + 4, kKlcProtocolMajor);
   KlcPut16(buf + 6, kKlcProtocolMinor);
   KlcPut32(buf + 8, args.caps);
   KlcPut32(buf + 16, static_cast<uint32_t>(total - 20));
   uint8_t *p = buf + 20;
   for (uint16_t major = 1; major <= 2; major++) {
      p = writeInitExt(p, KLC_INIT_EXT_VERSION, kKlcInitExtFlagData, 8);
      KlcPut16(p, major);
      p += 8; // minor 0 and the reserved word stay 0
   }
   p = writeInitExt(p, KLC_INIT_EXT_PROBE, 0, 1);
   if (withPolicy) {
      if (args.policy != nullptr) {
         p = writeInitExt(p, KLC_INIT_EXT_SWITCH_POLICY, kKlcInitExtFlagData,
                          kKlcSwitchPolicyWireBytes);
         KlcWriteSwitchPolicy(p, *args.policy);
         p += kKlcSwitchPolicyWireBytes;
         KLC_INFO("Added SwitchPolicy OP_INIT_ACK extension header.\n");
      } else {
         // The zero bytes read as empty extensions of type 0 at the peer.
         KLC_ERROR("Failed to Add SwitchPolicy OP_INIT_ACK extension header.\n");
      }
   }
   if (args.channelResync) {
      writeInitExt(p, KLC_INIT_EXT_MPT_VERSION, 0, args.mptVersion);
   }
   return buf;
}

uint8_t *KlcBuildCtrlOpAckRecv(uint16_t ackedMinusOne, size_t *size)
{
   *size = 4;
   return allocOp(4, KLC_CTRL_OP_ACK, 0, ackedMinusOne);
}

uint8_t *KlcBuildOpenChanOp(const char *name, uint32_t nameLen, uint32_t channelId,
                            uint32_t priorityWord, uint32_t timeout, uint32_t flags,
                            bool withMarker, uint64_t proxyTag, const void *initialData,
                            uint32_t initialDataLen, size_t *size)
{
   VERIFY(nameLen <= (withMarker ? kKlcMaxMarkedChannelName : kKlcMaxChannelName));
   uint32_t wireNameLen = nameLen + (withMarker ? kKlcNameMarkerBytes : 0);
   uint64_t total = kOpenChanFixedBytes + static_cast<uint64_t>(wireNameLen) + initialDataLen;
   VERIFY(total - 4 <= 0xFFFF);
   *size = static_cast<size_t>(total);
   uint8_t *buf =
       allocOp(*size, KLC_CTRL_OP_OPEN_CHAN, kKlcCtrlFlagData, static_cast<uint16_t>(total - 4));
   KlcPut32(buf + 4, channelId);
   KlcPut32(buf + 8, priorityWord);
   KlcPut32(buf + 12, flags);
   KlcPut32(buf + 16, timeout);
   buf[23] = static_cast<uint8_t>(wireNameLen);
   KlcPut32(buf + 24, initialDataLen);
   uint8_t *p = buf + kOpenChanFixedBytes;
   memcpy(p, name, nameLen);
   p += nameLen;
   if (withMarker) {
      p[0] = '{';
      KlcPut64(p + 5, proxyTag); // the process-id field stays 0
      p[13] = '}';
      p += kKlcNameMarkerBytes;
   }
   if (initialDataLen != 0) {
      memcpy(p, initialData, initialDataLen);
   }
   return buf;
}

uint8_t *KlcBuildOpenChanAckOp(uint32_t channelId, uint32_t status, const void *data,
                               uint32_t dataLen, size_t *size)
{
   VERIFY(dataLen + 12u <= 0xFFFF);
   *size = kOpenChanAckFixedBytes + dataLen;
   uint8_t *buf = allocOp(*size, KLC_CTRL_OP_OPEN_CHAN_ACK, kKlcCtrlFlagData,
                          static_cast<uint16_t>(dataLen + 12));
   KlcPut32(buf + 4, channelId);
   KlcPut32(buf + 8, status);
   KlcPut32(buf + 12, dataLen);
   if (dataLen != 0) {
      memcpy(buf + kOpenChanAckFixedBytes, data, dataLen);
   }
   return buf;
}

uint8_t *KlcBuildCloseChanOp(uint32_t channelId, uint32_t reason, size_t *size)
{
   return buildCloseChan(KLC_CTRL_OP_CLOSE_CHAN, channelId, reason, size);
}

uint8_t *KlcBuildCloseChanAckOp(uint32_t channelId, uint32_t reason, size_t *size)
{
   return buildCloseChan(KLC_CTRL_OP_CLOSE_CHAN_ACK, channelId, reason, size);
}

uint8_t *KlcBuildCloseSessionOp(uint32_t reason, uint16_t reserved, size_t *size)
{
   *size = kCloseSessionBytes;
   uint8_t *buf = allocOp(kCloseSessionBytes, KLC_CTRL_OP_CLOSE_SESSION, kKlcCtrlFlagData, 6);
   KlcPut16(buf + 4, reserved);
   KlcPut32(buf + 6, reason);
   return buf;
}

uint8_t *KlcBuildRTT(size_t *size)
{
   *size = 4;
   return allocOp(4, KLC_CTRL_OP_RTT, 0, 0);
}

uint8_t *KlcBuildRTTAck(size_t *size)
{
   *size = 4;
   return allocOp(4, KLC_CTRL_OP_RTT_ACK, 0, 0);
}

namespace {

/*
 * Spent receive buffers of a thread, kept for the next messages of like sizes: a message's buffer
 * is otherwise made and freed for each message, and blocks of its size take the allocator's slow
 * path. Blocks under kMinBytes are left to the allocator's own cache, blocks above kMaxBytes to
 * the heap; none is kept where kKlcPoolDepth is 0 (AddressSanitizer).
 */
class SpareRecvBufs {
 public:
   static constexpr size_t kMinBytes = 4096;
   static constexpr size_t kMaxBytes = 1 << 20;

   /* A kept block of at least bytes bytes and at most twice as many, or null. */
   void *take(size_t bytes)
   {
      for (size_t i = 0; i < count_; i++) {
         if (sizes_[i] >= bytes && sizes_[i] / 2 <= bytes) {
            void *block = blocks_[i];
            count_--;
            blocks_[i] = blocks_[count_];
            sizes_[i] = sizes_[count_];
            return block;
         }
      }
      return nullptr;
   }
   /* Keeps a block of at least bytes bytes, or frees it. */
   void give(void *block, size_t bytes)
   {
      if (!closed_ && count_ < kDepth && bytes >= kMinBytes && bytes <= kMaxBytes) {
         blocks_[count_] = block;
         sizes_[count_] = bytes;
         count_++;
      } else {
         free(block);
      }
   }
   ~SpareRecvBufs()
   {
      closed_ = true;
      while (count_ != 0) {
         free(blocks_[--count_]);
      }
   }

 private:
   static constexpr size_t kDepth = kKlcPoolDepth == 0 ? 0 : 4;
   void *blocks_[4] = {};
   size_t sizes_[4] = {};
   size_t count_ = 0;
   bool closed_ = false; // the thread is ending
};

SpareRecvBufs &spareRecvBufs()
{
   static thread_local SpareRecvBufs spares;
   return spares;
}

} // namespace

KlcRecvBuf *KlcGetRecvBuf(uint64_t capacity)
{
   VERIFY(capacity <= SIZE_MAX - sizeof(KlcRecvBuf));
   const size_t bytes = sizeof(KlcRecvBuf) + capacity;
   void *block = bytes >= SpareRecvBufs::kMinBytes ? spareRecvBufs().take(bytes) : nullptr;
   auto *buf = static_cast<KlcRecvBuf *>(block != nullptr ? block : UtilSafeMalloc0(bytes));
   buf->magic = kKlcRecvBufMagic;
   buf->next = buf;
   buf->prev = buf;
   buf->inUse = 1;
   buf->recvLen = 0;
   buf->len = capacity;
   return buf;
}

KlcRecvBuf *KlcAppendRecvBuf(KlcRecvBuf *buf, const void *bytes, uint64_t count)
{
   if (buf->len - buf->recvLen < count) {
      VERIFY(count <= (SIZE_MAX / 2 - sizeof(KlcRecvBuf)) / 2 &&
             buf->recvLen <= (SIZE_MAX / 2 - sizeof(KlcRecvBuf)) / 2);
      uint64_t capacity = 2 * (buf->recvLen + count);
      bool selfLinked = buf->next == buf;
      buf = static_cast<KlcRecvBuf *>(UtilSafeRealloc0(buf, sizeof(KlcRecvBuf) + capacity));
      if (selfLinked) {
         buf->next = buf;
         buf->prev = buf;
      }
      buf->len = capacity;
   }
   if (count != 0) {
      memcpy(KlcRecvBufData(buf) + buf->recvLen, bytes, count);
   }
   buf->recvLen += count;
   return buf;
}

KlcRecvBuf *KlcReserveRecvBuf(KlcRecvBuf *buf, uint64_t capacity)
{
   if (buf->len >= capacity) {
      return buf;
   }
   VERIFY(capacity <= SIZE_MAX - sizeof(KlcRecvBuf));
   bool selfLinked = buf->next == buf;
   buf = static_cast<KlcRecvBuf *>(UtilSafeRealloc0(buf, sizeof(KlcRecvBuf) + capacity));
   if (selfLinked) {
      buf->next = buf;
      buf->prev = buf;
   }
   buf->len = capacity;
   return buf;
}

void KlcReleaseRecvBuf(KlcRecvBuf *buf)
{
   if (buf != nullptr) {
      buf->magic = 0;
      spareRecvBufs().give(buf, sizeof(KlcRecvBuf) + buf->len);
   }
}

bool KlcIsValidRecvBuf(const KlcRecvBuf *buf)
{
   return buf != nullptr && buf->magic == kKlcRecvBufMagic;
}

namespace {
std::mutex gLentMutex;
std::unordered_set<const KlcRecvBuf *> &lentBufs()
{
   static std::unordered_set<const KlcRecvBuf *> bufs;
   return bufs;
}
} // namespace

void KlcTrackRecvBuf(KlcRecvBuf *buf)
{
   std::lock_guard<std::mutex> guard(gLentMutex);
   lentBufs().insert(buf);
}

bool KlcUntrackRecvBuf(KlcRecvBuf *buf)
{
   std::lock_guard<std::mutex> guard(gLentMutex);
   return lentBufs().erase(buf) != 0;
}
