// Inside the Flarn codec encoder: the slice context and the steps its files share.
//
// vncFlarnEncode.cpp      context, frame driver, plane synchronisation, command writer, rate
// control vncFlarnEncodeMode.cpp  per-block mode decision and chroma-mode choice
// vncFlarnEncodeBand.cpp  the band of block rows of a slice that keeps one plane set
// vncFlarnEncodeReuse.cpp blit, skip-one and block-cache commands, block hashes
// vncFlarnEncodeMotion.cpp motion search
// vncFlarnEncodeColour.cpp colour transform and watermark; vncFlarnEncodeSolid.cpp solid blocks
// vncFlarnEncodeQuant.cpp quantisation information sent at the start of a context's stream
//
// Every state update that the decoder mirrors (command and small lists, codes, caches, palette,
// reconstructions) goes through the codec's shared implementation in lib/flarnCodec.
#pragma once

#include "vncFlarnEncode.h"
#include "vncFlarnEncodeShared.h"
#include "vncFlarnTextMap.h"

#include "flarnBitWriter.h"
#include "flarnDct.h"
#include "flarnMtfList.h"
#include "flarnOpcodes.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace flarnenc {

constexpr uint32_t kBlockBytes = 768;
constexpr uint32_t kStagingBytes = 4096;
constexpr uint32_t kMaxCandidateMotions = 4;
constexpr uint32_t kCommandHistory = 64;
constexpr int32_t kBitErrorLimit = 30000;
constexpr uint32_t kQpSlots = 9; // QP 0..8, 0 unused

struct Motion {
   int16_t x = 0;
   int16_t y = 0;
   bool operator==(const Motion &o) const { return x == o.x && y == o.y; }
   uint32_t packed() const
   {
      return uint32_t{static_cast<uint16_t>(y)} << 16 | static_cast<uint16_t>(x);
   }
};

// One tool's offer for the mode decision; cost = distortion + lambda x rate.
struct Candidate {
   int32_t distortion = INT_MAX;
   int32_t rate = 0;
   uint32_t word = 0;
};

struct BlitRecord {
   bool exact = false;
   uint8_t level = 8;
   uint8_t mad = 255;
   int32_t sad = INT_MAX;
   int32_t candidate = 0;
   int32_t dx = 0;
   int32_t dy = 0;
};

struct CacheRecord {
   int32_t index = -1;
   int32_t cchPosition = 0;
   int32_t level = 8;
   int32_t sad = 0;
   int32_t chroma = 0;
   uint8_t mad = 0;
   bool inPlace = false; // the current block already holds the entry's pixels
};

struct SolidRecord {
   int32_t delta[3] = {};
   int32_t colour[3] = {};
};

// What the stream's quantisation information set, per QP 0..8 (QP 0 unused), and the switches
// of the stream that the DCT tools depend on.
struct QuantState {
   int32_t deadZone[kQpSlots] = {};
   int32_t keptIntraStrength[kQpSlots] = {};
   int32_t keptInterStrength[kQpSlots] = {};
   int32_t loopIntra[kQpSlots] = {}; // in force
   int32_t loopInter[kQpSlots] = {};
   int32_t mmapIntraShift[kQpSlots][2] = {};
   int32_t residualShift[kQpSlots][2] = {};
   int32_t solidShift[kQpSlots][2] = {};
   // Decoder dequantiser steps and forward multipliers, by flarn::DequantKind, index 8u + v.
   uint16_t dequant[kQpSlots][4][64] = {};
   int32_t multiplier[kQpSlots][4][64] = {};
   bool loopFilterOn = true;
   bool subsamplingOn = false;
};

// The MMAP coder's stream state (mirrored by the decoder) and its learned rate tables.
struct MmapState {
   flarn::FlarnMtfList<8> masks;
   uint32_t intraRun = 0;
   uint32_t intraLevel = 0;
   uint32_t interRun = 0; // also MMAP_BOOST's
   uint32_t interLevel = 0;
   double intraRate[16] = {};
   double interRate[16] = {};
};

// Per-cell pixel sums of one ICH gather; a bit per cell marks the cells touched, in increasing
// order, so that only they are visited and cleared.
struct IchCellSums {
   static constexpr uint32_t kWords = (flarn::FlarnPalette::kCells + 63) / 64;
   uint16_t sum[flarn::FlarnPalette::kCells][3] = {};
   uint16_t count[flarn::FlarnPalette::kCells] = {};
   uint64_t touched[kWords] = {};
};

