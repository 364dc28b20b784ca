#include "fecMatrixRow.h"

#include "fecMessageHeader.h"
#include "gf8.h"
#include "log.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

uint8_t coefAt(const FECMatrixRow *row, uint64_t absolute)
{
   return row->coef[absolute & (row->window - 1)];
}

// Zeroes the coefficients of absolute columns [from, to).
void zeroCoefs(FECMatrixRow *row, uint64_t from, uint64_t to)
{
   if (row->window == 0 || to <= from) {
      return;
   }
   if (to - from >= row->window) {
      memset(row->coef.get(), 0, row->window);
      return;
   }
   for (uint64_t a = from; a < to; a++) {
      row->coef[a & (row->window - 1)] = 0;
   }
}

// Recomputes firstMark and lastMark after the coefficients changed within [from, lastMark).
void rescanMarks(FECMatrixRow *row, uint64_t from)
{
   uint64_t first = from;
   while (first < row->endMark && coefAt(row, first) == 0) {
      first++;
   }
   if (first >= row->endMark) {
      row->firstMark = row->endMark;
      row->lastMark = *row->baseColumn;
      return;
   }
   row->firstMark = first;
   uint64_t last = row->lastMark;
   while (last > first + 1 && coefAt(row, last - 1) == 0) {
      last--;
   }
   row->lastMark = last;
}

// Counts the non-zero coefficients of [firstMark, lastMark), stopping past 1; *where gets the
// absolute column of the one found.
int nonZeroCount(const FECMatrixRow *row, uint64_t *where, uint8_t *value)
{
   if (row->window == 0) {
      return 0;
   }
   int n = 0;
   const uint64_t to = std::min(row->lastMark, row->firstMark + row->window);
   for (uint64_t a = row->firstMark; a < to && n < 2; a++) {
      const uint8_t c = coefAt(row, a);
      if (c != 0) {
         *where = a;
         *value = c;
         n++;
      }
   }
   return n;
}

// dst's coefficients += f * src's over src's non-zero span [firstMark, lastMark) only (a data row
// spans one column): outside it src's coefficients are zero.
void addScaledCoefs(FECMatrixRow *dst, const FECMatrixRow *src, uint8_t f)
{
   if (src->lastMark <= src->firstMark) {
      return;
   }
   const uint64_t span = src->lastMark - src->firstMark;
   if (span >= src->window) {
      GF8_MulRegion(dst->coef.get(), src->coef.get(), dst->window, f, true);
      return;
   }
   const size_t start = src->firstMark & (src->window - 1);
   const size_t head = std::min<size_t>(span, src->window - start);
   GF8_MulRegion(dst->coef.get() + start, src->coef.get() + start, head, f, true);
   if (head < span) {
      GF8_MulRegion(dst->coef.get(), src->coef.get(), span - head, f, true);
   }
}

// Zeroes what an own buffer kept past the payload from earlier contents.
void zeroStale(FECMatrixRow *row)
{
   if (row->ownBuffer && row->dirty > row->payloadLength) {
      memset(row->payload + row->payloadLength, 0, row->dirty - row->payloadLength);
   }
   row->dirty = row->payloadLength;
}

} // namespace

std::unique_ptr<FECMatrixRow> FECMatrixRow_Create(const uint64_t *baseColumn, uint32_t window,
                                                  size_t maxPayload, bool ownsPackets)
{
   std::unique_ptr<FECMatrixRow> row(new (std::nothrow) FECMatrixRow);
   if (!row) {
      return row;
   }
   row->baseColumn = baseColumn;
   row->window = window;
   row->maxPayload = maxPayload;
   if (window > 0) {
      row->coef.reset(new (std::nothrow) uint8_t[window]());
      if (!row->coef) {
         return nullptr;
      }
   }
   if (!ownsPackets) {
      row->ownBuffer.reset(new (std::nothrow) uint8_t[FECRoundUp16(maxPayload)]());
      if (!row->ownBuffer) {
         return nullptr;
      }
      row->payload = row->ownBuffer.get();
   }
   row->endMark = row->lastMark = row->firstMark = *baseColumn;
   return row;
}

void FECMatrixRow_Activate(FECMatrixRow *row, uint32_t start, uint32_t end)
{
   VERIFY(start <= end && (row->window == 0 || end <= row->window));
   row->firstMark = *row->baseColumn + start;
   row->endMark = row->lastMark = *row->baseColumn + end;
   row->active = true;
}

void FECMatrixRow_Clear(FECMatrixRow *row, FECPacketPool *pool)
{
   zeroCoefs(row, row->firstMark, row->lastMark);
   if (row->packet != nullptr) {
      FECMatrixRow_ClearDataBuf(row, pool);
   }
   row->payloadLength = 0;
   row->endMark = row->lastMark = row->firstMark = *row->baseColumn;
   row->active = false;
}

uint8_t FECMatrixRow_GetCoef(const FECMatrixRow *row, uint32_t col)
{
   return row->window == 0 ? 0 : coefAt(row, *row->baseColumn + col);
}

void FECMatrixRow_SetCoef(FECMatrixRow *row, uint32_t col, uint8_t value)
{
   VERIFY(row->window != 0 && col < row->window);
   const uint64_t a = *row->baseColumn + col;
   row->coef[a & (row->window - 1)] = value;
   if (value != 0) {
      row->firstMark = std::min(row->firstMark, a);
      row->lastMark = std::max(row->lastMark, a + 1);
      row->endMark = std::max(row->endMark, row->lastMark);
   }
}

