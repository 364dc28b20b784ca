// The channel proxy's hub: process state, connected nodes, mirrored listeners and the node's
// control channel.

#include "klcProxyHub.h"

#include "klcLog.h"
#include "klclib.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr MX_Rank kHubLockRank = 0xFF000000;

struct HubState {
   MXUserRecLock *lock = nullptr;
   std::vector<KlcProxyNode *> nodes; // referenced by the list
   KlcIntf mainIntf{};
   KlcIntf prxyIntf{};
   bool started = false;
   bool uninit = false;
};

HubState &state()
{
   static HubState s;
   return s;
}

void freeNode(KlcProxyNode *node)
{
   KlcProxySrvDropNodeMsgChannels(node);
   KLC_INFO("%s proxy srv node (0x%p) destroyed, handle=0x%p, session=%u\n", __func__,
            static_cast<void *>(node), KlcProxyTokenOf(node), node->sessionId);
   delete node;
}

// Removes the token and reports true when tag's reference was the last (lock held).
bool dropLast(KlcObject *record, uint32_t tag)
{
   if (!KlcDropRef(record, tag)) {
      return false;
   }
   if (record->tokenHandle != 0) {
      KlcRemoveTokenFromHandleMapping(record->tokenHandle, __func__);
   }
   return true;
}

KlcProxyNode *resolveNode(const void *token, const char *caller)
{
   return KlcProxyResolveAs<KlcProxyNode>(token, kKlcHandleNode, caller);
}

KlcProxyListenNode *resolveListen(const void *token, const char *caller)
{
   return KlcProxyResolveAs<KlcProxyListenNode>(token, kKlcHandleListenNode, caller);
}

void onListenerConnectCb(const char *, KlcListenerHandle listener, KlcSessionHandle connection,
                         uint32_t, uint32_t, void *token)
{
   KlcProxyListenNode *listen = resolveListen(token, __func__);
   if (listen == nullptr) {
      KLC_WARN("Proxy srv got %s with bad listenHandle:0x%p\n", "OnListenerConnectCb", token);
      return;
   }
   KlcProxySrvGuard guard;
   if (listener == listen->prxyListener) {
      listen->prxyConnection = connection;
   } else {
      listen->mainConnection = connection;
   }
   std::vector<KlcProxyChannelNode *> waiting;
   waiting.swap(listen->waitForPeer);
   for (KlcProxyChannelNode *peer : waiting) {
      peer->waiting = false;
      if (!peer->closed) {
         KlcProxyConnectPeer(peer, peer->peer != nullptr ? peer->peer->priority : 0);
      }
      KlcProxyReleaseChannelNode(peer);
   }
   KlcProxyReleaseListenNode(listen);
}

void onListenerCloseCb(KlcListenerHandle listener, void *)
{
   KLC_DEBUG("Proxy srv got OnListenerCloseCb for listenerHandle:0x%p\n",
             static_cast<void *>(listener));
}

void onListenerDisconnectCb(KlcListenerHandle listener, uint32_t sessionId, void *)
{
   KLC_DEBUG("Proxy srv got OnListenerDisconnectCb for listenerHandle:0x%p, sessionId=%d\n",
             static_cast<void *>(listener), static_cast<int>(sessionId));
}

const KlcListenerEvents kListenerEvents = {onListenerConnectCb, KlcProxyOnListenerPeerOpenCb,
                                           onListenerCloseCb, onListenerDisconnectCb};
const KlcListenerEventsV11 kListenerEventsV11 = {onListenerConnectCb,
                                                 KlcProxyOnListenerPeerOpenCb, onListenerCloseCb};

void onSessionError(KlcSessionHandle, uint32_t status, void *)
{
   KLC_DEBUG("Proxy srv SessionOnError callback called, status=%d\n", static_cast<int>(status));
}

const KlcSessionEvents kSessionEvents = {nullptr, onSessionError, nullptr, nullptr};

// Closes whichever of the listener's two listeners exist.
void closeListeners(KlcProxyListenNode *listen)
{
   KlcListenerHandle mainListener = nullptr;
   KlcListenerHandle prxyListener = nullptr;
   {
      KlcProxySrvGuard guard;
      std::swap(mainListener, listen->mainListener);
      std::swap(prxyListener, listen->prxyListener);
   }
   KlcStatus status;
   if (mainListener != nullptr &&
       (status = KlcProxySrvMainIntf().CloseListener(mainListener)) != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv KLCLIB_CloseListener main FAILED, status: 0x%x\n", status);
   }
   if (prxyListener != nullptr &&
       (status = KlcProxySrvPrxyIntf().CloseListener(prxyListener)) != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv KLCLIB_CloseListener prxy FAILED, status: 0x%x\n", status);
   }
}

