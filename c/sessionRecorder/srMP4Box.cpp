// The MP4 box writers of one H.264 video track.

#include "srMP4Box.h"

#include <cstring>

namespace {

constexpr uint32_t kFullBoxHeaderBytes = 12;
constexpr uint32_t kMvhdBytes = 108;
constexpr uint32_t kIodsBytes = 21;
constexpr uint32_t kTkhdBytes = 92;
constexpr uint32_t kMdhdBytes = 32;
constexpr uint32_t kHdlrBytes = 59;
constexpr uint32_t kVmhdBytes = 20;
constexpr uint32_t kUrlBytes = 12;
constexpr uint32_t kDrefBytes = 28;
constexpr uint32_t kDinfBytes = 36;
constexpr uint32_t kStssBytes = 20;
constexpr uint32_t kStscBytes = 28;
constexpr uint32_t kStcoBytes = 20;
// A sample table without entries: the full box header and a zero count.
constexpr uint32_t kEmptyTableBytes = 16;
constexpr uint32_t kMehdBytes = 16;
constexpr uint32_t kTrexBytes = 32;
constexpr uint32_t kMvexBytes = 56;
constexpr uint32_t kMfhdBytes = 16;
constexpr uint32_t kTfhdBytes = 16;
constexpr uint32_t kTfdtBytes = 16;
constexpr uint32_t kTrunBytes = 28;
constexpr uint32_t kTrafBytes = 68;
constexpr uint32_t kAvc1FixedBytes = 86;
constexpr uint32_t kAvcCFixedBytes = 19;
constexpr uint32_t kTrackId = 1;
constexpr uint32_t kDefaultSampleDuration = 4;
constexpr uint32_t kFragmentDataOffset = SR_MP4_MOOF_BYTES + SR_MP4_BOX_HEADER_BYTES;

constexpr char kFreeText[] = "MP4 Media File Produced with Velkor MP4 Packetizer";
constexpr char kHandlerName[] = "Velkor Flarn H264";
constexpr uint8_t kIodsPayload[] = {0x10, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF};
constexpr uint32_t kMatrix[] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// A write pointer over one box; the cursor moves only when the box is done and asked to.
class Box {
 public:
   explicit Box(uint8_t **cursor) : cursor_(cursor), p_(*cursor) {}
   void u8(uint32_t v) { *p_++ = uint8_t(v); }
   void u16(uint32_t v)
   {
      u8(v >> 8);
      u8(v);
   }
   void u32(uint32_t v)
   {
      u16(v >> 16);
      u16(v);
   }
   void type(const char *fourcc)
   {
      memcpy(p_, fourcc, 4);
      p_ += 4;
   }
   void bytes(const void *data, size_t n)
   {
      if (n != 0) {
         memcpy(p_, data, n);
      }
      p_ += n;
   }
   void zeros(size_t n)
   {
      memset(p_, 0, n);
      p_ += n;
   }
   void header(uint32_t size, const char *fourcc)
   {
      u32(size);
      type(fourcc);
   }
   void fullHeader(uint32_t size, const char *fourcc, uint8_t version, uint32_t flags)
   {
      header(size, fourcc);
      u32(uint32_t(version) << 24 | (flags & 0xFFFFFF));
   }
   void matrix()
   {
      for (uint32_t v : kMatrix) {
         u32(v);
      }
   }
   // Lets a child writer continue at the write pointer.
   uint8_t **here() { return &p_; }
   uint32_t done(uint32_t size, bool advance)
   {
      if (advance) {
         *cursor_ += size;
      }
      return size;
   }

 private:
   uint8_t **cursor_;
   uint8_t *p_;
};

} // namespace

uint32_t getBoxHeaderSize(void)
{
   return SR_MP4_BOX_HEADER_BYTES;
}

void addBoxHeaderInternal(uint8_t **cursor, uint32_t size, const char *type)
{
   addBoxHeader(cursor, size, type, true);
}

uint32_t addBoxHeader(uint8_t **cursor, uint32_t size, const char *type, bool advance)
{
   Box b(cursor);
   b.header(size, type);
   return b.done(SR_MP4_BOX_HEADER_BYTES, advance);
}

uint32_t addFullBoxHeader(uint8_t **cursor, uint32_t size, const char *type, uint8_t version,
                          uint32_t flags, bool advance)
{
   Box b(cursor);
   b.fullHeader(size, type, version, flags);
   return b.done(kFullBoxHeaderBytes, advance);
}

