// The forwarder's plug-in listeners and channels: a plug-in listener is mirrored on every
// matching hub and announced with msgCreateListener; every channel it opens or accepts is a
// channel of a hub's proxy session, announced with msgChannelRef. Send completions wait for the
// hub's msgSendComplete when both sides asked for it, and the plug-in's onClose waits until the
// hub's relayed channel has closed too.

#include "klcProxyForwarder.h"

#include "klcLog.h"
#include "klclib.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>

KlcInstanceHandle KlcProxyFwdInstance();
std::vector<KlcProxyHub *> KlcProxyFwdHubs();

namespace {

constexpr uint32_t kMaxInfoName = 8192;
constexpr int32_t kNoPlatformId = -128;

std::vector<KlcProxyListenInfo *> &infos()
{
   static std::vector<KlcProxyListenInfo *> list;
   return list;
}

KlcProxyListenHub *resolveListenHub(const void *token, const char *caller)
{
   return KlcProxyResolveAs<KlcProxyListenHub>(token, kKlcHandleListenHub, caller);
}

KlcProxyChannelHub *resolveChannelHub(const void *token, const char *caller)
{
   return KlcProxyResolveAs<KlcProxyChannelHub>(token, kKlcHandleChannelHub, caller);
}

uint32_t reportedSid(const KlcProxyHub *hub)
{
   return hub->hubPlatformSid == hub->klcSessionId ? hub->hubPlatformSid
                                                   : static_cast<uint32_t>(kNoPlatformId);
}

KlcProxyListenInfo *findInfo(KlcListenerHandle filter)
{
   for (KlcProxyListenInfo *info : infos()) {
      if (info->filterHandle == filter) {
         return info;
      }
   }
   return nullptr;
}

// ---- filter listener on the forwarder instance (it has no sessions) ----

void dummyConnect(const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *)
{
   KLC_ERROR("Proxy fwd got dummy OnListenerConnectCb\n");
   NOT_REACHED();
}

void dummyPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *, uint32_t, uint32_t,
                   const void *, uint32_t, void *)
{
   KLC_ERROR("Proxy fwd got dummy OnListenerPeerOpenCb\n");
   NOT_REACHED();
}

void dummyClose(KlcListenerHandle, void *)
{
   KLC_DEBUG("Proxy fwd got dummy OnListenerCloseCb\n");
}

void dummyDisconnect(KlcListenerHandle, uint32_t, void *)
{
   KLC_DEBUG("Proxy fwd got dummy OnListenerDisconnectCb\n");
}

const KlcListenerEvents kDummyEvents = {dummyConnect, dummyPeerOpen, dummyClose, dummyDisconnect};

// ---- channel hubs ----

void sendChannelRef(KlcProxyChannelHub *ch)
{
   std::vector<uint8_t> payload;
   KlcProxyHub *hub;
   {
      KlcProxyFwdGuard guard;
      payload = ch->payload;
      hub = ch->listenHub->hub;
   }
   KlcProxyFwdSendControl(hub, kKlcProxyMsgChannelRef, payload.data(),
                          static_cast<uint32_t>(payload.size()));
}

KlcProxyChannelHub *addChannel(KlcProxyListenHub *lh, const char *name)
{
   auto *ch = new KlcProxyChannelHub();
   ch->name = name;
   ch->listenHub = lh;
   KlcProxyAddRef(lh);
   if (!KlcAddTokenToHandleMapping(kKlcHandleChannelHub, ch, lh->hub->klcSessionId, name)) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for channelFwd:0x%p, name=%s, "
                "sessionId=%d",
                __func__, static_cast<void *>(ch), name, static_cast<int>(lh->hub->klcSessionId));
      KlcProxyReleaseListenHub(lh);
      delete ch;
      return nullptr;
   }
   uint32_t len = 0;
   uint8_t *payload =
       KlcProxyBuildChannelRef(lh->listenInfo->name.c_str(), name, ch->tokenHandle, 1,
                               lh->hub->syncSendComplete ? 1 : 0, &len);
   if (payload == nullptr) {
      KlcProxyReleaseChannelHub(ch, kKlcTagCreation);
      return nullptr;
   }
   {
      KlcProxyFwdGuard guard;
      ch->payload.assign(payload, payload + len);
      lh->channels.push_back(ch);
   }
   free(payload);
   sendChannelRef(ch);
   {
      KlcProxyFwdGuard guard;
      ch->payload[kKlcProxyChannelRefOpenOffset] = 0; // every resend reports the channel gone
   }
   KLC_DEBUG("Proxy fwd created channel (0x%p), handle=0x%p, sessionId=%d sent channel ref "
             "control msg, name=%s, syncSend=%u\n",
             static_cast<void *>(ch), KlcProxyTokenOf(ch),
             static_cast<int>(lh->hub->klcSessionId), name, lh->hub->syncSendComplete ? 1u : 0u);
   return ch;
}

