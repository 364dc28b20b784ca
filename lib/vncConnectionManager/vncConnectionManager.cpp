// The connection manager's host interface: start and shutdown, the connection table, transport
// registration, transport events, the orderly stop, the getters and the optimizer presets.

#include "vncConnectionManagerInt.h"

#include "hostinfo.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncAudio.h"
#include "vncMemoryPolicy.h"
#include "vncPoll.h"
#include "vncReplay.h"
#include "vncUtil.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(VNCConnectionManagerConfig) == 680, "host block size");
static_assert(offsetof(VNCConnectionManagerConfig, desktopName) == 8, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, keyboardMap) == 24, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, closeSessionMessages) == 32, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, hardwareEncoders) == 36, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, vncPassword) == 48, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, keySchedule) == 52, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, threadPools) == 180, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, poolThreadsPerCpu) == 184, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, poolFixed) == 200, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, enableAudio) == 204, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, recordingFps) == 212, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, captureBytes224) == 224, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, replayRecorderSetting) == 245, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, replayRecorderSettings) == 248, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, replay) == 264, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, captureStatsAlways) == 644, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, captureStatsLogLimit) == 648, "layout");
static_assert(offsetof(VNCConnectionManagerConfig, captureStatsInterval) == 652, "layout");
static_assert(sizeof(VNCServerConfig) == 220, "server block size");
static_assert(offsetof(VNCServerConfig, encodingDisabled) == 19, "layout");
static_assert(offsetof(VNCServerConfig, capOption64) == 64, "layout");
static_assert(offsetof(VNCServerConfig, keySchedule) == 68, "layout");
static_assert(offsetof(VNCServerConfig, dumpOutput) == 196, "layout");
static_assert(offsetof(VNCServerConfig, audioFormats) == 200, "layout");
static_assert(offsetof(VNCServerConfig, pen) == 208, "layout");
static_assert(offsetof(VNCServerConfig, audioOutputCount) == 212, "layout");
static_assert(offsetof(VNCServerConfig, audioMixerScale) == 217, "layout");
static_assert(sizeof(VNCHostDynamicConfig) == 296, "dynamic block size");
static_assert(offsetof(VNCHostDynamicConfig, maxBandwidthKbpsPerMegaPixelSlope) == 20, "layout");
static_assert(offsetof(VNCHostDynamicConfig, updateCacheSizeKB) == 28, "layout");
static_assert(offsetof(VNCHostDynamicConfig, allowH264) == 45, "layout");
static_assert(offsetof(VNCHostDynamicConfig, allowNvidiaH264) == 58, "layout");
static_assert(offsetof(VNCHostDynamicConfig, nrHWEncoders) == 84, "layout");
static_assert(offsetof(VNCHostDynamicConfig, cacheMemoryFactor) == 101, "layout");
static_assert(offsetof(VNCHostDynamicConfig, encoderGlobalQualityLevel) == 102, "layout");
static_assert(offsetof(VNCHostDynamicConfig, cacheMemoryThreshold) == 140, "layout");
static_assert(offsetof(VNCHostDynamicConfig, boostFrames) == 205, "layout");
static_assert(offsetof(VNCHostDynamicConfig, pointerEventByte) == 223, "layout");
static_assert(offsetof(VNCHostDynamicConfig, minCursorReflectionDelayMs) == 232, "layout");
static_assert(offsetof(VNCHostDynamicConfig, displayCap80) == 281, "layout");
static_assert(offsetof(VNCHostDynamicConfig, clientFrameTimeWindow) == 284, "layout");
static_assert(offsetof(VNCHostDynamicConfig, optimizerLevel) == 292, "layout");
static_assert(sizeof(VNCConnectionManagerHostEvent) == 16, "host event size");
static_assert(sizeof(VNCCMgrScreen) == 40 && sizeof(VNCServerOSScreen) == 40, "screen record");
static_assert(sizeof(VNCCMgrAudioOutput) == 260, "audio output record");
static_assert(offsetof(VNCCMgrAudioOutput, deviceId) == 128, "layout");
static_assert(sizeof(VNCCMgrConnectionInfo) == 476, "connection information");
static_assert(offsetof(VNCCMgrConnectionInfo, screenCount) == 216, "layout");
static_assert(sizeof(VNCCMgrDisplayInfo) == 1292, "display information");
static_assert(offsetof(VNCCMgrDisplayInfo, monitors) == 648, "layout");

