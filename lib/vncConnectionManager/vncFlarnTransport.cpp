// The Flarn channel transport: listeners for "flarn-mks" (display and input) and "flarn-audio"
// in the connection's Klc session, the two channels they open, and the protocol bytes over them.
// Every Klc callback carries the connection id and finds its transport again through the
// manager, locked; a callback for a connection or transport that is gone does nothing.

#include "vncTransport.h"

#include "config.h"
#include "klcPerf.h"
#include "klclib.h"
#include "klclibSession.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vncConnectionManagerInt.h"
#include "vncEncode.h"
#include "vncPoll.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Ids and handles together give a channel's state. Id kNoChannel with a null handle means not
// asked for, or closed; a real id with a null handle means asked for but not open; a real id with
// a handle means open. CloseChannels and ChannelClosedStep rely on this, so code that clears a
// handle on close must reset the id as well.
constexpr uint32_t kNoChannel = 0xffffffffu;
constexpr const char *kDisplayName = "flarn-mks";
constexpr const char *kAudioName = "flarn-audio";
constexpr uint32_t kNoFigure = 0xffffffffu; /* a count the channel layer does not have */
constexpr int32_t kSetupTimeoutSec = 30;
constexpr int64_t kUsPerSec = 1000000;

// A null handle marks a slot with no listener. StopListener and the loops over all slots depend on
// that, so a slot may be visited at any time, filled or not.
struct Listener {
   char name[256];
   KlcListenerHandle handle;
};

// State of one connection's transport, guarded by lock. OnPeerConnected sets the ids, the open
// callbacks set the handles, and Start then swaps in the callbacks that move data. The close
// callbacks, or CloseChannels for a channel that never opened, set everything back. Callbacks
// reach this struct through Find, which returns it locked.
struct FlarnTransport {
   VNCTransport head;
   VNCLock *lock;
   char *name;
   char *reconnectToken;
   uint32_t sessionId;
   // Set once by CloseChannels and not cleared again. It makes a second call return at once, and
   // tells OnDisplayClose that this side asked for the close, so no error is raised.
   bool closeRequested;
   uint32_t displayId;
   KlcChannelHandle display;
   uint32_t displayReason;
   // Set before the close is asked for. From then on Write refuses new data even though the handle
   // stays set until OnDisplayClose runs.
   bool displayCloseRequested;
   uint32_t audioId;
   KlcChannelHandle audio;
   uint32_t audioReason;
   bool audioCloseRequested;
   // Slot 0 is the display listener, and OnPeerConnected tells display from audio by comparing
   // with it. The later slots go with the audio channel and are stopped when it closes.
   Listener listeners[3];
   // Latch for the channels-closed event: several paths end in ChannelClosedStep, and the event
   // must go out only once per transport.
   bool bothClosedSignalled;
   // 0 means no counters are declared; RemoveCounters and NoteEncoderStatus then do nothing.
   uint32_t perfModule;
   bool networkContinuity;
   bool closeMessage;
   // Points at memory the encoder hands out through VNCEncode_GetReadBuffer and
   // VNCEncode_CompleteRead. The transport only lends it to the channel layer and does not free
   // it.
   uint8_t *readBuf;
   uint32_t readRoom;
   uint32_t readWanted;
   // The last figures read successfully, returned again when a query fails; zeros until the first
   // success.
   VNCTransportNetworkStats lastStats;
};

// Shared by all connections of the process, hence atomic: the callback that uses it takes no
// transport lock.
std::atomic<bool> gAudioRecvLogged{false};

// Works because head is the first member, so both pointers hold the same address. Moving head
// would break every operation. The caller must know that the transport is a Flarn one; Find checks
// isFlarn before it relies on this.
FlarnTransport *Flarn(VNCTransport *transport)
{
   return reinterpret_cast<FlarnTransport *>(transport);
}

// Packs the connection id itself into the callback pointer: connection 7 travels as pointer value
// 7 and is never dereferenced. A late callback therefore holds a number to look up, not the
// address of a freed transport.
void *CnxData(uint64_t cnx)
{
   return reinterpret_cast<void *>(static_cast<uintptr_t>(cnx));
}

