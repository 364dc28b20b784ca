// Topology of the X11 back end: the requested layout from the clients and the reported one read
// from the X server, their normalisation and comparison, applying a request with its fallback,
// and the slots that rebuild the screens and report the layout to the manager.

#include "vncServerLinuxInt.h"
#include "vncServerLinuxResolution.h"

#include "log.h"
#include "panic.h"
#include "vlkAssert.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr int32_t kMaxSide = 32767;
constexpr uint32_t kFallbackWidth = 640;
constexpr uint32_t kFallbackHeight = 480;
constexpr int32_t kMinWidth = 640;
constexpr int32_t kMinHeight = 480;

/* One screen of the root window's size. */
uint32_t rootGeometryTopology(VNCServerOSScreen *out)
{
   VNCServerLinuxState &s = vncServerLinux;
   Window root = None;
   int x = 0;
   int y = 0;
   unsigned int width = 0;
   unsigned int height = 0;
   unsigned int border = 0;
   unsigned int depth = 0;
   if (!XGetGeometry(s.display, s.root, &root, &x, &y, &width, &height, &border, &depth)) {
      Panic("Unable to get root geometry!\n");
   }
   if (static_cast<int>(width) <= 0 || static_cast<int>(height) <= 0) {
      width = kFallbackWidth;
      height = kFallbackHeight;
   }
   if (s.initialClippedWidth > 0 && s.initialClippedHeight > 0) {
      width = std::min<unsigned int>(width, static_cast<unsigned int>(s.initialClippedWidth));
      height = std::min<unsigned int>(height, static_cast<unsigned int>(s.initialClippedHeight));
   }
   out[0] = VNCServerOSScreen{};
   out[0].right = static_cast<int32_t>(width);
   out[0].bottom = static_cast<int32_t>(height);
   return 1;
}

} // namespace

uint64_t VNCServerLinuxNormalizeScreens(uint32_t count, VNCServerOSScreen *screens,
                                        int32_t *originIndex)
{
   int32_t origin = -1;
   int32_t minLeft = INT32_MAX;
   int32_t minTop = INT32_MAX;
   uint64_t maxArea = 0;
   for (uint32_t i = 0; i < count; i++) {
      const VNCServerOSScreen &r = screens[i];
      const int64_t w = static_cast<int64_t>(r.right) - r.left;
      const int64_t h = static_cast<int64_t>(r.bottom) - r.top;
      if (w > kMaxSide || h > kMaxSide) {
         Panic("VNCServerLinux: Out-of-range screen rectangle (x,y,w,h=%d,%d,%d,%d)\n", r.left,
               r.top, static_cast<int>(w), static_cast<int>(h));
      }
      if (origin < 0 && r.left == 0 && r.top == 0) {
         origin = static_cast<int32_t>(i);
      }
      minLeft = std::min(minLeft, r.left);
      minTop = std::min(minTop, r.top);
      if (w > 0 && h > 0) {
         maxArea = std::max<uint64_t>(maxArea, static_cast<uint64_t>(w * h));
      }
   }
   for (uint32_t i = 0; i < count; i++) {
      screens[i].left -= minLeft;
      screens[i].right -= minLeft;
      screens[i].top -= minTop;
      screens[i].bottom -= minTop;
   }
   if (originIndex != nullptr) {
      *originIndex = origin;
   }
   return maxArea;
}

bool VNCServerLinuxTopologyEqual(uint32_t countA, const VNCServerOSScreen *a, uint32_t countB,
                                 const VNCServerOSScreen *b)
{
   if (countA != countB) {
      return false;
   }
   const bool compareDpi = countB > 0 && b[0].dpi != 0;
   for (uint32_t i = 0; i < countA; i++) {
      bool found = false;
      for (uint32_t j = 0; j < countB && !found; j++) {
         found = a[i].left == b[j].left && a[i].top == b[j].top && a[i].right == b[j].right &&
                 a[i].bottom == b[j].bottom && a[i].hdr == b[j].hdr;
      }
      if (!found) {
         return false;
      }
      if (compareDpi) {
         const int64_t diff = static_cast<int64_t>(a[i].dpi) - b[0].dpi;
         if (diff < -1 || diff > 1) {
            return false;
         }
      }
   }
   return true;
}

void VNCServerLinuxUpdateTopology(bool initial)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerOSScreen fresh[kVNCServerLinuxMaxScreens];
   uint32_t count = 0;
   if (initial || !ResolutionGetTopology(&count, fresh) || count == 0) {
      count = rootGeometryTopology(fresh);
      // The root window's size is all that is known: look again at the next tick.
      s.topologyCheck = true;
   }
   VNCServerLinuxNormalizeScreens(count, fresh, nullptr);
   if (s.requestedPending) {
      if (!VNCServerLinuxTopologyEqual(count, fresh, s.numRequested, s.requested)) {
         s.applyRequested = true;
      }
   } else if (!VNCServerLinuxTopologyEqual(count, fresh, s.numReported, s.reported)) {
      s.topologyChanged = true;
   }
   std::copy(fresh, fresh + count, s.reported);
   s.numReported = count;
   if (s.topologyChanged) {
      VNCServerLinuxNotify(VNC_SERVEROS_TOPOLOGY_CHANGED);
   }
}

