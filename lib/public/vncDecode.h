/*
 * VNCDecode: the client side of the remote-display protocol. A decoder answers the server's RFB
 * 3.8 handshake (None or VNC authentication), reads every server message from a byte stream that
 * its owner feeds it, rebuilds the screens in memory, hands video bitstreams, cursors, audio and
 * notifications to the owner through callbacks, and writes client messages (input, capabilities,
 * acknowledgements) back through the owner.
 *
 * The decoder does no I/O: `read` asks the owner to put bytes at a place, the owner reports them
 * with VNCDecode_CompleteRead; `write` hands over a heap buffer that the owner returns with
 * VNCDecode_CompleteWrite once sent. The owner serialises every call into one decoder; callbacks
 * run on the calling thread, inside the call that caused them.
 *
 * Results are VNCError numbers (vncError.h). The first failure is reported once through `error`;
 * afterwards the decoder reads nothing more and the owner frees it when it likes. Pixels are
 * 32-bit, blue in the lowest byte.
 */
#pragma once

#include "vlkBase.h"
#include "vncBitmask.h"
#include "vncProtocol.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCDecoder VNCDecoder;

/* Most layout entries (screens and windows) of a desktop. */
#define VNC_DECODE_MAX_SCREENS 16
/* Most audio streams. */
#define VNC_DECODE_MAX_AUDIO_STREAMS 8
/* Most keyboard locales of one list. */
#define VNC_DECODE_MAX_KEYBOARD_LOCALES 10
/* Most positions of one pointer list. */
#define VNC_DECODE_MAX_POINTER_LIST 32

/* One entry of a desktop layout. */
typedef struct VNCScreenRect {
   int32_t x;
   int32_t y;
   uint32_t width;
   uint32_t height;
   uint8_t hdr;          /* bit 0: high-dynamic-range content */
   uint32_t refreshRate; /* 9 bits on the wire */
   uint32_t dpi;         /* 12 bits on the wire */
   uint64_t windowId;    /* 0 for a screen, else an application window shown on its own */
} VNCScreenRect;

/* The desktop's pixel layout as `modeChange` gets it: always 32-bit true colour, 0x00RRGGBB. */
typedef struct MKSDisplayMode {
   uint32_t width;
   uint32_t height;
   uint32_t depth;        /* 24 */
   uint32_t bitsPerPixel; /* 32 */
   uint32_t bytesPerLine; /* width * 4 */
   uint32_t pixelKind;    /* 2 */
   uint32_t redMask;      /* 0xff0000 */
   uint32_t greenMask;    /* 0xff00 */
   uint32_t blueMask;     /* 0xff */
} MKSDisplayMode;

/*
 * Options, copied at creation; all default to zero. The comments say what a set option does; the
 * "server 0x..." conditions are bits of the server's capability word.
 */