/* The locked Flarn transport of the callback's connection, or null. */
FlarnTransport *Find(void *clientData)
{
   VNCTransport *t = VNCConnectionManager_GetLockedTransport(
       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(clientData)));
   if (t != nullptr && !t->isFlarn) {
      // The manager returned this transport locked, so the lock must be given back here; the
      // caller sees null and will not unlock. On success the caller owes the unlock.
      VNCTransportUnlock(t);
      return nullptr;
   }
   return Flarn(t);
}

void Emit(FlarnTransport *f, uint32_t type)
{
   VNCTransportEvent event = {f->head.cnx, type, 0};
   VNCTransportEmitEvent(&event);
}

// Clearing the handle makes repeated calls harmless, which matters because the close callbacks,
// CloseChannels and Destroy may all reach the same slot.
void StopListener(Listener *l)
{
   if (l->handle != nullptr) {
      Log("Flarn-Transport: Closing KlcListener \"%s\" (%p)\n", l->name,
          static_cast<void *>(l->handle));
      KLCLIB_CloseListener(l->handle);
      l->handle = nullptr;
   }
}

// Run after a channel's id has been reset, since it decides by the ids alone. With display closed
// and audio id still 5 nothing is sent; when audio closes too, the event goes out. A channel that
// was never asked for counts as closed. Reasons 0, 2 and 4 are ordinary; another value, say 3, is
// only logged and changes nothing else.
void ChannelClosedStep(FlarnTransport *f, uint32_t reason)
{
   if (reason != 0 && reason != 2 && reason != 4) {
      Warning("Flarn-Transport: Channel closed with unexpected reason. cnx:%d, reason:%u",
              static_cast<int>(f->head.cnx), reason);
   }
   if (f->displayId == kNoChannel && f->audioId == kNoChannel && !f->bothClosedSignalled) {
      f->bothClosedSignalled = true;
      Warning("Flarn-Transport: Both channels closed for cnx:%d, signalling VNCConnectionMgr.",
              static_cast<int>(f->head.cnx));
      Emit(f, VNC_TRANSPORT_EVENT_CHANNELS_CLOSED);
   }
}

void RemoveCounters(FlarnTransport *f)
{
   if (f->perfModule != 0) {
      KLCLIB_PerfCountersUninit(f->perfModule);
      f->perfModule = 0;
   }
}

// Registered both before and after Start, so a close is handled in either phase. The handle and id
// are cleared before ChannelClosedStep, which would otherwise still count the display as present.
void OnDisplayClose(KlcChannelHandle, uint32_t reason, void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   Log("Flarn-Transport: Flarn MKS on close for cnx:%d", static_cast<int>(f->head.cnx));
   RemoveCounters(f);
   f->displayReason = reason;
   f->display = nullptr;
   f->displayId = kNoChannel;
   StopListener(&f->listeners[0]);
   ChannelClosedStep(f, reason);
   if (!f->closeRequested && !f->displayCloseRequested) {
      // The client closed its display channel: nothing more can be served to it.
      VNCTransportRaiseError(&f->head);
   }
   VNCTransportUnlock(&f->head);
}

// Unlike the display's close, losing audio raises no error: the display can go on without it. The
// connection hears of it only through ChannelClosedStep, once the display is gone as well.
void OnAudioClose(KlcChannelHandle, uint32_t reason, void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   Log("Flarn-Transport: Flarn Audio on close for cnx:%d", static_cast<int>(f->head.cnx));
   f->audioReason = reason;
   f->audio = nullptr;
   f->audioId = kNoChannel;
   StopListener(&f->listeners[1]);
   StopListener(&f->listeners[2]);
   ChannelClosedStep(f, reason);
   VNCTransportUnlock(&f->head);
}

