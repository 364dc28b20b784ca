// The hub's channel relay: every channel between the remote peer and a node runs over two legs.
// The leg offered first is accepted paused; the other leg is opened towards the far side with
// the same name, priority and initial data, and the first leg is resumed with the far end's
// accept data. Received buffers are sent unchanged on the other leg and given back when that
// send completes. A close of one leg closes the other; once both have closed the pair is
// dropped and the node hears msgClosed for its leg.

#include "klcProxyHub.h"

#include "klcLog.h"
#include "klclib.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr uint32_t kMaxLegName = 8192;
constexpr uint32_t kOpenStatusClosed = 5;

const char *sideOf(const KlcProxyChannelNode *leg)
{
   return leg->isPrxy ? "prxy" : "main";
}

bool isRdpStyleName(const std::string &name)
{
   if (name.size() != 12 || name.compare(0, 6, "RDP__$") != 0) {
      return false;
   }
   return std::all_of(name.begin() + 6, name.end(),
                      [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; });
}

KlcProxyChannelNode *resolveLeg(const void *token, const char *caller)
{
   return KlcProxyResolveAs<KlcProxyChannelNode>(token, kKlcHandleChannelNode, caller);
}

KlcProxyChannelNode *newLeg(KlcProxyListenNode *listen, bool isPrxy, const char *name)
{
   auto *leg = new KlcProxyChannelNode();
   leg->isPrxy = isPrxy;
   leg->listen = listen;
   KlcProxyAddRef(listen);
   leg->intf = isPrxy ? KlcProxySrvPrxyIntf() : KlcProxySrvMainIntf();
   leg->name.assign(name, strnlen(name, kMaxLegName));
   leg->rdpName = isRdpStyleName(leg->name);
   if (!KlcAddTokenToHandleMapping(kKlcHandleChannelNode, leg, listen->node->sessionId,
                                   leg->name.c_str())) {
      KLC_ERROR("%s: Failed calling KlcAddTokenToHandleMapping() for channelData:0x%p, "
                "handle=0x%p, name=%s, sessionId=%d",
                "AddChannel", static_cast<void *>(leg), nullptr, leg->name.c_str(),
                static_cast<int>(listen->node->sessionId));
      KlcProxyReleaseListenNode(listen);
      delete leg;
      return nullptr;
   }
   return leg;
}

// Takes the first pending reference whose channel name matches (lock held).
bool takePending(KlcProxyListenNode *listen, const std::string &name, bool prefix12,
                 uint64_t *ref, uint8_t *sync)
{
   auto &pending = listen->pending;
   for (auto it = pending.begin(); it != pending.end(); ++it) {
      bool match = prefix12 ? it->channelName.compare(0, 12, name, 0, 12) == 0
                            : it->channelName == name;
      if (match) {
         *ref = it->channelRef;
         *sync = it->sync;
         pending.erase(it);
         return true;
      }
   }
   return false;
}

// The msgClosed report for a node's leg (lock not held).
void reportClosed(KlcProxyChannelNode *prxyLeg)
{
   KlcProxyNode *node = prxyLeg->listen->node;
   uint64_t ref = 0;
   bool hasControl;
   {
      KlcProxySrvGuard guard;
      if (node->controlVersion < 2 || prxyLeg->listen->isControl) {
         return;
      }
      ref = prxyLeg->channelRef;
      uint8_t sync = 0;
      if (ref == 0 && !takePending(prxyLeg->listen, prxyLeg->name, false, &ref, &sync)) {
         KLC_WARN("Proxy srv send close control missing channelRef, name=%s\n",
                  prxyLeg->name.c_str());
         return;
      }
      hasControl = node->control != nullptr;
   }
   if (!hasControl) {
      KLC_DEBUG("Proxy srv send close control, ctrl channel closed\n");
      return;
   }
   KLC_DEBUG("Proxy srv send msgClosed control for channel=%s", prxyLeg->name.c_str());
   KlcProxySrvSendControl(node, kKlcProxyMsgClosed, &ref, sizeof ref);
}

