// Coding matrices over GF(2^8): a fixed set of rows (equations) over a sliding window of columns
// (packets), with the incremental Gaussian elimination that turns repair equations into decoded
// packets, and the pseudo-random coefficient generator sender and receiver run in step.
//
// Row i stands for column i. A row is an identity row when it holds decoded packet i. The repair
// list (circular, ascending by row) holds the rows that are not identity rows: active repair rows
// whose pivot is their own column, and inactive placeholders for columns not received yet. Owning
// matrices (a non-zero coefficient window, the receive side) hold packet buffers in their rows and
// give them back to the packet pool; the others (the send side) copy payloads into row buffers.
// Violated preconditions are programming errors that stop the process.
#pragma once

#include "fecMatrixRow.h"
#include "fecPacket.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct FECMatrix;

// Next coefficient of rule 0 (always 1, state unchanged), 1 (random bit) or 2 (random byte 1..255)
// from the Park-Miller state *state, which advances for rules 1 and 2. Another rule stops the
// process.
uint8_t FECMatrixCoef_Random(uint32_t rule, uint32_t *state);

// A matrix of rows equations over a coefficient window (a power of two, or 0 for a matrix without
// coefficients) with payloads of at most maxPayload bytes (a multiple of 4). pool gives packet
// buffers back (owning matrices). Null when memory runs out.
FECMatrix *FECMatrix_Create(int rows, uint32_t window, size_t maxPayload, FECPacketPool *pool);
// Gives held packets back and frees the matrix.
void FECMatrix_Destroy(FECMatrix *m);

// Activates a row for an equation over relative columns [start, end) and answers its index, or -1
// when an owning matrix refuses it (a duplicate data packet, or a repair that cannot add anything).
// identity marks a data equation (end = start + 1). *displaced (may be null) gets the index of a
// repair row moved out of the data row's way that needs reducing again, else -1.
int FECMatrix_AddRow(FECMatrix *m, uint32_t start, uint32_t end, bool identity, int *displaced);
// Clears row index and moves it behind the used rows (the rows above move down one).
void FECMatrix_RemoveRow(FECMatrix *m, int index);
// Clears the first n rows and rotates them behind the others.
void FECMatrix_RemoveUpperRows(FECMatrix *m, int n);
// The column count drops by n and the base column grows by n.
void FECMatrix_RemoveZeroCols(FECMatrix *m, int n);
// Both of the above: the decoder's scroll by n columns.
void FECMatrix_RemoveFirstRowColumns(FECMatrix *m, int n);

// Eliminates every active row's column from repair row r, normalises it and eliminates column r
// from the other repair rows. False when the row reduced to nothing (it becomes a placeholder).
bool FECMatrix_ReduceFECRow(FECMatrix *m, int r);
// Eliminates column c (whose row is an identity row or a normalised pivot) from every other active
// repair row; rows that become identity rows leave the repair list.
void FECMatrix_ZeroFECListColumn(FECMatrix *m, int c);

// Row forwarding.
void FECMatrix_SetCoef(FECMatrix *m, int row, uint32_t col, uint8_t value);
uint8_t FECMatrix_GetCoef(FECMatrix *m, int row, uint32_t col);
void FECMatrix_SetData(FECMatrix *m, int row, const uint8_t *data, size_t length);
void FECMatrix_AppendData(FECMatrix *m, int row, const uint8_t *data, size_t length);
// Matrices without coefficients: see FECMatrixRow_SwapBuffer.
void FECMatrix_SwapBuffer(FECMatrix *m, int row, std::unique_ptr<uint8_t[]> *buffer, size_t length);
void FECMatrix_SetDataBuf(FECMatrix *m, int row, uint8_t *packet, size_t datagramLength);
void FECMatrix_ClearDataBuf(FECMatrix *m, int row);
void FECMatrix_GetData(FECMatrix *m, int row, uint8_t **payload, size_t *length);
void FECMatrix_RowAddScaled(FECMatrix *m, int dst, int src, uint8_t f);
void FECMatrix_RowSubtractScaled(FECMatrix *m, int dst, int src, uint8_t f);
bool FECMatrix_RowIsReduced(FECMatrix *m, int row);
// Whether row is the identity row of its own column.
bool FECMatrix_RowIsIdentityMatrixRow(FECMatrix *m, int row);
bool FECMatrix_RowIsActive(FECMatrix *m, int row);

// Meaningful rows: used rows minus placeholders.
int FECMatrix_GetNrRows(const FECMatrix *m);
// Used rows, placeholders included.
int FECMatrix_GetUsedRows(const FECMatrix *m);
int FECMatrix_GetNrCols(const FECMatrix *m);
// Number of equations ever added.
uint64_t FECMatrix_GetRowsAdded(const FECMatrix *m);

// Logs "Nr rows %d\n" and answers whether every used row is reduced.
bool FECMatrix_InRREF(FECMatrix *m);
// Logs title and one line per used row at debug level.
void FECMatrix_Print(FECMatrix *m, const char *title);