// Needs the display handle to be set, as the counters are registered with that channel as owner.
// The type declared for each id has to match the setter NoteEncoderStatus uses: 101 is a double,
// while 109 is a 64-bit integer although its source is 32 bits wide. If the set-up fails, the
// transport simply runs without counters.
void DeclareCounters(FlarnTransport *f)
{
   if (KLCLIB_PerfCountersInit(KLC_PERF_OWNER_CHANNEL, f->display, "Imaging", nullptr, nullptr,
                               &f->perfModule) != 0) {
      f->perfModule = 0;
      return;
   }
   for (uint32_t id : {101u, 107u, 103u, 102u, 55u, 56u}) {
      KLCLIB_PerfCountersInitValueDouble(f->perfModule, id, 0);
   }
   for (uint32_t id : {104u, 105u, 106u, 108u, 109u, 51u, 52u, 53u, 54u}) {
      KLCLIB_PerfCountersInitValueUint64(f->perfModule, id, 0);
   }
   KLCLIB_PerfCountersInitValueUint32(f->perfModule, 57, 0);
}

void OnDisplayOpen(KlcChannelHandle channel, uint32_t openStatus, uint32_t, const void *, uint32_t,
                   void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   if (openStatus != 0) {
      Log("Flarn-Transport: Flarn MKS open failed for cnx:%d, status:0x%x\n",
          static_cast<int>(f->head.cnx), openStatus);
      // The handle stays null while displayId keeps its value, so a later CloseChannels takes its
      // "never fully opened" path for this channel.
      VNCTransportRaiseError(&f->head);
   } else {
      Log("Flarn-Transport: Flarn MKS on open for cnx:%d\n", static_cast<int>(f->head.cnx));
      f->display = channel;
      DeclareCounters(f);
      KlcStatus st = KLCLIB_SetFeatureName(nullptr, channel, "Imaging");
      if (st != 0) {
         Warning("Flarn-Transport: Failed to set Imaging channel feature name, status:0x%x\n", st);
      }
      // The two channels may open in either order, and the second one reports the transport up. If
      // display opens first, audio is still null and nothing is sent; OnAudioOpen then finds the
      // display set and emits the event.
      if (f->audio != nullptr) {
         Emit(f, VNC_TRANSPORT_EVENT_UP);
      }
   }
   VNCTransportUnlock(&f->head);
}

void OnAudioOpen(KlcChannelHandle channel, uint32_t openStatus, uint32_t, const void *, uint32_t,
                 void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   if (openStatus != 0) {
      Log("Flarn-Transport: Flarn Audio open failed for cnx:%d, status:0x%x\n",
          static_cast<int>(f->head.cnx), openStatus);
      VNCTransportRaiseError(&f->head);
   } else {
      Log("Flarn-Transport: Flarn Audio on open for cnx:%d\n", static_cast<int>(f->head.cnx));
      f->audio = channel;
      KlcStatus st = KLCLIB_SetFeatureName(nullptr, channel, "Audio");
      if (st != 0) {
         Warning("Flarn-Transport: Failed to set Audio channel feature name, status:0x%x\n", st);
      }
      if (f->display != nullptr) {
         Emit(f, VNC_TRANSPORT_EVENT_UP);
      }
   }
   VNCTransportUnlock(&f->head);
}

/*
 * The session set-up's limit ("flarnSocket.sessionSetupTimeoutSec", 30 s) runs out: a client
 * that has not accepted both channels by now holds its ticket's session for nothing.
 */
void OnSetupDeadline(void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   // The timer is not cancelled when the channels open, so on a healthy connection it still fires
   // and finds both handles set. A channel that opened and has closed again by now also counts as
   // not open.
   if (f->display == nullptr || f->audio == nullptr) {
      Warning("Flarn-Transport: Channels of cnx:%d not open within the session set-up limit, "
              "failing the transport.\n",
              static_cast<int>(f->head.cnx));
      VNCTransportRaiseError(&f->head);
   }
   VNCTransportUnlock(&f->head);
}

// Callbacks for the time between opening and Start: open and close only. No data is sent or
// received through these tables, because no encoder is attached yet.
const KlcChannelEvents kDisplayOpenEvents = {OnDisplayOpen, OnDisplayClose, nullptr, nullptr,
                                             nullptr,       nullptr,        nullptr};
