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

VLK_EXTERN_C_END
