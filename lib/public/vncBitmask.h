/*
 * VNCBitmask: one bit per square block (8, 16 or 32 pixels; 16 in every mask the system makes) of
 * a screen area, row by row: the common currency for sets of blocks.
 *
 * Block (col, row) is bit col mod 32 of word row * pitch + col / 32; rows are padded to whole
 * words and the spare bits past `cols` are always zero (operations that set pixel rectangles do
 * not clip, so callers keep those inside the area). The iterators' cursor is a linear index
 * row * rowBits + col (signed 32-bit, -1 before the first block) owned by the caller; blocks are
 * visited rows top to bottom, columns left to right, and a run is a maximal horizontal sequence of
 * set blocks in one row. The dense block index of the block maps is row * cols + col.
 *
 * Pixel rectangles [x, x + w) x [y, y + h) touch the block columns floor(x / size) to
 * ceil((x + w) / size) - 1 and the rows likewise; "clipped" limits that to the area. Framebuffer
 * operations work on 16-pixel blocks of 32-bit pixels. Misuse (a bad block size, a wrong buffer
 * size) stops the process; nothing else fails. No lock: threads may work on disjoint slices.
 */
#pragma once

#include "miRegion.h"
#include "vncRect.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCBitmask {
   uint32_t width;         /* pixel width of the area */
   uint32_t height;        /* pixel height */
   uint32_t pitch;         /* words per block row: ceil(cols / 32) */
   uint32_t cols;          /* ceil(width / block size) */
   uint32_t rows;          /* ceil(height / block size) */
   uint32_t log2BlockSize; /* 3, 4 or 5 */
   uint32_t divMagic;      /* multiplier dividing a linear index by rowBits */
   uint32_t divAdd;        /* 0, or all ones when the division needs the add step */
   uint32_t divShift;      /* final right shift of that division */
   uint32_t rowBits;       /* 32 * pitch */
   uint32_t wordCount;     /* rows * pitch */
   uint32_t *words;
} VNCBitmask;

/* Creation and geometry. */

/* Bytes for the header and words of such a bitmask. */
VLK_EXPORT uint32_t VNCBitmask_CalculateBitmaskSize(uint32_t width, uint32_t height,
                                                    uint32_t blockSize);
/* A new clear bitmask in one allocation; a block size other than 8, 16, 32 stops the process. */
VLK_EXPORT VNCBitmask *VNCBitmask_Create(uint32_t width, uint32_t height, uint32_t blockSize);
/* A new header over the caller's words (not cleared, not freed by Destroy). */
VLK_EXPORT VNCBitmask *VNCBitmask_CreateWithMaskBuffer(uint32_t width, uint32_t height,
                                                       uint32_t *words, uint32_t blockSize);
/*
 * Lays a bitmask out in the caller's zeroed block of size bytes, which must equal
 * VNCBitmask_CalculateBitmaskSize (else the process stops). Not to be destroyed.
 */
VLK_EXPORT VNCBitmask *VNCBitmask_InitWithPtr(void *block, uint32_t size, uint32_t width,
                                              uint32_t height, uint32_t blockSize);
/* A new clear bitmask of bm's geometry. */
VLK_EXPORT VNCBitmask *VNCBitmask_CreateSimilar(const VNCBitmask *bm);
/* A new bitmask equal to bm. */
VLK_EXPORT VNCBitmask *VNCBitmask_CreateCopy(const VNCBitmask *bm);
/*
 * A view of bm's block rows from y >> log2BlockSize on, h pixels high, sharing bm's words; bm must
 * outlive it.
 */
