/*
 * The X11 back end's state and the operations its files share. One instance for the process,
 * `vncServerLinux`, zeroed at VNCServerOS_Init and again at Exit.
 *
 * Every field is read and written with the back-end lock held (the recursive lock "vncServerOS"),
 * except the socket descriptors (fixed between init and exit) and what the NvFBC session records
 * keep for themselves. The main X display is used only by the thread that holds the lock, and by
 * the "vnc-x11" thread while it runs a capture job or a blocking round trip with the lock
 * released; Xlib is initialised for threads.
 */
#pragma once

#include "vncServerOS.h"

#include "userlock.h"
#include "vncRect.h"
#include "vncRectQueue.h"
#include "vthread.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct VNCServerLinuxNvFBC;

constexpr uint32_t kVNCServerLinuxMaxScreens = VNC_SERVEROS_MAX_SCREENS;
constexpr int32_t kVNCServerLinuxBlockSize = 16;
/* How many notifications a pass holds back before it posts them early. */
constexpr uint32_t kVNCServerLinuxHeldNotes = 8;
/* An idle desktop's back buffers are given back after this many seconds without a capture. */
constexpr double kVNCServerLinuxBackReleaseSeconds = 10.0;

/* One captured screen. */
struct VNCServerLinuxScreen {
   Rect rect;                 /* root coordinates, the layout moved to start at (0, 0) */
   uint8_t *front;            /* what encoders read */
   uint8_t *back;             /* what the next capture writes */
   int32_t stride;            /* width x 4 */
   VNCBitmask *lastCapture;   /* blocks changed by the previous capture */
   VNCBitmask *damage;        /* blocks damaged since the last capture began */
   VNCBitmask *dirtySinceMap; /* blocks changed by captures since the last mapping */
};

/* What a capture works on with the lock released. */
struct VNCServerLinuxCaptureJob {
   Display *display;
   Window root;
   Visual *visual;
   int depth;
   bool doubleBuffer;
   size_t scratchSize;
   XShmSegmentInfo shm;
   uint32_t numScreens;
   VNCServerLinuxScreen screens[kVNCServerLinuxMaxScreens];
};

struct VNCServerLinuxState {
   VNCServerOSStaticConfig staticConfig;
   VNCServerOSConfig config;

   MXUserRecLock *lock;
   MXUserCondVar *cond;
   MXUserEvent *initEvent;

   /* The X connection. */
   Display *display;
   int screenNum;
   Window root;
   int damageEventBase, damageErrorBase;
   int fixesEventBase, fixesErrorBase;
   int xiOpcode, xiEventBase, xiErrorBase;
   int xtestMajor, xtestMinor;
   int randrEventBase; /* 0 without RandR */
   Damage damage;

   /* Thread control. */
   VThreadID thread;
   bool running;
   bool exitRequested;
   bool captureRequested;
   bool captureWanted;
   bool captureRunning; /* a job is out with the lock released */
   int wakeFds[2];      /* [0] the thread polls, [1] everyone writes */

   /* Cursor and keyboard state. */
   MKSCursor *cursor;
   uint8_t cursorVisible;
   int32_t cursorX, cursorY;
   uint32_t leds;
   bool pointerMoved;
   bool ledWarningGiven;

   /* Pacing of dirty notifications. */
   double captureStart;
   double lastFrameTime;
   double nextNotify;
   double lastTick;
   uint32_t inFlight;
   uint32_t deferred;
   uint32_t newDirty; /* dirty bits of the current pass of X events */
   /* Notifications held, in order, until the pass releases the lock (while holdNotes is set). */
   bool holdNotes;
   uint32_t numHeld;
   uint32_t heldNotes[kVNCServerLinuxHeldNotes];
   bool damageSubtractPending;
   bool deferring;

   /* Options read at init. */
   char *displayName;
   bool noSHM;
   bool printXError;
   bool disableResizeWhenScreenLocked;
   int32_t initialClippedWidth, initialClippedHeight;
   bool panicOnTopologyFail;
   bool checkPulseAudio;
   bool useUInputButtonMapping;
   bool useXExtButtonMapping;
   bool useUInputRelativeMotion;

   bool nvfbcLoaded;