// The channel did not come into being: tell the hub and drop it.
void dropFailedChannel(KlcProxyChannelHub *ch)
{
   sendChannelRef(ch);
   KlcProxyReleaseChannelHub(ch, kKlcTagCreation);
}

void completeToPlugin(KlcProxyChannelHub *ch, uint32_t status, const KlcProxyPendingCompletion &c)
{
   if (ch->events.onSendComplete != nullptr) {
      ch->events.onSendComplete(ch->channel, status, c.buf, c.len, ch->pluginData,
                                c.msgClientData, c.msgId);
   }
}

void callOnUserClosedCb(KlcProxyChannelHub *ch)
{
   std::deque<KlcProxyPendingCompletion> pending;
   bool held;
   KlcChannelHandle channel;
   {
      KlcProxyFwdGuard guard;
      if (ch->finished) {
         return;
      }
      ch->finished = true;
      pending.swap(ch->pending);
      held = ch->channelRefHeld;
      ch->channelRefHeld = false;
      channel = ch->channel;
   }
   KLC_DEBUG("Proxy fwd both local and remote channel closed done, call user OnCloseCb, "
             "name=%s\n",
             ch->name.c_str());
   if (!pending.empty()) {
      KLC_DEBUG("Proxy fwd close channel done name=%s, found and sent remaining sendComplete=%u\n",
                ch->name.c_str(), static_cast<uint32_t>(pending.size()));
   }
   for (const KlcProxyPendingCompletion &c : pending) {
      completeToPlugin(ch, 0, c);
   }
   if (ch->events.onClose != nullptr) {
      ch->events.onClose(channel, ch->closeReason, ch->pluginData);
   }
   if (held) {
      KLCLIB_ReleaseChannel(channel);
   }
   KlcProxyReleaseChannelHub(ch, kKlcTagCreation);
}

void onFilterOpenCb(KlcChannelHandle channel, uint32_t openStatus, uint32_t status,
                    const void *data, uint32_t len, void *token)
{
   KlcProxyChannelHub *ch = resolveChannelHub(token, __func__);
   if (ch == nullptr) {
      return;
   }
   {
      KlcProxyFwdGuard guard;
      ch->channel = channel;
      ch->payload[kKlcProxyChannelRefSyncOffset] = ch->listenHub->hub->syncSendComplete ? 1 : 0;
   }
   KLC_DEBUG("Proxy fwd got filter channel OnOpenCb, name=%s, syncSend=%u, status=%u\n", ch->name.c_str(),
             ch->payload[kKlcProxyChannelRefSyncOffset], status);
   if (ch->events.onOpen != nullptr) {
      ch->events.onOpen(channel, openStatus, status, data, len, ch->pluginData);
   }
   if (status != KLC_STATUS_SUCCESS) {
      dropFailedChannel(ch);
   }
   KlcProxyReleaseChannelHub(ch);
}

void onFilterRecvCb(KlcChannelHandle channel, uint32_t reserved, void *data, uint32_t len,
                    void *token)
{
   KlcProxyChannelHub *ch = resolveChannelHub(token, __func__);
   if (ch == nullptr) {
      KLCLIB_RecvComplete(channel, data);
      return;
   }
   if (ch->events.onRecv != nullptr) {
      ch->events.onRecv(channel, reserved, data, len, ch->pluginData);
   } else {
      KLCLIB_RecvComplete(channel, data);
   }
   KlcProxyReleaseChannelHub(ch);
}

