// The band of a slice that keeps one plane set. The dirty pass codes each block row into a slot of
// a ring of kBandSlots rows and commits a row into the reference set only when its slot is taken
// again, so the rows a reference may read (those at or below refTop) still hold the previous
// frame. The ring lies in a mapping with the plane sets' stride and plane distance, of which only
// the slots' pages are ever touched: every block pointer the coding tools derive works unchanged.

#include "vncFlarnEncodeInt.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

using namespace flarnenc;

namespace {

constexpr uint32_t kPlanes = 3;
// Vector loads may read up to a 64-byte line past the last plane's last row.
constexpr size_t kSlack = 64;

uint8_t *slotOf(const VNCFlarnEncode *ctx, uint32_t row)
{
   return ctx->band.slots + static_cast<ptrdiff_t>(row % kBandSlots) * 16 * ctx->planeStride;
}

uint8_t *referenceRow(const VNCFlarnEncode *ctx, uint32_t row)
{
   return ctx->refPlanes + VNCFlarnEncodeBlockOffset(ctx, 0, row);
}

// Copies pixel rows [first, first + count) of every plane, `bytes` wide.
void copyRows(const VNCFlarnEncode *ctx, const uint8_t *from, uint8_t *to, uint32_t first,
              uint32_t count, size_t bytes)
{
   const ptrdiff_t stride = ctx->planeStride, distance = ctx->planeDistance;
   for (uint32_t plane = 0; plane < kPlanes; plane++) {
      for (uint32_t y = first; y < first + count; y++) {
         ptrdiff_t at = plane * distance + static_cast<ptrdiff_t>(y) * stride;
         memcpy(to + at, from + at, bytes);
      }
   }
}

// Copies blocks [column, column + count) of a block row between two rows of the same geometry.
void copyBlocks(const VNCFlarnEncode *ctx, const uint8_t *from, uint8_t *to, uint32_t column,
                uint32_t count)
{
   copyRows(ctx, from + 16 * column, to + 16 * column, 0, 16, size_t{16} * count);
}

size_t rowBytes(const VNCFlarnEncode *ctx)
{
   return size_t{16} * ctx->blockCols;
}

void commitSlot(VNCFlarnEncode *ctx, uint32_t slot)
{
   int32_t row = ctx->band.slotRow[slot];
   if (row < 0) {
      return;
   }
   const uint32_t r = static_cast<uint32_t>(row);
   copyRows(ctx, slotOf(ctx, r), referenceRow(ctx, r), 0, 16, rowBytes(ctx));
   ctx->band.slotRow[slot] = -1;
   ctx->refTop = std::max(ctx->refTop, static_cast<int32_t>(16 * (ctx->firstBlockRow + r + 1)));
}

// The guard holds a copy of the bottom of the ring's last slot while its first is coded.
uint8_t *guardFor(const VNCFlarnEncode *ctx)
{
   return ctx->band.slots - static_cast<ptrdiff_t>(kBandGuardRows) * ctx->planeStride;
}

void guardIn(VNCFlarnEncode *ctx, uint32_t rowAbove)
{
   const uint8_t *bottom =
       slotOf(ctx, rowAbove) + static_cast<ptrdiff_t>(16 - kBandGuardRows) * ctx->planeStride;
   copyRows(ctx, bottom, guardFor(ctx), 0, kBandGuardRows, rowBytes(ctx));
   ctx->band.guardHeld = true;
}

void guardOut(VNCFlarnEncode *ctx)
{
   if (!ctx->band.guardHeld) {
      return;
   }
   uint8_t *bottom = slotOf(ctx, static_cast<uint32_t>(ctx->band.row) - 1) +
                     static_cast<ptrdiff_t>(16 - kBandGuardRows) * ctx->planeStride;
   copyRows(ctx, guardFor(ctx), bottom, 0, kBandGuardRows, rowBytes(ctx));
   ctx->band.guardHeld = false;
}

// Takes row's slot for it, committing what it held.
void load(VNCFlarnEncode *ctx, uint32_t row, bool fill)
{
   const uint32_t slot = row % kBandSlots;
   if (ctx->band.slotRow[slot] == static_cast<int32_t>(row)) {
      return;
   }
   commitSlot(ctx, slot);
   if (fill) {
      VNCFlarnEncodeBandFill(ctx, row, nullptr);
   } else {
      copyRows(ctx, referenceRow(ctx, row), slotOf(ctx, row), 0, 16, rowBytes(ctx));
   }
   ctx->band.slotRow[slot] = static_cast<int32_t>(row);
}

} // namespace