// Closes the listeners and every leg of a listener already unlinked from its node.
void closeListenNode(KlcProxyListenNode *listen)
{
   closeListeners(listen);
   KlcProxyDropListenNodeChannels(listen);
}

// Creates one mirrored listener; null when it was not created (a record with had error may
// remain listed).
KlcProxyListenNode *createListenerInt(KlcProxyNode *node, const char *name, uint32_t len,
                                      bool isControl)
{
   auto *listen = new KlcProxyListenNode();
   listen->name.assign(name, strnlen(name, len));
   listen->isControl = isControl;
   listen->node = node;
   KlcProxyAddRef(node);
   if (!KlcAddTokenToHandleMapping(kKlcHandleListenNode, listen, node->sessionId,
                                   listen->name.c_str())) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for listenData:0x%p, "
                "sessionId=%d",
                __func__, static_cast<void *>(listen), static_cast<int>(node->sessionId));
      KlcProxyReleaseNode(node);
      delete listen;
      return nullptr;
   }
   KlcInstanceHandle proxyInstance;
   {
      KlcProxySrvGuard guard;
      HubState &s = state();
      bool exists = std::any_of(node->listeners.begin(), node->listeners.end(),
                                [&](KlcProxyListenNode *l) { return l->name == listen->name; });
      bool full = node->listeners.size() >= kKlcProxyMaxListenersPerNode;
      if (!s.started || s.uninit || exists || full || node->tornDown) {
         if (exists) {
            KLC_DEBUG("CreateListener when already exist\n");
         } else if (full) {
            KLC_WARN("Proxy srv node 0x%p has too many listeners, not creating %s\n",
                     static_cast<void *>(node), listen->name.c_str());
         } else {
            KLC_WARN("CreateListener after KLCPRXY_UninitServer\n");
         }
         KlcProxyReleaseListenNode(listen, kKlcTagCreation);
         return nullptr;
      }
      node->listeners.push_back(listen); // the list holds the creation reference
      proxyInstance = node->proxyInstance;
   }
   bool failed = false;
   void *token = KlcProxyTokenOf(listen);
   KlcStatus status;
   if (!isControl) {
      const KlcIntf &mainIntf = KlcProxySrvMainIntf();
      KlcListenerHandle h = nullptr;
      status = mainIntf.versionMajor == 1 && mainIntf.versionMinor < 2
                   ? mainIntf.CreateListener.v11(static_cast<int32_t>(node->sessionId),
                                                 listen->name.c_str(), &kListenerEventsV11, token,
                                                 &h)
                   : mainIntf.CreateListener.full(static_cast<int32_t>(node->sessionId),
                                                  listen->name.c_str(), &kListenerEvents, token,
                                                  &h);
      if (status != KLC_STATUS_SUCCESS) {
         KLC_WARN("Proxy srv main CreateListenerInst FAILED, status=0x%x\n", status);
         failed = true;
      } else {
         {
            KlcProxySrvGuard guard;
            listen->mainListener = h;
         }
         if ((status = mainIntf.ActivateListener(h)) != KLC_STATUS_SUCCESS) {
            KLC_WARN("Proxy srv main ActivateListener FAILED, status: 0x%x\n", status);
            failed = true;
         }
      }
   }
   if (!failed) {
      KlcListenerHandle h = nullptr;
      status = KLCLIB_CreateListenerInstance(proxyInstance, 0,
                                             static_cast<int32_t>(node->sessionId),
                                             listen->name.c_str(), &kListenerEvents, token, &h);
      if (status != KLC_STATUS_SUCCESS) {
         KLC_WARN("Proxy srv prxy CreateListenerInstance FAILED, status=0x%x\n", status);
         failed = true;
      } else {
         {
            KlcProxySrvGuard guard;
            listen->prxyListener = h;
         }
         if ((status = KlcProxySrvPrxyIntf().ActivateListener(h)) != KLC_STATUS_SUCCESS) {
            KLC_WARN("Proxy srv prxy ActivateListener FAILED, status: 0x%x\n", status);
            failed = true;
         }
      }
      if (failed && isControl) {
         KLC_WARN("Proxy srv FAILED TO CREATE CONTROL LISTENER\n");
      }
   }
   if (failed) {
      {
         KlcProxySrvGuard guard;
         listen->hadError = true;
      }
      closeListeners(listen);
      return nullptr;
   }
   return listen;
}