// The ICH coder's stream state and learned rate tables; the palette is the slice index's.
struct IchState {
   IchCellSums sums;
   flarn::FlarnPalette *palette = nullptr;
   uint32_t intraRun = 0;
   uint32_t interRun = 0;
   uint32_t interIndex = 0;
   IchRateTable intra;
   IchRateTable inter;
};

// The DCT coder's stream state (mirrored by the decoder) and its estimators.
struct DctState {
   DctEstimators estimators;
   std::unique_ptr<flarn::CbpList> intraCbps = std::make_unique<flarn::CbpList>();
   std::unique_ptr<flarn::CbpList> interCbps = std::make_unique<flarn::CbpList>();
   flarn::DcRecord intraDc[3];
   flarn::DcRecord interDc[3];
   flarn::FlarnMtfList<5, 1> intraModes;
   uint32_t lastIntraMode = 0;
   uint32_t lastIntraCbp = 0;
   uint32_t lastInterCbp = 0; // also DCT_BOOST's
   int32_t qpOffset = 0;      // in force, shared by the DCT commands
   uint32_t intraBlocks = 0;
};

// The boost coders' stream state: DELTA's own mask list and adaptive states (MMAP_BOOST uses the
// MMAP inter states).
struct DeltaState {
   flarn::FlarnMtfList<8> masks;
   uint32_t run = 0;
   uint32_t level = 0;
};

struct HistoryEntry {
   uint32_t word = 0;
   uint32_t bitPosition = 0;
};

// The band of a slice that codes into its reference set in place: a ring of kBandSlots block rows
// with the plane sets' stride and plane distance, below kBandGuardRows pixel rows that stand for
// the bottom of the row above while the ring's first slot is coded (the intra predictions read a
// row above a block, the loop filter reads two and writes one).
constexpr uint32_t kBandSlots = 8;
constexpr uint32_t kBandGuardRows = 2;

struct Band {
   uint8_t *mapping = nullptr;
   size_t mappingBytes = 0;
   uint8_t *slots = nullptr;         // plane 0 of the first slot's first pixel row
   int32_t slotRow[kBandSlots] = {}; // the slice block row a slot holds, -1 for none
   int32_t row = -1;                 // the row being coded, -1 outside the coding pass
   bool guardHeld = false;           // the guard holds the bottom of row - 1
   bool prePass = false;             // rows are filled on demand for the text map
   int32_t filledRow = -1;           // the row the pre-pass filled last
};

} // namespace flarnenc

struct VNCFlarnEncode {
   // Identity.
   uint32_t sliceIndex = 0;
   uint32_t sliceCount = 0;
   VNCRegionEncoderConfig config{};

   // Frame state.
   bool sharedCacheMode = false;
   bool singleCacheWhenOneSlice = false;
   bool usesL1Cache = false;
   bool keyedCache = false; // the cache keeps no pixels of exact entries
   bool videoMode = false;
   bool bgrColourSpace = false;
   VNCFlarnEncodeFrameParams *frame = nullptr;
   VNCFlarnEncodeRegionState *region = nullptr;
   int32_t protocolVersion = 0;
   uint64_t negotiatedFlags = 0;

   // Quantiser state.
   int32_t qp = 0;
   int32_t controllerQp = 0;
   int32_t signalledQp = 0;
   int32_t lambda = 0;
   int32_t bytesThisFrame = 0;

   // Planes and position. With one plane set (oneSet) curPlanes is null: the dirty pass codes
   // through the band and commits its rows into refPlanes, the boost pass codes there in place,
   // and a reference above refTop (a region pixel row) no longer holds the previous frame.
   uint8_t *curPlanes = nullptr;
   uint8_t *refPlanes = nullptr;
   flarnenc::Band band;
   int32_t refTop = 0;
   bool oneSet() const { return band.mapping != nullptr; }
   int32_t lastCodedIndex = 0;
   uint32_t blockIndex = 0;
   uint32_t blockX = 0;
   uint32_t blockY = 0;
   uint8_t *curBlock = nullptr;
   uint8_t *refBlock = nullptr;
   alignas(16) uint8_t blockBuffer[flarnenc::kBlockBytes] = {};