VLK_EXPORT VNCBitmask *VNCBitmask_CreateSlice(const VNCBitmask *bm, uint32_t y, uint32_t h);
/* A second header over all of bm's words. */
VLK_EXPORT VNCBitmask *VNCBitmask_CreateShared(const VNCBitmask *bm);
/* Frees the header allocation (with the words when they came with it); null is ignored. */
VLK_EXPORT void VNCBitmask_Destroy(VNCBitmask *bm);
/* Consistency hook; does nothing. */
VLK_EXPORT void VNCBitmask_Validate(const VNCBitmask *bm);
VLK_EXPORT uint32_t VNCBitmask_GetPixelWidth(const VNCBitmask *bm);
VLK_EXPORT uint32_t VNCBitmask_GetPixelHeight(const VNCBitmask *bm);
/* Bytes per block row (4 * pitch). */
VLK_EXPORT uint32_t VNCBitmask_GetMaskPitch(const VNCBitmask *bm);
/* Bytes of the mask (4 * wordCount). */
VLK_EXPORT uint32_t VNCBitmask_GetMaskSize(const VNCBitmask *bm);
/* The words, the row pitch in bytes and log2BlockSize (also returned). */
VLK_EXPORT uint32_t VNCBitmask_GetMask(VNCBitmask *bm, uint32_t **words, uint32_t *pitchBytes,
                                       uint32_t *log2BlockSize);
VLK_EXPORT uint32_t VNCBitmask_GetConstMask(const VNCBitmask *bm, const uint32_t **words,
                                            uint32_t *pitchBytes, uint32_t *log2BlockSize);

/* Single blocks and tests. */

VLK_EXPORT bool VNCBitmask_TestBlockAtPixel(const VNCBitmask *bm, uint32_t x, uint32_t y);
VLK_EXPORT bool VNCBitmask_TestBlock(const VNCBitmask *bm, uint32_t col, uint32_t row);
/* The block with dense index row * cols + col. */
VLK_EXPORT bool VNCBitmask_TestBlockIndex(const VNCBitmask *bm, uint32_t index);
VLK_EXPORT void VNCBitmask_SetBlock(VNCBitmask *bm, uint32_t col, uint32_t row);
VLK_EXPORT void VNCBitmask_ClearBlock(VNCBitmask *bm, uint32_t col, uint32_t row);
VLK_EXPORT void VNCBitmask_ClearBlockAtPixel(VNCBitmask *bm, uint32_t x, uint32_t y);
/* Sets or clears blocks col .. col + n - 1 of one row. */
VLK_EXPORT void VNCBitmask_SetBlockSpan(VNCBitmask *bm, uint32_t col, uint32_t row, uint32_t n);
VLK_EXPORT void VNCBitmask_ClearBlockSpan(VNCBitmask *bm, uint32_t col, uint32_t row, uint32_t n);
/* ORs bits into blocks col .. col + 15 (col a multiple of 16; bit k is block col + k). */
VLK_EXPORT void VNCBitmask_SetBlockSpan16(VNCBitmask *bm, uint32_t col, uint32_t row,
                                          uint16_t bits);
/* Every block touched by the rectangle (clipped) is set; true when none is touched. */
VLK_EXPORT bool VNCBitmask_TestXYWH_All(const VNCBitmask *bm, int32_t x, int32_t y, int32_t w,
                                        int32_t h);
/* Some block touched by the rectangle (clipped) is set. */
VLK_EXPORT bool VNCBitmask_TestXYWH_Any(const VNCBitmask *bm, int32_t x, int32_t y, int32_t w,
                                        int32_t h);
VLK_EXPORT bool VNCBitmask_IsEmpty(const VNCBitmask *bm);
/* Some word of a and b shares a bit (over a's words). */
VLK_EXPORT bool VNCBitmask_IsIntersecting(const VNCBitmask *a, const VNCBitmask *b);
/* Every bit of b is set in a (over a's words). */
VLK_EXPORT bool VNCBitmask_IsSupersetOf(const VNCBitmask *a, const VNCBitmask *b);
/* memcmp-style order of the mask bytes over b's mask size. */
VLK_EXPORT int VNCBitmask_Compare(const VNCBitmask *a, const VNCBitmask *b);
VLK_EXPORT uint32_t VNCBitmask_PopCount(const VNCBitmask *bm);
/* PopCount * blockSize²: pixels. */
VLK_EXPORT uint32_t VNCBitmask_Area(const VNCBitmask *bm);

/* Whole-mask and rectangle operations; two masks have equal geometry. */

