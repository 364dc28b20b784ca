// The channel proxy's forwarder: process state, its interface table, the connections to hubs
// and their control channels.

#include "klcProxyForwarder.h"

#include "klcLog.h"
#include "config.h"
#include "klclib.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr MX_Rank kFwdLockRank = 0xFF000000;
constexpr uint32_t kControlPriority = 1;

struct FwdState {
   KlcInstanceHandle instance = nullptr;
   std::vector<KlcProxyHub *> hubs; // referenced by the list
   bool started = false;
   bool uninit = false;
};

FwdState &state()
{
   static FwdState s;
   return s;
}

bool started()
{
   KlcProxyFwdGuard guard;
   return state().started;
}

KlcProxyHub *resolveHub(const void *token, const char *caller)
{
   return KlcProxyResolveAs<KlcProxyHub>(token, kKlcHandleHub, caller);
}

KlcStatus createListenerV11(int32_t sessionId, const char *name,
                            const KlcListenerEventsV11 *events, void *clientData,
                            KlcListenerHandle *out)
try {
   if (events == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcListenerEvents full{events->onConnect, events->onPeerOpen, events->onClose, nullptr};
   return KlcProxyFwdCreateListener(sessionId, name, &full, clientData, out);
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus createListener(int32_t sessionId, const char *name, const KlcListenerEvents *events,
                         void *clientData, KlcListenerHandle *out)
try {
   return KlcProxyFwdCreateListener(sessionId, name, events, clientData, out);
} catch (...) {
   return KLC_STATUS_FAILURE;
}

void onSessionError(KlcSessionHandle, uint32_t status, void *)
{
   KLC_DEBUG("Proxy fwd SessionOnError callback called, status=%d\n", static_cast<int>(status));
}
const KlcSessionEvents kSessionEvents = {nullptr, onSessionError, nullptr, nullptr};

void onControlChannelOpenedCb(KlcChannelHandle channel, uint32_t, uint32_t status, const void *,
                              uint32_t, void *token)
{
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd control OnChannelOpenedCb FAILED, status: 0x%X\n", status);
      return;
   }
   KlcProxyHub *hub = resolveHub(token, __func__);
   std::vector<KlcProxyListenInfo *> infos;
   {
      KlcProxyFwdGuard guard;
      if (hub == nullptr || !state().started) {
         KLC_WARN("Proxy fwd control %s: hubHandle=0x%p, closing channelHandle=0x%p\n", __func__,
                  token, static_cast<void *>(channel));
      } else {
         hub->controlChannel = channel;
         infos = KlcProxyFwdMatchingInfos(hub);
      }
   }
   if (hub == nullptr || hub->controlChannel != channel) {
      KLCLIB_CloseChannel(channel, 1);
      if (hub != nullptr) {
         KlcProxyReleaseHub(hub);
      }
      return;
   }
   if (hub->connectCb != nullptr) {
      hub->connectCb(hub->connectClientData, hub->klcSessionId);
   }
   KlcProxyFwdSendControl(hub, kKlcProxyMsgVersionType, nullptr, 0);
   for (KlcProxyListenInfo *info : infos) {
      bool go;
      {
         KlcProxyFwdGuard guard;
         go = info->activated && hub->controlChannel != nullptr;
      }
      if (go) {
         KlcProxyActivateListenerForHub(info, hub);
      }
      KlcProxyReleaseListenInfo(info);
   }
   KlcProxyReleaseHub(hub);
}

void onControlChannelClosedCb(KlcChannelHandle, uint32_t reason, void *token)
{
   KlcProxyHub *hub = resolveHub(token, __func__);
   if (hub == nullptr) {
      return;
   }
   {
      KlcProxyFwdGuard guard;
      KLC_DEBUG("Proxy fwd control OnChannelClosedCb, KLCSid: %d, NodePid: %d, reason=%u\n",
                static_cast<int>(hub->klcSessionId), static_cast<int>(hub->nodePid), reason);
      hub->controlChannel = nullptr;
   }
   KlcProxyReleaseHub(hub);
}

void onControlSendCompleteCb(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *,
                             uint32_t)
{
   free(buf);
}

void onControlRecvCb(KlcChannelHandle channel, uint32_t, void *data, uint32_t len, void *token)
{
   KlcProxyHub *hub = resolveHub(token, __func__);
   if (hub != nullptr) {
      KlcProxyFwdGotControlMessage(hub, data, len);
      KlcProxyReleaseHub(hub);
   }
   KLCLIB_RecvComplete(channel, data);
}

const KlcChannelEvents kControlEvents = {onControlChannelOpenedCb,
                                         onControlChannelClosedCb,
                                         onControlSendCompleteCb,
                                         nullptr,
                                         onControlRecvCb,
                                         nullptr,
                                         nullptr};

void onControlListenerConnectCb(const char *name, KlcListenerHandle listener,
                                KlcSessionHandle connection, uint32_t, uint32_t, void *token)
{
   if (!started()) {
      KLCLIB_CloseListener(listener);
      return;
   }
   uint32_t id = 0;
   KlcStatus status = KLCLIB_OpenChannel(listener, name, connection, &kControlEvents,
                                         kControlPriority, 0, 0, nullptr, 0, token, &id);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_OpenChannel FAILED, status=0x%x\n", status);
   }
}