const KlcChannelEvents kAudioOpenEvents = {OnAudioOpen, OnAudioClose, nullptr, nullptr,
                                           nullptr,     nullptr,      nullptr};

// A peer connecting to a listener triggers the opening of the channel on it. The open completes
// later in OnDisplayOpen or OnAudioOpen; here only the id is obtained.
void OnPeerConnected(const char *listenerName, KlcListenerHandle listener, KlcSessionHandle session,
                     uint32_t, uint32_t, void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   Log("Flarn-Transport: KlcListener \"%s\" connected, doing VNC session setup.\n", listenerName);
   if (listener == f->listeners[0].handle) {
      KlcStatus st =
          KLCLIB_OpenChannel(listener, kDisplayName, session, &kDisplayOpenEvents, 0x1a000002, 0,
                             0xa00, nullptr, 0, clientData, &f->displayId);
      if (st != 0) {
         Warning("Flarn-Transport: Failed to open MKS channel, status:0x%x\n", st);
         // Resets the id explicitly, so the failed channel counts as closed rather than as one
         // still waiting for its open callback.
         f->displayId = kNoChannel;
         VNCTransportRaiseError(&f->head);
      } else {
         Log("Flarn-Transport: Opening MKS channel, klcChannelId:%u\n", f->displayId);
      }
   } else if (f->audioId == kNoChannel) {
      KlcStatus st = KLCLIB_OpenChannel(listener, kAudioName, session, &kAudioOpenEvents,
                                        0x1a000001, 0, 0xa00, nullptr, 0, clientData, &f->audioId);
      if (st != 0) {
         Warning("Flarn-Transport: Failed to open audio channel, status:0x%x\n", st);
         f->audioId = kNoChannel;
         VNCTransportRaiseError(&f->head);
      } else {
         Log("Flarn-Transport: Opening audio channel %s, klcChannelId:%u\n", listenerName,
             f->audioId);
      }
   } else {
      Log("Flarn-Transport: Audio channel exists, skip attempt from %s\n", listenerName);
   }
   VNCTransportUnlock(&f->head);
}

// Only logs, using the id in the callback pointer. It takes no lock and looks up no transport, so
// it also works after the transport is gone.
void OnListenerClosed(KlcListenerHandle, void *clientData)
{
   Log("Flarn-Transport: Flarn listener has closed for cnx:%d\n",
       static_cast<int>(reinterpret_cast<uintptr_t>(clientData)));
}

const KlcListenerEvents kListenerEvents = {OnPeerConnected, nullptr, OnListenerClosed, nullptr};

// If creation fails the slot is left empty. If activation fails the handle stays in the slot, and
// the caller must stop it; VNCFlarnTransport_Create does so by stopping all slots on any error.
KlcStatus CreateListener(FlarnTransport *f, Listener *l, const char *name)
{
   KlcStatus st = KLCLIB_CreateListener(0, static_cast<int32_t>(f->sessionId), name,
                                        &kListenerEvents, CnxData(f->head.cnx), &l->handle);
   if (st != 0) {
      Log("Flarn-Transport: Failed to create KlcListener \"%s\" for cnx:%d, klcSessionId:%u. "
          "status:0x%x\n",
          name, static_cast<int>(f->head.cnx), f->sessionId, st);
      l->handle = nullptr;
      return st;
   }
   Str_Strcpy(l->name, name, 255);
   Log("Flarn-Transport: KlcListener \"%s\" created for cnx:%d with handle:%p\n", name,
       static_cast<int>(f->head.cnx), static_cast<void *>(l->handle));
   st = KLCLIB_ActivateListener(l->handle);
   if (st != 0) {
      Log("Flarn-Transport: Failed to activate KlcListener \"%s\" for cnx:%d, status:0x%x\n", name,
          static_cast<int>(f->head.cnx), st);
      return st;
   }
   Log("Flarn-Transport: KlcListener \"%s\" activated for cnx:%d\n", name,
       static_cast<int>(f->head.cnx));
   return 0;
}

