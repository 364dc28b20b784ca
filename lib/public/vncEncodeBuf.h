/*
 * VNCEncodeBuf: the growable buffer into which the encoders append the protocol rectangles of one
 * framebuffer update, and the writers of the simple rectangles: CopyRect, ROPFillRect, RawRect,
 * the frame time stamp, ActiveRegion and the UpdateCache operations. Every writer counts one
 * rectangle and starts with the 12-byte header (u16 BE x, y, width, height from the Rect's low 16
 * bits, s32 BE encoding); all other fields are big-endian except the frame stamp's u64.
 *
 * Growth: a buffer that cannot hold the new bytes grows to exactly what it needs when doubling
 * would not suffice (beyond the limit if need be), else to min(2 x capacity, limit); a need the
 * limit cannot meet stops the process with "VNCEncodeBufExpand: out of space in encode buffer".
 * No writer reports an error.
 */
#pragma once

#include "vlkBase.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask VNCBitmask;

typedef struct VNCEncodeBuf {
   uint8_t *data;      /* reallocated as it grows; malloc'd */
   uint32_t rectCount; /* rectangles written so far */
   uint32_t used;      /* bytes written */
   uint32_t capacity;  /* bytes allocated */
   uint32_t limit;     /* ceiling for growth by doubling */
} VNCEncodeBuf;

/* The caller's UpdateCache init record, sent as the 14-byte Init payload. */
typedef struct __attribute__((packed)) VNCUpdateCacheInitRecord {
   uint8_t opaque[4]; /* sent unchanged */
   uint32_t flags;
   uint16_t slotCount;
   uint32_t sizeKiB;
} VNCUpdateCacheInitRecord;

#define VNC_UPDATE_CACHE_OP_INIT 0
#define VNC_UPDATE_CACHE_OP_BEGIN 1
#define VNC_UPDATE_CACHE_OP_END 2
#define VNC_UPDATE_CACHE_OP_REPLAY 3
#define VNC_UPDATE_CACHE_OP_BACKCOPY 6
#define VNC_ROP_COPY 3

/*
 * Counts one rectangle and reserves n bytes at the end (used grows by n); returns them. The
 * writers of the encoders use it for their own rectangles.
 */
VLK_EXPORT uint8_t *VNCEncodeBufExpand(VNCEncodeBuf *buf, uint32_t n);
/* Whether VNCEncodeBufExpand can reserve n more bytes without stopping the process. */
VLK_EXPORT bool VNCEncodeBufCanExpand(const VNCEncodeBuf *buf, uint32_t n);

/* The content of rect comes from rect moved by (-dx, -dy). */
VLK_EXPORT void VNCEncodeCopyRect(const Rect *rect, int32_t dx, int32_t dy, VNCEncodeBuf *buf);
VLK_EXPORT void VNCEncodeROPFillRect(const Rect *rect, uint32_t colour, VNCEncodeBuf *buf);
/*
 * The pixels of sourceRect (4 bytes each, stride bytes per row) under the header of headerRect,
 * which has the same size.
 */
VLK_EXPORT void VNCEncodeRawRect(const Rect *sourceRect, const Rect *headerRect, VNCEncodeBuf *buf,
                                 const uint8_t *pixels, int32_t stride);
/* seconds x 1000000 as a little-endian u64 under a zero header. */
VLK_EXPORT void VNCEncodeFrameTimestampRect(VNCEncodeBuf *buf, double seconds);
VLK_EXPORT void VNCEncodeActiveRegionRect(VNCEncodeBuf *buf, const Rect *rect,
                                          uint16_t screenIndex);
VLK_EXPORT void VNCEncodeUpdateCacheInitRect(VNCEncodeBuf *buf, const Rect *rect,
                                             const VNCUpdateCacheInitRecord *initRecord);
/* Operations 1, 3 and 6 with the blockCount-bit dense mask as payload. */
VLK_EXPORT void VNCEncodeUpdateCacheBeginRect(VNCEncodeBuf *buf, const Rect *rect, uint16_t slot,
                                              const uint32_t *maskWords, uint32_t blockCount);
VLK_EXPORT void VNCEncodeUpdateCacheReplayRect(VNCEncodeBuf *buf, const Rect *rect, uint16_t slot,
                                               const uint32_t *maskWords, uint32_t blockCount);
VLK_EXPORT void VNCEncodeUpdateCacheBackCopyRect(VNCEncodeBuf *buf, const Rect *rect,
                                                 uint16_t slot, const uint32_t *maskWords,
                                                 uint32_t blockCount);
/* Operation 2: the header rectangle is rect moved by (dx, dy); the payload is bitmask's part
 * inside rect itself. */
VLK_EXPORT void VNCEncodeUpdateCacheEndRect(VNCEncodeBuf *buf, const Rect *rect, int32_t dx,
                                            int32_t dy, uint16_t slot,
                                            const VNCBitmask *bitmask);

VLK_EXTERN_C_END
