/*
 * The display protocol's tables: the encodings with their capability bits, the standard message
 * types and the sub-types of the vendor message 127, and the two records several parts exchange
 * (the RFB pixel format and the cursor image). Each table is an X-macro list, expanded here into
 * constants and in vncUtil.cpp into the lookup tables, so that the two never disagree.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * X(id, encoding number, name), in capability-bit order: the row's position is its capability bit,
 * which numbers the bits of the capability masks exchanged by server and client.
 */
#define VNC_ENCODING_TABLE(X)                                                                      \
   X(RAW_RECT, 0, "RawRect")                                                                       \
   X(COPY_RECT, 1, "CopyRect")                                                                     \
   X(TIGHT_RECT, 7, "TightRect")                                                                   \
   X(TIGHT_PNG_RECT, -260, "TightPNGRect")                                                         \
   X(CURSOR, -239, "Cursor")                                                                       \
   X(DESKTOP_SIZE, -223, "DesktopSize")                                                            \
   X(LAST_RECT, -224, "LastRect")                                                                  \
   X(ROP_FILL_RECT, 0x4b4c5600, "ROPFillRect")                                                     \
   X(JPEG_RECT, 0x4b4c5613, "JpegRect")                                                            \
   X(H264_RECT, 0x4b4c5614, "H264Rect")                                                            \
   X(H264_YUV444_RECT, 0x4b4c5619, "H264YUV444Rect")                                               \
   X(FLARN_CODEC_RECT, 0x4b4c5683, "FlarnCodecRect")                                               \
   X(TIGHT_DIFF_COMP_RECT, 0x4b4c5616, "TightDiffCompRect")                                        \
   X(TIGHT_DEFLATE_RECT, 0x4b4c5617, "TightDeflateRect")                                           \
   X(H264_MP4_RECT, 0x4b4c5618, "H264MP4Rect")                                                     \
   X(UPDATE_CACHE, 0x4b4c567f, "UpdateCache")                                                      \
   X(DEFINE_CURSOR, 0x4b4c5664, "DefineCursor")                                                    \
   X(CURSOR_STATE, 0x4b4c5665, "CursorState")                                                      \
   X(CURSOR_POSITION, 0x4b4c5666, "CursorPosition")                                                \
   X(PNG_CURSOR, 0x4b4c567d, "PNGCursor")                                                          \
   X(TYPEMATIC_INFO, 0x4b4c5667, "TypematicInfo")                                                  \
   X(LED_STATE, 0x4b4c5668, "LEDState")                                                            \
   X(MODE_CHANGE, 0x4b4c5669, "ModeChange")                                                        \
   X(SERVER_PUSH, 0x4b4c5672, "ServerPush")                                                        \
   X(SERVER_PUSH2, 0x4b4c567b, "ServerPush2")                                                      \
   X(VLK_SERVER_CAPS, 0x4b4c567a, "VLKServerCaps")                                                 \
   X(VLK_UNIFIED_CAPS, 0x4b4c5682, "VLKUnifiedCaps")                                               \
   X(CLIENT_INITIALIZED_CAP, 0x4b4c5684, "ClientInitializedCap")                                   \
   X(VLK_FRAME_STAMP, 0x4b4c567c, "VLKFrameStamp")                                                 \
   X(TOPOLOGY_CHANGE, 0x4b4c5680, "TopologyChange")                                                \
   X(TOPOLOGY_CHANGE2, 0x4b4c5687, "TopologyChange2")                                              \
   X(ACTIVE_REGION, 0x4b4c5686, "ActiveRegion")                                                    \
   X(TIGHT_QUALITY_0, -32, "TightQuality-0")                                                       \
   X(TIGHT_QUALITY_1, -31, "TightQuality-1")                                                       \
   X(TIGHT_QUALITY_2, -30, "TightQuality-2")                                                       \
   X(TIGHT_QUALITY_3, -29, "TightQuality-3")                                                       \
   X(TIGHT_QUALITY_4, -28, "TightQuality-4")                                                       \
   X(TIGHT_QUALITY_5, -27, "TightQuality-5")                                                       \
   X(TIGHT_QUALITY_6, -26, "TightQuality-6")                                                       \
   X(TIGHT_QUALITY_7, -25, "TightQuality-7")                                                       \
   X(TIGHT_QUALITY_8, -24, "TightQuality-8")                                                       \
   X(TIGHT_QUALITY_9, -23, "TightQuality-9")                                                       \
   X(H264_MULTIMON, 0x4b4c5681, "H264Multimon")