// Destroys the lock, so the caller must have released it first.
void FreeTransport(FlarnTransport *f)
{
   free(f->name);
   free(f->reconnectToken);
   VNCLock_Destroy(f->lock);
   free(f);
}

/* ---- Operations ---- */

uint32_t GetID(VNCTransport *t)
{
   return Flarn(t)->sessionId;
}

bool IsHeartbeatEnabled(VNCTransport *t)
{
   return KLCLIB_GetSessionIsKLCHeartbeatEnabled(static_cast<int32_t>(Flarn(t)->sessionId));
}

bool IsCloseMessageEnabled(VNCTransport *t)
{
   return Flarn(t)->closeMessage;
}

// For example, 4096 stays 4096, while 0xffffffff becomes 0.
uint32_t Figure(uint32_t count)
{
   return count == kNoFigure ? 0 : count;
}

/*
 * The display channel's figures: bandwidth, round-trip time, and the transport's two counts
 * (queued, then in flight). A count the channel layer does not have reads 0 here, so the
 * encoder's output model never waits for four gigabytes that were never queued.
 */
void GetNetworkStats(VNCTransport *t, VNCTransportNetworkStats *stats)
{
   FlarnTransport *f = Flarn(t);
   KlcChannelInfo request = {};
   request.sessionId = static_cast<int32_t>(f->sessionId);
   Str_Strcpy(request.name, kDisplayName, sizeof request.name);
   KlcChannelInfo info = {};
   uint32_t len = sizeof info;
   if (KLCLIB_GetInfo(KLC_INFO_CHANNEL, 0, &request, sizeof request, &info, &len) == 0) {
      f->lastStats = {info.bandwidth, info.rtt, Figure(info.inFlight1), Figure(info.inFlight2)};
   } else {
      Warning("Flarn-Transport: Unable to get klc channel info for flarn-mks.\n");
   }
   *stats = f->lastStats;
}

void TraceWrite(const char *name, uint32_t level, uint32_t len)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os != nullptr && os->TraceEvent != nullptr) {
      os->TraceEvent(name, level, 512, "len", len);
   }
}

// Takes ownership of buf in every case. After a successful send OnDisplaySent frees it and reports
// completion; on failure both happen here. Either way the encoder gets one VNCEncode_CompleteSend
// per write, so its count of outstanding sends stays balanced.
void Write(VNCTransport *t, void *buf, uint32_t len)
{
   FlarnTransport *f = Flarn(t);
   // Starts as a failure, so a missing or closing channel takes the same clean-up path as a
   // refused send.
   KlcStatus st = 1;
   if (f->display != nullptr && !f->displayCloseRequested) {
      TraceWrite("VNCconnectionMgr.VNCFlarnTransportWriteBegin", 5, len);
      st = KLCLIB_Send(f->display, 0, 0, buf, len, nullptr, nullptr);
   }
   if (st != 0) {
      Log("Flarn-Transport: Failed to send MKS flow data, status:0x%x\n", st);
      free(buf);
      if (t->encoder != nullptr) {
         VNCEncode_CompleteSend(t->encoder);
      }
      TraceWrite("VNCconnectionMgr.VNCFlarnTransportWriteEndError", 2, len);
   }
}

// Owns buf as Write does, with OnAudioSent freeing it after a successful send. The encoder is not
// told of audio completions.
void WriteAudio(VNCTransport *t, void *buf, uint32_t len)
{
   FlarnTransport *f = Flarn(t);
   KlcStatus st = 1;
   if (f->audio != nullptr && !f->audioCloseRequested) {
      st = KLCLIB_Send(f->audio, 0, 0, buf, len, nullptr, nullptr);
   }
   if (st != 0) {
      Log("Flarn-Transport: Failed to send Audio flow data, status:0x%x\n", st);
      free(buf);
   }
}