   // Geometry.
   int32_t planeStride = 0;
   int32_t planeDistance = 0;
   uint32_t widthPx = 0;
   uint32_t heightPx = 0;
   uint32_t blockCols = 0;
   uint32_t blockRows = 0;
   uint32_t firstBlockRow = 0;
   uint32_t regionBlockRows = 0;

   // Block hashes of the slice's blocks and the use counts of their low 16 bits.
   uint64_t *blockHashes = nullptr;
   std::vector<uint16_t> hashUseCounts;

   // Block masks.
   VNCBitmask *dirtyMask = nullptr; // the frame's, borrowed
   VNCBitmask *syncMask = nullptr;
   VNCBitmask *changedMask = nullptr;
   VNCBitmask *filteredMask = nullptr;
   VNCBitmask *cachedMask = nullptr;
   VNCBitmask *fastChangeMask = nullptr;
   VNCBitmask *videoMask = nullptr; // slice of the region's
   int32_t changedCount = 0;
   uint32_t dirtyCount = 0;
   uint32_t skipOneCount = 0;
   bool updateTextMap = false;

   // Per-slice maps.
   VNCBitmask *boostMask = nullptr; // slice of the region's
   VNCPriorityMap *priorityMap = nullptr;
   double nextBoostTime = 0;
   VNCByteMap *qualityMap = nullptr;
   VNCProbabilityMap *changeProbability = nullptr;
   VNCProbabilityMap *textProbability = nullptr;
   VNCFlarnTextMap *textMap = nullptr;
   VNCBitmask *textMask = nullptr; // the text map's

   int32_t minQp = 0;
   int32_t maxQp = 0;
   int32_t videoQpFloor = 0;
   int32_t lambdaByQp[flarnenc::kQpSlots] = {};
   flarnenc::QuantState quant;
   flarnenc::MmapState mmap;
   flarnenc::IchState ich;
   flarnenc::DctState dct;
   flarnenc::DeltaState delta;
   float runningQp = 0;

   bool quantInfoSent = false;
   bool boostPending = false;
   bool backCopyActive = false;
   bool lastBlitCacheable = false;

   // The block's candidate state shared with the tools.
   uint64_t blockHash = 0;
   flarnenc::BlitRecord blit;
   flarnenc::CacheRecord cacheHit;
   flarnenc::SolidRecord solid;
   int32_t lastSolidColour[3] = {};

   // Output.
   uint8_t staging[flarnenc::kStagingBytes] = {};
   std::optional<flarn::FlarnBitWriter> bits;
   int32_t bitError = 0;
   int32_t targetBitsPerBlock = 0;
   int32_t blockStartBits = 0;
   flarn::CommandList commandList;
   flarn::FlarnMtfList<16> skipRunList;
   flarn::FlarnMtfList<16> toggleSelectors;
   bool ichEnabled = false;
   bool skipOneEnabled = false;

   VNCEncodeBuf *output = nullptr;
   uint32_t outputStartLength = 0;
   int32_t candidateMotionCount = 0;
   int16_t candidateMotionX[flarnenc::kMaxCandidateMotions] = {};
   int16_t candidateMotionY[flarnenc::kMaxCandidateMotions] = {};
   int32_t blitUses[flarnenc::kMaxCandidateMotions] = {};
   VNCFlarnCache *cache = nullptr;
   int32_t lastCacheIndex = -1;
   uint32_t interCount = 0;
   uint32_t intraCount = 0;
   uint32_t solidCount = 0;
   uint32_t cacheCount = 0;
   uint32_t blitCount = 0;
   flarnenc::Motion lastMotion;
   flarnenc::Motion prevMotion;
   flarnenc::Motion prevPrevMotion;
   // One vector per block, with a zero guard row above and below and a zero entry before the
   // first and after the last block; blockMotions points at the first block's entry.
   std::vector<flarnenc::Motion> motionStorage;
   flarnenc::Motion *blockMotions = nullptr;
   // The stream's motion vector shared by the inter commands (DCT, ICH, MMAP).
   flarnenc::Motion lastBlockMotion;

   // Per-block attributes.
   int32_t repeatCount = 0;
   bool videoBlock = false;
   bool textBlock = false;
   bool smoothBlock = false;
   bool fullChroma = false;
   uint16_t blockMetrics = 0;
   int32_t blockRange = 0;
   int32_t planeDeviation[3] = {};
   int32_t totalDeviation = 0;