typedef struct VNCDecoderOptions {
   bool waitForFrameComplete; /* stop reading after each update until VNCDecode_CompleteFrame */
   bool allowUnicodeKeys;     /* server 0x100: unicode key events */
   bool allowVLKKeys;         /* server 0x2: vendor key events */
   bool allowVLKPointer2;     /* server 0x4: the 19-byte vendor pointer event */
   bool allowVLKPointer;      /* server 0x1: the 24-byte vendor pointer event */
   bool allowVLKAck;          /* server 0x20: vendor update acknowledgements */
   bool allowClientStateAck;  /* server 0x8000000: client-state acknowledgements */
   bool allowHDR;
   bool clientCap100;
   bool noClientCap400000;
   bool allowKeyboardLED; /* server 0x1000000 */
   bool noClientCap2000;
   bool disableServerPush;
   bool assumeVLKInput; /* vendor key and pointer events from the start */
   bool discardFrames;
   bool allowH264;
   bool hevcOption19;
   bool hevcOption20;
   bool decoderCapOption21;
   bool av1DecoderCap;
   bool clientCapOption24;
   bool disabledEncodings[VNC_CAP_COUNT]; /* by capability bit: not advertised, refused */
   bool swapRedBlue;
   uint32_t updateCacheKiB;            /* budget of the update cache and the shared block cache */
   uint32_t updateCacheMaxSlots;       /* 0 counts as 1, above 512 as 512 */
   bool allowSessionCloseNotification; /* server 0x20000 */
   bool clipboardElsewhere;            /* server 0x40000: VNCDecode_SendSelection sends nothing */
   bool clientCap20000;
   bool disableScheduling;
   bool noFrameQueueing;
   uint32_t audioTargetMinMs;
   uint32_t audioTargetMaxMs;
   uint32_t videoTargetOffsetMs;
   uint32_t interactiveWindowMs;
   bool disableInteractive;
   bool forceLowLatency;
   bool noH264Multimon;
   bool allowH264YUV444;
   bool decoderCap4000;
   bool clientCap800000;
   bool allowHEVC;
   bool allowHEVC444;
   bool hevcHDR444;
   bool hevcAny;
   bool allowAV1;
   bool allowAV1YUV444;
   bool decoderCap1;
   bool allowFlarnCodec;
   uint32_t flarnMaxProtocolVersion;
   uint32_t flarnSliceCapsMask; /* slice-capability bits withheld */
   uint32_t logVerbosity;
   uint32_t maxStatLogs;
   uint32_t lowLatencyCursorMs;
   uint32_t mouseCoalescingMs;
   bool allowCursorWarp;
   bool allowPen;
   bool decoderCap42000;
   bool allowAudioVolumeForward;
   bool asyncFlarnDecode;
   double poolCpuRatio;
   int32_t poolMinThreads;
   int32_t poolMaxThreads;
   int32_t poolFixedThreads;
   bool allowDynamicAudio;
   bool allowExplicitColorParams;
   bool decoderCap80000;
   bool decoderCap200000;
   bool allowFlarnDynamicSlices;
   bool allowFlarnSlices;
   bool lowLatencyAudio;
   bool noAutoCatchup;
   double catchupSoftDuration;
   uint32_t catchupDecimateInterval;
   double catchupQuietVolume;
   double catchupResampleRatio;
   int32_t catchupResampleQuality;
   double catchupLookbackWindow;
   uint32_t catchupSoftState;
   uint32_t catchupAggressiveState;
} VNCDecoderOptions;

/*
 * Callbacks, copied at creation. `read` and `error` are required; an absent slot drops its event.
 * Each gets the user data of VNCDecode_Start first unless its comment says otherwise; pointers
 * handed to a callback are valid only during the call.
 */
