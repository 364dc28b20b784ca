/*
 * Utilities over the display protocol's tables (vncProtocol.h): encoding names and capability
 * bits, message names, the pixel format, cursor records, process CPU time and the CPU-load
 * controller with which the display server lowers its frame rate while the machine is busy.
 * Misuse stops the process with a VERIFY or NOT_IMPLEMENTED panic naming lib/vnc/vncUtil.
 */
#pragma once

#include "vlkBase.h"
#include "vncProtocol.h"

VLK_EXTERN_C_BEGIN

/* ---- Encodings and messages; every name function answers "[UNKNOWN]" for a value not listed ----
 */

/*
 * Row bit of the encoding table: its name, with the encoding number in *encoding (either out may
 * be null). Null for a bit of VNC_CAP_COUNT or more, *encoding left alone.
 */
VLK_EXPORT const char *VNCUtil_CapBitInfo(uint32_t bit, int32_t *encoding, const char **name);
/* The capability bit of an encoding; VNC_CAP_COUNT (43) when the table has no such encoding. */
VLK_EXPORT uint32_t VNCUtil_EncodingToCapBit(int32_t encoding);
VLK_EXPORT const char *VNCUtil_EncodingToString(int32_t encoding);
/* A rectangle encoding (not a pseudo-encoding): 0, 2, 4, 6, 7, 8, 15, 16, 17, JpegRect, H264Rect,
 * H264MP4Rect, H264YUV444Rect. */
VLK_EXPORT bool VNCUtil_IsRectEncoding(int32_t encoding);
/* ROPFillRect, JpegRect, H264Rect, H264MP4Rect, DefineCursor to ModeChange (0x4b4c5664 to
 * 0x4b4c5669), ServerPush, VLKServerCaps, VLKFrameStamp, TopologyChange or VLKUnifiedCaps. */
VLK_EXPORT bool VNCUtil_IsVelkorEncoding(int32_t encoding);
/* DefineCursor, CursorState or CursorPosition. */
VLK_EXPORT bool VNCUtil_IsVelkorCursorEncoding(int32_t encoding);
/* The codec family of a rectangle encoding: "H264-HEVC", "Flarn", "Adaptive" or "[UNKNOWN]". */
VLK_EXPORT const char *VNCUtil_EncodingRectToCodec(int32_t encoding);
/* Names of the standard message types. */
VLK_EXPORT const char *VNCUtil_ClientMessageIDToString(uint32_t type);
VLK_EXPORT const char *VNCUtil_ServerMessageIDToString(uint32_t type);
/* Names of the sub-types of message 127; only the low 8 bits of the argument count. */
VLK_EXPORT const char *VNCVLKUtil_ClientMessageIDToString(uint32_t subType);
VLK_EXPORT const char *VNCVLKUtil_ServerMessageIDToString(uint32_t subType);

/* ---- Pixel format ---- */

/* 32 bits per pixel, depth 24 or 32, big-endian flag 0 or 1, true colour; maxima and shifts are
 * not checked. */
VLK_EXPORT bool VNCUtil_ValidatePixelFormat(const VNCPixelFormat *format);
/* The server's format: 32 bits per pixel, depth 24, little-endian, true colour, maxima 255, shifts
 * red 16, green 8, blue 0. */
VLK_EXPORT void VNCUtil_FillPixelFormat(VNCPixelFormat *format);

/* ---- Cursors (kinds 1 and 2; a mask cursor must have depth 24 and 32 bits per pixel) ---- */

/* Frees the buffers of the cursor's kind and the record; null is ignored. */
VLK_EXPORT void VNCUtil_FreeMKSCursor(MKSCursor *cursor);
/*
 * Replaces *dst by a deep copy of src, with the hot spot held within the image; a null src or one
 * without pixels leaves *dst null. The old *dst is freed (src may be *dst).
 */
VLK_EXPORT void VNCUtil_CopyMKSCursor(const MKSCursor *src, MKSCursor **dst);
/* True for the same record, or equal kind, hot spot, size and pixels; false when either is null. */
VLK_EXPORT bool VNCUtil_CompareMKSCursor(const MKSCursor *a, const MKSCursor *b);

/* ---- CPU time and the CPU-load controller ---- */

/* CPU seconds used by the process. */
VLK_EXPORT double VNCUtil_ProcessCPUTime(void);
/* System-wide busy CPU seconds: not available on this platform (stops the process); the
 * controller receives them from its caller. */
VLK_EXPORT double VNCUtil_SystemCPUTime(void);

/* The controller's state, owned by the caller and zeroed before the first update. */
typedef struct VNCCpuController {
   double prevError;
   double integral;
   double filteredDerivative;
   uint8_t limiting;
   double limitChangeTime; /* seconds */
   double setPoint;        /* load, a fraction of the whole machine */
   double fps;
   double lastProcessCpu; /* CPU seconds at the last update */
   double lastSystemCpu;
   double lastUpdateTime; /* seconds; 0 = never updated */
} VNCCpuController;

/*
 * Steers the frame rate so that the process's share of the machine follows a set point between
 * minLoad and maxLoad that drops while other processes compete for the processors. Times are
 * seconds, loads fractions of the whole machine, processCpu and systemCpu cumulative CPU seconds.
 * Returns the new rate, at least 2 and at most maxFps; 0, changing nothing, when no time passed
 * since the last update or cpuCount is 0.
 */
VLK_EXPORT double VNCUtil_UpdateCpuControllerFPS(VNCCpuController *controller, uint32_t cpuCount,
                                                 double maxLoad, double minLoad, double maxFps,
                                                 double now, double processCpu, double systemCpu);
/* The process-wide frame-rate cap (0 = none). */
VLK_EXPORT void VNCUtil_SetCpuControllerMaxFPS(uint32_t fps);
VLK_EXPORT uint32_t VNCUtil_GetCpuControllerMaxFPS(void);

VLK_EXTERN_C_END
