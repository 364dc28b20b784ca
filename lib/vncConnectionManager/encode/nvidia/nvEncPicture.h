// Taking one encoded picture from the driver's locked bitstream into the update buffer: the
// driver's answer (data pointer, size, average QP, SATD) is outside input and is checked before
// anything is appended; the picture is appended straight from the locked memory, as an H264Rect
// (or its 4:4:4 form) or in the MP4 form.

#pragma once

#include "vncEncodeBuf.h"
#include "vncRect.h"

#include <cstdint>

// What nvEncLockBitstream answered.
struct NvEncLockedPicture {
   const void *data;
   uint32_t size;
   uint32_t avgQP;
   uint32_t satd;
};

// Where the picture goes.
struct NvEncPictureTarget {
   uint32_t id;
   Rect screen;
   int32_t encoding; // H264Rect or H264YUV444Rect
   uint16_t streamFlags;
   uint16_t screenNum;
   bool mp4; // the client takes only the MP4 form
   uint32_t mp4FrameIndex;
   uint32_t maxBytes; // largest plausible picture of the screen
};

// The average QP as a byte (larger answers count as 255).
uint8_t NvEncPictureQp(const NvEncLockedPicture &picture);

// Appends the picture: VNC_SUCCESS, or VNC_ERR_HW_ENCODE_FAILED with a warning and buf unchanged
// when the answer has no data, claims more than maxBytes or does not fit the buffer's limit.
int32_t NvEncTakePicture(const NvEncLockedPicture &picture, const NvEncPictureTarget &target,
                         VNCEncodeBuf *buf);

// The largest picture accepted for a screen: twice its 32-bit pixels and 64 KiB of headers.
uint32_t NvEncMaxPictureBytes(int32_t width, int32_t height);
