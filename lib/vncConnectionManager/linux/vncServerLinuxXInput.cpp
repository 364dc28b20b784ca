// Pointer motion that other clients cause, so that the cursor position sent to clients follows
// local moves. XInput 2 (mode 2): raw or device motion events on the root window. Servers without
// it (mode 1): XInput 1 motion, button and key events of every extension pointer, and the
// device-presence event, on which the devices are opened and selected again.

#include "vncServerLinuxInt.h"

#include "log.h"
#include "posix.h"

#include <X11/extensions/XI.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

constexpr int kMaxClassesPerDevice = 7;
// The device-presence event came with XInput 1.4.
constexpr int kXI1MinMajor = XI_Add_DevicePresenceNotify_Major;
constexpr int kXI1MinMinor = XI_Add_DevicePresenceNotify_Minor;
// XInput 1 events after the extension's first event.
constexpr int kDeviceMotionEvent = 5;
constexpr int kDevicePresenceEvent = 15;

using QueryInputVersionFn = XExtensionVersion *(*)(Display *, int, int);
using PresenceEventFn = int (*)(Display *);
using GetEventDataFn = Bool (*)(Display *, XGenericEventCookie *);
using FreeEventDataFn = void (*)(Display *, XGenericEventCookie *);

// What registration looks up in the two libraries.
struct Entries {
   void *xi = nullptr;
   void *x11 = nullptr;
   VNCServerLinuxXISelectFn select = nullptr;
   QueryInputVersionFn queryInputVersion = nullptr; // absent from current libraries
   PresenceEventFn presenceEvent = nullptr;
   GetEventDataFn getEventData = nullptr;
   FreeEventDataFn freeEventData = nullptr;
};

// Classes of events selected on the devices.
enum : uint32_t {
   kSelectPresence = 0x1,
   kSelectMotion = 0x2,
   kSelectButtons = 0x4,
   kSelectKeys = 0x8,
   kSelectAll = 0xf,
};

struct OpenDevice {
   XDevice *device;
   std::string name;
   bool pointer;
};

// The XInput 1 device table.
struct Devices {
   std::vector<OpenDevice> open;
   Window window = None;
   uint32_t classFlags = 0; // the last selection
   int presenceType = 0;
};

struct XInputState {
   int mode = 0;
   int eventType = 0; // mode 2: the selected event type
   Entries entries;
   Devices devices;
};

XInputState gXI; // under the back-end lock
VNCServerLinuxXISelectFn gSelectInPlace = nullptr;

template <class Fn> Fn entry(void *library, const char *name)
{
   return library != nullptr ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

bool resolveEntries(Entries &e)
{
   e.xi = Posix_Dlopen("libXi.so.6", RTLD_LAZY);
   e.x11 = Posix_Dlopen("libX11.so.6", RTLD_LAZY);
   if (e.xi == nullptr || e.x11 == nullptr) {
      return false;
   }
   e.select = entry<VNCServerLinuxXISelectFn>(e.xi, "XISelectEvents");
   e.queryInputVersion = entry<QueryInputVersionFn>(e.xi, "XQueryInputVersion");
   e.presenceEvent = entry<PresenceEventFn>(e.xi, "_XiGetDevicePresenceNotifyEvent");
   e.getEventData = entry<GetEventDataFn>(e.x11, "XGetEventData");
   e.freeEventData = entry<FreeEventDataFn>(e.x11, "XFreeEventData");
   return true;
}

void releaseEntries(Entries &e)
{
   for (void *library : {e.xi, e.x11}) {
      if (library != nullptr) {
         dlclose(library);
      }
   }
   e = Entries{};
}

// The server's XInput version; false when the extension is not present.
bool serverVersion(Display *dpy, const Entries &e, int *major, int *minor)
{
   XExtensionVersion *v = e.queryInputVersion != nullptr
                              ? e.queryInputVersion(dpy, kXI1MinMajor, kXI1MinMinor)
                              : XGetExtensionVersion(dpy, INAME);
   if (v == nullptr || v == reinterpret_cast<XExtensionVersion *>(NoSuchExtension)) {
      return false;
   }
   const bool present = v->present != 0;
   *major = v->major_version;
   *minor = v->minor_version;
   XFree(v);
   return present;
}

bool selectXI2(Display *dpy, const Entries &e)
{
   VNCServerLinuxXISelectFn select = gSelectInPlace != nullptr ? gSelectInPlace : e.select;
   if (select == nullptr || e.getEventData == nullptr || e.freeEventData == nullptr) {
      return false;
   }
   int major = 2;
   int minor = 0;
   if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2) {
      return false; // announces XInput 2 to the server, as its requests need
   }
   unsigned char bits[4] = {};
   const bool raw = vncServerLinux.config.pointerEventSelect == 0;
   gXI.eventType = raw ? XI_RawMotion : XI_Motion;
   XISetMask(bits, gXI.eventType);
   XIEventMask mask;
   mask.deviceid = raw ? XIAllMasterDevices : XIAllDevices;
   mask.mask_len = sizeof bits;
   mask.mask = bits;
   if (select(dpy, DefaultRootWindow(dpy), &mask, 1) != Success) {
      return false;
   }
   XSync(dpy, False);
   return true;
}