void onFilterSendCompleteCb(KlcChannelHandle, uint32_t status, void *buf, uint32_t len, void *token,
                            void *msgClientData, uint32_t msgId)
{
   KlcProxyChannelHub *ch = resolveChannelHub(token, __func__);
   if (ch == nullptr) {
      return;
   }
   KlcProxyPendingCompletion c{buf, len, msgClientData, msgId};
   bool now = false;
   bool early = false;
   KlcProxyPendingCompletion oldest{};
   {
      KlcProxyFwdGuard guard;
      if (status != 0 || ch->payload[kKlcProxyChannelRefSyncOffset] == 0 || ch->finished) {
         now = true;
      } else {
         ch->pending.push_back(c);
         if (ch->earlyCompletions > 0) {
            ch->earlyCompletions--;
            oldest = ch->pending.front();
            ch->pending.pop_front();
            early = true;
         }
      }
   }
   if (now) {
      completeToPlugin(ch, status, c);
   } else if (early) {
      completeToPlugin(ch, 0, oldest);
   }
   KlcProxyReleaseChannelHub(ch);
}

void onFilterCloseCb(KlcChannelHandle channel, uint32_t reason, void *token)
{
   KlcProxyChannelHub *ch = resolveChannelHub(token, __func__);
   if (ch == nullptr) {
      return;
   }
   bool finish;
   {
      KlcProxyFwdGuard guard;
      ch->closeReason = reason;
      ch->localClosed = true;
      ch->channel = channel;
      // A hub below version 2 never reports msgClosed.
      finish = ch->remoteClosed || ch->listenHub->hub->controlVersion < 2;
      if (!finish) {
         if (KLCLIB_AddRefChannel(channel) == KLC_STATUS_SUCCESS) {
            ch->channelRefHeld = true;
         } else {
            KLC_ERROR("%s: Failed to add ref to channelHandle=0x%p\n", __func__,
                      static_cast<void *>(channel));
         }
         KLC_DEBUG("Proxy fwd got local channel closed, postpone user call until remote close, "
                   "name=%s, channelHandle=0x%p\n",
                   ch->name.c_str(), static_cast<void *>(channel));
      } else {
         KLC_DEBUG("Proxy fwd got local channel closed, remote already done, name=%s\n", ch->name.c_str());
      }
   }
   if (finish) {
      callOnUserClosedCb(ch);
   }
   KlcProxyReleaseChannelHub(ch);
}

void onFilterPauseCb(KlcChannelHandle channel, void *token)
{
   KlcProxyChannelHub *ch = resolveChannelHub(token, __func__);
   if (ch != nullptr) {
      if (ch->events.onPause != nullptr) {
         ch->events.onPause(channel, ch->pluginData);
      }
      KlcProxyReleaseChannelHub(ch);
   }
}

void onFilterResumeCb(KlcChannelHandle channel, void *token)
{
   KlcProxyChannelHub *ch = resolveChannelHub(token, __func__);
   if (ch != nullptr) {
      if (ch->events.onResume != nullptr) {
         ch->events.onResume(channel, ch->pluginData);
      }
      KlcProxyReleaseChannelHub(ch);
   }
}

const KlcChannelEvents kFilterChannelEvents = {
    onFilterOpenCb, onFilterCloseCb, onFilterSendCompleteCb, nullptr,
    onFilterRecvCb, onFilterPauseCb, onFilterResumeCb};

// ---- filter listener on a hub session (client data: listen-hub token) ----

void onHubListenerConnect(const char *name, KlcListenerHandle listener,
                          KlcSessionHandle connection, uint32_t caps, uint32_t sessionId,
                          void *token)
{
   KlcProxyListenHub *lh = resolveListenHub(token, __func__);
   if (lh == nullptr) {
      return;
   }
   KlcProxyHub *hub = lh->hub;
   if (listener != lh->listenerHandle) {
      KLC_ERROR("Invalid listenerHandle or data corruption in clientData... Not dispatching "
                "application's OnConnectCb");
   } else if (connection != hub->session) {
      KLC_ERROR("Invalid filter connectionCookie or data corruption in clientData... Not "
                "dispatching application's OnConnectCb");
   } else if (sessionId != hub->klcSessionId) {
      KLC_ERROR("Invalid filter sessionId or data corruption in clientData... Not dispatching "
                "application's OnConnectCb");
   } else if (lh->listenInfo->events.onConnect != nullptr) {
      lh->listenInfo->events.onConnect(name, lh->filterHandle, connection, caps, reportedSid(hub),
                                       lh->listenInfo->clientData);
   }
   KlcProxyReleaseListenHub(lh);
}

