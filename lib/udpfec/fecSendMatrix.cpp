/*
 * Cuts a byte stream into packets kept as matrix rows and combines those rows into repair packets.
 * Row i is the i-th packet not yet removed; bytes that find no free row wait in the overflow ring
 * and move into rows once RemoveRows has made room and QueueData or FlushBuffer runs. Stream order
 * holds because new bytes reach the rows only when the ring is empty. A repair lives in one extra
 * row between CreateFECPacket and ReleaseFECPacket.
 */
#include "fecSendMatrix.h"

#include "fecMatrix.h"
#include "fecMessageHeader.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// A packet that waits for a free row: a row buffer holding [chunk header][bytes].
struct Parked {
   std::unique_ptr<uint8_t[]> buffer;
   size_t length = 0;
};

} // namespace

struct FECSendMatrix {
   FECMatrix *matrix = nullptr;
   uint32_t maxRows = 0;
   size_t chunkCapacity = 0;
   size_t packetBytes = 0; // chunk header and a full chunk
   size_t rowBufferBytes = 0;
   // Row of the repair packet being sent, or -1 when there is none.
   int fecRow = -1;
   // How many of the leading packets the last repair made with the ONES rule still covers; at 0
   // the next repair of two or more packets uses that rule again.
   uint32_t xorCover = 0;
   bool randomBytes = true;
   // The overflow: packets cut from bytes beyond the window, oldest first, in a ring; they take
   // a row by trading buffers with it, so stream bytes are copied once. Spare buffers, of any
   // contents.
   std::vector<Parked> parked;
   size_t parkedFirst = 0;
   size_t parkedCount = 0;
   std::vector<std::unique_ptr<uint8_t[]>> spares;
   // Stream bytes in the ring, without chunk headers; this is what the overflow limit is measured
   // against.
   size_t overflowFill = 0;
   // Set once FlushBuffer has reported room, so that it reports again only after QueueData has
   // accepted more bytes.
   bool writeableSignalled = false;
   // Data packets in the matrix, and so also the index the next one gets.
   uint32_t queued = 0;
};

