/*
 * Turns arriving packets into matrix rows and gives the decoded ones back in column order.
 * HandlePacket first refuses what lies wholly in delivered columns, then places a data packet as a
 * unit row or a repair as a row of coefficients that it reduces against the rest.
 * IncrementNextDecodedColumn then moves nextDecoded over finished rows, the data accessors read
 * them, and Scroll drops delivered columns from the front.
 */
#include "fecRecvMatrix.h"

#include "fecMatrix.h"
#include "fecMessageHeader.h"
#include "vlkAssert.h"

#include <memory>
#include <new>

struct FECRecvMatrix {
   FECMatrix *matrix = nullptr;
   uint32_t window = 0;
   // Columns below this are delivered. It counts from the matrix's first column, so Scroll has to
   // lower it.
   uint32_t nextDecoded = 0;
   FECRecvMatrixStats stats = {};
};

FECRecvMatrix *FECRecvMatrix_Create(uint32_t window, size_t payloadSize, FECPacketPool *pool)
{
   VERIFY(window > 0);
   std::unique_ptr<FECRecvMatrix> rm(new (std::nothrow) FECRecvMatrix);
   if (!rm) {
      return nullptr;
   }
   rm->window = window;
   // One row more than columns, since a repair gets its row before reduction shows whether it adds
   // anything. The payload size is rounded up to a multiple of 4, so 1401 becomes 1404.
   rm->matrix =
       FECMatrix_Create(static_cast<int>(window) + 1, window, (payloadSize + 3) & ~size_t{3}, pool);
   if (rm->matrix == nullptr) {
      return nullptr;
   }
   return rm.release();
}

void FECRecvMatrix_Destroy(FECRecvMatrix *rm)
{
   if (rm != nullptr) {
      FECMatrix_Destroy(rm->matrix);
      delete rm;
   }
}

FECRecvResult FECRecvMatrix_HandlePacket(FECRecvMatrix *rm, uint32_t start, uint32_t count,
                                         uint32_t rule, uint32_t seed, uint8_t **packet,
                                         size_t datagramLength)
{
   VERIFY(count >= 1 && start + count <= rm->window && rule <= 2);
   // With nextDecoded 5, a repair over columns 2 to 4 ends at 5 and is refused, while one over 2
   // to 5 goes on because column 5 is still open.
   if (start + count <= rm->nextDecoded) {
      rm->stats.duplicate++;
      return FEC_RECV_DUPLICATE;
   }
   FECMatrix *m = rm->matrix;
   if (count == 1) {
      int displaced = -1;
      const int row = FECMatrix_AddRow(m, start, start + 1, true, &displaced);
      if (row < 0) {
         rm->stats.duplicate++;
         return FEC_RECV_DUPLICATE;
      }
      FECPacket_InitMeta(*packet);
      FECMatrix_SetDataBuf(m, row, *packet, datagramLength);
      *packet = nullptr;
      FECMatrix_SetCoef(m, row, start, 1);
      FECMatrix_ZeroFECListColumn(m, row);
      // A repair row that had to make way is reduced again now that this column is known. If
      // nothing is left of it, the data packet told the matrix nothing new, yet its buffer stays
      // in the row.
      if (displaced >= 0 && !FECMatrix_ReduceFECRow(m, displaced)) {
         rm->stats.notInnovative++;
         return FEC_RECV_NOT_INNOVATIVE;
      }
      rm->stats.innovative++;
      return FEC_RECV_INNOVATIVE;
   }
   uint32_t state = seed;
   // The sender draws one coefficient per column from the same seed, beginning with the first
   // covered column, so this first draw belongs to start and the loop below must continue with the
   // same state.
   const uint8_t first = FECMatrixCoef_Random(rule, &state);
   const int row = FECMatrix_AddRow(m, start, start + count, false, nullptr);
   if (row < 0) {
      rm->stats.duplicate++;
      return FEC_RECV_DUPLICATE;
   }
   FECPacket_InitMeta(*packet);
   FECMatrix_SetDataBuf(m, row, *packet, datagramLength);
   *packet = nullptr;
   FECMatrix_SetCoef(m, row, start, first);
   for (uint32_t c = 1; c < count; c++) {
      FECMatrix_SetCoef(m, row, start + c, FECMatrixCoef_Random(rule, &state));
   }
   if (FECMatrix_ReduceFECRow(m, row)) {
      rm->stats.innovative++;
      return FEC_RECV_INNOVATIVE;
   }
   rm->stats.notInnovative++;
   return FEC_RECV_NOT_INNOVATIVE;
}

bool FECRecvMatrix_IncrementNextDecodedColumn(FECRecvMatrix *rm, uint32_t *column)
{
   FECMatrix *m = rm->matrix;
   const int next = static_cast<int>(rm->nextDecoded);
   // Row c has to hold column c alone, with no other coefficient left, before it can be delivered.
   // Each call moves at most one column, so callers repeat it until it answers false.
   if (next >= FECMatrix_GetNrCols(m) || next >= FECMatrix_GetNrRows(m) ||
       !FECMatrix_RowIsActive(m, next) || !FECMatrix_RowIsIdentityMatrixRow(m, next)) {
      return false;
   }
   *column = rm->nextDecoded++;
   rm->stats.delivered++;
   return true;
}

void FECRecvMatrix_GetDecodedData(FECRecvMatrix *rm, uint32_t column, uint8_t **payload,
                                  size_t *length)
{
   VERIFY(column < rm->nextDecoded);
   FECMatrix_GetData(rm->matrix, static_cast<int>(column), payload, length);
}

uint8_t *FECRecvMatrix_GetDataBuf(FECRecvMatrix *rm, uint32_t column)
{
   uint8_t *payload;
   size_t length;
   FECMatrix_GetData(rm->matrix, static_cast<int>(column), &payload, &length);
   // The payload lies behind the datagram's headers; stepping back over them gives the buffer
   // pointer itself.
   return payload == nullptr ? nullptr : payload - kFECDatagramOverhead;
}

void FECRecvMatrix_ClearDataBuf(FECRecvMatrix *rm, uint32_t column)
{
   FECMatrix_ClearDataBuf(rm->matrix, static_cast<int>(column));
}

void FECRecvMatrix_Scroll(FECRecvMatrix *rm, uint32_t n)
{
   VERIFY(n <= rm->nextDecoded);
   FECMatrix_RemoveFirstRowColumns(rm->matrix, static_cast<int>(n));
   // Keeps the mark on the same packet: with 7 delivered, dropping 5 leaves 2.
   rm->nextDecoded -= n;
}

int FECRecvMatrix_GetNrRows(const FECRecvMatrix *rm)
{
   return FECMatrix_GetNrRows(rm->matrix);
}

uint32_t FECRecvMatrix_NextDecoded(const FECRecvMatrix *rm)
{
   return rm->nextDecoded;
}

void FECRecvMatrix_GetStats(const FECRecvMatrix *rm, FECRecvMatrixStats *stats)
{
   *stats = rm->stats;
}

void FECRecvMatrix_PrintState(FECRecvMatrix *rm)
{
   FECMatrix_Print(rm->matrix, "recv matrix");
}
