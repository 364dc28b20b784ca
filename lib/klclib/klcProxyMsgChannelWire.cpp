// Reading and writing the proxy's message-channel records.

#include "klcProxyMsgChannelWire.h"

#include <cstring>

namespace {

template <class T> T get(const uint8_t *p)
{
   T v;
   memcpy(&v, p, sizeof v);
   return v;
}

template <class T> void put(std::vector<uint8_t> &out, size_t at, T v)
{
   memcpy(out.data() + at, &v, sizeof v);
}

bool getDesc(const uint8_t *p, KlcProxyMsgChannelDesc *desc)
{
   const uint8_t *channel = p + 4;
   const uint8_t *feature = channel + KLC_PROXY_MSG_CHANNEL_NAME_BYTES;
   if (memchr(channel, 0, KLC_PROXY_MSG_CHANNEL_NAME_BYTES) == nullptr ||
       memchr(feature, 0, KLC_PROXY_MSG_CHANNEL_NAME_BYTES) == nullptr) {
      return false;
   }
   desc->word = get<uint32_t>(p);
   memcpy(desc->channelName, channel, KLC_PROXY_MSG_CHANNEL_NAME_BYTES);
   memcpy(desc->featureName, feature, KLC_PROXY_MSG_CHANNEL_NAME_BYTES);
   return true;
}

void putDesc(std::vector<uint8_t> &out, size_t at, const KlcProxyMsgChannelDesc &desc)
{
   put(out, at, desc.word);
   memcpy(out.data() + at + 4, desc.channelName, KLC_PROXY_MSG_CHANNEL_NAME_BYTES);
   memcpy(out.data() + at + 4 + KLC_PROXY_MSG_CHANNEL_NAME_BYTES, desc.featureName,
          KLC_PROXY_MSG_CHANNEL_NAME_BYTES);
}

} // namespace

bool KlcMsgChanParse(const uint8_t *payload, uint32_t len, KlcMsgChanRecord *out,
                     bool *unknownSubType)
{
   *unknownSubType = false;
   if (payload == nullptr || len < 4) {
      return false;
   }
   KlcMsgChanRecord r;
   r.subType = get<uint32_t>(payload);
   const uint8_t *p = payload + 4;
   uint32_t n = len - 4;
   switch (r.subType) {
   case kKlcMsgChanOpenRequest:
      if (n != kKlcMsgChanOpenRequestBytes || !getDesc(p + 4, &r.desc)) {
         return false;
      }
      r.sessionId = get<uint32_t>(p);
      r.nodePid = get<uint32_t>(p + 518);
      r.requestId = get<uint64_t>(p + 522);
      break;
   case kKlcMsgChanOpenResponse:
      if (n != kKlcMsgChanOpenResponseBytes) {
         return false;
      }
      r.accepted = p[0];
      r.sessionId = get<uint32_t>(p + 1);
      r.id = get<uint64_t>(p + 5);
      r.requestId = get<uint64_t>(p + 13);
      break;
   case kKlcMsgChanClose:
      if (n != kKlcMsgChanCloseBytes) {
         return false;
      }
      r.sessionId = get<uint32_t>(p);
      r.id = get<uint64_t>(p + 4);
      break;
   case kKlcMsgChanSend:
   case kKlcMsgChanRecvData: {
      // The receive record is the send record with the target inserted after the destination.
      uint32_t shift = r.subType == kKlcMsgChanRecvData ? 8 : 0;
      uint32_t fixed = kKlcMsgChanSendFixedBytes + shift;
      if (n < fixed || get<uint32_t>(p + 556 + shift) != n - fixed ||
          !getDesc(p + 28 + shift, &r.desc)) {
         return false;
      }
      r.sessionId = get<uint32_t>(p);
      r.id = get<uint64_t>(p + 4);
      r.destination = get<uint64_t>(p + 12);
      if (shift != 0) {
         r.target = get<uint64_t>(p + 20);
      }
      r.reserved = get<uint64_t>(p + 20 + shift);
      r.nodePid = get<uint32_t>(p + 544 + shift);
      r.dataLen = n - fixed;
      r.data = p + fixed;
      break;
   }
   default:
      *unknownSubType = true;
      return false;
   }
   *out = r;
   return true;
}

std::vector<uint8_t> KlcMsgChanBuild(const KlcMsgChanRecord &r)
{
   std::vector<uint8_t> out;
   auto size = [&](uint32_t recordBytes) { out.assign(4 + recordBytes, 0); };
   switch (r.subType) {
   case kKlcMsgChanOpenRequest:
      size(kKlcMsgChanOpenRequestBytes);
      put(out, 4, r.sessionId);
      putDesc(out, 8, r.desc);
      put(out, 4 + 518, r.nodePid);
      put(out, 4 + 522, r.requestId);
      break;
   case kKlcMsgChanOpenResponse:
      size(kKlcMsgChanOpenResponseBytes);
      out[4] = r.accepted;
      put(out, 5, r.sessionId);
      put(out, 9, r.id);
      put(out, 17, r.requestId);
      break;
   case kKlcMsgChanClose:
      size(kKlcMsgChanCloseBytes);
      put(out, 4, r.sessionId);
      put(out, 8, r.id);
      break;
   default: {
      uint32_t shift = r.subType == kKlcMsgChanRecvData ? 8 : 0;
      uint32_t fixed = kKlcMsgChanSendFixedBytes + shift;
      size(fixed + r.dataLen);
      put(out, 4, r.sessionId);
      put(out, 8, r.id);
      put(out, 16, r.destination);
      if (shift != 0) {
         put(out, 24, r.target);
      }
      put(out, 24 + shift, r.reserved);
      putDesc(out, 4 + 28 + shift, r.desc);
      put(out, 4 + 544 + shift, r.nodePid);
      put(out, 4 + 548 + shift, r.id);
      put(out, 4 + 556 + shift, r.dataLen);
      if (r.dataLen != 0) {
         memcpy(out.data() + 4 + fixed, r.data, r.dataLen);
      }
      break;
   }
   }
   put(out, 0, r.subType);
   return out;
}
