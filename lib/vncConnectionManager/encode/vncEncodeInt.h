/*
 * The inside of a VNCEncoder: its state and the operations that the encoder's files share (the
 * object and update pump, the handshake and client-message reader, the scheduler, the delay
 * queue and the region-encoding step). Every field is read and written with the encoder's lock
 * ("vncEncoder") held; the functions below expect the caller to hold it.
 */
#pragma once

#include "vncEncode.h"
#include "vncEncodeAsync.h"
#include "vncEncodeAudio.h"
#include "vncEncodeBuf.h"
#include "vncEncodeCursorPosHistory.h"
#include "vncEncodeDelayQueue.h"
#include "vncReadChannel.h"

#include "d3des.h"
#include "vncLock.h"

#include <cstdint>

/* Update flags. */
constexpr uint32_t kVNCUpdateFbMode = 0x1;
constexpr uint32_t kVNCUpdateFbImage = 0x2;
constexpr uint32_t kVNCUpdateCursorImage = 0x4;
constexpr uint32_t kVNCUpdateCursorPosition = 0x8;
constexpr uint32_t kVNCUpdateCursorState = 0x10;
constexpr uint32_t kVNCUpdateTypematicState = 0x20;
constexpr uint32_t kVNCUpdateLedState = 0x40;
constexpr uint32_t kVNCUpdateFbImageQuality = 0x800;
constexpr uint32_t kVNCUpdateScheduled = 0x1000;

/* Synchronous-mode bits. */
constexpr uint32_t kVNCSyncConfig = 1;
constexpr uint32_t kVNCSyncLegacyTransport = 2;
constexpr uint32_t kVNCSyncNoServerPush = 4;

/* Request states. */
constexpr uint32_t kVNCReqIdle = 0;
constexpr uint32_t kVNCReqNetStatsRequested = 1;
constexpr uint32_t kVNCReqNetStatsRunning = 2;
constexpr uint32_t kVNCReqCaptureTypeRequested = 3;
constexpr uint32_t kVNCReqCaptureTypeRunning = 4;
constexpr uint32_t kVNCReqMapRequested = 5;
constexpr uint32_t kVNCReqMapRunning = 6;
constexpr uint32_t kVNCReqAsyncEncode = 7;

constexpr uint32_t kVNCEncodeReadChannelSize = 0x200000;
constexpr uint32_t kVNCEncodeSideBufLimit = 8192;
constexpr uint32_t kVNCHistorySize = 64;
constexpr uint32_t kVNCTraceSize = 1024;
constexpr double kVNCBucketWindow = 4.0;

/* A ring of time stamps. */
struct VNCTimestampHistory {
   uint32_t next;
   double times[kVNCHistorySize];
};

/* A leaky bucket of bytes against a rate. */
struct VNCLeakyBucket {
   double window;
   double cap;
   double queued;
   double time;
};

struct VNCEncoder {
   /* Identity. */
   VNCLock *lock;
   uint64_t cnx;
   uint32_t kind;
   bool error;
   int32_t errorCode; /* the code that set error */

   /* Configuration. */
   VNCServerConfig config;
   VNCHostDynamicConfig dyn;
   char *desktopName;
   const void *keyboardMap;
   uint32_t updateCacheEntries;

   /* Protocol state. */
   uint64_t encodings; /* capability bits */
   uint32_t firstRectEncoding;
   bool qualityGiven;
   uint32_t serverCaps;
   uint64_t displayCaps;
   bool displayCapsSent;
   uint32_t clientCaps;
   uint64_t clientCaps64;
   uint64_t unifiedSet7;
   uint64_t topologyOptions;
   bool capsPending;
   uint32_t audioCodecKind;
   bool audioApplied;
   bool audioPaused;
   VNCEncodeAudio audio; /* the audio encoders and mixer state */
   bool videoPaused;

   /* Framebuffer. */
   uint32_t width;
   uint32_t height;
   uint16_t screenCount;
   VNCServerOSScreen screens[VNC_SERVEROS_MAX_SCREENS];
   bool firstTopology;
   bool streamInitialized;
   int32_t originX;
   int32_t originY;
   uint32_t updateFlags;
   VNCEncodeBuf buf;
   VNCEncodeBuf side;