void onControlListenerCloseCb(KlcListenerHandle listener, void *)
{
   KLC_DEBUG("Proxy fwd got control %s, listenerHandle=0x%p\n", "OnListenerCloseCb",
             static_cast<void *>(listener));
}

void onControlListenerDisconnectCb(KlcListenerHandle listener, uint32_t, void *)
{
   KLC_DEBUG("Proxy fwd got control %s, listenerHandle=0x%p\n", "OnListenerDisconnectCb",
             static_cast<void *>(listener));
}

const KlcListenerEvents kControlListenerEvents = {onControlListenerConnectCb, nullptr,
                                                  onControlListenerCloseCb,
                                                  onControlListenerDisconnectCb};

void disconnectFromHubInt(KlcProxyHub *hub)
{
   KlcChannelHandle control = nullptr;
   {
      KlcProxyFwdGuard guard;
      if (hub->controlChannel != nullptr && KLCLIB_AddRefChannel(hub->controlChannel) == 0) {
         control = hub->controlChannel;
      }
   }
   if (control != nullptr) {
      char name[64];
      snprintf(name, sizeof name, "prxy-fwd-%u-%u", hub->klcSessionId, hub->nodePid);
      KLC_DEBUG("Proxy fwd send control msg CloseListener for '%s'\n", name);
      KlcProxyFwdSendControl(hub, kKlcProxyMsgCloseListener, name,
                             static_cast<uint32_t>(strlen(name) + 1));
      {
         KlcProxyFwdGuard guard;
         hub->controlChannel = nullptr;
      }
      KlcStatus status = KLCLIB_CloseChannel(control, 0);
      if (status != KLC_STATUS_SUCCESS) {
         KLC_WARN("Proxy fwd KLCLIB_CloseChannel FAILED status=0x%x\n", status);
      }
      KLCLIB_ReleaseChannel(control);
   }
   KlcSessionHandle session;
   KlcInstanceHandle instance;
   KlcListenerHandle listener;
   std::vector<KlcProxyListenHub *> listenHubs;
   {
      KlcProxyFwdGuard guard;
      session = hub->session;
      instance = hub->instance;
      listener = hub->controlListener;
      hub->session = nullptr;
      hub->instance = nullptr;
      hub->controlListener = nullptr;
      listenHubs.swap(hub->listenHubs);
   }
   if (listener != nullptr) {
      KLCLIB_CloseListener(listener);
   }
   if (session != nullptr) {
      KlcSessionCloseParams params{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      KLCLIB_CloseSession(session, &params);
   }
   for (KlcProxyListenHub *lh : listenHubs) {
      KlcListenerHandle h;
      {
         KlcProxyFwdGuard guard;
         h = lh->listenerHandle;
         lh->listenerHandle = nullptr;
      }
      if (h != nullptr) {
         KLC_DEBUG("Proxy fwd listener closed for hub=0x%p, name=%s (disconnect)\n",
                   static_cast<void *>(hub), lh->listenInfo->name.c_str());
         KlcStatus status = KLCLIB_CloseListener(h);
         if (status != KLC_STATUS_SUCCESS) {
            KLC_WARN("Proxy fwd KLCLIB_CloseListener hub FAILED status=0x%x\n", status);
         }
      }
      KlcProxyFwdHubGone(lh);
      KlcProxyReleaseListenHub(lh); // the hub list's
   }
   if (instance != nullptr) {
      KLCLIB_Uninit(instance);
   }
   KlcProxyFwdDropMsgChannels(hub);
}

} // namespace

