// The X11 back end: its state and lifecycle, the server-OS slot table, notifications and wake-ups,
// the X error handlers, and the cursor, LED, screen-lock and audio-readiness queries.

#include "vncServerLinuxInt.h"
#include "vncServerLinuxNvFBC.h"

#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "panicHandler.h"
#include "posix.h"
#include "rasterCursor.h"
#include "soundLib.h"
#include "str.h"
#include "vncPoll.h"
#include "vncUtil.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

VNCServerLinuxState vncServerLinux;
std::atomic<int> vncServerLinuxXFatal{0};
std::atomic<bool> vncServerLinuxDisplayOpen{false};

static_assert(sizeof(VNCServerOS) == 46 * sizeof(void *), "the table has 46 slots");
static_assert(sizeof(VNCServerOSScreen) == 40, "screen record");
static_assert(sizeof(VNCServerOSMouseEvent) == 19, "mouse event record");
static_assert(sizeof(VNCServerOSConfig) == 50 * 8, "configuration words");

namespace {

constexpr MX_Rank kLockRank = 1900;
constexpr const char *kSourcePath = "lib/vncConnectionManager/linux/vncServerLinux";
constexpr const char *kPulseMarker = "vlkflarnaudio";
constexpr const char *kDefaultScreenLockDir = "/var/velkor/orbagent/screen";
constexpr size_t kScreenLockPathBytes = 64;

char *gScreenLockDir; // null: kDefaultScreenLockDir

struct BackendLock {
   BackendLock() { VNCServerLinuxLock(); }
   ~BackendLock() { VNCServerLinuxUnlock(); }
   BackendLock(const BackendLock &) = delete;
   BackendLock &operator=(const BackendLock &) = delete;
};

/* After another thread's I/O error the process is on its way out: never let Xlib exit first. */
void xioExitHandler(Display * /*display*/, void * /*data*/)
{
   for (;;) {
      pause();
   }
}

int xioErrorHandler(Display * /*display*/)
{
   if (VNCServerLinuxIsLocked()) {
      MXUser_ReleaseRecLock(vncServerLinux.lock);
   }
   int expected = 0;
   if (!vncServerLinuxXFatal.compare_exchange_strong(expected, 1)) {
      return 0;
   }
   VNCServerOSFatalFn fatal = vncServerLinux.staticConfig.fatalCb;
   if (fatal == nullptr) {
      Warning("VNCServerLinux: XINFO IO fatal error. \n");
      // Other threads still run: no exit handlers or static destructors under their feet.
      fflush(nullptr);
      _exit(255);
   }
   if (vncServerLinux.thread != 0 && VThreadBase_CurID() == vncServerLinux.thread) {
      // The host stops the display server from its own thread once told: this one may not
      // return into Xlib (which would end the process under the others' feet), so it detaches
      // first (the back end's exit then does not wait for it) and waits for the process to end.
      Warning("VNCServerLinux: XINFO IO fatal error, the X thread stops. \n");
      VThread_DestroyThread(vncServerLinux.thread);
      fatal();
      for (;;) {
         pause();
      }
   }
   fatal();
   Panic_SetCoreDumpOnPanic(false);
   Panic("VNCServerLinux: XINFO IO fatal error. \n");
}

// ---- Slots ----

void setConfig(const VNCServerOSConfig *config)
{
   BackendLock hold;
   vncServerLinux.config = *config;
}

void getCaptureCaps(uint32_t *caps, uint32_t *count)
{
   BackendLock hold;
   const uint32_t word = VNC_SERVEROS_CAPS_CAPTURE_MEMORY |
                         (vncServerLinux.nvfbcLoaded ? VNC_SERVEROS_CAPS_CAPTURE_GPU : 0);
   const uint32_t room = *count;
   const uint32_t n = vncServerLinux.numScreens;
   if (n == 0) {
      if (room > 0) {
         caps[0] = VNC_SERVEROS_CAPS_CAPTURE_MEMORY;
      }
      *count = 0;
      return;
   }
   for (uint32_t i = 0; i < n && i < room; i++) {
      caps[i] = word;
   }
   *count = n;
}

void getDisplayCaps(uint32_t *flags)
{
   *flags = 0;
}

void primaryConnectionCreated(const VNCServerOSScreen * /*screens*/, uint32_t /*count*/)
{
   BackendLock hold;
   VNCServerLinuxNotify(VNC_SERVEROS_CURSOR_POSITION | VNC_SERVEROS_CURSOR_VISIBILITY |
                        VNC_SERVEROS_CURSOR_SHAPE | VNC_SERVEROS_MOUSE_CAPS |
                        VNC_SERVEROS_LED_STATE);
}

void lastConnectionDestroyed()
{
   BackendLock hold;
   vncServerLinux.requestedPending = false;
}

void encoderCreated()
{
   BackendLock hold;
   VNCServerLinuxNotify(VNC_SERVEROS_TOPOLOGY_CHANGED);
}

void nothing() {}

void slotExit();

bool syncTopology()
{
   return VNCServerLinuxSyncTopology();
}

void getTopology(uint32_t *count, VNCServerOSScreen *screens, uint32_t *words)
{
   VNCServerLinuxGetTopology(count, screens, words);
}

bool setTopology(const VNCServerOSScreen *screens, uint32_t count)
{
   return VNCServerLinuxSetTopology(screens, count);
}

void reserved15(void * /*ignored*/, uint32_t *out)
{
   *out = 0;
}

void getKeyboardLEDState(uint32_t *leds)
{
   BackendLock hold;
   *leds = vncServerLinux.leds;
}

void getMouseCaps(uint32_t *a, uint32_t *b, uint32_t *c)
{
   *a = 1;
   *b = 2;
   *c = 3;
}

void getCursor(MKSCursor **cursor)
{
   BackendLock hold;
   VNCUtil_CopyMKSCursor(vncServerLinux.cursor, cursor);
}

void getCursorPosition(int32_t *x, int32_t *y)
{
   BackendLock hold;
   *x = vncServerLinux.cursorX;
   *y = vncServerLinux.cursorY;
}

void getCursorVisibility(uint8_t *visible)
{
   BackendLock hold;
   *visible = vncServerLinux.cursorVisible;
}

void handleSessionActive()
{
   Panic("NOT_IMPLEMENTED %s:%d\n", kSourcePath, __LINE__);
}

void reserved31()
{
   Panic("NOT_IMPLEMENTED %s:%d\n", kSourcePath, __LINE__);
}

bool checkAudioReady()
{
   BackendLock hold;
   if (!vncServerLinux.checkPulseAudio) {
      return true;
   }
   Display *dpy = vncServerLinux.display;
   const Atom atom = XInternAtom(dpy, "VLK_PULSE_SERVER", True);
   if (atom == None) {
      return false;
   }
   Atom type = None;
   int format = 0;
   unsigned long items = 0;
   unsigned long remaining = 0;
   unsigned char *data = nullptr;
   const int status =
       XGetWindowProperty(dpy, vncServerLinux.root, atom, 0, 1024, False, AnyPropertyType, &type,
                          &format, &items, &remaining, &data);
   bool ready = false;
   if (status != Success) {
      Warning("VNCServerLinux: Get root window property VLK_PULSE_SERVER failed, status %d\n",
              status);
   } else if (type == XA_STRING && format == 8 && items > 0 && data != nullptr) {
      if (remaining > 0) {
         Warning("VNCServerLinux: Property VLK_PULSE_SERVER has %ld items remaining to be read "
                 "when none were expected\n",
                 static_cast<long>(remaining));
      } else if (items < 1 || items > 1023) {
         Warning("VNCServerLinux: Property VLK_PULSE_SERVER buffer length(%lu) error.", items);
      } else {
         const char *value = reinterpret_cast<const char *>(data);
         if (VNCServerLinuxPulseServerAcceptable(value, items)) {
            // Audio capture's PulseAudio back ends are created after this answer, and take the
            // server from SoundLib rather than from the process environment.
            SoundLib_SetPulseServer(value);
            Warning("VNCServerLinux: Pulseaudio is ready %s\n", value);
            ready = true;
         } else if (strstr(value, kPulseMarker) != nullptr) {
            Warning("VNCServerLinux: Property VLK_PULSE_SERVER is not a local server path, "
                    "ignored.\n");
         }
      }
   }
   if (data != nullptr) {
      XFree(data);
   }
   VNCServerLinuxProcessXEvents();
   return ready;
}

void setAudioOutputs(const void * /*devices*/, uint32_t /*count*/) {}

void getAudioOutputs(void * /*devices*/, uint32_t *count)
{
   *count = 0;
}

bool answerFalse()
{
   return false;
}

bool getAudioChannelVolume(uint32_t /*device*/, uint32_t /*channel*/, double * /*volume*/)
{
   return false;
}

bool getAudioMute(uint32_t /*device*/, bool * /*mute*/)
{
   return false;
}

bool getDisplayInfo(void * /*records*/)
{
   return false;
}

void getMonitorInfo(void * /*records*/, uint32_t *count)
{
   *count = 0;
}

void traceEvent(const char * /*name*/, uint32_t /*level*/, uint32_t /*categoryMask*/,
                const char * /*argName*/, int64_t /*value*/)
{
}

void readOptions()
{
   VNCServerLinuxState &s = vncServerLinux;
   s.noSHM = Config_GetBool(false, "xinfo.noSHM");
   s.printXError = Config_GetBool(false, "mks.x.printXError");
   s.disableResizeWhenScreenLocked =
       Config_GetBool(false, "mksVNCServer.disableResizeWhenScreenLocked");
   s.initialClippedWidth = Config_GetLong(0, "mksVNCServer.initialClippedWidth");
   s.initialClippedHeight = Config_GetLong(0, "mksVNCServer.initialClippedHeight");
   s.panicOnTopologyFail = Config_GetBool(false, "mksVNCServer.panicOnTopologyFail");
   s.checkPulseAudio = Config_GetBool(false, "mksVNCServer.checkPulseAudio");
   s.useUInputButtonMapping = Config_GetBool(false, "mksVNCServer.useUInputButtonMapping");
   s.useXExtButtonMapping = Config_GetBool(false, "mksVNCServer.useXExtButtonMapping");
   s.useUInputRelativeMotion = Config_GetBool(false, "mksVNCServer.useUInputRelativeMotion");
}

void slotExit()
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   vncServerLinuxDisplayOpen.store(false);
   VNCServerLinuxSynchronousThreadExit();
   for (int &fd : s.wakeFds) {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
   if (vncServerLinuxXFatal.load() != 0) {
      Warning("Processing X fatal error, do not close display anymore.\n");
   } else if (s.display != nullptr) {
      XCloseDisplay(s.display);
   }
   s.display = nullptr;
   VNCServerLinuxFreeInputQueue();
   VNCUtil_FreeMKSCursor(s.cursor);
   s.cursor = nullptr;
   VNCServerLinuxResetScreens();
   MXUser_DestroyCondVar(s.cond);
   s.cond = nullptr;
   if (s.nvfbcLoaded) {
      VNCServerLinuxNvFBC_Unload();
   }
   VNCServerLinuxUnlock();
   VThread_DestroyThread(s.thread);
   MXUser_DestroyRecLock(s.lock);
   MXUser_DestroyEvent(s.initEvent);
   free(s.displayName);
   s = VNCServerLinuxState{};
   s.wakeFds[0] = s.wakeFds[1] = -1;
   vncServerLinuxXFatal.store(0);
}

} // namespace

