// Blit detection: seeds from the new frame, a presence filter of their block sums, a sliding
// window over the back buffer inside the changed area, and block-by-block verification of the
// proposed vectors.

#include "vncBlitDetect.h"

#include "hostinfo.h"
#include "log.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncBitmask.h"
#include "vncBlitScanRow.h"
#include "vncEncodeManager.h"
#include "vncRectQueue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

namespace {

// The rounding with ~(kBlock - 1) below works only for a power of two, and the SSE compare needs a
// multiple of four.
constexpr int32_t kBlock = 16;
constexpr uint32_t kRgbMask = 0xffffffu;
constexpr uint32_t kMaxSeeds = 64;
constexpr uint32_t kMaxCandidates = 4;
constexpr int32_t kScanSide = 240; // rectangles of the old-frame scan, before the extension
constexpr int32_t kScanMaxWidth = blitscan::kMaxWidth;
constexpr int32_t kSeedRectSize = 300; // at most 17 blocks per side
// A seed is retired when its hits exceed this: after four matching windows, the fifth window with
// the same sum takes it out.
constexpr uint32_t kRetireHits = 3;
constexpr int32_t kPrefetchRows = 4; // rows of the old-frame scan read ahead

// The outcome of verify, kept in the candidate so that a vector is measured against the whole
// changed area at most once.
enum Verdict : int32_t {
   kUnverified = 0,
   kRejected = 2,
   kGood = 3,
   kExcellent = 4,
};

// The table is ordered by falling score while seeds are being picked and by rising hash from
// buildSeedFilter on. A hash of 0 marks a retired seed.
struct Seed {
   uint16_t x; // 0: empty slot (a seed never sits at the left edge)
   uint16_t y;
   uint16_t score;
   uint16_t hits;
   uint32_t hash;
};

// The vector leads from the new frame to the old one: content that moved up by 48 rows has dy =
// 48, because the new row 100 was the old row 148.
struct Candidate {
   int32_t dx;
   int32_t dy;
   uint16_t seedMatches;
   int32_t verdict;
};

// Process-wide counters of the statistics line; relaxed, only read for the log.
std::atomic<uint32_t> gFilterHits{0};
std::atomic<uint32_t> gSeedChecks{0};
std::atomic<uint32_t> gSeedMatches{0};
std::atomic<uint32_t> gCandidatesMade{0};

void bump(std::atomic<uint32_t> &counter)
{
   counter.fetch_add(1, std::memory_order_relaxed);
}

// Reads and zeroes in one atomic step, so an increment from another thread lands either in this
// log line or in the next, and is not lost.
uint32_t take(std::atomic<uint32_t> &counter)
{
   return counter.exchange(0, std::memory_order_relaxed);
}

// The offsets are widened before the multiplication, so a large frame cannot overflow 32 bits.
// Pixels take four bytes each.
inline const uint32_t *row32(const uint8_t *base, int32_t stride, int32_t x, int32_t y)
{
   return reinterpret_cast<const uint32_t *>(base + static_cast<ptrdiff_t>(y) * stride +
                                             static_cast<ptrdiff_t>(x) * 4);
}

// 24-bit equality of two 16 x 16 blocks, a row of 16 pixels at a time.
bool blocksEqual(const uint8_t *a, int32_t strideA, int32_t ax, int32_t ay, const uint8_t *b,
                 int32_t strideB, int32_t bx, int32_t by)
{
   const __m128i rgb = _mm_set1_epi32(static_cast<int32_t>(kRgbMask));
   for (int32_t r = 0; r < kBlock; r++) {
      const auto *pa = reinterpret_cast<const __m128i *>(row32(a, strideA, ax, ay + r));
      const auto *pb = reinterpret_cast<const __m128i *>(row32(b, strideB, bx, by + r));
      __m128i diff = _mm_setzero_si128();
      for (int32_t c = 0; c < kBlock / 4; c++) {
         diff = _mm_or_si128(diff, _mm_xor_si128(_mm_loadu_si128(pa + c), _mm_loadu_si128(pb + c)));
      }
      // The top byte of each pixel is dropped after the differences are gathered, so it can hold
      // anything without making blocks unequal.
      diff = _mm_and_si128(diff, rgb);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xffff) {
         return false;
      }
   }
   return true;
}

// Compares every pixel with the first one, ignoring the top byte, and leaves at the end of the
// first row that differs.
bool blockSolid(const uint8_t *p, int32_t stride, int32_t x, int32_t y)
{
   const uint32_t first = row32(p, stride, x, y)[0] & kRgbMask;
   for (int32_t r = 0; r < kBlock; r++) {
      const uint32_t *row = row32(p, stride, x, y + r);
      uint32_t diff = 0;
      for (int32_t c = 0; c < kBlock; c++) {
         diff |= (row[c] & kRgbMask) ^ first;
      }
      if (diff != 0) {
         return false;
      }
   }
   return true;
}

// A plain sum, so that a sliding window can be updated by adding and subtracting pixels. It cannot
// wrap: 256 * 0xffffff = 0xffffff00. Zero therefore means an all-black block, and since seeds are
// never of one colour, 0 is free to mark a retired seed. Different blocks can share a sum, so a
// hit still needs a pixel compare.
uint32_t blockHash(const uint8_t *p, int32_t stride, int32_t x, int32_t y)
{
   uint32_t sum = 0;
   for (int32_t r = 0; r < kBlock; r++) {
      const uint32_t *row = row32(p, stride, x, y + r);
      for (int32_t c = 0; c < kBlock; c++) {
         sum += row[c] & kRgbMask;
      }
   }
   return sum;
}