MXUserRecLock *KlcProxyFwdLock()
{
   static MXUserRecLock *lock = MXUser_CreateRecLock("klcproxy_fwd", kFwdLockRank);
   return lock;
}

void KlcProxyReleaseHub(KlcProxyHub *hub, uint32_t tag)
{
   {
      KlcProxyFwdGuard guard;
      if (!KlcDropRef(hub, tag)) {
         return;
      }
      KlcRemoveTokenFromHandleMapping(hub->tokenHandle, __func__);
   }
   KlcProxyFwdDropMsgChannels(hub);
   KLC_DEBUG("%s Proxy fwd destroyed hub 0x%p\n", __func__, static_cast<void *>(hub));
   delete hub;
}

bool KlcProxyHubMatches(const KlcProxyHub *hub, int32_t sessionId)
{
   if (sessionId >= 0) {
      return static_cast<uint32_t>(sessionId) == hub->klcSessionId;
   }
   return (sessionId & 1) != 0 && hub->hubPlatformSid == hub->klcSessionId;
}

bool KlcProxyFwdSendControl(KlcProxyHub *hub, uint32_t type, const void *payload,
                            uint32_t payloadLen)
{
   uint32_t len = 0;
   uint8_t *buf = KlcProxyBuildMsg(type, payload, payloadLen, &len);
   if (buf == nullptr) {
      return false;
   }
   KlcChannelHandle channel = nullptr;
   {
      KlcProxyFwdGuard guard;
      if (hub->controlChannel == nullptr) {
         KLC_WARN("Proxy fwd failed to send control msg for hub=0x%p, invalid control channel "
                  "handle.\n",
                  static_cast<void *>(hub));
      } else if (KLCLIB_AddRefChannel(hub->controlChannel) == KLC_STATUS_SUCCESS) {
         channel = hub->controlChannel;
      }
   }
   if (channel == nullptr) {
      free(buf);
      return false;
   }
   uint32_t msgId = 0;
   KlcStatus status = KLCLIB_Send(channel, 0, 0, buf, len, KlcProxyTokenOf(hub), &msgId);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd control KLCLIB_Send FAILED, status=0x%x\n", status);
      free(buf);
   }
   KLCLIB_ReleaseChannel(channel);
   return status == KLC_STATUS_SUCCESS;
}

void KlcProxyFwdGotControlMessage(KlcProxyHub *hub, const void *data, uint32_t len)
{
   KlcProxyMsgView msg{};
   if (!KlcProxyParseMsg(data, len, &msg)) {
      KLC_WARN("Proxy fwd GOT CORRUPT CONTROL MESSAGE\n");
      return;
   }
   uint64_t ref = 0;
   switch (msg.type) {
   case kKlcProxyMsgVersionType: {
      KlcProxyFwdGuard guard;
      hub->controlVersion = msg.version;
      if (msg.version < 2) {
         hub->syncSendComplete = false;
      }
      KLC_DEBUG("Proxy fwd got control msg Version=%u, syncSendComplete=%u\n", msg.version,
                hub->syncSendComplete ? 1u : 0u);
      return;
   }
   case kKlcProxyMsgSendComplete:
      if (KlcProxyParseRef(msg, &ref)) {
         KlcProxyFwdOnSendCompleteDone(ref);
         return;
      }
      break;
   case kKlcProxyMsgClosed:
      if (KlcProxyParseRef(msg, &ref)) {
         KlcProxyFwdOnRemoteClosed(ref);
         return;
      }
      break;
   case kKlcProxyMsgMsgChannel:
      KlcProxyFwdGotMsgChannel(hub, msg.payload, msg.payloadLen);
      return;
   default:
      if (msg.version < 3) {
         KLC_WARN("Proxy fwd GOT UNKNOWN CONTROL MSG TYPE %u\n", msg.type);
      } else {
         KLC_WARN("Proxy fwd got unsupported control type %u\n", msg.type);
      }
      return;
   }
   KLC_WARN("Proxy fwd GOT CORRUPT CONTROL MESSAGE\n");
}