uint32_t getFtypSize(void)
{
   return SR_MP4_FTYP_BYTES;
}

uint32_t addFtypAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.header(SR_MP4_FTYP_BYTES, "ftyp");
   b.type("isom");
   b.u32(1);
   b.type("isom");
   b.type("avc1");
   return b.done(SR_MP4_FTYP_BYTES, advance);
}

uint32_t getFreeSize(void)
{
   return SR_MP4_FREE_BYTES;
}

uint32_t addFreeAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.header(SR_MP4_FREE_BYTES, "free");
   b.bytes(kFreeText, sizeof kFreeText); // the text and its zero byte
   return b.done(SR_MP4_FREE_BYTES, advance);
}

uint32_t addMvhdAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   Box b(cursor);
   b.fullHeader(kMvhdBytes, "mvhd", 0, 0);
   b.u32(t->creationTime);
   b.u32(t->modificationTime);
   b.u32(t->timeScale);
   b.u32(t->duration);
   b.u32(0x00010000);
   b.u16(0x0100);
   b.zeros(2 + 8);
   b.matrix();
   b.zeros(24);
   b.u32(kTrackId + 1);
   return b.done(kMvhdBytes, advance);
}

uint32_t addTkhdAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   Box b(cursor);
   b.fullHeader(kTkhdBytes, "tkhd", 0, 1);
   b.u32(t->creationTime);
   b.u32(t->modificationTime);
   b.u32(kTrackId);
   b.zeros(4);
   b.u32(t->duration);
   b.zeros(8);
   b.u16(0); // layer
   b.u16(0); // alternate group
   b.u16(0); // volume
   b.zeros(2);
   b.matrix();
   b.u32(t->width << 16);
   b.u32(t->height << 16);
   return b.done(kTkhdBytes, advance);
}

uint32_t addMdhdAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   Box b(cursor);
   b.fullHeader(kMdhdBytes, "mdhd", 0, 0);
   b.u32(t->creationTime);
   b.u32(t->modificationTime);
   b.u32(t->timeScale);
   b.u32(t->duration);
   b.u16(0x55C4); // "und"
   b.u16(0);
   return b.done(kMdhdBytes, advance);
}

uint32_t addHdlrAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.fullHeader(kHdlrBytes, "hdlr", 0, 0);
   b.u32(0);
   b.type("vide");
   b.zeros(12);
   b.bytes(kHandlerName, sizeof kHandlerName);
   b.zeros(kHdlrBytes - 32 - sizeof kHandlerName);
   return b.done(kHdlrBytes, advance);
}

uint32_t addVmhdAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.fullHeader(kVmhdBytes, "vmhd", 0, 1);
   b.u16(0);
   b.zeros(6);
   return b.done(kVmhdBytes, advance);
}

uint32_t addUrlAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.fullHeader(kUrlBytes, "url ", 0, 1);
   return b.done(kUrlBytes, advance);
}

uint32_t addMP4DrefAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.fullHeader(kDrefBytes, "dref", 0, 0);
   b.u32(1);
   addUrlAtom(b.here(), true);
   return b.done(kDrefBytes, advance);
}

uint32_t addMP4DinfAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.header(kDinfBytes, "dinf");
   addMP4DrefAtom(b.here(), true);
   return b.done(kDinfBytes, advance);
}

uint32_t getAvcCSize(const SrMP4Track *t)
{
   return kAvcCFixedBytes + t->spsLength + t->ppsLength;
}

uint32_t addMP4AvcCAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getAvcCSize(t);
   Box b(cursor);
   b.header(size, "avcC");
   b.u8(1);
   b.u8(t->profile);
   b.u8(t->compatibility);
   b.u8(t->level);
   b.u8(0xFF); // 4-byte NAL lengths
   b.u8(0xE1); // one SPS
   b.u16(t->spsLength);
   b.bytes(t->sps, t->spsLength);
   b.u8(1);
   b.u16(t->ppsLength);
   b.bytes(t->pps, t->ppsLength);
   return b.done(size, advance);
}

uint32_t getAvc1Size(const SrMP4Track *t)
{
   return kAvc1FixedBytes + getAvcCSize(t);
}

