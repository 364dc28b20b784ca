// Message channels between the nodes of one session: the hub keeps, per main session, the open
// channels and their owning nodes, and relays a broadcast to every other channel of the
// session; each forwarder keeps the channels it opened and the other nodes' channels it heard
// from.

#include "klcProxyForwarder.h"
#include "klcProxyHub.h"
#include "klcProxyMsgChannelWire.h"

#include "klcInstance.h"
#include "klcLog.h"

#include <algorithm>
#include <cstring>
#include <map>

// A message channel this process opened on a hub.
struct KlcProxyMsgChannel : KlcObject {
   KlcProxyMsgChannel() : KlcObject(kKlcMagicProxyMsgChannel, nullptr) {}
   void *pluginData = nullptr;
   uint32_t sessionId = 0;
   KlcProxyMsgChannelDesc desc{};
   KlcProxyMsgChannelEvents events{};
   uint64_t id = 0;
   uint32_t state = 0; // 0 opening, 1 open, 2 closed or refused
   uint32_t nodePid = 0;
};

namespace {

// ---- hub side ----

struct HubMsgChannel {
   uintptr_t nodeToken;
   KlcProxyMsgChannelDesc desc;
   uint32_t nodePid;
   uint64_t id;
};

struct SessionMsgChannels {
   uint64_t nextId = 1;
   std::vector<HubMsgChannel> channels;
};

// Keyed by main session id; guarded by the hub lock.
std::map<uint32_t, SessionMsgChannels> &registry()
{
   static std::map<uint32_t, SessionMsgChannels> r;
   return r;
}

bool mainSessionExists(uint32_t sessionId)
{
   KlcInstance *main = KlcGetMainInstance();
   if (main == nullptr) {
      KLC_ERROR("Main instance not found to Open msg channel.\n");
      return false;
   }
   KlcSessionHandle session =
       KLCLIB_GetSessionHandle(KlcHandleOf(main), static_cast<int32_t>(sessionId));
   KlcReleaseInstance(main, kKlcTagMainInstance, __func__);
   if (session == nullptr) {
      KLC_ERROR("Session with Id - %d not found to Open Msg Channel.\n",
                static_cast<int>(sessionId));
      return false;
   }
   KLCLIB_ReleaseSession(session);
   return true;
}

void sendToNode(KlcProxyNode *node, const KlcMsgChanRecord &rec)
{
   std::vector<uint8_t> payload = KlcMsgChanBuild(rec);
   KLC_TRACE("Sending msg of len - %u\n", static_cast<uint32_t>(payload.size()));
   KlcProxySrvSendControl(node, kKlcProxyMsgMsgChannel, payload.data(),
                          static_cast<uint32_t>(payload.size()));
}

void processOpen(KlcProxyNode *node, const KlcMsgChanRecord &req)
{
   KlcMsgChanRecord resp;
   resp.subType = kKlcMsgChanOpenResponse;
   resp.sessionId = req.sessionId;
   resp.requestId = req.requestId;
   if (req.sessionId != node->sessionId) {
      KLC_ERROR("Received msg channel open request on wrong session. Received on session Id - "
                "%d but req is for session Id - %d\n",
                static_cast<int>(node->sessionId), static_cast<int>(req.sessionId));
   } else {
      KLC_DEBUG("Received msg channel open request for session = %d, with reqId = %lu, plugin "
                "PID = %d, channel name = %s and feature name = %s\n",
                static_cast<int>(req.sessionId), static_cast<unsigned long>(req.requestId),
                static_cast<int>(req.nodePid), req.desc.channelName, req.desc.featureName);
      if (mainSessionExists(req.sessionId)) {
         KlcProxySrvGuard guard;
         SessionMsgChannels &s = registry()[req.sessionId];
         if (s.channels.size() >= kKlcMsgChanMaxPerSession) {
            KLC_ERROR("Reached max number of msg channels for session - 0x%p\n",
                      reinterpret_cast<void *>(static_cast<uintptr_t>(req.sessionId)));
         } else {
            // The owner's pid is the node's, whatever the request claims.
            s.channels.push_back({node->tokenHandle, req.desc, node->nodeId, s.nextId});
            resp.accepted = 1;
            resp.id = s.nextId++;
         }
      }
   }
   if (resp.accepted != 0) {
      KLC_DEBUG("Processing of msg channel open request Success\n");
   } else {
      KLC_ERROR("Processing of msg channel open request Failed\n");
   }
   sendToNode(node, resp);
   KLC_DEBUG("Sent msg channel open resp to node\n");
}

void processClose(KlcProxyNode *node, const KlcMsgChanRecord &req)
{
   if (req.sessionId != node->sessionId) {
      KLC_ERROR("Received msg channel close request on wrong session. Received on node - "
                "session - %d but req is for session - %d\n",
                static_cast<int>(node->sessionId), static_cast<int>(req.sessionId));
      return;
   }
   KLC_DEBUG("Close msg channel for session - %d, msg channel = %lu\n",
             static_cast<int>(req.sessionId), static_cast<unsigned long>(req.id));
   bool removed = false;
   {
      KlcProxySrvGuard guard;
      auto it = registry().find(req.sessionId);
      if (it != registry().end()) {
         auto &list = it->second.channels;
         // A node closes only channels it owns.
         auto e = std::find_if(list.begin(), list.end(), [&](const HubMsgChannel &c) {
            return c.id == req.id && c.nodeToken == node->tokenHandle;
         });
         if (e != list.end()) {
            list.erase(e);
            removed = true;
         }
      }
   }
   if (!removed) {
      KLC_ERROR("Did not find msg channel Id - %lu in session - 0x%p\n",
                static_cast<unsigned long>(req.id),
                reinterpret_cast<void *>(static_cast<uintptr_t>(req.sessionId)));
      return;
   }
   for (KlcProxyNode *other : KlcProxySrvNodesOfSession(req.sessionId)) {
      if (other != node) {
         sendToNode(other, req);
      }
      KlcProxyReleaseNode(other);
   }
   KLC_DEBUG("Sent msg channel close req. to nodes\n");
   KLC_DEBUG("Processing of close msg channel req complete\n");
}

void processSend(KlcProxyNode *node, const KlcMsgChanRecord &req)
{
   if (req.sessionId != node->sessionId) {
      KLC_ERROR("Received msg channel message send request on wrong session. Received on node "
                "- session - %d but req is for session - %d\n",
                static_cast<int>(node->sessionId), static_cast<int>(req.sessionId));
      return;
   }
   KLC_DEBUG("Received msg channel req to send message on session = %d, for channel = %lu, to "
             "dest = %lu, msgLen = %u\n",
             static_cast<int>(req.sessionId), static_cast<unsigned long>(req.id),
             static_cast<unsigned long>(req.destination), req.dataLen);
   if (req.destination != KLC_PROXY_MSG_CHANNEL_BROADCAST) {
      return;
   }
   std::vector<HubMsgChannel> targets;
   KlcMsgChanRecord out = req;
   out.subType = kKlcMsgChanRecvData;
   {
      KlcProxySrvGuard guard;
      auto it = registry().find(req.sessionId);
      if (it == registry().end()) {
         return;
      }
      auto &list = it->second.channels;
      // The source must be a channel of the sending node; its record is what others learn.
      auto src = std::find_if(list.begin(), list.end(), [&](const HubMsgChannel &c) {
         return c.id == req.id && c.nodeToken == node->tokenHandle;
      });
      if (src == list.end()) {
         KLC_ERROR("Did not find msg channel Id - %lu in session - 0x%p\n",
                   static_cast<unsigned long>(req.id),
                   reinterpret_cast<void *>(static_cast<uintptr_t>(req.sessionId)));
         return;
      }
      out.desc = src->desc;
      out.nodePid = src->nodePid;
      for (const HubMsgChannel &c : list) {
         if (c.id != req.id) {
            targets.push_back(c);
         }
      }
   }
   for (const HubMsgChannel &c : targets) {
      auto *owner = KlcProxyResolveAs<KlcProxyNode>(reinterpret_cast<void *>(c.nodeToken),
                                                    kKlcHandleNode, "KlcBroadcastToMsgChannels");
      if (owner == nullptr) {
         continue;
      }
      KLC_DEBUG("Sending msg to channel Id - %lu\n", static_cast<unsigned long>(c.id));
      KLC_DEBUG("Prepare message to send to - %lu : feature - %s\n",
                static_cast<unsigned long>(c.id), c.desc.featureName);
      out.target = c.id;
      sendToNode(owner, out);
      KlcProxyReleaseNode(owner);
   }
}

// ---- forwarder side ----

constexpr uint32_t kStateOpening = 0;
constexpr uint32_t kStateOpen = 1;
constexpr uint32_t kStateClosed = 2;

void releaseRec(KlcProxyMsgChannel *rec, uint32_t tag)
{
   {
      KlcProxyFwdGuard guard;
      if (!KlcDropRef(rec, tag)) {
         return;
      }
      KlcRemoveTokenFromHandleMapping(rec->tokenHandle, __func__);
   }
   KLC_DEBUG("%s Destroyed ProxyMsgChannel (0x%p), handle=0x%p, name=%s\n", __func__,
             static_cast<void *>(rec), KlcProxyTokenOf(rec), rec->desc.channelName);
   delete rec;
}

KlcProxyMsgChannel *resolveRec(const void *token)
{
   return KlcProxyResolveAs<KlcProxyMsgChannel>(token, kKlcHandleProxyMsgChannel, __func__);
}

KlcProxyHub *resolveHub(const void *token)
{
   return KlcProxyResolveAs<KlcProxyHub>(token, kKlcHandleHub, __func__);
}

void sendToHub(KlcProxyHub *hub, const KlcMsgChanRecord &rec)
{
   std::vector<uint8_t> payload = KlcMsgChanBuild(rec);
   KLC_TRACE("Sending msg of len - %u\n", static_cast<uint32_t>(payload.size()));
   KlcProxyFwdSendControl(hub, kKlcProxyMsgMsgChannel, payload.data(),
                          static_cast<uint32_t>(payload.size()));
}

void gotOpenResponse(KlcProxyHub *hub, const KlcMsgChanRecord &r)
{
   KLC_DEBUG("Got response for open msg channel request on session = %d, for msg channel = %lu "
             "with req Id = %lu.\n",
             static_cast<int>(r.sessionId), static_cast<unsigned long>(r.id),
             static_cast<unsigned long>(r.requestId));
   KlcProxyMsgChannel *rec = nullptr;
   {
      KlcProxyFwdGuard guard;
      for (KlcProxyOpenedMsgChannel &e : hub->openedMsgChannels) {
         KlcProxyMsgChannel *c = e.channel;
         if (e.requestId == r.requestId && c->state == kStateOpening) {
            rec = c;
            break;
         }
      }
      if (rec == nullptr) {
         return;
      }
      rec->id = r.id;
      rec->state = r.accepted == 1 ? kStateOpen : kStateClosed;
      if (rec->state == kStateOpen) {
         KLC_DEBUG("Hub accepted open msg channel request\n");
      } else {
         KLC_DEBUG("Hub rejected open msg channel request\n");
      }
      KlcProxyAddRef(rec);
   }
   if (rec->events.onOpen != nullptr) {
      KLC_DEBUG("Calling open msg channel callback\n");
      rec->events.onOpen(reinterpret_cast<KlcProxyMsgChannelHandle>(rec->tokenHandle),
                         rec->state == kStateOpen ? 0 : 1, rec->id, rec->pluginData);
   }
   bool drop = false;
   if (rec->state != kStateOpen) {
      KlcProxyFwdGuard guard;
      auto &list = hub->openedMsgChannels;
      auto it = std::find_if(list.begin(), list.end(), [&](const KlcProxyOpenedMsgChannel &e) {
         return e.channel == rec;
      });
      if (it != list.end()) {
         list.erase(it);
         drop = true;
      }
   }
   if (drop) {
      releaseRec(rec, kKlcTagCreation);
   }
   releaseRec(rec, kKlcTagDiag);
}

void gotRecvData(KlcProxyHub *hub, const KlcMsgChanRecord &r)
{
   KLC_DEBUG("Received message on session = %d, from msg channel = %lu, to msg channel = %lu, "
             "with msgLen = %u\n",
             static_cast<int>(r.sessionId), static_cast<unsigned long>(r.id),
             static_cast<unsigned long>(r.target), r.dataLen);
   std::vector<KlcProxyMsgChannel *> targets;
   {
      KlcProxyFwdGuard guard;
      if (r.sessionId != hub->klcSessionId) {
         KLC_ERROR("Got message for other KLC Session. Do not process it.\n");
         return;
      }
      bool opened = std::any_of(
          hub->openedMsgChannels.begin(), hub->openedMsgChannels.end(),
          [&](const KlcProxyOpenedMsgChannel &e) { return e.channel->id == r.id; });
      bool known = std::any_of(hub->knownMsgChannels.begin(), hub->knownMsgChannels.end(),
                               [&](const std::vector<uint8_t> &info) {
                                  uint64_t id;
                                  memcpy(&id, info.data() + 528, 8);
                                  return id == r.id;
                               });
      if (opened) {
         KLC_DEBUG("Source msg channel is opened by the node.\n");
      } else if (known) {
         KLC_DEBUG("Source msg channel is known to the node.\n");
      } else {
         KLC_DEBUG("New source msg channel, adding it to known list of channels\n");
         std::vector<uint8_t> info(KLC_PROXY_MSG_CHANNEL_INFO_BYTES, 0);
         memcpy(info.data() + 8, &r.desc.word, 4);
         memcpy(info.data() + 12, r.desc.channelName, KLC_PROXY_MSG_CHANNEL_NAME_BYTES);
         memcpy(info.data() + 12 + KLC_PROXY_MSG_CHANNEL_NAME_BYTES, r.desc.featureName,
                KLC_PROXY_MSG_CHANNEL_NAME_BYTES);
         memcpy(info.data() + 524, &r.nodePid, 4);
         memcpy(info.data() + 528, &r.id, 8);
         if (hub->knownMsgChannels.size() >= kKlcMsgChanMaxKnown) {
            hub->knownMsgChannels.pop_front();
         }
         hub->knownMsgChannels.push_back(std::move(info));
      }
      for (KlcProxyOpenedMsgChannel &e : hub->openedMsgChannels) {
         KlcProxyMsgChannel *c = e.channel;
         if (c->id == r.target && c->state == kStateOpen && c->id != r.id &&
             c->events.onRecv != nullptr) {
            KlcProxyAddRef(c);
            targets.push_back(c);
         }
      }
   }
   for (KlcProxyMsgChannel *c : targets) {
      KLC_DEBUG("Calling the recv callback\n");
      c->events.onRecv(reinterpret_cast<KlcProxyMsgChannelHandle>(c->tokenHandle), r.destination,
                       r.id, r.data, r.dataLen, c->pluginData);
      releaseRec(c, kKlcTagDiag);
   }
}

void gotClose(KlcProxyHub *hub, const KlcMsgChanRecord &r)
{
   KlcProxyFwdGuard guard;
   if (r.sessionId != hub->klcSessionId) {
      KLC_ERROR("Got message for other KLC Session. Do not process close.\n");
      return;
   }
   auto &known = hub->knownMsgChannels;
   auto it = std::find_if(known.begin(), known.end(), [&](const std::vector<uint8_t> &info) {
      uint64_t id;
      memcpy(&id, info.data() + 528, 8);
      return id == r.id;
   });
   if (it == known.end()) {
      KLC_DEBUG("Could not find the msg channel in known msg channel list\n");
      return;
   }
   KLC_DEBUG("Found msg channel in known msg channel list to delete.\n");
   known.erase(it);
}

// The hub listing ch (referenced) and the channel's presence in its opened list (lock held).
KlcProxyHub *findOwner(std::vector<KlcProxyHub *> &hubs, KlcProxyMsgChannel *ch)
{
   for (KlcProxyHub *hub : hubs) {
      if (hub->klcSessionId != ch->sessionId) {
         continue;
      }
      for (const KlcProxyOpenedMsgChannel &e : hub->openedMsgChannels) {
         KlcProxyMsgChannel *c = e.channel;
         if (c == ch || (c->sessionId == ch->sessionId && c->id == ch->id && ch->id != 0)) {
            return hub;
         }
      }
   }
   return nullptr;
}

} // namespace

