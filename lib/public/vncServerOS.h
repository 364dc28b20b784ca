/*
 * VNCServerOS: the method table through which the connection manager drives a screen source (the
 * X11 back end on Linux), the records it exchanges with the source, and the notification bits the
 * source posts back.
 *
 * A source never calls the manager directly: it queues staticConfig.notifyCb on the runtime poll
 * loop with a notification mask as the callback's client data, so the manager's handling runs on
 * the poll thread with none of the source's locks held. Slots run on the poll thread, on the
 * host's thread (Init, Exit, SetTopology, CheckAudioReady) and on the encoders' pool threads
 * (MapScreen, UnmapScreen); each source serialises them itself.
 */
#pragma once

#include "vncBitmask.h"
#include "vncProtocol.h"

#include <stdbool.h>
#include <stdint.h>

VLK_EXTERN_C_BEGIN

/* Notification bits: one 32-bit mask per notification. */
#define VNC_SERVEROS_SCREENS_DIRTY 0x0000FFFFu /* bit i: screen i has new damage */
#define VNC_SERVEROS_TOPOLOGY_CHANGED 0x00010000u
#define VNC_SERVEROS_CURSOR_POSITION 0x00020000u
#define VNC_SERVEROS_CURSOR_VISIBILITY 0x00040000u
#define VNC_SERVEROS_CURSOR_SHAPE 0x00080000u
#define VNC_SERVEROS_MOUSE_CAPS 0x00100000u
#define VNC_SERVEROS_LED_STATE 0x00200000u
#define VNC_SERVEROS_CAPTURE_FINISHED 0x00400000u
#define VNC_SERVEROS_CAPTURE_TYPE_ONE 0x00800000u /* the other bits concern capture type 1 */
#define VNC_SERVEROS_USER_LOGOUT 0x01000000u
#define VNC_SERVEROS_OS_RESTART 0x02000000u
#define VNC_SERVEROS_WIN32_WTSSESSION_ACTIVE 0x04000000u
#define VNC_SERVEROS_SESSION_EVENT 0x08000000u
#define VNC_SERVEROS_RESET_CAPTURE 0x10000000u
#define VNC_SERVEROS_APPLY_AUDIO_OUTPUTS 0x20000000u
#define VNC_SERVEROS_REINIT_AUDIO_OUTPUTS 0x40000000u

/* Capture-capability word bits (one word per screen). */
#define VNC_SERVEROS_CAPS_CAPTURE_MEMORY 0x1u /* capture type 0 */
#define VNC_SERVEROS_CAPS_CAPTURE_GPU 0x2u    /* capture type 1 */
#define VNC_SERVEROS_CAPS_MIXED 0x4u          /* both types at once on different screens */

#define VNC_SERVEROS_MAX_SCREENS 16
#define VNC_SERVEROS_CONFIG_WORDS 50

typedef enum VNCServerOSCaptureType {
   VNC_SERVEROS_CAPTURE_MEMORY = 0, /* X damage, pixels in memory buffers */
   VNC_SERVEROS_CAPTURE_GPU = 1,    /* frames captured into GL textures */
} VNCServerOSCaptureType;

/* One screen of a topology or layout; 40 bytes. */
typedef struct VNCServerOSScreen {
   int32_t left;
   int32_t top;
   int32_t right;
   int32_t bottom;
   uint8_t hdr;
   uint32_t refreshRate;
   uint32_t dpi;
   uint64_t windowId; /* 0 = a screen, else a tracked window */
} VNCServerOSScreen;

/* A window event handed to staticConfig.notifyEventCb, which frees it (free). */
typedef struct VNCServerOSWindowEvent {
   int32_t kind;
   void *value;
   int32_t x;
   int32_t y;
} VNCServerOSWindowEvent;

/* Takes the notification mask as its client data: (void *)(uintptr_t)mask. */
typedef void (*VNCServerOSNotifyFn)(void *mask);
typedef void (*VNCServerOSNotifyEventFn)(VNCServerOSWindowEvent *event);
/* The host's fatal-error callback; its result is ignored. */
typedef void (*VNCServerOSFatalFn)(void);

/* Given once, at init. */
typedef struct VNCServerOSStaticConfig {
   VNCServerOSNotifyFn notifyCb;
   VNCServerOSNotifyEventFn notifyEventCb;
   VNCServerOSFatalFn fatalCb; /* null: an X I/O error ends the process with status 255 */
} VNCServerOSStaticConfig;

/* 50 words, given at init and again through slot SetConfig. */
typedef struct VNCServerOSConfig {
   union {
      uint64_t words[VNC_SERVEROS_CONFIG_WORDS];
      struct {
         double maxFPS; /* frame-rate limit: notification pacing, GPU sampling period */
         /* 1: maps hand out the capture before, and a capture waits for every map's release */
         uint8_t previousFrames;
         uint8_t reserved9[3];
         uint8_t pointerEventSelect; /* which XInput 2 event follows the pointer */
      };
   };
} VNCServerOSConfig;

