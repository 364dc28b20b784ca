#include "fecMatrix.h"

#include "gf8.h"
#include "log.h"
#include "vlkAssert.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

struct FECMatrix {
   // A ring: row i of the matrix is rows[(first + i) % maxRows], so that dropping the first rows
   // only advances first.
   std::vector<std::unique_ptr<FECMatrixRow>> rows;
   int first = 0;
   FECMatrixRow head; // repair-list sentinel
   int usedRows = 0;
   int placeholders = 0;
   int nrCols = 0;
   uint64_t baseColumn = 0;
   uint32_t window = 0;
   int maxRows = 0;
   bool ownsPackets = false;
   FECPacketPool *pool = nullptr;
   uint64_t rowsAdded = 0;
   uint32_t discardLogCount = 0;
};

namespace {

void listAppend(FECMatrix *m, FECMatrixRow *row)
{
   row->next = &m->head;
   row->prev = m->head.prev;
   m->head.prev->next = row;
   m->head.prev = row;
   row->inList = true;
}

void listRemove(FECMatrixRow *row)
{
   row->prev->next = row->next;
   row->next->prev = row->prev;
   row->prev = row->next = nullptr;
   row->inList = false;
}

// Clears a row and takes it out of the repair list.
void clearRow(FECMatrix *m, FECMatrixRow *row)
{
   if (row->inList) {
      if (!row->active) {
         m->placeholders--;
      }
      listRemove(row);
   }
   FECMatrixRow_Clear(row, m->pool);
}

// Clears an active row in the repair list, leaving it there as a placeholder.
void clearWithoutUnlink(FECMatrix *m, FECMatrixRow *row)
{
   const bool wasActive = row->active;
   FECMatrixRow_Clear(row, m->pool);
   if (row->inList && wasActive) {
      m->placeholders++;
   }
}

int physical(const FECMatrix *m, int index)
{
   const int p = m->first + index;
   return p >= m->maxRows ? p - m->maxRows : p;
}

// The row index of r (its place counted from the ring's first row).
int logical(const FECMatrix *m, const FECMatrixRow *r)
{
   const int i = r->slot - m->first;
   return i < 0 ? i + m->maxRows : i;
}

FECMatrixRow *at(FECMatrix *m, int index)
{
   return m->rows[physical(m, index)].get();
}

FECMatrixRow *row(FECMatrix *m, int index)
{
   VERIFY(index >= 0 && index < m->maxRows);
   return at(m, index);
}

// Moves the displaced repair row rc into placeholder q.
void moveRepairRow(FECMatrix *m, FECMatrixRow *rc, FECMatrixRow *q)
{
   memcpy(q->coef.get(), rc->coef.get(), m->window);
   q->packet = rc->packet;
   q->payload = rc->payload;
   q->payloadLength = rc->payloadLength;
   q->endMark = rc->endMark;
   q->lastMark = rc->lastMark;
   q->firstMark = rc->firstMark;
   q->active = true;
   rc->packet = nullptr;
   rc->payload = nullptr;
   rc->payloadLength = 0;
}

int addDataRow(FECMatrix *m, uint32_t c, int *displaced)
{
   FECMatrixRow *rc = row(m, static_cast<int>(c));
   if (rc->active) {
      if (FECMatrixRow_IsIdentityMatrixRow(rc, c)) {
         return -1;
      }
      // The repair row moves to a placeholder whose column it still has, or else to the next
      // never-used row, so that a late data packet costs the repair nothing.
      FECMatrixRow *q = m->head.next;
      while (q != &m->head &&
             (q->active || FECMatrixRow_GetCoef(rc, static_cast<uint32_t>(logical(m, q))) == 0)) {
         q = q->next;
      }
      if (q != &m->head) {
         m->placeholders--;
      } else if (m->usedRows < static_cast<int>(m->window) &&
                 FECMatrixRow_GetCoef(rc, static_cast<uint32_t>(m->usedRows)) != 0) {
         q = at(m, m->usedRows++);
         listAppend(m, q);
      } else {
         q = nullptr;
      }
      if (q != nullptr) {
         moveRepairRow(m, rc, q);
         *displaced = logical(m, q);
      }
      clearRow(m, rc);
   } else if (rc->inList) {
      listRemove(rc);
      m->placeholders--;
   } else if (static_cast<int>(c) >= m->usedRows) {
      for (int j = m->usedRows; j < static_cast<int>(c); j++) {
         listAppend(m, at(m, j));
         m->placeholders++;
      }
      m->usedRows = static_cast<int>(c) + 1;
   }
   FECMatrixRow_Activate(rc, c, c + 1);
   return static_cast<int>(c);
}

int addRepairRow(FECMatrix *m, uint32_t start, uint32_t end)
{
   FECMatrixRow *q = m->head.next;
   while (q != &m->head && q->active) {
      q = q->next;
   }
   if (q != &m->head) {
      m->placeholders--;
   } else if (m->usedRows >= static_cast<int>(end)) {
      FECMatrix_Print(m, "Discarding extra FEC packet");
      LogThrottled(&m->discardLogCount, "Discarding extra FEC packet\n");
      return -1;
   } else {
      q = row(m, m->usedRows++);
      listAppend(m, q);
   }
   FECMatrixRow_Activate(q, start, end);
   return logical(m, q);
}

} // namespace

