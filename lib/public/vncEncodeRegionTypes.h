/*
 * Creators of the region-encoder types beside the framework's own. The framework's type choice
 * calls them (VNCRegionEncoder_Create); each returns a new encoder whose head the framework
 * drives, or null when the type cannot serve this screen and client (the choice moves on).
 */
#pragma once

#include "vncRegionEncoder.h"

VLK_EXTERN_C_BEGIN

/*
 * Software H.264 (types 5 and 6, 4:4:4 when the configuration and the client allow it) through
 * the H.264 library "libx264.so.164.5", loaded on first use and shared. Null for an empty
 * screen, one of more than 36864 macroblocks, a client without H264Rect (or H264MP4Rect where
 * the configuration allows that form), or when the library cannot be loaded or opened.
 */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionH264_Create(const VNCRegionEncoderConfig *config);

/*
 * Software HEVC (types 7 and 8) through the distribution's x265 library, loaded on first use and
 * shared. Null for an empty or oversized screen or when the library cannot be loaded or opened.
 */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionHEVC_Create(const VNCRegionEncoderConfig *config);

/*
 * The adaptive encoder (type 3): copies of moved areas, fills, update-cache replays and JPEG or
 * PNG tight rectangles at a quality level that follows the client's bandwidth, refined to the
 * best level while the bandwidth allows. Null for a screen under 16 pixels a side or a client
 * without a usable still-image encoding (JpegRect, or with its tight options TightPNGRect or
 * TightRect).
 */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionAdaptive_Create(const VNCRegionEncoderConfig *config);

/*
 * The Flarn codec encoder (type 4, "FlarnCodec"): the screen in up to four slices of the block
 * codec, framed as FlarnCodecRect rectangles (u16 BE kind and screen index and u32 BE payload
 * length after the 12-byte header). Null, with the reason logged, when the configuration or the
 * client rules it out: no FlarnCodecRect, no common protocol version (2 or 3), a processor
 * without SSSE3 and SSE4.1, a screen under 16 pixels a side, or a configuration asking for the
 * blue-green-red colour space of a client without it.
 *
 * What the display server owes the encoder and the client:
 *  - VNCRegionEncoder_InitUpdateCache once before the first encode (its privateKiB and the
 *    connection's shared block cache, passed only when VNCRegionEncoder_UsesSharedCache);
 *  - VNCRegionEncoder_PrepareEncode into the same update before every encode (it writes the
 *    stream init, modify-slices and resize rectangles);
 *  - the shared-cache setup rectangle (kind 7) before the first codec data, and
 *    VNCFlarnL2Cache_Commit once per update that carries codec data, after every screen's
 *    encode;
 *  - creating and destroying encoders, slices and screen states in the order their rectangles
 *    reach the client: the client builds and drops its contexts as it reads them, so an encoder
 *    destroyed without a reset or close rectangle (kinds 5, 2) leaves the client's context
 *    behind, and the next stream init for that screen is refused.
 */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionFlarn_Create(const VNCRegionEncoderConfig *config);

/* FlarnCodecRect kinds; the region encoder writes 0, 1, 3 and 4, the display server the others
 * with region index 0 and its desktop rectangle. */
#define VNC_FLARN_RECT_FRAME_DATA 0
#define VNC_FLARN_RECT_STREAM_INIT 1
#define VNC_FLARN_RECT_CLOSE 2 /* no payload: the client drops its contexts and shared cache */
#define VNC_FLARN_RECT_MODIFY_SLICES 3
#define VNC_FLARN_RECT_RESIZE 4
#define VNC_FLARN_RECT_RESET 5 /* no payload: the client drops its contexts, keeps the cache */
#define VNC_FLARN_RECT_SHARED_CACHE_RESIZE 6 /* u32 BE entries */
#define VNC_FLARN_RECT_SHARED_CACHE_SETUP 7  /* u32 BE entries, u64 BE capabilities */

/* The startup encoder (type 1): the whole screen black on every encode; null when the
 * configuration excludes it or the client lacks TightPNGRect. */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionStartup_Create(const VNCRegionEncoderConfig *config);
/* The static encoder (type 2): changed spans as raw rectangles; always created. */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionStatic_Create(const VNCRegionEncoderConfig *config);
/*
 * The switching encoder (types 19 text and 20 video) over a text child and a software video
 * child made from caps; null, with a warning, when either child cannot be made.
 */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionSwitch_Create(const VNCRegionEncoderConfig *config,
                                                          const VNCRegionEncoderCaps *caps);
/* No Intel encoder is built: creation gives null and the query leaves caps untouched. */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionIntel_Create(const VNCRegionEncoderConfig *config,
                                                         uint32_t codec, uint32_t hardware);
VLK_EXPORT void VNCEncodeRegionIntel_QueryCaps(uint32_t id, const VNCDynamicConfig *dynamicConfig,
                                               VNCNvEncHWCaps *caps);

/*
 * The GPU's capabilities for the NVIDIA encoders (types 9 to 18), queried once per process on a
 * GL context of their own and then reused: true, with caps filled, when the table is valid;
 * false when the driver libraries ("libnvidia-encode.so.1", "libnvidia-ml.so.1", loaded at run
 * time), a GL context or an encode session are missing (a later call tries again). The current
 * build (interface 12.0) answers false at once, leaving caps untouched, when
 * "RemoteDisplay.nvencUseLegacySDK" is true. The SDK81 twin is the build for drivers of
 * interface 8.1, with state of its own and no AV1. id labels log lines.
 */
VLK_EXPORT bool VNCEncodeRegionNvEnc_QueryCaps(uint32_t id, const VNCDynamicConfig *dynamicConfig,
                                               VNCNvEncHWCaps *caps);
VLK_EXPORT bool VNCEncodeRegionNvEnc_SDK81_QueryCaps(uint32_t id,
                                                     const VNCDynamicConfig *dynamicConfig,
                                                     VNCNvEncHWCaps *caps);
/*
 * An NVIDIA encoder (types 9 to 18) for codec VNC_REGENC_CODEC_H264, _HEVC or _AV1, after a
 * successful query of the same build: it encodes the GL textures of the NVIDIA capture (capture
 * type 1) into one H264Rect (H264YUV444Rect for 4:4:4, or the MP4 form) per picture, and answers
 * VNC_ERR_HW_ENCODE_FAILED on any driver, GL or capacity failure. Null for a screen the GPU cannot
 * encode (odd sizes unless allowed, beyond the codec's maximum), a client without H264Rect (or
 * H264MP4Rect where allowed), no GPU capacity, or no driver. The SDK81 build refuses AV1.
 */
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionNvEnc_Create(const VNCRegionEncoderConfig *config,
                                                         uint32_t codec);
VLK_EXPORT VNCRegionEncoder *VNCEncodeRegionNvEnc_SDK81_Create(const VNCRegionEncoderConfig *config,
                                                               uint32_t codec);

VLK_EXTERN_C_END
