// The slice decoder of the Flarn codec: one per slice of a region. It decodes the slice's command
// streams into the current plane set (three 8-bit planes, YCoCg or blue/green/red), keeps the
// previous frame as reference, converts the blocks it changed to the 32-bit framebuffer and keeps
// every codec state that persists across frames, mirroring the encoder's.
//
// Tools live in their own files (DCT and quantiser commands, blit/skip/cache commands, palette
// payloads, MMAP/solid/delta payloads); this class holds their shared state and the frame loop.
// A malformed stream ends decoding with false after the command and the recent command history
// are logged; the slice is then unusable and its region must be created again.
#pragma once

#include "flarnBitReader.h"
#include "flarnDct.h"
#include "flarnMtfList.h"
#include "flarnOpcodes.h"
#include "flarnPalette.h"

#include "vncBitmask.h"
#include "vncFlarnCache.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace flarn {

struct SliceParams {
   int16_t regionIndex = 0;
   uint32_t sliceIndex = 0;
   uint32_t sliceCount = 1;
   uint32_t width = 0;
   uint32_t height = 0; // of the region
   uint32_t firstBlockRow = 0;
   uint32_t sliceBlockRows = 0;
   uint32_t cacheLogFlags = 0;
   uint8_t *planesA = nullptr; // region plane sets: three planes planeSize bytes apart
   uint8_t *planesB = nullptr;
   uint32_t planeStride = 0;
   uint32_t planeSize = 0;
   uint32_t protocolVersion = 0;
   uint32_t encoderVersion = 0;
   uint64_t caps = 0;
   bool privateCache = false;
};

struct MotionVector {
   int32_t x = 0;
   int32_t y = 0;
};

class SliceDecoder {
public:
   // Null when the slice cache cannot be created.
   static std::unique_ptr<SliceDecoder> create(const SliceParams &params,
                                               VNCFlarnCacheScreenState *screenState,
                                               VNCFlarnL2Cache *sharedCache,
                                               FlarnPalette *palette);
   ~SliceDecoder();
   SliceDecoder(const SliceDecoder &) = delete;
   SliceDecoder &operator=(const SliceDecoder &) = delete;

   // Decodes one frame's slice data (len 0: unchanged) into the framebuffer (pointer to the
   // region's first row) and marks changed blocks in the region's changed mask.
   bool decode(uint8_t *framebuffer, int32_t framebufferStride, const uint8_t *data, uint32_t len,
               VNCBitmask *changedMask);

   // The region's plane set holding the last decoded frame.
   const uint8_t *referencePlanes() const { return reference_ - sliceOffset_; }

   // Tool entry points, one per command, called with the command word read.
   bool dctIntra();
   bool dctInter(bool boost);
   bool setQp();
   bool setQuantMatrix();
   bool setQpMapping();
   bool toggleFlags();
   bool ichIntra();
   bool ichInter();
   bool mmapIntra();
   bool mmapInter(bool boost);
   bool solid(bool boost);
   bool delta();
   bool blit();
   bool skipOne();
   bool skip();
   bool cacheReplay(uint32_t opcode);
   bool cacheLink();
   bool toggleBackCopy();

private:
   SliceDecoder() = default;

   struct HistoryEntry {
      uint32_t block;
      uint32_t word;
      uint32_t startBit;
   };

   // Frame loop.
   bool decodeStream(bool lazyCopy);
   bool readCommandWord();
   bool runCommand(uint32_t word, bool *moved);
   bool readTrailing();
   bool failCommand();
   void markSpan(uint32_t first, uint32_t end);
   void convertBlock(uint32_t block);
   void lazyCopy(uint32_t first, uint32_t end);
   void copyUnchangedBlocks();
   void swapPlanes();

   // Shared by the tools.
   uint8_t *currentBlock() const;
   const uint8_t *referenceAt(MotionVector mv) const;
   const uint8_t *referenceSame() const { return referenceAt(MotionVector{}); }
   bool completeBlock(bool cacheFlag);
   bool checkWords();
   void advance();
   void copyBlock(const uint8_t *from, uint8_t *to) const;
   bool readMotionVector(MotionVector &mv);
   bool needMapping() const;
   const uint32_t *mapping() const; // the nine values of the current QP index
   uint32_t planeOffset(uint32_t plane) const { return plane * planeSize_; }
   void markChanged(uint32_t column, uint32_t row);
   bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