   // Diagnostics.
   uint32_t commandCount = 0;
   flarnenc::HistoryEntry commandHistory[flarnenc::kCommandHistory];
};

// Frame driver and command writer (vncFlarnEncode.cpp).
// One log line prefixed "FLARNENC <id>.<screen>.<slice> RegEnc-Flarn: ".
void VNCFlarnEncodeLog(const VNCFlarnEncode *ctx, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void VNCFlarnEncodeBeginSlice(VNCFlarnEncode *ctx);
void VNCFlarnEncodeWriteCommand(VNCFlarnEncode *ctx, uint32_t word);
void VNCFlarnEncodeEmitSkipRun(VNCFlarnEncode *ctx);
void VNCFlarnEncodeEmitSetQP(VNCFlarnEncode *ctx);
void VNCFlarnEncodeEmitEndOfSlice(VNCFlarnEncode *ctx);
void VNCFlarnEncodeSyncChangedBlocks(VNCFlarnEncode *ctx);
// The rate controller's step before a block (a no-op with minQp = maxQp) and the bit error after.
void VNCFlarnEncodeRateControl(VNCFlarnEncode *ctx);
void VNCFlarnEncodeUpdateBitError(VNCFlarnEncode *ctx);
// Positions the block pointers at (x, y) of the slice.
void VNCFlarnEncodeSetPosition(VNCFlarnEncode *ctx, uint32_t x, uint32_t y);
// The bits written to the current stream so far.
int32_t VNCFlarnEncodeBitsWritten(const VNCFlarnEncode *ctx);
// Byte offset of block (x, y) of the slice in a plane set.
inline ptrdiff_t VNCFlarnEncodeBlockOffset(const VNCFlarnEncode *ctx, uint32_t x, uint32_t y)
{
   return static_cast<ptrdiff_t>(y) * 16 * ctx->planeStride + static_cast<ptrdiff_t>(x) * 16;
}
// Copies a 16x16 block of three planes between two plane sets of the context's geometry (nothing
// when both are the same block).
void VNCFlarnEncodeCopyBlock(const VNCFlarnEncode *ctx, const uint8_t *from, uint8_t *to);
// SAD and maximum absolute difference of the block buffer against a block of the plane sets.
void VNCFlarnEncodeMeasure(const VNCFlarnEncode *ctx, const uint8_t *block, int32_t *sad,
                           uint8_t *mad);
// The block buffer's 16 rows of the three planes are filled from a block of the plane sets.
void VNCFlarnEncodeLoadBlock(VNCFlarnEncode *ctx, const uint8_t *block);

// Mode decision (vncFlarnEncodeMode.cpp).
void VNCFlarnEncodeGatherMode(VNCFlarnEncode *ctx, uint32_t x, uint32_t y, uint32_t count);
void VNCFlarnEncodeChooseChromaMode(VNCFlarnEncode *ctx, int32_t *mode);
// Whether the block buffer's chroma is too detailed to subsample (the mode decision's first test).
bool VNCFlarnEncodeChromaTooDetailed(const VNCFlarnEncode *ctx);
int32_t VNCFlarnApproxSubsampleCost(const uint8_t *block, int32_t stride, int32_t planeDistance);

// Reuse commands and hashes (vncFlarnEncodeReuse.cpp).
// Hashes the blocks of a dirty span that lie outside the video mask.
void VNCFlarnEncodeHashSpan(VNCFlarnEncode *ctx, uint32_t column, uint32_t row, uint32_t count);
// Hashes the blocks of the video mask that the text mask holds (before it leaves them out of the
// video mask): with the spans they complete the hashes of the dirty blocks outside the final one.
void VNCFlarnEncodeHashTextInVideo(VNCFlarnEncode *ctx);
// Replaces the stored hash of the slice's block index with hash, keeping the use counts.
void VNCFlarnEncodeSetBlockHash(VNCFlarnEncode *ctx, uint32_t index, uint64_t hash);
bool VNCFlarnEncodeGatherCached(VNCFlarnEncode *ctx, flarnenc::CacheRecord *record,
                                flarnenc::Candidate *candidate);
void VNCFlarnEncodeEmitCacheReplay(VNCFlarnEncode *ctx, const flarnenc::CacheRecord *record,
                                   uint32_t word);
void VNCFlarnEncodeEmitCacheLink(VNCFlarnEncode *ctx, int32_t index);
bool VNCFlarnEncodeBoostFromCache(VNCFlarnEncode *ctx, flarnenc::CacheRecord *record);
void VNCFlarnEncodeStartCacheBackCopy(VNCFlarnEncode *ctx);
void VNCFlarnEncodeFinishCacheBackCopy(VNCFlarnEncode *ctx);
// The best blit among the first `vectors` candidate motion vectors (all by default).
bool VNCFlarnEncodeGatherBlit(VNCFlarnEncode *ctx, bool cacheHit, flarnenc::BlitRecord *record,
                              flarnenc::Candidate *candidate, int32_t vectors = INT32_MAX);
void VNCFlarnEncodeEmitBlit(VNCFlarnEncode *ctx, const flarnenc::BlitRecord *record, uint32_t word);
// The skip test; sad receives the running sum (INT_MAX when it gave up early).
bool VNCFlarnEncodeGatherSkipOne(VNCFlarnEncode *ctx, flarnenc::Candidate *candidate, int32_t *sad);
// SKIP_ONE always carries decoded1: the decoder copies what it shows into the block, whatever its
// current planes hold (they may lag by frames that brought it no payload).
void VNCFlarnEncodeEmitSkipOne(VNCFlarnEncode *ctx);

// Motion search (vncFlarnEncodeMotion.cpp).
void VNCFlarnEncodeInitME(VNCFlarnEncode *ctx);
void VNCFlarnEncodeMotionSearch(VNCFlarnEncode *ctx, const flarnenc::BlitRecord *blit, int32_t *mvX,
                                int32_t *mvY, int32_t *sad);

// Colour transform and solid blocks (vncFlarnEncodeColour.cpp, vncFlarnEncodeSolid.cpp).
// Converts the dirty spans; afterSpan (when not null) runs on each span right after it, while its
// planes are still in the processor's caches.
using VNCFlarnEncodeSpanFn = void (*)(VNCFlarnEncode *ctx, uint32_t column, uint32_t row,
                                      uint32_t count);
void VNCFlarnEncodeUpdateYCoCg(VNCFlarnEncode *ctx, VNCFlarnEncodeSpanFn afterSpan = nullptr);
void VNCFlarnEncodeUpdateYCoCgSpan(VNCFlarnEncode *ctx, uint8_t *dst, int32_t dstStride,
                                   int32_t dstPlaneDistance, uint32_t column, uint32_t row,
                                   uint32_t count);
void VNCFlarnEncodeConvertRows(const VNCFlarnEncode *ctx, const uint8_t *src, int32_t srcStride,
                               uint8_t *dst, int32_t dstStride, int32_t dstPlaneDistance,
                               uint32_t width, uint32_t height);
bool VNCFlarnEncodeGatherSolid(VNCFlarnEncode *ctx, flarnenc::SolidRecord *record,
                               flarnenc::Candidate *candidate);
bool VNCFlarnEncodeEmitSolid(VNCFlarnEncode *ctx, const flarnenc::SolidRecord *record,
                             uint32_t word);

// The band of one plane set (vncFlarnEncodeBand.cpp).
// The first pixel of slice block row `row` in the current planes (the band's slot with one set).
uint8_t *VNCFlarnEncodeCurrentRow(const VNCFlarnEncode *ctx, uint32_t row);
void VNCFlarnEncodeBandCreate(VNCFlarnEncode *ctx);
void VNCFlarnEncodeBandDestroy(VNCFlarnEncode *ctx);
// The slot of block row `row` filled with the frame's current pixels: the dirty spans converted
// (afterSpan, when not null, run on each), the other blocks copied from the reference set.
uint8_t *VNCFlarnEncodeBandFill(VNCFlarnEncode *ctx, uint32_t row, VNCFlarnEncodeSpanFn afterSpan);
// Moves the coding to block row `row` (at or after the last one): rows leaving the ring are
// committed into the reference set (refTop follows), the row and the one above it are loaded.
void VNCFlarnEncodeBandEnter(VNCFlarnEncode *ctx, uint32_t row);
// Ends the coding pass: every row still in the ring is committed.
void VNCFlarnEncodeBandFinish(VNCFlarnEncode *ctx);

// Quantisation information (vncFlarnEncodeQuant.cpp).
void VNCFlarnEncodeSendQuantInfo(VNCFlarnEncode *ctx);
void VNCFlarnEncodeEnableLoopFilter(VNCFlarnEncode *ctx, bool enable);