// Moves the node-level pending references of a new listener's name to the listener.
void adoptPending(KlcProxyNode *node, KlcProxyListenNode *listen, const std::string &name)
{
   KlcProxySrvGuard guard;
   uint32_t moved = 0;
   for (auto it = node->pending.begin(); it != node->pending.end();) {
      if (it->listenerName == name) {
         if (listen != nullptr) {
            KlcProxyPushPending(listen->pending, std::move(*it));
            moved++;
         }
         it = node->pending.erase(it);
      } else {
         ++it;
      }
   }
   if (moved != 0) {
      KLC_DEBUG("Proxy srv listener created with channel ref count = %u\n", moved);
   }
}

void closeListenerInt(KlcProxyNode *node, const char *name)
{
   KlcProxyListenNode *listen = nullptr;
   {
      KlcProxySrvGuard guard;
      auto it = std::find_if(node->listeners.begin(), node->listeners.end(),
                             [&](KlcProxyListenNode *l) { return l->name == name; });
      if (it == node->listeners.end()) {
         KLC_DEBUG("Proxy srv CloseListenerInt NAME NOT FOUND, name=%s\n", name);
         return;
      }
      listen = *it;
      node->listeners.erase(it);
   }
   closeListenNode(listen);
   KlcProxyReleaseListenNode(listen, kKlcTagCreation);
}

void setFeatureName(KlcProxyNode *node, const char *channel, const char *feature)
{
   KLC_DEBUG("Received msg for channel - %s to set feature name - %s\n", channel, feature);
   KlcChannelHandle prxyChannel = nullptr;
   KlcChannelHandle mainChannel = nullptr;
   {
      KlcProxySrvGuard guard;
      for (KlcProxyListenNode *listen : node->listeners) {
         for (KlcProxyChannelNode *leg : listen->channels) {
            if (leg->isPrxy && leg->name == channel) {
               KLC_DEBUG("Found proxy channel %s\n", channel);
               prxyChannel = leg->channel;
               mainChannel = leg->peer != nullptr ? leg->peer->channel : nullptr;
               break;
            }
         }
         if (prxyChannel != nullptr) {
            break;
         }
      }
   }
   if (prxyChannel == nullptr) {
      KLC_ERROR("Could not find channel - %s to set feature name - %s\n", channel, feature);
      return;
   }
   KLCLIB_SetFeatureName(nullptr, prxyChannel, feature);
   if (mainChannel != nullptr) {
      KLCLIB_SetFeatureName(nullptr, mainChannel, feature);
   }
}

} // namespace

