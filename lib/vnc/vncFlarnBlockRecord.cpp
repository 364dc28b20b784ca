// The keyed block cache's plane records (see vncFlarnBlockRecord.h). Layout: byte 0 is 0 for a
// raw plane (256 bytes follow), 1 for a masked one: the main value, a 16-bit row mask, a 16-bit
// pixel mask per marked row (low bit the leftmost pixel) and the marked pixels, 2 (3) for one
// of dictionary rows: the main value, the row mask and a 24-bit (16-bit) id per marked row, or
// 4 (5) for one of runs of consecutive ids: the main value, the row mask, a nibble per run (its
// length - 1, the first run's in the low nibble of the first byte) and the first id of each run
// in 24 (16) bits. A run form is written when it is shorter.

#include "vncFlarnBlockRecord.h"

#include <cstring>

#include <tmmintrin.h>

namespace flarncache {

namespace {

constexpr uint8_t kRaw = 0;
constexpr uint8_t kMasked = 1;
constexpr uint8_t kRows = 2;   // 3-byte ids
constexpr uint8_t kRows16 = 3; // 2-byte ids, when every id of the record is below 65,536
constexpr uint8_t kRuns = 4;   // runs of consecutive ids, 3-byte first ids
constexpr uint8_t kRuns16 = 5; // runs, 2-byte first ids

bool isRows(uint8_t kind)
{
   return kind >= kRows && kind <= kRuns16;
}

bool isRuns(uint8_t kind)
{
   return kind == kRuns || kind == kRuns16;
}

uint32_t idBytes(uint8_t kind)
{
   return kind == kRows || kind == kRuns ? 3 : 2;
}

// Per 8-bit mask: the positions of its set bits in order (kCompact), and per position the rank
// of its bit among the set ones or 0x80 when clear (kExpand), as byte shuffle controls.
struct ShuffleTables {
   uint8_t compact[256][8];
   uint8_t expand[256][8];
   uint8_t count[256]; // set bits (the baseline processor has no popcount instruction)
};

constexpr ShuffleTables makeTables()
{
   ShuffleTables t{};
   for (uint32_t m = 0; m < 256; m++) {
      uint32_t rank = 0;
      for (uint32_t x = 0; x < 8; x++) {
         t.compact[m][x] = 0x80;
      }
      for (uint32_t x = 0; x < 8; x++) {
         if (m >> x & 1) {
            t.compact[m][rank] = static_cast<uint8_t>(x);
            t.expand[m][x] = static_cast<uint8_t>(rank++);
         } else {
            t.expand[m][x] = 0x80;
         }
      }
      t.count[m] = static_cast<uint8_t>(rank);
   }
   return t;
}

constexpr ShuffleTables kTables = makeTables();

uint32_t bits16(uint32_t m)
{
   return kTables.count[m & 0xFF] + kTables.count[m >> 8];
}

__m128i load8(const uint8_t *p)
{
   return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// The most common value (the smallest of equal counts). Four histograms, one per column modulo
// 4, keep a run of one value from waiting on its own count's last increment.
uint8_t mostCommon(const uint8_t *plane, int32_t stride)
{
   alignas(16) uint16_t counts[4][256] = {};
   for (int32_t y = 0; y < 16; y++) {
      const uint8_t *row = plane + static_cast<ptrdiff_t>(y) * stride;
      for (int32_t x = 0; x < 16; x += 4) {
         counts[0][row[x]]++;
         counts[1][row[x + 1]]++;
         counts[2][row[x + 2]]++;
         counts[3][row[x + 3]]++;
      }
   }
   // Sums (at most 256, so signed 16-bit lanes hold them) and their largest.
   __m128i largest = _mm_setzero_si128();
   for (uint32_t v = 0; v < 256; v += 8) {
      auto at = [&](uint32_t k) {
         return _mm_load_si128(reinterpret_cast<const __m128i *>(&counts[k][v]));
      };
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(at(0), at(1)), _mm_add_epi16(at(2), at(3)));
      _mm_store_si128(reinterpret_cast<__m128i *>(&counts[0][v]), sum);
      largest = _mm_max_epi16(largest, sum);
   }
   largest = _mm_max_epi16(largest, _mm_srli_si128(largest, 8));
   largest = _mm_max_epi16(largest, _mm_srli_si128(largest, 4));
   largest = _mm_max_epi16(largest, _mm_srli_si128(largest, 2));
   const __m128i wanted = _mm_set1_epi16(static_cast<int16_t>(_mm_cvtsi128_si32(largest)));
   for (uint32_t v = 0;; v += 8) {
      const __m128i sum = _mm_load_si128(reinterpret_cast<const __m128i *>(&counts[0][v]));
      const auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(sum, wanted)));
      if (hits != 0) {
         return static_cast<uint8_t>(v + static_cast<uint32_t>(__builtin_ctz(hits)) / 2);
      }
   }
}