   /* Keyboard and mouse. */
   uint32_t typematicA;
   uint32_t typematicB;
   uint32_t leds;
   bool ledsKnown;
   bool allowInput;
   uint8_t mouseA;
   uint8_t mouseB;
   uint16_t mouseC;
   bool mouseKnown;
   bool mouseModePending;

   /* Client input (vncEncodeInput.cpp). */
   double lastAbsTime;                        /* the last absolute client pointer event */
   double lastRelTime;                        /* the last relative one */
   VNCEncodeCursorPosHistory clientPositions; /* positions the client sent */
   VNCEncodeCursorPosHistory warpPositions;   /* warps sent, not yet echoed */
   bool relativeMode;                         /* absolute events become relative motion */
   bool deferredMove;
   bool regainPressed;
   double regainLastRelease; /* 0: none */

   /* Cursor (vncEncodeCursor.cpp). */
   MKSCursor *osCursor;         /* owned copy, or null */
   const MKSCursor *sendCursor; /* osCursor or the default; null: choose again */
   uint32_t sendWidth;          /* cropped size of sendCursor */
   uint32_t sendHeight;
   bool cursorVisible;
   bool cursorImageInvisible;
   int32_t cursorX;
   int32_t cursorY;
   bool warpPending;
   bool reflectTimerPending;
   double lastOSPositionTime;
   double lastReflectTime;
   bool warpDetectLogged; /* the detection state below was logged */
   bool warpDetectOn;
   double reflectDelay;
   uint64_t cursorCache[100];
   uint32_t cursorCacheCount;
   uint64_t cursorHash;
   bool cursorUseCachedPending;
   bool cursorStoreNewPending;
   uint64_t cursorAnnounced;
   bool cursorAnnouncedValid;
   int32_t cursorSeed;

   /* Reconnect token. */
   char *reconnectToken;
   uint16_t reconnectTokenLen;

   /* Reading and handshake. */
   VNCReadChannel *readChannel;
   uint8_t *readBuf;
   uint32_t readRoom;
   uint32_t readWanted;
   bool handshakeInProgress;
   uint32_t clientMajor;
   uint32_t clientMinor;
   uint8_t challenge[16];
   bool vncAuth;
   bool clientInitialized;
   bool clientRequestedUpdate;
   bool pixelFormatSet;
   uint32_t cacheCaps;
   uint16_t cacheEntries;
   uint32_t cacheSizeKB;
   uint32_t synchronous;

   /* Region encoding (vncEncodeAsync.h). */
   struct VNCEncodeAsyncState *async;
   int32_t captureType;
   bool forcedReset;
   const VNCServerOSMappedScreen *frame; /* the mapped frame being encoded, or null */
   /* The capture's screen sizes when the frame was mapped: the pixels hold no more. */
   uint32_t frameScreenCount;
   int32_t frameWidth[VNC_SERVEROS_MAX_SCREENS];
   int32_t frameHeight[VNC_SERVEROS_MAX_SCREENS];
   VNCBitmask **frameDirty;
   double frameTime;

   /* Counters. */
   uint64_t totalBytes;
   uint32_t sendsOutstanding;
   uint64_t updatesSent;
   uint32_t updatesOutstanding;
   uint64_t framesSent;
   uint64_t dirtyFramesSent;
   uint64_t fbChanges;
   uint32_t screenFrameCounts[VNC_SERVEROS_MAX_SCREENS];
   uint32_t screenChangeCounts[VNC_SERVEROS_MAX_SCREENS];

