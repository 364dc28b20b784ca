#include "fecSendMatrix.h"

#include "fecMatrix.h"
#include "fecMessageHeader.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

struct FECSendMatrix {
   FECMatrix *matrix = nullptr;
   uint32_t maxRows = 0;
   size_t payloadSize = 0;
   size_t chunkCapacity = 0;
   int fecRow = -1;
   uint32_t xorCover = 0;
   bool randomBytes = true;
   std::unique_ptr<uint8_t[]> overflow;
   size_t overflowFill = 0;
   bool writeableSignalled = false;
   uint32_t queued = 0;
};

namespace {

void writeChunkHeader(FECSendMatrix *sm, int row, size_t chunkLength)
{
   uint8_t *payload;
   size_t length;
   FECMatrix_GetData(sm->matrix, row, &payload, &length);
   const FECChunkHeader chunk = {static_cast<uint32_t>(chunkLength)};
   FECChunkHeader_Pack(payload, kFECChunkHeaderBytes, &chunk);
}

// Appends a packet holding length bytes (at most the chunk capacity).
void newPacket(FECSendMatrix *sm, const uint8_t *bytes, size_t length)
{
   const int row = FECMatrix_AddRow(sm->matrix, sm->queued, sm->queued + 1, true, nullptr);
   uint8_t header[kFECChunkHeaderBytes];
   const FECChunkHeader chunk = {static_cast<uint32_t>(length)};
   FECChunkHeader_Pack(header, sizeof header, &chunk);
   FECMatrix_SetData(sm->matrix, row, header, sizeof header);
   if (length > 0) {
      FECMatrix_AppendData(sm->matrix, row, bytes, length);
   }
   sm->queued++;
}

// Cuts bytes into new packets while rows are free; answers the bytes taken.
size_t cutIntoPackets(FECSendMatrix *sm, const uint8_t *bytes, size_t length)
{
   size_t taken = 0;
   while (taken < length && sm->queued < sm->maxRows) {
      const size_t n = std::min(sm->chunkCapacity, length - taken);
      newPacket(sm, bytes + taken, n);
      taken += n;
   }
   return taken;
}

// Moves overflow bytes into new packets; answers whether the buffer is now empty.
bool moveOverflow(FECSendMatrix *sm)
{
   if (sm->overflowFill == 0) {
      return true;
   }
   const size_t moved = cutIntoPackets(sm, sm->overflow.get(), sm->overflowFill);
   sm->overflowFill -= moved;
   if (moved > 0 && sm->overflowFill > 0) {
      memmove(sm->overflow.get(), sm->overflow.get() + moved, sm->overflowFill);
   }
   return sm->overflowFill == 0;
}

} // namespace

FECSendMatrix *FECSendMatrix_Create(int maxRows, size_t payloadSize)
{
   VERIFY(maxRows > 0 && payloadSize > kFECChunkHeaderBytes);
   std::unique_ptr<FECSendMatrix> sm(new (std::nothrow) FECSendMatrix);
   if (!sm) {
      return nullptr;
   }
   sm->maxRows = static_cast<uint32_t>(maxRows);
   sm->payloadSize = payloadSize;
   sm->chunkCapacity = std::min<size_t>(payloadSize - kFECChunkHeaderBytes, (1u << 11) - 1);
   sm->matrix = FECMatrix_Create(maxRows + 1, 0, (payloadSize + 3) & ~size_t{3}, nullptr);
   if (sm->matrix == nullptr) {
      return nullptr;
   }
   return sm.release();
}

void FECSendMatrix_Destroy(FECSendMatrix *sm)
{
   if (sm != nullptr) {
      FECMatrix_Destroy(sm->matrix);
      delete sm;
   }
}