/* VNC_ENCODING_<id>: the encoding number. */
#define VNC_ENCODING_ENUM_ENTRY(id, number, name) VNC_ENCODING_##id = (number),
typedef enum VNCEncoding { VNC_ENCODING_TABLE(VNC_ENCODING_ENUM_ENTRY) } VNCEncoding;
#undef VNC_ENCODING_ENUM_ENTRY

/* VNC_CAP_<id>: the capability bit; VNC_CAP_COUNT (43) also answers "no such encoding". */
#define VNC_CAP_ENUM_ENTRY(id, number, name) VNC_CAP_##id,
typedef enum VNCCapBit { VNC_ENCODING_TABLE(VNC_CAP_ENUM_ENTRY) VNC_CAP_COUNT } VNCCapBit;
#undef VNC_CAP_ENUM_ENTRY

/* X(id, type, name): the standard message types, client to server. */
#define VNC_CLIENT_MESSAGE_TABLE(X)                                                                \
   X(SET_PIXEL_FORMAT, 0, "SetPixelFormat")                                                        \
   X(FIX_COLOR_MAP_ENTRIES, 1, "FixColorMapEntries")                                               \
   X(SET_ENCODINGS, 2, "SetEncodings")                                                             \
   X(UPDATE_REQUEST, 3, "UpdateRequest")                                                           \
   X(KEY_EVENT, 4, "KeyEvent")                                                                     \
   X(POINTER_EVENT, 5, "PointerEvent")                                                             \
   X(CLIENT_CUT_TEXT, 6, "ClientCutText")                                                          \
   X(VLK, 127, "VLKCliMessage")

/* Server to client. */
#define VNC_SERVER_MESSAGE_TABLE(X)                                                                \
   X(FRAMEBUFFER_UPDATE, 0, "FramebufferUpdate")                                                   \
   X(SET_COLOR_MAP_ENTRIES, 1, "SetColorMapEntries")                                               \
   X(RING_BELL, 2, "RingBell")                                                                     \
   X(SERVER_CUT_TEXT, 3, "ServerCutText")                                                          \
   X(VLK, 127, "VLKSrvMessage")

/* X(id, sub-type, name): the sub-types of the client's message 127. */
#define VNC_VLK_CLIENT_MESSAGE_TABLE(X)                                                            \
   X(KEY_EVENT, 0, "VLKKeyEventID")                                                                \
   X(POINTER_EVENT, 1, "VLKPointerEventID")                                                        \
   X(POINTER_EVENT2, 2, "VLKPointerEvent2ID")                                                      \
   X(CLIENT_CAPS, 3, "VLKClientCapsID")                                                            \
   X(UPDATE_ACK, 4, "VLKUpdateAckID")                                                              \
   X(REQUEST_RESOLUTION, 5, "VLKRequestResolutionID")                                              \
   X(KEY_EVENT2, 6, "VLKKeyEvent2ID")                                                              \
   X(AUDIO_ACK, 7, "VLKAudioAckID")                                                                \
   X(CURSOR_CACHE, 9, "VLKCursorCacheFromClientID")                                                \
   X(REQUEST_MULTIMON, 10, "VLKRequestMultimonID")                                                 \
   X(UPDATE_CACHE_INFO, 11, "VLKUpdateCacheInfoID")                                                \
   X(SESSION_CLOSE_REQUEST, 12, "VLKSessionCloseRequestFromClientID")                              \
   X(TOUCH_EVENT, 13, "VLKTouchEventID")                                                           \
   X(KEYBOARD_LOCALES, 14, "VLKKeyboardLocalesID")                                                 \
   X(REQUEST_STREAM_STATE, 15, "VLKRequestStreamStateID")                                          \
   X(KEYBOARD_LED_STATE, 16, "VLKKeyboardLEDStateID")                                              \
   X(UNIFIED_CAPS, 17, "VNCVLKUnifiedCapsFromClientID")                                            \
   X(CLIENT_STATE_ACK, 18, "VLKClientStateAckID")                                                  \
   X(PEN_EVENT, 21, "VLKPenEventID")