// Lends the encoder's current buffer to the channel layer for the next receive. A null buffer
// means the encoder has nowhere to put input, which fails the transport.
void PostRecv(FlarnTransport *f)
{
   if (f->readBuf == nullptr) {
      VNCTransportRaiseError(&f->head);
      return;
   }
   KlcStatus st = KLCLIB_RecvBuffer(f->display, f->readBuf, f->readRoom, f->readWanted);
   if (st != 0) {
      Warning("Flarn-Transport: KLCLIB_RecvBuffer failed, status:0x%x\n", st);
      VNCTransportRaiseError(&f->head);
   }
}

void OnDisplaySent(KlcChannelHandle, uint32_t, void *buf, uint32_t len, void *clientData, void *,
                   uint32_t)
{
   TraceWrite("VNCconnectionMgr.VNCFlarnTransportWriteEnd", 2, len);
   // Freed before the lookup, so the buffer is released even when the connection has already gone
   // and Find returns null.
   free(buf);
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   if (f->head.encoder != nullptr) {
      VNCEncode_CompleteSend(f->head.encoder);
   }
   VNCTransportUnlock(&f->head);
}

// The data pointer is ignored because the bytes arrived in readBuf, lent by PostRecv. The encoder
// consumes len bytes and names the next buffer, room and wanted size, which are posted at once.
// This chain keeps input flowing: without the new post no further display data would be received.
void OnDisplayRecv(KlcChannelHandle, uint32_t, void *, uint32_t len, void *clientData)
{
   FlarnTransport *f = Find(clientData);
   if (f == nullptr) {
      return;
   }
   // After a close the handle is null, and no new receive may be posted on it.
   if (f->head.encoder != nullptr && f->display != nullptr) {
      VNCEncode_CompleteRead(f->head.encoder, len, &f->readBuf, &f->readRoom, &f->readWanted);
      PostRecv(f);
   }
   VNCTransportUnlock(&f->head);
}

void OnAudioSent(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *, uint32_t)
{
   free(buf);
}

void OnAudioRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t, void *)
{
   if (!gAudioRecvLogged.exchange(true)) {
      Log("Flarn-Transport: Received an unexpected audio flow message.\n");
   }
   // Done for every message, logged or not, to hand the data back to the channel layer.
   KLCLIB_RecvComplete(channel, data);
}

// Replaces the opening table once Start runs. The close handler is the same in both, so closing
// behaves alike in either phase.
const KlcChannelEvents kDisplayEvents = {nullptr,       OnDisplayClose, OnDisplaySent, nullptr,
                                         OnDisplayRecv, nullptr,        nullptr};
const KlcChannelEvents kAudioEvents = {nullptr,     OnAudioClose, OnAudioSent, nullptr,
                                       OnAudioRecv, nullptr,      nullptr};

// Expects both channels to be open, as the up event reports. The encoder is stored before the new
// callbacks are installed, since they look for it, and the first receive is posted last, once
// there is a handler for its completion.
void Start(VNCTransport *t, VNCEncoder *encoder)
{
   FlarnTransport *f = Flarn(t);
   t->encoder = encoder;
   void *data = CnxData(t->cnx);
   KlcStatus st = KLCLIB_SetChannelEvents(f->display, &kDisplayEvents, data);
   if (st != 0) {
      Warning("Flarn-Transport: Failed to set KLC MKS channel events, status:0x%x\n", st);
      VNCTransportRaiseError(t);
   }
   st = KLCLIB_SetChannelEvents(f->audio, &kAudioEvents, data);
   if (st != 0) {
      Warning("Flarn-Transport: Failed to set KLC audio channel events, status:0x%x\n", st);
      VNCTransportRaiseError(t);
   }
   VNCEncode_GetReadBuffer(encoder, &f->readBuf, &f->readRoom, &f->readWanted);
   PostRecv(f);
}