// Drops a leg (and its pair once both are closed) from the listener (lock not held).
void finishIfDone(KlcProxyChannelNode *leg)
{
   KlcProxyChannelNode *prxyLeg = nullptr;
   std::vector<KlcProxyChannelNode *> drop;     // working references
   std::vector<KlcProxyChannelNode *> dropList; // the channel list's (creation) references
   {
      KlcProxySrvGuard guard;
      KlcProxyChannelNode *peer = leg->peer;
      if (!leg->closed || (peer != nullptr && !peer->closed)) {
         return;
      }
      KlcProxyListenNode *listen = leg->listen;
      for (KlcProxyChannelNode *l : {leg, peer}) {
         if (l == nullptr) {
            continue;
         }
         auto it = std::find(listen->channels.begin(), listen->channels.end(), l);
         if (it == listen->channels.end()) {
            return; // the pair was finished already
         }
      }
      for (KlcProxyChannelNode *l : {leg, peer}) {
         if (l == nullptr) {
            continue;
         }
         listen->channels.erase(std::find(listen->channels.begin(), listen->channels.end(), l));
         auto w = std::find(listen->waitForPeer.begin(), listen->waitForPeer.end(), l);
         if (w != listen->waitForPeer.end()) {
            listen->waitForPeer.erase(w);
            drop.push_back(l);
         }
         if (l->isPrxy) {
            prxyLeg = l;
         }
         dropList.push_back(l);
      }
      if (peer != nullptr) {
         leg->peer = nullptr;
         peer->peer = nullptr;
         drop.push_back(leg);
         drop.push_back(peer);
      }
      if (prxyLeg != nullptr) {
         KlcProxyAddRef(prxyLeg);
      }
   }
   if (prxyLeg != nullptr) {
      reportClosed(prxyLeg);
      drop.push_back(prxyLeg);
   }
   for (KlcProxyChannelNode *l : drop) {
      KlcProxyReleaseChannelNode(l);
   }
   for (KlcProxyChannelNode *l : dropList) {
      KlcProxyReleaseChannelNode(l, kKlcTagCreation);
   }
}

// Asks the library to close a leg; one that has no channel yet counts as closed.
void closeLeg(KlcProxyChannelNode *leg, uint32_t reason)
{
   KlcChannelHandle handle = nullptr;
   {
      KlcProxySrvGuard guard;
      if (leg->closed) {
         return;
      }
      if (leg->channel == nullptr || leg->closing) {
         if (leg->channel == nullptr) {
            // Not open yet: a late open is closed at once (onOpen sees closed).
            leg->closed = true;
         } else {
            KLC_DEBUG("Proxy srv %s channel already closed, name=%s\n", sideOf(leg),
                      leg->name.c_str());
            return;
         }
      } else {
         leg->closing = true;
         handle = leg->channel;
      }
   }
   if (handle == nullptr) {
      finishIfDone(leg);
      return;
   }
   KlcStatus status = leg->intf.CloseChannel(handle, reason);
   KLC_DEBUG("Proxy srv %s channel closed, name=%s, reason=%u\n", sideOf(leg), leg->name.c_str(),
             reason);
   if (status != KLC_STATUS_SUCCESS) {
      // No close callback will come: the leg is done here.
      {
         KlcProxySrvGuard guard;
         leg->channel = nullptr;
         leg->closed = true;
      }
      finishIfDone(leg);
   }
}

void closePeerOf(KlcProxyChannelNode *leg, uint32_t reason)
{
   KlcProxyChannelNode *peer = nullptr;
   {
      KlcProxySrvGuard guard;
      peer = leg->peer;
      if (peer != nullptr) {
         KlcProxyAddRef(peer);
      }
   }
   if (peer != nullptr) {
      closeLeg(peer, reason);
      KlcProxyReleaseChannelNode(peer);
   }
   finishIfDone(leg);
}