size_t FECSendMatrix_QueueData(FECSendMatrix *sm, uint32_t sentCount, const uint8_t *bytes,
                               size_t length)
{
   size_t accepted = 0;
   if (moveOverflow(sm)) {
      if (sm->queued > 0 && sentCount < sm->queued && length > 0) {
         const int last = static_cast<int>(sm->queued) - 1;
         uint8_t *payload;
         size_t have;
         FECMatrix_GetData(sm->matrix, last, &payload, &have);
         const size_t chunkLength = have - kFECChunkHeaderBytes;
         const size_t n = std::min(sm->chunkCapacity - chunkLength, length);
         if (n > 0) {
            FECMatrix_AppendData(sm->matrix, last, bytes, n);
            writeChunkHeader(sm, last, chunkLength + n);
            accepted += n;
         }
      }
      accepted += cutIntoPackets(sm, bytes + accepted, length - accepted);
   }
   if (accepted < length) {
      if (!sm->overflow) {
         sm->overflow.reset(new (std::nothrow) uint8_t[kFECOverflowBytes]);
      }
      if (sm->overflow) {
         const size_t n = std::min(kFECOverflowBytes - sm->overflowFill, length - accepted);
         memcpy(sm->overflow.get() + sm->overflowFill, bytes + accepted, n);
         sm->overflowFill += n;
         accepted += n;
      }
   }
   if (accepted > 0) {
      sm->writeableSignalled = false;
   }
   return accepted;
}

bool FECSendMatrix_FlushBuffer(FECSendMatrix *sm)
{
   moveOverflow(sm);
   if (!sm->writeableSignalled && kFECOverflowBytes - sm->overflowFill > kFECWriteableFreeBytes) {
      sm->writeableSignalled = true;
      return true;
   }
   return false;
}

bool FECSendMatrix_QueueEmptyPacket(FECSendMatrix *sm)
{
   if (sm->queued >= sm->maxRows) {
      return false;
   }
   newPacket(sm, nullptr, 0);
   return true;
}

bool FECSendMatrix_GetDataPacket(FECSendMatrix *sm, uint32_t index, const uint8_t **payload,
                                 size_t *length)
{
   if (index >= sm->queued) {
      return false;
   }
   uint8_t *p;
   FECMatrix_GetData(sm->matrix, static_cast<int>(index), &p, length);
   *payload = p;
   return true;
}

size_t FECSendMatrix_GetUnsentBytes(const FECSendMatrix *sm, uint32_t sentCount)
{
   const size_t unsent = sentCount < sm->queued ? sm->queued - sentCount : 0;
   return unsent * sm->chunkCapacity + sm->overflowFill;
}

bool FECSendMatrix_HaveUnsentData(const FECSendMatrix *sm, uint32_t sentCount)
{
   return sm->overflowFill > 0 || sentCount < sm->queued;
}

uint32_t FECSendMatrix_GetNrRows(const FECSendMatrix *sm)
{
   return sm->queued;
}

size_t FECSendMatrix_ChunkCapacity(const FECSendMatrix *sm)
{
   return sm->chunkCapacity;
}

bool FECSendMatrix_CreateFECPacket(FECSendMatrix *sm, uint32_t n, uint32_t seed, uint32_t *rule,
                                   const uint8_t **payload, size_t *length)
{
   VERIFY(sm->fecRow < 0);
   if (n == 0 || n > sm->queued) {
      return false;
   }
   if (n == 1) {
      *rule = FEC_RULE_ONES;
      return FECSendMatrix_GetDataPacket(sm, 0, payload, length);
   }
   if (sm->xorCover == 0) {
      *rule = FEC_RULE_ONES;
      sm->xorCover = n;
   } else if (!sm->randomBytes) {
      *rule = FEC_RULE_BITS;
   }
   sm->fecRow = FECMatrix_AddRow(sm->matrix, 0, n, false, nullptr);
   uint32_t state = seed;
   for (uint32_t i = 0; i < n; i++) {
      const uint8_t c = FECMatrixCoef_Random(*rule, &state);
      FECMatrix_RowAddScaled(sm->matrix, sm->fecRow, static_cast<int>(i), c);
   }
   uint8_t *p;
   FECMatrix_GetData(sm->matrix, sm->fecRow, &p, length);
   *payload = p;
   return true;
}

void FECSendMatrix_ReleaseFECPacket(FECSendMatrix *sm)
{
   if (sm->fecRow >= 0) {
      FECMatrix_RemoveRow(sm->matrix, sm->fecRow);
      sm->fecRow = -1;
   }
}

void FECSendMatrix_RemoveRows(FECSendMatrix *sm, uint32_t k)
{
   const uint32_t n = std::min(k, sm->queued);
   FECMatrix_RemoveUpperRows(sm->matrix, static_cast<int>(n));
   sm->queued -= n;
   sm->xorCover = sm->xorCover > k ? sm->xorCover - k : 0;
}

void FECSendMatrix_PrintState(FECSendMatrix *sm)
{
   FECMatrix_Print(sm->matrix, "send matrix");
}