void KlcProxySrvTearDownNode(KlcProxyNode *node)
{
   std::vector<KlcProxyListenNode *> listeners;
   KlcInstanceHandle instance;
   KlcSessionHandle session;
   {
      KlcProxySrvGuard guard;
      if (node->tornDown) {
         return;
      }
      node->tornDown = true;
      node->control = nullptr;
      listeners.swap(node->listeners);
      instance = node->proxyInstance;
      session = node->proxySession;
      node->proxySession = nullptr;
   }
   for (KlcProxyListenNode *listen : listeners) {
      closeListenNode(listen);
      KlcProxyReleaseListenNode(listen, kKlcTagCreation);
   }
   KlcStatus status;
   if (session != nullptr) {
      KlcSessionCloseParams params{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      if ((status = KLCLIB_CloseSession(session, &params)) != KLC_STATUS_SUCCESS) {
         KLC_WARN("Proxy srv KLCLIB_CloseSession FAILED, status: 0x%x\n", status);
      }
   }
   if (instance != nullptr) {
      {
         KlcProxySrvGuard guard;
         node->proxyInstance = nullptr;
      }
      if ((status = KLCLIB_Uninit(instance)) != KLC_STATUS_SUCCESS) {
         KLC_WARN("Proxy srv KLCLIB_Uninit FAILED, status: 0x%x\n", status);
      }
   }
   KlcProxyReleaseNode(node, kKlcTagCreation);
}

MXUserRecLock *KlcProxySrvLock()
{
   static MXUserRecLock *lock = MXUser_CreateRecLock("klcproxy_srv", kHubLockRank);
   return lock;
}

bool KlcProxySrvStarted()
{
   KlcProxySrvGuard guard;
   return state().started;
}

const KlcIntf &KlcProxySrvMainIntf()
{
   return state().mainIntf;
}

const KlcIntf &KlcProxySrvPrxyIntf()
{
   return state().prxyIntf;
}

void KlcProxyReleaseNode(KlcProxyNode *node, uint32_t tag)
{
   {
      KlcProxySrvGuard guard;
      if (!dropLast(node, tag)) {
         return;
      }
   }
   freeNode(node);
}

void KlcProxyReleaseListenNode(KlcProxyListenNode *listen, uint32_t tag)
{
   {
      KlcProxySrvGuard guard;
      if (!dropLast(listen, tag)) {
         return;
      }
   }
   KlcProxyReleaseNode(listen->node);
   delete listen;
}

void KlcProxyReleaseChannelNode(KlcProxyChannelNode *leg, uint32_t tag)
{
   {
      KlcProxySrvGuard guard;
      if (!dropLast(leg, tag)) {
         return;
      }
   }
   if (leg->peer != nullptr) {
      KlcProxyReleaseChannelNode(leg->peer);
   }
   KlcProxyReleaseListenNode(leg->listen);
   delete leg;
}

void KlcProxyPushPending(std::deque<KlcProxyPendingRef> &list, KlcProxyPendingRef entry)
{
   if (list.size() >= kKlcProxyMaxPendingRefs) {
      KLC_WARN("Proxy srv too many pending channel refs, dropping name=%s\n",
               list.front().channelName.c_str());
      list.pop_front();
   }
   list.push_back(std::move(entry));
}

std::vector<KlcProxyNode *> KlcProxySrvNodesOfSession(uint32_t sessionId)
{
   KlcProxySrvGuard guard;
   std::vector<KlcProxyNode *> out;
   for (KlcProxyNode *node : state().nodes) {
      if (node->sessionId == sessionId) {
         KlcProxyAddRef(node);
         out.push_back(node);
      }
   }
   return out;
}

void KlcProxySrvSendControl(KlcProxyNode *node, uint32_t type, const void *payload,
                            uint32_t payloadLen)
{
   uint32_t len = 0;
   uint8_t *buf = KlcProxyBuildMsg(type, payload, payloadLen, &len);
   if (buf == nullptr) {
      return;
   }
   KlcChannelHandle channel = nullptr;
   const KlcIntf &intf = KlcProxySrvPrxyIntf();
   {
      KlcProxySrvGuard guard;
      if (node->proxyInstance == nullptr) {
         KLC_ERROR("Proxy srv node (%p) proxy instance is NULL. Not sending control message\n",
                   static_cast<void *>(node));
      } else if (node->control == nullptr || node->control->channel == nullptr) {
         KLC_WARN("Proxy srv control message not sent, channel closed\n");
      } else {
         channel = node->control->channel;
         KlcStatus status = intf.AddRefChannel(channel);
         if (status != KLC_STATUS_SUCCESS) {
            KLC_WARN("Proxy srv control msg not sent, klc addRefChannel FAILED, status=0x%x\n",
                     status);
            channel = nullptr;
         }
      }
   }
   if (channel == nullptr) {
      free(buf);
      return;
   }
   uint32_t msgId = 0;
   KlcStatus status = intf.Send(channel, 0, 0, buf, len, nullptr, &msgId);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv control KLCLIB_Send FAILED, status=0x%x\n", status);
      free(buf);
   }
   intf.ReleaseChannel(channel);
}