// The i-th of n indices visited from the middle (n / 2) outwards: c, c - 1, c + 1, c - 2, ...
inline int32_t middleOut(int32_t n, int32_t i)
{
   // For n = 5 the order is 2, 1, 3, 0, 4; for n = 4 it is 2, 1, 3, 0. With i below n the result
   // stays within 0 to n - 1.
   const int32_t c = n / 2;
   return (i & 1) != 0 ? c - (i + 1) / 2 : c + i / 2;
}

} // namespace

// Allocated zero-filled and without constructors, so zero has to be a valid starting value for
// each member that Create does not set.
struct VNCBlitDetect {
   int32_t state; // 0: the previous frame not valid (the next allowed call primes), 1: searching
   uint32_t width;
   uint32_t height;
   const uint8_t *framePixels; // of the running call
   int32_t frameStride;
   uint8_t *backBuffer; // own copy of the previous frame, or null until needed
   int32_t backStride;
   size_t backSize;
   const uint8_t *oldPixels; // the previous frame of the running call: own copy or the caller's
   int32_t oldStride;
   // Blocks changed since the previous frame was last taken over. SetDirty adds to it; Reset and
   // SearchPrevious clear it.
   VNCBitmask *dirtyMask;
   // The changed blocks counted at the start of a search; the shares that verify asks of a vector
   // are measured against this number.
   uint32_t dirtyCount;
   VNCRectQueue *rectQueue;
   VNCBlitDetectResult results[2]; // used alternately
   // Points at one of the two results while verify writes the next attempt into the other, so a
   // failed attempt cannot damage the best one found.
   VNCBlitDetectResult *best;
   blitscan::Row scanRow; // of the old-frame scan
   // One bit for each 16-bit value. A hash sets the bit of its low half and the bit of its high
   // half, and a window sum must find both set.
   uint64_t seedFilter[65536 / 64];
   blitscan::Filter keyFilter; // blitscan::key of the seeds kept at the search's start
   Candidate candidates[kMaxCandidates];
   uint32_t candidateCount;
   Seed seeds[kMaxSeeds];
   uint32_t seedCount;
   int32_t searchPolicy;
   uint8_t videoFlag;
   uint8_t timing;
   uint32_t frameCount;
   uint32_t minDirtyBlocks;
   uint32_t minMatchedBlocks;
   double searchTimeAverage; // seconds
};

