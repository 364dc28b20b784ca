// The resolution back end: RandR 1.2, the driver's control extension with Xinerama, or the old
// RandR screen sizes, on a connection of its own.

#include "vncServerLinuxResolution.h"

#include "vncServerLinuxInt.h"
#include "vncServerLinuxRandR12.h"

#include "log.h"
#include "strutil.h"

#include <X11/extensions/Xinerama.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kDefaultModulePaths[2] = {
    "/usr/X11R6/lib64/modules/drivers/velkor_drv.o",
    "/usr/X11R6/lib/modules/drivers/velkor_drv.o",
};
constexpr char kDriverText[] = "Velkor Guest X Server";
constexpr size_t kDriverTextLength = sizeof kDriverText - 1; // 21
constexpr size_t kVersionWindow = 31;
constexpr size_t kMaxModuleBytes = 64u << 20;
constexpr uint32_t kSingleHeadWidth = 640;
constexpr uint32_t kSingleHeadHeight = 480;
constexpr uint32_t kDefaultDpi = 96;
constexpr uint16_t kMaxSide16 = 0xffff;

struct Backend {
   Display *display = nullptr;
   Window root = None;
   bool velkorCtrl = false;
   bool randr12 = false;
   bool driverTopology = false;
   uint32_t lastCount = 0;
};

Backend gBackend;
std::string gModulePaths[2] = {kDefaultModulePaths[0], kDefaultModulePaths[1]};

bool readFile(const std::string &path, std::vector<uint8_t> *out)
{
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return false;
   }
   uint8_t chunk[65536];
   size_t n = 0;
   while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && out->size() < kMaxModuleBytes) {
      out->insert(out->end(), chunk, chunk + n);
   }
   fclose(f);
   return true;
}

bool driverModuleUsable()
{
   for (const std::string &path : gModulePaths) {
      std::vector<uint8_t> bytes;
      if (readFile(path, &bytes) && ResolutionDriverVersionUsable(bytes.data(), bytes.size())) {
         return true;
      }
   }
   return false;
}

int defaultScreen()
{
   return DefaultScreen(gBackend.display);
}

/* The old RandR interface: the largest offered size that fits; true when it is the wanted one. */
bool setSizeOldRandR(uint32_t width, uint32_t height)
{
   Backend &b = gBackend;
   XRRScreenConfiguration *conf = XRRGetScreenInfo(b.display, b.root);
   if (conf == nullptr) {
      return false;
   }
   int count = 0;
   XRRScreenSize *sizes = XRRConfigSizes(conf, &count);
   Rotation rotation = RR_Rotate_0;
   XRRConfigCurrentConfiguration(conf, &rotation);
   const int w = static_cast<int>(width);
   const int h = static_cast<int>(height);
   const int chosen = ResolutionChooseSize(sizes, count, w, h);
   bool ok = false;
   if (chosen >= 0) {
      Log("Setting guest resolution to: %dx%d (requested: %d, %d)\n", sizes[chosen].width,
          sizes[chosen].height, w, h);
      const Status st = XRRSetScreenConfig(b.display, conf, b.root, chosen, rotation, CurrentTime);
      Log("XRRSetScreenConfig returned %d (result: %dx%d)\n", st, sizes[chosen].width,
          sizes[chosen].height);
      ok = sizes[chosen].width == w && sizes[chosen].height == h;
   } else {
      Log("Can't find a suitable guest resolution, ignoring request for %dx%d\n", w, h);
   }
   XRRFreeScreenConfigInfo(conf);
   return ok;
}

bool setSize(uint32_t width, uint32_t height, uint32_t dpi)
{
   Backend &b = gBackend;
   if (b.randr12) {
      const VelkorXineramaScreen one = {
          0, 0, static_cast<uint16_t>(std::min<uint32_t>(width, kMaxSide16)),
          static_cast<uint16_t>(std::min<uint32_t>(height, kMaxSide16))};
      return RandR12_SetTopology(b.display, defaultScreen(), b.root, 1, &one, width, height, dpi,
                                 0);
   }
   return setSizeOldRandR(width, height);
}

void ungrab()
{
   XUngrabServer(gBackend.display);
   XFlush(gBackend.display);
}

} // namespace

void ResolutionBackend_SetDriverModulePaths(const char *first, const char *second)
{
   gModulePaths[0] = first != nullptr ? first : kDefaultModulePaths[0];
   gModulePaths[1] = second != nullptr ? second : kDefaultModulePaths[1];
}

