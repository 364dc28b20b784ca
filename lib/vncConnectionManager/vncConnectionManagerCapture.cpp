// The manager's engine between the screen source and the encoders: server-OS notifications,
// capture subscriptions, capture requests, the fan-out of mapped frames, and the encoder-event
// queues that bring the encoders' output and requests to the poll thread.

#include "vncConnectionManagerInt.h"

#include "hostinfo.h"
#include "log.h"
#include "vlkAssert.h"
#include "vncAudio.h"
#include "vncError.h"
#include "vncPoll.h"
#include "vncReplay.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kBlockSize = 16;
/* The capture-state loop ends with an internal error after this many passes. */
constexpr uint32_t kMaxCapturePasses = 1000;

VNCConnectionManager &M()
{
   return *VNCConnectionManagerGet();
}

double Now()
{
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

void Trace(const char *name, uint32_t category, const char *arg, int64_t value)
{
   if (M().os.TraceEvent != nullptr) {
      M().os.TraceEvent(name, 5, category, arg, value);
   }
}

bool Idle()
{
   for (const VNCCMgrCapture &cap : M().capture) {
      if (cap.mapped != 0 || cap.pending != 0) {
         return false;
      }
   }
   return true;
}

uint32_t Span(int32_t low, int32_t high)
{
   int64_t d = static_cast<int64_t>(high) - low;
   return d <= 0 ? 0 : d > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(d);
}

void CreateMasks(VNCBitmask **masks, bool full)
{
   VNCConnectionManagerFreeBitmasks(masks);
   for (uint32_t i = 0; i < M().topologyCount; i++) {
      const VNCServerOSScreen &s = M().topology[i];
      masks[i] = VNCBitmask_Create(std::max(1u, Span(s.left, s.right)),
                                   std::max(1u, Span(s.top, s.bottom)), kBlockSize);
      if (full) {
         VNCBitmask_Set(masks[i]);
      }
   }
}

void Unsubscribe(VNCCMgrCapture &cap)
{
   Log("VNCConnectionMgr: Unsubscribing capture type %d\n", cap.type);
   M().os.Unsubscribe(static_cast<VNCServerOSCaptureType>(cap.type));
   cap.subscribed = cap.subscribeOk = false;
   cap.mapped = cap.lastMapped = cap.requested = cap.pending = cap.captured = cap.damage = 0;
   cap.captureStart = 0;
   cap.avgCaptureTime = 0.001;
   VNCConnectionManagerCaptureStatsUnsubscribed(static_cast<uint32_t>(cap.type));
}

/* Subscribes wanted capture types and drops unwanted ones; true when it changed anything. */
bool Subscription()
{
   if (!Idle()) {
      return false;
   }
   bool changed = false;
   bool wanted[VNC_CMGR_CAPTURE_TYPES] = {};
   const uint32_t *values[VNC_CMGR_CAPTURE_TYPES] = {};
   for (uint32_t i = 0; i < M().count; i++) {
      const VNCConnection &c = M().table[i];
      if (c.encoder == nullptr) {
         continue;
      }
      int32_t t = c.captureTypeRequestPending ? c.requestedCaptureType : c.captureType;
      if (t == 0 || t == 1) {
         if (!wanted[t]) {
            values[t] =
                c.captureTypeRequestPending ? c.requestedPerScreenValues : c.perScreenValues;
         }
         wanted[t] = true;
      }
   }
   for (VNCCMgrCapture &cap : M().capture) {
      if (cap.subscribed && !wanted[cap.type]) {
         Unsubscribe(cap);
         changed = true;
      }
   }
   bool mixed = (M().captureCaps & VNC_SERVEROS_CAPS_MIXED) != 0;
   if (!mixed &&
       ((M().capture[1].subscribed && wanted[0]) || (M().capture[0].subscribed && wanted[1]))) {
      Log("VNCConnectionMgr: Mixed capture attempted even though mixed capture is not possible, "
          "forcing encoder reload.\n");
      M().mixedReload = true;
      VNCConnectionManagerReloadEncoderDynamicConfig(true);
      return true;
   }
   for (VNCCMgrCapture &cap : M().capture) {
      if (!wanted[cap.type] || cap.subscribed) {
         continue;
      }
      Log("VNCConnectionMgr: Subscribing capture type %d\n", cap.type);
      int32_t pipelined = M().cmgrConfig.captureBytes224[VNC_CMGR_CAPTURE_MODE_SWITCH_INDEX] == 0
                              ? 1
                              : (cap.type == 0 && M().dynamicConfig.maxFPS > 30);
      memcpy(cap.perScreenValues, values[cap.type], sizeof cap.perScreenValues);
      bool ok = M().os.Subscribe(static_cast<VNCServerOSCaptureType>(cap.type), cap.perScreenValues,
                                 &pipelined);
      cap.subscribed = true;
      cap.subscribeOk = ok;
      cap.pipelined = pipelined;
      VNCConnectionManagerCaptureStatsSubscribed(static_cast<uint32_t>(cap.type));
      if (ok) {
         cap.damage = 1;
      } else {
         Warning("VNCConnectionMgr: %s: VNCServerOS_Subscribe reported error for capture type %d\n",
                 "VNCConnectionManagerSubscribeCaptureType", cap.type);
      }
      changed = true;
   }
   return changed;
}

bool ApplyCaptureTypes()
{
   if (!Idle() || !M().captureTypeUpdatePending) {
      return false;
   }
   bool applied = false;
   bool stillPending = false;
   for (uint32_t i = 0; i < M().count; i++) {
      VNCConnection &c = M().table[i];
      if (!c.captureTypeRequestPending || c.encoder == nullptr) {
         continue;
      }
      int32_t t = c.requestedCaptureType;
      VERIFY(t == 0 || t == 1);
      VNCCMgrCapture &cap = M().capture[t];
      if (!cap.subscribed) {
         stillPending = true;
         continue;
      }
      bool sameValues =
          memcmp(c.perScreenValues, c.requestedPerScreenValues, sizeof c.perScreenValues) == 0;
      if (!(cap.subscribeOk || t == 1 || c.captureType != t || !sameValues)) {
         stillPending = true;
         continue;
      }
      Log("VNCConnectionMgr: %s: setting capture type %d capture state %d\n",
          "VNCConnectionManagerUpdateVNCEncoderCaptureType", t, cap.subscribeOk);
      bool mapNow = false;
      c.captureType = t;
      memcpy(c.perScreenValues, c.requestedPerScreenValues, sizeof c.perScreenValues);
      c.captureTypeRequestPending = false;
      c.requestedCaptureType = -1;
      c.lastEncoded = cap.lastMapped;
      VNCEncode_SetCaptureType(c.encoder, t, cap.subscribeOk, &mapNow);
      if (mapNow) {
         VNCConnectionManagerRequestMap(&c);
      }
      applied = true;
   }
   M().captureTypeUpdatePending = stillPending;
   if (applied) {
      VNCConnectionManagerTrace('r');
      if (Subscription()) {
         VNCConnectionManagerTrace('v');
      }
   }
   return applied;
}

/* The framebuffer-change note: the encoder notes the change on the screens; one that wants a
   frame gets the capture after its last encoded one requested at once in pipelined mode. */
void NoteChange(VNCConnection &c, VNCCMgrCapture &cap, uint32_t screens)
{
   bool wants = false;
   VNCConnectionManagerTrace('n');
   VNCEncode_NoteFramebufferChanged(c.encoder, screens, &wants);
   if (wants && cap.pipelined) {
      int64_t n = c.lastEncoded + 1;
      if (n >= cap.requested && std::min(n, cap.damage) != cap.requested) {
         cap.requested = std::min(n, cap.damage);
         VNCConnectionManagerTrace('C');
      }
   }
}

bool FanOut(VNCCMgrCapture &cap)
{
   if (!cap.subscribeOk || cap.captured == 0) {
      return false;
   }
   int64_t candidate = cap.mapped != 0 ? cap.mapped : cap.captured;
   bool someoneWaits = false;
   for (uint32_t i = 0; i < M().count; i++) {
      const VNCConnection &c = M().table[i];
      if (c.encoder != nullptr && c.captureType == cap.type && !c.encoding && c.wanted > 0 &&
          c.wanted <= candidate) {
         someoneWaits = true;
      }
   }
   if (!someoneWaits) {
      return false;
   }
   if (cap.mapped == 0) {
      if (M().captureTypeUpdatePending || (!cap.pipelined && cap.pending != 0)) {
         return false;
      }
      cap.mapped = cap.lastMapped = cap.captured;
      for (uint32_t s = 0; s < M().topologyCount; s++) {
         M().os.MapScreen(static_cast<VNCServerOSCaptureType>(cap.type), s, cap.dirty[s],
                          &cap.screens[s]);
         for (uint32_t i = 0; i < M().count; i++) {
            VNCConnection &c = M().table[i];
            if (c.captureType == cap.type && c.dirty[s] != nullptr && cap.dirty[s] != nullptr) {
               VNCBitmask_Union(c.dirty[s], cap.dirty[s]);
            }
         }
         if (cap.dirty[s] != nullptr) {
            VNCBitmask_Clear(cap.dirty[s]);
         }
      }
   }
   bool gave = false;
   for (uint32_t i = 0; i < M().count; i++) {
      VNCConnection &c = M().table[i];
      if (c.encoder == nullptr || c.captureType != cap.type || c.captureTypeRequestPending ||
          c.encoding || c.stopRequested || c.wanted <= 0 || c.wanted > cap.mapped) {
         continue;
      }
      c.wanted = 0;
      c.lastEncoded = cap.mapped;
      c.encoding = true;
      Trace("VNCconnectionMgr.EncodeMappedScreens", 256, "connectionId",
            static_cast<int64_t>(c.id));
      VNCEncoder *encoder = c.encoder;
      uint64_t id = c.id;
      VNCEncode_EncodeMappedScreens(encoder, cap.screens, c.dirty);
      VNCConnection *again = VNCConnectionManagerFind(id);
      if (again == nullptr) {
         continue;
      }
      for (uint32_t s = 0; s < M().topologyCount; s++) {
         if (again->dirty[s] != nullptr) {
            VNCBitmask_Clear(again->dirty[s]);
         }
      }
      // Damage came after this frame's capture: the encoder asks again, and in pipelined mode
      // the next capture runs while it encodes this one (else that damage would wait for the
      // next notification and be sent with it).
      if (cap.mapped < cap.damage && again->encoder != nullptr) {
         NoteChange(*again, cap, 0xffffffffu);
      }
      gave = true;
   }
   return gave;
}

bool CaptureAndUnmap(VNCCMgrCapture &cap)
{
   bool progress = false;
   if (!M().captureTypeUpdatePending && cap.subscribeOk && cap.pending == 0 &&
       cap.captured < cap.requested && (cap.pipelined || cap.mapped == 0)) {
      bool primary = false;
      for (uint32_t i = 0; i < M().count; i++) {
         primary = primary ||
                   (M().table[i].kind == VNC_CONNECTION_PRIMARY && M().table[i].encoder != nullptr);
      }
      if (primary) {
         Trace("VNCconnectionMgr.CaptureBegin", 256, "Capture type", cap.type);
         cap.pending = cap.damage;
         cap.captureStart = Now();
         M().os.RequestCapture(static_cast<VNCServerOSCaptureType>(cap.type));
         VNCConnectionManagerCaptureStatsRequested(static_cast<uint32_t>(cap.type));
         VNCConnectionManagerTrace('(');
         progress = true;
      }
   }
   if (cap.mapped != 0) {
      bool needed = false;
      for (uint32_t i = 0; i < M().count; i++) {
         const VNCConnection &c = M().table[i];
         if (c.encoder != nullptr && c.captureType == cap.type &&
             (c.encoding || (c.wanted > 0 && c.wanted <= cap.mapped))) {
            needed = true;
         }
      }
      if (!needed) {
         for (uint32_t s = 0; s < M().topologyCount; s++) {
            M().os.UnmapScreen(static_cast<VNCServerOSCaptureType>(cap.type), s);
            cap.screens[s].pixels = nullptr;
         }
         cap.mapped = 0;
         VNCConnectionManagerTrace('u');
         progress = true;
      }
   }
   if (FanOut(cap)) {
      VNCConnectionManagerTrace('*');
      return true;
   }
   return progress;
}

void HandleTopology()
{
   VNCConnectionManagerUnsubscribeAll(false);
   uint32_t count = VNC_SERVEROS_MAX_SCREENS;
   if (M().os.SyncTopology()) {
      M().os.GetTopology(&count, M().topology, nullptr);
      VERIFY(count <= VNC_SERVEROS_MAX_SCREENS);
      if (M().count > 0) {
         VNCReplayRecorder_RecordTopologyChange(M().topology, count);
      }
      uint32_t capsCount = VNC_SERVEROS_MAX_SCREENS;
      uint32_t caps[VNC_SERVEROS_MAX_SCREENS] = {};
      M().os.GetCaptureCaps(caps, &capsCount);
      M().captureCaps = capsCount > 0 ? caps[0] : 0;
      Log("VNCConnectionMgr: Current capture capability: 0x%X\n", M().captureCaps);
   } else {
      Warning("VNCConnectionMgr: %s: VNCServerOS.SyncTopology reported error\n",
              "VNCConnectionManagerServerOSNotify");
      count = 1;
      M().topology[0] = {0, 0, 201, 201, 0, 0, 0, 0};
   }
   M().topologyCount = count;
   VNCConnectionManagerResetBitmasks(nullptr);
   VNCConnectionManagerReloadEncoderDynamicConfig(false);
   for (uint32_t i = 0; i < M().count; i++) {
      VNCConnection &c = M().table[i];
      if (c.encoder == nullptr) {
         continue;
      }
      int32_t type = -1;
      uint32_t values[VNC_SERVEROS_MAX_SCREENS] = {};
      VNCEncode_ServerSetTopology(c.encoder, M().topology, count, &type, values);
      if (type != -1) {
         VNCConnectionManagerRequestCaptureType(&c, type, values);
      }
   }
}

void HandleMask(uint32_t mask)
{
   VNCConnectionManager &m = M();
   if ((mask & VNC_SERVEROS_RESET_CAPTURE) != 0) {
      VNCConnectionManagerTrace('x');
      VERIFY(Idle());
      VNCConnectionManagerUnsubscribeAll(true);
      Subscription();
   }
   if ((mask & VNC_SERVEROS_TOPOLOGY_CHANGED) != 0) {
      VNCConnectionManagerTrace('t');
      if (!Idle()) {
         Log("VNCConnectionMgr: %s: deferring topology change until idle\n",
             "VNCConnectionManagerServerOSNotify");
         VNCConnectionManagerDumpState();
         m.deferred |= VNC_CMGR_DEFER_TOPOLOGY;
      } else {
         HandleTopology();
      }
   }
   if ((mask & VNC_SERVEROS_CURSOR_POSITION) != 0) {
      m.os.GetCursorPosition(&m.cursorX, &m.cursorY);
      for (uint32_t i = 0; i < m.count; i++) {
         if (m.table[i].encoder != nullptr) {
            VNCEncode_SetCursorPosition(m.table[i].encoder, m.cursorX, m.cursorY);
         }
      }
   }
   if ((mask & VNC_SERVEROS_CURSOR_VISIBILITY) != 0) {
      uint8_t visible = 0;
      m.os.GetCursorVisibility(&visible);
      m.cursorVisible = visible != 0;
      for (uint32_t i = 0; i < m.count; i++) {
         if (m.table[i].encoder != nullptr) {
            VNCEncode_SetCursorVisibility(m.table[i].encoder, m.cursorVisible);
         }
      }
   }
   if ((mask & VNC_SERVEROS_CURSOR_SHAPE) != 0) {
      MKSCursor *shape = nullptr;
      m.os.GetCursor(&shape);
      VNCUtil_FreeMKSCursor(m.cursor);
      m.cursor = nullptr;
      if (shape != nullptr) {
         VNCUtil_CopyMKSCursor(shape, &m.cursor);
         for (uint32_t i = 0; i < m.count; i++) {
            if (m.table[i].encoder != nullptr) {
               VNCEncode_DefineCursor(m.table[i].encoder, m.cursor);
            }
         }
         VNCUtil_FreeMKSCursor(shape);
      }
   }
   if ((mask & VNC_SERVEROS_MOUSE_CAPS) != 0) {
      m.os.GetMouseCaps(&m.mouseCaps[0], &m.mouseCaps[1], &m.mouseCaps[2]);
      for (uint32_t i = 0; i < m.count; i++) {
         if (m.table[i].encoder != nullptr) {
            VNCEncode_SetMouseCaps(m.table[i].encoder, static_cast<uint8_t>(m.mouseCaps[0]),
                                   static_cast<uint8_t>(m.mouseCaps[1]),
                                   static_cast<uint16_t>(m.mouseCaps[2]));
         }
      }
   }
   if ((mask & VNC_SERVEROS_LED_STATE) != 0) {
      m.os.GetKeyboardLEDState(&m.leds);
      for (uint32_t i = 0; i < m.count; i++) {
         if (m.table[i].encoder != nullptr) {
            VNCEncode_SetLEDs(m.table[i].encoder, m.leds);
         }
      }
   }
   uint32_t t = (mask & VNC_SERVEROS_CAPTURE_TYPE_ONE) != 0 ? 1 : 0;
   VNCCMgrCapture &cap = m.capture[t];
   uint32_t dirtyBits = mask & VNC_SERVEROS_SCREENS_DIRTY;
   if (dirtyBits != 0) {
      VNCConnectionManagerTrace('d');
      if (cap.subscribeOk) {
         cap.damage++;
         for (uint32_t i = 0; i < m.count; i++) {
            VNCConnection &c = m.table[i];
            if (c.encoder == nullptr || c.captureType != static_cast<int32_t>(t)) {
               continue;
            }
            NoteChange(c, cap, dirtyBits);
         }
         if (VNCReplayRecorder_IsRecording() && t == 0) {
            cap.requested = std::max(cap.requested, cap.damage);
         }
      }
      VNCConnectionManagerUpdateCaptureState();
   }
   if ((mask & VNC_SERVEROS_CAPTURE_FINISHED) != 0) {
      VNCConnectionManagerTrace(')');
      Trace("VNCconnectionMgr.CaptureEnd", 256, "Capture type", t);
      if (!cap.subscribeOk) {
         Warning("VNCConnectionMgr: Received VNC_SERVEROS_CAPTURE_FINISHED for invalid capture "
                 "(%d) state.\n",
                 t);
      } else if (cap.pending == 0) {
         Warning("VNCConnectionMgr: Redundant VNC_SERVEROS_CAPTURE_FINISHED received.\n");
      } else {
         VNCConnectionManagerCaptureStatsFinished(t);
         cap.avgCaptureTime = 0.98 * cap.avgCaptureTime + 0.02 * (Now() - cap.captureStart);
         cap.captured = cap.pending;
         cap.pending = 0;
         FanOut(cap);
         VNCConnectionManagerUpdateCaptureState();
      }
   }
   if ((mask & VNC_SERVEROS_USER_LOGOUT) != 0) {
      Log("VNCConnectionMgr: VNC_SERVEROS_USER_LOGOUT received\n");
      VNCConnectionManagerPostToKind(-1, VNC_CMGR_EVENT_SERVER_DISCONNECT, 27);
   }
   if ((mask & VNC_SERVEROS_OS_RESTART) != 0) {
      Log("VNCConnectionMgr: VNC_SERVEROS_OS_RESTART received\n");
      VNCConnectionManagerPostToKind(-1, VNC_CMGR_EVENT_SERVER_DISCONNECT, 28);
   }
   if ((mask & VNC_SERVEROS_WIN32_WTSSESSION_ACTIVE) != 0) {
      Log("VNCConnectionMgr: VNC_SERVEROS_WIN32_WTSSESSION_ACTIVE received\n");
      VNCConnectionManagerPostHostEvent(0, VNC_CMGR_EVENT_SESSION_ACTIVE, 0);
      m.os.HandleSessionActive();
   }
   if ((mask & VNC_SERVEROS_SESSION_EVENT) != 0) {
      m.os.SessionEvent();
   }
}

void HandleEvent(VNCEncodeEvent *event)
{
   VNCConnectionManager &m = M();
   VNCConnection *c = VNCConnectionManagerFind(event->cnx);
   if (c != nullptr && c->encoder != nullptr && !VNCEncode_CheckAsyncRequest(c->encoder, event)) {
      return;
   }
   const char *fn = "VNCConnectionManagerHandleQueuedEncoderEvents";
   switch (event->type) {
   case VNC_ENCODE_EVENT_REQUEST_NETWORK_STATS:
      if (c != nullptr && c->transport != nullptr && c->encoder != nullptr) {
         VNCTransportNetworkStats stats;
         VNCTransport_GetNetworkStats(c->transport, &stats);
         VNCEncode_NotifyNetworkStats(c->encoder, &stats);
      }
      break;
   case VNC_ENCODE_EVENT_REQUEST_CONTROL:
      if (c == nullptr) {
         Warning("VNCConnectionMgr: cnx:%d does not exist, not attempting to regain control.\n",
                 static_cast<int>(event->cnx));
      } else if (c->allowInput) {
         Warning("VNCConnectionMgr: cnx:%d already has control, not attempting to regain "
                 "control.\n",
                 static_cast<int>(c->id));
      } else {
         for (uint32_t i = 0; i < m.count; i++) {
            if (m.table[i].allowInput) {
               m.table[i].allowInput = false;
               if (m.table[i].encoder != nullptr) {
                  VNCEncode_SetAllowInput(m.table[i].encoder, false);
               }
            }
         }
         c->allowInput = true;
         if (c->encoder != nullptr) {
            VNCEncode_SetAllowInput(c->encoder, true);
         }
         VNCConnectionManagerPostHostEvent(c->id, VNC_CMGR_EVENT_CONTROL_REGAINED, 0);
      }
      break;
   case VNC_ENCODE_EVENT_UNMAP_FRAME:
      VNCConnectionManagerTrace('>');
      if (c != nullptr) {
         c->encoding = false;
         if (c->stopRequested) {
            VNCConnectionManagerEncoderStop(c);
         }
         VNCConnectionManagerUpdateCaptureState();
      }
      break;
   case VNC_ENCODE_EVENT_SESSION_CLOSE_REQUEST:
      VNCConnectionManagerPostHostEvent(event->cnx, VNC_CMGR_EVENT_TERMINATE, event->reason);
      break;
   case VNC_ENCODE_EVENT_REQUEST_DESTROY:
      VNCConnectionManagerPostHostEvent(event->cnx, VNC_CMGR_EVENT_DESTROY_REQUESTED, 0);
      break;
   case VNC_ENCODE_EVENT_WRITE_OUTPUT:
      VNCConnectionManagerTrace('s');
      if (c != nullptr && c->transport != nullptr) {
         VNCTransport_Write(c->transport, event->buf, static_cast<uint32_t>(event->len));
         event->buf = nullptr;
      }
      break;
   case VNC_ENCODE_EVENT_WRITE_AUDIO:
      VNCConnectionManagerTrace('a');
      if (c != nullptr && c->transport != nullptr) {
         VNCTransport_WriteAudio(c->transport, event->buf, static_cast<uint32_t>(event->len));
         event->buf = nullptr;
      }
      break;
   case VNC_ENCODE_EVENT_CLOSE_TRANSPORT_CHANNELS:
      if (c == nullptr || c->transport == nullptr || c->closeChannelsCalled || c->transportClosed) {
         Log("VNCConnectionMgr: %s transport already stopping for cnx:%d\n", fn,
             static_cast<int>(event->cnx));
      } else {
         Log("VNCConnectionMgr: %s call CloseChannels on cnx:%d\n", fn, static_cast<int>(c->id));
         c->closeChannelsCalled = true;
         VNCTransport_CloseChannels(c->transport);
      }
      break;
   case VNC_ENCODE_EVENT_TOGGLE_REPLAY:
      VNCConnectionManagerToggleReplay();
      break;
   case VNC_ENCODE_EVENT_REQUEST_CAPTURE_TYPE:
      VNCConnectionManagerTrace('R');
      if (c != nullptr && c->encoder != nullptr) {
         VNCConnectionManagerRequestCaptureType(c, event->captureType, event->perScreenValues);
      }
      break;
   case VNC_ENCODE_EVENT_REQUEST_MAP:
      VNCConnectionManagerTrace('<');
      if (c != nullptr && c->encoder != nullptr) {
         VNCConnectionManagerRequestMap(c);
      }
      break;
   case VNC_ENCODE_EVENT_NOTE_CAPS_RECEIVED:
      VNCConnectionManagerReloadEncoderDynamicConfig(false);
      break;
   case VNC_ENCODE_EVENT_APPLY_XML_AUDIO:
      if (m.os.SupportsAudioOutputs()) {
         m.os.SetAudioOutputs(m.audioOutputs, m.audioOutputCount);
      }
      break;
   default:
      Panic("VNCConnectionMgr: encoder event type %u\n", event->type);
   }
}

void FreeEvent(VNCEncodeEvent *event)
{
   free(event->buf);
   free(event);
}

/* Takes both lists, the audio list first. */
VNCEncodeEvent *TakeEvents(bool audioOnly)
{
   VNCConnectionManager &m = M();
   VNCLock_Acquire(m.eventLock, "vncConnectionMgrEncoderEvents");
   VNCEncodeEvent *head = m.audioHead;
   VNCEncodeEvent *tail = m.audioTail;
   m.audioHead = m.audioTail = nullptr;
   if (!audioOnly) {
      if (head == nullptr) {
         head = m.generalHead;
      } else {
         tail->next = m.generalHead;
      }
      m.generalHead = m.generalTail = nullptr;
   }
   VNCLock_Release(m.eventLock);
   return head;
}

} // namespace

