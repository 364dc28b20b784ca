// Building and checking the channel proxy's control messages.

#include "klcProxyMsg.h"

#include <cstring>

namespace {

void put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

// Length of a NUL-terminated name at p within room bytes; false without a NUL or past 255.
bool boundedName(const uint8_t *p, uint32_t room, uint32_t *len)
{
   const void *nul = memchr(p, 0, room);
   if (nul == nullptr) {
      return false;
   }
   *len = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - p);
   return *len <= kKlcProxyMaxName;
}

} // namespace

uint8_t *KlcProxyBuildMsg(uint32_t type, const void *payload, uint32_t payloadLen,
                          uint32_t *outLen)
{
   if (payloadLen > UINT32_MAX - kKlcProxyMsgHeaderBytes) {
      return nullptr;
   }
   uint32_t total = kKlcProxyMsgHeaderBytes + payloadLen;
   auto *buf = static_cast<uint8_t *>(malloc(total));
   if (buf == nullptr) {
      return nullptr;
   }
   put32(buf, total);
   put32(buf + 4, kKlcProxyMsgMagic);
   put32(buf + 8, kKlcProxyMsgVersion);
   put32(buf + 12, type);
   put32(buf + 16, payloadLen);
   if (payloadLen != 0) {
      memcpy(buf + kKlcProxyMsgHeaderBytes, payload, payloadLen);
   }
   *outLen = total;
   return buf;
}

bool KlcProxyParseMsg(const void *data, uint32_t len, KlcProxyMsgView *out)
{
   if (data == nullptr || len < kKlcProxyMsgHeaderBytes) {
      return false;
   }
   const auto *p = static_cast<const uint8_t *>(data);
   if (get32(p) != len || get32(p + 4) != kKlcProxyMsgMagic ||
       get32(p + 16) != len - kKlcProxyMsgHeaderBytes) {
      return false;
   }
   out->version = get32(p + 8);
   out->type = get32(p + 12);
   out->payload = p + kKlcProxyMsgHeaderBytes;
   out->payloadLen = len - kKlcProxyMsgHeaderBytes;
   return true;
}

bool KlcProxyParseName(const KlcProxyMsgView &msg, const char **name, uint32_t *nameLen)
{
   uint32_t n = 0;
   if (msg.payloadLen < 2 || !boundedName(msg.payload, msg.payloadLen, &n) ||
       n + 1 != msg.payloadLen || n == 0) {
      return false;
   }
   *name = reinterpret_cast<const char *>(msg.payload);
   *nameLen = n;
   return true;
}

bool KlcProxyParseFeatureName(const KlcProxyMsgView &msg, const char **channel,
                              const char **feature)
{
   uint32_t c = 0;
   uint32_t f = 0;
   if (!boundedName(msg.payload, msg.payloadLen, &c) ||
       !boundedName(msg.payload + c + 1, msg.payloadLen - c - 1, &f) ||
       c + f + 2 != msg.payloadLen) {
      return false;
   }
   *channel = reinterpret_cast<const char *>(msg.payload);
   *feature = reinterpret_cast<const char *>(msg.payload + c + 1);
   return true;
}

bool KlcProxyParseChannelRef(const KlcProxyMsgView &msg, KlcProxyChannelRef *out)
{
   if (msg.payloadLen < kKlcProxyChannelRefFixedBytes) {
      return false;
   }
   const uint8_t *p = msg.payload;
   uint32_t l = get32(p);
   uint32_t c = get32(p + 4);
   uint32_t room = msg.payloadLen - kKlcProxyChannelRefFixedBytes;
   if (l == 0 || c == 0 || l > kKlcProxyMaxName + 1 || c > kKlcProxyMaxName + 1 ||
       l + c != room) {
      return false;
   }
   const uint8_t *ln = p + kKlcProxyChannelRefFixedBytes;
   const uint8_t *cn = ln + l;
   // Each name ends exactly at its counted NUL.
   if (memchr(ln, 0, l) != ln + l - 1 || memchr(cn, 0, c) != cn + c - 1) {
      return false;
   }
   out->listenerName = reinterpret_cast<const char *>(ln);
   out->channelName = reinterpret_cast<const char *>(cn);
   memcpy(&out->channelRef, p + 8, 8);
   out->open = p[kKlcProxyChannelRefOpenOffset];
   out->syncSendComplete = p[kKlcProxyChannelRefSyncOffset];
   return true;
}

uint8_t *KlcProxyBuildChannelRef(const char *listenerName, const char *channelName,
                                 uint64_t channelRef, uint8_t open, uint8_t sync,
                                 uint32_t *outLen)
{
   size_t l = strlen(listenerName) + 1;
   size_t c = strlen(channelName) + 1;
   if (l > kKlcProxyMaxName + 1 || c > kKlcProxyMaxName + 1) {
      return nullptr;
   }
   uint32_t total = static_cast<uint32_t>(kKlcProxyChannelRefFixedBytes + l + c);
   auto *buf = static_cast<uint8_t *>(malloc(total));
   if (buf == nullptr) {
      return nullptr;
   }
   put32(buf, static_cast<uint32_t>(l));
   put32(buf + 4, static_cast<uint32_t>(c));
   memcpy(buf + 8, &channelRef, 8);
   buf[kKlcProxyChannelRefOpenOffset] = open;
   buf[kKlcProxyChannelRefSyncOffset] = sync;
   memcpy(buf + kKlcProxyChannelRefFixedBytes, listenerName, l);
   memcpy(buf + kKlcProxyChannelRefFixedBytes + l, channelName, c);
   *outLen = total;
   return buf;
}

bool KlcProxyParseRef(const KlcProxyMsgView &msg, uint64_t *ref)
{
   if (msg.payloadLen != 8) {
      return false;
   }
   memcpy(ref, msg.payload, 8);
   return true;
}
