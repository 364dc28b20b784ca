// The "VELKOR_CTRL" extension client: request writers and the Xlib transport beneath them.

#include "velkorCtrl.h"

#include <cstring>
#include <mutex>

// Xlib's request internals (they define min and max as macros); extutil.h has no C++ guard.
#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>
extern "C" {
#include <X11/extensions/extutil.h>
}
#undef min
#undef max

namespace {

constexpr const char *kExtensionName = "VELKOR_CTRL";
constexpr uint32_t kClientMajor = 1;
constexpr uint32_t kClientMinor = 0;
constexpr size_t kReplyBytes = 32;
constexpr size_t kMaxRequestUnits = 65535;

std::mutex gInfoMutex;
XExtensionInfo *gInfo; // under gInfoMutex

int closeDisplay(Display *display, XExtCodes * /*codes*/)
{
   std::lock_guard<std::mutex> hold(gInfoMutex);
   return XextRemoveDisplay(gInfo, display);
}

XExtensionHooks gHooks = {nullptr,      nullptr, nullptr, nullptr, nullptr, nullptr,
                          closeDisplay, nullptr, nullptr, nullptr, nullptr};

/* The per-display record, made on first use (it asks the server for the extension). */
XExtDisplayInfo *displayInfo(Display *display)
{
   std::lock_guard<std::mutex> hold(gInfoMutex);
   if (gInfo == nullptr) {
      gInfo = XextCreateExtension();
      if (gInfo == nullptr) {
         return nullptr;
      }
   }
   XExtDisplayInfo *info = XextFindDisplay(gInfo, display);
   if (info == nullptr) {
      info = XextAddDisplay(gInfo, display, kExtensionName, &gHooks, 0, nullptr);
   }
   return info;
}

bool xlibMajorOpcode(Display *display, uint8_t *major)
{
   XExtDisplayInfo *info = displayInfo(display);
   if (info == nullptr || !XextHasExtension(info)) {
      return false;
   }
   *major = static_cast<uint8_t>(info->codes->major_opcode);
   return true;
}

bool xlibExchange(Display *display, const uint8_t *request, size_t length, uint8_t reply[32])
{
   if (length % 4 != 0 || length / 4 > kMaxRequestUnits) {
      return false;
   }
   LockDisplay(display);
   auto *req = static_cast<uint8_t *>(_XGetRequest(display, request[0], length));
   memcpy(req, request, length);
   xReply rep;
   const Status ok = _XReply(display, &rep, 0, xTrue);
   UnlockDisplay(display);
   if (display->synchandler != nullptr) {
      (*display->synchandler)(display);
   }
   if (ok == 0) {
      return false;
   }
   static_assert(sizeof rep == kReplyBytes, "the standard reply");
   memcpy(reply, &rep, kReplyBytes);
   return true;
}

const VelkorCtrlTransport kXlibTransport = {xlibMajorOpcode, xlibExchange};
const VelkorCtrlTransport *gTransport = &kXlibTransport;

void put32(std::vector<uint8_t> &out, size_t at, uint32_t v)
{
   memcpy(out.data() + at, &v, sizeof v);
}

std::vector<uint8_t> header(uint8_t major, uint8_t minor, uint16_t units)
{
   std::vector<uint8_t> out(static_cast<size_t>(units) * 4, 0);
   out[0] = major;
   out[1] = minor;
   memcpy(out.data() + 2, &units, sizeof units);
   return out;
}

/* Writes the request and waits for its reply; XMissingExtension without the extension. */
bool call(Display *display, std::vector<uint8_t> (*writer)(uint8_t, const void *), const void *args,
          uint8_t reply[32])
{
   uint8_t major = 0;
   if (!gTransport->majorOpcode(display, &major)) {
      XMissingExtension(display, kExtensionName);
      return false;
   }
   const std::vector<uint8_t> request = writer(major, args);
   return !request.empty() && gTransport->exchange(display, request.data(), request.size(), reply);
}

struct SetResArgs {
   uint32_t screen, width, height;
};

struct SetTopologyArgs {
   uint32_t screen;
   const VelkorXineramaScreen *screens;
   uint32_t count;
};

} // namespace

void VelkorCtrl_SetTransport(const VelkorCtrlTransport *transport)
{
   gTransport = transport != nullptr ? transport : &kXlibTransport;
}

std::vector<uint8_t> VelkorCtrlQueryVersionRequest(uint8_t major, uint32_t clientMajor,
                                                   uint32_t clientMinor)
{
   std::vector<uint8_t> out = header(major, kVelkorCtrlQueryVersion, 3);
   put32(out, 4, clientMajor);
   put32(out, 8, clientMinor);
   return out;
}

std::vector<uint8_t> VelkorCtrlSetResRequest(uint8_t major, uint32_t screen, uint32_t width,
                                             uint32_t height)
{
   std::vector<uint8_t> out = header(major, kVelkorCtrlSetRes, 4);
   put32(out, 4, screen);
   put32(out, 8, width);
   put32(out, 12, height);
   return out;
}

std::vector<uint8_t> VelkorCtrlSetTopologyRequest(uint8_t major, uint32_t screen,
                                                  const VelkorXineramaScreen *screens,
                                                  uint32_t count)
{
   const uint64_t units = 4 + 2 * static_cast<uint64_t>(count);
   if (units > kMaxRequestUnits) {
      return {};
   }
   std::vector<uint8_t> out = header(major, kVelkorCtrlSetTopology, static_cast<uint16_t>(units));
   put32(out, 4, screen);
   put32(out, 8, count);
   static_assert(sizeof(VelkorXineramaScreen) == 8, "the wire record");
   if (count > 0) {
      memcpy(out.data() + 16, screens, static_cast<size_t>(count) * sizeof *screens);
   }
   return out;
}

bool VelkorCtrl_QueryExtension(Display *display, int *eventBase, int *errorBase)
{
   XExtDisplayInfo *info = displayInfo(display);
   if (info == nullptr || !XextHasExtension(info)) {
      return false;
   }
   *eventBase = info->codes->first_event;
   *errorBase = info->codes->first_error;
   return true;
}

bool VelkorCtrl_QueryVersion(Display *display, int *major, int *minor)
{
   uint8_t reply[32];
   const bool ok = call(
       display,
       [](uint8_t op, const void *) {
          return VelkorCtrlQueryVersionRequest(op, kClientMajor, kClientMinor);
       },
       nullptr, reply);
   if (ok) {
      uint32_t v = 0;
      memcpy(&v, reply + 8, sizeof v);
      *major = static_cast<int>(v);
      memcpy(&v, reply + 12, sizeof v);
      *minor = static_cast<int>(v);
   }
   return ok;
}

bool VelkorCtrl_SetRes(Display *display, uint32_t screen, uint32_t width, uint32_t height)
{
   const SetResArgs args = {screen, width, height};
   uint8_t reply[32];
   return call(
       display,
       [](uint8_t op, const void *a) {
          const auto *r = static_cast<const SetResArgs *>(a);
          return VelkorCtrlSetResRequest(op, r->screen, r->width, r->height);
       },
       &args, reply);
}

bool VelkorCtrl_SetTopology(Display *display, uint32_t screen, const VelkorXineramaScreen *screens,
                            uint32_t count)
{
   const SetTopologyArgs args = {screen, screens, count};
   uint8_t reply[32];
   return call(
       display,
       [](uint8_t op, const void *a) {
          const auto *t = static_cast<const SetTopologyArgs *>(a);
          return VelkorCtrlSetTopologyRequest(op, t->screen, t->screens, t->count);
       },
       &args, reply);
}