/* What MapScreen gives an encoder for one screen; owned by the manager. */
typedef struct VNCServerOSMappedScreen {
   void *pixels;            /* type 0: the front buffer; type 1: points at the GL texture name */
   uint32_t strideOrTarget; /* type 0: bytes per row; type 1: the GL texture target */
   void *glContext;         /* type 1: a GL context sharing the texture, one reference; else null */
   double timestamp;        /* seconds of the capture the pixels come from */
   int32_t last;            /* -1 */
   /* type 0: the picture of capture number sequence - 1, whole, same stride, unchanged until
      the unmap; or null (a capture running, or the last capture changed nothing) */
   const void *previous;
   /* type 0: the captures that changed this screen, the one of these pixels included (one that
      changed nothing keeps the number of the picture it left); or 0 */
   uint64_t sequence;
} VNCServerOSMappedScreen;

/* A pointer event for InjectMouseEvent: 19 bytes, packed, host order. */
typedef struct __attribute__((packed)) VNCServerOSMouseEvent {
   uint32_t unused;
   uint8_t absolute; /* 1: x, y are a position; 0: a relative motion */
   int32_t x;
   int32_t y;
   uint32_t buttons; /* bit 0 left, bit 1 right, bit 2 middle, bits 3..15 further buttons */
   int8_t wheel;     /* > 0 up */
   int8_t tiltWheel; /* > 0 right */
} VNCServerOSMouseEvent;

/* One keyboard locale pair of a client's locale message. */
typedef struct VNCServerOSLocale {
   uint16_t first;
   uint16_t second;
} VNCServerOSLocale;

/* The 46 slots, in this order. Slot 45 may be null; the manager calls it only when set. */
typedef struct VNCServerOS {
   void (*SetConfig)(const VNCServerOSConfig *config);
   /* caps: room for *count words in, one word per screen out; *count: room in, screens out. */
   void (*GetCaptureCaps)(uint32_t *caps, uint32_t *count);
   void (*GetDisplayCaps)(uint32_t *flags);
   bool (*Subscribe)(VNCServerOSCaptureType type, const uint32_t *perScreenValues,
                     int32_t *pipelined);
   void (*Unsubscribe)(VNCServerOSCaptureType type);
   void (*PrimaryConnectionCreated)(const VNCServerOSScreen *screens, uint32_t count);
   void (*LastConnectionDestroyed)(void);
   void (*EncoderCreated)(void);
   void (*EncoderDestroyed)(void);
   void (*Exit)(void);
   bool (*SyncTopology)(void);
   /* *count: room in (at least 16), screens out; words (optional): one per screen. */
   void (*GetTopology)(uint32_t *count, VNCServerOSScreen *screens, uint32_t *words);
   void (*RequestCapture)(VNCServerOSCaptureType type);
   void (*MapScreen)(VNCServerOSCaptureType type, uint32_t screen, VNCBitmask *dirty,
                     VNCServerOSMappedScreen *mapped);
   void (*UnmapScreen)(VNCServerOSCaptureType type, uint32_t screen);
   void (*Reserved15)(void *ignored, uint32_t *out);
   void (*InjectMouseEvent)(const VNCServerOSMouseEvent *event);
   void (*InjectKeyboardEvent)(uint32_t keyType, uint32_t value, bool down);
   bool (*IsKeyTypeSupported)(uint32_t keyType);
   void (*GetKeyboardLEDState)(uint32_t *leds);
   void (*SetKeyboardLEDState)(uint32_t leds);
   void (*SetKeyboardLocaleList)(const VNCServerOSLocale *locales, uint32_t count);
   void (*GetMouseCaps)(uint32_t *a, uint32_t *b, uint32_t *c);
   void (*ProcessTouchData)(const void *touchData);
   bool (*IsTouchSupported)(void);
   /* Frees the cursor in *cursor and stores a deep copy of the current one (null for none). */
   void (*GetCursor)(MKSCursor **cursor);
   void (*GetCursorPosition)(int32_t *x, int32_t *y);
   void (*GetCursorVisibility)(uint8_t *visible);
   bool (*SetTopology)(const VNCServerOSScreen *screens, uint32_t count);
   void (*HandleSessionActive)(void);
   bool (*CheckAudioReady)(void);
   void (*Reserved31)(void);
   void (*ProcessPenData)(const void *penData);
   bool (*IsPenInjectionSupported)(void);
   void (*SessionEvent)(void);
   void (*SetAudioOutputs)(const void *devices, uint32_t count);
   void (*ApplyAudioOutputs)(void);
   void (*GetAudioOutputs)(void *devices, uint32_t *count);
   bool (*SupportsAudioOutputs)(void);
   bool (*SupportsAudioMixerScale)(void);
   bool (*GetAudioChannelVolume)(uint32_t device, uint32_t channel, double *volume);
   bool (*GetAudioMute)(uint32_t device, bool *mute);
   bool (*GetDisplayInfo)(void *records);
   void (*GetMonitorInfo)(void *records, uint32_t *count);
   void (*TraceEvent)(const char *name, uint32_t level, uint32_t categoryMask, const char *argName,
                      int64_t value);
   void (*trackWindowForCapture)(void *window);
} VNCServerOS;

/*
 * Fills os with the X11 back end, connects to the X server ("mks.x.displayStringOverride", else
 * the environment's display) and starts its "vnc-x11" thread; returns once the thread runs. A
 * missing display or a missing XDamage, XFixes or XTest extension ends the process. The records
 * are copied. Slot Exit undoes it.
 */
VLK_EXPORT void VNCServerOS_Init(const VNCServerOSStaticConfig *staticConfig,
                                 const VNCServerOSConfig *config, VNCServerOS *os);

VLK_EXTERN_C_END
