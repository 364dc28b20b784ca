// Sector runs and byte copies between lists of memory pieces and flat buffers.

#include "iovector.h"

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

namespace {

// Moves bytes between flat buffers and lists of memory pieces, and builds, copies, splits and
// clears the sector runs (VlkIOV) that own such lists. The flat copies go through walkPieces; the
// variants that take an offset first call locate to turn it into a piece and a position inside it.
// A run's entries may sit behind its header in one block, in a separate block recorded in
// allocEntries, or in the caller's storage, and that choice decides what has to be freed.
// IOV_WriteIovToIov builds on the offset copy to transfer the sectors two runs share.
constexpr int kNullBufferBug = 29009;
constexpr int kNullPieceBug = 33859;

bool isMarkerRun(const VlkIOV *iov)
{
   // The entry count is tested first because a run left empty by IOV_Split has no entry to look
   // at.
   return iov->numEntries > 0 && iov->entries[0].iov_base == IOV_MARKER_BASE &&
          iov->entries[0].iov_len == 0;
}

// Finds the piece that holds offset: its index and the offset inside it. False (logged) when the
// offset lies at or beyond the pieces' total.
bool locate(const struct iovec *entries, int numEntries, size_t offset, int *index, size_t *within)
{
   size_t start = 0;
   for (int i = 0; i < numEntries; i++) {
      // The strict comparison passes over empty pieces, so within is below the found piece's
      // length. With pieces of 100, 0 and 50 bytes, offset 100 gives index 2 and within 0.
      if (offset < start + entries[i].iov_len) {
         *index = i;
         *within = offset - start;
         return true;
      }
      start += entries[i].iov_len;
   }
   // The loop ended with its index equal to numEntries, hence the same value printed twice; start
   // holds the pieces' total by now.
   Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n", __FILE__,
       __LINE__, numEntries, numEntries, start, offset);
   return false;
}

// Calls copy(piece bytes, bytes done so far, n) over the pieces from piece i, byte within, until
// length bytes are done or the pieces run out, skipping empty pieces; the bytes done.
template <typename Copy>
size_t walkPieces(const struct iovec *entries, int numEntries, int i, size_t within, size_t length,
                  Copy copy)
{
   size_t done = 0;
   // The start offset applies to the first piece visited; the loop step resets it so that later
   // pieces are used from their beginning.
   for (; i < numEntries && done < length; i++, within = 0) {
      if (entries[i].iov_len == 0) {
         // An empty piece may have a null base, so copy is not called for it.
         continue;
      }
      size_t n = entries[i].iov_len - within;
      n = n < length - done ? n : length - done;
      copy(static_cast<uint8_t *>(entries[i].iov_base) + within, done, n);
      done += n;
   }
   return done;
}

// Puts the header and its entries in one block, so freeing the header frees both and allocEntries
// stays null. The sector fields, byte count, direction and the entries themselves are left unset
// for the caller to fill.
VlkIOV *allocRun(uint32_t numEntries)
{
   auto *iov =
      static_cast<VlkIOV *>(Util_SafeMalloc(sizeof(VlkIOV) + numEntries * sizeof(struct iovec)));
   iov->entries = reinterpret_cast<struct iovec *>(iov + 1);
   iov->allocEntries = nullptr;
   iov->numEntries = numEntries;
   return iov;
}

} // namespace