void VNCConnectionManagerFreeBitmasks(VNCBitmask **masks)
{
   for (uint32_t i = 0; i < VNC_CMGR_MAX_SCREENS; i++) {
      VNCBitmask_Destroy(masks[i]);
      masks[i] = nullptr;
   }
}

void VNCConnectionManagerResetBitmasks(VNCConnection *connection)
{
   if (connection != nullptr) {
      CreateMasks(connection->dirty, true);
      return;
   }
   for (VNCCMgrCapture &cap : M().capture) {
      CreateMasks(cap.dirty, false);
   }
   for (uint32_t i = 0; i < M().count; i++) {
      CreateMasks(M().table[i].dirty, true);
   }
}

void VNCConnectionManagerUnsubscribeAll(bool invalidate)
{
   VNCConnectionManager &m = M();
   for (VNCCMgrCapture &cap : m.capture) {
      if (cap.subscribed) {
         Unsubscribe(cap);
      }
   }
   for (uint32_t i = 0; i < m.count; i++) {
      VNCConnection &c = m.table[i];
      if (c.encoder != nullptr) {
         if (c.wanted > 0) {
            VNCEncode_EncodeMappedScreens(c.encoder, nullptr, nullptr);
         } else if (c.captureTypeRequestPending) {
            Log("VNCConnectionMgr: %s: Unsubscribing capture type and setting capture type to "
                "unknown to encoder\n",
                "VNCConnectionManagerUnsubscribeAllCaptureTypes");
            VNCEncode_SetCaptureType(c.encoder, -1, false, nullptr);
         }
         VNCEncode_InvalidateCaptureState(c.encoder, invalidate);
      }
      c.captureType = c.requestedCaptureType = -1;
      c.captureTypeRequestPending = false;
      c.lastEncoded = c.wanted = 0;
   }
}