namespace {

int32_t screenW(const VNCBlitDetect *d)
{
   return static_cast<int32_t>(d->width);
}

int32_t screenH(const VNCBlitDetect *d)
{
   return static_cast<int32_t>(d->height);
}

// The block must lie wholly on the screen; one cut by the right or bottom edge does not count.
bool blockOnScreen(const VNCBlitDetect *d, int32_t x, int32_t y)
{
   return x >= 0 && y >= 0 && x + kBlock <= screenW(d) && y + kBlock <= screenH(d);
}

// The new frame's block at (x, y) equals the back buffer's block at (x + dx, y + dy).
bool matchesBack(const VNCBlitDetect *d, int32_t x, int32_t y, int32_t dx, int32_t dy)
{
   return blocksEqual(d->framePixels, d->frameStride, x, y, d->oldPixels, d->oldStride, x + dx,
                      y + dy);
}

void setFilterBit(VNCBlitDetect *d, uint32_t bit)
{
   d->seedFilter[bit >> 6] |= uint64_t{1} << (bit & 63);
}

bool testFilterBit(const VNCBlitDetect *d, uint32_t bit)
{
   return ((d->seedFilter[bit >> 6] >> (bit & 63)) & 1) != 0;
}

// Built anew each time, because two seeds can share a bit and clearing one seed's bits could hide
// the other. A hash of 0x00123456 sets bits 0x3456 and 0x0012; retired seeds set none.
void rebuildFilter(VNCBlitDetect *d)
{
   memset(d->seedFilter, 0, sizeof d->seedFilter);
   for (uint32_t i = 0; i < d->seedCount; i++) {
      const uint32_t h = d->seeds[i].hash;
      if (h != 0) {
         setFilterBit(d, h & 0xffff);
         setFilterBit(d, h >> 16);
      }
   }
}

// The binary search in propose relies on this order. Retired seeds, with hash 0, gather at the
// front.
void sortSeedsByHash(VNCBlitDetect *d)
{
   std::stable_sort(d->seeds, d->seeds + d->seedCount,
                    [](const Seed &a, const Seed &b) { return a.hash < b.hash; });
}

// A position qualifies as a seed: inside the margins, not one colour, and unlike its own
// one-pixel shifts in all four directions.
bool qualifies(const VNCBlitDetect *d, int32_t x, int32_t y)
{
   // The block shifted by one pixel in each direction must also be on the screen for the compares
   // below. Refusing x = 0 also keeps that value free to mark an empty slot.
   if (x <= 0 || y <= 0 || x + 17 >= screenW(d) || y + 17 >= screenH(d)) {
      return false;
   }
   const uint8_t *p = d->framePixels;
   const int32_t s = d->frameStride;
   if (blockSolid(p, s, x, y)) {
      return false;
   }
   // A block equal to its own shifted copy, such as part of a long straight line, would fit
   // several neighbouring vectors and could not tell which is right.
   return !blocksEqual(p, s, x, y, p, s, x - 1, y) && !blocksEqual(p, s, x, y, p, s, x, y - 1) &&
          !blocksEqual(p, s, x, y, p, s, x + 1, y) && !blocksEqual(p, s, x, y, p, s, x, y + 1);
}

// Keeps the table sorted by falling score. A newcomer goes behind seeds of equal score, and the
// last entry drops out when the table is full.
void insertSeed(VNCBlitDetect *d, uint16_t x, uint16_t y, uint16_t score)
{
   uint32_t at = 0;
   while (at < kMaxSeeds && d->seeds[at].score >= score) {
      at++;
   }
   if (at == kMaxSeeds) {
      return;
   }
   memmove(&d->seeds[at + 1], &d->seeds[at], (kMaxSeeds - 1 - at) * sizeof(Seed));
   d->seeds[at] = Seed{x, y, score, 0, 0};
}

// The coordinates may reach past the screen, so they are clipped first and an empty remainder is
// left alone.
void clearAround(VNCBitmask *work, const VNCBlitDetect *d, int32_t x0, int32_t y0, int32_t x1,
                 int32_t y1)
{
   x0 = std::max(x0, 0);
   y0 = std::max(y0, 0);
   x1 = std::min(x1, screenW(d));
   y1 = std::min(y1, screenH(d));
   if (x1 > x0 && y1 > y0) {
      VNCBitmask_ClearXYWH(work, x0, y0, x1 - x0, y1 - y0);
   }
}

// Takes at most one seed from each changed rectangle, preferring large ones. It eats up the mask
// it is given, so the caller passes a copy.
void selectSeeds(VNCBlitDetect *d, VNCBitmask *work)
{
   int32_t cursor = -1;
   Rect r;
   while (VNCBitmask_DestructiveIterateBoundedR(work, &cursor, kSeedRectSize, &r)) {
      const int32_t w = r.right - r.left;
      const int32_t h = r.bottom - r.top;
      const uint32_t score = static_cast<uint32_t>(w * h) / 256;
      // The last slot's score is 0 until the table is full, so at first any rectangle of at least
      // 256 pixels passes. Later it must beat the weakest seed kept.
      if (score <= d->seeds[kMaxSeeds - 1].score || h < kBlock) {
         continue;
      }
      const int32_t rows = h / kBlock;
      const int32_t cols = w / kBlock;
      bool found = false;
      for (int32_t i = 0; i < rows && !found; i++) {
         // Tries the middle of the rectangle first and works outwards, in steps of a block from
         // the rectangle's corner.
         const int32_t y = r.top + kBlock * middleOut(rows, i);
         for (int32_t j = 0; j < cols && !found; j++) {
            const int32_t x = r.left + kBlock * middleOut(cols, j);
            if (!qualifies(d, x, y)) {
               continue;
            }
            found = true;
            insertSeed(d, static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                       static_cast<uint16_t>(score));
            // Removes a cross about 300 pixels long and a 64-pixel square around the seed from
            // what is still to be visited, so that the seeds spread over the screen and do not
            // crowd into one area.
            clearAround(work, d, x - 150, y - 16, x + 150, y + 16);
            clearAround(work, d, x - 16, y - 150, x + 16, y + 150);
            clearAround(work, d, x - 32, y - 32, x + 32, y + 32);
         }
      }
   }
}

// Hashes the seeds, keeps those with a unique hash (sorted by hash) and fills the filter.
void buildSeedFilter(VNCBlitDetect *d)
{
   uint32_t n = 0;
   // Slots fill from the front without gaps, so the first x of 0 ends the list.
   while (n < kMaxSeeds && d->seeds[n].x != 0) {
      d->seeds[n].hash = blockHash(d->framePixels, d->frameStride, d->seeds[n].x, d->seeds[n].y);
      n++;
   }
   d->seedCount = n;
   sortSeedsByHash(d);
   uint32_t kept = 0;
   // Walks runs of equal hashes and keeps only runs of length one: hashes 5, 5, 9 leave just 9. A
   // sum shared by several seeds would not say which of them a window belongs to.
   for (uint32_t i = 0; i < n;) {
      uint32_t j = i + 1;
      while (j < n && d->seeds[j].hash == d->seeds[i].hash) {
         j++;
      }
      if (j == i + 1) {
         d->seeds[kept++] = d->seeds[i];
      }
      i = j;
   }
   // Must be set before rebuildFilter, which goes through the first seedCount entries.
   d->seedCount = kept;
   rebuildFilter(d);
   blitscan::filterClear(&d->keyFilter);
   for (uint32_t i = 0; i < kept; i++) {
      blitscan::filterAdd(&d->keyFilter, blitscan::blockKey(d->framePixels, d->frameStride,
                                                            d->seeds[i].x, d->seeds[i].y));
   }
}

// Counts the seeds that the vector explains. One whose source would be off the screen counts as a
// miss, while retired seeds still take part because their positions remain valid.
uint32_t seedMatchCount(const VNCBlitDetect *d, int32_t dx, int32_t dy)
{
   uint32_t n = 0;
   for (uint32_t i = 0; i < d->seedCount; i++) {
      const int32_t x = d->seeds[i].x;
      const int32_t y = d->seeds[i].y;
      if (blockOnScreen(d, x + dx, y + dy) && matchesBack(d, x, y, dx, dy)) {
         n++;
      }
   }
   return n;
}

// With no best result yet this is the first slot; otherwise it is the one best does not point at.
VNCBlitDetectResult *freeSlot(VNCBlitDetect *d)
{
   return d->best == &d->results[0] ? &d->results[1] : &d->results[0];
}

// Measures a vector over the whole changed area and leaves the matching blocks in the free slot.
// That slot becomes the best result only if it passes the limits and beats the present one;
// otherwise the next call overwrites it.
int32_t verify(VNCBlitDetect *d, Candidate *c)
{
   if (c->verdict != kUnverified) {
      return c->verdict;
   }
   VNCBlitDetectResult *slot = freeSlot(d);
   VNCBitmask_Clear(slot->mask);
   slot->dx = c->dx;
   slot->dy = c->dy;
   slot->matched = 0;
   const int32_t dx = c->dx;
   const int32_t dy = c->dy;
   VNCBitmask *work = VNCBitmask_CreateCopy(d->dirtyMask);
   VNCBitmask *differing = VNCBitmask_CreateSimilar(d->dirtyMask);
   int32_t cursor = -1;
   Rect r;
   while (VNCBitmask_DestructiveIterateBoundedR(work, &cursor, 0x7fffffff, &r)) {
      // Cuts the rectangle so that its source stays on the screen. With dx = -40, left is at least
      // 40 and then rounds up to 48; with dx = 40 and a width of 1920, right is at most 1880 and
      // rounds down to 1872.
      int32_t left = dx < 0 ? std::max(r.left, -dx) : r.left;
      int32_t right = dx > 0 ? std::min(r.right, screenW(d) - dx) : r.right;
      int32_t top = dy < 0 ? std::max(r.top, -dy) : r.top;
      int32_t bottom = dy > 0 ? std::min(r.bottom, screenH(d) - dy) : r.bottom;
      // Rounds inwards to whole blocks. Blocks cut by the screen edge are thus never matched,
      // though they still count in dirtyCount.
      left = (left + kBlock - 1) & ~(kBlock - 1);
      top = (top + kBlock - 1) & ~(kBlock - 1);
      right &= ~(kBlock - 1);
      bottom &= ~(kBlock - 1);
      if (right <= left || bottom <= top) {
         continue;
      }
      // The whole rectangle's blocks against the back buffer moved by the vector, row by row
      // in address order; the compare leaves the blocks that differ.
      const int32_t w = right - left;
      const int32_t h = bottom - top;
      VNCBitmask_Clear(differing);
      VNCBitmask_SetXYWH(differing, left, top, w, h);
      VNCBitmask_BlitCompareMasked(
          differing, d->framePixels + static_cast<ptrdiff_t>(top) * d->frameStride + 4 * left,
          d->frameStride,
          d->oldPixels + static_cast<ptrdiff_t>(top + dy) * d->oldStride + 4 * (left + dx),
          d->oldStride, left, top, w, h, 32, true);
      VNCBitmask_SetXYWH(slot->mask, left, top, w, h);
      // The differing mask holds blocks of this rectangle only, so matches found in earlier
      // rectangles stay in the slot.
      VNCBitmask_Subtract(slot->mask, differing);
   }
   VNCBitmask_Destroy(differing);
   VNCBitmask_Destroy(work);
   slot->matched = VNCBitmask_PopCount(slot->mask);
   const uint32_t n = static_cast<uint32_t>(slot->matched);
   // Needs the fixed minimum and an eighth of the changed blocks; half of them makes the vector
   // excellent. With 400 changed blocks, 50 are enough for good and 200 for excellent.
   if (n >= d->minMatchedBlocks && 8 * static_cast<uint64_t>(n) >= d->dirtyCount) {
      // On equal counts the earlier vector stays.
      if (d->best == nullptr || d->best->matched < slot->matched) {
         d->best = slot;
      }
      c->verdict = 2 * static_cast<uint64_t>(n) >= d->dirtyCount ? kExcellent : kGood;
   } else {
      c->verdict = kRejected;
   }
   return c->verdict;
}

// kStop ends the whole scan of the old frame, not just the current rectangle.
enum class Scan { kContinue, kStop };

// A window of the back buffer at (a, b) whose sum is a seed's hash.
Scan propose(VNCBlitDetect *d, uint32_t q, int32_t a, int32_t b)
{
   Seed *seedsEnd = d->seeds + d->seedCount;
   // Finds the seed by its hash. The filter lets some foreign sums through, and those end here.
   Seed *seed = std::lower_bound(d->seeds, seedsEnd, q,
                                 [](const Seed &s, uint32_t h) { return s.hash < h; });
   if (seed == seedsEnd || seed->hash != q) {
      return Scan::kContinue;
   }
   // A seed that keeps matching, as in a repeating pattern, costs time and says little. The sort
   // moves the entries, so the seed pointer is stale afterwards and the function returns at once.
   // seedCount stays as it was.
   if (seed->hits > kRetireHits) {
      seed->hash = 0;
      sortSeedsByHash(d);
      rebuildFilter(d);
      return Scan::kContinue;
   }
   if (d->candidateCount == kMaxCandidates) {
      return Scan::kStop;
   }
   const int32_t dx = a - seed->x;
   const int32_t dy = b - seed->y;
   // A zero vector describes content that stayed in place, which is no blit.
   if (dx == 0 && dy == 0) {
      return Scan::kContinue;
   }
   // Only vectors that were kept are listed; one turned down earlier can be tried again through
   // another seed.
   for (uint32_t i = 0; i < d->candidateCount; i++) {
      if (d->candidates[i].dx == dx && d->candidates[i].dy == dy) {
         return Scan::kContinue;
      }
   }
   if (!blockOnScreen(d, a, b)) {
      NOT_REACHED();
   }
   bump(gSeedChecks);
   // Equal sums do not prove equal pixels, since the same pixels in another order add up alike.
   if (!blocksEqual(d->framePixels, d->frameStride, seed->x, seed->y, d->oldPixels, d->oldStride, a,
                    b)) {
      return Scan::kContinue;
   }
   bump(gSeedMatches);
   seed->hits++;

   // The neighbourhood of the seed must agree with the vector.
   const int32_t x0 = (std::max(seed->x - 32, 0)) & ~(kBlock - 1);
   // The area is up to 64 x 64 pixels on the block grid and contains the seed: a seed at x = 100
   // gives 68, rounded down to 64, so columns 64 to 127 are compared.
   const int32_t y0 = (std::max(seed->y - 32, 0)) & ~(kBlock - 1);
   const int32_t x1 = std::min(screenW(d), x0 + 64);
   const int32_t y1 = std::min(screenH(d), y0 + 64);
   uint32_t k = 0;
   uint32_t t = 0;
   for (int32_t y = y0; y < y1; y += kBlock) {
      for (int32_t x = x0; x < x1; x += kBlock) {
         // One-coloured blocks are left out, because plain background agrees with almost any
         // vector and would drown the real evidence.
         if (!blockOnScreen(d, x, y) || !blockOnScreen(d, x + dx, y + dy) ||
             blockSolid(d->framePixels, d->frameStride, x, y)) {
            continue;
         }
         if (matchesBack(d, x, y, dx, dy)) {
            k++;
         } else {
            t++;
         }
      }
   }
   // Matches must be more than twice the misses: 7 against 3 passes, 6 against 3 does not, and
   // neither does an area with nothing to compare.
   if (!(2 * t < k)) {
      return Scan::kContinue;
   }

   Candidate c = {dx, dy, static_cast<uint16_t>(seedMatchCount(d, dx, dy)), kUnverified};
   bump(gCandidatesMade);
   // With 40 seeds, fewer than 5 matches drop the vector, 5 to 10 keep it for finalChoice, and 11
   // or more have it verified right away. Below 8 seeds this limit is 0 and drops nothing.
   if (c.seedMatches < d->seedCount / 8) {
      return Scan::kContinue;
   }
   if (c.seedMatches > d->seedCount / 4) {
      const int32_t verdict = verify(d, &c);
      if (verdict == kRejected) {
         return Scan::kContinue;
      }
      // The result is already held in best, so the candidate need not be stored before stopping.
      if (verdict == kExcellent) {
         return Scan::kStop;
      }
   }
   // Stored together with its verdict, so finalChoice does not measure an already verified vector
   // again.
   d->candidates[d->candidateCount++] = c;
   return d->candidateCount == kMaxCandidates ? Scan::kStop : Scan::kContinue;
}

// One rectangle of the back buffer: every 16 x 16 window not touching the rectangle's first
// row or column whose sum may be a seed's is proposed, row by row from the left. A window whose
// key no seed has differs from every seed; its proposal could only retire a spent seed, which
// proposes nothing either way, so it is skipped.
Scan scanRect(VNCBlitDetect *d, const Rect &r)
{
   const int32_t w = r.right - r.left;
   const int32_t h = r.bottom - r.top;
   blitscan::Row *row = &d->scanRow;
   blitscan::start(row);
   for (int32_t k = 0; k < h; k++) {
      const uint32_t *px = row32(d->oldPixels, d->oldStride, r.left, r.top + k);
      if (k + kPrefetchRows < h) {
         // Rows of a narrow rectangle are too short for the hardware to stream them.
         const uint8_t *ahead = reinterpret_cast<const uint8_t *>(px) +
                                static_cast<ptrdiff_t>(kPrefetchRows) * d->oldStride;
         for (int32_t at = 0; at < 4 * w; at += 64) {
            _mm_prefetch(reinterpret_cast<const char *>(ahead + at), _MM_HINT_T0);
         }
      }
      // The row that leaves the 16-row window as row k enters. There is none for the first 16
      // rows, so the first windows looked at end at row 16 and cover rows 1 to 16.
      const uint32_t *above =
          k >= kBlock ? row32(d->oldPixels, d->oldStride, r.left, r.top + k - kBlock) : nullptr;
      blitscan::step(row, px, above, w, &d->keyFilter);
      if (above == nullptr) {
         continue;
      }
      for (int32_t i = 0; i < blitscan::kMaxWidth / 64; i++) {
         // Visits the set bits from the lowest up; bits & (bits - 1) clears the one just handled.
         for (uint64_t bits = row->marked[i]; bits != 0; bits &= bits - 1) {
            // The last column of the window: bit 5 of word 1 gives 69, a window over columns 54 to
            // 69. This is why 15 is taken off both coordinates below.
            const int32_t l = 64 * i + __builtin_ctzll(bits);
            const uint32_t q = blitscan::windowSum(row, l);
            // The zero test is needed on its own: another hash with a zero half sets bit 0, and a
            // sum of 0 would then find a retired seed.
            if (!testFilterBit(d, q & 0xffff) || q == 0 || !testFilterBit(d, q >> 16)) {
               continue;
            }
            bump(gFilterHits);
            if (propose(d, q, r.left + l - 15, r.top + k - 15) == Scan::kStop) {
               return Scan::kStop;
            }
         }
      }
   }
   return Scan::kContinue;
}

// Takes the changed area in batches of rectangles until none is left, or until a rectangle's scan
// asks to stop.
void scanOldFrame(VNCBlitDetect *d)
{
   VNCBitmask *work = VNCBitmask_CreateCopy(d->dirtyMask);
   for (;;) {
      int32_t cursor = -1;
      Rect *rects = nullptr;
      int32_t count = 0;
      VNCRectQueue_RectsFromBitmask(d->rectQueue, work, &cursor, kBlock, 0x7fffffff, &rects,
                                    1000.0f, 1.0f, &count);
      if (count <= 0) {
         break;
      }
      // The queue's array is refilled on the next round: work on a copy.
      Rect batch[VNCRECTQUEUE_MAX_RECTS];
      std::copy(rects, rects + count, batch);
      for (int32_t i = 0; i < count; i++) {
         // Without this the next round would be handed the same rectangles again and the loop
         // would not end.
         VNCBitmask_ClearRectangle(work, &batch[i]);
      }
      for (int32_t i = 0; i < count; i++) {
         Rect r = batch[i];
         // One block more to the left and above, because sources may start off the block grid and
         // scanRect skips windows that touch its first row or column.
         r.left = std::max(r.left - kBlock, 0);
         r.top = std::max(r.top - kBlock, 0);
         const int32_t w = r.right - r.left;
         // The row state of the scan is made for a limited width, so a wider rectangle must not
         // reach it.
         if (w > kScanMaxWidth || w < 0) {
            Warning("VNCBLIT: bogus width %d\n", w);
            continue;
         }
         if (w < 2 * kBlock || r.bottom - r.top < 2 * kBlock) {
            continue;
         }
         if (scanRect(d, r) == Scan::kStop) {
            VNCBitmask_Destroy(work);
            return;
         }
      }
   }
   VNCBitmask_Destroy(work);
}

// Runs only when the scan left candidates and no result covers half the changed blocks yet. The
// vectors with the most matching seeds go first; unless one proves excellent, all are tried and
// best ends up with the largest match.
void finalChoice(VNCBlitDetect *d)
{
   if (d->candidateCount == 0 ||
       (d->best != nullptr && 2 * static_cast<uint64_t>(d->best->matched) >= d->dirtyCount)) {
      return;
   }
   std::stable_sort(
       d->candidates, d->candidates + d->candidateCount,
       [](const Candidate &a, const Candidate &b) { return a.seedMatches > b.seedMatches; });
   for (uint32_t i = 0; i < d->candidateCount; i++) {
      if (verify(d, &d->candidates[i]) == kExcellent) {
         return;
      }
   }
}

void runSearch(VNCBlitDetect *d)
{
   // Picking seeds destroys the mask it walks, and dirtyMask is still needed by the scan, by
   // verify and by the later copy of the frame.
   VNCBitmask *work = VNCBitmask_CreateCopy(d->dirtyMask);
   selectSeeds(d, work);
   VNCBitmask_Destroy(work);
   buildSeedFilter(d);
   if (d->seedCount > 0) {
      scanOldFrame(d);
   }
   finalChoice(d);
}

// Taking the counters resets them. They are shared by all detectors in the process, so a line can
// include the work of another one.
void logStatistics(VNCBlitDetect *d, double seconds)
{
   const double coverage =
       d->best != nullptr ? 100.0 * d->best->matched / static_cast<double>(d->dirtyCount) : 0.0;
   const uint32_t filterHits = take(gFilterHits);
   const uint32_t seedChecks = take(gSeedChecks);
   const uint32_t seedMatches = take(gSeedMatches);
   const uint32_t candidates = take(gCandidatesMade);
   Warning("VNCBLIT: bloomHits:%-4d MCUChecks:%-4d NRChecks:%-3d candidates:%-2d dirtyMCUs:%-5d "
           "coverage%%:%-5.1f msec:%.1f msecAvg:%.1f frame:%-4d (%4d,%4d)\n",
           static_cast<int>(filterHits), static_cast<int>(seedChecks),
           static_cast<int>(seedMatches), static_cast<int>(candidates),
           static_cast<int>(d->dirtyCount), coverage, seconds * 1000.0,
           d->searchTimeAverage * 1000.0, static_cast<int>(d->frameCount), 0, 0);
}

double nowSeconds()
{
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

// The own back buffer, made (blank, every block changed) when a search needs it.
void ownBackBuffer(VNCBlitDetect *d)
{
   if (d->backBuffer != nullptr) {
      return;
   }
   d->backBuffer = static_cast<uint8_t *>(UtilSafeCalloc0(1, std::max<size_t>(d->backSize, 1)));
   // The blank buffer matches nothing on the screen, so every block is marked for the next copy,
   // and state 0 keeps a search from running against it.
   VNCBitmask_Set(d->dirtyMask);
   d->state = 0;
}

// The caller holds the previous frame: the own copy goes (a later search on it primes again).
void dropBackBuffer(VNCBlitDetect *d)
{
   free(d->backBuffer);
   d->backBuffer = nullptr;
}

double beginCall(VNCBlitDetect *d, const uint8_t *pixels, int32_t stride,
                 VNCBlitDetectResult **result)
{
   d->frameCount++;
   d->framePixels = pixels;
   d->frameStride = stride;
   d->candidateCount = 0;
   // Picking seeds depends on zeroed slots: a score of 0 lets the first rectangles in, and an x of
   // 0 ends the list.
   memset(d->seeds, 0, sizeof d->seeds);
   d->seedCount = 0;
   d->best = nullptr;
   d->dirtyCount = 0;
   *result = nullptr;
   return nowSeconds();
}

// The budget's decision, the first call after a refusal only priming, then the search of the
// frame against old (none when null).
void searchIfDue(VNCBlitDetect *d, double now, const uint8_t *old, int32_t oldStride)
{
   // After a refusal Search no longer updates the back buffer. It goes stale while dirtyMask goes
   // on collecting what changed, hence state 0 and a priming call before the next search.
   if (!VNCEncodeManager_TryBlitSearch(static_cast<int8_t>(d->searchPolicy), d->videoFlag, now)) {
      d->state = 0;
      return;
   }
   if (d->state == 0) {
      d->state = 1;
      return;
   }
   d->dirtyCount = VNCBitmask_PopCount(d->dirtyMask);
   // Too small a change is not worth a search. The budget is not charged either, as the search is
   // noted only after this test.
   if (old == nullptr || d->dirtyCount < d->minDirtyBlocks) {
      return;
   }
   VNCEncodeManager_NoteBlitSearch(now);
   d->oldPixels = old;
   d->oldStride = oldStride;
   runSearch(d);
   if (d->timing) {
      const double seconds = nowSeconds() - now;
      logStatistics(d, seconds);
      // A running average with weights 0.98 and 1 - 0.98 as a double computes it. It starts at 0,
      // so a first search of 10 ms yields 0.2 ms. The log line above still shows the value before
      // this search.
      d->searchTimeAverage = 0.98 * d->searchTimeAverage + 0.020000000000000018 * seconds;
   }
}

VNCBlitDetect *endCall(VNCBlitDetect *d, double now, VNCBlitDetectResult **result)
{
   if (d->best != nullptr) {
      VNCEncodeManager_NoteBlitSuccess(now);
   }
   *result = d->best;
   // The frames belong to the caller and are forgotten here. best and the seeds stay, since
   // Overlay draws them after the call.
   d->framePixels = nullptr;
   d->frameStride = 0;
   d->oldPixels = nullptr;
   d->oldStride = 0;
   return d;
}

} // namespace

// The caller owns the detector and releases it with VNCBlitDetect_Destroy. The back buffer is not
// allocated here but by the first Search or Reset.
VNCBlitDetect *VNCBlitDetect_Create(uint32_t width, uint32_t height, int32_t searchPolicy,
                                    uint8_t videoFlag, uint8_t timing)
{
   auto *d = static_cast<VNCBlitDetect *>(UtilSafeCalloc0(1, sizeof(VNCBlitDetect)));
   d->width = width;
   d->height = height;
   d->backStride = static_cast<int32_t>(4 * width);
   // The height is rounded up to whole blocks: 1920 x 1080 takes 4 * 1920 * 1088 = 8355840 bytes.
   d->backSize = static_cast<size_t>(4) * width * ((height + 15) & ~15u);
   d->dirtyMask = VNCBitmask_Create(width, height, kBlock);
   // Until the first search primes the back buffer, none of it holds the screen.
   VNCBitmask_Set(d->dirtyMask);
   d->rectQueue = VNCRectQueue_Create(kScanSide);
   for (VNCBlitDetectResult &r : d->results) {
      r.mask = VNCBitmask_CreateSimilar(d->dirtyMask);
   }
   d->searchPolicy = searchPolicy;
   d->videoFlag = videoFlag;
   d->timing = timing;
   d->minDirtyBlocks = 30;
   d->minMatchedBlocks = 20;
   return d;
}

// Null is accepted. Results handed out by a search point into the detector and end with it.
void VNCBlitDetect_Destroy(VNCBlitDetect *detector)
{
   if (detector == nullptr) {
      return;
   }
   for (VNCBlitDetectResult &r : detector->results) {
      VNCBitmask_Destroy(r.mask);
   }
   VNCRectQueue_Destroy(detector->rectQueue);
   VNCBitmask_Destroy(detector->dirtyMask);
   free(detector->backBuffer);
   free(detector);
}

void VNCBlitDetect_SetMinBlitThresholds(VNCBlitDetect *detector, uint32_t minMatchedBlocks,
                                        uint32_t minDirtyBlocks)
{
   detector->minMatchedBlocks = minMatchedBlocks;
   detector->minDirtyBlocks = minDirtyBlocks;
}

// Adds to what is already marked, so several updates can be collected before one search.
void VNCBlitDetect_SetDirty(VNCBlitDetect *detector, const VNCBitmask *mask)
{
   VNCBitmask_Union(detector->dirtyMask, mask);
}

VNCBlitDetect *VNCBlitDetect_Search(VNCBlitDetect *detector, const uint8_t *pixels, int32_t stride,
                                    VNCBlitDetectResult **result, bool keepBackBuffer)
{
   VNCBlitDetect *d = detector;
   // Has to come before the search decision, because making a new buffer sets the state back to
   // priming.
   ownBackBuffer(d);
   const double now = beginCall(d, pixels, stride, result);
   searchIfDue(d, now, d->backBuffer, d->backStride);
   // Only after the search, which still needs the old pixels and the dirty mask. The results keep
   // their own masks and are not touched. With keepBackBuffer the caller has to call
   // VNCBlitDetect_Reset itself, or the changes go on piling up.
   if (d->state != 0 && !keepBackBuffer) {
      VNCBlitDetect_Reset(d, pixels, stride);
   }
   return endCall(d, now, result);
}

// Searches against a previous frame supplied by the caller, so no copy is kept. The result stays
// valid only until the detector's next search or its destruction.
VNCBlitDetect *VNCBlitDetect_SearchPrevious(VNCBlitDetect *detector, const uint8_t *pixels,
                                            int32_t stride, const uint8_t *previous,
                                            int32_t previousStride, VNCBlitDetectResult **result)
{
   VNCBlitDetect *d = detector;
   dropBackBuffer(d);
   const double now = beginCall(d, pixels, stride, result);
   searchIfDue(d, now, previous, previousStride);
   // Cleared even when no search ran, because the next call brings its own previous frame and
   // needs only the changes made after this one.
   VNCBitmask_Clear(d->dirtyMask);
   return endCall(d, now, result);
}

void VNCBlitDetect_Reset(VNCBlitDetect *detector, const uint8_t *pixels, int32_t stride)
{
   // If the buffer is created here, every block is marked, so the copy below takes the whole
   // frame.
   ownBackBuffer(detector);
   VNCBitmask_BlitCopyFullscreenMasked(detector->dirtyMask, detector->backBuffer,
                                       detector->backStride, pixels, stride);
   VNCBitmask_Clear(detector->dirtyMask);
}

void VNCBlitDetect_FindSolidRegions(const VNCBitmask *mask, uint32_t width, uint32_t height,
                                    VNCBitmask *solidMask, const uint8_t *pixels, int32_t stride)
{
   // Blocks in mask lose their old mark first and get it back only if they are solid now; those
   // outside keep theirs.
   VNCBitmask_Subtract(solidMask, mask);
   int32_t cursor = -1;
   int32_t col;
   int32_t row;
   int32_t n;
   while (VNCBitmask_IterateBlockIndexSpan(mask, &cursor, &col, &row, &n)) {
      // A block row cut by the bottom edge is never solid: at height 1080, row 67 would cover 1072
      // to 1087.
      if (static_cast<int64_t>(row + 1) * kBlock > height) {
         continue;
      }
      // Only the last block of a span can reach past the right edge, so dropping one is enough.
      if (static_cast<int64_t>(col + n) * kBlock > width) {
         n--;
      }
      for (int32_t c = col; c < col + n; c++) {
         if (blockSolid(pixels, stride, c * kBlock, row * kBlock)) {
            VNCBitmask_SetBlock(solidMask, static_cast<uint32_t>(c), static_cast<uint32_t>(row));
         }
      }
   }
}

// Draws the back buffer's pixels for rect, tinting the blocks of the last result and the seeds of
// the last search. Without an own back buffer, as after SearchPrevious, it leaves the output
// alone.
void VNCBlitDetect_Overlay(const VNCBlitDetect *detector, const Rect *rect, uint8_t *buffer,
                           int32_t bufferStride)
{
   const VNCBlitDetect *d = detector;
   if (d->backBuffer == nullptr) {
      return;
   }
   Rect r = *rect;
   r.left = std::max(r.left, 0);
   r.top = std::max(r.top, 0);
   r.right = std::min(r.right, screenW(d));
   r.bottom = std::min(r.bottom, screenH(d));
   for (int32_t y = r.top; y < r.bottom; y++) {
      // Offset by the unclipped rect, so that out can be indexed with screen columns even when the
      // rectangle starts outside the screen.
      auto *out = reinterpret_cast<uint32_t *>(buffer + static_cast<ptrdiff_t>(y - rect->top) *
                                                            bufferStride) -
                  rect->left;
      const uint32_t *in = row32(d->backBuffer, d->backStride, 0, y);
      for (int32_t x = r.left; x < r.right; x++) {
         uint32_t p = in[x];
         if (d->best != nullptr && VNCBitmask_TestBlockAtPixel(d->best->mask, x, y)) {
            p = (p & 0xff00ffffu) | 0x00ff0000u; // red channel full
         }
         for (uint32_t i = 0; i < d->seedCount; i++) {
            const int32_t sx = d->seeds[i].x;
            const int32_t sy = d->seeds[i].y;
            if (x >= sx && x < sx + kBlock && y >= sy && y < sy + kBlock) {
               p = (p & 0xffff00ffu) | 0x0000ff00u; // green channel full
            }
         }
         out[x] = p;
      }
   }
}