void KlcProxySrvGotControlMessage(KlcProxyNode *node, const void *data, uint32_t len)
{
   KlcProxyMsgView msg{};
   if (!KlcProxyParseMsg(data, len, &msg)) {
      KLC_WARN("Proxy srv GOT CORRUPT CONTROL MESSAGE\n");
      return;
   }
   const char *name = nullptr;
   uint32_t nameLen = 0;
   switch (msg.type) {
   case kKlcProxyMsgCreateListener: {
      if (!KlcProxyParseName(msg, &name, &nameLen)) {
         break;
      }
      std::string copy(name, nameLen);
      KlcProxyListenNode *listen = createListenerInt(node, name, nameLen, false);
      adoptPending(node, listen, copy);
      return;
   }
   case kKlcProxyMsgCloseListener:
      if (!KlcProxyParseName(msg, &name, &nameLen)) {
         break;
      }
      closeListenerInt(node, name);
      return;
   case kKlcProxyMsgVersionType: {
      KlcProxySrvGuard guard;
      node->controlVersion = msg.version;
      KLC_DEBUG("Proxy srv got control msg Version=%u\n", msg.version);
      return;
   }
   case kKlcProxyMsgChannelRef: {
      KlcProxyChannelRef ref{};
      if (!KlcProxyParseChannelRef(msg, &ref)) {
         break;
      }
      KlcProxyHandleChannelRef(node, ref);
      return;
   }
   case kKlcProxyMsgSetFeatureName: {
      const char *feature = nullptr;
      if (!KlcProxyParseFeatureName(msg, &name, &feature)) {
         break;
      }
      setFeatureName(node, name, feature);
      return;
   }
   case kKlcProxyMsgMsgChannel:
      KlcProxySrvGotMsgChannel(node, msg.payload, msg.payloadLen);
      return;
   default:
      if (msg.version < 3) {
         KLC_WARN("Proxy srv GOT UNKNOWN CONTROL MSG TYPE %u\n", msg.type);
      } else {
         KLC_WARN("Proxy srv got unsupported control type %u\n", msg.type);
      }
      return;
   }
   KLC_WARN("Proxy srv GOT CORRUPT CONTROL MESSAGE\n");
}

KlcStatus KLCPRXY_InitServer(void *, const KlcIntf *mainTable,
                             KlcProxySendCompleteFn *sendComplete,
                             KlcProxyRecvCompleteFn *recvComplete)
