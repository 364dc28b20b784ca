// The video rectangle that carries one encoded picture (H264Rect and its 4:4:4 form), the
// end-of-stream rectangle, and the MP4 form of the display server.
//
// Header, big-endian, 20 bytes: u16 x, y, width, height of the screen rectangle, s32 encoding,
// u16 stream flags, u16 screen number, u32 data length; the data follows.

#pragma once

#include "vncEncodeBuf.h"

#include <cstdint>

// Stream flags of the rectangle.
constexpr uint16_t kVNCVideoFlagH264Reset = 1;
constexpr uint16_t kVNCVideoFlagH264Data = 0;
constexpr uint16_t kVNCVideoFlagHEVCData = 3;
constexpr uint16_t kVNCVideoFlagHEVCReset = 4;
constexpr uint16_t kVNCVideoFlagEndOfStream = 6;

// Appends one rectangle (counted in buf) with length bytes of data.
void VNCEncodeVideoRect(VNCEncodeBuf *buf, const Rect &screen, int32_t encoding,
                        uint16_t streamFlags, uint16_t screenNum, const uint8_t *data,
                        uint32_t length);

// The MP4 form (H264MP4Rect). The display server's MP4 box writer is not in this build: the
// picture is dropped with a warning (once per process); the two debug hooks do nothing.
void VNCEncodeMP4Rect(const Rect &screen, VNCEncodeBuf *buf, uint16_t streamFlags,
                      uint16_t screenNum, const uint8_t *data, uint32_t length,
                      uint32_t sampleCount, uint32_t frameIndex);
void VNCEncodeStartMP4DebugOutput(uint32_t id);
void VNCEncodeStopMP4DebugOutput(void);