uint8_t FECMatrixCoef_Random(uint32_t rule, uint32_t *state)
{
   if (rule == 0) {
      return 1;
   }
   VERIFY(rule == 1 || rule == 2);
   // Park-Miller minimal standard: state * 16807 mod (2^31 - 1), folded from a 64-bit product.
   const uint64_t product = static_cast<uint64_t>(*state) * 33614u;
   uint32_t next = static_cast<uint32_t>(product >> 32) + (static_cast<uint32_t>(product) >> 1);
   if (static_cast<int32_t>(next) <= 0) {
      next = (next & 0x7fffffffu) + 1;
   }
   *state = next;
   return rule == 1 ? static_cast<uint8_t>(next & 1) : static_cast<uint8_t>(next % 255 + 1);
}

FECMatrix *FECMatrix_Create(int rows, uint32_t window, size_t maxPayload, FECPacketPool *pool)
{
   VERIFY((window & (window - 1)) == 0);
   VERIFY(maxPayload % 4 == 0);
   VERIFY(rows > 0);
   GF8_Init();
   std::unique_ptr<FECMatrix> m(new (std::nothrow) FECMatrix);
   if (!m) {
      return nullptr;
   }
   m->window = window;
   m->maxRows = rows;
   m->ownsPackets = window != 0;
   m->pool = pool;
   m->head.prev = m->head.next = &m->head;
   m->rows.reserve(static_cast<size_t>(rows));
   for (int i = 0; i < rows; i++) {
      auto r = FECMatrixRow_Create(&m->baseColumn, window, maxPayload, m->ownsPackets);
      if (!r) {
         return nullptr;
      }
      r->slot = i;
      m->rows.push_back(std::move(r));
   }
   return m.release();
}

void FECMatrix_Destroy(FECMatrix *m)
{
   if (m == nullptr) {
      return;
   }
   for (auto &r : m->rows) {
      FECMatrixRow_ClearDataBuf(r.get(), m->pool);
   }
   delete m;
}

int FECMatrix_AddRow(FECMatrix *m, uint32_t start, uint32_t end, bool identity, int *displaced)
{
   int ignored;
   if (displaced == nullptr) {
      displaced = &ignored;
   }
   *displaced = -1;
   VERIFY(start < end);
   int index;
   if (!m->ownsPackets) {
      VERIFY(m->usedRows < m->maxRows);
      index = m->usedRows++;
      FECMatrixRow_Activate(at(m, index), start, end);
   } else {
      VERIFY(end <= m->window);
      if (identity) {
         VERIFY(end == start + 1);
         index = addDataRow(m, start, displaced);
      } else {
         index = addRepairRow(m, start, end);
      }
      if (index < 0) {
         return -1;
      }
   }
   m->nrCols = std::max(m->nrCols, static_cast<int>(end));
   m->rowsAdded++;
   return index;
}

void FECMatrix_RemoveRow(FECMatrix *m, int index)
{
   clearRow(m, row(m, index));
   // The cleared row moves behind the used ones, the rows after it one place up.
   for (int i = index; i + 1 < m->usedRows; i++) {
      std::unique_ptr<FECMatrixRow> &a = m->rows[physical(m, i)];
      std::unique_ptr<FECMatrixRow> &b = m->rows[physical(m, i + 1)];
      std::swap(a, b);
      std::swap(a->slot, b->slot);
   }
   if (index < m->usedRows) {
      m->usedRows--;
   }
}

void FECMatrix_RemoveUpperRows(FECMatrix *m, int n)
{
   VERIFY(n >= 0 && n <= m->maxRows);
   for (int i = 0; i < n; i++) {
      clearRow(m, at(m, i));
   }
   // Rows past the used ones are all clear and interchangeable.
   m->first = physical(m, n);
   m->usedRows = std::max(m->usedRows - n, 0);
}

void FECMatrix_RemoveZeroCols(FECMatrix *m, int n)
{
   VERIFY(n >= 0);
   m->nrCols = std::max(m->nrCols - n, 0);
   m->baseColumn += static_cast<uint64_t>(n);
}

void FECMatrix_RemoveFirstRowColumns(FECMatrix *m, int n)
{
   FECMatrix_RemoveUpperRows(m, n);
   FECMatrix_RemoveZeroCols(m, n);
}

void FECMatrix_ZeroFECListColumn(FECMatrix *m, int c)
{
   FECMatrixRow *pivot = row(m, c);
   for (FECMatrixRow *q = m->head.next; q != &m->head;) {
      FECMatrixRow *next = q->next;
      const uint8_t k =
          q->active && q != pivot ? FECMatrixRow_GetCoef(q, static_cast<uint32_t>(c)) : 0;
      if (k != 0) {
         FECMatrixRow_SubtractScaled(q, pivot, k);
         if (FECMatrixRow_IsIdentityMatrixRow(q, static_cast<uint32_t>(logical(m, q)))) {
            listRemove(q);
         }
      }
      q = next;
   }
}