VLK_EXPORT void VNCBitmask_Set(VNCBitmask *bm);
VLK_EXPORT void VNCBitmask_Clear(VNCBitmask *bm);
VLK_EXPORT void VNCBitmask_Copy(VNCBitmask *dst, const VNCBitmask *src);
/* Inverts every block of the area; spare bits stay zero. */
VLK_EXPORT void VNCBitmask_Invert(VNCBitmask *bm);
/* a |= b, a &= ~b, a &= b over a's words. */
VLK_EXPORT void VNCBitmask_Union(VNCBitmask *a, const VNCBitmask *b);
VLK_EXPORT void VNCBitmask_Subtract(VNCBitmask *a, const VNCBitmask *b);
VLK_EXPORT void VNCBitmask_Intersect(VNCBitmask *a, const VNCBitmask *b);
/* ORs into the band-sized dst (src's pitch) src's words from block row y >> log2BlockSize on. */
VLK_EXPORT void VNCBitmask_UnionRowSubset(VNCBitmask *dst, const VNCBitmask *src, uint32_t y);
/* Sets every block touched by the rectangle (not clipped); w or h of 0 does nothing. */
VLK_EXPORT void VNCBitmask_SetXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h);
/* SetXYWH of a rectangle in rotated screen coordinates (see VNCRaster_RotateSetMaskXYWH). */
VLK_EXPORT void VNCBitmask_RotateSetXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h,
                                         int32_t rotation);
/* SetXYWH of a Rect; the R form takes an empty axis as 0 and an overflowing one as 2147483647. */
VLK_EXPORT void VNCBitmask_SetRectangle(VNCBitmask *bm, const Rect *rect);
VLK_EXPORT void VNCBitmask_SetRectangleR(VNCBitmask *bm, const Rect *rect);
/* Sets the rectangle of every box of a banded region. */
VLK_EXPORT void VNCBitmask_SetRegion(VNCBitmask *bm, const miRegion *region);
/* Clears every block touched by the rectangle, clipped; w or h of 0 does nothing. */
VLK_EXPORT void VNCBitmask_ClearXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w, int32_t h);
VLK_EXPORT void VNCBitmask_ClearRectangle(VNCBitmask *bm, const Rect *rect);
VLK_EXPORT void VNCBitmask_ClearRectangleR(VNCBitmask *bm, const Rect *rect);
/* Clears every block not touched by the rectangle (clipped); w or h of 0 clears everything. */
VLK_EXPORT void VNCBitmask_IntersectXYWH(VNCBitmask *bm, int32_t x, int32_t y, int32_t w,
                                         int32_t h);
VLK_EXPORT void VNCBitmask_IntersectRectangle(VNCBitmask *bm, const Rect *rect);
/*
 * Clips rect to the area (left and top at least 0, right and bottom at most width and height);
 * true when something is left.
 */
VLK_EXPORT bool VNCBitmask_TrimRectangle(const VNCBitmask *bm, Rect *rect);
/*
 * Keeps only the first area / blockSize² set blocks in linear order; true when nothing had to be
 * cleared.
 */
VLK_EXPORT bool VNCBitmask_SelectArea(VNCBitmask *bm, uint32_t area);
/* Sets in dst every run of src one row up and one column left (what stays in the area). */
VLK_EXPORT void VNCBitmask_ExpandUpLeft(VNCBitmask *dst, const VNCBitmask *src);
/* Sets in dst every run of src one row down and one column right (what stays in the area). */
VLK_EXPORT void VNCBitmask_ExpandDownRight(VNCBitmask *dst, const VNCBitmask *src);
/*
 * ORs into dst, over the pixel rectangle, the blocks of another grid (LSB-first bit rows of
 * srcPitchBytes bytes, blocks of 1 << srcLog2 pixels): a finer source sets the destination block
 * holding each set source block, a coarser or equal one sets each destination block whose source
 * block is set. Destination writes are clipped to dst's area.
 */
VLK_EXPORT void VNCBitmask_ResampleMask(VNCBitmask *dst, const uint8_t *srcBits,
                                        uint32_t srcPitchBytes, uint32_t srcLog2, int32_t x,
                                        int32_t y, int32_t w, int32_t h);