// Per row the pixels that differ from value (low bit the leftmost); returns how many differ.
uint32_t rowMasks(const uint8_t *plane, int32_t stride, uint8_t value, uint16_t *masks)
{
   const __m128i v = _mm_set1_epi8(static_cast<char>(value));
   uint32_t others = 0;
   for (int32_t y = 0; y < 16; y++) {
      const __m128i row = _mm_loadu_si128(
          reinterpret_cast<const __m128i *>(plane + static_cast<ptrdiff_t>(y) * stride));
      const uint32_t m = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(row, v))) & 0xFFFF;
      masks[y] = static_cast<uint16_t>(m);
      others += bits16(m);
   }
   return others;
}

void put16(uint8_t *out, uint32_t v)
{
   out[0] = static_cast<uint8_t>(v);
   out[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get16(const uint8_t *in)
{
   return in[0] | uint32_t{in[1]} << 8;
}

void put24(uint8_t *out, uint32_t v)
{
   out[0] = static_cast<uint8_t>(v);
   out[1] = static_cast<uint8_t>(v >> 8);
   out[2] = static_cast<uint8_t>(v >> 16);
}

uint32_t get24(const uint8_t *in)
{
   return in[0] | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16;
}

// Offers the marked rows to the dictionary; returns how many were new to it. The loads of every
// row's filter and table cells, and then of the rows they hold, are started together first.
uint32_t newRows(const uint8_t *plane, int32_t stride, uint32_t rowMask, RowDictionary *rows)
{
   for (uint32_t y = 0; y < 16; y++) {
      if (rowMask >> y & 1) {
         rows->prefetchCells(plane + static_cast<ptrdiff_t>(y) * stride);
      }
   }
   for (uint32_t y = 0; y < 16; y++) {
      if (rowMask >> y & 1) {
         rows->prefetchHeld(plane + static_cast<ptrdiff_t>(y) * stride);
      }
   }
   uint32_t fresh = 0;
   for (uint32_t y = 0; y < 16; y++) {
      if (rowMask >> y & 1) {
         fresh += !rows->offer(plane + static_cast<ptrdiff_t>(y) * stride);
      }
   }
   return fresh;
}

uint32_t getId(const uint8_t *in, uint32_t width)
{
   return width == 3 ? get24(in) : get16(in);
}

void putId(uint8_t *out, uint32_t width, uint32_t id)
{
   if (width == 3) {
      put24(out, id);
   } else {
      put16(out, id);
   }
}

// The length of run r of a run record whose nibbles start at lengths.
uint32_t runLength(const uint8_t *lengths, uint32_t r)
{
   return (lengths[r / 2] >> (4 * (r % 2)) & 0xF) + 1;
}

// Calls visit(first id, length) for each run of a dictionary record's ids in row order (every id
// a run of its own in the plain forms); returns the record's length.
template <typename Visit> uint32_t visitRuns(const uint8_t *record, Visit visit)
{
   const uint32_t count = bits16(get16(record + 2));
   const uint32_t width = idBytes(record[0]);
   if (!isRuns(record[0])) {
      for (uint32_t r = 0; r < count; r++) {
         visit(getId(record + 4 + width * r, width), 1);
      }
      return 4 + width * count;
   }
   const uint8_t *lengths = record + 4;
   uint32_t runs = 0;
   for (uint32_t covered = 0; covered < count; runs++) {
      covered += runLength(lengths, runs);
   }
   const uint8_t *ids = lengths + (runs + 1) / 2;
   for (uint32_t r = 0; r < runs; r++) {
      visit(getId(ids + width * r, width), runLength(lengths, r));
   }
   return 4 + (runs + 1) / 2 + width * runs;
}

// Writes the rows form when every marked row finds an id, in 2 bytes each when all are below
// 65,536, as runs of consecutive ids when that is shorter; returns its length, 0 when the
// dictionary is full (the ids taken are given back).
uint32_t writeRows(const uint8_t *plane, int32_t stride, uint8_t main, uint32_t rowMask,
                   RowDictionary *rows, uint8_t *out)
{
   uint32_t ids[16];
   uint32_t count = 0;
   uint32_t any = 0; // the ids or'ed
   for (uint32_t y = 0; y < 16; y++) {
      if ((rowMask >> y & 1) == 0) {
         continue;
      }
      const uint32_t got = rows->acquire(plane + static_cast<ptrdiff_t>(y) * stride);
      if (got == RowDictionary::kNone) {
         for (uint32_t r = 0; r < count; r++) {
            rows->release(ids[r]);
         }
         return 0;
      }
      ids[count++] = got;
      any |= got;
   }
   const bool small = any < 0x10000;
   const uint32_t width = small ? 2 : 3;
   uint32_t runLengths[16];
   uint32_t runs = 0;
   for (uint32_t r = 0; r < count; r++) {
      if (r == 0 || ids[r] != ids[r - 1] + 1) {
         runLengths[runs++] = 1;
      } else {
         runLengths[runs - 1]++;
      }
   }
   out[1] = main;
   put16(out + 2, rowMask);
   const uint32_t runsLength = 4 + (runs + 1) / 2 + width * runs;
   if (runsLength >= 4 + width * count) {
      out[0] = small ? kRows16 : kRows;
      for (uint32_t r = 0; r < count; r++) {
         putId(out + 4 + width * r, width, ids[r]);
      }
      return 4 + width * count;
   }
   out[0] = small ? kRuns16 : kRuns;
   uint8_t *lengths = out + 4;
   uint8_t *first = lengths + (runs + 1) / 2;
   memset(lengths, 0, (runs + 1) / 2);
   for (uint32_t run = 0, r = 0; run < runs; r += runLengths[run++]) {
      lengths[run / 2] =
          static_cast<uint8_t>(lengths[run / 2] | (runLengths[run] - 1) << (4 * (run % 2)));
      putId(first + width * run, width, ids[r]);
   }
   return runsLength;
}

} // namespace

uint32_t writePlaneRecord(const uint8_t *plane, int32_t stride, RowDictionary *rows, uint8_t *out)
{
   // The first pixel's value when it fills most of the plane (text on its background), else the
   // most common one.
   uint8_t main = plane[0];
   uint16_t masks[16];
   uint32_t others = rowMasks(plane, stride, main, masks);
   if (others > 128) {
      main = mostCommon(plane, stride);
      others = rowMasks(plane, stride, main, masks);
   }
   uint32_t rowMask = 0;
   for (uint32_t y = 0; y < 16; y++) {
      rowMask |= uint32_t{masks[y] != 0} << y;
   }
   const uint32_t rowCount = bits16(rowMask);
   const uint32_t length = 4 + 2 * rowCount + others;
   if (length > 1 + 256) {
      out[0] = kRaw;
      for (int32_t y = 0; y < 16; y++) {
         memcpy(out + 1 + 16 * y, plane + static_cast<ptrdiff_t>(y) * stride, 16);
      }
      return 1 + 256;
   }
   if (rows != nullptr && 4 + idBytes(kRows) * rowCount < length &&
       2 * newRows(plane, stride, rowMask, rows) <= rowCount) {
      const uint32_t written = writeRows(plane, stride, main, rowMask, rows, out);
      if (written != 0) {
         return written;
      }
   }
   out[0] = kMasked;
   out[1] = main;
   put16(out + 2, rowMask);
   uint8_t *mask = out + 4;
   uint8_t *value = mask + 2 * rowCount;
   for (int32_t y = 0; y < 16; y++) {
      const uint32_t m = masks[y];
      if (m == 0) {
         continue;
      }
      put16(mask, m);
      mask += 2;
      const __m128i row = _mm_loadu_si128(
          reinterpret_cast<const __m128i *>(plane + static_cast<ptrdiff_t>(y) * stride));
      const uint32_t lo = m & 0xFF, hi = m >> 8;
      _mm_storel_epi64(reinterpret_cast<__m128i *>(value),
                       _mm_shuffle_epi8(row, load8(kTables.compact[lo])));
      value += kTables.count[lo];
      _mm_storel_epi64(reinterpret_cast<__m128i *>(value),
                       _mm_shuffle_epi8(_mm_srli_si128(row, 8), load8(kTables.compact[hi])));
      value += kTables.count[hi];
   }
   return length;
}

uint32_t readPlaneRecord(const uint8_t *record, const RowDictionary *rows, uint8_t *plane)
{
   if (record[0] == kRaw) {
      memcpy(plane, record + 1, 256);
      return 1 + 256;
   }
   const uint8_t main = record[1];
   const uint32_t rowMask = get16(record + 2);
   if (isRows(record[0])) {
      uint32_t ids[16];
      uint32_t count = 0;
      const uint32_t length = visitRuns(record, [&](uint32_t first, uint32_t runLength) {
         for (uint32_t k = 0; k < runLength; k++) {
            ids[count++] = first + k;
         }
      });
      const __m128i fill = _mm_set1_epi8(static_cast<char>(main));
      uint32_t r = 0;
      for (uint32_t y = 0; y < 16; y++) {
         __m128i row = fill;
         if (rowMask >> y & 1) {
            row = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows->row(ids[r++])));
         }
         _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + 16 * y), row);
      }
      return length;
   }
   const uint32_t rowCount = bits16(rowMask);
   const uint8_t *mask = record + 4;
   const uint8_t *value = mask + 2 * rowCount;
   const __m128i fill = _mm_set1_epi8(static_cast<char>(main));
   for (uint32_t y = 0; y < 16; y++) {
      uint8_t *row = plane + 16 * y;
      if ((rowMask >> y & 1) == 0) {
         _mm_storeu_si128(reinterpret_cast<__m128i *>(row), fill);
         continue;
      }
      const uint32_t m = get16(mask);
      mask += 2;
      const uint32_t lo = m & 0xFF, hi = m >> 8;
      const __m128i loControl = load8(kTables.expand[lo]);
      const __m128i hiControl = load8(kTables.expand[hi]);
      const __m128i loValues =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(value)), loControl);
      value += kTables.count[lo];
      const __m128i hiValues =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(value)), hiControl);
      value += kTables.count[hi];
      const __m128i control = _mm_unpacklo_epi64(loControl, hiControl);
      const __m128i values = _mm_unpacklo_epi64(loValues, hiValues);
      // Clear positions (control 0x80, negative) take the main value.
      const __m128i clear = _mm_cmplt_epi8(control, _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row),
                       _mm_or_si128(values, _mm_and_si128(clear, fill)));
   }
   return static_cast<uint32_t>(value - record);
}

namespace {

// The length of a raw or masked record.
uint32_t plainLength(const uint8_t *record)
{
   if (record[0] == kRaw) {
      return 1 + 256;
   }
   const uint32_t rowCount = bits16(get16(record + 2));
   uint32_t others = 0;
   for (uint32_t r = 0; r < rowCount; r++) {
      others += bits16(get16(record + 4 + 2 * r));
   }
   return 4 + 2 * rowCount + others;
}

// Calls visit with each row id of a dictionary record; returns the record's length.
template <typename Visit> uint32_t visitRowIds(const uint8_t *record, Visit visit)
{
   if (!isRows(record[0])) {
      return plainLength(record);
   }
   return visitRuns(record, [&](uint32_t first, uint32_t runLength) {
      for (uint32_t k = 0; k < runLength; k++) {
         visit(first + k);
      }
   });
}

} // namespace

uint32_t prefetchPlaneRecord(const uint8_t *record, const RowDictionary *rows)
{
   return visitRowIds(record, [rows](uint32_t id) { rows->prefetch(id); });
}

uint32_t releasePlaneRecord(const uint8_t *record, RowDictionary *rows)
{
   return visitRowIds(record, [rows](uint32_t id) { rows->release(id); });
}

} // namespace flarncache