   /* Scheduler. */
   uint32_t reqState;
   uint32_t reqSeq;
   double created;
   double lastMapRequest;
   double mapRequestTime;
   double nextFrameTime;
   double firstPendingTime;
   double firstDamageTime;
   double unblockTime;
   double nextPossibleTime;
   double frameCredit;
   double throttle;
   double maxFPS;
   double socketQueueFPS;
   double clientRenderMaxFPS;
   double rttMaxFPS;
   uint16_t maxClientRefreshRate;
   double pidIntegral;
   double pidPrevError;
   double pidLastStep;
   double avgClientFrameTime;
   double avgStateChangeInterval;
   double lastStateChange;
   double networkDoneTime;
   double lastAckTime;
   double clientRenderTime;
   double bwEstimate;
   double rttEstimate;
   double rttMax;
   double effectiveBw;
   double lastNetStatsTime;
   double lastLargeNetChange;
   double prevBw;
   double prevRtt;
   VNCLeakyBucket bucket;
   VNCLeakyBucket screenBuckets[VNC_SERVEROS_MAX_SCREENS];
   double encAvg;
   double encMax;
   double mapAvg;
   double mapMax;
   double schedAvg;
   double schedMax;
   double avgFrameInterval;
   double sentBwAvg;
   double prevFrameTime;
   double lastDirtyFrame;
   bool schedTimerArmed;
   double schedTimerTime;
   bool blocked;
   char trace[kVNCTraceSize + 1];
   uint32_t traceIndex;
   char traceLast;
   double traceLastTime;
   VNCTimestampHistory frameHistory;
   VNCTimestampHistory dirtyHistory;
   VNCTimestampHistory fbChangeHistory;
   bool statsEnabled;
   uint32_t statsPrints;
   uint64_t framesAtLastStats;
   double lastStatsTime;
   bool codecFallback;

   VNCEncodeDelayQueue delay;
};

/* Object and pump. */
void VNCEncodeSend(VNCEncoder *encoder, void *buf, uint32_t len);
void VNCEncodeSendSmall(VNCEncoder *encoder, const void *bytes, uint32_t len);
void VNCEncodePump(VNCEncoder *encoder);
void VNCEncodeWriteUpdate(VNCEncoder *encoder, VNCEncodeBuf *main, VNCEncodeBuf *extra, bool dirty);
void VNCEncodeInitStream(VNCEncoder *encoder);
void VNCEncodeSetEncodings(VNCEncoder *encoder, const int32_t *encodings, uint32_t n);
void VNCEncodeSetTypematicInfo(VNCEncoder *encoder, uint32_t a, uint32_t b);
bool VNCEncodeHasCap(const VNCEncoder *encoder, uint32_t bit);
bool VNCEncodeServerPushSupported(const VNCEncoder *encoder);
void VNCEncodeHandleError(VNCEncoder *encoder, int32_t code);
bool VNCEncodeInteractiveMode(VNCEncoder *encoder, double now, double window);
void VNCEncodeSendReconnectToken(VNCEncoder *encoder);
void VNCEncodeSetHeartbeatPolling(VNCEncoder *encoder);
void VNCEncodeNoteFramebufferChangedInt(VNCEncoder *encoder, uint32_t screenMask);
double VNCTimestampHistory_CalculateRate(const VNCTimestampHistory *history, double now,
                                         double window);
void VNCTimestampHistoryAdd(VNCTimestampHistory *history, double time);
/* Width or height of a span: 0 when not positive, 0x7fffffff on overflow. */
uint32_t VNCEncodeSpan(int32_t low, int32_t high);
void VNCEncodeLog(const VNCEncoder *encoder, const char *fmt, ...) VLK_PRINTF(2, 3);
/* Appends a rect header and bodyLen reserved bytes to buf (one rect more); returns the body. */
uint8_t *VNCEncodePutRect(VNCEncodeBuf *buf, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                          int32_t encoding, uint32_t bodyLen);

/* Handshake and client messages. */
void VNCEncodeSendServerVersion(VNCEncoder *encoder);
void VNCEncodeReadFirstMessage(VNCEncoder *encoder);
void VNCEncodeReadNextMessage(VNCEncoder *encoder);
void VNCEncodeRecvCb(void *clientData, uint8_t *destination, uint32_t minimum, uint32_t room);
void VNCEncodeSendCapabilities(VNCEncoder *encoder);
void VNCEncodeSendMouseMode(VNCEncoder *encoder);
void VNCEncode_UpdateMultiAudio(VNCEncoder *encoder);
/* Audio: the hooks of a new encoder; the audio encoders re-made for the negotiated kind and
 * client capabilities (or removed while the client pauses audio); all removed. */