void VNCConnectionManagerRequestMap(VNCConnection *c)
{
   VNCConnectionManager &m = M();
   int32_t t = c->captureType;
   if ((t == 0 || t == 1) && m.capture[t].subscribeOk && m.deferred == 0) {
      VNCCMgrCapture &cap = m.capture[t];
      int64_t n = c->lastEncoded + 1;
      if (n >= cap.requested && std::min(cap.damage, n) != cap.requested) {
         cap.requested = std::min(cap.damage, n);
         VNCConnectionManagerTrace('c');
      }
      c->wanted = cap.requested;
      VNCConnectionManagerUpdateCaptureState();
      return;
   }
   VNCEncode_EncodeMappedScreens(c->encoder, nullptr, nullptr);
}

void VNCConnectionManagerRequestCaptureType(VNCConnection *c, int32_t type, const uint32_t *values)
{
   VNCConnectionManager &m = M();
   if (m.deferred != 0 || (type != 0 && type != 1)) {
      Log("VNCConnectionMgr: %s: denying capture type %d request, flushFlags %llx\n",
          "VNCConnectionManagerRequestCaptureType", type,
          static_cast<unsigned long long>(m.deferred));
      VNCConnectionManagerDumpState();
      VNCEncode_SetCaptureType(c->encoder, -1, false, nullptr);
      return;
   }
   c->requestedCaptureType = type;
   memcpy(c->requestedPerScreenValues, values, sizeof c->requestedPerScreenValues);
   c->captureTypeRequestPending = true;
   m.captureTypeUpdatePending = true;
   VNCConnectionManagerUpdateCaptureState();
}