   /* Screens and capture. */
   bool shmAvailable;
   uint32_t numScreens;
   VNCServerLinuxScreen screens[kVNCServerLinuxMaxScreens];
   Rect bounds;
   int32_t totalWidth, totalHeight;
   XShmSegmentInfo shm; /* shmid -1 and shmaddr null when none */
   size_t scratchSize;
   bool doubleBuffer;
   bool everSubscribed;
   bool subscribed;
   VNCServerOSCaptureType subscribedType;
   int32_t mapsTaken;       /* of the front buffers, whose previous frames are the backs */
   int32_t mapsOutstanding; /* of the back buffers, taken before the last capture */
   /* Per screen index: the captures that changed the screen (a reset skips one), and whether
      the back buffer holds the picture of the number before (after a change) or the front's. */
   uint64_t captureSequence[kVNCServerLinuxMaxScreens];
   bool previousHeld[kVNCServerLinuxMaxScreens];
   /* After this long without a capture the back buffers' pages go back to the system, and the
      next capture refills them from the fronts (kVNCServerLinuxBackReleaseSeconds at init). */
   double backReleaseSeconds;
   bool backsReleased;
   VNCServerLinuxNvFBC *nvfbc[kVNCServerLinuxMaxScreens];

   /* Topology. */
   VNCServerOSScreen requested[kVNCServerLinuxMaxScreens];
   uint32_t numRequested;
   VNCServerOSScreen reported[kVNCServerLinuxMaxScreens];
   uint32_t numReported;
   bool requestedPending;
   bool applyRequested;
   bool topologyChanged;
   bool applyFailed;
   bool topologyCheck;
   int32_t originIndex;
   uint32_t resolutionFlags;
};

/* Resolution capability flags. */
constexpr uint32_t kVNCServerLinuxResolutionSwitch = 0x1;
constexpr uint32_t kVNCServerLinuxTopologySwitch = 0x2;

extern VNCServerLinuxState vncServerLinux;
/* True from the opening of the main display at init to the start of Exit. */
extern std::atomic<bool> vncServerLinuxDisplayOpen;
/* Set once, by the I/O error handler, when the X connection is lost. */
extern std::atomic<int> vncServerLinuxXFatal;

/* Lock and thread (vncServerLinux.cpp). */
extern "C" {
VLK_EXPORT void VNCServerLinuxLock(void);
VLK_EXPORT void VNCServerLinuxUnlock(void);
VLK_EXPORT bool VNCServerLinuxIsLocked(void);
/* Queues staticConfig.notifyCb with mask (plus the type-one bit while type 1 is subscribed). */
VLK_EXPORT void VNCServerLinuxNotify(uint32_t mask);
/*
 * From now on notifications (VNCServerLinuxNotify) are held, in order, rather than queued, until
 * VNCServerLinuxTakeHeldNotes. Lock held.
 */
void VNCServerLinuxHoldNotes(void);
/* Stops holding; moves the held masks to out (room for kVNCServerLinuxHeldNotes) and answers
 * their count. Lock held. */
uint32_t VNCServerLinuxTakeHeldNotes(uint32_t *out);
/* Queues staticConfig.notifyCb with each of count masks, in order; the lock need not be held. */
void VNCServerLinuxPostNotes(const uint32_t *masks, uint32_t count);
/* Wakes the thread; a failing write ends the process. */
VLK_EXPORT void VNCServerLinuxWakeup(void);
VLK_EXPORT void VNCServerLinuxSynchronousThreadExit(void);
VLK_EXPORT int VNCServerLinuxXErrorHandler(Display *display, XErrorEvent *event);
/* Installs the back end's protocol and I/O error handlers for display. */
VLK_EXPORT void VNCServerLinuxInstallErrorHandlers(Display *display);
VLK_EXPORT void VNCServerLinux_UpdateLEDState(void);
VLK_EXPORT bool VNCServerLinux_GetScreenLocked(void);
/*
 * Where the screen-lock status files live: the file is dir + "/screenLockStatus" + display part.
 * Null restores "/var/velkor/orbagent/screen".
 */
VLK_EXPORT void VNCServerLinux_SetScreenLockDir(const char *dir);
}

