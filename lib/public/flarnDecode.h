/*
 * The client-side decoder of the Flarn codec: one FlarnDecodeRegion per codec region of a
 * connection. It takes the region's stream-init, frame-data, modify-slices and resize payloads,
 * decodes each frame's slices (in parallel on a worker pool when the stream is multislice) into a
 * 32-bit framebuffer (byte 0 blue, 1 green, 2 red, 3 zero) and marks the 16x16 blocks it changed
 * in a block bitmask of the region's size.
 *
 * Payloads come from the network: every malformed payload is refused with an error status (and
 * log lines naming the offending command), never a crash. After a refused frame, modify-slices
 * or resize the region answers only errors until it is destroyed and created again from a new
 * stream init. Calls on one region are serialised by the caller.
 */
#pragma once

#include "vlkBase.h"
#include "vncError.h"

VLK_EXTERN_C_BEGIN

typedef struct FlarnDecodeRegion FlarnDecodeRegion;
typedef struct VNCBitmask VNCBitmask;
typedef struct VNCThreadPool VNCThreadPool;
typedef struct VNCFlarnL2Cache VNCFlarnL2Cache;

/* Highest protocol version this decoder speaks. */
#define FLARN_DECODE_MAX_PROTOCOL_VERSION 3

/*
 * True when the processor has SSSE3 and SSE4.1 (the condition for advertising the codec);
 * otherwise logs the missing feature once per process.
 */
VLK_EXPORT bool FlarnDecodeRegion_IsCPUSupported(void);

/*
 * Builds the region of width x height pixels from a stream-init payload. The cache the payload
 * asks for is charged to *memoryBudget (bytes): a private cache, or the connection's shared cache,
 * which is created in *sharedCacheSlot when the slot is empty. Counts beyond the budget are
 * refused. pool serves multislice streams (may be null: slices are then decoded in turn).
 * Null when the payload is malformed or the caches cannot be had.
 */
VLK_EXPORT FlarnDecodeRegion *FlarnDecodeRegion_CreateContext(
   uint32_t width, uint32_t height, uint32_t regionIndex, uint32_t maxProtocolVersion,
   uint32_t cacheLogFlags, uint64_t *memoryBudget, uint64_t advertisedCaps, const uint8_t *data,
   uint32_t len, VNCThreadPool *pool, VNCFlarnL2Cache **sharedCacheSlot);

/*
 * Decodes one frame-data payload into framebuffer (the region's top-left pixel, stride bytes per
 * row) and sets the changed blocks in changedMask (16-pixel blocks, the region's size).
 * VNC_SUCCESS, or VNC_ERR_INVALID_OPERATION for a malformed payload.
 */
VLK_EXPORT VNCError FlarnDecodeRegion_Decode(FlarnDecodeRegion *region, uint8_t *framebuffer,
                                             int32_t framebufferStride, const uint8_t *data,
                                             uint32_t len, VNCBitmask *changedMask);
/* New slices from a slice-layout payload; planes, palettes and cache links stay. */
VLK_EXPORT VNCError FlarnDecodeRegion_ModifySlices(FlarnDecodeRegion *region, const uint8_t *data,
                                                   uint32_t len);
/* A new size (planes start black) and new slices from a slice-layout payload. */
VLK_EXPORT VNCError FlarnDecodeRegion_Resize(FlarnDecodeRegion *region, uint32_t width,
                                             uint32_t height, const uint8_t *data, uint32_t len);
/* Frees the region and gives its charged cache memory back; null is ignored. */
VLK_EXPORT void FlarnDecodeRegion_DestroyContext(FlarnDecodeRegion *region,
                                                 uint64_t *memoryBudget);
/* Telemetry switch of the slices; it has no effect. */
VLK_EXPORT void FlarnDecodeRegion_ToggleTelemetry(FlarnDecodeRegion *region);

VLK_EXTERN_C_END