uint32_t addMP4Avc1Atom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getAvc1Size(t);
   Box b(cursor);
   b.header(size, "avc1");
   b.zeros(6);
   b.u16(1); // data reference index
   b.zeros(16);
   b.u16(t->width);
   b.u16(t->height);
   b.u32(0x00480000);
   b.u32(0x00480000);
   b.zeros(4);
   b.u16(1); // frame count
   b.zeros(32);
   b.u16(0x0018);
   b.u16(0xFFFF);
   addMP4AvcCAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t getStsdSize(const SrMP4Track *t)
{
   return kFullBoxHeaderBytes + 4 + getAvc1Size(t);
}

uint32_t addMP4StsdAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getStsdSize(t);
   Box b(cursor);
   b.fullHeader(size, "stsd", 0, 0);
   b.u32(1);
   addMP4Avc1Atom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t getSttsSize(const SrMP4Track *t)
{
   return kFullBoxHeaderBytes + 4 + 8 * t->sampleCount;
}

uint32_t addMP4SttsAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getSttsSize(t);
   Box b(cursor);
   b.fullHeader(size, "stts", 0, 0);
   b.u32(t->sampleCount);
   for (uint32_t i = 0; i < t->sampleCount; i++) {
      b.u32(1);
      b.u32(t->sampleDeltas[i]);
   }
   return b.done(size, advance);
}

uint32_t getStssSize(const SrMP4Track *t)
{
   return t->sampleCount != 0 ? kStssBytes : kEmptyTableBytes;
}

uint32_t addMP4StssAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getStssSize(t);
   Box b(cursor);
   b.fullHeader(size, "stss", 0, 0);
   if (t->sampleCount != 0) {
      b.u32(1);
      b.u32(1);
   } else {
      b.u32(0);
   }
   return b.done(size, advance);
}

uint32_t getStscSize(const SrMP4Track *t)
{
   return t->sampleCount != 0 ? kStscBytes : kEmptyTableBytes;
}

uint32_t addMP4StscAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getStscSize(t);
   Box b(cursor);
   b.fullHeader(size, "stsc", 0, 0);
   if (t->sampleCount != 0) {
      b.u32(1);
      b.u32(1);
      b.u32(t->sampleCount);
      b.u32(1);
   } else {
      b.u32(0);
   }
   return b.done(size, advance);
}

uint32_t getStszSize(const SrMP4Track *t)
{
   return kFullBoxHeaderBytes + 8 + 4 * t->sampleCount;
}

uint32_t addMP4StszAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getStszSize(t);
   Box b(cursor);
   b.fullHeader(size, "stsz", 0, 0);
   b.u32(0);
   b.u32(t->sampleCount);
   for (uint32_t i = 0; i < t->sampleCount; i++) {
      b.u32(t->sampleSizes[i]);
   }
   return b.done(size, advance);
}

uint32_t getStcoSize(const SrMP4Track *t)
{
   return t->sampleCount != 0 ? kStcoBytes : kEmptyTableBytes;
}

uint32_t addMP4StcoAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getStcoSize(t);
   Box b(cursor);
   b.fullHeader(size, "stco", 0, 0);
   if (t->sampleCount != 0) {
      b.u32(1);
      b.u32(t->chunkOffset);
   } else {
      b.u32(0);
   }
   return b.done(size, advance);
}

uint32_t getStblSize(const SrMP4Track *t)
{
   return SR_MP4_BOX_HEADER_BYTES + getStsdSize(t) + getSttsSize(t) + getStssSize(t) +
          getStscSize(t) + getStszSize(t) + getStcoSize(t);
}

uint32_t addMP4StblAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getStblSize(t);
   Box b(cursor);
   b.header(size, "stbl");
   addMP4StsdAtom(b.here(), t, true);
   addMP4SttsAtom(b.here(), t, true);
   addMP4StssAtom(b.here(), t, true);
   addMP4StscAtom(b.here(), t, true);
   addMP4StszAtom(b.here(), t, true);
   addMP4StcoAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t getMinfSize(const SrMP4Track *t)
{
   return SR_MP4_BOX_HEADER_BYTES + kVmhdBytes + kDinfBytes + getStblSize(t);
}

uint32_t addMP4MinfAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getMinfSize(t);
   Box b(cursor);
   b.header(size, "minf");
   addVmhdAtom(b.here(), true);
   addMP4DinfAtom(b.here(), true);
   addMP4StblAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t getMdiaSize(const SrMP4Track *t)
{
   return SR_MP4_BOX_HEADER_BYTES + kMdhdBytes + kHdlrBytes + getMinfSize(t);
}