// ---- Shared operations ----

bool VNCServerLinuxPulseServerAcceptable(const char *value, size_t length)
{
   static const char kPrefix[] = "unix:/";
   if (strlen(value) != length || length < sizeof kPrefix - 1 ||
       strncmp(value, kPrefix, sizeof kPrefix - 1) != 0) {
      return false;
   }
   for (size_t i = 0; i < length; i++) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      if (c <= ' ' || c == 0x7f) {
         return false;
      }
   }
   return strstr(value, kPulseMarker) != nullptr;
}

bool VNCServerLinuxScreenLockLine(FILE *f)
{
   static const char kLocked[] = "screen locked";
   char line[64];
   size_t n = 0;
   int c = 0;
   // Byte by byte: a NUL inside the line must not end the comparison early.
   while (n < sizeof line - 1 && (c = fgetc(f)) != EOF && c != '\n') {
      line[n++] = static_cast<char>(c);
   }
   return n == sizeof kLocked - 1 && memcmp(line, kLocked, n) == 0;
}

double VNCServerLinuxNow()
{
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

uint32_t VNCServerLinuxLedWord(unsigned long xMask)
{
   return ((xMask >> 2) & 1) | (xMask & 2) | ((xMask & 1) << 2);
}

double VNCServerLinuxFrameInterval()
{
   const double fps = vncServerLinux.config.maxFPS;
   return fps > 0 && std::isfinite(fps) ? 1.0 / fps : 1.0;
}

void VNCServerLinuxUpdateCursor()
{
   VNCServerLinuxState &s = vncServerLinux;
   XFixesCursorImage *image = XFixesGetCursorImage(s.display);
   if (image == nullptr) {
      return;
   }
   if (image->width > 0 && image->height > 0) {
      const uint32_t w = image->width;
      const uint32_t h = image->height;
      const uint32_t bytes = Raster_CalculateCursorSize(w, h, 32);
      uint32_t *pixels = static_cast<uint32_t *>(malloc(bytes));
      if (pixels != nullptr) {
         for (uint32_t i = 0; i < w * h; i++) {
            pixels[i] = static_cast<uint32_t>(image->pixels[i]);
         }
         MKSCursor cursor{};
         cursor.kind = MKS_CURSOR_ALPHA;
         cursor.hotX = image->xhot;
         cursor.hotY = image->yhot;
         cursor.width = w;
         cursor.height = h;
         cursor.alphaImage = pixels;
         VNCUtil_CopyMKSCursor(&cursor, &s.cursor);
         free(pixels);
         s.cursorVisible = 1;
      }
   } else {
      VNCUtil_CopyMKSCursor(nullptr, &s.cursor);
   }
   XFree(image);
   VNCServerLinuxNotify(VNC_SERVEROS_CURSOR_VISIBILITY | VNC_SERVEROS_CURSOR_SHAPE);
}

void VNCServerLinuxUpdateMousePosition()
{
   VNCServerLinuxState &s = vncServerLinux;
   Window rootReturn = None;
   Window child = None;
   int rootX = 0;
   int rootY = 0;
   int winX = 0;
   int winY = 0;
   unsigned int mask = 0;
   Display *dpy = s.display;
   const Window root = s.root;
   VNCServerLinuxUnlock();
   XQueryPointer(dpy, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
   VNCServerLinuxLock();
   s.cursorX = rootX;
   s.cursorY = rootY;
   VNCServerLinuxNotify(VNC_SERVEROS_CURSOR_POSITION);
}

extern "C" {

void VNCServerLinuxLock(void)
{
   MXUser_AcquireRecLock(vncServerLinux.lock);
}

void VNCServerLinuxUnlock(void)
{
   MXUser_ReleaseRecLock(vncServerLinux.lock);
}

bool VNCServerLinuxIsLocked(void)
{
   return vncServerLinux.lock != nullptr && MXUser_IsCurThreadHoldingRecLock(vncServerLinux.lock);
}

void VNCServerLinuxNotify(uint32_t mask)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.subscribed && s.subscribedType == VNC_SERVEROS_CAPTURE_GPU) {
      mask |= VNC_SERVEROS_CAPTURE_TYPE_ONE;
   }
   if (!s.holdNotes) {
      VNCServerLinuxPostNotes(&mask, 1);
      return;
   }
   if (s.numHeld == kVNCServerLinuxHeldNotes) {
      VNCServerLinuxPostNotes(s.heldNotes, s.numHeld);
      s.numHeld = 0;
   }
   s.heldNotes[s.numHeld++] = mask;
}

void VNCServerLinuxHoldNotes(void)
{
   vncServerLinux.holdNotes = true;
}

uint32_t VNCServerLinuxTakeHeldNotes(uint32_t *out)
{
   VNCServerLinuxState &s = vncServerLinux;
   const uint32_t count = s.numHeld;
   std::copy(s.heldNotes, s.heldNotes + count, out);
   s.numHeld = 0;
   s.holdNotes = false;
   return count;
}

void VNCServerLinuxPostNotes(const uint32_t *masks, uint32_t count)
{
   // The callback is fixed from init to exit.
   const auto callback = reinterpret_cast<PollerFunction>(vncServerLinux.staticConfig.notifyCb);
   for (uint32_t i = 0; i < count; i++) {
      VNCPoll_ClientDataCallbackInt(callback,
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(masks[i])),
                                    "vncServerLinux.staticConfig.notifyCb");
   }
}