void setHadError(KlcProxyListenNode *listen)
{
   KlcProxySrvGuard guard;
   listen->hadError = true;
}

void onOpenFailure(KlcProxyChannelNode *leg, uint32_t openStatus)
{
   {
      KlcProxySrvGuard guard;
      leg->closed = true;
      leg->channel = nullptr;
   }
   closePeerOf(leg, openStatus == kOpenStatusClosed ? 0 : 1);
}

void onChannelOpenedCb(KlcChannelHandle channel, uint32_t, uint32_t status, const void *data,
                       uint32_t len, void *token)
{
   KlcProxyChannelNode *leg = resolveLeg(token, __func__);
   if (leg == nullptr || !KlcProxySrvStarted()) {
      if (leg == nullptr) {
         KLC_WARN("Proxy srv OnChannelOpenedCb got bad channelNodeHandle:0x%p\n", token);
      }
      if (status == KLC_STATUS_SUCCESS) {
         KLCLIB_CloseChannel(channel, 1);
      }
      if (leg != nullptr) {
         onOpenFailure(leg, 1);
         KlcProxyReleaseChannelNode(leg);
      }
      return;
   }
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv OnChannelOpenedCb FAILED, status=0x%X\n", status);
      onOpenFailure(leg, status);
      KlcProxyReleaseChannelNode(leg);
      return;
   }
   uint32_t priority = 0;
   if (leg->intf.GetChannelPriority(channel, &priority) != KLC_STATUS_SUCCESS) {
      leg->intf.CloseChannel(channel, 1);
      onOpenFailure(leg, 1);
      KlcProxyReleaseChannelNode(leg);
      return;
   }
   KlcProxyListenNode *listen = leg->listen;
   KlcProxyNode *node = listen->node;
   bool lateClose = false;
   bool isControl = false;
   KlcChannelHandle resumeChannel = nullptr;
   KlcProxyChannelNode *resumePeer = nullptr;
   {
      KlcProxySrvGuard guard;
      leg->priority = priority;
      if (leg->closed) {
         // Its peer closed while this leg was opening.
         lateClose = true;
      } else {
         leg->channel = channel;
         leg->lastChannel = channel;
         KlcProxyChannelNode *peer = leg->peer;
         if (peer == nullptr) {
            isControl = node->control == leg;
         } else if (peer->channel != nullptr) {
            resumeChannel = peer->channel;
            resumePeer = peer;
            KlcProxyAddRef(peer);
         } else if (!peer->closed) {
            KlcSessionHandle other = leg->isPrxy ? listen->mainConnection : listen->prxyConnection;
            if (other != nullptr) {
               KlcProxyConnectPeer(peer, priority);
            } else {
               KLC_DEBUG("Proxy srv %s OnChannelOpenedCb Ok, name=%s, wait for peer\n",
                         sideOf(leg), leg->name.c_str());
               KlcProxyAddRef(peer);
               peer->waiting = true;
               listen->waitForPeer.push_back(peer);
            }
         }
      }
   }
   if (lateClose) {
      leg->intf.CloseChannel(channel, 0);
      finishIfDone(leg);
   } else if (isControl) {
      KlcProxySrvSendControl(node, kKlcProxyMsgVersionType, nullptr, 0);
   } else if (resumeChannel != nullptr) {
      if (resumePeer->intf.ResumeChannel(resumeChannel, data, len) == KLC_STATUS_SUCCESS) {
         KLC_DEBUG("Proxy srv OnChannelOpenedCb peer resumed, name=%s\n", leg->name.c_str());
      } else {
         KLC_WARN("Proxy srv peer KLCLIB_ResumeChannel FAILURE name=%s\n", leg->name.c_str());
         setHadError(listen);
         closeLeg(leg, 1);
         closeLeg(resumePeer, 1);
      }
      KlcProxyReleaseChannelNode(resumePeer);
   }
   KlcProxyReleaseChannelNode(leg);
}