VLK_EXPORT void VNCBitmask_Resample(VNCBitmask *dst, const VNCBitmask *src, int32_t x, int32_t y,
                                    int32_t w, int32_t h);
/* Sets for each set block of src the block VNCRaster_RotatePoint gives with src's cols and rows. */
VLK_EXPORT void VNCBitmask_RotateResample(VNCBitmask *dst, const VNCBitmask *src, int32_t rotation);

/* Iteration. */

/*
 * The next run after the cursor: its column, row and length; the cursor moves to its last block.
 * None left: cursor 2147483647 and false (also on every later call).
 */
VLK_EXPORT bool VNCBitmask_IterateBlockIndexSpan(const VNCBitmask *bm, int32_t *cursor,
                                                 int32_t *col, int32_t *row, int32_t *n);
/*
 * The same below the linear index end (from VNCBitmask_GetIterBound): a run reaching end is cut
 * at end - 1. A cursor at or past end, or no set block below end, gives false with the cursor at
 * end.
 */
VLK_EXPORT bool VNCBitmask_TrailingIterateBlockIndexSpan(const VNCBitmask *bm, int32_t *cursor,
                                                         int32_t end, int32_t *col, int32_t *row,
                                                         int32_t *n);
/* Linear index of (col, row). */
VLK_EXPORT int32_t VNCBitmask_GetIterBound(const VNCBitmask *bm, uint32_t col, uint32_t row);
/*
 * The next non-zero group of 16 blocks (half words, low half first): its first column and row and
 * its bits (those after the cursor); the cursor moves to the group's last index. None: false with
 * the cursor unchanged.
 */
VLK_EXPORT bool VNCBitmask_IterateBlockIndexSpan16(const VNCBitmask *bm, int32_t *cursor,
                                                   int32_t *col, int32_t *row, uint16_t *bits);
/* The next run as a pixel Rect, right and bottom clipped to the area. */
VLK_EXPORT bool VNCBitmask_IterateSpans(const VNCBitmask *bm, int32_t *cursor, Rect *rect);
VLK_EXPORT bool VNCBitmask_IterateSpansR(const VNCBitmask *bm, int32_t *cursor, Rect *rect);
/* IterateSpans with runs of at most max(1, maxWidth >> log2BlockSize) blocks. */
VLK_EXPORT bool VNCBitmask_IterateSpansBounded(const VNCBitmask *bm, int32_t maxWidth,
                                               int32_t *cursor, Rect *rect);
/* The next set block's pixel position; cursor at it. None: cursor -1, false. */
VLK_EXPORT bool VNCBitmask_FindNextSetBlock(const VNCBitmask *bm, int32_t *cursor, int32_t *x,
                                            int32_t *y);
VLK_EXPORT bool VNCBitmask_FindNextSetBlockIndex(const VNCBitmask *bm, int32_t *cursor,
                                                 int32_t *col, int32_t *row);
/* Steps k >= 1 set blocks forward; the pixel position of the last one. None: cursor -1, false. */
VLK_EXPORT bool VNCBitmask_FindNextNthSetBlock(const VNCBitmask *bm, uint32_t k, int32_t *cursor,
                                               int32_t *x, int32_t *y);
/* Unites the rectangle of every span into a banded region. */
VLK_EXPORT void VNCBitmask_CopyToRegion(const VNCBitmask *bm, miRegion *region);
/*
 * Takes and clears the next rectangle of set blocks in linear order, at most max(1, m - 1) blocks
 * per side with m = maxSize >> log2BlockSize. None: cursor -1, false.
 */
VLK_EXPORT bool VNCBitmask_DestructiveIterateBounded(VNCBitmask *bm, int32_t *cursor,
                                                     int32_t maxSize, Rect *rect);
VLK_EXPORT bool VNCBitmask_DestructiveIterateBoundedR(VNCBitmask *bm, int32_t *cursor,
                                                      int32_t maxSize, Rect *rect);

