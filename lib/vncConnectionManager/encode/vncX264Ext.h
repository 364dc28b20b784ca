// The parameter record of the H.264 library build the software H.264 encoder loads
// ("libx264.so.164.5"): an extension block in front of x264's standard parameters. Every entry
// point of that build that takes parameters takes the whole record; the others are x264's own.
//
// Before it encodes a picture, the library asks getQP for the QP of every macroblock that the
// picture's mb_info does not mark constant (X264_MBINFO_CONSTANT), in raster order within each
// slice, the slices possibly on threads of their own; it writes each answer to mbQP and codes the
// macroblock with it. The callback may mark the macroblock constant in mb_info while it answers.
// After the picture, it hands the planes into which the next picture goes to updatePlanes.

#pragma once

#include <cstdint>

extern "C" {
#include <x264.h>
}

// The block move the caller found in the picture (none: moved is null).
struct VNCX264BlitHint {
   const uint32_t *moved; // mask words of the moved macroblocks
   int32_t dx;
   int32_t dy;
};

// Macroblock kinds in mbKind.
enum VNCX264MbKind : uint8_t {
   kVNCX264MbUnchanged = 1,
   kVNCX264MbChanged = 2,
   kVNCX264MbChangingOften = 3,
   kVNCX264MbRefresh = 4,
};

// What the slice coded so far: changed macroblocks (kinds 2 and 3) and refresh ones.
struct VNCX264SliceCounts {
   int32_t changed;
   int32_t changingOften;
   int32_t refresh;
};

typedef int (*VNCX264GetQPFn)(void *context, int sliceCount, int sliceIndex, int bitsSoFar,
                              int mbIndex, void *unused, int kind,
                              const VNCX264SliceCounts *counts);
typedef void (*VNCX264UpdatePlanesFn)(void *context, uint8_t *plane0, uint8_t *plane1,
                                      uint8_t *plane2, int stride0, int stride1, int stride2);

struct VNCX264Extension {
   VNCX264GetQPFn getQP;
   void *context; // of getQP and updatePlanes
   const VNCX264BlitHint *blitHint;
   VNCX264UpdatePlanesFn updatePlanes;
   uint8_t keepDeblockingOff; // deblocking stays off on refreshed macroblocks too
   uint8_t *mbQP;             // out: one QP per macroblock
   const uint8_t *mbKind;     // one VNCX264MbKind per macroblock
   int32_t mbStride;          // macroblocks per row
};

struct VNCX264Param {
   VNCX264Extension ext;
   x264_param_t param;
};

// The soname of the build and the name its open entry point is looked up by.
#define VNC_X264_EXT_FILE "libx264.so.164.5"
#define VNC_X264_OPEN_SYMBOL "x264_encoder_open_164"
