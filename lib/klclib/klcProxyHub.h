/*
 * The channel proxy's hub: the records behind connected nodes (Node), the listeners mirrored for
 * them on the main instance and on the node's proxy session (ListenNode), and the two legs of
 * every relayed channel (ChannelNode). All lists, links and fields are guarded by the hub lock;
 * no call into the Klc library or the host's table is made with it held, except AddRefChannel.
 * Records are reference counted and reach the library only as tokens.
 */
#pragma once

#include "klcIntf.h"
#include "klcObject.h"
#include "klcProxy.h"
#include "klcProxyMsg.h"
#include "klcProxyRecord.h"
#include "userlock.h"

#include <deque>
#include <string>
#include <vector>

struct KlcProxyListenNode;
struct KlcProxyChannelNode;

struct KlcProxyPendingRef {
   std::string listenerName;
   std::string channelName;
   uint64_t channelRef;
   uint8_t sync;
};

struct KlcProxyNode : KlcObject {
   KlcProxyNode() : KlcObject(kKlcMagicNode, nullptr) {}
   uint32_t nodeId = 0;
   uint32_t sessionId = 0;
   KlcInstanceHandle proxyInstance = nullptr;
   KlcSessionHandle proxySession = nullptr;
   KlcProxyChannelNode *control = nullptr; // weak: the leg's own open reference keeps it
   std::vector<KlcProxyListenNode *> listeners;
   uint32_t controlVersion = 1;
   std::deque<KlcProxyPendingRef> pending; // capped at kKlcProxyMaxPendingRefs
   bool listed = false;
   bool tornDown = false;
};

struct KlcProxyListenNode : KlcObject {
   KlcProxyListenNode() : KlcObject(kKlcMagicListenNode, nullptr) {}
   KlcProxyNode *node = nullptr; // referenced
   bool hadError = false;
   bool isControl = false;
   std::string name;
   KlcSessionHandle mainConnection = nullptr;
   KlcSessionHandle prxyConnection = nullptr;
   KlcListenerHandle mainListener = nullptr;
   KlcListenerHandle prxyListener = nullptr;
   std::vector<KlcProxyChannelNode *> channels;    // referenced
   std::vector<KlcProxyChannelNode *> waitForPeer; // referenced
   std::deque<KlcProxyPendingRef> pending;         // capped at kKlcProxyMaxPendingRefs
};

struct KlcProxyChannelNode : KlcObject {
   KlcProxyChannelNode() : KlcObject(kKlcMagicChannelNode, nullptr) {}
   uint32_t channelId = 0;
   KlcChannelHandle channel = nullptr;
   KlcProxyChannelNode *peer = nullptr; // referenced
   bool isPrxy = false;
   KlcProxyListenNode *listen = nullptr; // referenced
   KlcIntf intf{};
   std::string name;
   bool rdpName = false;
   uint32_t priority = 0;
   std::string initialData;
   uint8_t sync = 1;
   uint64_t channelRef = 0;
   KlcChannelHandle lastChannel = nullptr; // kept after the close for late RecvCompletes
   bool closing = false;                   // the hub asked the library to close it
   bool closed = false;                    // closed, failed to open, or never opened
   bool waiting = false;                   // on the listener's wait-for-peer list
};

// The hub lock (recursive; records are released under it).
MXUserRecLock *KlcProxySrvLock();
class KlcProxySrvGuard {
 public:
   KlcProxySrvGuard() { MXUser_AcquireRecLock(KlcProxySrvLock()); }
   ~KlcProxySrvGuard() { MXUser_ReleaseRecLock(KlcProxySrvLock()); }
   KlcProxySrvGuard(const KlcProxySrvGuard &) = delete;
   KlcProxySrvGuard &operator=(const KlcProxySrvGuard &) = delete;
};

bool KlcProxySrvStarted();
const KlcIntf &KlcProxySrvMainIntf();
const KlcIntf &KlcProxySrvPrxyIntf();

// Releases under tag; the last one removes the token under the hub lock and frees.
void KlcProxyReleaseNode(KlcProxyNode *node, uint32_t tag = kKlcTagDiag);
void KlcProxyReleaseListenNode(KlcProxyListenNode *listen, uint32_t tag = kKlcTagDiag);
void KlcProxyReleaseChannelNode(KlcProxyChannelNode *leg, uint32_t tag = kKlcTagDiag);

// Tears down a node taken off the node list (once; later calls do nothing): its listeners and
// legs, its proxy session and instance, and the creation reference.
void KlcProxySrvTearDownNode(KlcProxyNode *node);
// Sends one control message to the node (the lock must not be held).
void KlcProxySrvSendControl(KlcProxyNode *node, uint32_t type, const void *payload,
                            uint32_t payloadLen);
// Handles one received control message of node (nothing else is touched for bad input).
void KlcProxySrvGotControlMessage(KlcProxyNode *node, const void *data, uint32_t len);
// Appends to a capped pending list, dropping (and logging) the oldest entry when full.
void KlcProxyPushPending(std::deque<KlcProxyPendingRef> &list, KlcProxyPendingRef entry);

// ---- relay (klcProxyRelay.cpp) ----
extern const KlcChannelEvents kKlcProxySrvChannelEvents;
void KlcProxyOnListenerPeerOpenCb(const char *name, KlcListenerHandle listener,
                                  KlcOpenChan *request, uint32_t caps, uint32_t sessionId,
                                  const void *data, uint32_t len, void *token);
// Opens the peer leg towards its side (lock held once on entry and exit, released around the
// call).
void KlcProxyConnectPeer(KlcProxyChannelNode *peer, uint32_t priority);
void KlcProxyHandleChannelRef(KlcProxyNode *node, const KlcProxyChannelRef &ref);
// Closes every leg of a listener taken off its node (lock not held).
void KlcProxyDropListenNodeChannels(KlcProxyListenNode *listen);

// ---- message channels (klcProxyMsgChannel.cpp) ----
void KlcProxySrvGotMsgChannel(KlcProxyNode *node, const uint8_t *payload, uint32_t len);
void KlcProxySrvDropNodeMsgChannels(KlcProxyNode *node);
// The nodes whose session id is sessionId, referenced (the caller releases them).
std::vector<KlcProxyNode *> KlcProxySrvNodesOfSession(uint32_t sessionId);