namespace {

VNCConnectionManager gMgr;
bool gInitialised;
VNCServerOSInitFn gServerOSInit = VNCServerOS_Init;

void DeliverHostEvent(void *data)
{
   auto *event = static_cast<VNCConnectionManagerHostEvent *>(data);
   VNCConnectionManagerEventCb cb = gMgr.eventCb;
   if (cb != nullptr) {
      cb(event);
   } else {
      free(event);
   }
}

void PrimaryConnectionCreated(void *)
{
   gMgr.os.PrimaryConnectionCreated(gMgr.firstScreens, gMgr.firstScreenCount);
   if (gMgr.os.SupportsAudioOutputs() && gMgr.audioOutputCount > 0) {
      gMgr.os.SetAudioOutputs(gMgr.audioOutputs, gMgr.audioOutputCount);
   }
}

void FirstConnectionCreated(void *)
{
   if (!gMgr.os.SupportsAudioOutputs() && gMgr.audioOutputCount == 0) {
      VNCAudio_FirstConnectionCreated(gMgr.audioOutputs, 0);
   }
}

void LastConnectionDestroyed(void *)
{
   VNCAudio_LastConnectionDestroyed();
   gMgr.os.LastConnectionDestroyed();
}

// A closed connection's buffers are free once it is destroyed; the heap gives their pages back
// a moment later, once for connections that close together.
constexpr int64_t kReleaseDelayUs = 500 * 1000;
std::atomic<bool> gReleasePending{false};

void ReleaseFreeMemory(void *)
{
   gReleasePending = false;
   VNCMemoryPolicy_Release();
}

void StatusPoll(void *)
{
   VNCConnectionManagerLock();
   for (uint32_t i = 0; i < gMgr.count; i++) {
      VNCConnection *c = &gMgr.table[i];
      if (c->encoder != nullptr && c->transport != nullptr) {
         uint8_t status[VNC_ENCODE_STATUS_SIZE];
         VNCEncode_QueryStatus(c->encoder, status);
         VNCTransport_NoteEncoderStatus(c->transport, status);
      }
   }
   VNCConnectionManagerUnlock();
}

void CheckKind(const VNCConnection *c)
{
   if (c->kind < VNC_CONNECTION_PRIMARY || c->kind > VNC_CONNECTION_RECORDING) {
      Panic("VNCConnectionMgr: An invalid VNC connection type was found for cnx:%d.\n",
            static_cast<int>(c->id));
   }
}

uint32_t EncoderCount(int32_t kind)
{
   uint32_t n = 0;
   for (uint32_t i = 0; i < gMgr.count; i++) {
      CheckKind(&gMgr.table[i]);
      if (gMgr.table[i].encoder != nullptr && (kind < 0 || gMgr.table[i].kind == kind)) {
         n++;
      }
   }
   return n;
}

// Bytes 48 to 391 of the back-end record are the host block's bytes 272 to 615 (the replay
// settings among them).
constexpr size_t kOSConfigHostBytesOffset = 48;
constexpr size_t kOSConfigHostBytes = 344;
static_assert(kOSConfigHostBytesOffset + kOSConfigHostBytes <= sizeof(VNCServerOSConfig), "size");
static_assert(kOSConfigHostBytes <= sizeof(VNCConnectionManagerConfig::hostSettings272), "size");

void BuildOSConfig()
{
   memset(&gMgr.osConfig, 0, sizeof gMgr.osConfig);
   gMgr.osConfig.maxFPS = gMgr.dynamicConfig.maxFPS;
   gMgr.osConfig.pointerEventSelect = gMgr.dynamicConfig.pointerEventByte;
   // Blit detection reads the capture's previous frame instead of keeping its own copy.
   gMgr.osConfig.previousFrames = gMgr.dynamicConfig.adaptiveBlitDetect != 0;
   memcpy(reinterpret_cast<uint8_t *>(gMgr.osConfig.words) + kOSConfigHostBytesOffset,
          gMgr.cmgrConfig.hostSettings272, kOSConfigHostBytes);
}

uint32_t Span(int32_t low, int32_t high)
{
   int64_t d = static_cast<int64_t>(high) - low;
   return d <= 0 ? 0 : d > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(d);
}

VNCConnection *FindOrDie(uint64_t cnx)
{
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   if (c == nullptr) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   return c;
}

void TransportUp(VNCConnection *c, bool handshake)
{
   VNCServerConfig config = gMgr.serverConfig;
   if (config.heartbeats != 0 && VNCTransport_IsHeartbeatEnabled(c->transport)) {
      config.heartbeats = 0;
   }
   if (config.closeMessage != 0 && VNCTransport_IsCloseMessageEnabled(c->transport)) {
      config.closeMessage = 0;
   }
   config.capOption64 = gMgr.cmgrConfig.encoderFlag;
   bool firstEncoder = EncoderCount(-1) == 0;
   VNCEncoder *encoder = VNCEncode_CreateEncoder(
       &config, &gMgr.dynamicConfig, VNCTransport_AreStatsEnabled(c->transport), handshake, c->id,
       c->reconnectToken, static_cast<uint32_t>(c->kind));
   if (encoder == nullptr) {
      Warning("VNCConnectionMgr: failed to create VNCEncoder for cnx:%d, requesting "
              "DestroyConnection\n",
              static_cast<int>(c->id));
      VNCConnectionManagerPostHostEvent(c->id, VNC_CMGR_EVENT_DESTROY_REQUESTED, 0);
      return;
   }
   Log("VNCConnectionMgr: Creating VNC remote connection for cnx:%d.\n",
       static_cast<int>(c->transportId));
   if (firstEncoder && !gMgr.os.SyncTopology()) {
      gMgr.topologyCount = 0;
   }
   c->encoder = encoder;
   VNCEncode_SetAllowInput(encoder, c->allowInput);
   VNCConnectionManagerReloadEncoderDynamicConfig(false);
   if (c->kind != VNC_CONNECTION_PRIMARY || !firstEncoder) {
      VNCEncode_ServerSetTopology(encoder, gMgr.topology, gMgr.topologyCount, nullptr, nullptr);
   }
   VNCEncode_SetCursorPosition(encoder, gMgr.cursorX, gMgr.cursorY);
   VNCEncode_SetCursorVisibility(encoder, gMgr.cursorVisible);
   if (gMgr.cursor != nullptr) {
      VNCEncode_DefineCursor(encoder, gMgr.cursor);
   }
   VNCEncode_SetMouseCaps(encoder, static_cast<uint8_t>(gMgr.mouseCaps[0]),
                          static_cast<uint8_t>(gMgr.mouseCaps[1]),
                          static_cast<uint16_t>(gMgr.mouseCaps[2]));
   VNCEncode_SetLEDs(encoder, gMgr.leds);
   VNCEncode_NotifyAudioMixer(encoder, nullptr, 0, 0, 0, gMgr.mixerMaster, 0);
   VNCEncode_NotifyAudioMixer(encoder, nullptr, 0, 0, 1, gMgr.mixerChannel[0], 0);
   VNCEncode_NotifyAudioMixer(encoder, nullptr, 0, 1, 1, gMgr.mixerChannel[1], 0);
   VNCTransport_Start(c->transport, encoder);
   VNCConnectionManagerPostHostEvent(c->id, VNC_CMGR_EVENT_ENCODER_CREATED, EncoderCount(-1));
   if (gMgr.cmgrConfig.statusPoll != 0 && !gMgr.statusPollRegistered) {
      VNCPoll_PeriodicCallbackInt(StatusPoll, 1000000, "VNCConnectionManagerNotifyStatusPoll");
      gMgr.statusPollRegistered = true;
   } else if (gMgr.cmgrConfig.statusPoll == 0 && gMgr.statusPollRegistered) {
      VNCPoll_RemovePeriodic(StatusPoll);
      gMgr.statusPollRegistered = false;
   }
   if (EncoderCount(VNC_CONNECTION_PRIMARY) == 1 && c->kind == VNC_CONNECTION_PRIMARY) {
      VNCPoll_CallbackInt(VNCAudio_StartAudioCapture, "(PollerFunction)VNCAudio_StartAudioCapture");
   }
}

void RequestStop(VNCConnection *c)
{
   const char *fn = "VNCConnectionManagerRequestStop";
   if (c->stopRequested) {
      Log("VNCConnectionMgr: %s cnx:%d already stopping\n", fn, static_cast<int>(c->id));
      return;
   }
   c->stopRequested = true;
   if (c->encoder != nullptr && c->encoding) {
      Log("VNCConnectionMgr: %s cnx:%d waiting for unmap\n", fn, static_cast<int>(c->id));
   } else {
      Log("VNCConnectionMgr: %s cnx:%d immediate stop\n", fn, static_cast<int>(c->id));
      VNCConnectionManagerEncoderStop(c);
   }
   VNCConnectionManagerCheckStopped(c);
}

const struct {
   uint8_t quality;
   uint32_t slope;
   uint32_t fps;
} kOptimizerPresets[9] = {
    {1, 4000, 10},  {1, 4500, 15},  {1, 5000, 20},  {1, 5500, 25},  {1, 6200, 30},
    {2, 10000, 35}, {3, 15000, 40}, {4, 20000, 50}, {5, 25000, 60},
};

} // namespace

