/*
 * A peer's channel request (OPEN_CHAN) while it waits for a listener or for the answer. For a raw
 * channel (flag 0x1000) the initial data is a TLV blob naming the raw protocol and its
 * parameters; a blob that is missing or malformed leaves the protocol invalid.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"

#include <cstdint>
#include <string>
#include <vector>

struct KlcSession;
struct KlcListener;

constexpr uint32_t kKlcChannelFlagRaw = 0x1000;

enum KlcRawProtocol : uint8_t {
   kKlcRawTolm = 0,
   kKlcRawTcp = 1,
   kKlcRawInvalid = 3,
};

struct KlcOpenChan : KlcObject {
   KlcOpenChan() : KlcObject(kKlcMagicOpenChan, nullptr) {}

   KlcLink link;                    // in the session's request list
   KlcSession *session = nullptr;   // reference, tag 14
   KlcListener *listener = nullptr; // reference, tag 14, once bound
   uint32_t channelId = 0;
   uint32_t priority = 0; // the priority word as it travelled
   uint16_t timeout = 0;  // ms
   uint32_t flags = 0;
   std::string name;
   std::vector<uint8_t> initialData;
   bool answered = false;            // accepted or rejected
   const void *acceptData = nullptr; // the accepting side's data, during the accept call
   uint32_t acceptDataLen = 0;
   uint8_t rawProtocol = kKlcRawInvalid;
   uint16_t tolmPort = 0;
   uint32_t tcpNonce = 0;
   uint8_t tcpSerialNo = 0;
   std::vector<uint8_t> rawAcceptData; // kept until a raw TCP channel's connection is up
   bool rawConnectPending = false;
};

struct KlcOpenChanData {
   const char *name;
   uint32_t nameLen;
   const uint8_t *initialData;
   uint32_t initialDataLen;
};

// A request with references on session and listener (tag 14; listener may be null).
KlcOpenChan *KlcCreateOpenChan(KlcSession *session, KlcListener *listener, uint32_t channelId,
                               uint32_t priority, uint16_t timeout, uint32_t flags,
                               const KlcOpenChanData &data);
// Host-poll callback of a cached request's time-out (client data: the request): the peer hears
// "timed out" and the request leaves the session's cache.
void KlcOpenChanTimeoutCb(void *request);
// Takes a cached request out of its session's cache (session lock held); the cache's reference
// (tag 1) stays with the caller.
void KlcUncacheOpenChan(KlcOpenChan *request);
void KlcAddRefOpenChan(KlcOpenChan *request, uint32_t tag);
// The last reference drops session and listener references and frees the request.
void KlcReleaseOpenChan(KlcOpenChan *request, uint32_t tag);