void closeDevices(Display *dpy)
{
   for (const OpenDevice &d : gXI.devices.open) {
      if (vncServerLinuxXFatal.load() == 0) {
         XCloseDevice(dpy, d.device);
      }
   }
   gXI.devices.open.clear();
}

// Opens every extension keyboard and pointer; false when there is none.
bool openDevices(Display *dpy)
{
   int count = 0;
   XDeviceInfo *list = XListInputDevices(dpy, &count);
   for (int i = 0; i < count; i++) {
      const XDeviceInfo &info = list[i];
      if (info.use != IsXExtensionKeyboard && info.use != IsXExtensionPointer) {
         continue;
      }
      const char *name = info.name != nullptr ? info.name : "";
      XDevice *device = XOpenDevice(dpy, info.id);
      if (device == nullptr) {
         Warning("unable to open device %s\n", name);
         continue;
      }
      const bool pointer = info.use == IsXExtensionPointer;
      if (pointer) {
         switch (VNCServerLinuxClassifyPointer(name)) {
         case VNCServerLinuxPointerKind::Touchpad:
            Log("Touchpad device found %s.\n", name);
            break;
         case VNCServerLinuxPointerKind::Trackpoint:
            Log("Trackpoint device found %s.\n", name);
            break;
         case VNCServerLinuxPointerKind::Other:
            break;
         }
      }
      gXI.devices.open.push_back({device, name, pointer});
   }
   if (list != nullptr) {
      XFreeDeviceList(list);
   }
   if (gXI.devices.open.empty()) {
      Log("XInput does not have any extension device found.\n");
      return false;
   }
   return true;
}

// The event classes of one pointer that flags ask for.
void pointerClasses(XDevice *device, uint32_t flags, std::vector<XEventClass> *classes)
{
   int taken = 0;
   for (int i = 0; i < device->num_classes && taken < kMaxClassesPerDevice; i++) {
      const XInputClassInfo &c = device->classes[i];
      const int base = c.event_type_base;
      const XID id = device->device_id;
      auto add = [&](int offset) {
         if (taken < kMaxClassesPerDevice) {
            classes->push_back(static_cast<XEventClass>(id << 8 | static_cast<XID>(base + offset)));
            taken++;
         }
      };
      switch (c.input_class) {
      case KeyClass:
         if ((flags & kSelectKeys) != 0) {
            add(_deviceKeyPress);
            add(_deviceKeyRelease);
         }
         break;
      case ButtonClass:
         if ((flags & kSelectButtons) != 0) {
            add(_deviceButtonPress);
            add(_deviceButtonRelease);
         }
         break;
      case ValuatorClass:
         if ((flags & kSelectMotion) != 0) {
            add(_deviceMotionNotify);
         }
         break;
      case FeedbackClass:
      case ProximityClass:
      case FocusClass:
      case OtherClass:
         break; // nothing of these moves the pointer
      default:
         Warning("Unknown XInput class %d.\n", static_cast<int>(c.input_class));
         break;
      }
   }
}

// Selects the presence class and the pointers' classes on window; false on failure.
bool selectXI1(Display *dpy, Window window, uint32_t flags)
{
   std::vector<XEventClass> classes;
   if ((flags & kSelectPresence) != 0) {
      gXI.devices.presenceType = gXI.entries.presenceEvent(dpy);
      classes.push_back(static_cast<XEventClass>(0x10000 | _devicePresence));
   }
   for (const OpenDevice &d : gXI.devices.open) {
      if (d.pointer) {
         pointerClasses(d.device, flags, &classes);
      }
   }
   gXI.devices.window = window;
   gXI.devices.classFlags = flags;
   if (XSelectExtensionEvent(dpy, window, classes.data(), static_cast<int>(classes.size())) !=
       Success) {
      return false;
   }
   XSync(dpy, False);
   return true;
}