bool FECMatrix_ReduceFECRow(FECMatrix *m, int r)
{
   FECMatrixRow *rr = row(m, r);
   for (int i = 0; i < m->usedRows; i++) {
      FECMatrixRow *ri = at(m, i);
      if (i == r || !ri->active) {
         continue;
      }
      const uint8_t k = FECMatrixRow_GetCoef(rr, static_cast<uint32_t>(i));
      if (k != 0) {
         FECMatrixRow_SubtractScaled(rr, ri, k);
      }
   }
   const uint8_t pivot = FECMatrixRow_GetCoef(rr, static_cast<uint32_t>(r));
   if (pivot == 0) {
      clearWithoutUnlink(m, rr);
      return false;
   }
   FECMatrixRow_MulScalar(rr, GF8_Inv(pivot));
   if (FECMatrixRow_IsReduced(rr) && rr->inList) {
      listRemove(rr);
   }
   FECMatrix_ZeroFECListColumn(m, r);
   return true;
}

void FECMatrix_SetCoef(FECMatrix *m, int r, uint32_t col, uint8_t value)
{
   FECMatrixRow_SetCoef(row(m, r), col, value);
}

uint8_t FECMatrix_GetCoef(FECMatrix *m, int r, uint32_t col)
{
   return FECMatrixRow_GetCoef(row(m, r), col);
}

void FECMatrix_SetData(FECMatrix *m, int r, const uint8_t *data, size_t length)
{
   FECMatrixRow_SetData(row(m, r), data, length);
}

void FECMatrix_AppendData(FECMatrix *m, int r, const uint8_t *data, size_t length)
{
   FECMatrixRow_AppendData(row(m, r), data, length);
}

void FECMatrix_SwapBuffer(FECMatrix *m, int r, std::unique_ptr<uint8_t[]> *buffer, size_t length)
{
   VERIFY(!m->ownsPackets);
   FECMatrixRow_SwapBuffer(row(m, r), buffer, length);
}

void FECMatrix_SetDataBuf(FECMatrix *m, int r, uint8_t *packet, size_t datagramLength)
{
   FECMatrixRow_SetDataBuf(row(m, r), packet, datagramLength);
}

void FECMatrix_ClearDataBuf(FECMatrix *m, int r)
{
   FECMatrixRow_ClearDataBuf(row(m, r), m->pool);
}

void FECMatrix_GetData(FECMatrix *m, int r, uint8_t **payload, size_t *length)
{
   FECMatrixRow *rr = row(m, r);
   *payload = rr->payload;
   *length = rr->payloadLength;
}

void FECMatrix_RowAddScaled(FECMatrix *m, int dst, int src, uint8_t f)
{
   FECMatrixRow_AddScaled(row(m, dst), row(m, src), f);
}

void FECMatrix_RowSubtractScaled(FECMatrix *m, int dst, int src, uint8_t f)
{
   FECMatrixRow_SubtractScaled(row(m, dst), row(m, src), f);
}

bool FECMatrix_RowIsReduced(FECMatrix *m, int r)
{
   return FECMatrixRow_IsReduced(row(m, r));
}

bool FECMatrix_RowIsIdentityMatrixRow(FECMatrix *m, int r)
{
   return FECMatrixRow_IsIdentityMatrixRow(row(m, r), static_cast<uint32_t>(r));
}

bool FECMatrix_RowIsActive(FECMatrix *m, int r)
{
   return row(m, r)->active;
}

int FECMatrix_GetNrRows(const FECMatrix *m)
{
   return m->usedRows - m->placeholders;
}

int FECMatrix_GetUsedRows(const FECMatrix *m)
{
   return m->usedRows;
}

int FECMatrix_GetNrCols(const FECMatrix *m)
{
   return m->nrCols;
}

uint64_t FECMatrix_GetRowsAdded(const FECMatrix *m)
{
   return m->rowsAdded;
}

bool FECMatrix_InRREF(FECMatrix *m)
{
   Log("Nr rows %d\n", FECMatrix_GetNrRows(m));
   for (int i = 0; i < m->usedRows; i++) {
      if (!FECMatrixRow_IsReduced(at(m, i))) {
         return false;
      }
   }
   return true;
}

void FECMatrix_Print(FECMatrix *m, const char *title)
{
   const uint32_t level = VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG);
   if (!Log_IsEnabled(level)) {
      return;
   }
   Log_Level(level, "%s\n", title);
   int largest = 1;
   for (int i = 0; i < m->usedRows; i++) {
      for (int c = 0; c < m->nrCols; c++) {
         largest = std::max<int>(largest, FECMatrixRow_GetCoef(at(m, i), c));
      }
   }
   const int digits = largest >= 100 ? 3 : largest >= 10 ? 2 : 1;
   for (int i = 0; i < m->usedRows; i++) {
      FECMatrixRow_Print(at(m, i), i, static_cast<uint32_t>(m->nrCols), digits);
   }
}