/* Scan orders of VNCBitmask_DestructiveIterateDirection. */
#define VNCBITMASK_DIR_TOP_DOWN 2  /* rows top to bottom (else bottom to top) */
#define VNCBITMASK_DIR_LEFTWARD 4  /* horizontal motion, rows scanned right to left */
#define VNCBITMASK_DIR_RIGHTWARD 8 /* horizontal motion, rows scanned left to right */
/*
 * Takes and clears the next rectangle of set blocks in the scan order the flags give; with
 * horizontal motion a row joins the rectangle only when its first set block in scan order is the
 * rectangle's leading column. None: cursor -1, false.
 */
VLK_EXPORT bool VNCBitmask_DestructiveIterateDirection(VNCBitmask *bm, uint32_t flags,
                                                       int32_t *cursor, Rect *rect);
VLK_EXPORT bool VNCBitmask_DestructiveIterateDirectionR(VNCBitmask *bm, uint32_t flags,
                                                        int32_t *cursor, Rect *rect);

/* Bounds and summaries. */

/* Bounding pixel Rect of the set blocks (clipped to the area); false with zeros when empty. */
VLK_EXPORT bool VNCBitmask_GetBounds(const VNCBitmask *bm, Rect *rect);
VLK_EXPORT bool VNCBitmask_GetBoundsR(const VNCBitmask *bm, Rect *rect);
/* The same over the blocks touched by rect (clipped); zeros and false when none is set. */
VLK_EXPORT bool VNCBitmask_GetBoundsWithinRect(const VNCBitmask *bm, const Rect *rect, Rect *out);
/* Occupancy of an 8 x 8 grid of cells over the area, bit cellRow * 8 + cellColumn. */
VLK_EXPORT uint64_t VNCBitmask_GetFingerprint(const VNCBitmask *bm);

/*
 * Framebuffer operations (16-pixel blocks, 32-bit pixels). The Blit compares take pointers to the
 * pixel at the rectangle's top-left corner; bpp is not read.
 */

/*
 * For every set block touched by the rectangle, compares its part inside the rectangle in both
 * framebuffers (without the top byte of each pixel when ignoreTopByte) and clears it when equal.
 * True when some compared block differs.
 */
VLK_EXPORT bool VNCBitmask_BlitCompareMasked(VNCBitmask *bm, const uint8_t *fbA, int32_t strideA,
                                             const uint8_t *fbB, int32_t strideB, int32_t x,
                                             int32_t y, int32_t w, int32_t h, int32_t bpp,
                                             bool ignoreTopByte);
/* SetXYWH of the rectangle, then BlitCompareMasked: the rectangle's blocks become those that
 * differ. */
VLK_EXPORT bool VNCBitmask_BlitCompare(VNCBitmask *bm, const uint8_t *fbA, int32_t strideA,
                                       const uint8_t *fbB, int32_t strideB, int32_t x, int32_t y,
                                       int32_t w, int32_t h, int32_t bpp, bool ignoreTopByte);
/* BlitCompareMasked on an inverted copy; true when that copy ended empty. bm is unchanged. */
VLK_EXPORT bool VNCBitmask_BlitCompareInvMasked(const VNCBitmask *bm, const uint8_t *fbA,
                                                int32_t strideA, const uint8_t *fbB,
                                                int32_t strideB, int32_t x, int32_t y, int32_t w,
                                                int32_t h, int32_t bpp, bool ignoreTopByte);
/* Copies every set block between two framebuffers of the mask's size (pointers at (0, 0)). */
VLK_EXPORT void VNCBitmask_BlitCopyFullscreenMasked(const VNCBitmask *bm, uint8_t *dst,
                                                    int32_t dstStride, const uint8_t *src,
                                                    int32_t srcStride);
/* Copies every set block of three 8-bit planes planeSize bytes apart, step bytes per row. */
VLK_EXPORT void VNCBitmask_BlitCopyPlanar444Masked(const VNCBitmask *bm, uint8_t *dst,
                                                   const uint8_t *src, int32_t step,
                                                   int32_t planeSize);