uint32_t addMP4MdiaAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getMdiaSize(t);
   Box b(cursor);
   b.header(size, "mdia");
   addMdhdAtom(b.here(), t, true);
   addHdlrAtom(b.here(), true);
   addMP4MinfAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t getTrakSize(const SrMP4Track *t)
{
   return SR_MP4_BOX_HEADER_BYTES + kTkhdBytes + getMdiaSize(t);
}

uint32_t addMP4TrakAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getTrakSize(t);
   Box b(cursor);
   b.header(size, "trak");
   addTkhdAtom(b.here(), t, true);
   addMP4MdiaAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t addMP4IodsAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.fullHeader(kIodsBytes, "iods", 0, 0);
   b.bytes(kIodsPayload, sizeof kIodsPayload);
   return b.done(kIodsBytes, advance);
}

uint32_t getRegMoovSize(const SrMP4Track *t)
{
   return SR_MP4_BOX_HEADER_BYTES + kMvhdBytes + kIodsBytes + getTrakSize(t);
}

uint32_t addRegMP4MoovAtom(uint8_t **cursor, const SrMP4Track *t, bool advance)
{
   const uint32_t size = getRegMoovSize(t);
   Box b(cursor);
   b.header(size, "moov");
   addMvhdAtom(b.here(), t, true);
   addMP4IodsAtom(b.here(), true);
   addMP4TrakAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t addMehdAtom(uint8_t **cursor, uint32_t fragmentDuration, bool advance)
{
   Box b(cursor);
   b.fullHeader(kMehdBytes, "mehd", 0, 0);
   b.u32(fragmentDuration);
   return b.done(kMehdBytes, advance);
}

uint32_t addTrexAtom(uint8_t **cursor, bool advance)
{
   Box b(cursor);
   b.fullHeader(kTrexBytes, "trex", 0, 0);
   b.u32(kTrackId);
   b.u32(1); // sample description index
   b.u32(kDefaultSampleDuration);
   b.u32(0);
   b.u32(0x00010000);
   return b.done(kTrexBytes, advance);
}

uint32_t addMvExAtom(uint8_t **cursor, uint32_t fragmentDuration, bool advance)
{
   Box b(cursor);
   b.header(kMvexBytes, "mvex");
   addMehdAtom(b.here(), fragmentDuration, true);
   addTrexAtom(b.here(), true);
   return b.done(kMvexBytes, advance);
}

uint32_t getMoovSize(const SrMP4Track *t)
{
   return SR_MP4_BOX_HEADER_BYTES + kMvhdBytes + kMvexBytes + getTrakSize(t);
}

uint32_t addMP4MoovAtom(uint8_t **cursor, const SrMP4Track *t, uint32_t fragmentDuration,
                        bool advance)
{
   const uint32_t size = getMoovSize(t);
   Box b(cursor);
   b.header(size, "moov");
   addMvhdAtom(b.here(), t, true);
   addMvExAtom(b.here(), fragmentDuration, true);
   addMP4TrakAtom(b.here(), t, true);
   return b.done(size, advance);
}

uint32_t addMP4SidxAtom(uint8_t **cursor, uint32_t timeScale, uint32_t earliestPresentationTime,
                        uint32_t mdatBytes, uint32_t duration, bool startsWithSap, uint8_t sapType,
                        bool advance)
{
   Box b(cursor);
   b.fullHeader(SR_MP4_SIDX_BYTES, "sidx", 0, 0);
   b.u32(kTrackId);
   b.u32(timeScale);
   b.u32(earliestPresentationTime);
   b.u32(0); // first offset
   b.u16(0);
   b.u16(1);
   b.u32((SR_MP4_MOOF_BYTES + mdatBytes) & 0x7FFFFFFF); // reference type 0: media
   b.u32(duration);
   b.u32((startsWithSap ? 0x80000000u : 0) | uint32_t(sapType & 7) << 28);
   return b.done(SR_MP4_SIDX_BYTES, advance);
}

uint32_t addMP4MfhdAtom(uint8_t **cursor, uint32_t sequenceNumber, bool advance)
{
   Box b(cursor);
   b.fullHeader(kMfhdBytes, "mfhd", 0, 0);
   b.u32(sequenceNumber);
   return b.done(kMfhdBytes, advance);
}

uint32_t addMP4TfhdAtom(uint8_t **cursor, uint32_t trackId, bool advance)
{
   Box b(cursor);
   b.fullHeader(kTfhdBytes, "tfhd", 0, 0x020000); // default base is moof
   b.u32(trackId);
   return b.done(kTfhdBytes, advance);
}

uint32_t addMP4TfdtAtom(uint8_t **cursor, uint32_t baseMediaDecodeTime, bool advance)
{
   Box b(cursor);
   b.fullHeader(kTfdtBytes, "tfdt", 0, 0);
   b.u32(baseMediaDecodeTime);
   return b.done(kTfdtBytes, advance);
}

uint32_t addMP4TrunAtom(uint8_t **cursor, uint32_t sampleSize, bool advance)
{
   Box b(cursor);
   // Data offset, first-sample flags and sample size present.
   b.fullHeader(kTrunBytes, "trun", 0, 0x000205);
   b.u32(1);
   b.u32(kFragmentDataOffset);
   b.u32(0);
   b.u32(sampleSize);
   return b.done(kTrunBytes, advance);
}

uint32_t addMP4TrafAtom(uint8_t **cursor, uint32_t trackId, uint32_t baseMediaDecodeTime,
                        uint32_t sampleSize, bool advance)
{
   Box b(cursor);
   b.header(kTrafBytes, "traf");
   addMP4TfhdAtom(b.here(), trackId, true);
   addMP4TfdtAtom(b.here(), baseMediaDecodeTime, true);
   addMP4TrunAtom(b.here(), sampleSize, true);
   return b.done(kTrafBytes, advance);
}

uint32_t addMoofAtom(uint8_t **cursor, uint32_t sequenceNumber, uint32_t baseMediaDecodeTime,
                     uint32_t sampleSize, bool advance)
{
   Box b(cursor);
   b.header(SR_MP4_MOOF_BYTES, "moof");
   addMP4MfhdAtom(b.here(), sequenceNumber, true);
   addMP4TrafAtom(b.here(), kTrackId, baseMediaDecodeTime, sampleSize, true);
   return b.done(SR_MP4_MOOF_BYTES, advance);
}

uint32_t getMP4DataPayloadSize(const SrMP4Nal *nals, uint32_t count, bool skipParameterSets)
{
   uint32_t total = 0;
   for (uint32_t i = 0; i < count; i++) {
      if (!(skipParameterSets && nals[i].parameterSet)) {
         total += 4 + nals[i].size;
      }
   }
   return total;
}

uint32_t getMdatSize(const SrMP4Nal *nals, uint32_t count, bool skipParameterSets, bool withHeader)
{
   return getMP4DataPayloadSize(nals, count, skipParameterSets) +
          (withHeader ? SR_MP4_BOX_HEADER_BYTES : 0);
}

uint32_t addMdatAtomContent(uint8_t **cursor, const uint8_t *packet, const SrMP4Nal *nals,
                            uint32_t count, bool skipParameterSets, bool advance)
{
   Box b(cursor);
   for (uint32_t i = 0; i < count; i++) {
      if (!(skipParameterSets && nals[i].parameterSet)) {
         b.u32(nals[i].size);
         b.bytes(packet + nals[i].offset, nals[i].size);
      }
   }
   return b.done(getMP4DataPayloadSize(nals, count, skipParameterSets), advance);
}

uint32_t addMdatAtom(uint8_t **cursor, const uint8_t *packet, const SrMP4Nal *nals, uint32_t count,
                     bool skipParameterSets, bool advance)
{
   const uint32_t size = getMdatSize(nals, count, skipParameterSets, true);
   Box b(cursor);
   b.header(size, "mdat");
   addMdatAtomContent(b.here(), packet, nals, count, skipParameterSets, true);
   return b.done(size, advance);
}

uint32_t getMP4PacketSize(const SrMP4Track *track, uint32_t mdatBytes, bool first)
{
   const uint32_t fragment = SR_MP4_SIDX_BYTES + SR_MP4_MOOF_BYTES + mdatBytes;
   return first ? SR_MP4_FTYP_BYTES + SR_MP4_FREE_BYTES + getMoovSize(track) + fragment : fragment;
}