/* The sub-types of the server's message 127. */
#define VNC_VLK_SERVER_MESSAGE_TABLE(X)                                                            \
   X(SERVER_CAPS, 0, "VLKServerCapsID")                                                            \
   X(MOUSE_MODE, 1, "VLKMouseModeID")                                                              \
   X(AUDIO_DATA, 3, "VLKAudioDataID")                                                              \
   X(HEARTBEAT, 4, "VLKHeartbeatID")                                                               \
   X(CURSOR_CACHE, 5, "VLKCursorCacheFromServerID")                                                \
   X(SESSION_CLOSE_NOTIFICATION, 7, "VLKSessionCloseNotificationFromServerID")                     \
   X(AUDIO_MIXER, 8, "VLKAudioMixerID")                                                            \
   X(INCREMENTAL_AUDIO_DATA, 9, "VLKIncrementalAudioDataID")                                       \
   X(UNIFIED_CAPS, 10, "VLKUnifiedCapsFromServerID")                                               \
   X(AUDIO_DATA_MULTI, 14, "VNCVLKAudioDataIDMulti")                                               \
   X(INCREMENTAL_AUDIO_DATA_MULTI, 15, "VNCVLKIncrementalAudioDataIDMulti")                        \
   X(AUDIO_MIXER_MULTI, 16, "VNCVLKAudioMixerIDMulti")                                             \
   X(WINDOW_STATUS, 17, "VNCVLKWindowStatusID")

#define VNC_CLIENT_MSG_ENUM_ENTRY(id, type, name) VNC_CLIENT_MSG_##id = (type),
#define VNC_SERVER_MSG_ENUM_ENTRY(id, type, name) VNC_SERVER_MSG_##id = (type),
#define VNC_VLK_CLIENT_ENUM_ENTRY(id, type, name) VNC_VLK_CLIENT_##id = (type),
#define VNC_VLK_SERVER_ENUM_ENTRY(id, type, name) VNC_VLK_SERVER_##id = (type),
typedef enum VNCClientMessage {
   VNC_CLIENT_MESSAGE_TABLE(VNC_CLIENT_MSG_ENUM_ENTRY)
} VNCClientMessage;
typedef enum VNCServerMessage {
   VNC_SERVER_MESSAGE_TABLE(VNC_SERVER_MSG_ENUM_ENTRY)
} VNCServerMessage;
typedef enum VNCVLKClientMessage {
   VNC_VLK_CLIENT_MESSAGE_TABLE(VNC_VLK_CLIENT_ENUM_ENTRY)
} VNCVLKClientMessage;
typedef enum VNCVLKServerMessage {
   VNC_VLK_SERVER_MESSAGE_TABLE(VNC_VLK_SERVER_ENUM_ENTRY)
} VNCVLKServerMessage;
#undef VNC_CLIENT_MSG_ENUM_ENTRY
#undef VNC_SERVER_MSG_ENUM_ENTRY
#undef VNC_VLK_CLIENT_ENUM_ENTRY
#undef VNC_VLK_SERVER_ENUM_ENTRY

/*
 * The 16-byte RFB pixel format, exactly as it travels: the colour maxima are held in network
 * (big-endian) byte order, so that the record is sent and received as it is.
 */
typedef struct VNCPixelFormat {
   uint8_t bitsPerPixel;
   uint8_t depth;
   uint8_t bigEndian;
   uint8_t trueColor;
   uint16_t redMaxBE;
   uint16_t greenMaxBE;
   uint16_t blueMaxBE;
   uint8_t redShift;
   uint8_t greenShift;
   uint8_t blueShift;
   uint8_t padding[3];
} VNCPixelFormat;

/* Cursor image kinds. */
#define MKS_CURSOR_MASK 1   /* AND mask and XOR image of one pixel size */
#define MKS_CURSOR_ALPHA 2  /* one 32-bit premultiplied 0xAARRGGBB image */
#define MKS_CURSOR_PLANAR 3 /* AND mask and XOR image of their own pixel sizes */

/*
 * A cursor image. Planes are stored row after row, each row padded to a multiple of 32 bits; at
 * 32 bits per pixel a plane is 4 x width x height bytes. The record owns its buffers (malloc).
 */
typedef struct MKSCursor {
   uint32_t kind;
   uint32_t hotX;
   uint32_t hotY;
   uint32_t width;
   uint32_t height;
   union {
      struct {
         /* Mask kind: the image's colour depth (24 for the 32-bit form) and the bits per pixel of
          * both planes. Planar kind: the bits per pixel of the AND and of the XOR plane. */
         uint32_t maskDepth;
         uint32_t imageBpp;
         uint8_t *andMask;
         uint8_t *xorImage;
      };
      uint32_t *alphaImage; /* alpha kind */
   };
} MKSCursor;

VLK_EXTERN_C_END