/*
 * Whether a "VLK_PULSE_SERVER" value (length bytes and a terminating NUL) names a local sound
 * server the session may use: "unix:/" and an absolute path, printable, without blanks, holding
 * "vlkflarnaudio".
 */
bool VNCServerLinuxPulseServerAcceptable(const char *value, size_t length);
/* Whether the first line of the screen-lock status file (up to 63 characters) is "screen locked".
 */
bool VNCServerLinuxScreenLockLine(FILE *f);
/* The seconds between dirty notifications: 1 / maxFPS (1 s when maxFPS is not positive). */
double VNCServerLinuxFrameInterval();
double VNCServerLinuxNow();
/* The LED word of an X LED mask (bit 0 Caps, 1 Num, 2 Scroll): bit 0 Scroll, 1 Num, 2 Caps. */
uint32_t VNCServerLinuxLedWord(unsigned long xMask);
void VNCServerLinuxUpdateCursor();
void VNCServerLinuxUpdateMousePosition();
/* Builds the slot table (vncServerLinux.cpp). */
void VNCServerLinuxFillTable(VNCServerOS *os);

/* The thread (vncServerLinuxEventLoop.cpp). */
void VNCServerLinuxEventLoop(void *unused);
extern "C" VLK_EXPORT void VNCServerLinuxProcessXEvents(void);
/* The pacing step at time now, lock held. */
void VNCServerLinuxPacingStep(double now);

/* Screens and capture (vncServerLinuxCapture.cpp). */
void VNCServerLinuxSetupScreens();
void VNCServerLinuxResetScreens();
void VNCServerLinuxShmDetach();
void VNCServerLinuxCaptureCycle();
/* From the thread's tick: gives the back buffers' pages back once the desktop has gone
   backReleaseSeconds without a capture and no mapping holds them. */
void VNCServerLinuxReleaseIdleBacks(double now);
/*
 * Whether a double-buffered capture of the damage bounds reads the full-width band of its rows
 * (damage at least a third of the screen wide, or larger than the scratch area) rather than the
 * bounds themselves.
 */
bool VNCServerLinuxCaptureAsBand(const Rect &bounds, int32_t screenWidth, size_t scratchSize);
void VNCServerLinuxUnlockedCapture(VNCServerLinuxCaptureJob *job);
void VNCServerLinuxCaptureRect(VNCServerLinuxCaptureJob *job, uint8_t *dst, int32_t dstStride,
                               const Rect *rootRect);
void VNCServerLinuxFallbackCaptureQueue(VNCServerLinuxCaptureJob *job, uint32_t screen,
                                        VNCRectQueue *queue);
void VNCServerLinuxDestroyDamage();
void VNCServerLinuxCreateDamage();
bool VNCServerLinuxSubscribe(VNCServerOSCaptureType type, const uint32_t *values,
                             int32_t *pipelined);
void VNCServerLinuxUnsubscribe(VNCServerOSCaptureType type);
void VNCServerLinuxRequestCapture(VNCServerOSCaptureType type);
void VNCServerLinuxMapScreen(VNCServerOSCaptureType type, uint32_t screen, VNCBitmask *dirty,
                             VNCServerOSMappedScreen *mapped);
void VNCServerLinuxUnmapScreen(VNCServerOSCaptureType type, uint32_t screen);

/* Topology (vncServerLinuxTopology.cpp). */
/* Whether layout a equals b: same count, every screen of a in b with the same rectangle and HDR
 * flag, and, when b's first screen has a DPI, every DPI of a within 1 of it. */
bool VNCServerLinuxTopologyEqual(uint32_t countA, const VNCServerOSScreen *a, uint32_t countB,
                                 const VNCServerOSScreen *b);
/*
 * Moves the layout to start at (0, 0); sets *originIndex (may be null) to the first screen that
 * was at (0, 0), -1 for none; answers the largest screen area. Sides over 32767 end the process.
 */
uint64_t VNCServerLinuxNormalizeScreens(uint32_t count, VNCServerOSScreen *screens,
                                        int32_t *originIndex);
void VNCServerLinuxUpdateTopology(bool initial);
bool VNCServerLinuxSyncTopology();
/* Whether a client's layout keeps the limits: at most 16 screens, each 640x480 to 32767x32767,
 * no HDR. */