bool ResolutionDriverVersionUsable(const uint8_t *bytes, size_t length)
{
   for (size_t i = 0; i + kDriverTextLength <= length; i++) {
      if (memcmp(bytes + i, kDriverText, kDriverTextLength) != 0) {
         continue;
      }
      char window[kVersionWindow + 1] = {};
      const size_t take = std::min(kVersionWindow, length - i);
      memcpy(window, bytes + i, take);
      // The version runs to the first byte that cannot be part of it.
      char *version = window + kDriverTextLength;
      version[strspn(version, "0123456789.- ")] = '\0';
      unsigned int index = 0;
      int32_t major = 0;
      int32_t minor = 0;
      int32_t patch = 0;
      if (StrUtil_GetNextIntToken(&major, &index, version, ".- ") &&
          StrUtil_GetNextIntToken(&minor, &index, version, ".- ") &&
          StrUtil_GetNextIntToken(&patch, &index, version, ".- ")) {
         return major > 10 || (major == 10 && minor > 10);
      }
   }
   return false;
}

int ResolutionChooseSize(const XRRScreenSize *sizes, int count, int width, int height)
{
   int best = -1;
   int64_t bestArea = -1;
   for (int i = 0; i < count; i++) {
      if (sizes[i].width <= width && sizes[i].height <= height) {
         const int64_t area = static_cast<int64_t>(sizes[i].width) * sizes[i].height;
         if (area > bestArea) {
            best = i;
            bestArea = area;
         }
      }
   }
   return best;
}

bool ResolutionBackendInit(const char *displayName, uint32_t *flags)
{
   static const char *const kName = "ResolutionBackendInit";
   ResolutionBackendCleanup();
   *flags = 0;
   Backend &b = gBackend;
   b.display = XOpenDisplay(displayName);
   if (b.display == nullptr) {
      Warning("%s: Called with invalid X display!\n", kName);
      return false;
   }
   VNCServerLinuxInstallErrorHandlers(b.display);
   b.root = RootWindow(b.display, DefaultScreen(b.display));
   int vMajor = 0;
   int vMinor = 0;
   int eventBase = 0;
   int errorBase = 0;
   // The silent probe first: without the driver's extension the version request would print
   // Xlib's "extension missing" line on every start.
   b.velkorCtrl = VelkorCtrl_QueryExtension(b.display, &eventBase, &errorBase) &&
                  VelkorCtrl_QueryVersion(b.display, &vMajor, &vMinor);

   bool resolution = false;
   uint32_t outputs = 0;
   int rrMajor = 0;
   int rrMinor = 0;
   const bool randr = XRRQueryVersion(b.display, &rrMajor, &rrMinor) != 0;
   if (randr && (rrMajor > 1 || (rrMajor == 1 && rrMinor >= 2))) {
      XRRScreenResources *res = XRRGetScreenResources(b.display, b.root);
      if (res != nullptr) {
         bool all = true;
         for (int i = 0; i < res->noutput; i++) {
            XRROutputInfo *o = XRRGetOutputInfo(b.display, res, res->outputs[i]);
            all = all && o != nullptr;
            if (o != nullptr) {
               XRRFreeOutputInfo(o);
            }
         }
         outputs = static_cast<uint32_t>(res->noutput);
         if (res->noutput == 0) {
            Warning("No RandR outputs detected.\n");
         } else if (!all) {
            Warning("RandR >= 1.2 not usable\n");
         }
         b.randr12 = all;
         XRRFreeScreenResources(res);
      }
   }
   if (b.randr12) {
      resolution = true;
   } else if (randr) {
      resolution = b.velkorCtrl || driverModuleUsable();
   }
   int xMajor = 0;
   int xMinor = 0;
   b.driverTopology = b.velkorCtrl && XineramaQueryVersion(b.display, &xMajor, &xMinor) &&
                      (xMajor >= 1 || (xMajor == 0 && xMinor >= 2));
   const bool topology = b.driverTopology || (b.randr12 && outputs >= 1);
   *flags = (resolution ? kVNCServerLinuxResolutionSwitch : 0) |
            (topology ? kVNCServerLinuxTopologySwitch : 0);
   return topology || resolution;
}

void ResolutionBackendCleanup()
{
   if (gBackend.display != nullptr) {
      XCloseDisplay(gBackend.display);
   }
   gBackend = Backend{};
}

bool ResolutionSetResolution(uint32_t width, uint32_t height, uint32_t dpi)
{
   Backend &b = gBackend;
   if (b.display == nullptr) {
      return false;
   }
   XGrabServer(b.display);
   if (b.velkorCtrl) {
      VelkorCtrl_SetRes(b.display, static_cast<uint32_t>(defaultScreen()), width, height);
   }
   const bool ok = setSize(width, height, dpi);
   ungrab();
   return ok;
}