extern "C" {

void IOV_WriteIovToBuf(const struct iovec *entries, int numEntries, uint8_t *buf, size_t bufSize)
{
   // A null buffer is accepted here when bufSize is 0; the three other flat copies require a
   // buffer whatever the length.
   VERIFY_BUG(kNullBufferBug, buf != nullptr || bufSize == 0);
   walkPieces(entries, numEntries, 0, 0, bufSize,
              [buf](uint8_t *piece, size_t done, size_t n) { memcpy(buf + done, piece, n); });
}

void IOV_WriteBufToIov(const uint8_t *buf, size_t bufSize, const struct iovec *entries,
                       int numEntries)
{
   VERIFY_BUG(kNullBufferBug, buf != nullptr);
   walkPieces(entries, numEntries, 0, 0, bufSize,
              [buf](uint8_t *piece, size_t done, size_t n) { memcpy(piece, buf + done, n); });
}

// Copies up to length bytes starting offset bytes into the pieces and returns the number copied.
// The result is short when the pieces end first, and 0 when offset lies at or past their end.
size_t IOV_WriteIovToBufPlus(const struct iovec *entries, int numEntries, uint8_t *buf,
                             size_t length, size_t offset)
{
   VERIFY_BUG(kNullBufferBug, buf != nullptr);
   int i;
   size_t within;
   if (!locate(entries, numEntries, offset, &i, &within)) {
      return 0;
   }
   return walkPieces(entries, numEntries, i, within, length,
                     [buf](uint8_t *piece, size_t done, size_t n) { memcpy(buf + done, piece, n); });
}

size_t IOV_WriteBufToIovPlus(const uint8_t *buf, size_t length, const struct iovec *entries,
                             int numEntries, size_t offset)
{
   VERIFY_BUG(kNullBufferBug, buf != nullptr);
   int i;
   size_t within;
   if (!locate(entries, numEntries, offset, &i, &within)) {
      return 0;
   }
   return walkPieces(entries, numEntries, i, within, length,
                     [buf](uint8_t *piece, size_t done, size_t n) {
                        // Checked per piece reached, so a null base in a piece outside the copied
                        // range goes unnoticed.
                        VERIFY_BUG(kNullPieceBug, piece != nullptr);
                        memcpy(piece, buf + done, n);
                     });
}

VlkIOV *IOV_Allocate(int numEntries)
{
   // Has to come before the cast, which would turn a negative count into a huge unsigned one.
   VERIFY(numEntries >= 0);
   return allocRun(static_cast<uint32_t>(numEntries));
}

VlkIOV *IOV_Duplicate(const VlkIOV *iov)
{
   VlkIOV *copy = allocRun(iov->numEntries);
   // The structure assignment below overwrites the pointer to the new block's own entries, so it
   // is kept here and put back afterwards.
   struct iovec *entries = copy->entries;
   *copy = *iov;
   copy->entries = entries;
   copy->allocEntries = nullptr;
   memcpy(entries, iov->entries, iov->numEntries * sizeof(struct iovec));
   return copy;
}

// Copies a run into a header supplied by the caller, using staticEntries when they are numerous
// enough and a heap array otherwise. In the second case allocEntries records the array the caller
// has to free; the header itself is not a heap block made here.
VlkIOV *IOV_DuplicateStatic(const VlkIOV *iov, int numStaticEntries, struct iovec *staticEntries,
                            VlkIOV *staticHeader)
{
   *staticHeader = *iov;
   if (iov->numEntries <= static_cast<uint32_t>(numStaticEntries)) {
      staticHeader->entries = staticEntries;
      staticHeader->allocEntries = nullptr;
   } else {
      staticHeader->entries = static_cast<struct iovec *>(
         Util_SafeMalloc(iov->numEntries * sizeof(struct iovec)));
      staticHeader->allocEntries = staticHeader->entries;
   }
   memcpy(staticHeader->entries, iov->entries, iov->numEntries * sizeof(struct iovec));
   return staticHeader;
}

void IOV_MakeSingleIOV(VlkIOV *header, struct iovec *entry, int64_t startSector,
                       int64_t numSectors, uint32_t sectorSize, void *data, bool read)
{
   header->startSector = startSector;
   header->numSectors = numSectors;
   // Widened before multiplying, so the product is formed in 64 bits.
   header->numBytes = static_cast<uint64_t>(numSectors) * sectorSize;
   header->numEntries = 1;
   header->read = read;
   header->entries = entry;
   header->allocEntries = nullptr;
   entry->iov_base = data;
   entry->iov_len = header->numBytes;
}

// Releases a run whose header came from the heap, such as one from IOV_Allocate, IOV_Duplicate or
// IOV_Split. The data the pieces point to is left alone. Headers in caller storage must not be
// passed, because iov itself is freed.
void IOV_Free(VlkIOV *iov)
{
   free(iov->allocEntries);
   free(iov);
}

void IOV_Zero(VlkIOV *iov)
{
   // Clearing is bounded by numBytes rather than by the pieces' total, so surplus space in the
   // last piece keeps its contents. The pieces must cover numBytes, or the check in the loop
   // fails.
   uint64_t left = iov->numBytes;
   for (uint32_t i = 0; left > 0; i++) {
      VERIFY(i < iov->numEntries);
      const size_t n = iov->entries[i].iov_len < left ? iov->entries[i].iov_len : left;
      if (n != 0) {
         memset(iov->entries[i].iov_base, 0, n);
      }
      left -= n;
   }
}

// Looks at the full length of the pieces, not at numBytes, and stops at the first nonzero byte. A
// run without entries counts as zero.
bool IOV_IsZero(const VlkIOV *iov)
{
   for (uint32_t i = 0; i < iov->numEntries; i++) {
      const auto *p = static_cast<const uint8_t *>(iov->entries[i].iov_base);
      for (size_t k = 0; k < iov->entries[i].iov_len; k++) {
         if (p[k] != 0) {
            return false;
         }
      }
   }
   return true;
}

// Cuts the first numSectors off iov and returns them as a new heap run; iov itself is changed to
// describe the remainder. Data is not copied: both runs point into the same memory. The new run
// needs no more entries than iov had, since a piece contributes at most one entry to it.
VlkIOV *IOV_Split(VlkIOV *iov, uint32_t numSectors, uint32_t sectorSize)
{
   const uint32_t cut = numSectors * sectorSize;
   VlkIOV *head = allocRun(iov->numEntries);
   struct iovec *headEntries = head->entries;
   *head = *iov;
   head->entries = headEntries;
   head->allocEntries = nullptr;
   head->numSectors = numSectors;

   // A marker entry has length 0, so the piece loop below could not divide it. Both halves keep
   // the marker and just the sector and byte counts are shared out.
   if (isMarkerRun(iov)) {
      head->numEntries = 1;
      head->entries[0] = iov->entries[0];
      head->numBytes = cut;
      iov->startSector += numSectors;
      iov->numSectors -= numSectors;
      iov->numBytes -= cut;
      return head;
   }
   if (static_cast<int64_t>(numSectors) == iov->numSectors) {
      memcpy(head->entries, iov->entries, iov->numEntries * sizeof(struct iovec));
      iov->startSector += numSectors;
      iov->numSectors = 0;
      iov->numEntries = 0;
      iov->numBytes = 0;
      return head;
   }
   iov->startSector += numSectors;
   iov->numSectors -= numSectors;
   uint32_t taken = 0;
   uint32_t moved = 0; // pieces that went wholly to the new run
   uint32_t n = 0;
   // With 512-byte sectors, pieces of 1024 and 1024 bytes and a cut of 3 sectors (1536 bytes), the
   // first piece moves whole and 512 bytes of the second follow. iov keeps one piece of 512 bytes.
   while (taken < cut && moved < iov->numEntries) {
      struct iovec &piece = iov->entries[moved];
      const auto len = static_cast<uint32_t>(piece.iov_len);
      if (taken + len <= cut) {
         head->entries[n++] = piece;
         taken += len;
         moved++;
      } else {
         const uint32_t part = cut - taken;
         head->entries[n++] = {piece.iov_base, part};
         // The divided piece is shortened in place and not counted in moved, so it becomes the
         // first entry of the remainder.
         piece.iov_base = static_cast<uint8_t *>(piece.iov_base) + part;
         piece.iov_len -= part;
         taken += part;
      }
   }
   head->numEntries = n;
   head->numBytes = cut;
   iov->numBytes -= cut;
   iov->numEntries -= moved;
   // Skips the moved entries without freeing them. allocEntries still points to the start of a
   // separately allocated array, which is what IOV_Free needs.
   iov->entries += moved;
   return head;
}

// Copies the sectors present in both runs from src to dst and returns the bytes copied. With a
// shift of 9, src at sector 10 and dst at sector 14, both 8 sectors long, the overlap is bytes
// 7168 to 9216: 2048 bytes, from offset 2048 in src to offset 0 in dst.
size_t IOV_WriteIovToIov(const VlkIOV *src, VlkIOV *dst, uint32_t sectorSizeShift)
{
   const int64_t srcStart = src->startSector << sectorSizeShift;
   const int64_t dstStart = dst->startSector << sectorSizeShift;
   const int64_t srcEnd = srcStart + (src->numSectors << sectorSizeShift);
   const int64_t dstEnd = dstStart + (dst->numSectors << sectorSizeShift);
   const int64_t start = srcStart > dstStart ? srcStart : dstStart;
   const int64_t end = srcEnd < dstEnd ? srcEnd : dstEnd;
   if (end <= start) {
      Log("IOV: %s:%d iov [%lu:%lu] and [%lu:%lu] - no overlap!\n", __FILE__, __LINE__,
          static_cast<unsigned long>(src->startSector), static_cast<unsigned long>(src->numSectors),
          static_cast<unsigned long>(dst->startSector), static_cast<unsigned long>(dst->numSectors));
      return 0;
   }
   int i;
   size_t within;
   if (!locate(src->entries, static_cast<int>(src->numEntries),
               static_cast<size_t>(start - srcStart), &i, &within)) {
      return 0;
   }
   size_t left = static_cast<size_t>(end - start);
   size_t dstOffset = static_cast<size_t>(start - dstStart);
   size_t copied = 0;
   for (; i < static_cast<int>(src->numEntries) && left > 0; i++, within = 0) {
      size_t n = src->entries[i].iov_len - within;
      n = n < left ? n : left;
      // An empty source piece must be skipped here, since a copy of 0 bytes would look like the
      // end of dst below.
      if (n == 0) {
         continue;
      }
      const size_t done =
         IOV_WriteBufToIovPlus(static_cast<const uint8_t *>(src->entries[i].iov_base) + within, n,
                               dst->entries, static_cast<int>(dst->numEntries), dstOffset);
      // A short copy means dst's pieces ran out. The next call then finds no piece at dstOffset
      // and returns 0, which ends the loop.
      if (done == 0) {
         break;
      }
      copied += done;
      dstOffset += done;
      left -= done;
   }
   return copied;
}

void IOV_Log(const VlkIOV *iov)
{
   if (iov == nullptr) {
      Log("###### iov is NULL!! ######\n");
      return;
   }
   Log("###### dumping content of iov ######\n");
   Log("%s\n", iov->read ? "READ" : "WRITE");
   Log("startSector = %ld\n", static_cast<long>(iov->startSector));
   Log("numSectors = %ld\n", static_cast<long>(iov->numSectors));
   Log("numBytes = %ld\n", static_cast<long>(iov->numBytes));
   Log("numEntries = %d\n", static_cast<int>(iov->numEntries));
   for (uint32_t i = 0; i < iov->numEntries; i++) {
      Log("  entries[%d] = %p / %zu\n", static_cast<int>(i), iov->entries[i].iov_base,
          iov->entries[i].iov_len);
   }
}

} // extern "C"