typedef struct VNCDecoderCallbacks {
   /* Put at least `needed` bytes (any number for 0, at most `room`) at `buffer`, later reported by
    * VNCDecode_CompleteRead. Only the latest request is valid. */
   void (*read)(void *userData, uint8_t *buffer, uint32_t needed, uint32_t room);
   /* As `read`, for the separate audio channel (VNCDecode_CompleteReadAudio). */
   void (*audioRead)(void *userData, uint8_t *buffer, uint32_t needed, uint32_t room);
   /* Send `length` bytes; the buffer is the owner's until VNCDecode_CompleteWrite. Without this
    * slot client messages are dropped. */
   void (*write)(void *userData, uint8_t *buffer, uint32_t length);
   /* The decoder has failed with `code`. */
   void (*error)(void *userData, int32_t code);
   /* The desktop layout changed; `framebuffer` holds the whole desktop (single-buffer layout). */
   void (*modeChange)(void *userData, const MKSDisplayMode *mode, VNCScreenRect *screens,
                      uint16_t count, uint8_t *framebuffer);
   /* Replaces modeChange when present. */
   void (*screensChanged)(void *userData, VNCScreenRect *screens, uint32_t count);
   /* A screen's pixels now live at buffer, pitch bytes per row. */
   void (*screenBuffer)(void *userData, uint32_t screen, uint8_t *buffer, uint32_t pitch);
   /* The server initialisation message. */
   void (*serverInit)(void *userData, const uint8_t *message, uint32_t length);
   void *unused8;
   void (*cursorPosition)(void *userData, uint16_t x, uint16_t y);
   void (*cursorWarp)(void *userData, uint16_t x, uint16_t y);
   /* The cursor shape; null hides it. The decoder keeps the record. */
   void (*cursorDefine)(void *userData, MKSCursor *cursor);
   void (*cursorVisible)(void *userData, bool visible);
   void (*cursorState)(void *userData, bool state);
   void (*mouseMode)(void *userData, uint16_t mode, uint8_t a, uint8_t b);
   void (*typematic)(void *userData, uint32_t a, uint32_t b);
   void (*serverCutText)(void *userData, const uint8_t *text, uint32_t length);
   void (*ledState)(void *userData, uint32_t state);
   void (*pauseAudio)(void *userData);
   /* 16-bit PCM; `ceiling` and `expectedQueue` (seconds) are non-zero when the scheduler passes
    * it on. */
   void (*audioData)(void *userData, const uint8_t *pcm, uint32_t length, uint32_t rate,
                     uint32_t bits, uint32_t word, uint32_t channels, uint32_t codecWord,
                     uint64_t stampUs, double ceiling, double expectedQueue);
   void (*audioDataMulti)(void *userData, uint32_t stream, const uint8_t *pcm, uint32_t length,
                          uint32_t rate, uint32_t bits, uint32_t word, uint32_t channels,
                          uint32_t codecWord, uint64_t stampUs);
   void (*audioRefill)(void *userData);
   void (*audioMixer)(void *userData, uint32_t type, uint32_t channel, uint32_t data,
                      uint32_t data2);
   void (*audioMixerMulti)(void *userData, uint32_t stream, uint32_t type, uint32_t channel,
                           uint32_t data, uint32_t data2);
   void (*frameStamp)(void *userData, uint64_t stamp);
   /* Pixels of this rectangle (desktop coordinates) changed. */
   void (*updateRect)(void *userData, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
   /* The changed 16-pixel blocks of a screen; replaces updateRect when present. */
   void (*updateMask)(void *userData, uint32_t screen, VNCBitmask *mask);
   /* Called with the decoder; answers nanoseconds added to the render-finished time. */
   uint64_t (*renderTime)(VNCDecoder *decoder, uint64_t updateStartNs, void *userData);
   void (*h264Data)(void *userData, const uint8_t *data, uint32_t length, uint16_t stream,
                    uint32_t yuv444);
   void (*hevcData)(void *userData, const uint8_t *data, uint32_t length, uint16_t stream,
                    uint32_t yuv444);
   void (*av1Data)(void *userData, const uint8_t *data, uint32_t length, uint16_t stream,
                   uint32_t yuv444);
   /* A video stream restarts over `area`; VNC_ERR_INVALID_RECT skips its payload, any other
    * failure fails the decoder. */
   int32_t (*h264Reset)(void *userData, uint16_t stream, const VNCScreenRect *area);
   int32_t (*hevcReset)(void *userData, uint16_t stream, const VNCScreenRect *area);
   int32_t (*av1Reset)(void *userData, uint16_t stream, const VNCScreenRect *area);
   void (*sessionCloseNotification)(void *userData, uint32_t reason);
   void (*touchSupport)(void *userData, bool supported);
   void (*penSupport)(void *userData, bool supported);
   void (*dynamicAudioSupport)(void *userData, bool supported);
   void (*keyboardLEDSupport)(void *userData, bool supported);
   /* Answers whether VNCDecode_NotifyPoll will now be called every periodUs. */
   bool (*startPolling)(void *userData, uint32_t periodUs);
   void (*stopPolling)(void *userData, double idleSeconds, double now);
   void (*heartbeat)(void *userData, uint16_t value);
   /* Audio frames queued in the output device and the device queue's size. */
   void (*audioQueueState)(void *userData, uint32_t *queued, uint32_t *size);
   void (*videoStreamEnd)(void *userData, uint16_t stream, uint32_t yuv444);
   void (*dataMessage)(void *userData, uint32_t tag, const uint8_t *data, uint32_t length);
   /* Pixels of this layout entry (or codec region) are about to be decoded by the decoder. */
   void (*beginSoftwareDecode)(void *userData, uint32_t entry, uint32_t flag);
   /* Called with the region's decoding context: the owner decodes the region's payload. */
   void (*flarnDecode)(void *regionContext, uint32_t region, const uint8_t *payload,
                       uint32_t length);
   void (*windowUpdated)(void *userData, uint64_t windowId, uint8_t *buffer, uint32_t pitch,
                         uint32_t flag);
   void (*windowStatus)(void *userData, uint64_t windowId, uint32_t kind, uint32_t value);
   void (*windowRequestCaps)(VNCDecoder *decoder, uint64_t caps);
   void (*windowGeometry)(void *userData, uint64_t windowId, uint32_t a, uint32_t b);
   void (*serverCapsDone)(VNCDecoder *decoder);
} VNCDecoderCallbacks;

/* A pointer event; buttons bit 0 left, bit 1 right, bit 2 middle. */
typedef struct VNCMouseEvent {
   uint8_t absolute;
   int32_t x;
   int32_t y;
   int32_t buttons;
   int8_t wheel;
   int8_t horizontalWheel;
} VNCMouseEvent;

/* Up to 32 positions sent in one message. */
typedef struct VNCMouseEventList {
   struct {
      int32_t x;
      int32_t y;
   } points[VNC_DECODE_MAX_POINTER_LIST];
   uint32_t count;
   uint8_t final;
} VNCMouseEventList;

/* A touch contact; the server interprets the fields (flags bit 1: contact). */
typedef struct VNCTouchPoint {
   uint32_t id;
   uint32_t x;
   uint32_t y;
   uint16_t flags;
   uint32_t extra; /* sent in little-endian order */
} VNCTouchPoint;

typedef struct VNCTouchEvent {
   uint32_t count;
   const VNCTouchPoint *points;
} VNCTouchEvent;

/* A pen sample; the server interprets the fields. */
typedef struct VNCPenPacket {
   uint32_t id;
   uint32_t flags;
   uint8_t kind;
   uint32_t x;
   uint32_t y;
   uint32_t pressure;
   uint16_t rotation;
   uint16_t tiltX;
   uint16_t tiltY;
   uint32_t extra1;
   uint32_t extra2;
} VNCPenPacket;

typedef struct VNCPenEvents {
   uint32_t value;
   uint8_t count;
   const VNCPenPacket *packets;
} VNCPenEvents;

/* An audio output device: a NUL-terminated name, the device id string at byte 128. */
typedef struct VNCAudioOutDevice {
   char name[128];
   char id[128];
   uint8_t reserved[4];
} VNCAudioOutDevice;

typedef struct VNCKeyboardLocaleList {
   uint32_t count; /* at most VNC_DECODE_MAX_KEYBOARD_LOCALES */
   struct {
      uint16_t a;
      uint16_t b;
   } locales[VNC_DECODE_MAX_KEYBOARD_LOCALES];
} VNCKeyboardLocaleList;

/* What VNCDecode_QuerySchedulerState reports; times in seconds. */
typedef struct VNCDecodeSchedulerState {
   uint8_t audioPaused;
   uint8_t audioActive;
   uint8_t pollingEnabled;
   uint8_t interactive;
   uint8_t lowLatencyMode;
   double deviceQueue;
   double queueAverage;
   double deviceQueueSize;
   double queueMax;
   double queueMin;
   double corkedAudio;
   double audioTarget;
   double currentMaxTarget;
   double minTarget;
   double maxTarget;
   double videoTargetOffset;
   double lateness;
   double clockOffset;
   uint32_t queuedFrames;
   uint32_t timedFrames;
   double renderAverage;
   double videoTarget;
   uint32_t catchupState;
   double catchupTarget;
   double catchupTrigger;
   double filteredMinQueue;
   uint32_t decimateInterval;
   double quietVolume;
   int32_t resampleQuality;
   double resampleRatio;
   double lookbackWindow;
   double softDuration;
   uint32_t softState;
   uint32_t aggressiveState;
   uint8_t autoCatchupDisabled;
} VNCDecodeSchedulerState;

/* ---- Life cycle ---- */

/* A new decoder with copies of the options and callbacks; cannot fail. */
VLK_EXPORT void VNCDecode_CreateDecoder(const VNCDecoderOptions *options,
                                        const VNCDecoderCallbacks *callbacks, VNCDecoder **out);
/*
 * Starts reading: keeps userData and a copy of password (may be null) and asks for the server's
 * first bytes. Without `read` or `error` the process stops.
 */
VLK_EXPORT void VNCDecode_Start(VNCDecoder *decoder, void *userData, const char *password);
/* The owner put `bytes` more bytes where the latest `read` pointed; runs the parsers. */
VLK_EXPORT void VNCDecode_CompleteRead(VNCDecoder *decoder, uint32_t bytes);
/* The same for the separate audio channel (two names for one operation). */
VLK_EXPORT void VNCDecode_CompleteReadAudio(VNCDecoder *decoder, uint32_t bytes);
VLK_EXPORT void VNCDecode_CompleteAudioRead(VNCDecoder *decoder, uint32_t bytes);
/* Frees a buffer that `write` handed over. */
VLK_EXPORT void VNCDecode_CompleteWrite(VNCDecoder *decoder, void *buffer);
/* With waitForFrameComplete: the owner is done with the last update; reading goes on. */
VLK_EXPORT void VNCDecode_CompleteFrame(VNCDecoder *decoder);
/* Frees everything; null is ignored. */
VLK_EXPORT void VNCDecode_FreeDecoder(VNCDecoder *decoder);
/* The decoder's id (log lines begin with "VNCDECODE <id> "). */
VLK_EXPORT uint32_t VNCDecode_GetID(const VNCDecoder *decoder);
/* The first failure, or VNC_SUCCESS. */
VLK_EXPORT int32_t VNCDecode_GetStatus(const VNCDecoder *decoder);

/* ---- Video ---- */

/* Video may be used again (after VNCDecode_DisableH264); the capabilities are sent again. */
VLK_EXPORT void VNCDecode_ResetH264HEVC(VNCDecoder *decoder);
/* Stops video for the current resolution; the encoding list and capabilities are sent again. */
VLK_EXPORT void VNCDecode_DisableH264(VNCDecoder *decoder);

/* ---- Client messages; each sends nothing when the server has not agreed to its feature ---- */

/* A key by virtual scan code (PC set 1, 0xE0 keys as 0x100 + code). */
VLK_EXPORT void VNCDecode_SendKeyEvent(VNCDecoder *decoder, uint16_t scanCode, uint8_t down);
VLK_EXPORT void VNCDecode_SendUnicodeKeyEvent(VNCDecoder *decoder, uint32_t codePoint,
                                              uint8_t down);
VLK_EXPORT void VNCDecode_SendMouseEvent(VNCDecoder *decoder, const VNCMouseEvent *event);
VLK_EXPORT void VNCDecode_SendMouseEventList(VNCDecoder *decoder, const VNCMouseEventList *list);
VLK_EXPORT void VNCDecode_SendTouchEvent(VNCDecoder *decoder, const VNCTouchEvent *event);
VLK_EXPORT void VNCDecode_SendPenEvents(VNCDecoder *decoder, const VNCPenEvents *events);
/* Sent now, or kept and sent when the server's capabilities allow it. */
VLK_EXPORT void VNCDecode_SendResolutionRequest(VNCDecoder *decoder, uint16_t count,
                                                const VNCScreenRect *screens);
/* False when the server or the owner cannot track windows; true otherwise. */
VLK_EXPORT bool VNCDecode_SendWindowRequest(VNCDecoder *decoder, uint64_t windowId, uint32_t value1,
                                            const uint64_t *ids, const uint32_t *values,
                                            uint32_t count, uint32_t value2, uint32_t value3);
VLK_EXPORT void VNCDecode_DoGrab(VNCDecoder *decoder, int32_t x, int32_t y);
VLK_EXPORT void VNCDecode_DoUngrab(VNCDecoder *decoder);
VLK_EXPORT void VNCDecode_SendSelection(VNCDecoder *decoder, const void *text, uint32_t length);
VLK_EXPORT void VNCDecode_SendSessionCloseRequestToServer(VNCDecoder *decoder, uint32_t reason);
VLK_EXPORT void VNCDecode_SendAudioRequest(VNCDecoder *decoder, bool enable);
VLK_EXPORT void VNCDecode_SendVideoRequest(VNCDecoder *decoder, bool enable);
VLK_EXPORT void VNCDecode_SendKeyboardLEDState(VNCDecoder *decoder, uint8_t a, uint8_t b,
                                               uint8_t c);
VLK_EXPORT void VNCDecode_SendAudioOutDevicesRequest(VNCDecoder *decoder, uint16_t count,
                                                     const VNCAudioOutDevice *devices);
/* Records whether video is buffered without audio and tells the server (decoder caps). */
VLK_EXPORT void VNCDecode_SetBufferWithoutAudio(VNCDecoder *decoder, bool withoutAudio);
/* Copies the list (count at most 10); it is sent when the server asks for locales. */
VLK_EXPORT void VNCDecode_SetKeyboardLocaleList(VNCDecoder *decoder,
                                                const VNCKeyboardLocaleList *list);

/*
 * ---- The decode scheduler (exists once the server's capabilities arrived, scheduling is not
 * disabled and the owner gives audioQueueState, startPolling and stopPolling); each call does
 * nothing without it ----
 */

/* The owner's periodic poll (the period asked by startPolling). */
VLK_EXPORT void VNCDecode_NotifyPoll(VNCDecoder *decoder);
VLK_EXPORT void VNCDecode_DisableSchedulerAudio(VNCDecoder *decoder);
VLK_EXPORT void VNCDecode_EnableSchedulerAudio(VNCDecoder *decoder);
/* Holds audio back for the given seconds. */
VLK_EXPORT void VNCDecode_SchedulerCork(VNCDecoder *decoder, double seconds);
/* Catch-up settings, stored as given; the two state setters ignore 0. */
VLK_EXPORT void VNCDecode_SchedulerSetCatchupAutoEnabled(VNCDecoder *decoder, bool enabled);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupState(VNCDecoder *decoder, uint32_t state);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupQuietVolume(VNCDecoder *decoder, double volume);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupDecimateInterval(VNCDecoder *decoder,
                                                              uint32_t interval);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupResampleQuality(VNCDecoder *decoder, int32_t quality);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupResampleRatio(VNCDecoder *decoder, double ratio);
/* Also restarts the minimum filter over the device queue. */
VLK_EXPORT void VNCDecode_SchedulerSetCatchupLookbackWindow(VNCDecoder *decoder, double seconds);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupSoftDuration(VNCDecoder *decoder, double seconds);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupSoftState(VNCDecoder *decoder, uint32_t state);
VLK_EXPORT void VNCDecode_SchedulerSetCatchupAggressiveState(VNCDecoder *decoder, uint32_t state);
/* False without a scheduler. */
VLK_EXPORT bool VNCDecode_QuerySchedulerState(const VNCDecoder *decoder,
                                              VNCDecodeSchedulerState *state);

/*
 * Toggles the telemetry of every codec region and reports each region's layout entry as changed,
 * then calls renderTime with 0.
 */
VLK_EXPORT void VNCDecodeRegions_ToggleTelemetry(VNCDecoder *decoder);

/* ---- What the server agreed to ---- */

VLK_EXPORT bool VNCDecode_IsSessionCloseRequestSupported(const VNCDecoder *decoder);
VLK_EXPORT bool VNCDecode_IsHDRSupported(const VNCDecoder *decoder);
VLK_EXPORT bool VNCDecode_IsCursorCoalescingSupported(const VNCDecoder *decoder);
VLK_EXPORT bool VNCDecode_SupportsKeyboardLEDRequest(const VNCDecoder *decoder);
/* These three answer false for a null decoder. */
VLK_EXPORT bool VNCDecode_IsDynamicAudioOutEnabled(const VNCDecoder *decoder);
VLK_EXPORT bool VNCDecode_IsAudioVolumeLevelForwardEnabled(const VNCDecoder *decoder);
VLK_EXPORT bool VNCDecode_IsExplicitColorParamsEnabled(const VNCDecoder *decoder);

VLK_EXTERN_C_END
