// The "vnc-x11" thread: start-up on the X connection, the event loop over the X connection and
// the wake socket, X events into per-screen damage, and the pacing of dirty notifications. What a
// pass notifies from its capture on is posted when the pass releases the lock.

#include "vncServerLinuxInt.h"
#include "vncServerLinuxResolution.h"
#include "xkeymap.h"

#include "log.h"
#include "panic.h"
#include "posix.h"
#include "vlkAssert.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr double kTickSeconds = 1.0;
constexpr double kSubtractWindowSeconds = 2.0;
constexpr size_t kWakeReadBytes = 128;

void threadStart()
{
   VNCServerLinuxState &s = vncServerLinux;
   Display *dpy = s.display;
   s.running = true;
   XKeymap_PowerOn(true, true, s.display);
   s.screenNum = DefaultScreen(dpy);
   s.root = RootWindow(dpy, s.screenNum);

   int shmMajor = 0;
   int shmMinor = 0;
   Bool sharedPixmaps = False;
   const char *name = DisplayString(dpy);
   s.shmAvailable = !s.noSHM && name != nullptr && name[0] == ':' &&
                    XShmQueryVersion(dpy, &shmMajor, &shmMinor, &sharedPixmaps);

   if (XQueryExtension(dpy, "XInputExtension", &s.xiOpcode, &s.xiEventBase, &s.xiErrorBase)) {
      VNCServerLinuxRegisterXInputEvents();
   }
   if (!XDamageQueryExtension(dpy, &s.damageEventBase, &s.damageErrorBase)) {
      Panic("X server does not support the XDamage extension.\n");
   }
   if (!XFixesQueryExtension(dpy, &s.fixesEventBase, &s.fixesErrorBase)) {
      Panic("X server does not support the XFixes extension.\n");
   }
   int xtestEvent = 0;
   int xtestError = 0;
   if (!XTestQueryExtension(dpy, &xtestEvent, &xtestError, &s.xtestMajor, &s.xtestMinor)) {
      Panic("X server does not support the XTest extension.\n");
   }
   XTestGrabControl(dpy, True);
   int major = 0;
   int minor = 0;
   XDamageQueryVersion(dpy, &major, &minor);
   XFixesQueryVersion(dpy, &major, &minor);
   XFixesSelectCursorInput(dpy, s.root, XFixesDisplayCursorNotifyMask);
   XSelectInput(dpy, s.root, SubstructureNotifyMask);
   int randrError = 0;
   if (XRRQueryExtension(dpy, &s.randrEventBase, &randrError)) {
      XRRSelectInput(dpy, s.root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
   } else {
      s.randrEventBase = 0;
   }

   if (!ResolutionBackendInit(s.displayName, &s.resolutionFlags)) {
      if (s.panicOnTopologyFail) {
         Panic("Can't handle resolution/topology switching\n");
      }
      Warning("Can't handle resolution/topology switching\n");
   }

   s.totalWidth = 0;
   s.totalHeight = 0;
   VNCServerLinuxUpdateTopology(true);
   VNCServerLinuxSetupScreens();
   // The screens are built for the layout just read: a first SyncTopology has nothing to
   // rebuild (a rebuild would zero the buffers and send every screen again).
   s.topologyChanged = false;
   VNCServerLinux_UpdateLEDState();
   VNCServerLinuxNotify(VNC_SERVEROS_MOUSE_CAPS);
   VNCServerLinuxUpdateCursor();

   s.lastTick = VNCServerLinuxNow();
   MXUser_SignalEvent(s.initEvent);
   VNCServerLinuxProcessXEvents();
}

/* How long the thread may sleep: 1 s without bits in flight, else until the next notification. */
timespec passTimeout()
{
   const VNCServerLinuxState &s = vncServerLinux;
   double t = kTickSeconds;
   if (s.inFlight != 0) {
      t = s.nextNotify - VNCServerLinuxNow();
      t = t < 0 ? 0 : (t > kTickSeconds ? kTickSeconds : t);
   }
   // Events another caller read into Xlib's queue are not seen on the descriptor.
   if (XEventsQueued(s.display, QueuedAlready) > 0) {
      t = 0;
   }
   timespec ts;
   ts.tv_sec = static_cast<time_t>(t);
   ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
   return ts;
}

void oneSecondTick(double now)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.topologyCheck) {
      VNCServerLinuxUpdateTopology(false);
      s.topologyCheck = false;
   }
   if (s.applyRequested && !s.applyFailed && !VNCServerLinux_GetScreenLocked()) {
      VNCServerLinuxApplyRequestedTopology();
   }
   VNCServerLinux_UpdateLEDState();
   if (s.useUInputButtonMapping || s.useXExtButtonMapping) {
      VNCServerLinuxCheckButtonMapping();
   }
   VNCServerLinuxReleaseIdleBacks(now);
   s.lastTick = now;
}

void threadEnd()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.shm.shmaddr != nullptr) {
      VNCServerLinuxShmDetach();
   }
   VNCServerLinuxInputExit();
   VNCServerLinuxResetScreens();
   ResolutionBackendCleanup();
   s.running = false;
   MXUser_SignalCondVar(s.cond);
   VNCServerLinuxUnlock();
}