void onHubListenerPeerOpen(const char *name, KlcListenerHandle, KlcOpenChan *request,
                           uint32_t caps, uint32_t, const void *data, uint32_t len, void *token)
{
   KlcProxyListenHub *lh = resolveListenHub(token, __func__);
   if (lh == nullptr) {
      KLCLIB_RejectChannel(request, 0, nullptr, 0);
      return;
   }
   KlcProxyChannelHub *ch = addChannel(lh, name);
   if (ch == nullptr) {
      KLCLIB_RejectChannel(request, 0, nullptr, 0);
   } else {
      {
         KlcProxyFwdGuard guard;
         ch->cookie = request;
      }
      if (lh->listenInfo->events.onPeerOpen != nullptr) {
         lh->listenInfo->events.onPeerOpen(name, lh->filterHandle, request, caps,
                                           reportedSid(lh->hub), data, len,
                                           lh->listenInfo->clientData);
      }
   }
   KlcProxyReleaseListenHub(lh);
}

void onHubListenerClose(KlcListenerHandle, void *token)
{
   KlcProxyListenHub *lh = resolveListenHub(token, __func__);
   if (lh == nullptr) {
      return;
   }
   KlcProxyListenInfo *info = lh->listenInfo;
   bool notify = false;
   bool wasOpen = false;
   {
      KlcProxyFwdGuard guard;
      if (!lh->closed) {
         lh->closed = true;
         wasOpen = true;
         info->hubCount--;
      }
      if (!info->activated && !info->closeNotified && info->hubCount == 0 &&
          info->events.onClose != nullptr) {
         info->closeNotified = true;
         notify = true;
      }
   }
   if (notify) {
      KLC_DEBUG("Proxy fwd call OnListenerCloseCb, name=%s\n", info->name.c_str());
      info->events.onClose(info->filterHandle, info->clientData);
   }
   if (wasOpen) {
      KlcProxyReleaseListenHub(lh, kKlcTagCreation); // the registration's
   }
   KlcProxyReleaseListenHub(lh);
}

void onHubListenerDisconnect(KlcListenerHandle, uint32_t, void *token)
{
   KlcProxyListenHub *lh = resolveListenHub(token, __func__);
   if (lh == nullptr) {
      return;
   }
   KlcProxyListenInfo *info = lh->listenInfo;
   if (info->activated && !info->closeNotified && info->events.onDisconnect != nullptr) {
      KLC_DEBUG("Proxy fwd call OnListenerDisconnectCb, name=%s\n", info->name.c_str());
      info->events.onDisconnect(info->filterHandle, reportedSid(lh->hub), info->clientData);
   }
   KlcProxyReleaseListenHub(lh);
}

const KlcListenerEvents kHubListenerEvents = {onHubListenerConnect, onHubListenerPeerOpen,
                                              onHubListenerClose, onHubListenerDisconnect};

// The channel hub waiting for the plug-in's answer to request; its cookie is cleared.
KlcProxyChannelHub *findCookie(KlcOpenChan *request)
{
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   KlcProxyChannelHub *found = nullptr;
   {
      KlcProxyFwdGuard guard;
      for (KlcProxyHub *hub : hubs) {
         for (KlcProxyListenHub *lh : hub->listenHubs) {
            for (KlcProxyChannelHub *ch : lh->channels) {
               if (found == nullptr && ch->cookie == request && !ch->finished) {
                  ch->cookie = nullptr;
                  KlcProxyAddRef(ch);
                  found = ch;
               }
            }
         }
      }
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   return found;
}

} // namespace

void KlcProxyReleaseListenInfo(KlcProxyListenInfo *info)
{
   {
      KlcProxyFwdGuard guard;
      if (--info->refCount != 0) {
         return;
      }
   }
   KLC_DEBUG("Proxy fwd destroyed listenInfo 0x%p, name=%s\n", static_cast<void *>(info),
             info->name.c_str());
   delete info;
}