uint8_t *VNCFlarnEncodeCurrentRow(const VNCFlarnEncode *ctx, uint32_t row)
{
   if (ctx->oneSet()) {
      return slotOf(ctx, row);
   }
   return ctx->curPlanes + VNCFlarnEncodeBlockOffset(ctx, 0, row);
}

void VNCFlarnEncodeBandCreate(VNCFlarnEncode *ctx)
{
   Band &band = ctx->band;
   const size_t ringBytes = size_t{kBandGuardRows + 16 * kBandSlots} * ctx->planeStride;
   band.mappingBytes = size_t{kPlanes - 1} * ctx->planeDistance + ringBytes + kSlack;
   void *mapping =
       mmap(nullptr, band.mappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   VERIFY(mapping != MAP_FAILED);
   band.mapping = static_cast<uint8_t *>(mapping);
   band.slots = band.mapping + static_cast<ptrdiff_t>(kBandGuardRows) * ctx->planeStride;
   std::fill(std::begin(band.slotRow), std::end(band.slotRow), -1);
}

void VNCFlarnEncodeBandDestroy(VNCFlarnEncode *ctx)
{
   if (ctx->band.mapping != nullptr) {
      munmap(ctx->band.mapping, ctx->band.mappingBytes);
      ctx->band.mapping = nullptr;
   }
}

uint8_t *VNCFlarnEncodeBandFill(VNCFlarnEncode *ctx, uint32_t row, VNCFlarnEncodeSpanFn afterSpan)
{
   uint8_t *slot = slotOf(ctx, row);
   const uint8_t *reference = referenceRow(ctx, row);
   uint32_t x = 0;
   while (x < ctx->blockCols) {
      const bool dirty = VNCBitmask_TestBlock(ctx->dirtyMask, x, row);
      uint32_t end = x + 1;
      while (end < ctx->blockCols && VNCBitmask_TestBlock(ctx->dirtyMask, end, row) == dirty) {
         end++;
      }
      if (dirty) {
         VNCFlarnEncodeUpdateYCoCgSpan(ctx, slot + 16 * x, ctx->planeStride, ctx->planeDistance, x,
                                       row, end - x);
         if (afterSpan != nullptr) {
            afterSpan(ctx, x, row, end - x);
         }
      } else {
         copyBlocks(ctx, reference, slot, x, end - x);
      }
      x = end;
   }
   return slot;
}

void VNCFlarnEncodeBandEnter(VNCFlarnEncode *ctx, uint32_t row)
{
   Band &band = ctx->band;
   if (band.row == static_cast<int32_t>(row)) {
      return;
   }
   VERIFY(static_cast<int32_t>(row) > band.row);
   guardOut(ctx);
   if (row > 0) {
      load(ctx, row - 1, false);
   }
   load(ctx, row, true);
   band.row = static_cast<int32_t>(row);
   if (row > 0 && row % kBandSlots == 0) {
      guardIn(ctx, row - 1);
   }
}

void VNCFlarnEncodeBandFinish(VNCFlarnEncode *ctx)
{
   if (ctx->band.row < 0) {
      return;
   }
   guardOut(ctx);
   for (uint32_t slot = 0; slot < kBandSlots; slot++) {
      commitSlot(ctx, slot);
   }
   ctx->band.row = -1;
   ctx->refTop = 0;
}
