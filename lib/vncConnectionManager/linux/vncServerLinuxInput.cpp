// Input slots of the X11 back end. Keyboard and pointer injection, XInput pointer tracking and
// button mapping are not part of this back end yet: injected events are dropped, the thread's
// input hooks do nothing, and the capability slots answer what the back end supports.

#include "vncServerLinuxInt.h"

#include "log.h"
#include "panic.h"

namespace {

constexpr const char *kInputSourcePath = "lib/vncConnectionManager/linux/vncServerLinuxInput";

} // namespace

void VNCServerLinuxProcessEventQueue() {}

void VNCServerLinuxRegisterXInputEvents() {}

void VNCServerLinuxProcessXInputEvent(XEvent * /*event*/) {}

void VNCServerLinuxInputExit() {}

void VNCServerLinuxFreeInputQueue() {}

void VNCServerLinux_InjectMouseEvent(const VNCServerOSMouseEvent * /*event*/) {}

void VNCServerLinux_InjectKeyboardEvent(uint32_t /*keyType*/, uint32_t /*value*/, bool /*down*/) {}

bool VNCServerLinux_IsKeyTypeSupported(uint32_t keyType)
{
   return keyType == 0 || keyType == 1;
}

void VNCServerLinux_SetKeyboardLEDState(uint32_t /*leds*/)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   if (!s.ledWarningGiven) {
      s.ledWarningGiven = true;
      Warning("Linux server does not support to set keyboard state.\n");
   }
   VNCServerLinuxUnlock();
}

void VNCServerLinux_SetKeyboardLocaleList(const VNCServerOSLocale * /*locales*/, uint32_t /*count*/)
{
}

void VNCServerLinux_ProcessTouchData(const void * /*touchData*/)
{
   Panic("NOT_REACHED %s:%d\n", kInputSourcePath, __LINE__);
}

bool VNCServerLinux_IsTouchSupported()
{
   return false;
}

void VNCServerLinux_ProcessPenData(const void * /*penData*/)
{
   Panic("NOT_REACHED %s:%d\n", kInputSourcePath, __LINE__);
}

bool VNCServerLinux_IsPenInjectionSupported()
{
   return false;
}
