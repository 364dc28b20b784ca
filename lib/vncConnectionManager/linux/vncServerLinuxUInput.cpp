// The uinput pointer device of the X11 back end.

#include "vncServerLinuxUInput.h"

#include "log.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace {

int sysOpen(const char *path, int flags)
{
   return open(path, flags);
}

int sysIoctl(int fd, unsigned long request, unsigned long arg)
{
   return ioctl(fd, request, arg);
}

const VNCServerLinuxUInputOps kSystem = {sysOpen, sysIoctl, write, close};
const VNCServerLinuxUInputOps *gOps = &kSystem;

constexpr const char *kDeviceName = "Velkor UInput pointer";

static_assert(sizeof(uinput_user_dev) == 1116, "the legacy set-up record");
static_assert(sizeof(input_event) == 24, "the event record");

bool writeEvent(int fd, uint16_t type, uint16_t code, int32_t value)
{
   input_event ev;
   memset(&ev, 0, sizeof ev);
   ev.type = type;
   ev.code = code;
   ev.value = value;
   return gOps->write(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

} // namespace

void VNCServerLinux_SetUInputOps(const VNCServerLinuxUInputOps *ops)
{
   gOps = ops != nullptr ? ops : &kSystem;
}

int VNCServerLinuxCreateUInputPointerDevice()
{
   int fd = gOps->open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      fd = gOps->open("/dev/input/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
   }
   if (fd < 0) {
      Warning("Failed to create UInput device\n");
      return -1;
   }
   const struct {
      unsigned long request;
      unsigned long arg;
      const char *failure;
   } steps[] = {
       {UI_SET_EVBIT, EV_KEY, "VNCServerOS: Failed to register relative mouse key\n"},
       {UI_SET_KEYBIT, BTN_LEFT, "VNCServerOS: Failed to register mouse button\n"},
       {UI_SET_EVBIT, EV_REL, "VNCServerOS: Failed to register mouse event\n"},
       {UI_SET_RELBIT, REL_X, "VNCServerOS: Failed to register relative mouse X axis event\n"},
       {UI_SET_RELBIT, REL_Y, "VNCServerOS: Failed to register relative mouse Y axis event\n"},
   };
   for (const auto &step : steps) {
      if (gOps->ioctl(fd, step.request, step.arg) < 0) {
         Warning("%s", step.failure);
         gOps->close(fd);
         return -1;
      }
   }
   uinput_user_dev dev;
   memset(&dev, 0, sizeof dev);
   strncpy(dev.name, kDeviceName, sizeof dev.name - 1);
   dev.id.bustype = BUS_USB;
   dev.id.vendor = 1;
   dev.id.product = 1;
   dev.id.version = 1;
   if (gOps->write(fd, &dev, sizeof dev) != static_cast<ssize_t>(sizeof dev)) {
      Warning("VNCServerOS: Failed to set UInput device attribute\n");
      gOps->close(fd);
      return -1;
   }
   if (gOps->ioctl(fd, UI_DEV_CREATE, 0) < 0) {
      Warning("VNCServerOS: Failed to create UInput device\n");
      gOps->close(fd);
      return -1;
   }
   return fd;
}

void VNCServerLinuxUInputMove(int fd, int32_t dx, int32_t dy)
{
   if (!writeEvent(fd, EV_REL, REL_X, dx)) {
      Warning("VNCServerOS: Failed to inject relative pointer X event(%d)\n", dx);
   }
   if (!writeEvent(fd, EV_REL, REL_Y, dy)) {
      Warning("VNCServerOS: Failed to inject relative pointer Y event(%d)\n", dy);
   }
   if (!writeEvent(fd, EV_SYN, SYN_REPORT, 0)) {
      Warning("VNCServerOS: Failed to sync relative pointer event\n");
   }
}

void VNCServerLinuxUInputDestroy(int fd)
{
   if (fd < 0) {
      return;
   }
   if (gOps->ioctl(fd, UI_DEV_DESTROY, 0) < 0) {
      Warning("VNCServerOS: Failed to destroy UInput device\n");
   }
   gOps->close(fd);
   Warning("VNCServerOS: UInput device destroyed\n");
}