bool ResolutionSetTopology(uint32_t count, const VNCServerOSScreen *screens, int32_t originIndex)
{
   Backend &b = gBackend;
   if (b.display == nullptr || count == 0 || count > kVNCServerLinuxMaxScreens) {
      return false;
   }
   VelkorXineramaScreen xs[kVNCServerLinuxMaxScreens];
   int32_t minX = INT32_MAX;
   int32_t minY = INT32_MAX;
   int32_t maxX = INT32_MIN;
   int32_t maxY = INT32_MIN;
   for (uint32_t i = 0; i < count; i++) {
      const VNCServerOSScreen &s = screens[i];
      minX = std::min(minX, s.left);
      minY = std::min(minY, s.top);
      maxX = std::max(maxX, s.right);
      maxY = std::max(maxY, s.bottom);
   }
   if (minX != 0 || minY != 0) {
      Warning("The bounding box of the display topology does not have an origin of (0,0)\n");
   }
   for (uint32_t i = 0; i < count; i++) {
      const VNCServerOSScreen &s = screens[i];
      xs[i].x = static_cast<int16_t>(s.left - minX);
      xs[i].y = static_cast<int16_t>(s.top - minY);
      xs[i].width = static_cast<uint16_t>(s.right - s.left);
      xs[i].height = static_cast<uint16_t>(s.bottom - s.top);
   }
   const auto totalWidth = static_cast<uint32_t>(maxX - minX);
   const auto totalHeight = static_cast<uint32_t>(maxY - minY);
   const uint32_t dpi = screens[0].dpi;
   const auto screenNum = static_cast<uint32_t>(defaultScreen());

   XGrabServer(b.display);
   if (b.driverTopology) {
      if (!VNCServerLinux_GetScreenLocked() && count == b.lastCount && count >= 2) {
         const VelkorXineramaScreen single = {0, 0, kSingleHeadWidth, kSingleHeadHeight};
         if (!VelkorCtrl_SetTopology(b.display, screenNum, &single, 1)) {
            Warning("Failed to set topology in the driver (for single head).\n");
            ungrab();
            return false;
         }
         if (!setSize(kSingleHeadWidth, kSingleHeadHeight, dpi)) {
            Warning("Failed to set new resolution (for single head).\n");
            ungrab();
            return false;
         }
         XFlush(b.display);
      }
      if (!VelkorCtrl_SetTopology(b.display, screenNum, xs, count)) {
         Warning("Failed to set topology in the driver.\n");
         ungrab();
         return false;
      }
   }
   if (b.randr12) {
      const bool ok = RandR12_SetTopology(b.display, defaultScreen(), b.root, count, xs, totalWidth,
                                          totalHeight, dpi, originIndex);
      ungrab();
      if (ok) {
         b.lastCount = count;
      }
      return ok;
   }
   if (b.driverTopology) {
      if (setSize(totalWidth, totalHeight, dpi)) {
         ungrab();
         b.lastCount = count;
         return true;
      }
      Warning("Failed to set new resolution.\n");
   }
   ungrab();
   return false;
}

bool ResolutionGetTopology(uint32_t *count, VNCServerOSScreen *screens)
{
   Backend &b = gBackend;
   *count = 0;
   if (b.display == nullptr) {
      return false;
   }
   if (b.randr12) {
      return RandR12_GetTopology(b.display, defaultScreen(), b.root, count, screens);
   }
   if (!b.driverTopology) {
      return false;
   }
   const int scr = defaultScreen();
   const int mm = DisplayHeightMM(b.display, scr);
   const uint32_t dpi =
       mm == 0 ? kDefaultDpi
               : static_cast<uint32_t>(std::lround(DisplayHeight(b.display, scr) * 25.4 / mm));
   int n = 0;
   XineramaScreenInfo *info = XineramaQueryScreens(b.display, &n);
   for (int i = 0; i < n && *count < kVNCServerLinuxMaxScreens; i++) {
      VNCServerOSScreen &s = screens[(*count)++];
      s = VNCServerOSScreen{};
      s.left = info[i].x_org;
      s.top = info[i].y_org;
      s.right = info[i].x_org + info[i].width;
      s.bottom = info[i].y_org + info[i].height;
      s.dpi = dpi;
   }
   if (info != nullptr) {
      XFree(info);
   }
   return true;
}