KlcStatus KLCPRXY_GetIntfVer(uint32_t *major)
{
   if (major == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   *major = 2;
   return KLC_STATUS_SUCCESS;
}

KlcStatus KLCPRXY_GetIntf(const KlcIntfVersion *version, KlcIntf *table)
try {
   KlcStatus status = KLCLIB_GetIntf(0, version, table);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCPRXY_GetIntf, KLCLIB_GetIntf FAILED\n");
      return status;
   }
   uint32_t v = static_cast<uint32_t>(version->major) << 16 | version->minor;
   if (v < (1u << 16 | 2)) {
      table->CreateListener.v11 = createListenerV11;
   } else {
      table->CreateListener.full = createListener;
   }
   table->ActivateListener = KLCPRXY_ActivateListener;
   table->CloseListener = KLCPRXY_CloseListener;
   table->RejectChannel = KLCPRXY_RejectChannel;
   table->OpenChannel = KLCPRXY_OpenChannel;
   table->AcceptChannel = KLCPRXY_AcceptChannel;
   if (v >= (1u << 16 | 2)) {
      table->GetInfo = KLCPRXY_GetInfo;
   }
   if (v > (1u << 16 | 3)) {
      table->SetFeatureName = KLCPRXY_SetFeatureName;
   }
   if (v > (1u << 16 | 4)) {
      table->CreateListenerEx = KLCPRXY_CreateListenerEx;
      table->GetPlatformIdFromKlcSessionId = KLCPRXY_GetPlatformIdFromKlcSessionId;
   }
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_InitClient(const KlcIntfVersion *version, KlcIntf *table,
                             KlcProxySendCompleteFn *sendComplete,
                             KlcProxyRecvCompleteFn *recvComplete)
try {
   {
      KlcProxyFwdGuard guard;
      if (state().started || state().uninit) {
         KLC_WARN("KLCPRXY_InitClient called when initiated\n");
         return KLC_STATUS_FAILURE;
      }
   }
   if (version == nullptr || table == nullptr || sendComplete == nullptr ||
       recvComplete == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcInstanceHandle instance = nullptr;
   KlcStatus status = KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN | KLC_INSTANCE_FLAG_PROXY_FORWARDER,
                                  nullptr, "prxy-fwd", nullptr, nullptr, &instance);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCPRXY_InitClient KLCLIB_Init FAILED\n");
      return status;
   }
   if ((status = KLCPRXY_GetIntf(version, table)) != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCPRXY_InitClient KLCPRXY_GetIntf FAILED\n");
      KLCLIB_Uninit(instance);
      return status;
   }
   KlcProxyFwdGuard guard;
   if (state().started) {
      KLCLIB_Uninit(instance);
      return KLC_STATUS_FAILURE;
   }
   state().instance = instance;
   state().started = true;
   *sendComplete = KLCLIB_SessionTransportSendComplete;
   *recvComplete = KLCLIB_SessionTransportRecvComplete;
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_UninitClient(void)
try {
   std::vector<KlcProxyHub *> hubs;
   KlcInstanceHandle instance;
   {
      KlcProxyFwdGuard guard;
      FwdState &s = state();
      if (!s.started) {
         return KLC_STATUS_SUCCESS;
      }
      KLC_INFO("Proxy fwd KLCPRXY_UninitClient\n");
      for (KlcProxyHub *hub : s.hubs) {
         hub->disconnected = true;
         hub->listed = false;
      }
      hubs.swap(s.hubs);
      s.started = false;
      s.uninit = true;
      instance = s.instance;
      s.instance = nullptr;
   }
   for (KlcProxyHub *hub : hubs) {
      disconnectFromHubInt(hub);
      KlcProxyReleaseHub(hub);
   }
   KlcProxyFwdDropListenInfos();
   KLCLIB_Uninit(instance);
   KlcProxyFwdGuard guard;
   state().uninit = false;
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_SUCCESS;
}

KlcInstanceHandle KlcProxyFwdInstance()
{
   KlcProxyFwdGuard guard;
   return state().instance;
}

std::vector<KlcProxyHub *> KlcProxyFwdHubs()
{
   KlcProxyFwdGuard guard;
   std::vector<KlcProxyHub *> out = state().hubs;
   for (KlcProxyHub *hub : out) {
      KlcProxyAddRef(hub);
   }
   return out;
}

KlcStatus KLCPRXY_ConnectToHub(uint32_t nodePid, uint32_t hubPlatformSid, uint32_t klcSessionId,
                               const KlcTransportBe *transport, const char *serializedId,
                               KlcProxyConnectFn connectCb, void *connectClientData,
                               KlcProxyHubHandle *out)
try {
   if (!started()) {
      return KLC_STATUS_FAILURE;
   }
   if (transport == nullptr || out == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   *out = nullptr;
   auto *hub = new KlcProxyHub();
   hub->nodePid = nodePid;
   hub->hubPlatformSid = hubPlatformSid;
   hub->klcSessionId = klcSessionId;
   hub->syncSendComplete = Config_GetBool(true, "%s", "klc.proxySyncSendComplete");
   hub->connectCb = connectCb;
   hub->connectClientData = connectClientData;
   if (serializedId != nullptr) {
      hub->serializedId = serializedId;
      hub->hasSerializedId = true;
   }
   KLC_INFO("Proxy fwd got connect hub, hubPlatformSid %d, klcSid: %d,created hub 0x%p\n",
            static_cast<int>(hubPlatformSid), static_cast<int>(klcSessionId),
            static_cast<void *>(hub));
   char name[64];
   snprintf(name, sizeof name, "prxy-fwd-%u-%u", klcSessionId, nodePid);
   KlcStatus status = KLCLIB_Init(0, nullptr, name, nullptr, nullptr, &hub->instance);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_Init FAILED\n");
      delete hub;
      return status;
   }
   if (!KlcAddTokenToHandleMapping(kKlcHandleHub, hub, klcSessionId, name)) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for hub:0x%p, sessionId=%d",
                __func__, static_cast<void *>(hub), static_cast<int>(klcSessionId));
      KLCLIB_Uninit(hub->instance);
      delete hub;
      return KLC_STATUS_FAILURE;
   }
   *out = reinterpret_cast<KlcProxyHubHandle>(hub->tokenHandle);
   void *token = KlcProxyTokenOf(hub);
   status = KLCLIB_OpenSession(hub->instance, transport, static_cast<int32_t>(klcSessionId), 0,
                               &kSessionEvents, token, {}, &hub->session);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_OpenSession FAILED\n");
   } else if ((status = KLCLIB_StartSession(hub->session)) != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_StartSession FAILED\n");
   }
   if (status == KLC_STATUS_SUCCESS) {
      char control[64];
      snprintf(control, sizeof control, kKlcProxyControlChannelFmt, nodePid);
      status = KLCLIB_CreateListenerInstance(hub->instance, 0,
                                             static_cast<int32_t>(klcSessionId), control,
                                             &kControlListenerEvents, token,
                                             &hub->controlListener);
      if (status != KLC_STATUS_SUCCESS) {
         KLC_WARN("Proxy fwd CreateListenerInfo FAILED, status=0x%X\n", status);
      }
   }
   if (status == KLC_STATUS_SUCCESS) {
      KlcProxyFwdGuard guard;
      if (state().started) {
         KlcProxyAddRef(hub);
         hub->listed = true;
         state().hubs.push_back(hub);
      } else {
         status = KLC_STATUS_FAILURE;
      }
   }
   if (status == KLC_STATUS_SUCCESS &&
       (status = KLCLIB_ActivateListener(hub->controlListener)) != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_ActivateListener FAILED, status=0x%x\n", status);
   }
   if (status != KLC_STATUS_SUCCESS) {
      bool listed;
      {
         KlcProxyFwdGuard guard;
         listed = hub->listed;
         if (listed) {
            hub->listed = false;
            hub->disconnected = true;
            auto &hubs = state().hubs;
            hubs.erase(std::find(hubs.begin(), hubs.end(), hub));
         }
      }
      disconnectFromHubInt(hub);
      if (listed) {
         KlcProxyReleaseHub(hub);
      }
   }
   KlcProxyReleaseHub(hub, kKlcTagCreation);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_DisconnectFromHub(KlcProxyHubHandle handle)