void VNCServerLinuxWakeup(void)
{
   const char byte = 1;
   for (;;) {
      if (write(vncServerLinux.wakeFds[1], &byte, 1) == 1) {
         return;
      }
      // A full socket already holds a wake-up the thread has not read.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         return;
      }
      if (errno != EINTR) {
         Panic("Failed to wake up X11 event thread\n");
      }
   }
}

void VNCServerLinuxSynchronousThreadExit(void)
{
   VNCServerLinuxState &s = vncServerLinux;
   s.exitRequested = true;
   VNCServerLinuxWakeup();
   while (s.running && vncServerLinuxXFatal.load() == 0) {
      MXUser_TimedWaitCondVarRecLock(s.lock, s.cond, 500);
   }
}

int VNCServerLinuxXErrorHandler(Display *display, XErrorEvent *event)
{
   if (vncServerLinux.printXError) {
      char text[80];
      XGetErrorText(display, event->error_code, text, sizeof text);
      Warning("XINFO XErrorEvent: knownDisplay=%d, request %d.%d, error %d: %s\n",
              display == vncServerLinux.display ? 1 : 0, event->request_code, event->minor_code,
              event->error_code, text);
   }
   return 0;
}

void VNCServerLinuxInstallErrorHandlers(Display *display)
{
   XSetErrorHandler(VNCServerLinuxXErrorHandler);
   XSetIOErrorHandler(xioErrorHandler);
   XSetIOErrorExitHandler(display, xioExitHandler, nullptr);
}