void VNCEncodeAudioAttach(VNCEncoder *encoder);
/* Bits of the client's 64-bit capability set the audio encoders follow. */
constexpr uint64_t kVNCAudioCaps64Bits = 1ull << 13 | 1ull << 16 | 1ull << 20 | 1ull << 23;
void VNCEncodeAudioRenegotiate(VNCEncoder *encoder);
void VNCEncodeAudioDetach(VNCEncoder *encoder);

/* Client input messages (the dispatcher hands each whole message with its length). */
void VNCEncodeRecvKeyEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvPointerEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKKeyEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKKeyEvent2(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKPointerEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKPointerEvent2(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKPointerEventList(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKTouchEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKPenEvent(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKKeyboardLEDState(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
void VNCEncodeRecvVLKKeyboardLocales(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
/* Whether the client's pointer is relative now (its last event was relative). */
bool VNCEncodeClientRelative(const VNCEncoder *encoder);
/* Hands an event to the server OS, or to the regain check without input control. */
void VNCEncodeHandleMouseEvent(VNCEncoder *encoder, VNCServerOSMouseEvent event);

/* Cursor: state, the pump's pseudo-rects and cache messages, the client's cache messages. */
void VNCEncodeCursor_Init(VNCEncoder *encoder);
void VNCEncodeCursor_Exit(VNCEncoder *encoder);
void VNCEncodeCursor_Update(VNCEncoder *encoder, VNCEncodeBuf *buf, VNCEncodeBuf *side);
void VNCEncodeCursor_ProcessMsg(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);
/* Whether the OS's last cursor move came within the reflection delay of client input. */
bool VNCEncodeCursorIsReflection(VNCEncoder *encoder);

/* Region encoding: the frame goes back to the connection manager (vncEncodeAsync.cpp). */
void VNCEncodeUnmapFrame(VNCEncoder *encoder);

/* Scheduler. */
uint32_t VNCEncodeNoteStateChange(VNCEncoder *encoder, uint32_t reasons);
void VNCEncodeDeferredStateChange(VNCEncoder *encoder, uint32_t reasons);
void VNCEncodeTriggerScheduleCallback(VNCEncoder *encoder, double time);
void VNCEncodeUpdateQueueEstimate(VNCEncoder *encoder, double bytes, double now);
void VNCEncodeUpdatePerHeadQueueEstimate(VNCEncoder *encoder, uint32_t screen, double bytes,
                                         double now);
void VNCEncodeNoteUpdate(VNCEncoder *encoder, uint32_t bytes, uint32_t rects, double now);
void VNCEncodeCalculateBandwidthCap(VNCEncoder *encoder);
void VNCEncodeNoteClientAck(VNCEncoder *encoder, bool clientTimes, double decode, double render);
void VNCEncodeSetSynchronous(VNCEncoder *encoder, uint32_t bits, bool set);
void VNCEncodeSchedulerDebug(VNCEncoder *encoder, const char *message, double now);
void VNCEncodeSchedulerInit(VNCEncoder *encoder, double now);
void VNCEncodeCheckEnableSchedulerStats(VNCEncoder *encoder);

/* Big-endian field access. */
inline void VNCEncodePut16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v >> 8);
   p[1] = static_cast<uint8_t>(v);
}
inline void VNCEncodePut32(uint8_t *p, uint32_t v)
{
   VNCEncodePut16(p, v >> 16);
   VNCEncodePut16(p + 2, v);
}
inline void VNCEncodePut64(uint8_t *p, uint64_t v)
{
   VNCEncodePut32(p, static_cast<uint32_t>(v >> 32));
   VNCEncodePut32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t VNCEncodeGet16(const uint8_t *p)
{
   return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t VNCEncodeGet32(const uint8_t *p)
{
   return static_cast<uint32_t>(VNCEncodeGet16(p)) << 16 | VNCEncodeGet16(p + 2);
}
inline uint64_t VNCEncodeGet64(const uint8_t *p)
{
   return static_cast<uint64_t>(VNCEncodeGet32(p)) << 32 | VNCEncodeGet32(p + 4);
}