// An open channel is only asked to close; its id stays until the close callback resets it. A
// channel still waiting to open is reset here. With display open and audio pending, audio is
// cleared at once, but the closed event waits for OnDisplayClose.
void CloseChannels(VNCTransport *t)
{
   FlarnTransport *f = Flarn(t);
   if (f->closeRequested) {
      return;
   }
   f->closeRequested = true;
   int cnx = static_cast<int>(t->cnx);
   if (!f->displayCloseRequested) {
      f->displayCloseRequested = true;
      if (f->display != nullptr) {
         KlcStatus st = KLCLIB_CloseChannel(f->display, 0);
         Log("Flarn-Transport: Request to close MKS channel for cnx:%d, status:0x%x", cnx, st);
      } else if (f->displayId != kNoChannel) {
         Log("Flarn-Transport: MKS channel for cnx:%d was never fully opened, cleaning up now.",
             cnx);
         RemoveCounters(f);
         f->displayId = kNoChannel;
         // Records reason 2 by hand, one of those ChannelClosedStep accepts without a warning.
         f->displayReason = 2;
         StopListener(&f->listeners[0]);
         ChannelClosedStep(f, 2);
      }
   }
   if (!f->audioCloseRequested) {
      f->audioCloseRequested = true;
      if (f->audio != nullptr) {
         KlcStatus st = KLCLIB_CloseChannel(f->audio, 0);
         Log("Flarn-Transport: Request to close Audio channel for cnx:%d, status:0x%x", cnx, st);
      } else if (f->audioId != kNoChannel) {
         Log("Flarn-Transport: Audio channel for cnx:%d was never fully opened, cleaning up now.",
             cnx);
         f->audioId = kNoChannel;
         f->audioReason = 2;
         StopListener(&f->listeners[1]);
         StopListener(&f->listeners[2]);
         ChannelClosedStep(f, 2);
      }
   }
   // Also stops listeners whose channel is open and still closing, so no new peer can connect
   // meanwhile.
   for (Listener &l : f->listeners) {
      StopListener(&l);
   }
   /* Neither channel was ever asked for: nothing will report their close. */
   ChannelClosedStep(f, 0);
}

// Reads the encoder's status as raw bytes at fixed offsets. The furthest is the double at 184,
// which ends at byte 192, so the block must be at least that long. A change to the status layout
// must be matched here.
void NoteEncoderStatus(VNCTransport *t, const uint8_t *status)
{
   FlarnTransport *f = Flarn(t);
   if (f->perfModule == 0) {
      return;
   }
   // Copied with memcpy because a byte pointer gives no promise of alignment for a double or a
   // 64-bit integer.
   auto d = [status](size_t off) {
      double v;
      memcpy(&v, status + off, sizeof v);
      return v;
   };
   auto u = [status](size_t off) {
      uint64_t v;
      memcpy(&v, status + off, sizeof v);
      return v;
   };
   uint32_t type;
   memcpy(&type, status + 64, sizeof type);
   KLCLIB_PerfCountersSetValueDouble(f->perfModule, 101, d(160));
   KLCLIB_PerfCountersSetValueDouble(f->perfModule, 107, d(168));
   KLCLIB_PerfCountersSetValueDouble(f->perfModule, 103, d(184));
   KLCLIB_PerfCountersSetValueDouble(f->perfModule, 102, d(176));
   KLCLIB_PerfCountersSetValueUint64(f->perfModule, 104, u(72));
   KLCLIB_PerfCountersSetValueUint64(f->perfModule, 105, u(88));
   KLCLIB_PerfCountersSetValueUint64(f->perfModule, 106, u(96));
   KLCLIB_PerfCountersSetValueUint64(f->perfModule, 108, u(80));
   KLCLIB_PerfCountersSetValueUint64(f->perfModule, 109, type);
}

// Filled by position, so the order must follow the fields of VNCTransportOps.
const VNCTransportOps kOps = {
    GetID, IsHeartbeatEnabled, IsCloseMessageEnabled, GetNetworkStats, Write, WriteAudio,
    Start, CloseChannels,      NoteEncoderStatus,
};

} // namespace