void onChannelClosedCb(KlcChannelHandle, uint32_t reason, void *token)
{
   KlcProxyChannelNode *leg = resolveLeg(token, __func__);
   if (leg == nullptr) {
      KLC_WARN("Proxy srv OnChannelClosedCb got bad channelNodeHandle:0x%p\n", token);
      return;
   }
   {
      KlcProxySrvGuard guard;
      KlcProxyNode *node = leg->listen->node;
      if (node->control == leg) {
         node->control = nullptr;
      }
      leg->channel = nullptr;
      leg->closed = true;
   }
   closePeerOf(leg, reason);
   KlcProxyReleaseChannelNode(leg);
}

void onChannelRecvCb(KlcChannelHandle channel, uint32_t flags, void *data, uint32_t len,
                     void *token)
{
   KlcProxyChannelNode *leg = resolveLeg(token, __func__);
   if (leg == nullptr) {
      KLC_WARN("Proxy srv OnChannelRecvCb got bad channelNodeHandle:0x%p\n", token);
      KLCLIB_RecvComplete(channel, data);
      return;
   }
   if (leg->listen->isControl) {
      KlcProxySrvGotControlMessage(leg->listen->node, data, len);
      leg->intf.RecvComplete(channel, data);
      KlcProxyReleaseChannelNode(leg);
      return;
   }
   KlcChannelHandle peerChannel = nullptr;
   const KlcIntf *peerIntf = nullptr;
   {
      KlcProxySrvGuard guard;
      KlcProxyChannelNode *peer = leg->peer;
      if (peer == nullptr || peer->channel == nullptr) {
         KLC_DEBUG("Proxy srv OnChannelRecvCb WHEN NO PEER\n");
      } else {
         KlcStatus status = peer->intf.AddRefChannel(peer->channel);
         if (status != KLC_STATUS_SUCCESS) {
            KLC_WARN("Proxy srv OnChannelRecvCb, peer klc addRefChannel FAILED, status=0x%x\n",
                     status);
         } else {
            peerChannel = peer->channel;
            peerIntf = &peer->intf;
         }
      }
   }
   if (peerChannel == nullptr) {
      leg->intf.RecvComplete(channel, data);
      KlcProxyReleaseChannelNode(leg);
      return;
   }
   // The lookup's reference stays with the buffer until the peer's send completes.
   uint32_t msgId = 0;
   KlcStatus status =
       peerIntf->Send(peerChannel, flags, 0, data, len, KlcProxyTokenOf(leg), &msgId);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_DEBUG("Proxy srv KLCLIB_Send FAILED, name=%s, status=0x%x\n", leg->name.c_str(),
                status);
      leg->intf.RecvComplete(channel, data);
      KlcProxyReleaseChannelNode(leg);
   }
   if ((status = peerIntf->ReleaseChannel(peerChannel)) != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv peer klc releaseChannel FAILED, status=0x%x\n", status);
   }
}

void onChannelSendCompleteCb(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *,
                             void *msgClientData, uint32_t)
{
   if (msgClientData == nullptr) {
      free(buf); // a control message of the hub
      return;
   }
   // The source leg is held by the reference its receive took.
   KlcProxyChannelNode *source = resolveLeg(msgClientData, __func__);
   if (source == nullptr) {
      KLC_WARN("Proxy srv OnChannelSendCompleteCb got bad channelNodeHandle:0x%p\n",
               msgClientData);
      return;
   }
   KlcProxyNode *node = source->listen->node;
   uint64_t ref = 0;
   bool report = false;
   KlcChannelHandle recvChannel;
   {
      KlcProxySrvGuard guard;
      recvChannel = source->lastChannel;
      if (source->isPrxy && source->sync != 0 && node->controlVersion > 1) {
         if (source->channelRef == 0) {
            uint64_t r = 0;
            uint8_t sync = 0;
            if (takePending(source->listen, source->name, source->rdpName, &r, &sync)) {
               source->channelRef = r;
               source->sync = sync;
            }
         }
         ref = source->channelRef;
         if (ref == 0) {
            KLC_WARN("Proxy srv OnChannelSendCompleteCb missing channelRef, name=%s",
                     source->name.c_str());
         }
         report = ref != 0 && source->sync != 0;
      }
   }
   if (report) {
      KlcProxySrvSendControl(node, kKlcProxyMsgSendComplete, &ref, sizeof ref);
   }
   source->intf.RecvComplete(recvChannel, buf);
   KlcProxyReleaseChannelNode(source); // this lookup
   KlcProxyReleaseChannelNode(source); // the receive's
}

} // namespace