void handleDamage(const XDamageNotifyEvent *event)
{
   VNCServerLinuxState &s = vncServerLinux;
   s.damageSubtractPending = true;
   Rect area;
   Rect_ClampedSetXYWH(&area, event->area.x, event->area.y, event->area.width, event->area.height);
   const Point origin = {s.bounds.left, s.bounds.top};
   for (uint32_t i = 0; i < s.numScreens; i++) {
      VNCServerLinuxScreen &screen = s.screens[i];
      Rect rel;
      Rect_TranslateInv(&rel, &screen.rect, &origin);
      Rect hit;
      if (!Rect_Intersect(&hit, &rel, &area)) {
         continue;
      }
      const Point screenOrigin = {rel.left, rel.top};
      Rect_TranslateInv(&hit, &hit, &screenOrigin);
      VNCBitmask_SetXYWH(screen.damage, hit.left, hit.top, hit.right - hit.left,
                         hit.bottom - hit.top);
      if (s.subscribed && s.nvfbc[i] == nullptr) {
         s.newDirty |= 1u << i;
      }
   }
}

} // namespace

void VNCServerLinuxPacingStep(double now)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.damageSubtractPending && now - s.captureStart < kSubtractWindowSeconds) {
      if (s.damage != None) {
         XDamageSubtract(s.display, s.damage, None, None);
      }
      s.damageSubtractPending = false;
   }
   if (now > s.nextNotify) {
      s.deferring = false;
      s.inFlight = 0;
      if (s.deferred != 0) {
         VNCServerLinuxNotify(s.deferred);
         s.inFlight = s.deferred;
         s.deferred = 0;
      }
      const double interval = VNCServerLinuxFrameInterval();
      s.nextNotify = now - s.nextNotify > interval ? now + interval : s.nextNotify + interval;
   }
}

extern "C" void VNCServerLinuxProcessXEvents(void)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (vncServerLinuxXFatal.load() != 0) {
      return; // the X thread holds the dead display's lock
   }
   Display *dpy = s.display;
   bool cursorChanged = false;
   s.newDirty = 0;
   while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (s.damage != None && event.type == s.damageEventBase + XDamageNotify) {
         handleDamage(reinterpret_cast<const XDamageNotifyEvent *>(&event));
      } else if (event.type == s.fixesEventBase + XFixesCursorNotify) {
         cursorChanged = true;
      } else if (event.type == ConfigureNotify ||
                 (s.randrEventBase > 0 && (event.type == s.randrEventBase + RRScreenChangeNotify ||
                                           event.type == s.randrEventBase + RRNotify))) {
         // Layout changes made by other clients arrive as RandR events, not always as a
         // reconfigured child of the root.
         s.topologyCheck = true;
      } else if (event.type == MappingNotify) {
         if (event.xmapping.request == MappingKeyboard) {
            XRefreshKeyboardMapping(&event.xmapping);
         }
      } else {
         VNCServerLinuxProcessXInputEvent(&event);
      }
   }
   if (cursorChanged) {
      VNCServerLinuxUpdateCursor();
   }
   const uint32_t fresh = s.newDirty & ~s.inFlight;
   if (fresh != 0) {
      VNCServerLinuxNotify(fresh);
      s.inFlight |= s.newDirty;
   } else if (s.deferring) {
      s.deferred |= s.newDirty;
   }
   s.newDirty = 0;
}

void VNCServerLinuxEventLoop(void * /*unused*/)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   threadStart();
   for (;;) {
      const timespec timeout = passTimeout();
      pollfd fds[2] = {{ConnectionNumber(s.display), POLLIN, 0}, {s.wakeFds[0], POLLIN, 0}};
      uint32_t held[kVNCServerLinuxHeldNotes];
      const uint32_t numHeld = VNCServerLinuxTakeHeldNotes(held);
      VNCServerLinuxUnlock();
      VNCServerLinuxPostNotes(held, numHeld);
      const int ready = ppoll(fds, 2, &timeout, nullptr);
      const int pollErrno = errno;
      VNCServerLinuxLock();
      if (ready < 0) {
         if (pollErrno == EINTR) {
            continue;
         }
         errno = pollErrno;
         Posix_Perror("VNCServerLinuxEventLoop");
         Warning("%s: Failed in select()!\n", "VNCServerLinuxEventLoop");
         break;
      }
      VNCServerLinuxProcessEventQueue();
      VNCServerLinuxProcessXEvents();
      if ((fds[1].revents & POLLIN) != 0) {
         char drain[kWakeReadBytes];
         const ssize_t n = read(s.wakeFds[0], drain, sizeof drain);
         VERIFY(n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)));
      }
      if (s.exitRequested) {
         break;
      }
      if (s.captureRequested) {
         // The end of the capture and the rest of the pass are posted once the lock is free, so
         // the manager's answer (a mapping, the next request) does not wait for the pass.
         VNCServerLinuxHoldNotes();
         VNCServerLinuxCaptureCycle();
      }
      const double now = VNCServerLinuxNow();
      if (s.inFlight != 0 && now > s.nextNotify) {
         VNCServerLinuxPacingStep(now);
      }
      if (now - s.lastTick > kTickSeconds) {
         oneSecondTick(now);
      }
      if (s.pointerMoved) {
         VNCServerLinuxUpdateMousePosition();
         s.pointerMoved = false;
      }
      VNCServerLinuxProcessEventQueue();
      VNCServerLinuxProcessXEvents();
   }
   threadEnd();
}
