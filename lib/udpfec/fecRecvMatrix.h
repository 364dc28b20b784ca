// The receive matrix: collects data and repair packets of a Tolm socket, decodes them by
// elimination and hands decoded packets back in order. Column c is the packet with sequence number
// rcvBase + c (rcvBase is the socket's). Packet buffers placed here become matrix rows without a
// copy. Callers keep every packet inside the window (start + count <= window, rule <= 2); the
// matrix stops the process otherwise. Not thread-safe.
#pragma once

#include "fecPacket.h"

#include <cstddef>
#include <cstdint>

struct FECRecvMatrix;

enum FECRecvResult {
   FEC_RECV_DUPLICATE,      // refused: old, already held, or a repair that cannot add anything
   FEC_RECV_INNOVATIVE,     // added information
   FEC_RECV_NOT_INNOVATIVE, // a repair that reduced to nothing
};

// A matrix over window columns (a power of two) with payloads of at most payloadSize bytes whose
// buffers go back to pool. Null when memory runs out.
FECRecvMatrix *FECRecvMatrix_Create(uint32_t window, size_t payloadSize, FECPacketPool *pool);
void FECRecvMatrix_Destroy(FECRecvMatrix *rm);

// Places a data (count 1) or repair (count > 1) packet over [start, start + count) whose buffer
// *packet holds a datagram of datagramLength bytes (zero-filled to the pool's buffer size). When
// the matrix keeps the buffer, *packet becomes null.
FECRecvResult FECRecvMatrix_HandlePacket(FECRecvMatrix *rm, uint32_t start, uint32_t count,
                                         uint32_t rule, uint32_t seed, uint8_t **packet,
                                         size_t datagramLength);
// True and the column when the next packet in order is decoded; it then counts as delivered.
bool FECRecvMatrix_IncrementNextDecodedColumn(FECRecvMatrix *rm, uint32_t *column);
// Payload of a delivered column (below the next one to deliver).
void FECRecvMatrix_GetDecodedData(FECRecvMatrix *rm, uint32_t column, uint8_t **payload,
                                  size_t *length);
// The buffer of column's row, or null (for the read queue to share it).
uint8_t *FECRecvMatrix_GetDataBuf(FECRecvMatrix *rm, uint32_t column);
// The row of column forgets its buffer (the read queue holds it now).
void FECRecvMatrix_ClearDataBuf(FECRecvMatrix *rm, uint32_t column);
// Drops the first n columns and rows, all delivered.
void FECRecvMatrix_Scroll(FECRecvMatrix *rm, uint32_t n);

// Meaningful rows (placeholders not counted).
int FECRecvMatrix_GetNrRows(const FECRecvMatrix *rm);
// Relative index of the next packet to deliver.
uint32_t FECRecvMatrix_NextDecoded(const FECRecvMatrix *rm);
struct FECRecvMatrixStats {
   uint64_t delivered;
   uint64_t innovative;
   uint64_t duplicate;
   uint64_t notInnovative;
};
void FECRecvMatrix_GetStats(const FECRecvMatrix *rm, FECRecvMatrixStats *stats);
// Logs the matrix under the title "recv matrix" at debug level.
void FECRecvMatrix_PrintState(FECRecvMatrix *rm);