uint32_t FECMatrixRow_GetNrCols(const FECMatrixRow *row)
{
   return static_cast<uint32_t>(row->endMark - *row->baseColumn);
}

uint32_t FECMatrixRow_GetFirstNonZeroCol(const FECMatrixRow *row)
{
   return static_cast<uint32_t>(row->firstMark - *row->baseColumn);
}

bool FECMatrixRow_IsReduced(const FECMatrixRow *row)
{
   uint64_t where = 0;
   uint8_t value = 0;
   return nonZeroCount(row, &where, &value) == 1 && value == 1;
}

bool FECMatrixRow_IsIdentityMatrixRow(const FECMatrixRow *row, uint32_t col)
{
   uint64_t where = 0;
   uint8_t value = 0;
   return nonZeroCount(row, &where, &value) == 1 && value == 1 && where == *row->baseColumn + col;
}

bool FECMatrixRow_IsEmpty(const FECMatrixRow *row)
{
   uint64_t where = 0;
   uint8_t value = 0;
   return nonZeroCount(row, &where, &value) == 0;
}

void FECMatrixRow_SetDataBuf(FECMatrixRow *row, uint8_t *packet, size_t datagramLength)
{
   VERIFY(row->packet == nullptr && !row->ownBuffer && datagramLength >= kFECDatagramOverhead);
   row->packet = packet;
   FECPacket_Hold(packet, FEC_PACKET_HELD_BY_MATRIX);
   row->payload = packet + kFECDatagramOverhead;
   row->payloadLength = datagramLength - kFECDatagramOverhead;
}

void FECMatrixRow_ClearDataBuf(FECMatrixRow *row, FECPacketPool *pool)
{
   if (row->packet != nullptr) {
      FECPacket_Release(pool, row->packet, FEC_PACKET_HELD_BY_MATRIX);
   }
   row->packet = nullptr;
   row->payload = nullptr;
   row->payloadLength = 0;
}

void FECMatrixRow_SetData(FECMatrixRow *row, const uint8_t *data, size_t length)
{
   VERIFY(row->ownBuffer && length <= row->maxPayload);
   memcpy(row->payload, data, length);
   row->payloadLength = length;
   zeroStale(row);
}

void FECMatrixRow_AppendData(FECMatrixRow *row, const uint8_t *data, size_t length)
{
   VERIFY(row->ownBuffer && length <= row->maxPayload - row->payloadLength);
   zeroStale(row);
   memcpy(row->payload + row->payloadLength, data, length);
   row->payloadLength += length;
   row->dirty = row->payloadLength;
}

void FECMatrixRow_SwapBuffer(FECMatrixRow *row, std::unique_ptr<uint8_t[]> *buffer, size_t length)
{
   VERIFY(row->ownBuffer && row->payloadLength == 0 && length <= row->maxPayload);
   row->ownBuffer.swap(*buffer);
   row->payload = row->ownBuffer.get();
   row->payloadLength = length;
   row->dirty = FECRoundUp16(row->maxPayload);
   zeroStale(row);
}

void FECMatrixRow_MulScalar(FECMatrixRow *row, uint8_t f)
{
   zeroStale(row);
   if (row->window > 0) {
      GF8_MulRegion(row->coef.get(), row->coef.get(), row->window, f, false);
   }
   if (row->payload != nullptr) {
      GF8_MulRegion(row->payload, row->payload, FECRoundUp16(row->payloadLength), f, false);
   }
}

void FECMatrixRow_AddScaled(FECMatrixRow *dst, const FECMatrixRow *src, uint8_t f)
{
   if (f == 0) {
      return;
   }
   const uint64_t from = std::min(dst->firstMark, src->firstMark);
   dst->endMark = std::max(dst->endMark, src->endMark);
   dst->lastMark = std::max(dst->lastMark, src->lastMark);
   if (dst->window > 0) {
      VERIFY(src->window == dst->window);
      addScaledCoefs(dst, src, f);
   }
   VERIFY(!src->ownBuffer || src->dirty == src->payloadLength);
   zeroStale(dst);
   const size_t length = std::max(dst->payloadLength, src->payloadLength);
   if (src->payload != nullptr && dst->payload != nullptr) {
      GF8_MulRegion(dst->payload, src->payload, FECRoundUp16(length), f, true);
   }
   dst->payloadLength = dst->dirty = length;
   if (dst->window > 0) {
      rescanMarks(dst, from);
   }
}

void FECMatrixRow_SubtractScaled(FECMatrixRow *dst, const FECMatrixRow *src, uint8_t f)
{
   FECMatrixRow_AddScaled(dst, src, f);
}

void FECMatrixRow_Print(const FECMatrixRow *row, int number, uint32_t columns, int digits)
{
   const uint32_t level = VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG);
   if (!Log_IsEnabled(level)) {
      return;
   }
   void *buf = Log_BufBegin();
   Log_BufAppend(buf, "%2d: ", number);
   for (uint32_t c = 0; c < columns; c++) {
      const uint64_t a = *row->baseColumn + c;
      if (!row->active) {
         Log_BufAppend(buf, "%*s ", digits, "-");
      } else if (a < row->firstMark || a >= row->lastMark) {
         Log_BufAppend(buf, "%*s ", digits, ".");
      } else {
         Log_BufAppend(buf, "%*d ", digits, FECMatrixRow_GetCoef(row, c));
      }
   }
   Log_BufEndLevel(buf, level);
}