try {
   KLC_INFO("Proxy fwd got disconnect hub");
   KlcProxyHub *hub = resolveHub(handle, __func__);
   if (hub == nullptr || !started()) {
      if (hub != nullptr) {
         KlcProxyReleaseHub(hub);
      }
      return KLC_STATUS_FAILURE;
   }
   bool go = false;
   {
      KlcProxyFwdGuard guard;
      if (!hub->disconnected && hub->listed) {
         hub->disconnected = true;
         hub->listed = false;
         auto &hubs = state().hubs;
         hubs.erase(std::find(hubs.begin(), hubs.end(), hub));
         go = true;
      }
   }
   if (go) {
      disconnectFromHubInt(hub);
      KlcProxyReleaseHub(hub); // the list's
   }
   KlcProxyReleaseHub(hub);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_GetInfo(uint32_t type, uint32_t reserved, const void *input, uint32_t inputLen,
                          void *output, uint32_t *outputLen)
try {
   KlcInstanceHandle instance = nullptr;
   bool perSession = type == KLC_INFO_MAX_CHANNELS || type == KLC_INFO_SESSION ||
                     type == KLC_INFO_CHANNEL || type == KLC_INFO_SESSION_CHANNELS;
   {
      KlcProxyFwdGuard guard;
      if (!state().started) {
         return KLC_STATUS_INVALID_ARG;
      }
      if (!perSession) {
         instance = state().instance;
      } else {
         if (input == nullptr || inputLen < 4) {
            KLC_DEBUG("Failed to get channel info, invalid arg\n");
            return KLC_STATUS_INVALID_ARG;
         }
         uint32_t sid;
         memcpy(&sid, input, 4);
         for (KlcProxyHub *hub : state().hubs) {
            if (hub->klcSessionId == sid) {
               instance = hub->instance;
               break;
            }
         }
         if (instance == nullptr) {
            return type == KLC_INFO_CHANNEL ? KLC_STATUS_FAILURE : KLC_STATUS_INVALID_STATE;
         }
      }
      KLCLIB_AddRefInstance(instance);
   }
   KlcStatus status =
       KLCLIB_GetInfoForInstance(instance, type, reserved, input, inputLen, output, outputLen);
   KLCLIB_ReleaseInstance(instance);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_CreateListenerEx(const uint32_t *hubHandle, const char *name,
                                   const KlcListenerEvents *events, void *clientData,
                                   KlcListenerHandle *listener)
try {
   KlcProxyHub *hub = resolveHub(hubHandle, __func__);
   if (hub == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   auto sid = static_cast<int32_t>(hub->klcSessionId);
   KlcProxyReleaseHub(hub);
   if (sid <= 0) {
      KLC_ERROR("Failed to create listener. Invalid klc session id (<=0)  %d\n", sid);
      return KLC_STATUS_INVALID_ARG;
   }
   return KlcProxyFwdCreateListener(sid, name, events, clientData, listener);
} catch (...) {
   return KLC_STATUS_FAILURE;
}

int32_t KLCPRXY_GetPlatformIdFromKlcSessionId(const uint32_t *hubHandle)
try {
   KlcProxyHub *hub = resolveHub(hubHandle, __func__);
   if (hub == nullptr) {
      KLC_ERROR("%s: Invalid hubHandle:0x%p.\n", __func__, static_cast<const void *>(hubHandle));
      return -128;
   }
   int32_t id = -128;
   KlcSessionHandle session;
   {
      KlcProxyFwdGuard guard;
      session = state().started && hub->instance != nullptr ? hub->session : nullptr;
   }
   const uint32_t *platform = session != nullptr ? KLCLIB_GetKlcSessionId(session) : nullptr;
   if (platform == nullptr) {
      KLC_ERROR("Failed to get platform id. Failed to find instance handle (0x%p)\n",
                static_cast<void *>(hub->instance));
   } else {
      id = static_cast<int32_t>(*platform);
   }
   KlcProxyReleaseHub(hub);
   return id;
} catch (...) {
   return -128;
}
