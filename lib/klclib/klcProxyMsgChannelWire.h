/*
 * Records of the proxy's message channels, carried as msgMsgChannel payloads: a u32 sub-type
 * then one fixed-layout record in host byte order. The parser checks the record length of each
 * sub-type, that both descriptor names end inside their fields and that a data length matches
 * the bytes that follow.
 */
#pragma once

#include "klcProxy.h"

#include <cstdint>
#include <vector>

enum KlcProxyMsgChannelSubType : uint32_t {
   kKlcMsgChanOpenRequest = 0,
   kKlcMsgChanOpenResponse = 1,
   kKlcMsgChanClose = 2,
   kKlcMsgChanSend = 3,
   kKlcMsgChanRecvData = 4,
};

constexpr uint32_t kKlcMsgChanDescBytes = 514;
constexpr uint32_t kKlcMsgChanOpenRequestBytes = 530;
constexpr uint32_t kKlcMsgChanOpenResponseBytes = 21;
constexpr uint32_t kKlcMsgChanCloseBytes = 12;
constexpr uint32_t kKlcMsgChanSendFixedBytes = 560;
constexpr uint32_t kKlcMsgChanRecvFixedBytes = 568;
// Open channels per main session.
constexpr uint32_t kKlcMsgChanMaxPerSession = 64;
// Other nodes' channels a forwarder remembers per hub.
constexpr uint32_t kKlcMsgChanMaxKnown = 256;

// One parsed record; fields not carried by its sub-type stay zero. data points into the payload.
struct KlcMsgChanRecord {
   uint32_t subType = 0;
   uint32_t sessionId = 0;
   KlcProxyMsgChannelDesc desc{};
   uint32_t nodePid = 0;
   uint64_t requestId = 0;
   uint8_t accepted = 0;
   uint64_t id = 0;     // the channel of an open response or close; the source of send/receive
   uint64_t destination = 0;
   uint64_t target = 0; // receive data only
   uint64_t reserved = 0;
   const uint8_t *data = nullptr;
   uint32_t dataLen = 0;
};

// Parses a msgMsgChannel payload; false for a short payload, a wrong record length, names that
// do not end in their fields, or an unknown sub-type (*unknownSubType then set).
bool KlcMsgChanParse(const uint8_t *payload, uint32_t len, KlcMsgChanRecord *out,
                     bool *unknownSubType);
// The msgMsgChannel payload of rec (its sub-type decides the layout).
std::vector<uint8_t> KlcMsgChanBuild(const KlcMsgChanRecord &rec);
