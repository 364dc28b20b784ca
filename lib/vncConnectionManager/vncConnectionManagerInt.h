/*
 * The connection manager's inside: the connection table, the manager state, and the operations
 * that the transports, the encoders and the capture engine use. Everything here is guarded by
 * the manager lock ("vncConnectionMgr", rank 1314) unless it says otherwise; the encoder-event
 * queue has its own lock ("vncConnectionMgrEncoderEvents"), taken alone or innermost.
 */
#pragma once

#include "vncBitmask.h"
#include "vncConnectionManager.h"
#include "vncEncode.h"
#include "vncEncodeDelayQueue.h"
#include "vncLock.h"
#include "vncServerOS.h"
#include "vncThreadPool.h"
#include "vncTransport.h"

#include <stdint.h>

#define VNC_CMGR_LOCK_RANK 1314
#define VNC_TRANSPORT_LOCK_RANK 1315
#define VNC_ENCODER_LOCK_RANK 1316
#define VNC_CMGR_EVENT_LOCK_RANK 0xff000000u

typedef struct VNCConnection {
   uint64_t id;
   uint32_t transportId;
   char *vAuth;
   char *reconnectToken;
   VNCTransport *transport;
   VNCEncoder *encoder;
   void *listenerData;
   int64_t lastEncoded;
   int64_t wanted;
   bool encoding;
   bool stopRequested;
   bool stoppedPosted;
   bool encoderStopped;
   bool closeChannelsCalled;
   bool transportClosed;
   bool allowInput;
   int32_t kind;
   int32_t captureType;
   uint32_t perScreenValues[VNC_CMGR_MAX_SCREENS];
   VNCBitmask *dirty[VNC_CMGR_MAX_SCREENS];
   bool captureTypeRequestPending;
   int32_t requestedCaptureType;
   uint32_t requestedPerScreenValues[VNC_CMGR_MAX_SCREENS];
} VNCConnection;

/* One capture pipeline (index = capture type). Frame numbers count damage notifications. */
typedef struct VNCCMgrCapture {
   int32_t type;
   bool subscribed;
   bool subscribeOk;
   int32_t pipelined;
   int64_t mapped;
   int64_t lastMapped;
   int64_t requested;
   int64_t pending;
   int64_t captured;
   int64_t damage;
   double captureStart;
   double avgCaptureTime;
   uint32_t perScreenValues[VNC_CMGR_MAX_SCREENS];
   VNCServerOSMappedScreen screens[VNC_CMGR_MAX_SCREENS];
   VNCBitmask *dirty[VNC_CMGR_MAX_SCREENS];
} VNCCMgrCapture;

#define VNC_CMGR_CAPTURE_TYPES 2
#define VNC_CMGR_DEFER_TOPOLOGY 0x10000ull
#define VNC_CMGR_DEFER_RESET 0x10000000ull

typedef struct VNCConnectionManager {
   VNCLock *lock;
   VNCLock *eventLock;
   VNCConnection table[VNC_CMGR_MAX_CONNECTIONS];
   uint32_t count;
   uint64_t nextId;
   VNCServerOSScreen topology[VNC_CMGR_MAX_SCREENS];
   uint32_t topologyCount;
   VNCServerOSScreen firstScreens[VNC_CMGR_MAX_SCREENS];
   uint32_t firstScreenCount;
   VNCCMgrAudioOutput audioOutputs[VNC_CMGR_MAX_AUDIO_OUTPUTS];
   uint32_t audioOutputCount;
   VNCConnectionManagerEventCb eventCb;
   VNCConnectionManagerConfig cmgrConfig;
   VNCServerConfig serverConfig;
   VNCHostDynamicConfig dynamicConfig;
   VNCServerOSStaticConfig staticConfig;
   VNCServerOSConfig osConfig;
   VNCServerOS os;
   MKSCursor *cursor;
   int32_t cursorX;
   int32_t cursorY;
   bool cursorVisible;
   uint32_t mouseCaps[3];
   uint32_t leds;
   uint32_t mixerMaster;
   uint32_t mixerChannel[2];
   uint32_t captureStatsDumps;
   VNCThreadPool *pool;
   VNCThreadPool *slicePool;
   bool statusPollRegistered;
   uint32_t captureCaps;
   VNCCMgrCapture capture[VNC_CMGR_CAPTURE_TYPES];
   uint64_t deferred;
   bool captureTypeUpdatePending;
   bool mixedReload;
   /* Encoder-event queues, under eventLock. */
   VNCEncodeEvent *audioHead;
   VNCEncodeEvent *audioTail;
   VNCEncodeEvent *generalHead;
   VNCEncodeEvent *generalTail;
} VNCConnectionManager;

/* The manager (valid between Init and Exit). */
VNCConnectionManager *VNCConnectionManagerGet(void);
void VNCConnectionManagerLock(void);
void VNCConnectionManagerUnlock(void);

/* The screen-source initialiser: the X11 back end unless replaced (tests install a fake). */
typedef void (*VNCServerOSInitFn)(const VNCServerOSStaticConfig *, const VNCServerOSConfig *,
                                  VNCServerOS *);
