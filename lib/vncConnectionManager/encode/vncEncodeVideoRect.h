// The video rectangle that carries one encoded picture (H264Rect and its 4:4:4 form), the
// end-of-stream rectangle, and the MP4 form (written in vncEncodeMP4.cpp).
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

// The MP4 form (H264MP4Rect): the picture as a fragment of a fragmented MP4 stream, the first
// frame (frameIndex 0) headed by the initialisation segment. sampleCount is the expected number of
// NAL units. False, with a warning and nothing written, when frame 0 lacks an SPS (of 4 bytes or
// more) or a PPS, or when the buffer cannot take the rectangle: the caller fails the encode.
bool VNCEncodeMP4Rect(const Rect &screen, VNCEncodeBuf *buf, uint16_t streamFlags,
                      uint16_t screenNum, const uint8_t *data, uint32_t length,
                      uint32_t sampleCount, uint32_t frameIndex);
// Debug hooks around a stream; they do nothing.
void VNCEncodeStartMP4DebugOutput(uint32_t id);
void VNCEncodeStopMP4DebugOutput(void);