void VNCServerLinux_UpdateLEDState(void)
{
   VNCServerLinuxState &s = vncServerLinux;
   XKeyboardState state{};
   Display *dpy = s.display;
   VNCServerLinuxUnlock();
   XGetKeyboardControl(dpy, &state);
   VNCServerLinuxLock();
   const uint32_t leds = VNCServerLinuxLedWord(state.led_mask);
   if (leds != s.leds) {
      s.leds = leds;
      VNCServerLinuxNotify(VNC_SERVEROS_LED_STATE);
   }
}

void VNCServerLinux_SetScreenLockDir(const char *dir)
{
   free(gScreenLockDir);
   gScreenLockDir = dir != nullptr ? strdup(dir) : nullptr;
}

bool VNCServerLinux_GetScreenLocked(void)
{
   if (!vncServerLinux.disableResizeWhenScreenLocked) {
      return false;
   }
   const char *display = Posix_Getenv("DISPLAY");
   const char *part = display != nullptr ? strchr(display, ':') : nullptr;
   if (part == nullptr) {
      return false;
   }
   char path[kScreenLockPathBytes];
   const char *dir = gScreenLockDir != nullptr ? gScreenLockDir : kDefaultScreenLockDir;
   if (Str_Snprintf(path, sizeof path, "%s/screenLockStatus%s", dir, part) < 0) {
      Warning("VNCServerLinux: screen lock status path for display %.16s is too long\n", part);
      return false;
   }
   FILE *f = Posix_Fopen(path, "r");
   if (f == nullptr) {
      return false;
   }
   const bool locked = VNCServerLinuxScreenLockLine(f);
   fclose(f);
   if (locked) {
      Warning("Disable topology as screen locked\n");
   }
   return locked;
}