std::vector<KlcProxyHub *> KlcProxyFwdHubs();

void KlcProxySrvGotMsgChannel(KlcProxyNode *node, const uint8_t *payload, uint32_t len)
{
   KlcMsgChanRecord rec;
   bool unknown = false;
   if (!KlcMsgChanParse(payload, len, &rec, &unknown)) {
      if (unknown) {
         uint32_t subType;
         memcpy(&subType, payload, 4);
         KLC_ERROR("Received unknown msg channel control message type - %d\n",
                   static_cast<int>(subType));
      }
      KLC_ERROR("Control message for msg channel failed\n");
      return;
   }
   switch (rec.subType) {
   case kKlcMsgChanOpenRequest:
      processOpen(node, rec);
      break;
   case kKlcMsgChanClose:
      processClose(node, rec);
      break;
   case kKlcMsgChanSend:
      processSend(node, rec);
      break;
   default:
      KLC_ERROR("Received unknown msg channel control message type - %d\n",
                static_cast<int>(rec.subType));
      KLC_ERROR("Control message for msg channel failed\n");
      break;
   }
}

void KlcProxySrvDropNodeMsgChannels(KlcProxyNode *node)
{
   KlcProxySrvGuard guard;
   auto it = registry().find(node->sessionId);
   if (it == registry().end()) {
      return;
   }
   auto &list = it->second.channels;
   list.erase(std::remove_if(list.begin(), list.end(),
                             [&](const HubMsgChannel &c) {
                                return c.nodeToken == node->tokenHandle;
                             }),
              list.end());
}