namespace {

void writeChunkHeader(uint8_t *payload, size_t chunkLength)
{
   const FECChunkHeader chunk = {static_cast<uint32_t>(chunkLength)};
   FECChunkHeader_Pack(payload, kFECChunkHeaderBytes, &chunk);
}

// Appends a packet holding length bytes (at most the chunk capacity).
void newPacket(FECSendMatrix *sm, const uint8_t *bytes, size_t length)
{
   // Callers have checked that queued is below maxRows, so a row is free here.
   const int row = FECMatrix_AddRow(sm->matrix, sm->queued, sm->queued + 1, true, nullptr);
   uint8_t header[kFECChunkHeaderBytes];
   writeChunkHeader(header, length);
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

Parked &parkedAt(FECSendMatrix *sm, size_t i)
{
   // Index 0 is the oldest parked packet and parkedCount - 1 the newest. The ring must have been
   // sized first, as the modulo needs a size above zero.
   return sm->parked[(sm->parkedFirst + i) % sm->parked.size()];
}

// Moves parked packets into free rows; answers whether none is left.
bool moveOverflow(FECSendMatrix *sm)
{
   while (sm->parkedCount > 0 && sm->queued < sm->maxRows) {
      Parked &p = parkedAt(sm, 0);
      const int row = FECMatrix_AddRow(sm->matrix, sm->queued, sm->queued + 1, true, nullptr);
      // The row takes the parked buffer, header included, and its former buffer comes back in p to
      // serve as a spare.
      FECMatrix_SwapBuffer(sm->matrix, row, &p.buffer, p.length);
      sm->spares.push_back(std::move(p.buffer));
      sm->overflowFill -= p.length - kFECChunkHeaderBytes;
      sm->queued++;
      sm->parkedFirst = (sm->parkedFirst + 1) % sm->parked.size();
      sm->parkedCount--;
   }
   return sm->parkedCount == 0;
}

// Parks what fits of length bytes beyond the window, topping up the newest parked packet;
// answers the bytes taken.
size_t park(FECSendMatrix *sm, const uint8_t *bytes, size_t length)
{
   if (sm->parked.empty()) {
      // The division rounds down, so one more entry holds the remainder. The ring is sized on
      // first use, and a sender that never overflows pays nothing for it.
      sm->parked.resize(kFECOverflowBytes / sm->chunkCapacity + 1);
   }
   size_t taken = 0;
   while (taken < length && sm->overflowFill < kFECOverflowBytes) {
      // Only the newest packet may be short. A new one is begun when the ring is empty or the
      // newest is full, which keeps the bytes in order.
      if (sm->parkedCount == 0 || parkedAt(sm, sm->parkedCount - 1).length == sm->packetBytes) {
         if (sm->parkedCount == sm->parked.size()) {
            break;
         }
         std::unique_ptr<uint8_t[]> buffer;
         if (!sm->spares.empty()) {
            buffer = std::move(sm->spares.back());
            sm->spares.pop_back();
         } else {
            buffer.reset(new (std::nothrow) uint8_t[sm->rowBufferBytes]());
            if (!buffer) {
               break;
            }
         }
         Parked &p = parkedAt(sm, sm->parkedCount++);
         p.buffer = std::move(buffer);
         // A fresh packet counts its header as already present; the header itself is written
         // below, once bytes have been added.
         p.length = kFECChunkHeaderBytes;
      }
      Parked &p = parkedAt(sm, sm->parkedCount - 1);
      // The smallest of the room in this packet, the bytes left and the room under the overflow
      // limit. With 300, 1000 and 200 it takes 200, and the loop then ends at the limit.
      const size_t n = std::min(
          {sm->packetBytes - p.length, length - taken, kFECOverflowBytes - sm->overflowFill});
      memcpy(p.buffer.get() + p.length, bytes + taken, n);
      p.length += n;
      writeChunkHeader(p.buffer.get(), p.length - kFECChunkHeaderBytes);
      sm->overflowFill += n;
      taken += n;
   }
   return taken;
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
   // A chunk holds at most 2047 bytes, even when the payload has room for more.
   sm->chunkCapacity = std::min<size_t>(payloadSize - kFECChunkHeaderBytes, (1u << 11) - 1);
   sm->packetBytes = kFECChunkHeaderBytes + sm->chunkCapacity;
   const size_t rowPayload = (payloadSize + 3) & ~size_t{3};
   sm->rowBufferBytes = FECRoundUp16(rowPayload);
   // The extra row is for the repair packet, so one can be built even when all maxRows data rows
   // are in use.
   sm->matrix = FECMatrix_Create(maxRows + 1, 0, rowPayload, nullptr);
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
      // The last packet may grow only while unsent: a sent one must keep its contents, as
      // receivers combine it with repairs built from this row. With 5 queued and 4 sent, packet 4
      // can still be topped up; with 5 sent, a new packet is begun.
      if (sm->queued > 0 && sentCount < sm->queued && length > 0) {
         const int last = static_cast<int>(sm->queued) - 1;
         uint8_t *payload;
         size_t have;
         FECMatrix_GetData(sm->matrix, last, &payload, &have);
         const size_t chunkLength = have - kFECChunkHeaderBytes;
         // With a capacity of 1000, a last chunk of 300 and 1500 new bytes, 700 go here and the
         // remaining 800 into a new packet.
         const size_t n = std::min(sm->chunkCapacity - chunkLength, length);
         if (n > 0) {
            FECMatrix_AppendData(sm->matrix, last, bytes, n);
            writeChunkHeader(payload, chunkLength + n);
            accepted += n;
         }
      }
      accepted += cutIntoPackets(sm, bytes + accepted, length - accepted);
   }
   // Reached with bytes left over when the rows are full or older bytes are still parked. What the
   // ring cannot hold is not accepted, and the caller sees a count below length.
   if (accepted < length) {
      accepted += park(sm, bytes + accepted, length - accepted);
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
   // Each unsent packet counts as full, so this is an upper estimate: two unsent packets of 100
   // bytes at a capacity of 1000 count as 2000. Overflow bytes are counted exactly.
   return unsent * sm->chunkCapacity + sm->overflowFill;
}

bool FECSendMatrix_HaveUnsentData(const FECSendMatrix *sm, uint32_t sentCount)
{
   return sm->parkedCount > 0 || sentCount < sm->queued;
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
   // The previous repair must be released first, since its payload is handed out straight from the
   // row.
   VERIFY(sm->fecRow < 0);
   if (n == 0 || n > sm->queued) {
      return false;
   }
   if (n == 1) {
      *rule = FEC_RULE_ONES;
      // A repair over one packet is that packet itself. No extra row is taken, and a later release
      // finds nothing to do.
      return FECSendMatrix_GetDataPacket(sm, 0, payload, length);
   }
   // Otherwise the rule the caller passed in stays in force. After a first repair over 4 packets,
   // later ones keep the caller's rule until those 4 have been removed.
   if (sm->xorCover == 0) {
      *rule = FEC_RULE_ONES;
      sm->xorCover = n;
   } else if (!sm->randomBytes) {
      *rule = FEC_RULE_BITS;
   }
   sm->fecRow = FECMatrix_AddRow(sm->matrix, 0, n, false, nullptr);
   uint32_t state = seed;
   // One draw per packet, from packet 0 on; the receiver repeats the same draws from seed and
   // rule, so neither their order nor their number may change.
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
   // Removed packets leave the cover from the front: a cover of 4 becomes 1 after removing 3, and
   // 0 after one more.
   sm->xorCover = sm->xorCover > k ? sm->xorCover - k : 0;
}

void FECSendMatrix_PrintState(FECSendMatrix *sm)
{
   FECMatrix_Print(sm->matrix, "send matrix");
}