bool VNCServerLinuxApplyTopology(const VNCServerOSScreen *screens, uint32_t count,
                                 int32_t originIndex)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (!s.everSubscribed || s.subscribedType == VNC_SERVEROS_CAPTURE_MEMORY) {
      VNCServerLinuxDestroyDamage();
   }
   XSync(s.display, False);
   if ((s.resolutionFlags & kVNCServerLinuxTopologySwitch) != 0) {
      return ResolutionSetTopology(count, screens, originIndex);
   }
   if (count == 1 && (s.resolutionFlags & kVNCServerLinuxResolutionSwitch) != 0) {
      return ResolutionSetResolution(static_cast<uint32_t>(screens[0].right - screens[0].left),
                                     static_cast<uint32_t>(screens[0].bottom - screens[0].top),
                                     screens[0].dpi);
   }
   return false;
}

void VNCServerLinuxApplyRequestedTopology()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (!VNCServerLinuxApplyTopology(s.requested, s.numRequested, s.originIndex)) {
      if (s.panicOnTopologyFail) {
         Panic("Unable to set requested topology, trying reported topology\n");
      }
      Warning("Unable to set requested topology, trying reported topology\n");
      s.applyFailed = true;
      VNCServerOSScreen fallback[kVNCServerLinuxMaxScreens];
      const uint32_t count = s.numReported;
      std::copy(s.reported, s.reported + count, fallback);
      int32_t origin = -1;
      VNCServerLinuxNormalizeScreens(count, fallback, &origin);
      if (count > 0 && VNCServerLinuxApplyTopology(fallback, count, origin)) {
         std::copy(fallback, fallback + count, s.requested);
         s.numRequested = count;
         s.originIndex = origin;
         s.applyFailed = false;
      } else {
         if (s.panicOnTopologyFail) {
            Panic("Unable to set reported (fallback) topology.\n");
         }
         Warning("Unable to set reported (fallback) topology.\n");
      }
   }
   s.applyRequested = false;
   s.topologyChanged = true;
   VNCServerLinuxUpdateTopology(false);
}

bool VNCServerLinuxSyncTopology()
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   if (s.topologyChanged) {
      VNCServerLinuxSetupScreens();
      s.topologyChanged = false;
      VNCServerLinuxProcessXEvents();
   }
   VNCServerLinuxUnlock();
   return true;
}

void VNCServerLinuxGetTopology(uint32_t *count, VNCServerOSScreen *screens, uint32_t *words)
{
   VNCServerLinuxState &s = vncServerLinux;
   VERIFY(*count >= kVNCServerLinuxMaxScreens);
   VNCServerLinuxLock();
   *count = s.numScreens;
   for (uint32_t i = 0; i < s.numScreens; i++) {
      const Rect &r = s.screens[i].rect;
      screens[i].left = r.left;
      screens[i].top = r.top;
      screens[i].right = r.right;
      screens[i].bottom = r.bottom;
      screens[i].hdr = 0;
      if (words != nullptr) {
         words[i] = 0;
      }
   }
   VNCServerLinuxUnlock();
}

bool VNCServerLinuxSetTopologyLimitsOk(const VNCServerOSScreen *screens, uint32_t count)
{
   if (count > kVNCServerLinuxMaxScreens) {
      return false;
   }
   int64_t minLeft = INT64_MAX, minTop = INT64_MAX, maxRight = INT64_MIN, maxBottom = INT64_MIN;
   for (uint32_t i = 0; i < count; i++) {
      const VNCServerOSScreen &r = screens[i];
      const int64_t w = static_cast<int64_t>(r.right) - r.left;
      const int64_t h = static_cast<int64_t>(r.bottom) - r.top;
      if (w < kMinWidth || h < kMinHeight || w > kMaxSide || h > kMaxSide || r.hdr != 0) {
         return false;
      }
      minLeft = std::min<int64_t>(minLeft, r.left);
      minTop = std::min<int64_t>(minTop, r.top);
      maxRight = std::max<int64_t>(maxRight, r.right);
      maxBottom = std::max<int64_t>(maxBottom, r.bottom);
   }
   // The layout is moved to the origin: its bounding box must fit the coordinates.
   return count == 0 || (maxRight - minLeft <= INT32_MAX && maxBottom - minTop <= INT32_MAX);
}

bool VNCServerLinuxSetTopology(const VNCServerOSScreen *screens, uint32_t count)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (!VNCServerLinuxSetTopologyLimitsOk(screens, count)) {
      return false;
   }
   if (count == 0) {
      return true;
   }
   VNCServerLinuxLock();
   s.requestedPending = true;
   std::copy(screens, screens + count, s.requested);
   s.numRequested = count;
   VNCServerLinuxNormalizeScreens(count, s.requested, &s.originIndex);
   s.applyFailed = false;
   s.topologyCheck = true;
   VNCServerLinuxUnlock();
   return true;
}
