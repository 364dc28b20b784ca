/*
 * Client of the display driver's X extension "VELKOR_CTRL": query version, set the resolution of
 * a screen, set the screen's Xinerama topology. Requests are in the X connection's byte order
 * (the client's own): byte 0 the extension's major opcode, byte 1 the minor opcode, bytes 2-3 the
 * length in 4-byte units; each waits for the standard 32-byte reply. Each call answers true when
 * the request was answered; on a display without the extension it reports the missing extension
 * through Xlib (XMissingExtension) and answers false. Calls are made with the caller holding what
 * serialises the display.
 */
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

/* One screen of a topology request, 8 bytes on the wire. */
struct VelkorXineramaScreen {
   int16_t x;
   int16_t y;
   uint16_t width;
   uint16_t height;
};

enum VelkorCtrlMinor : uint8_t {
   kVelkorCtrlQueryVersion = 0,
   kVelkorCtrlSetRes = 1,
   kVelkorCtrlSetTopology = 2,
};

/* How requests reach the server: the seam below the request writer. */
struct VelkorCtrlTransport {
   /* The extension's major opcode on display; false when the server has no such extension. */
   bool (*majorOpcode)(Display *display, uint8_t *major);
   /* Sends one complete request and reads its 32-byte reply; false when no reply came. */
   bool (*exchange)(Display *display, const uint8_t *request, size_t length, uint8_t reply[32]);
};

/* Replaces the Xlib transport (null restores it). */
void VelkorCtrl_SetTransport(const VelkorCtrlTransport *transport);

/* The request bytes, in host byte order. */
std::vector<uint8_t> VelkorCtrlQueryVersionRequest(uint8_t major, uint32_t clientMajor,
                                                   uint32_t clientMinor);
std::vector<uint8_t> VelkorCtrlSetResRequest(uint8_t major, uint32_t screen, uint32_t width,
                                             uint32_t height);
std::vector<uint8_t> VelkorCtrlSetTopologyRequest(uint8_t major, uint32_t screen,
                                                  const VelkorXineramaScreen *screens,
                                                  uint32_t count);

bool VelkorCtrl_QueryExtension(Display *display, int *eventBase, int *errorBase);
/* The server's major and minor version (reply bytes 8 and 12, 32-bit). */
bool VelkorCtrl_QueryVersion(Display *display, int *major, int *minor);
bool VelkorCtrl_SetRes(Display *display, uint32_t screen, uint32_t width, uint32_t height);
bool VelkorCtrl_SetTopology(Display *display, uint32_t screen, const VelkorXineramaScreen *screens,
                            uint32_t count);
