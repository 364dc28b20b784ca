/*
 * The channel proxy's control messages between a hub and a node's forwarder: one Klc message
 * each on the node's control channel "KlcProxyControlChannel%u", a 20-byte header in host byte
 * order (total length, magic, version, type, payload length) and a typed payload. Builders
 * allocate with malloc (the sender frees at send completion); parsers check every inner length
 * against the bytes received and answer false for anything that does not fit.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

constexpr uint32_t kKlcProxyMsgMagic = 0xFF0078EC;
constexpr uint32_t kKlcProxyMsgVersion = 2;
constexpr uint32_t kKlcProxyMsgHeaderBytes = 20;
constexpr uint32_t kKlcProxyMaxName = 255; // names without their NUL
constexpr uint32_t kKlcProxyChannelRefFixedBytes = 18;
// Pending channel references a node may leave before their listener or channel exists.
constexpr uint32_t kKlcProxyMaxPendingRefs = 256;
// Mirrored listeners a node may register.
constexpr uint32_t kKlcProxyMaxListenersPerNode = 256;
constexpr const char *kKlcProxyControlChannelFmt = "KlcProxyControlChannel%u";

enum KlcProxyMsgType : uint32_t {
   kKlcProxyMsgCreateListener = 0,
   kKlcProxyMsgCloseListener = 1,
   kKlcProxyMsgVersionType = 2,
   kKlcProxyMsgChannelRef = 3,
   kKlcProxyMsgSendComplete = 4,
   kKlcProxyMsgClosed = 5,
   kKlcProxyMsgSetFeatureName = 6,
   kKlcProxyMsgMsgChannel = 7,
};

struct KlcProxyMsgHeader {
   uint32_t totalLen;
   uint32_t magic;
   uint32_t version;
   uint32_t type;
   uint32_t payloadLen;
};

// A received message: header fields and the payload inside the received bytes.
struct KlcProxyMsgView {
   uint32_t version;
   uint32_t type;
   const uint8_t *payload;
   uint32_t payloadLen;
};

// A msgChannelRef record; names point into the payload (NUL-terminated there).
struct KlcProxyChannelRef {
   const char *listenerName;
   const char *channelName;
   uint64_t channelRef;
   uint8_t open;
   uint8_t syncSendComplete;
};

// Header plus a copy of payload in one malloc'd buffer of *outLen bytes; null on overflow.
uint8_t *KlcProxyBuildMsg(uint32_t type, const void *payload, uint32_t payloadLen,
                          uint32_t *outLen);

// True when data holds exactly one message: at least a header, total length equal to len,
// the magic, and payload length equal to total length minus the header.
bool KlcProxyParseMsg(const void *data, uint32_t len, KlcProxyMsgView *out);

// A name payload (msgCreateListener, msgCloseListener): 1 to 255 bytes then its NUL, which
// ends the payload.
bool KlcProxyParseName(const KlcProxyMsgView &msg, const char **name, uint32_t *nameLen);

// msgSetFeatureName: channel name NUL feature name NUL, both at most 255 bytes.
bool KlcProxyParseFeatureName(const KlcProxyMsgView &msg, const char **channel,
                              const char **feature);

// msgChannelRef: L and C count their NULs, both names fit and end in their NUL, 18 + L + C
// equals the payload.
bool KlcProxyParseChannelRef(const KlcProxyMsgView &msg, KlcProxyChannelRef *out);
// The msgChannelRef payload for the given names (malloc'd, *outLen bytes); null for long names.
uint8_t *KlcProxyBuildChannelRef(const char *listenerName, const char *channelName,
                                 uint64_t channelRef, uint8_t open, uint8_t sync,
                                 uint32_t *outLen);
constexpr uint32_t kKlcProxyChannelRefOpenOffset = 16;
constexpr uint32_t kKlcProxyChannelRefSyncOffset = 17;

// msgSendComplete, msgClosed: exactly one u64.
bool KlcProxyParseRef(const KlcProxyMsgView &msg, uint64_t *ref);
