// One equation of a coding matrix: coefficients over a window of columns and the matching linear
// combination of payloads. Coefficients live in a ring of `window` bytes (a power of two); the
// coefficient of absolute column a sits at ring[a & (window - 1)], so dropping leading columns
// only advances the matrix's base column. Three absolute marks bound the row: firstMark (first
// non-zero coefficient), lastMark (one past the last one) and endMark (end of the covered range);
// every non-zero coefficient lies in [firstMark, lastMark) and lastMark <= endMark.
//
// The payload is either the row's own buffer (matrices without coefficients, the send side) or the
// payload area of a received packet buffer the row holds (offset 44 of the datagram). Both have
// room for the largest payload rounded up to 16 bytes, and bytes past the payload length are zero
// whenever the payload is read or combined, so payloads combine in whole 16-byte units. A cleared
// own buffer keeps its old bytes until the row is written or combined again (clearing an
// acknowledged row then costs nothing).
#pragma once

#include "fecPacket.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct FECMatrixRow {
   const uint64_t *baseColumn = nullptr;
   uint32_t window = 0;
   std::unique_ptr<uint8_t[]> coef;
   uint8_t *payload = nullptr;
   size_t payloadLength = 0;
   std::unique_ptr<uint8_t[]> ownBuffer;
   // Own buffer: bytes from here on are zero (at least payloadLength).
   size_t dirty = 0;
   uint8_t *packet = nullptr;
   uint64_t endMark = 0;
   uint64_t lastMark = 0;
   uint64_t firstMark = 0;
   size_t maxPayload = 0;
   bool active = false;
   // Repair-list membership (the list head is the matrix's).
   FECMatrixRow *prev = nullptr;
   FECMatrixRow *next = nullptr;
   bool inList = false;
   // The row's place in its matrix's ring of rows.
   int slot = 0;
};

// Bytes of a payload of length rounded up to the 16-byte units the region operations combine.
inline size_t FECRoundUp16(size_t length)
{
   return (length + 15) & ~static_cast<size_t>(15);
}

// A row bound to the matrix's base column; ownsPackets rows hold packet buffers, the others get
// a zeroed buffer of maxPayload rounded up to 16. Null when memory runs out.
std::unique_ptr<FECMatrixRow> FECMatrixRow_Create(const uint64_t *baseColumn, uint32_t window,
                                                  size_t maxPayload, bool ownsPackets);
// Makes the row active over the relative columns [start, end) (coefficients still zero).
void FECMatrixRow_Activate(FECMatrixRow *row, uint32_t start, uint32_t end);
// Zeroes coefficients and the payload length, gives a held packet back to pool, resets the marks
// to the base column and deactivates the row. The row's list membership is the matrix's business.
void FECMatrixRow_Clear(FECMatrixRow *row, FECPacketPool *pool);
// Coefficient of relative column col.
uint8_t FECMatrixRow_GetCoef(const FECMatrixRow *row, uint32_t col);
void FECMatrixRow_SetCoef(FECMatrixRow *row, uint32_t col, uint8_t value);
// Relative column of the covered range's end, and of the first non-zero coefficient.
uint32_t FECMatrixRow_GetNrCols(const FECMatrixRow *row);
uint32_t FECMatrixRow_GetFirstNonZeroCol(const FECMatrixRow *row);
// Exactly one non-zero coefficient, equal to 1.
bool FECMatrixRow_IsReduced(const FECMatrixRow *row);
// Reduced with its 1 at relative column col.
bool FECMatrixRow_IsIdentityMatrixRow(const FECMatrixRow *row, uint32_t col);
// No non-zero coefficient.
bool FECMatrixRow_IsEmpty(const FECMatrixRow *row);
// Takes the packet buffer (datagram of datagramLength bytes) as payload, marked held by the matrix.
void FECMatrixRow_SetDataBuf(FECMatrixRow *row, uint8_t *packet, size_t datagramLength);
// Forgets the packet buffer, dropping the matrix's hold on it (a buffer no one else holds goes
// back to pool).
void FECMatrixRow_ClearDataBuf(FECMatrixRow *row, FECPacketPool *pool);
// Replaces or extends the own payload (at most maxPayload bytes in total).
void FECMatrixRow_SetData(FECMatrixRow *row, const uint8_t *data, size_t length);
void FECMatrixRow_AppendData(FECMatrixRow *row, const uint8_t *data, size_t length);
// Swaps the own payload buffer of a row that holds no payload yet with *buffer (of the row's
// buffer size, holding length payload bytes and anything after them); *buffer gets the row's
// former buffer with whatever it held.
void FECMatrixRow_SwapBuffer(FECMatrixRow *row, std::unique_ptr<uint8_t[]> *buffer, size_t length);
// Multiplies coefficients and payload by f.
void FECMatrixRow_MulScalar(FECMatrixRow *row, uint8_t f);
// dst += f * src (coefficients, payload, marks); subtraction is the same in GF(2^8).
void FECMatrixRow_AddScaled(FECMatrixRow *dst, const FECMatrixRow *src, uint8_t f);
void FECMatrixRow_SubtractScaled(FECMatrixRow *dst, const FECMatrixRow *src, uint8_t f);
// Logs "%2d: " and one cell per column of [0, columns): "-" for an inactive row, "." outside its
// non-zero range, the coefficient otherwise, all at width digits.
void FECMatrixRow_Print(const FECMatrixRow *row, int number, uint32_t columns, int digits);