bool VNCServerLinuxSetTopologyLimitsOk(const VNCServerOSScreen *screens, uint32_t count);
bool VNCServerLinuxSetTopology(const VNCServerOSScreen *screens, uint32_t count);
/* Hands a normalised layout to the resolution back end (lock held); whether it was set. */
bool VNCServerLinuxApplyTopology(const VNCServerOSScreen *screens, uint32_t count,
                                 int32_t originIndex);
/* The one-second step for a requested layout that differs from the reported one (lock held). */
void VNCServerLinuxApplyRequestedTopology();
void VNCServerLinuxGetTopology(uint32_t *count, VNCServerOSScreen *screens, uint32_t *words);

/* XInput (vncServerLinuxXInput.cpp). */
/*
 * Selects the events that tell of pointer motion by other clients: XInput 2 when the server has
 * it and its selection succeeds (mode 2), else XInput 1 on every extension pointer with the
 * device-presence event (mode 1), else none (mode 0). Logs the mode used.
 */
void VNCServerLinuxRegisterXInputEvents();
/* An X event the loop does not handle: motion sets the pointer-moved flag; in mode 1 a device
 * presence change opens and selects the devices again. */
void VNCServerLinuxProcessXInputEvent(XEvent *event);
/* Closes the devices and forgets the mode. */
void VNCServerLinuxXInputExit();
/* The XInput mode registered: 0 none, 1 XInput 1, 2 XInput 2. */
int VNCServerLinuxXInputMode();
/* The names of the XInput 1 devices open (mode 1). */
std::vector<std::string> VNCServerLinuxXInputDevices();
enum class VNCServerLinuxPointerKind { Other, Touchpad, Trackpoint };
/* What a pointer's name says it is: a TouchPad by ALPS or Synaptics, or an IBM TrackPoint or a
 * DualPoint Stick. */
VNCServerLinuxPointerKind VNCServerLinuxClassifyPointer(const char *name);
/* The XInput 2 selection call (XISelectEvents' signature) to use in place of the library's;
 * null restores it. For tests that need the XInput 1 road on a server that has XInput 2. */
using VNCServerLinuxXISelectFn = int (*)(Display *, Window, XIEventMask *, int);
void VNCServerLinuxSetXISelectEvents(VNCServerLinuxXISelectFn select);

/* Input (vncServerLinuxInput.cpp). */
void VNCServerLinuxProcessEventQueue();
/* Creates the uinput pointer when "mksVNCServer.useUInputRelativeMotion" is set (fatal when it
 * cannot). */
void VNCServerLinuxInputInit();
void VNCServerLinuxInputExit();
/* Opens the pointers whose button maps the options name; false when one is missing. */
bool VNCServerLinuxGetInputDeviceInfo();
/* The once-a-second button-map step of the options. */
void VNCServerLinuxCheckButtonMapping();
/*
 * The X button state of a client's pointer event: bit k is X button k + 1 (left, middle, right;
 * wheel up 4, down 5, left 6, right 7; mask bits 3 to 11 become buttons 8 to 16).
 */
uint16_t VNCServerLinuxXButtonState(uint32_t mask, int8_t wheel, int8_t tiltWheel);
/* Whether a client's code point may be typed: at most 0x10FFFF and no surrogate. */
bool VNCServerLinuxCodePointAcceptable(uint32_t codePoint);
void VNCServerLinuxFreeInputQueue();
void VNCServerLinux_InjectMouseEvent(const VNCServerOSMouseEvent *event);
void VNCServerLinux_InjectKeyboardEvent(uint32_t keyType, uint32_t value, bool down);
bool VNCServerLinux_IsKeyTypeSupported(uint32_t keyType);
void VNCServerLinux_SetKeyboardLEDState(uint32_t leds);
void VNCServerLinux_SetKeyboardLocaleList(const VNCServerOSLocale *locales, uint32_t count);
void VNCServerLinux_ProcessTouchData(const void *touchData);
bool VNCServerLinux_IsTouchSupported();
void VNCServerLinux_ProcessPenData(const void *penData);
bool VNCServerLinux_IsPenInjectionSupported();