void VNCServerOS_Init(const VNCServerOSStaticConfig *staticConfig, const VNCServerOSConfig *config,
                      VNCServerOS *os)
{
   VNCServerLinuxState &s = vncServerLinux;
   s = VNCServerLinuxState{};
   s.wakeFds[0] = s.wakeFds[1] = -1;
   s.originIndex = -1;
   s.shm.shmid = -1;
   s.backReleaseSeconds = kVNCServerLinuxBackReleaseSeconds;
   vncServerLinuxXFatal.store(0);
   s.initEvent = MXUser_CreateEvent("vncServerOSInit", kLockRank);
   s.lock = MXUser_CreateRecLock("vncServerOS", kLockRank);
   s.cond = MXUser_CreateCondVarRecLock(s.lock);
   VNCServerLinuxLock();

   VNCServerLinuxFillTable(os);
   s.staticConfig = *staticConfig;
   s.config = *config;

   if (XInitThreads() == 0) {
      Panic("XInitThreads() failed\n");
   }
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s.wakeFds) != 0) {
      Panic("Could not open socketpair!\n");
   }
   fcntl(s.wakeFds[1], F_SETFL, fcntl(s.wakeFds[1], F_GETFL) | O_NONBLOCK);
   s.displayName = Config_GetString(nullptr, "mks.x.displayStringOverride");
   s.display = XOpenDisplay(s.displayName);
   if (s.display == nullptr) {
      Panic("Cannot open display!\n");
   }
   vncServerLinuxDisplayOpen.store(true);
   readOptions();
   VNCServerLinuxInputInit();
   VNCServerLinuxInstallErrorHandlers(s.display);
   if (!VThread_CreateThread(VNCServerLinuxEventLoop, nullptr, "vnc-x11", &s.thread)) {
      Panic("Failed to create X11 event/capture thread\n");
   }
   s.nvfbcLoaded = VNCServerLinuxNvFBC_Load();
   VNCServerLinuxUnlock();
   MXUser_WaitEvent(s.initEvent);
}

} // extern "C"