try {
   KlcProxySrvGuard guard;
   HubState &s = state();
   if (s.started || s.uninit) {
      KLC_WARN("KLCPRXY_InitServer called when initiated\n");
      return KLC_STATUS_FAILURE;
   }
   if (mainTable == nullptr || sendComplete == nullptr || recvComplete == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcIntf prxy{};
   prxy.size = KLC_INTF_SIZE_V1_1;
   KlcIntfVersion v11{1, 1};
   KlcStatus status = KLCLIB_GetIntf(0, &v11, &prxy);
   if (status != KLC_STATUS_SUCCESS) {
      return status;
   }
   KlcIntf main{};
   if (mainTable->versionMajor == 1 && mainTable->versionMinor == 0) {
      KLC_WARN("Proxy srv KLCPRXY_InitServer klcMain parameter should to be upgraded to a newer "
               "version\n");
      main = prxy;
   } else {
      size_t n = std::min<uint64_t>(mainTable->size, KLC_INTF_SIZE_V1_1);
      memcpy(&main, mainTable, n);
      if (n < KLC_INTF_SIZE_V1_1) {
         return KLC_STATUS_INVALID_ARG;
      }
   }
   s.mainIntf = main;
   s.prxyIntf = prxy;
   s.started = true;
   *sendComplete = KLCLIB_SessionTransportSendComplete;
   *recvComplete = KLCLIB_SessionTransportRecvComplete;
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_UninitServer(void)
try {
   std::vector<KlcProxyNode *> nodes;
   {
      KlcProxySrvGuard guard;
      HubState &s = state();
      if (!s.started) {
         return KLC_STATUS_SUCCESS;
      }
      nodes.swap(s.nodes);
      for (KlcProxyNode *node : nodes) {
         node->listed = false;
      }
      s.started = false;
      s.uninit = true;
   }
   for (KlcProxyNode *node : nodes) {
      KlcProxySrvTearDownNode(node);
      KlcProxyReleaseNode(node);
   }
   KlcProxySrvGuard guard;
   if (!state().nodes.empty()) {
      KLC_WARN("Proxy srv KLCPRXY_UninitServer, NODE NOT FREED ******\n");
   }
   state().uninit = false;
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_SUCCESS;
}

KlcStatus KLCPRXY_ConnectNode(uint32_t nodeId, uint32_t sessionId,
                              const KlcTransportBe *transport, KlcProxyNodeHandle *out)
try {
   if (out != nullptr) {
      *out = nullptr;
   }
   if (!KlcProxySrvStarted()) {
      KLC_WARN("Proxy srv ConnectNode called when not started\n");
      return KLC_STATUS_FAILURE;
   }
   if (transport == nullptr || out == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   auto *node = new KlcProxyNode();
   node->nodeId = nodeId;
   node->sessionId = sessionId;
   if (!KlcAddTokenToHandleMapping(kKlcHandleNode, node, sessionId, "node")) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for nodeData:0x%p, "
                "sessionId=%d",
                __func__, static_cast<void *>(node), static_cast<int>(sessionId));
      delete node;
      return KLC_STATUS_FAILURE;
   }
   KlcProxyAddRef(node); // working reference
   KlcTransportBe be = *transport;
   be.flags |= KLC_TRANSPORT_BE_AGENT_SIDE;
   char name[64];
   snprintf(name, sizeof name, "prxy-srv-%u", nodeId);
   KlcStatus status = KLCLIB_Init(0, nullptr, name, nullptr, nullptr, &node->proxyInstance);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv ConnectNode KLCLIB_Init FAILED, status=0x%x\n", status);
      KlcProxyReleaseNode(node);
      KlcProxyReleaseNode(node, kKlcTagCreation);
      return status;
   }
   status = KLCLIB_OpenSession(node->proxyInstance, &be, static_cast<int32_t>(sessionId), 0,
                               &kSessionEvents, KlcProxyTokenOf(node), {}, &node->proxySession);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv ConnectNode KLCLIB_OpenSession FAILED, status=0x%x\n", status);
   } else if ((status = KLCLIB_StartSession(node->proxySession)) != KLC_STATUS_SUCCESS) {
      KLC_ERROR("Proxy srv ConnectNode KLCLIB_StartSession FAILED, status=0x%x\n", status);
   }
   char control[64];
   snprintf(control, sizeof control, kKlcProxyControlChannelFmt, nodeId);
   if (status == KLC_STATUS_SUCCESS &&
       createListenerInt(node, control, static_cast<uint32_t>(strlen(control)), true) ==
           nullptr) {
      status = KLC_STATUS_FAILURE;
   }
   if (status == KLC_STATUS_SUCCESS) {
      KlcProxySrvGuard guard;
      HubState &s = state();
      if (s.started && !s.uninit) {
         KlcProxyAddRef(node); // the list's
         node->listed = true;
         s.nodes.push_back(node);
         *out = reinterpret_cast<KlcProxyNodeHandle>(node->tokenHandle);
         KLC_INFO("Proxy srv ConnectNode Ok, node=0x%p, handle=0x%p, session=%u, control "
                  "channel=%s\n",
                  static_cast<void *>(node), KlcProxyTokenOf(node), sessionId, control);
      } else {
         KLC_DEBUG("KLCPRXY_UninitServer called while initiating node\n");
         status = KLC_STATUS_FAILURE;
      }
   }
   if (status != KLC_STATUS_SUCCESS) {
      KlcProxySrvTearDownNode(node);
   }
   KlcProxyReleaseNode(node);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_DisconnectNode(KlcProxyNodeHandle handle)
try {
   if (!KlcProxySrvStarted()) {
      KLC_WARN("Proxy srv DisconnectNode 0x%p called when not started\n",
               static_cast<void *>(handle));
      return KLC_STATUS_FAILURE;
   }
   KlcProxyNode *node = resolveNode(handle, __func__);
   bool listed = false;
   if (node != nullptr) {
      KlcProxySrvGuard guard;
      auto &nodes = state().nodes;
      auto it = std::find(nodes.begin(), nodes.end(), node);
      // A second disconnect (or one racing UninitServer) finds it unlisted and does nothing.
      if (node->listed && it != nodes.end()) {
         nodes.erase(it);
         node->listed = false;
         listed = true;
      }
   }
   if (!listed) {
      KLC_WARN("KLCPRXY_DisconnectNode: bad nodeHandle:0x%p\n", static_cast<void *>(handle));
      if (node != nullptr) {
         KlcProxyReleaseNode(node);
      }
      return KLC_STATUS_FAILURE;
   }
   KlcProxySrvTearDownNode(node);
   KlcProxyReleaseNode(node); // the list's
   KlcProxyReleaseNode(node); // the lookup's
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}
