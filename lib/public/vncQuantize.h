/*
 * VNCQuantize: reduces the colours of a rectangle of 32-bit pixels (blue, green, red, ignored
 * byte) to a palette of at most 256 red-green-blue entries and maps its rows to 8-bit indices.
 * A context is analysed once per rectangle and then maps rows of that rectangle only; it lives in
 * storage the caller provides. Types: none (after destruction), no quantisation (rows copied),
 * fixed 3-3-2 colour classes, an octree of the colours, and 15-bit colour histogram with popular
 * colours and an octree for the rest. Not thread-safe: one context per thread.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define VNCQUANTIZE_NONE 0
#define VNCQUANTIZE_COPY 1
#define VNCQUANTIZE_FIXED 10
#define VNCQUANTIZE_OCTREE 20
#define VNCQUANTIZE_HISTOGRAM 21

/* An octree node: inner nodes have eight children, leaves sum the colours that reached them. */
typedef struct VNCQuantizeNode {
   uint8_t isLeaf;
   union {
      struct {
         struct VNCQuantizeNode *child[8]; /* by (red bit) * 4 + (green bit) * 2 + blue bit */
         uint32_t childLeaves[8];          /* cached leaf counts of the children */
      } inner;
      struct {
         uint64_t count;
         uint64_t sumRed, sumGreen, sumBlue;
         uint32_t index; /* palette index */
      } leaf;
   };
} VNCQuantizeNode;

typedef struct VNCQuantizePopular {
   uint32_t count;
   uint32_t colour; /* 15-bit colour */
} VNCQuantizePopular;

typedef struct VNCQuantizeContext {
   uint32_t type;
   uint8_t palette[256][3]; /* red, green, blue */
   uint32_t paletteSize;
   union {
      int32_t classIndex[256]; /* fixed classes: palette index, -1 when absent */
      struct {
         VNCQuantizeNode root;
         uint32_t leafCount;
         uint32_t popularCount;
         VNCQuantizePopular popular[16];
         int16_t cache[32768]; /* palette index by 15-bit colour, -1 when unknown */
      } tree;
   };
} VNCQuantizeContext;

/* Sets up a context of the given type; any other type stops the process. */
VLK_EXPORT void VNCQuantize_Init(VNCQuantizeContext *ctx, uint32_t type);
/* Builds the palette from a rectangle of width x height pixels, stride bytes per row. */
VLK_EXPORT void VNCQuantize_Analyze(VNCQuantizeContext *ctx, const uint8_t *pixels, uint32_t stride,
                                    uint32_t width, uint32_t height);
/*
 * Maps one row of the analysed rectangle: index bytes, or the pixels themselves (4 * width bytes)
 * for the copying type.
 */
VLK_EXPORT void VNCQuantize_QuantLine(VNCQuantizeContext *ctx, uint8_t *dst, const uint8_t *src,
                                      uint32_t width);
/* Frees the octree and sets the type to none. */
VLK_EXPORT void VNCQuantize_DestroyContext(VNCQuantizeContext *ctx);

VLK_EXTERN_C_END