/* ---- Inside operations ---- */

VNCConnectionManager *VNCConnectionManagerGet(void)
{
   return &gMgr;
}

void VNCConnectionManagerLock(void)
{
   VNCLock_Acquire(gMgr.lock, "vncConnectionMgr");
}

void VNCConnectionManagerUnlock(void)
{
   VNCLock_Release(gMgr.lock);
}

void VNCConnectionManagerSetServerOSInit(VNCServerOSInitFn init)
{
   gServerOSInit = init != nullptr ? init : VNCServerOS_Init;
}

const VNCServerOS *VNCConnectionManagerGetServerOS(void)
{
   return gInitialised ? &gMgr.os : nullptr;
}

const VNCConnectionManagerConfig *VNCConnectionManagerGetConfig(void)
{
   return &gMgr.cmgrConfig;
}

VNCConnection *VNCConnectionManagerFind(uint64_t cnx)
{
   if (!gInitialised || cnx == 0) {
      return nullptr;
   }
   for (uint32_t i = 0; i < gMgr.count; i++) {
      if (gMgr.table[i].id == cnx) {
         return &gMgr.table[i];
      }
   }
   return nullptr;
}

void VNCConnectionManagerPostHostEvent(uint64_t cnx, uint32_t type, uint32_t argument)
{
   auto *event = static_cast<VNCConnectionManagerHostEvent *>(
       UtilSafeMalloc0(sizeof(VNCConnectionManagerHostEvent)));
   event->cnx = cnx;
   event->type = type;
   event->argument = argument;
   VNCPoll_ClientDataCallbackInt(DeliverHostEvent, event, "vncConnectionMgr.eventHandler");
}

void VNCConnectionManagerPostToKind(int32_t kind, uint32_t type, uint32_t argument)
{
   for (uint32_t i = 0; i < gMgr.count; i++) {
      CheckKind(&gMgr.table[i]);
      if (kind < 0 || gMgr.table[i].kind == kind) {
         VNCConnectionManagerPostHostEvent(gMgr.table[i].id, type, argument);
      }
   }
}