int32_t VNCConnectionManagerUpdateCaptureState(void)
{
   VNCConnectionManager &m = M();
   for (uint32_t pass = 1;; pass++) {
      if (pass > kMaxCapturePasses) {
         Warning("VNCConnectionMgr: Update capture state: no end after %u iterations, giving "
                 "up: %s\n",
                 kMaxCapturePasses, VNCErrorToString(VNC_ERR_INTERNAL));
         return VNC_ERR_INTERNAL;
      }
      bool progress = ApplyCaptureTypes();
      if (!progress) {
         progress = Subscription();
         if (progress) {
            VNCConnectionManagerTrace('v');
         }
      }
      if (Idle() && m.deferred != 0) {
         uint64_t flags = m.deferred;
         m.deferred = 0;
         VNCConnectionManagerTrace('f');
         HandleMask(static_cast<uint32_t>(flags));
         progress = true;
      }
      for (VNCCMgrCapture &cap : m.capture) {
         progress = CaptureAndUnmap(cap) || progress;
      }
      if (!progress) {
         return VNC_SUCCESS;
      }
      if (pass % 100 == 0) {
         Warning("VNCConnectionMgr: Too many iterations updating capture state (%u)\n", pass);
      }
   }
}

void VNCConnectionManagerServerOSNotify(void *data)
{
   auto mask = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
   if (VNCConnectionManagerGetServerOS() == nullptr) {
      return;
   }
   VNCConnectionManagerLock();
   HandleMask(mask);
   if ((mask & (VNC_SERVEROS_APPLY_AUDIO_OUTPUTS | VNC_SERVEROS_REINIT_AUDIO_OUTPUTS)) != 0 &&
       M().os.SupportsAudioOutputs()) {
      if ((mask & VNC_SERVEROS_APPLY_AUDIO_OUTPUTS) != 0) {
         VNCPoll_CallbackInt(VNCConnectionManagerApplyAudioOutputs,
                             "(PollerFunction)VNCConnectionManagerApplyAudioOutputs");
      }
      if ((mask & VNC_SERVEROS_REINIT_AUDIO_OUTPUTS) != 0) {
         VNCPoll_CallbackInt(VNCConnectionManagerReinitializeAudioOutputs,
                             "(PollerFunction)VNCConnectionManagerReinitializeAudioOutputs");
      }
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManagerServerOSNotifyEvent(VNCServerOSWindowEvent *event)
{
   if (VNCConnectionManagerGetServerOS() != nullptr) {
      VNCConnectionManagerLock();
      auto window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event->value));
      for (uint32_t i = 0; i < M().count; i++) {
         VNCEncoder *encoder = M().table[i].encoder;
         if (encoder == nullptr) {
            continue;
         }
         if (event->kind == 0) {
            VNCEncode_ReportWindowStatus(encoder, window, 2);
         } else if (event->kind == 1) {
            VNCEncode_NoteWindowPosition(encoder, window, event->x, event->y);
         } else if (event->kind == 2) {
            VNCEncode_ReportWindowExtendedInfo(encoder, window, 1);
         }
      }
      VNCConnectionManagerUnlock();
   }
   free(event);
}

