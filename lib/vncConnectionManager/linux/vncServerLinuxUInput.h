/*
 * The Linux uinput device behind the X11 back end's relative pointer, reached through a small
 * table of system calls so that tests can record what the device is told on machines without
 * /dev/uinput. The device is "Velkor UInput pointer": relative X and Y axes and the left button,
 * set up with the legacy uinput_user_dev record (1116 bytes); motion is written as input_event
 * records (24 bytes) with zero time stamps.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct VNCServerLinuxUInputOps {
   int (*open)(const char *path, int flags);
   int (*ioctl)(int fd, unsigned long request, unsigned long arg);
   ssize_t (*write)(int fd, const void *data, size_t length);
   int (*close)(int fd);
};

/* Replaces the system calls (null restores them). */
void VNCServerLinux_SetUInputOps(const VNCServerLinuxUInputOps *ops);

/* Opens "/dev/uinput" (else "/dev/input/uinput") and creates the device; -1 on failure. */
int VNCServerLinuxCreateUInputPointerDevice();
/* One relative motion: REL_X, REL_Y and SYN_REPORT. */
void VNCServerLinuxUInputMove(int fd, int32_t dx, int32_t dy);
/* Destroys the device and closes fd. */
void VNCServerLinuxUInputDestroy(int fd);