// Returns null if either listener fails, with everything released. On success the caller gets the
// embedded head, to be released with VNCFlarnTransport_Destroy.
VNCTransport *VNCFlarnTransport_Create(uint64_t cnx, const char *name, const char *reconnectToken,
                                       uint32_t klcSessionId)
{
   auto *f = static_cast<FlarnTransport *>(UtilSafeCalloc0(1, sizeof(FlarnTransport)));
   f->lock = VNCLock_Create("vncTransport", VNC_TRANSPORT_LOCK_RANK);
   f->head.ownLock = f->lock;
   f->head.cnx = cnx;
   f->head.isFlarn = true;
   f->head.statsEnabled = true;
   f->name = UtilSafeStrdup0(name != nullptr ? name : "");
   f->reconnectToken = reconnectToken != nullptr ? UtilSafeStrdup0(reconnectToken) : nullptr;
   f->sessionId = klcSessionId;
   f->networkContinuity =
       KLCLIB_GetSessionIsNetworkContinuityEnabled(static_cast<int32_t>(klcSessionId));
   f->closeMessage = KLCLIB_GetSessionIsKLCCloseSeqEnabled(static_cast<int32_t>(klcSessionId));
   // Must be set before the listeners exist: 0 would read as a channel already asked for, and
   // OnPeerConnected would skip the audio channel.
   f->displayId = f->audioId = kNoChannel;
   // Held until ops and the deadline are in place, so a callback that locks this transport cannot
   // see it half built.
   VNCTransportLockInt(&f->head);
   Log("Flarn-Transport: Creating listeners for cnx:%d, klcSessionId:%u\n", static_cast<int>(cnx),
       klcSessionId);
   KlcStatus st = CreateListener(f, &f->listeners[0], kDisplayName);
   const char *failed = kDisplayName;
   if (st == 0) {
      st = CreateListener(f, &f->listeners[1], kAudioName);
      failed = kAudioName;
   }
   if (st != 0) {
      Warning("Flarn-Transport: Failed to create KLC listener: \"%s\", status:0x%x\n", failed, st);
      Warning("Flarn-Transport: Failed to create KLC listener, status:0x%x\n", st);
      // Covers a listener that was created but not activated, as well as a display listener left
      // over when the audio one failed.
      for (Listener &l : f->listeners) {
         StopListener(&l);
      }
      VNCTransportUnlock(&f->head);
      FreeTransport(f);
      return nullptr;
   }
   f->head.ops = &kOps;
   const int32_t setupSec = Config_GetLong(kSetupTimeoutSec, "flarnSocket.sessionSetupTimeoutSec");
   // Zero or a negative setting turns the limit off. The multiplication is done in 64 bits: 30
   // seconds become 30000000 microseconds.
   if (setupSec > 0) {
      VNCPoll_DelayedClientDataInt(OnSetupDeadline, setupSec * kUsPerSec, CnxData(cnx), __func__);
   }
   VNCTransportUnlock(&f->head);
   Log("Flarn-Transport: Created VNCFlarnTransport for cnx:%d, klcSessionId:%u (%p)\n",
       static_cast<int>(cnx), klcSessionId, static_cast<void *>(f));
   return &f->head;
}

// Taking the lock first waits for a callback that is still using the transport. The lock is
// released again before the memory goes, because FreeTransport destroys it. Channels are not
// closed here; that is the work of CloseChannels.
void VNCFlarnTransport_Destroy(VNCTransport *transport)
{
   FlarnTransport *f = Flarn(transport);
   VNCTransportLockInt(transport);
   Log("Flarn-Transport: Destroying VNCFlarnTransport for cnx:%d, klcSessionId:%u (%p)\n",
       static_cast<int>(transport->cnx), f->sessionId, static_cast<void *>(f));
   for (Listener &l : f->listeners) {
      StopListener(&l);
   }
   RemoveCounters(f);
   // The function and data must equal those given when the timer was set, which is why the
   // connection id is packed the same way again.
   VNCPoll_RemoveDelayedClientData(OnSetupDeadline, CnxData(transport->cnx));
   VNCTransportUnlock(transport);
   FreeTransport(f);
   Log("Flarn-Transport: VNCFlarnTransport destroyed.\n");
}

bool VNCFlarnTransport_GetCloseMessageFlag(VNCTransport *transport)
{
   return Flarn(transport)->closeMessage;
}