const KlcChannelEvents kKlcProxySrvChannelEvents = {
    onChannelOpenedCb, onChannelClosedCb, onChannelSendCompleteCb, nullptr, onChannelRecvCb,
    nullptr,           nullptr};

void KlcProxyOnListenerPeerOpenCb(const char *name, KlcListenerHandle listener,
                                  KlcOpenChan *request, uint32_t, uint32_t, const void *data,
                                  uint32_t len, void *token)
{
   auto *listen = KlcProxyResolveAs<KlcProxyListenNode>(token, kKlcHandleListenNode, __func__);
   if (listen == nullptr || !KlcProxySrvStarted()) {
      if (listen == nullptr) {
         KLC_WARN("Proxy srv got %s with bad listenHandle:0x%p\n", "OnListenerPeerOpenCb",
                  token);
      } else {
         KlcProxyReleaseListenNode(listen);
      }
      KLCLIB_RejectChannel(request, 0, nullptr, 0);
      return;
   }
   bool isPrxy;
   bool hadError;
   {
      KlcProxySrvGuard guard;
      isPrxy = listener == listen->prxyListener;
      hadError = listen->hadError;
   }
   const KlcIntf &sideIntf = isPrxy ? KlcProxySrvPrxyIntf() : KlcProxySrvMainIntf();
   if (hadError) {
      KLC_DEBUG("Proxy srv listener had previous error, reject this channel\n");
      sideIntf.RejectChannel(request, 0, nullptr, 0);
      KlcProxyReleaseListenNode(listen);
      return;
   }
   KlcProxyChannelNode *first = newLeg(listen, isPrxy, name);
   KlcProxyChannelNode *peer = nullptr;
   if (first != nullptr && !listen->isControl) {
      peer = newLeg(listen, !isPrxy, name);
      if (peer == nullptr) {
         KlcProxyReleaseChannelNode(first, kKlcTagCreation);
         first = nullptr;
      }
   }
   if (first == nullptr) {
      sideIntf.RejectChannel(request, 0, nullptr, 0);
      KlcProxyReleaseListenNode(listen);
      return;
   }
   first->initialData.assign(static_cast<const char *>(data), data != nullptr ? len : 0);
   {
      KlcProxySrvGuard guard;
      // The channel list holds the creation references.
      listen->channels.push_back(first);
      if (peer != nullptr) {
         listen->channels.push_back(peer);
         KlcProxyAddRef(peer);
         KlcProxyAddRef(first);
         first->peer = peer;
         peer->peer = first;
      } else {
         listen->node->control = first;
      }
   }
   uint32_t flags = peer != nullptr ? KLC_CHANNEL_FLAG_ACCEPT_PAUSED : 0;
   KlcStatus status = sideIntf.AcceptChannel(request, flags, &kKlcProxySrvChannelEvents, data, len,
                                             KlcProxyTokenOf(first), &first->channelId);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv %s CHANNEL ACCEPT FAILURE %s\n", sideOf(first), first->name.c_str());
      {
         KlcProxySrvGuard guard;
         if (listen->node->control == first) {
            listen->node->control = nullptr;
         }
         first->closed = true;
         if (peer != nullptr) {
            peer->closed = true;
         }
      }
      finishIfDone(first);
   }
   KlcProxyReleaseListenNode(listen);
}