void KlcProxyFwdGotMsgChannel(KlcProxyHub *hub, const uint8_t *payload, uint32_t len)
{
   KlcMsgChanRecord rec;
   bool unknown = false;
   if (!KlcMsgChanParse(payload, len, &rec, &unknown)) {
      if (unknown) {
         uint32_t subType;
         memcpy(&subType, payload, 4);
         KLC_ERROR("Got unknown msg type - %d\n", static_cast<int>(subType));
      } else {
         KLC_WARN("Proxy fwd GOT CORRUPT CONTROL MESSAGE\n");
      }
      return;
   }
   switch (rec.subType) {
   case kKlcMsgChanOpenResponse:
      gotOpenResponse(hub, rec);
      break;
   case kKlcMsgChanRecvData:
      gotRecvData(hub, rec);
      break;
   case kKlcMsgChanClose:
      gotClose(hub, rec);
      break;
   default:
      KLC_ERROR("Got unknown msg type - %d\n", static_cast<int>(rec.subType));
      break;
   }
}

void KlcProxyFwdDropMsgChannels(KlcProxyHub *hub)
{
   std::vector<KlcProxyOpenedMsgChannel> opened;
   {
      KlcProxyFwdGuard guard;
      opened.swap(hub->openedMsgChannels);
      hub->knownMsgChannels.clear();
   }
   for (KlcProxyOpenedMsgChannel &e : opened) {
      releaseRec(e.channel, kKlcTagCreation);
   }
}