/* The raster copies of vncRasterCopy.h with bm's words and pitch. */
VLK_EXPORT int VNCBitmask_CompareCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                            const uint8_t *src, int32_t srcStride, int32_t x,
                                            int32_t y, int32_t w, int32_t h, int32_t bitsPerPixel,
                                            int streamingLoads);
VLK_EXPORT int VNCBitmask_RotateCompareCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                                  const uint8_t *src, int32_t srcStride, int32_t x,
                                                  int32_t y, int32_t w, int32_t h,
                                                  int32_t bitsPerPixel, int streamingLoads,
                                                  int32_t rotation);
VLK_EXPORT int VNCBitmask_BlitCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                         const uint8_t *src, int32_t srcStride, int32_t x,
                                         int32_t y, int32_t w, int32_t h, int32_t bitsPerPixel,
                                         int streamingLoads);
VLK_EXPORT int VNCBitmask_RotateBlitCopyMasked(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                               const uint8_t *src, int32_t srcStride, int32_t x,
                                               int32_t y, int32_t w, int32_t h,
                                               int32_t bitsPerPixel, int streamingLoads,
                                               int32_t rotation);
/* SetXYWH of the rectangle, then the Masked form. */
VLK_EXPORT int VNCBitmask_CompareCopy(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                      const uint8_t *src, int32_t srcStride, int32_t x, int32_t y,
                                      int32_t w, int32_t h, int32_t bitsPerPixel,
                                      int streamingLoads);
VLK_EXPORT int VNCBitmask_RotateCompareCopy(VNCBitmask *bm, uint8_t *dst, int32_t dstStride,
                                            const uint8_t *src, int32_t srcStride, int32_t x,
                                            int32_t y, int32_t w, int32_t h, int32_t bitsPerPixel,
                                            int streamingLoads, int32_t rotation);
/* The repairing copies with bm as change mask and bm2 as repair mask. */
VLK_EXPORT int VNCBitmask_RepairAndCompareCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst,
                                               int32_t dstStride, const uint8_t *src,
                                               int32_t srcStride, const uint8_t *cmp,
                                               int32_t cmpStride, int32_t x, int32_t y, int32_t w,
                                               int32_t h, int32_t bitsPerPixel, int streamingLoads);
VLK_EXPORT int VNCBitmask_RepairAndCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst,
                                        int32_t dstStride, const uint8_t *src, int32_t srcStride,
                                        const uint8_t *cmp, int32_t cmpStride, int32_t x, int32_t y,
                                        int32_t w, int32_t h, int32_t bitsPerPixel,
                                        int streamingLoads);
VLK_EXPORT int VNCBitmask_RotateRepairAndCompareCopy(
    VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst, int32_t dstStride, const uint8_t *src,
    int32_t srcStride, const uint8_t *cmp, int32_t cmpStride, int32_t x, int32_t y, int32_t w,
    int32_t h, int32_t bitsPerPixel, int streamingLoads, int32_t rotation);
VLK_EXPORT int VNCBitmask_RotateRepairAndCopy(VNCBitmask *bm, const VNCBitmask *bm2, uint8_t *dst,
                                              int32_t dstStride, const uint8_t *src,
                                              int32_t srcStride, const uint8_t *cmp,
                                              int32_t cmpStride, int32_t x, int32_t y, int32_t w,
                                              int32_t h, int32_t bitsPerPixel, int streamingLoads,
                                              int32_t rotation);

/* Diagnostics. */

/* Writes the mask through Warning: a header line, one line of '*' and '.' per block row. */
VLK_EXPORT void VNCBitmask_Debug(const VNCBitmask *bm, const char *label);
/*
 * Copies the pixel rectangle rect from src to dst (framebuffers at (0, 0)), blending every pixel
 * whose block is set toward colour by a = min(alpha * 255, 255) / 256 per byte.
 */
VLK_EXPORT void VNCBitmask_Overlay(const VNCBitmask *bm, const Rect *rect, uint32_t colour,
                                   const uint8_t *src, int32_t srcStride, uint8_t *dst, float alpha,
                                   int32_t dstStride);

VLK_EXTERN_C_END