void KlcProxyConnectPeer(KlcProxyChannelNode *peer, uint32_t priority)
{
   KlcProxyChannelNode *first = peer->peer;
   KlcProxyListenNode *listen = peer->listen;
   if (first == nullptr) {
      KLC_WARN("Proxy srv %s CHANNEL PEER INVALID \n", sideOf(peer));
      listen->hadError = true;
      return;
   }
   KlcListenerHandle listener = peer->isPrxy ? listen->prxyListener : listen->mainListener;
   KlcSessionHandle connection = peer->isPrxy ? listen->prxyConnection : listen->mainConnection;
   std::string name = first->name;
   std::string initial = first->initialData;
   KlcProxyAddRef(peer);
   MXUser_ReleaseRecLock(KlcProxySrvLock());
   KlcStatus status = peer->intf.OpenChannel(
       listener, name.c_str(), connection, &kKlcProxySrvChannelEvents, priority, 0, 0,
       initial.empty() ? nullptr : initial.data(), static_cast<uint32_t>(initial.size()),
       KlcProxyTokenOf(peer), &peer->channelId);
   if (status != KLC_STATUS_SUCCESS) {
      KLC_WARN("Proxy srv %s PEER CHANNEL (0x%p) OPEN FAILURE. handle=0x%p, name=%s\n",
               sideOf(peer), static_cast<void *>(peer), static_cast<void *>(listener),
               name.c_str());
      setHadError(listen);
      // The opener would otherwise wait on a paused channel that never resumes.
      onOpenFailure(peer, 1);
   }
   KlcProxyReleaseChannelNode(peer);
   MXUser_AcquireRecLock(KlcProxySrvLock());
}

void KlcProxyHandleChannelRef(KlcProxyNode *node, const KlcProxyChannelRef &ref)
{
   KlcProxySrvGuard guard;
   auto it = std::find_if(node->listeners.begin(), node->listeners.end(),
                          [&](KlcProxyListenNode *l) { return l->name == ref.listenerName; });
   if (it == node->listeners.end()) {
      if (ref.open != 0) {
         KLC_DEBUG("Proxy srv got ChannelRef open before listener reg, name=%s",
                   ref.channelName);
         KlcProxyPushPending(node->pending, {ref.listenerName, ref.channelName, ref.channelRef,
                                             ref.syncSendComplete});
      } else {
         KLC_DEBUG("Proxy srv got ChannelRef close before listener reg, name=%s",
                   ref.channelName);
         auto p = std::find_if(node->pending.begin(), node->pending.end(),
                               [&](const KlcProxyPendingRef &e) {
                                  return e.channelName == ref.channelName;
                               });
         if (p != node->pending.end()) {
            node->pending.erase(p);
         }
      }
      return;
   }
   KlcProxyListenNode *listen = *it;
   uint64_t r = 0;
   uint8_t sync = 0;
   if (ref.open != 0) {
      for (KlcProxyChannelNode *leg : listen->channels) {
         if (leg->isPrxy && leg->name == ref.channelName) {
            KLC_DEBUG("Proxy srv got ChannelRef channel found, name=%s", ref.channelName);
            leg->channelRef = ref.channelRef;
            leg->sync = ref.syncSendComplete;
            takePending(listen, ref.channelName, false, &r, &sync);
            return;
         }
      }
      KLC_DEBUG("Proxy srv got ChannelRef add to pending, name=%s", ref.channelName);
      KlcProxyPushPending(listen->pending,
                          {ref.listenerName, ref.channelName, ref.channelRef,
                           ref.syncSendComplete});
   } else {
      takePending(listen, ref.channelName, false, &r, &sync);
   }
}

void KlcProxyDropListenNodeChannels(KlcProxyListenNode *listen)
{
   std::vector<KlcProxyChannelNode *> legs;
   {
      KlcProxySrvGuard guard;
      legs = listen->channels;
      for (KlcProxyChannelNode *leg : legs) {
         KlcProxyAddRef(leg);
      }
   }
   for (KlcProxyChannelNode *leg : legs) {
      closeLeg(leg, 0);
      KlcProxyReleaseChannelNode(leg);
   }
}