   // DCT internals.
   bool predictIntra(uint32_t mode);
   bool decodeDctPlanes(uint32_t cbp, bool intra, bool zeroMv, DcRecord *records,
                        const uint16_t *lumaTable, const uint16_t *chromaTable);
   void loopFilter(uint32_t strength);
   uint32_t codedPlanes() const;
   void recomputeLoopTables();

   // Palette internals.
   bool readColourUpdates(bool intra);
   void neighbourGrid(uint16_t grid[17][18]);

   // MMAP internals.
   bool readResidualPlanes(uint32_t mask, uint32_t &levelState, uint32_t &runState,
                           const uint32_t shifts[2], bool columnOrder, int16_t res[3][256]);

   SliceParams p_;
   uint32_t blocksPerRow_ = 0;
   uint32_t blockRows_ = 0;       // of the slice
   uint32_t regionBlockRows_ = 0; // of the region
   uint32_t blockCount_ = 0;
   uint32_t sliceHeight_ = 0;
   uint32_t stride_ = 0;
   uint32_t planeSize_ = 0;
   uint64_t sliceOffset_ = 0;
   uint64_t lastBlockOffset_ = 0;
   uint8_t *current_ = nullptr;   // slice's first pixel in the current plane set
   uint8_t *reference_ = nullptr; // and in the reference plane set
   uint8_t *framebuffer_ = nullptr;
   int32_t framebufferStride_ = 0;

   FlarnBitReader in_;
   uint32_t block_ = 0;
   uint32_t x_ = 0;
   uint32_t y_ = 0;
   uint32_t word_ = 0;
   bool eof_ = false;
   bool backCopy_ = false;
   bool hashBlocks_ = false;
   bool hashLoop_ = false;
   bool dctSubsampling_ = false;
   bool fullSubsampling_ = false;
   bool loopFilterOff_ = false;

   VNCFlarnCache *cache_ = nullptr;
   bool isL1_ = false;

   CommandList commands_;
   FlarnMtfList<16> skipCounts_;
   FlarnMtfList<5, 1> intraModes_;
   FlarnMtfList<8> mmapMasks_;
   FlarnMtfList<8> deltaMasks_;
   FlarnMtfList<16> toggleSelectors_;

   // Motion vector shared by DCT_INTER, ICH_INTER and MMAP_INTER; the blit vector history.
   MotionVector mv_;
   MotionVector blit_[3];
   int32_t lastReplayed_ = -1;

   // Quantiser state.
   uint32_t qpIndex_ = 0;
   uint32_t qpOffset_ = 0;
   bool haveMapping_ = false;
   uint32_t mapping_[kQpCount][9] = {};
   uint32_t loopIntra_[kQpCount] = {};
   uint32_t loopInter_[kQpCount] = {};
   uint16_t dequant_[kQpCount][4][64] = {};
   uint32_t lastIntraMode_ = 0;
   uint32_t lastIntraCbp_ = 0;
   uint32_t lastInterCbp_ = 0;
   std::unique_ptr<CbpList> intraCbps_;
   std::unique_ptr<CbpList> interCbps_;
   DcRecord intraDc_[3];
   DcRecord interDc_[3];

   // Adaptive code states of the pixel tools.
   uint32_t ichIntraRun_ = 0;
   uint32_t ichInterRun_ = 0;
   uint32_t ichInterIndex_ = 0;
   uint32_t mmapIntraLevel_ = 0;
   uint32_t mmapIntraRun_ = 0;
   uint32_t mmapInterLevel_ = 0;
   uint32_t mmapInterRun_ = 0;
   uint32_t deltaLevel_ = 0;
   uint32_t deltaRun_ = 0;
   int32_t solidColour_[3] = {};
   int32_t solidBoost_[3] = {};
   FlarnPalette *palette_ = nullptr;

   VNCBitmask *persistent_ = nullptr;
   VNCBitmask *changed_ = nullptr; // this frame's window onto the caller's mask
   // Per block: kConvert when it changed in this frame; kConverted too when its tool already
   // wrote it to the framebuffer and nothing changed it since (it is then not converted again).
   static constexpr uint8_t kConvert = 1;
   static constexpr uint8_t kConverted = 2;
   std::vector<uint8_t> toConvert_; // at the end of the frame

   std::vector<HistoryEntry> history_;
   uint64_t commandCount_ = 0;
};

} // namespace flarn