void VNCConnectionManagerQueueEncoderEvent(VNCEncodeEvent *event)
{
   VNCConnectionManager &m = M();
   event->next = nullptr;
   bool audio = event->type == VNC_ENCODE_EVENT_WRITE_AUDIO;
   VNCLock_Acquire(m.eventLock, "vncConnectionMgrEncoderEvents");
   VNCEncodeEvent **head = audio ? &m.audioHead : &m.generalHead;
   VNCEncodeEvent **tail = audio ? &m.audioTail : &m.generalTail;
   bool wasEmpty = m.audioHead == nullptr && m.generalHead == nullptr;
   if (*head == nullptr) {
      *head = event;
   } else {
      (*tail)->next = event;
   }
   *tail = event;
   VNCLock_Release(m.eventLock);
   if (wasEmpty) {
      VNCPoll_CallbackInt(VNCConnectionManagerHandleQueuedEncoderEvents,
                          "VNCConnectionManagerHandleQueuedEncoderEvents");
   }
}

void VNCConnectionManagerHandleQueuedEncoderEvents(void *)
{
   if (VNCConnectionManagerGetServerOS() == nullptr) {
      return;
   }
   VNCEncodeEvent *event = TakeEvents(false);
   VNCConnectionManagerLock();
   while (event != nullptr) {
      VNCEncodeEvent *next = event->next;
      HandleEvent(event);
      FreeEvent(event);
      event = next;
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManagerDrainEncoderEvents(void)
{
   VNCEncodeEvent *event = TakeEvents(false);
   while (event != nullptr) {
      VNCEncodeEvent *next = event->next;
      FreeEvent(event);
      event = next;
   }
}