void VNCConnectionManagerSetServerOSInit(VNCServerOSInitFn init);
/* The table in use, for the encoders (valid between Init and Exit). */
const VNCServerOS *VNCConnectionManagerGetServerOS(void);
const VNCConnectionManagerConfig *VNCConnectionManagerGetConfig(void);

/* The connection with that id, or null (under the manager lock). */
VNCConnection *VNCConnectionManagerFind(uint64_t cnx);
/* Posts a host event on the poll thread. */
void VNCConnectionManagerPostHostEvent(uint64_t cnx, uint32_t type, uint32_t argument);
/* The transport of cnx with its lock held (the manager lock is released again), or null. */
VNCTransport *VNCConnectionManager_GetLockedTransport(uint64_t cnx);
/* Handles and frees one transport event (poll thread). */
void VNCConnectionManager_HandleTransportEvent(void *event);
void VNCConnectionManagerCheckStopped(VNCConnection *connection);
void VNCConnectionManagerEncoderStop(VNCConnection *connection);
/* Drops the connection's encoder and its capture bookkeeping. */
void VNCConnectionManagerDropEncoder(VNCConnection *connection);
/* Hardware-encoder assignment: hands every encoder its dynamicConfig copy. */
void VNCConnectionManagerReloadEncoderDynamicConfig(bool unsubscribeFirst);
VNCThreadPool *VNCConnectionManagerGetThreadPool(void);
VNCThreadPool *VNCConnectionManagerGetSliceThreadPool(void);

/* Encoder events: queue (any thread) and the poll callback that handles them. */
void VNCConnectionManagerQueueEncoderEvent(VNCEncodeEvent *event);
void VNCConnectionManagerHandleQueuedEncoderEvents(void *unused);
/* Frees every queued event (at exit). */
void VNCConnectionManagerDrainEncoderEvents(void);
/* The delay queue's poll timer, with the connection id as client data. */
void VNCConnectionManagerSanitizeEncoderCallback(void *cnx);

/* Capture engine: the screen source's notifications, requests from encoders, frame fan-out. */
void VNCConnectionManagerServerOSNotify(void *mask);
void VNCConnectionManagerServerOSNotifyEvent(VNCServerOSWindowEvent *event);
void VNCConnectionManagerRequestMap(VNCConnection *connection);
void VNCConnectionManagerRequestCaptureType(VNCConnection *connection, int32_t type,
                                            const uint32_t *values);
/* The capture-state passes; VNC_ERR_INTERNAL when they would not end (1000 passes). */
int32_t VNCConnectionManagerUpdateCaptureState(void);
/* Drops every subscription (invalidate: the encoders start their region encoders again). */
void VNCConnectionManagerUnsubscribeAll(bool invalidate);
/* (Re)creates the bitmasks of both capture states (empty) and of one or all connections (full). */
void VNCConnectionManagerResetBitmasks(VNCConnection *connection);
void VNCConnectionManagerFreeBitmasks(VNCBitmask **masks);
/* Desktop audio to every connection's encoder (from capture; the manager lock is taken here). */
void VNCConnectionManager_NotifyRawAudio(uint32_t instance, uint32_t rate, uint32_t sampleSize,
                                         uint32_t containerSize, uint32_t channels,
                                         uint64_t timestampUs, const uint8_t *data, size_t length);
void VNCConnectionManager_NotifySilence(uint32_t instance);
void VNCConnectionManager_NotifyAudioMixer(uint32_t instance, int32_t channelId, int32_t msgType,
                                           int32_t data, int32_t fourth);
/* Re-sends every audio output's mixer state, read fresh from the OS, to every encoder. */
void VNCConnectionManager_NotifyAllAudioMixers(void);
/* Poll callbacks for the audio-output notifications (no lock held on entry). */
void VNCConnectionManagerApplyAudioOutputs(void *unused);
void VNCConnectionManagerReinitializeAudioOutputs(void *unused);
/* Encoder event ToggleReplay: starts or stops the replay recorder (under the manager lock). */
void VNCConnectionManagerToggleReplay(void);

/*
 * Diagnostics (under the manager lock). The trace ring keeps one letter per capture step; a dump
 * logs it as "VNCConnectionMgr: cmgr: ..." (forced by a stop and by the state dump, otherwise at
 * most once per capture-statistics interval). Without the host's "always" byte, ring dumps and
 * capture statistics stop once the log limit of dumps since the last connection creation is
 * reached. Statistics per capture type: request intervals and capture durations (ms, at most
 * 999), dumped every 128 requests or once per interval.
 */
void VNCConnectionManagerDiagReset(void);
void VNCConnectionManagerTrace(char letter);
void VNCConnectionManagerDumpTrace(bool forced);
void VNCConnectionManagerDumpState(void);
bool VNCConnectionManagerCaptureStatsAllowed(void);
void VNCConnectionManagerCaptureStatsSubscribed(uint32_t type);
void VNCConnectionManagerCaptureStatsUnsubscribed(uint32_t type);
/* Offers the statistics and ring dumps first, then records the request of that type. */
void VNCConnectionManagerCaptureStatsRequested(uint32_t type);
void VNCConnectionManagerCaptureStatsFinished(uint32_t type);

/* Posts a host event to every connection of a kind (-1: all). */
void VNCConnectionManagerPostToKind(int32_t kind, uint32_t type, uint32_t argument);