KlcStatus KLCPRXY_OpenMsgChannel(KlcProxyHubHandle hubHandle,
                                 const KlcProxyMsgChannelEvents *events, void *clientData,
                                 KlcProxyMsgChannelHandle *out, KlcProxyMsgChannelDesc desc)
try {
   KlcProxyHub *hub = resolveHub(hubHandle);
   if (hub == nullptr) {
      KLC_ERROR("%s: Invalid hubHandle:0x%p.\n", __func__, static_cast<void *>(hubHandle));
      return KLC_STATUS_INVALID_ARG;
   }
   KLC_DEBUG("Request to open msg channel for session - %d\n",
             static_cast<int>(hub->klcSessionId));
   if (out == nullptr || memchr(desc.channelName, 0, sizeof desc.channelName) == nullptr ||
       memchr(desc.featureName, 0, sizeof desc.featureName) == nullptr) {
      KlcProxyReleaseHub(hub);
      return KLC_STATUS_INVALID_ARG;
   }
   auto *rec = new KlcProxyMsgChannel();
   rec->pluginData = clientData;
   rec->sessionId = hub->klcSessionId;
   rec->nodePid = hub->nodePid;
   rec->desc = desc;
   if (events != nullptr) {
      rec->events = *events;
   }
   if (!KlcAddTokenToHandleMapping(kKlcHandleProxyMsgChannel, rec, hub->klcSessionId,
                                   desc.channelName)) {
      KLC_ERROR("Opening msg channel failed KlcAddTokenToHandleMapping() for "
                "klcMsgChannel:0x%p, sessionId=%d, name=%s",
                static_cast<void *>(rec), static_cast<int>(hub->klcSessionId), desc.channelName);
      delete rec;
      KlcProxyReleaseHub(hub);
      return KLC_STATUS_FAILURE;
   }
   KlcMsgChanRecord req;
   req.subType = kKlcMsgChanOpenRequest;
   req.sessionId = hub->klcSessionId;
   req.desc = desc;
   req.nodePid = hub->nodePid;
   {
      KlcProxyFwdGuard guard;
      if (!hub->listed) {
         KLC_ERROR("Opening msg channel failed due to wrong Session ID - %d\n",
                   static_cast<int>(hub->klcSessionId));
      } else {
         req.requestId = ++hub->msgRequestCounter;
         hub->openedMsgChannels.push_back(
             {req.requestId, rec});
      }
   }
   if (req.requestId == 0) {
      releaseRec(rec, kKlcTagCreation);
      KlcProxyReleaseHub(hub);
      return KLC_STATUS_FAILURE;
   }
   *out = reinterpret_cast<KlcProxyMsgChannelHandle>(rec->tokenHandle);
   sendToHub(hub, req);
   KLC_DEBUG("Sent open msg channel request to hub for session - %d with reqId - %lu, msg "
             "channel handle 0x%p\n",
             static_cast<int>(hub->klcSessionId), static_cast<unsigned long>(req.requestId),
             static_cast<void *>(*out));
   KlcProxyReleaseHub(hub);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_SendMsgChannel(KlcProxyMsgChannelHandle handle, uint64_t destination,
                                 const void *data, uint32_t len)
try {
   KlcProxyMsgChannel *ch = resolveRec(handle);
   if (ch == nullptr) {
      KLC_ERROR("Invalid msg channel handle 0x%p to send\n", static_cast<void *>(handle));
      return KLC_STATUS_FAILURE;
   }
   if (data == nullptr && len != 0) {
      releaseRec(ch, kKlcTagDiag);
      return KLC_STATUS_INVALID_ARG;
   }
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   KlcProxyHub *owner = nullptr;
   uint32_t state = kStateClosed;
   KlcMsgChanRecord rec;
   {
      KlcProxyFwdGuard guard;
      owner = findOwner(hubs, ch);
      state = ch->state;
      rec.subType = kKlcMsgChanSend;
      rec.sessionId = ch->sessionId;
      rec.id = ch->id;
      rec.destination = destination;
      rec.desc = ch->desc;
      rec.nodePid = ch->nodePid;
      rec.data = static_cast<const uint8_t *>(data);
      rec.dataLen = len;
   }
   KlcStatus status = KLC_STATUS_FAILURE;
   if (owner == nullptr) {
      KLC_ERROR("Did not find msg channel to send data\n");
   } else if (state != kStateOpen) {
      KLC_ERROR("State of channel is incorrect to send data. State - %d\n",
                static_cast<int>(state));
   } else {
      KLC_DEBUG("Found source msg channel - %lu to send msg on session = %d\n",
                static_cast<unsigned long>(rec.id), static_cast<int>(rec.sessionId));
      sendToHub(owner, rec);
      KLC_DEBUG("Sent message to hub to send msg from msg channel - %lu to group - %lu in "
                "session - %d\n",
                static_cast<unsigned long>(rec.id), static_cast<unsigned long>(destination),
                static_cast<int>(rec.sessionId));
      status = KLC_STATUS_SUCCESS;
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   releaseRec(ch, kKlcTagDiag);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_CloseMsgChannel(KlcProxyMsgChannelHandle handle)
try {
   KlcProxyMsgChannel *ch = resolveRec(handle);
   if (ch == nullptr) {
      KLC_ERROR("Invalid msg channel handle 0x%p to close\n", static_cast<void *>(handle));
      return KLC_STATUS_FAILURE;
   }
   std::vector<KlcProxyHub *> hubs = KlcProxyFwdHubs();
   KlcProxyHub *owner = nullptr;
   bool removed = false;
   KlcMsgChanRecord rec;
   rec.subType = kKlcMsgChanClose;
   {
      KlcProxyFwdGuard guard;
      owner = findOwner(hubs, ch);
      if (owner != nullptr) {
         KLC_DEBUG("Found msg channel to Close and delete from hub\n");
         ch->state = kStateClosed;
         auto &list = owner->openedMsgChannels;
         auto it = std::find_if(list.begin(), list.end(), [&](const KlcProxyOpenedMsgChannel &e) {
            return e.channel == ch;
         });
         if (it != list.end()) {
            list.erase(it);
            removed = true;
         }
         rec.sessionId = ch->sessionId;
         rec.id = ch->id;
      }
   }
   if (owner == nullptr) {
      KLC_INFO("Could not find msg channel (0x%p) to close\n", static_cast<void *>(handle));
   } else {
      sendToHub(owner, rec);
      KLC_DEBUG("Sent close message request to hub for msg channel - %lu in session - %d\n",
                static_cast<unsigned long>(rec.id), static_cast<int>(rec.sessionId));
   }
   for (KlcProxyHub *hub : hubs) {
      KlcProxyReleaseHub(hub);
   }
   if (removed) {
      releaseRec(ch, kKlcTagCreation);
   }
   releaseRec(ch, kKlcTagDiag);
   return owner != nullptr ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCPRXY_GetMsgChannelInfo(KlcProxyHubHandle hubHandle, uint64_t id, void *info)
try {
   KlcProxyHub *hub = resolveHub(hubHandle);
   if (hub == nullptr || info == nullptr) {
      if (hub != nullptr) {
         KlcProxyReleaseHub(hub);
      }
      return KLC_STATUS_INVALID_ARG;
   }
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      KlcProxyFwdGuard guard;
      if (!hub->listed) {
         KLC_ERROR("Could not find session with Id - %d\n", static_cast<int>(hub->klcSessionId));
      } else {
         for (const std::vector<uint8_t> &k : hub->knownMsgChannels) {
            uint64_t kid;
            memcpy(&kid, k.data() + 528, 8);
            if (kid == id) {
               memcpy(static_cast<uint8_t *>(info) + 8, k.data() + 8,
                      KLC_PROXY_MSG_CHANNEL_INFO_BYTES - 8);
               status = KLC_STATUS_SUCCESS;
               break;
            }
         }
         if (status != KLC_STATUS_SUCCESS) {
            KLC_ERROR("Could not find the msg channel to get info\n");
         }
      }
   }
   KlcProxyReleaseHub(hub);
   return status;
} catch (...) {
   return KLC_STATUS_FAILURE;
}

int32_t KLCPRXY_CompareSerializedToKlcSessionId(KlcProxyHubHandle hubHandle,
                                                const char *serializedId)
try {
   KlcProxyHub *hub = resolveHub(hubHandle);
   if (hub == nullptr) {
      return 0;
   }
   KLC_INFO("Request to compare serialized id for session - %d\n",
            static_cast<int>(hub->klcSessionId));
   int32_t equal = 0;
   {
      KlcProxyFwdGuard guard;
      if (!hub->listed) {
         KLC_ERROR("HubData not found, failed to compare serialized id for Session ID - %d.\n",
                   static_cast<int>(hub->klcSessionId));
      } else if (!hub->hasSerializedId) {
         KLC_ERROR("HubData doesn't have serialized id for Session ID - %d.\n",
                   static_cast<int>(hub->klcSessionId));
      } else {
         equal = serializedId != nullptr && hub->serializedId == serializedId ? 1 : 0;
      }
   }
   KlcProxyReleaseHub(hub);
   return equal;
} catch (...) {
   return 0;
}