void KlcProxyReleaseListenHub(KlcProxyListenHub *lh, uint32_t tag)
{
   {
      KlcProxyFwdGuard guard;
      if (!KlcDropRef(lh, tag)) {
         return;
      }
      KlcRemoveTokenFromHandleMapping(lh->tokenHandle, __func__);
      if (!lh->closed) {
         lh->closed = true;
         lh->listenInfo->hubCount--;
      }
   }
   KlcProxyReleaseHub(lh->hub);
   KlcProxyReleaseListenInfo(lh->listenInfo);
   delete lh;
}

void KlcProxyReleaseChannelHub(KlcProxyChannelHub *ch, uint32_t tag)
{
   {
      KlcProxyFwdGuard guard;
      if (!KlcDropRef(ch, tag)) {
         return;
      }
      KlcRemoveTokenFromHandleMapping(ch->tokenHandle, __func__);
      auto &list = ch->listenHub->channels;
      auto it = std::find(list.begin(), list.end(), ch);
      if (it != list.end()) {
         list.erase(it);
      }
   }
   KlcProxyReleaseListenHub(ch->listenHub);
   delete ch;
}

std::vector<KlcProxyListenInfo *> KlcProxyFwdMatchingInfos(KlcProxyHub *hub)
{
   std::vector<KlcProxyListenInfo *> out;
   for (KlcProxyListenInfo *info : infos()) {
      if (info->activated && KlcProxyHubMatches(hub, info->sessionId)) {
         info->refCount++;
         out.push_back(info);
      }
   }
   return out;
}

KlcStatus KlcProxyFwdCreateListener(int32_t sessionId, const char *name,
                                    const KlcListenerEvents *events, void *clientData,
                                    KlcListenerHandle *out)
{
   KlcInstanceHandle instance = KlcProxyFwdInstance();
   if (name == nullptr || events == nullptr || out == nullptr || instance == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   auto *info = new KlcProxyListenInfo();
   info->sessionId = sessionId;
   info->name.assign(name, strnlen(name, kMaxInfoName));
   info->events = *events;
   info->clientData = clientData;
   KLC_DEBUG("Proxy fwd filter CreateListener, created listenInfo 0x%p, name=%s\n",
             static_cast<void *>(info), info->name.c_str());
   KlcStatus status = KLCLIB_CreateListenerInstance(instance, 0, sessionId, name, &kDummyEvents,
                                                    clientData, out);
   if (status != KLC_STATUS_SUCCESS) {
      delete info;
      return status;
   }
   info->filterHandle = *out;
   KlcProxyFwdGuard guard;
   infos().push_back(info);
   return KLC_STATUS_SUCCESS;
}

void KlcProxyActivateListenerForHub(KlcProxyListenInfo *info, KlcProxyHub *hub)
{
   auto *lh = new KlcProxyListenHub();
   lh->filterHandle = info->filterHandle;
   lh->hub = hub;
   lh->listenInfo = info;
   if (!KlcAddTokenToHandleMapping(kKlcHandleListenHub, lh,
                                   static_cast<uint32_t>(info->sessionId), info->name.c_str())) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for listenHub:0x%p, "
                "sessionId=%d, name=%s",
                __func__, static_cast<void *>(lh), info->sessionId, info->name.c_str());
      delete lh;
      return;
   }
   {
      KlcProxyFwdGuard guard;
      KlcProxyAddRef(hub);
      info->refCount++;
      info->hubCount++; // uncounted by the final release unless closed
   }
   KLC_DEBUG("Proxy fwd created listenHub 0x%p, name=%s, tokenHandle=0x%p",
             static_cast<void *>(lh), info->name.c_str(), KlcProxyTokenOf(lh));
   KlcListenerHandle h = nullptr;
   KlcStatus status = KLCLIB_CreateListenerInstance(
       hub->instance, 0, static_cast<int32_t>(hub->klcSessionId), info->name.c_str(),
       &kHubListenerEvents, KlcProxyTokenOf(lh), &h);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_CreateListenerInstance FAILED,name=%s status=0x%x\n",
               info->name.c_str(), status);
      KlcProxyReleaseListenHub(lh, kKlcTagCreation);
      return;
   }
   bool linked = false;
   {
      KlcProxyFwdGuard guard;
      lh->listenerHandle = h;
      if (hub->controlChannel != nullptr && !hub->disconnected) {
         KlcProxyAddRef(lh); // the hub list's
         hub->listenHubs.push_back(lh);
         linked = true;
      }
   }
   if (linked && (status = KLCLIB_ActivateListener(h)) == KLC_STATUS_SUCCESS) {
      KLC_DEBUG("Proxy fwd listener (0x%p) added for hub=0x%p, name=%s, listenHub=0x%p\n",
                static_cast<void *>(h), static_cast<void *>(hub), info->name.c_str(),
                static_cast<void *>(lh));
      KlcProxyFwdSendControl(hub, kKlcProxyMsgCreateListener, info->name.c_str(),
                             static_cast<uint32_t>(info->name.size() + 1));
      return;
   }
   if (linked) {
      KLC_WARN("Proxy fwd KLCLIB_ActivateListener FAILED,name=%s status=0x%x\n",
               info->name.c_str(), status);
   }
   // Its onClose drops the registration reference.
   KLCLIB_CloseListener(h);
}