VNCTransport *VNCConnectionManager_GetLockedTransport(uint64_t cnx)
{
   if (!gInitialised) {
      return nullptr;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   VNCTransport *transport = c != nullptr ? c->transport : nullptr;
   if (transport != nullptr) {
      VNCTransportLockInt(transport);
   }
   VNCConnectionManagerUnlock();
   return transport;
}

void VNCConnectionManager_HandleTransportEvent(void *data)
{
   auto *event = static_cast<VNCTransportEvent *>(data);
   if (!gInitialised) {
      free(event);
      return;
   }
   VNCConnectionManagerLock();
   if (event->type > VNC_TRANSPORT_EVENT_ERROR) {
      Panic("VNCConnectionMgr: unknown transport event %u\n", event->type);
   }
   VNCConnection *c = VNCConnectionManagerFind(event->cnx);
   if (c != nullptr) {
      switch (event->type) {
      case VNC_TRANSPORT_EVENT_CHANNELS_CLOSED:
         c->transportClosed = true;
         VNCConnectionManagerCheckStopped(c);
         break;
      case VNC_TRANSPORT_EVENT_ERROR:
         if (c->stopRequested && !c->transportClosed) {
            Warning("VNCConnectionMgr: cnx:%d transport reported error during shutdown\n",
                    static_cast<int>(c->id));
         }
         VNCConnectionManagerPostHostEvent(c->id, VNC_CMGR_EVENT_DESTROY_REQUESTED, 0);
         break;
      default:
         if (c->transport != nullptr && c->encoder == nullptr && !c->stopRequested) {
            TransportUp(c, event->handshake != 0);
         }
         break;
      }
   }
   VNCConnectionManagerUnlock();
   free(event);
}

void VNCConnectionManagerCheckStopped(VNCConnection *c)
{
   if (c->stopRequested && c->encoderStopped && c->transportClosed && !c->stoppedPosted) {
      c->stoppedPosted = true;
      VNCConnectionManagerPostHostEvent(c->id, VNC_CMGR_EVENT_STOPPED, 0);
   }
}

void VNCConnectionManagerEncoderStop(VNCConnection *c)
{
   const char *fn = "VNCConnectionManagerEncoderStop";
   Log("VNCConnectionMgr: %s cnx:%d\n", fn, static_cast<int>(c->id));
   if (c->encoderStopped) {
      return;
   }
   c->encoderStopped = true;
   if (c->encoder != nullptr) {
      Log("VNCConnectionMgr: %s call VNCEncode_Stop\n", fn);
      VNCEncode_Stop(c->encoder);
   } else if (c->transport == nullptr || c->closeChannelsCalled || c->transportClosed) {
      Log("VNCConnectionMgr: %s transport already stopped\n", fn);
   } else {
      Log("VNCConnectionMgr: %s call CloseChannels\n", fn);
      c->closeChannelsCalled = true;
      VNCTransport_CloseChannels(c->transport);
   }
   VNCConnectionManagerCheckStopped(c);
}

void VNCConnectionManagerDropEncoder(VNCConnection *c)
{
   VNCEncode_DestroyEncoder(c->encoder);
   c->encoder = nullptr;
   VNCConnectionManagerReloadEncoderDynamicConfig(false);
   VNCReplayRecorder_Stop();
   c->captureType = -1;
   memset(c->perScreenValues, 0, sizeof c->perScreenValues);
   memset(c->requestedPerScreenValues, 0, sizeof c->requestedPerScreenValues);
   c->requestedCaptureType = -1;
   c->captureTypeRequestPending = false;
   c->lastEncoded = 0;
   c->wanted = 0;
   c->encoding = false;
   VNCConnectionManagerUpdateCaptureState();
}

void VNCConnectionManagerToggleReplay(void)
{
   if (VNCReplayRecorder_IsRecording()) {
      VNCReplayRecorder_Stop();
   } else {
      VNCReplayRecorder_Start();
      VNCReplayRecorder_RecordTopologyChange(gMgr.topology, gMgr.topologyCount);
   }
   Log("VNCConnectionMgr: %s toggle replay: %s\n", "VNCConnectionManagerToggleReplay",
       VNCReplayRecorder_IsRecording() ? "on" : "off");
   VNCConnectionManagerReloadEncoderDynamicConfig(false);
}

void VNCConnectionManagerReloadEncoderDynamicConfig(bool unsubscribeFirst)
{
   const VNCHostDynamicConfig &host = gMgr.dynamicConfig;
   uint32_t available = 0;
   bool allowed = false;
   bool anyHw = host.allowNvidiaH264 || host.allowNvidiaHEVC || host.allowIntelH264 ||
                host.allowIntelHEVC || host.allowIntelAV1;
   if (anyHw) {
      if (gMgr.count <= 1) {
         allowed = (gMgr.captureCaps & VNC_SERVEROS_CAPS_CAPTURE_GPU) != 0 &&
                   !VNCReplayRecorder_IsRecording();
      } else if ((gMgr.captureCaps & VNC_SERVEROS_CAPS_CAPTURE_GPU) == 0) {
         allowed = false;
      } else if ((gMgr.captureCaps & VNC_SERVEROS_CAPS_MIXED) != 0) {
         allowed = true;
      } else {
         allowed = !gMgr.capture[0].subscribed && !gMgr.mixedReload;
      }
      if (allowed) {
         available = gMgr.cmgrConfig.hardwareEncoders;
      }
   }
   if (unsubscribeFirst) {
      bool idle = true;
      for (const VNCCMgrCapture &cap : gMgr.capture) {
         idle = idle && cap.mapped == 0 && cap.pending == 0;
      }
      if (!idle) {
         Log("VNCConnectionMgr: %s: deferring unsubscribe until idle\n",
             "VNCConnectionManagerReloadEncoderDynamicConfig");
         VNCConnectionManagerDumpState();
         gMgr.deferred |= VNC_CMGR_DEFER_RESET;
      } else {
         VNCConnectionManagerUnsubscribeAll(true);
      }
   }
   for (uint32_t i = 0; i < gMgr.count; i++) {
      VNCConnection *c = &gMgr.table[i];
      CheckKind(c);
      if (c->encoder == nullptr) {
         continue;
      }
      /* Each connection starts from the host's block: no override leaks into the next. */
      VNCHostDynamicConfig copy = host;
      uint32_t screens = gMgr.topologyCount;
      uint32_t n;
      if (c->kind == VNC_CONNECTION_COLLABORATION) {
         screens = 1;
         n = available > 0 ? 1 : available;
      } else {
         if (c->kind == VNC_CONNECTION_RECORDING) {
            copy.allowH264 = copy.allowHEVC = copy.allowAV1 = 1;
            copy.maxFPS = gMgr.cmgrConfig.recordingFps;
            copy.maxBandwidthKbpsPerMegaPixelSlope = gMgr.cmgrConfig.recordingSlope;
         }
         n = screens < available ? screens : available;
      }
      if (n < screens && (gMgr.captureCaps & VNC_SERVEROS_CAPS_MIXED) == 0) {
         Log("VNCConnectionMgr: Total active screens: %u more than available HW encoders: %u and "
             "mixed mode capture not supported (capture caps: 0x%08x)\n",
             screens, n, gMgr.captureCaps);
         n = 0;
      } else {
         available -= n;
      }
      if (n == 0) {
         copy.allowNvidiaH264 = copy.allowNvidiaHEVC = copy.allowNvidiaAV1 = 0;
      }
      copy.nrHWEncoders = static_cast<uint8_t>(n);
      Log("VNCConnectionMgr: ReloadEncoderDynamicConfig: %u: cnx:%d: HW encoders allowed %s "
          "assigned %u available %u\n",
          i, static_cast<int>(c->id), allowed ? "yes" : "no", n, available);
      VNCEncode_SetDynamicConfig(c->encoder, &copy);
   }
   gMgr.mixedReload = false;
}

VNCThreadPool *VNCConnectionManagerGetThreadPool(void)
{
   return gMgr.pool;
}

VNCThreadPool *VNCConnectionManagerGetSliceThreadPool(void)
{
   return gMgr.slicePool;
}

void VNCConnectionManagerSanitizeEncoderCallback(void *cnx)
{
   if (!gInitialised) {
      return;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(reinterpret_cast<uintptr_t>(cnx));
   if (c != nullptr && c->encoder != nullptr) {
      VNCEncode_NotifyCallback(c->encoder);
   }
   VNCConnectionManagerUnlock();
}

/* ---- Host API ---- */

void VNCConnectionManager_Init(VNCConnectionManagerEventCb eventCb,
                               VNCConnectionManagerFatalCb fatalCb,
                               const VNCConnectionManagerConfig *cmgrConfig,
                               const VNCServerConfig *serverConfig,
                               const VNCHostDynamicConfig *dynamicConfig)
{
   VERIFY(!gInitialised);
   // Before the pools start their threads, which would each take an arena.
   VNCMemoryPolicy_Apply();
   memset(&gMgr, 0, sizeof gMgr);
   for (int t = 0; t < VNC_CMGR_CAPTURE_TYPES; t++) {
      gMgr.capture[t].type = t;
      gMgr.capture[t].pipelined = 1;
      gMgr.capture[t].avgCaptureTime = 0.001;
   }
   VNCConnectionManagerDiagReset();
   gMgr.lock = VNCLock_Create("vncConnectionMgr", VNC_CMGR_LOCK_RANK);
   gMgr.eventLock = VNCLock_Create("vncConnectionMgrEncoderEvents", VNC_CMGR_EVENT_LOCK_RANK);
   gInitialised = true;
   VNCConnectionManagerLock();
   gMgr.nextId = 1;
   gMgr.eventCb = eventCb;
   gMgr.serverConfig = *serverConfig;
   gMgr.dynamicConfig = *dynamicConfig;
   gMgr.cmgrConfig = *cmgrConfig;
   gMgr.staticConfig.notifyCb = VNCConnectionManagerServerOSNotify;
   gMgr.staticConfig.notifyEventCb = VNCConnectionManagerServerOSNotifyEvent;
   gMgr.staticConfig.fatalCb = fatalCb;
   BuildOSConfig();
   if (cmgrConfig->replay != 0) {
      gMgr.serverConfig.replay = 1;
      VNCAudio_SetForceSoundLibAPI(0x100000);
      VNCServerReplay_Init(&gMgr.staticConfig, &gMgr.osConfig, &gMgr.os);
   } else {
      gServerOSInit(&gMgr.staticConfig, &gMgr.osConfig, &gMgr.os);
   }
   VNCReplayRecorder_SetConfig(cmgrConfig->replayRecorderSetting,
                               cmgrConfig->replayRecorderSettings);
   if (cmgrConfig->threadPools != 0) {
      VNCThreadPoolInitParams params = {"vncConnectionMgr", cmgrConfig->poolThreadsPerCpu,
                                        static_cast<uint32_t>(std::max(0, cmgrConfig->poolMin)),
                                        static_cast<uint32_t>(std::max(0, cmgrConfig->poolMax)),
                                        static_cast<uint32_t>(std::max(0, cmgrConfig->poolFixed))};
      gMgr.pool = VNCThreadPool_Init(&params);
      params.name = "sliceThreadPool";
      gMgr.slicePool = VNCThreadPool_Init(&params);
   }
   if (!gMgr.os.IsKeyTypeSupported(2)) {
      gMgr.serverConfig.keyType2 = 0;
   }
   if (!gMgr.os.IsKeyTypeSupported(1)) {
      gMgr.serverConfig.keyType1 = 0;
   }
   gMgr.os.GetMouseCaps(&gMgr.mouseCaps[0], &gMgr.mouseCaps[1], &gMgr.mouseCaps[2]);
   VNCEncode_PowerOn();
   VNCConnectionManagerUnlock();
   VNCAudio_Init();
}

void VNCConnectionManager_Exit(void)
{
   if (!gInitialised) {
      return;
   }
   VNCAudio_Exit();
   VNCReplayRecorder_Exit();
   VNCConnectionManagerLock();
   if (gMgr.statusPollRegistered) {
      VNCPoll_RemovePeriodic(StatusPoll);
      gMgr.statusPollRegistered = false;
   }
   if (VNCPoll_RemoveDelayed(ReleaseFreeMemory)) {
      gReleasePending = false;
   }
   for (VNCCMgrCapture &cap : gMgr.capture) {
      VNCConnectionManagerFreeBitmasks(cap.dirty);
   }
   for (uint32_t i = 0; i < gMgr.count; i++) {
      VNCConnectionManagerFreeBitmasks(gMgr.table[i].dirty);
      free(gMgr.table[i].vAuth);
      free(gMgr.table[i].reconnectToken);
   }
   gMgr.count = 0;
   VNCEncode_PowerOff();
   VNCUtil_FreeMKSCursor(gMgr.cursor);
   gMgr.cursor = nullptr;
   VNCThreadPool_Exit(gMgr.pool);
   VNCThreadPool_Exit(gMgr.slicePool);
   gMgr.pool = gMgr.slicePool = nullptr;
   gMgr.os.Exit();
   VNCConnectionManagerUnlock();
   VNCConnectionManagerDrainEncoderEvents();
   gInitialised = false;
   VNCLock_Destroy(gMgr.eventLock);
   VNCLock_Destroy(gMgr.lock);
   gMgr.eventLock = gMgr.lock = nullptr;
}

void VNCConnectionManager_GetConfigs(VNCServerConfig *serverConfig,
                                     VNCHostDynamicConfig *dynamicConfig)
{
   if (serverConfig != nullptr) {
      *serverConfig = gMgr.serverConfig;
   }
   if (dynamicConfig != nullptr) {
      *dynamicConfig = gMgr.dynamicConfig;
   }
}

void VNCConnectionManager_SetDynamicConfig(const VNCConnectionManagerConfig *cmgrConfig,
                                           const VNCHostDynamicConfig *dynamicConfig)
{
   if (!gInitialised) {
      return;
   }
   VNCConnectionManagerLock();
   const uint8_t *oldBytes = gMgr.cmgrConfig.captureBytes224;
   const uint8_t *newBytes = cmgrConfig->captureBytes224;
   bool captureChanged =
       oldBytes[0] != newBytes[0] || oldBytes[5] != newBytes[5] || oldBytes[6] != newBytes[6];
   gMgr.cmgrConfig = *cmgrConfig;
   gMgr.dynamicConfig = *dynamicConfig;
   BuildOSConfig();
   gMgr.os.SetConfig(&gMgr.osConfig);
   VNCConnectionManagerReloadEncoderDynamicConfig(captureChanged);
   if (gMgr.count > 0) {
      VNCPoll_CallbackInt(VNCAudio_ReloadConfig, "(PollerFunction)VNCAudio_ReloadConfig");
   }
   VNCConnectionManagerUnlock();
   VNCReplayRecorder_SetConfig(cmgrConfig->replayRecorderSetting,
                               cmgrConfig->replayRecorderSettings);
}

void VNCConnectionManager_SetFlarnOptimizerConfig(VNCHostDynamicConfig *d, bool enableFps,
                                                  bool enableSlope, bool enableQuality)
{
   const char *fn = "VNCConnectionManager_SetFlarnOptimizerConfig";
   uint8_t level = d->optimizerLevel;
   if (level < 1 || level > 9) {
      Panic("VNCConnectionMgr: %s: invalid optimizer level %u\n", fn, level);
   }
   if (level == 5) {
      return;
   }
   const auto &preset = kOptimizerPresets[level - 1];
   if (d->encoderGlobalQualityLevel == 1 && enableQuality) {
      Log("VNCConnectionMgr: %s: %s changed from %d to %d\n", fn, "encoderGlobalQualityLevel",
          d->encoderGlobalQualityLevel, preset.quality);
      d->encoderGlobalQualityLevel = preset.quality;
   }
   if (d->maxBandwidthKbpsPerMegaPixelSlope == 6200 && enableSlope) {
      Log("VNCConnectionMgr: %s: %s changed from %d to %d\n", fn,
          "maxBandwidthKbpsPerMegaPixelSlope",
          static_cast<int>(d->maxBandwidthKbpsPerMegaPixelSlope), static_cast<int>(preset.slope));
      d->maxBandwidthKbpsPerMegaPixelSlope = preset.slope;
   }
   if (d->maxFPS == 30 && enableFps) {
      Log("VNCConnectionMgr: %s: %s changed from %d to %d\n", fn, "maxFPS",
          static_cast<int>(d->maxFPS), static_cast<int>(preset.fps));
      d->maxFPS = preset.fps;
   }
}

uint64_t VNCConnectionManager_CreateConnection(const char *vAuth, void *listenerData, int32_t kind,
                                               const VNCCMgrScreen *screens, uint32_t screenCount,
                                               const VNCCMgrAudioOutput *audioOutputs,
                                               uint32_t audioOutputCount)
{
   if (!gInitialised) {
      return 0;
   }
   VNCConnectionManagerLock();
   uint64_t existing = 0;
   for (uint32_t i = 0; i < gMgr.count; i++) {
      if (vAuth != nullptr && gMgr.table[i].vAuth != nullptr &&
          strcmp(gMgr.table[i].vAuth, vAuth) == 0) {
         existing = gMgr.table[i].id;
      }
   }
   if (existing != 0) {
      Panic("VNCConnectionMgr: cnx:%d was unexpectedly found.\n", static_cast<int>(existing));
   }
   if (kind < VNC_CONNECTION_PRIMARY || kind > VNC_CONNECTION_RECORDING) {
      Panic("VNCConnectionMgr: An invalid VNC connection type was found for cnx:%d.\n",
            static_cast<int>(gMgr.nextId));
   }
   if (gMgr.count == VNC_CMGR_MAX_CONNECTIONS) {
      Warning("VNCConnectionMgr: No space in connection table.\n");
      VNCConnectionManagerUnlock();
      return 0;
   }
   uint64_t id = gMgr.nextId;
   if (kind == VNC_CONNECTION_PRIMARY) {
      if (screens != nullptr) {
         VERIFY(screenCount <= VNC_CMGR_MAX_SCREENS);
         memcpy(gMgr.firstScreens, screens, screenCount * sizeof *screens);
         gMgr.firstScreenCount = screenCount;
         for (uint32_t i = 0; i < screenCount; i++) {
            const VNCCMgrScreen &s = screens[i];
            Log("VNCConnectionMgr: cnx:%d First connect screen[%u]: (%d, %d, %u, %u), isHDR = %d\n",
                static_cast<int>(id), i, s.left, s.top, Span(s.left, s.right),
                Span(s.top, s.bottom), s.hdr);
         }
      }
      if (audioOutputs != nullptr && gMgr.os.SupportsAudioOutputs()) {
         if (audioOutputCount > VNC_CMGR_MAX_AUDIO_OUTPUTS) {
            Log("VNCConnectionMgr: %u Audio output devices specified, trimming to %u\n",
                audioOutputCount, VNC_CMGR_MAX_AUDIO_OUTPUTS);
            audioOutputCount = VNC_CMGR_MAX_AUDIO_OUTPUTS;
         }
         memcpy(gMgr.audioOutputs, audioOutputs, audioOutputCount * sizeof *audioOutputs);
         gMgr.audioOutputCount = audioOutputCount;
         for (uint32_t i = 0; i < audioOutputCount; i++) {
            gMgr.audioOutputs[i].name[sizeof gMgr.audioOutputs[i].name - 1] = '\0';
            gMgr.audioOutputs[i].deviceId[sizeof gMgr.audioOutputs[i].deviceId - 1] = '\0';
            Log("VNCConnectionMgr: Audio output device %s \n", gMgr.audioOutputs[i].name);
         }
         gMgr.serverConfig.audioOutputCount = audioOutputCount;
      }
      VNCPoll_CallbackInt(PrimaryConnectionCreated,
                          "(PollerFunction) VNCConnectionManagerPrimaryConnectionCreated");
   }
   if (gMgr.count == 0) {
      VNCPoll_CallbackInt(FirstConnectionCreated,
                          "(PollerFunction) VNCConnectionManagerFirstConnectionCreated");
   }
   VNCConnection *c = &gMgr.table[gMgr.count++];
   memset(c, 0, sizeof *c);
   c->id = id;
   gMgr.nextId++;
   c->vAuth = UtilSafeStrdup0(vAuth != nullptr ? vAuth : "");
   c->allowInput = true;
   c->listenerData = listenerData;
   c->kind = kind;
   c->captureType = -1;
   c->requestedCaptureType = -1;
   VNCConnectionManagerResetBitmasks(c);
   gMgr.captureStatsDumps = 0;
   VNCConnectionManagerUnlock();
   return id;
}

bool VNCConnectionManager_RegisterFlarnTransport(uint64_t cnx, const char *name,
                                                 const char *reconnectToken, uint32_t klcSessionId)
{
   if (!gInitialised) {
      return false;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = FindOrDie(cnx);
   VNCTransport *transport = VNCFlarnTransport_Create(cnx, name, reconnectToken, klcSessionId);
   if (transport != nullptr) {
      c->transportId = klcSessionId;
      c->transport = transport;
      if (c->reconnectToken != nullptr) {
         VERIFY(reconnectToken != nullptr && strcmp(c->reconnectToken, reconnectToken) == 0);
         Log("VNCConnectionMgr: %s cnx:%d is in network recovery\n",
             "VNCConnectionManager_RegisterFlarnTransport", static_cast<int>(cnx));
      } else if (reconnectToken != nullptr) {
         c->reconnectToken = UtilSafeStrdup0(reconnectToken);
      }
   }
   VNCConnectionManagerUnlock();
   return transport != nullptr;
}

bool VNCConnectionManager_UnregisterFlarnTransport(uint64_t cnx)
{
   if (!gInitialised) {
      return false;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   bool had = c != nullptr && c->transport != nullptr;
   if (had) {
      VNCFlarnTransport_Destroy(c->transport);
      c->transport = nullptr;
      c->transportId = 0;
      if (c->encoder != nullptr) {
         VNCConnectionManagerDropEncoder(c);
      }
      c->encoding = c->stopRequested = c->stoppedPosted = false;
      c->encoderStopped = c->closeChannelsCalled = c->transportClosed = false;
   }
   VNCConnectionManagerUnlock();
   return had;
}

bool VNCConnectionManager_RegisterSocketTransport(uint64_t cnx, bool handshake, MXUserRecLock *lock,
                                                  AsyncSocket *asock)
{
   if (!gInitialised) {
      return false;
   }
   VERIFY(lock != nullptr);
   VNCConnectionManagerLock();
   VNCConnection *c = FindOrDie(cnx);
   VNCTransport *transport = VNCSocketTransport_Create(cnx, handshake, lock, asock);
   if (transport != nullptr) {
      c->transport = transport;
      c->transportId = VNCTransport_GetID(transport);
   }
   VNCConnectionManagerUnlock();
   return transport != nullptr;
}

bool VNCConnectionManager_UnregisterSocketTransport(uint64_t cnx, MXUserRecLock **lock,
                                                    AsyncSocket **asock)
{
   if (!gInitialised) {
      return false;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   bool had = c != nullptr && c->transport != nullptr;
   if (had) {
      VNCSocketTransport_Destroy(c->transport, lock, asock);
      c->transport = nullptr;
      if (c->encoder != nullptr) {
         VNCConnectionManagerDropEncoder(c);
      }
   }
   VNCConnectionManagerUnlock();
   return had;
}

void VNCConnectionManager_StopConnection(uint64_t cnx)
{
   if (!gInitialised) {
      return;
   }
   const char *fn = "VNCConnectionManager_StopConnection";
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   if (c == nullptr) {
      Log("VNCConnectionMgr: %s cnx:%d does not exist\n", fn, static_cast<int>(cnx));
   } else {
      Log("VNCConnectionMgr: %s cnx:%d\n", fn, static_cast<int>(cnx));
      CheckKind(c);
      if (c->kind == VNC_CONNECTION_PRIMARY) {
         VNCConnectionManagerPostToKind(VNC_CONNECTION_RECORDING, VNC_CMGR_EVENT_TERMINATE, 0);
      }
      RequestStop(c);
      VNCConnectionManagerDumpTrace(true);
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManager_DestroyConnection(uint64_t cnx, void **listenerData)
{
   if (!gInitialised) {
      if (listenerData != nullptr) {
         *listenerData = nullptr;
      }
      return;
   }
   const char *fn = "VNCConnectionManager_DestroyConnection";
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   if (c == nullptr) {
      if (listenerData != nullptr) {
         Log("VNCConnectionMgr: %s cnx:%d does not exist\n", fn, static_cast<int>(cnx));
         *listenerData = nullptr;
      }
      VNCConnectionManagerUnlock();
      return;
   }
   Log("VNCConnectionMgr: %s cnx:%d\n", fn, static_cast<int>(cnx));
   free(c->vAuth);
   free(c->reconnectToken);
   if (listenerData != nullptr) {
      *listenerData = c->listenerData;
   }
   VNCConnectionManagerFreeBitmasks(c->dirty);
   *c = gMgr.table[--gMgr.count];
   memset(&gMgr.table[gMgr.count], 0, sizeof gMgr.table[gMgr.count]);
   if (gMgr.count == 0) {
      VNCPoll_CallbackInt(LastConnectionDestroyed,
                          "(PollerFunction) VNCConnectionManagerLastConnectionDestroyed");
   } else {
      VNCConnectionManagerReloadEncoderDynamicConfig(false);
   }
   if (!gReleasePending.exchange(true)) {
      VNCPoll_DelayedCallbackInt(ReleaseFreeMemory, kReleaseDelayUs,
                                 "(PollerFunction) VNCConnectionManagerReleaseFreeMemory");
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManager_SetAllowInput(uint64_t cnx, bool allow)
{
   if (!gInitialised) {
      return;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   if (c != nullptr) {
      c->allowInput = allow;
      if (c->encoder != nullptr) {
         VNCEncode_SetAllowInput(c->encoder, allow);
      }
   }
   VNCConnectionManagerUnlock();
}

bool VNCConnectionManager_SetTopology(const VNCCMgrScreen *screens, uint32_t count)
{
   if (!gInitialised) {
      return false;
   }
   return gMgr.os.SetTopology(reinterpret_cast<const VNCServerOSScreen *>(screens), count);
}

void VNCConnectionManager_SendCloseSessionMessage(uint64_t cnx, uint32_t reason)
{
   if (!gInitialised) {
      return;
   }
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(cnx);
   if (c != nullptr && gMgr.cmgrConfig.closeSessionMessages != 0 && c->encoder != nullptr) {
      VNCEncode_SendSessionCloseMessage(c->encoder, reason);
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManager_TerminateCollaborationConnections(uint32_t reason)
{
   if (!gInitialised) {
      return;
   }
   VNCConnectionManagerLock();
   VNCConnectionManagerPostToKind(VNC_CONNECTION_COLLABORATION, VNC_CMGR_EVENT_TERMINATE, reason);
   for (uint32_t i = 0; i < gMgr.count; i++) {
      VNCConnection *c = &gMgr.table[i];
      if (c->kind == VNC_CONNECTION_PRIMARY && !c->allowInput) {
         c->allowInput = true;
         if (c->encoder != nullptr) {
            VNCEncode_SetAllowInput(c->encoder, true);
         }
      }
   }
   VNCConnectionManagerUnlock();
}

bool VNCConnectionManager_CheckAudioReady(void)
{
   return gInitialised && gMgr.os.CheckAudioReady();
}

/* ---- Getters ---- */

namespace {

template <class Fn> auto WithConnection(uint64_t cnx, Fn fn) -> decltype(fn(nullptr))
{
   if (!gInitialised) {
      return fn(nullptr);
   }
   VNCConnectionManagerLock();
   auto result = fn(VNCConnectionManagerFind(cnx));
   VNCConnectionManagerUnlock();
   return result;
}

} // namespace

bool VNCConnectionManager_HasConsole(uint64_t cnx)
{
   return WithConnection(cnx,
                         [](VNCConnection *c) { return c != nullptr && c->encoder != nullptr; });
}

uint32_t VNCConnectionManager_GetConnections(uint64_t *ids, uint32_t n)
{
   return WithConnection(0, [ids, n](VNCConnection *) {
      uint32_t copied = 0;
      for (uint32_t i = 0; gInitialised && i < gMgr.count && copied < n; i++) {
         ids[copied++] = gMgr.table[i].id;
      }
      return copied;
   });
}

uint32_t VNCConnectionManager_GetNrConnections(void)
{
   return WithConnection(0, [](VNCConnection *) { return gInitialised ? gMgr.count : 0u; });
}

uint64_t VNCConnectionManager_GetConnectionFromVauth(const char *vAuth)
{
   return WithConnection(0, [vAuth](VNCConnection *) -> uint64_t {
      for (uint32_t i = 0; vAuth != nullptr && gInitialised && i < gMgr.count; i++) {
         if (strcmp(gMgr.table[i].vAuth, vAuth) == 0) {
            return gMgr.table[i].id;
         }
      }
      return 0;
   });
}

bool VNCConnectionManager_GetConnectionInfo(uint64_t cnx, VNCCMgrConnectionInfo *info)
{
   return WithConnection(cnx, [info](VNCConnection *c) {
      if (c == nullptr || c->encoder == nullptr || c->transport == nullptr) {
         return false;
      }
      memset(info, 0, sizeof *info);
      VNCEncode_QueryStatus(c->encoder, info->encoderStatus);
      VNCTransportNetworkStats stats;
      VNCTransport_GetNetworkStats(c->transport, &stats);
      info->bandwidth = stats.bandwidth;
      info->rtt = stats.rtt;
      info->queuedBytes = stats.queuedBytes;
      info->inFlightBytes = stats.inFlightBytes;
      info->screenCount = gMgr.topologyCount;
      for (uint32_t i = 0; i < gMgr.topologyCount; i++) {
         info->screens[i][0] = gMgr.topology[i].left;
         info->screens[i][1] = gMgr.topology[i].top;
         info->screens[i][2] = gMgr.topology[i].right;
         info->screens[i][3] = gMgr.topology[i].bottom;
      }
      return true;
   });
}

bool VNCConnectionManager_GetDisplayInfo(uint64_t cnx, VNCCMgrDisplayInfo *info)
{
   return WithConnection(cnx, [info](VNCConnection *c) {
      if (c == nullptr) {
         return false;
      }
      uint32_t count = VNC_CMGR_MAX_SCREENS;
      gMgr.os.GetMonitorInfo(info->monitors, &count);
      info->monitorCount = count;
      return gMgr.os.GetDisplayInfo(info);
   });
}

bool VNCConnectionManager_GetConnectionType(uint64_t cnx, int32_t *kind)
{
   return WithConnection(cnx, [kind](VNCConnection *c) {
      if (c == nullptr) {
         return false;
      }
      *kind = c->kind;
      return true;
   });
}

bool VNCConnectionManager_IsPrimaryConnection(uint64_t cnx)
{
   return WithConnection(
       cnx, [](VNCConnection *c) { return c != nullptr && c->kind == VNC_CONNECTION_PRIMARY; });
}

bool VNCConnectionManager_GetVauth(uint64_t cnx, char *buffer, size_t size)
{
   if (size < 8) {
      return false;
   }
   return WithConnection(cnx, [buffer, size](VNCConnection *c) {
      if (c == nullptr || strlen(c->vAuth) >= size) {
         return false;
      }
      Str_Strcpy(buffer, c->vAuth, size);
      return true;
   });
}

bool VNCConnectionManager_GetTransportId(uint64_t cnx, uint32_t *id)
{
   return WithConnection(cnx, [id](VNCConnection *c) {
      if (c == nullptr || c->transport == nullptr) {
         return false;
      }
      *id = c->transportId;
      return true;
   });
}

bool VNCConnectionManager_IsKlcCloseMsgEnabled(uint64_t cnx)
{
   return WithConnection(cnx, [](VNCConnection *c) {
      return c != nullptr && c->transport != nullptr && c->transport->isFlarn &&
             VNCFlarnTransport_GetCloseMessageFlag(c->transport);
   });
}

bool VNCConnectionManager_GetListenerData(uint64_t cnx, void **listenerData)
{
   return WithConnection(cnx, [listenerData](VNCConnection *c) {
      if (c == nullptr) {
         return false;
      }
      *listenerData = c->listenerData;
      return true;
   });
}
