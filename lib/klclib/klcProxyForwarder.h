/*
 * The channel proxy's forwarder, inside a node process: its connections to hubs (Hub), the
 * plug-in listeners it wraps (ListenInfo), their mirrors on each hub's proxy session
 * (ListenHub) and the channels of those (ChannelHub, whose token is the channel reference the
 * hub echoes). All lists, flags and pending completions are guarded by the forwarder lock,
 * which is never held across a call into the Klc library or a plug-in callback.
 */
#pragma once

#include "klcObject.h"
#include "klcProxy.h"
#include "klcProxyMsg.h"
#include "klcProxyRecord.h"
#include "userlock.h"

#include <deque>
#include <string>
#include <vector>

struct KlcProxyListenHub;
struct KlcProxyChannelHub;
struct KlcProxyMsgChannel;

struct KlcProxyOpenedMsgChannel {
   uint64_t requestId;
   KlcProxyMsgChannel *channel; // referenced
};

struct KlcProxyHub : KlcObject {
   KlcProxyHub() : KlcObject(kKlcMagicHub, nullptr) {}
   uint32_t nodePid = 0;
   uint32_t klcSessionId = 0;
   uint32_t hubPlatformSid = 0;
   KlcInstanceHandle instance = nullptr;
   KlcSessionHandle session = nullptr;
   KlcListenerHandle controlListener = nullptr;
   KlcChannelHandle controlChannel = nullptr;
   std::vector<KlcProxyListenHub *> listenHubs;
   uint64_t msgRequestCounter = 0;
   std::vector<KlcProxyOpenedMsgChannel> openedMsgChannels;
   std::deque<std::vector<uint8_t>> knownMsgChannels; // info records, capped
   uint32_t controlVersion = 1;
   bool syncSendComplete = true;
   bool disconnected = false;
   bool listed = false;
   KlcProxyConnectFn connectCb = nullptr;
   void *connectClientData = nullptr;
   std::string serializedId;
   bool hasSerializedId = false;
};

struct KlcProxyListenInfo {
   uint32_t refCount = 1;
   int32_t sessionId = 0;
   std::string name;
   bool activated = false;
   bool closeNotified = false;
   uint32_t hubCount = 0;
   void *clientData = nullptr;
   KlcListenerEvents events{};
   KlcListenerHandle filterHandle = nullptr;
};

struct KlcProxyListenHub : KlcObject {
   KlcProxyListenHub() : KlcObject(kKlcMagicListenHub, nullptr) {}
   KlcListenerHandle filterHandle = nullptr;
   KlcListenerHandle listenerHandle = nullptr;
   KlcProxyHub *hub = nullptr;             // referenced
   KlcProxyListenInfo *listenInfo = nullptr; // referenced
   bool closed = false;
   std::vector<KlcProxyChannelHub *> channels;
};

struct KlcProxyPendingCompletion {
   void *buf;
   uint32_t len;
   void *msgClientData;
   uint32_t msgId;
};

struct KlcProxyChannelHub : KlcObject {
   KlcProxyChannelHub() : KlcObject(kKlcMagicChannelHub, nullptr) {}
   std::string name;
   void *pluginData = nullptr;
   KlcChannelEvents events{};
   KlcProxyListenHub *listenHub = nullptr; // referenced
   KlcChannelHandle channel = nullptr;
   KlcOpenChan *cookie = nullptr;
   std::deque<KlcProxyPendingCompletion> pending;
   bool localClosed = false;
   bool remoteClosed = false;
   bool channelRefHeld = false;
   bool finished = false;
   uint32_t closeReason = 0;
   std::vector<uint8_t> payload; // the msgChannelRef payload
   uint32_t earlyCompletions = 0;
};

MXUserRecLock *KlcProxyFwdLock();
class KlcProxyFwdGuard {
 public:
   KlcProxyFwdGuard() { MXUser_AcquireRecLock(KlcProxyFwdLock()); }
   ~KlcProxyFwdGuard() { MXUser_ReleaseRecLock(KlcProxyFwdLock()); }
   KlcProxyFwdGuard(const KlcProxyFwdGuard &) = delete;
   KlcProxyFwdGuard &operator=(const KlcProxyFwdGuard &) = delete;
};

void KlcProxyReleaseHub(KlcProxyHub *hub, uint32_t tag = kKlcTagDiag);
void KlcProxyReleaseListenHub(KlcProxyListenHub *listenHub, uint32_t tag = kKlcTagDiag);
void KlcProxyReleaseChannelHub(KlcProxyChannelHub *channel, uint32_t tag = kKlcTagDiag);
void KlcProxyReleaseListenInfo(KlcProxyListenInfo *info);
// Whether a listener of sessionId belongs on hub.
bool KlcProxyHubMatches(const KlcProxyHub *hub, int32_t sessionId);
// Sends one control message to the hub (lock not held); false when it was not sent.
bool KlcProxyFwdSendControl(KlcProxyHub *hub, uint32_t type, const void *payload,
                            uint32_t payloadLen);
// Handles one received control message of hub (nothing else is touched for bad input).
void KlcProxyFwdGotControlMessage(KlcProxyHub *hub, const void *data, uint32_t len);

// ---- listeners and channels (klcProxyFwdChannels.cpp) ----
KlcStatus KlcProxyFwdCreateListener(int32_t sessionId, const char *name,
                                    const KlcListenerEvents *events, void *clientData,
                                    KlcListenerHandle *out);
void KlcProxyActivateListenerForHub(KlcProxyListenInfo *info, KlcProxyHub *hub);
// The activated listen infos matching hub, referenced (lock held).
std::vector<KlcProxyListenInfo *> KlcProxyFwdMatchingInfos(KlcProxyHub *hub);
void KlcProxyFwdOnSendCompleteDone(uint64_t ref);
void KlcProxyFwdOnRemoteClosed(uint64_t ref);
// The hub is gone: every channel of listenHub counts as remotely closed (lock not held).
void KlcProxyFwdHubGone(KlcProxyListenHub *listenHub);
void KlcProxyFwdDropListenInfos();

// ---- message channels (klcProxyMsgChannel.cpp) ----
void KlcProxyFwdGotMsgChannel(KlcProxyHub *hub, const uint8_t *payload, uint32_t len);
void KlcProxyFwdDropMsgChannels(KlcProxyHub *hub);