KlcStatus KLCPRXY_ActivateListener(KlcListenerHandle filter)
try {
   KlcStatus status = KLCLIB_ActivateListener(filter);
   if (status != KLC_STATUS_SUCCESS) {
      return status;
   }
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   std::vector<KlcProxyHub *> targets;
   KlcProxyListenInfo *info;
   {
      KlcProxyFwdGuard guard;
      info = findInfo(filter);
      if (info == nullptr) {
         KLC_WARN("Proxy fwd KLCLIB_ActivateListener NOT FOUND\n");
      } else {
         info->activated = true;
         info->refCount++;
         for (KlcProxyHub *hub : hubs) {
            if (hub->controlChannel != nullptr && KlcProxyHubMatches(hub, info->sessionId)) {
               targets.push_back(hub);
            }
         }
      }
   }
   if (info != nullptr) {
      KLC_DEBUG("Proxy fwd filter ActivateListener, name=%s\n", info->name.c_str());
      for (KlcProxyHub *hub : targets) {
         KlcProxyActivateListenerForHub(info, hub);
      }
      KlcProxyReleaseListenInfo(info);
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_CloseListener(KlcListenerHandle filter)
try {
   KlcStatus status = KLCLIB_CloseListener(filter);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy fwd KLCLIB_CloseListener filter FAILED status=0x%x\n", status);
      return status;
   }
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   std::vector<std::pair<KlcProxyHub *, KlcListenerHandle>> targets;
   KlcProxyListenInfo *info;
   bool notify = false;
   {
      KlcProxyFwdGuard guard;
      info = findInfo(filter);
      if (info == nullptr) {
         KLC_DEBUG("Proxy fwd listener filter NOT FOUND\n");
      } else {
         info->activated = false;
         for (KlcProxyHub *hub : hubs) {
            for (auto it = hub->listenHubs.begin(); it != hub->listenHubs.end();) {
               KlcProxyListenHub *lh = *it;
               if (lh->listenInfo == info) {
                  targets.emplace_back(hub, lh->listenerHandle);
                  lh->listenerHandle = nullptr;
                  it = hub->listenHubs.erase(it);
                  // Dropped below, outside the lock walk.
                  KlcProxyAddRef(hub);
                  KlcProxyReleaseListenHub(lh);
               } else {
                  ++it;
               }
            }
         }
         infos().erase(std::find(infos().begin(), infos().end(), info));
         if (info->hubCount == 0 && !info->closeNotified && info->events.onClose != nullptr) {
            info->closeNotified = true;
            notify = true;
         }
      }
   }
   if (info != nullptr) {
      if (notify) {
         KLC_DEBUG("Proxy fwd call OnListenerCloseCb at close, name=%s\n", info->name.c_str());
         info->events.onClose(filter, info->clientData);
      }
      for (auto &t : targets) {
         KLC_INFO("Proxy fwd filter send msgCloseListener, name=%s, hub: 0x%p, PlatformId: %d, "
                  "KlcSid: %d\n",
                  info->name.c_str(), static_cast<void *>(t.first),
                  static_cast<int>(t.first->hubPlatformSid),
                  static_cast<int>(t.first->klcSessionId));
         KlcProxyFwdSendControl(t.first, kKlcProxyMsgCloseListener, info->name.c_str(),
                                static_cast<uint32_t>(info->name.size() + 1));
         if (t.second != nullptr) {
            KLCLIB_CloseListener(t.second);
         }
         KlcProxyReleaseHub(t.first);
      }
      KlcProxyReleaseListenInfo(info);
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_OpenChannel(KlcListenerHandle listener, const char *name,
                              KlcSessionHandle cookie, const KlcChannelEvents *events,
                              uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                              const void *initialData, uint32_t initialDataLen, void *clientData,
                              uint32_t *channelId)
try {
   bool bySid = (flags & KLC_CHANNEL_FLAG_SESSION_ID) != 0;
   if (bySid) {
      KLC_DEBUG("connectionCookie is actually SessionId :%d:",
                static_cast<int>(reinterpret_cast<uintptr_t>(cookie)));
   } else {
      KLC_DEBUG("connectionCookie is :0x%p:", static_cast<void *>(cookie));
   }
   if (name == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   KlcProxyListenHub *found = nullptr;
   {
      KlcProxyFwdGuard guard;
      for (KlcProxyHub *hub : hubs) {
         bool match = bySid ? hub->klcSessionId ==
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cookie))
                            : hub->session == cookie;
         if (!match) {
            continue;
         }
         for (KlcProxyListenHub *lh : hub->listenHubs) {
            if (lh->filterHandle == listener && lh->listenInfo->activated && !lh->closed) {
               found = lh;
               KlcProxyAddRef(lh);
               break;
            }
         }
         if (found != nullptr) {
            break;
         }
      }
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   if (found == nullptr) {
      KLC_WARN("Proxy fwd KLCPRXY_OpenChannel listenerHandle NOT FOUND\n");
      return KLC_STATUS_NOT_FOUND;
   }
   KlcProxyChannelHub *ch = addChannel(found, name);
   KlcStatus status = KLC_STATUS_FAILURE;
   if (ch != nullptr) {
      if (events != nullptr) {
         ch->events = *events;
      }
      ch->pluginData = clientData;
      status = KLCLIB_OpenChannel(found->listenerHandle, name, cookie, &kFilterChannelEvents,
                                  priority, timeoutMs, flags, initialData, initialDataLen,
                                  KlcProxyTokenOf(ch), channelId);
      if (status != KLC_STATUS_SUCCESS) {
         dropFailedChannel(ch);
      }
   }
   KlcProxyReleaseListenHub(found);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_AcceptChannel(KlcOpenChan *request, uint32_t flags,
                                const KlcChannelEvents *events, const void *initialData,
                                uint32_t initialDataLen, void *clientData, uint32_t *channelId)
try {
   KlcProxyChannelHub *ch = findCookie(request);
   if (ch == nullptr) {
      KLC_WARN("Proxy fwd KLCPRXY_AcceptChannel cookie NOT FOUND\n");
      return KLC_STATUS_NOT_FOUND;
   }
   if (events != nullptr) {
      ch->events = *events;
   }
   ch->pluginData = clientData;
   KlcStatus status = KLCLIB_AcceptChannel(request, flags, &kFilterChannelEvents, initialData,
                                           initialDataLen, KlcProxyTokenOf(ch), channelId);
   if (status != KLC_STATUS_SUCCESS) {
      dropFailedChannel(ch);
   }
   KlcProxyReleaseChannelHub(ch);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_RejectChannel(KlcOpenChan *request, uint32_t reason, const void *data,
                                uint32_t dataLen)
try {
   KlcProxyChannelHub *ch = findCookie(request);
   if (ch == nullptr) {
      KLC_WARN("Proxy fwd KLCPRXY_RejectChannel cookie NOT FOUND\n");
      return KLC_STATUS_NOT_FOUND;
   }
   KlcStatus status = KLCLIB_RejectChannel(request, reason, data, dataLen);
   dropFailedChannel(ch);
   KlcProxyReleaseChannelHub(ch);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_SetFeatureName(void *listener, KlcChannelHandle channel, const char *feature)
try {
   char nameBuf[256] = {};
   char *channelName = nameBuf;
   uint32_t nameLen = sizeof nameBuf;
   if (KLCLIB_GetChannelName(channel, &channelName, &nameLen) != KLC_STATUS_SUCCESS) {
      return KLC_STATUS_FAILURE;
   }
   std::string name(nameBuf);
   if (feature == nullptr || name.empty()) {
      KLC_ERROR("Invalid input. Feature name - %p, channel name - %p\n",
                static_cast<const void *>(feature), static_cast<const void *>(name.c_str()));
      return KLC_STATUS_INVALID_ARG;
   }
   std::string payload = name + '\0' + feature + '\0';
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   KlcProxyHub *target = nullptr;
   {
      KlcProxyFwdGuard guard;
      for (KlcProxyHub *hub : hubs) {
         for (KlcProxyListenHub *lh : hub->listenHubs) {
            if (target == nullptr && lh->filterHandle == listener && lh->listenInfo->activated) {
               target = hub;
            }
         }
      }
   }
   KlcStatus status = KLC_STATUS_FAILURE;
   if (target == nullptr) {
      KLC_ERROR("Could not find Listener to send msgSetFeatureName  control message\n");
   } else if ((status = KLCLIB_SetFeatureName(listener, channel, feature)) ==
              KLC_STATUS_SUCCESS) {
      KlcProxyFwdSendControl(target, kKlcProxyMsgSetFeatureName, payload.data(),
                             static_cast<uint32_t>(payload.size()));
   } else {
      KLC_ERROR("Could not set feature name. Not sending msg\n");
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

void KlcProxyFwdOnSendCompleteDone(uint64_t ref)
{
   KlcProxyChannelHub *ch = resolveChannelHub(reinterpret_cast<void *>(ref), __func__);
   if (ch == nullptr) {
      KLC_WARN("Proxy fwd got msgSendComplete for non-existing channel ref handle (0x%p)\n",
               reinterpret_cast<void *>(ref));
      return;
   }
   bool have = false;
   KlcProxyPendingCompletion c{};
   {
      KlcProxyFwdGuard guard;
      if (ch->pending.empty()) {
         ch->earlyCompletions++;
      } else {
         c = ch->pending.front();
         ch->pending.pop_front();
         have = true;
      }
   }
   if (have) {
      completeToPlugin(ch, 0, c);
   }
   KlcProxyReleaseChannelHub(ch);
}

void KlcProxyFwdOnRemoteClosed(uint64_t ref)
{
   KlcProxyChannelHub *ch = resolveChannelHub(reinterpret_cast<void *>(ref), __func__);
   if (ch == nullptr) {
      KLC_WARN("Proxy fwd got remote channel closed, bad channel ref handle (0x%p)\n",
               reinterpret_cast<void *>(ref));
      return;
   }
   bool finish = false;
   {
      KlcProxyFwdGuard guard;
      if (ch->remoteClosed) {
         KLC_DEBUG("Proxy fwd got remote channel closed, already closed, name=%s\n", ch->name.c_str());
      } else {
         ch->remoteClosed = true;
         finish = ch->localClosed;
         if (finish) {
            KLC_DEBUG("Proxy fwd got remote channel closed, all done, name=%s\n",
                      ch->name.c_str());
         } else {
            KLC_DEBUG("Proxy fwd got remote channel closed, wait for local, name=%s\n",
                      ch->name.c_str());
         }
      }
   }
   if (finish) {
      callOnUserClosedCb(ch);
   }
   KlcProxyReleaseChannelHub(ch);
}

void KlcProxyFwdHubGone(KlcProxyListenHub *lh)
{
   std::vector<KlcProxyChannelHub *> done;
   {
      KlcProxyFwdGuard guard;
      for (KlcProxyChannelHub *ch : lh->channels) {
         if (!ch->remoteClosed) {
            ch->remoteClosed = true;
            if (ch->localClosed) {
               KLC_DEBUG("Proxy fwd hub disconnect, postponed channel close, name=%s\n", ch->name.c_str());
               KlcProxyAddRef(ch);
               done.push_back(ch);
            }
         }
      }
   }
   for (KlcProxyChannelHub *ch : done) {
      callOnUserClosedCb(ch);
      KlcProxyReleaseChannelHub(ch);
   }
}

void KlcProxyFwdDropListenInfos()
{
   std::vector<KlcProxyListenInfo *> list;
   {
      KlcProxyFwdGuard guard;
      list.swap(infos());
   }
   for (KlcProxyListenInfo *info : list) {
      KlcProxyReleaseListenInfo(info);
   }
}