void VNCServerLinuxFillTable(VNCServerOS *os)
{
   *os = VNCServerOS{};
   os->SetConfig = setConfig;
   os->GetCaptureCaps = getCaptureCaps;
   os->GetDisplayCaps = getDisplayCaps;
   os->Subscribe = VNCServerLinuxSubscribe;
   os->Unsubscribe = VNCServerLinuxUnsubscribe;
   os->PrimaryConnectionCreated = primaryConnectionCreated;
   os->LastConnectionDestroyed = lastConnectionDestroyed;
   os->EncoderCreated = encoderCreated;
   os->EncoderDestroyed = nothing;
   os->Exit = slotExit;
   os->SyncTopology = syncTopology;
   os->GetTopology = getTopology;
   os->RequestCapture = VNCServerLinuxRequestCapture;
   os->MapScreen = VNCServerLinuxMapScreen;
   os->UnmapScreen = VNCServerLinuxUnmapScreen;
   os->Reserved15 = reserved15;
   os->InjectMouseEvent = VNCServerLinux_InjectMouseEvent;
   os->InjectKeyboardEvent = VNCServerLinux_InjectKeyboardEvent;
   os->IsKeyTypeSupported = VNCServerLinux_IsKeyTypeSupported;
   os->GetKeyboardLEDState = getKeyboardLEDState;
   os->SetKeyboardLEDState = VNCServerLinux_SetKeyboardLEDState;
   os->SetKeyboardLocaleList = VNCServerLinux_SetKeyboardLocaleList;
   os->GetMouseCaps = getMouseCaps;
   os->ProcessTouchData = VNCServerLinux_ProcessTouchData;
   os->IsTouchSupported = VNCServerLinux_IsTouchSupported;
   os->GetCursor = getCursor;
   os->GetCursorPosition = getCursorPosition;
   os->GetCursorVisibility = getCursorVisibility;
   os->SetTopology = setTopology;
   os->HandleSessionActive = handleSessionActive;
   os->CheckAudioReady = checkAudioReady;
   os->Reserved31 = reserved31;
   os->ProcessPenData = VNCServerLinux_ProcessPenData;
   os->IsPenInjectionSupported = VNCServerLinux_IsPenInjectionSupported;
   os->SessionEvent = nothing;
   os->SetAudioOutputs = setAudioOutputs;
   os->ApplyAudioOutputs = nothing;
   os->GetAudioOutputs = getAudioOutputs;
   os->SupportsAudioOutputs = answerFalse;
   os->SupportsAudioMixerScale = answerFalse;
   os->GetAudioChannelVolume = getAudioChannelVolume;
   os->GetAudioMute = getAudioMute;
   os->GetDisplayInfo = getDisplayInfo;
   os->GetMonitorInfo = getMonitorInfo;
   os->TraceEvent = traceEvent;
   os->trackWindowForCapture = nullptr;
}