bool registerXI1(Display *dpy, int major, int minor)
{
   Log("VNCServerOS: XI major version %d, minor version %d\n", major, minor);
   if (gXI.entries.presenceEvent == nullptr || major < kXI1MinMajor ||
       (major == kXI1MinMajor && minor < kXI1MinMinor)) {
      Log("VNCServerOS: XInput failed version check.\n");
      return false;
   }
   if (openDevices(dpy) && selectXI1(dpy, DefaultRootWindow(dpy), kSelectAll)) {
      return true;
   }
   closeDevices(dpy);
   gXI.devices = Devices{};
   Log("VNCServerOS: XInput will be disabled.\n");
   return false;
}

// A device came, went or changed: the table is opened and selected again.
void reopenDevices(Display *dpy)
{
   const Window window = gXI.devices.window;
   const uint32_t flags = gXI.devices.classFlags;
   closeDevices(dpy);
   openDevices(dpy); // with none left the presence class is still selected
   if (!selectXI1(dpy, window, flags)) {
      Warning("VNCServerOS: XInput selection failed after a device change\n");
   }
}

} // namespace

VNCServerLinuxPointerKind VNCServerLinuxClassifyPointer(const char *name)
{
   if (strstr(name, "TouchPad") != nullptr &&
       (strstr(name, "ALPS") != nullptr || strstr(name, "Synaptics") != nullptr)) {
      return VNCServerLinuxPointerKind::Touchpad;
   }
   if (strstr(name, "IBM TrackPoint") != nullptr || strstr(name, "DualPoint Stick") != nullptr) {
      return VNCServerLinuxPointerKind::Trackpoint;
   }
   return VNCServerLinuxPointerKind::Other;
}

void VNCServerLinuxSetXISelectEvents(VNCServerLinuxXISelectFn select)
{
   gSelectInPlace = select;
}

int VNCServerLinuxXInputMode()
{
   return gXI.mode;
}

std::vector<std::string> VNCServerLinuxXInputDevices()
{
   std::vector<std::string> names;
   for (const OpenDevice &d : gXI.devices.open) {
      names.push_back(d.name);
   }
   return names;
}

void VNCServerLinuxRegisterXInputEvents()
{
   Display *dpy = vncServerLinux.display;
   gXI.mode = 0;
   int major = 0;
   int minor = 0;
   if (resolveEntries(gXI.entries) && serverVersion(dpy, gXI.entries, &major, &minor)) {
      if (major > 1 && selectXI2(dpy, gXI.entries)) {
         gXI.mode = 2;
      } else if (registerXI1(dpy, major, minor)) {
         gXI.mode = 1;
      }
   }
   Warning("VNCServerOS: XInput %s, XI%d used\n", gXI.mode != 0 ? "available" : "unavailable",
           gXI.mode);
}

void VNCServerLinuxProcessXInputEvent(XEvent *event)
{
   VNCServerLinuxState &s = vncServerLinux;
   if (gXI.mode == 2) {
      if (event->type != GenericEvent || event->xcookie.extension != s.xiOpcode) {
         return;
      }
      if (gXI.entries.getEventData(s.display, &event->xcookie)) {
         if (event->xcookie.evtype == gXI.eventType) {
            s.pointerMoved = true;
         }
         gXI.entries.freeEventData(s.display, &event->xcookie);
      }
   } else if (gXI.mode == 1) {
      if (event->type == s.xiEventBase + kDeviceMotionEvent) {
         s.pointerMoved = true;
      } else if (event->type == s.xiEventBase + kDevicePresenceEvent) {
         Warning("VNCServerOS: ChangeDeviceNotify\n");
         if (event->type == gXI.devices.presenceType) {
            reopenDevices(s.display);
         }
      }
   }
}

void VNCServerLinuxXInputExit()
{
   if (vncServerLinux.display != nullptr) {
      closeDevices(vncServerLinux.display);
   }
   gXI.devices = Devices{};
   releaseEntries(gXI.entries);
   gXI.mode = 0;
   gXI.eventType = 0;
}
