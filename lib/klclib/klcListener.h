/*
 * Klc listeners: interest in channel names (a trailing '*' makes a prefix pattern; case is
 * ignored) for one session id or a group of sessions (negative ids). States: init (blocks
 * duplicates, receives nothing), active, closing. A listener's events go to the event slot of
 * its plug-in id.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klclib.h"

#include <string>

struct KlcInstance;
struct KlcSession;

constexpr uint32_t kKlcMaxListenerName = 255;

enum KlcListenerState : uint32_t {
   kKlcListenerInit = 0,
   kKlcListenerActive = 1,
   kKlcListenerClosing = 2,
};

struct KlcListener : KlcObject {
   KlcListener(void *data) : KlcObject(kKlcMagicListener, data) {}

   KlcLink link;                    // in the instance's listener list
   KlcInstance *instance = nullptr; // reference, tag 16
   uint32_t state = kKlcListenerInit;
   std::string name;
   int32_t sessionId = 0;
   uint32_t pluginId = 0;
   KlcListenerEvents events{};
   uint64_t proxyTag = 0;
   bool connectQueued = false;
};

inline KlcListenerHandle KlcHandleOf(const KlcListener *listener)
{
   return reinterpret_cast<KlcListenerHandle>(listener->tokenHandle);
}

// A new registered listener in state init with a reference on the instance (tag 16).
KlcListener *KlcCreateListener(KlcInstance *instance, uint32_t pluginId, int32_t sessionId,
                               const char *name, const KlcListenerEvents &events, void *clientData);
void KlcAddRefListener(KlcListener *listener, uint32_t tag, const char *caller);
// Under the instance lock (taken unless held); the last reference unlinks and destroys.
void KlcReleaseListener(KlcListener *listener, uint32_t tag, const char *caller);

bool KlcMatchListenerName(const char *pattern, const char *name);
// A session id S against a listener id L (agentSide: the session's transport is the agent's).
bool KlcMatchListenerSessionIds(int32_t sessionId, bool agentSide, int32_t listenerId);
bool KlcMatchListenerSessionId(const KlcSession *session, const KlcListener *listener);
// The duplicate rule of listener creation between two ids of one name.
bool KlcListenerIdsConflict(int32_t a, int32_t b);
// Info-query matching of a listener id against a query id.
bool KlcListenerIdMatchesQuery(int32_t listenerId, int32_t queryId);
// First listener whose pattern matches name and whose id relates to sessionId, with a reference
// (tag 12); caller holds the instance lock.
KlcListener *KlcFindListenerFromNameAndId(KlcInstance *instance, const char *name,
                                          int32_t sessionId);

// Event adapters of the listener kinds.
void KlcListenerOnConnectEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                              void *recvBuf, uint64_t length, uintptr_t eventData);
void KlcListenerOnPeerOpenEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1,
                               KlcObject *object2, void *recvBuf, uint64_t length,
                               uintptr_t eventData);
void KlcListenerOnCloseEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1, KlcObject *object2,
                            void *recvBuf, uint64_t length, uintptr_t eventData);
void KlcListenerOnDisconnectEvCb(uint32_t seqNo, uint32_t kind, KlcObject *object1,
                                 KlcObject *object2, void *recvBuf, uint64_t length,
                                 uintptr_t eventData);
