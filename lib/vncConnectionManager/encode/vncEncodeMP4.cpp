// H264MP4Rect: one encoded H.264 picture (Annex B) repackaged as a fragment of a fragmented MP4
// file (ISO/IEC 14496-12 with the AVC file format): the initialisation segment (ftyp, free, moov)
// in front of the first frame's fragment, one media fragment (sidx, moof, mdat) per frame. One
// track, timescale 120, every frame 2 ticks long.

#include "vncEncodeVideoRect.h"

#include "log.h"

#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int32_t kEncodingMP4 = 0x4b4c5618;
constexpr uint32_t kRectHeaderBytes = 20;
constexpr uint32_t kTimescale = 120;
constexpr uint32_t kFrameTicks = 2;
constexpr uint32_t kMp4Epoch = 2082758400u; // 1904 to 1970, seconds
constexpr uint32_t kNonSyncSample = 0x00010000;
const char kFreeText[] = "MP4 Media File Produced with Velkor MP4 Packetizer";
const char kHandlerName[] = "Velkor Flarn H264 20140908";
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

struct Nal {
   uint32_t offset;
   uint32_t startCode;
   uint32_t length;
};

struct NalScan {
   std::vector<Nal> nals;
   int sps = -1; // the last SPS and PPS, as indices into nals
   int pps = -1;
   uint32_t payload = 0; // the mdat's contents: a 4-byte length per NAL unit and its bytes
};

// Finds the NAL units of Annex B data.
NalScan scan(const uint8_t *data, uint32_t size, uint32_t capacityHint)
{
   NalScan s;
   size_t capacity = capacityHint > 0 ? capacityHint : 1;
   s.nals.reserve(capacity);
   uint32_t zeros = 0;
   for (uint32_t i = 0; i < size; i++) {
      if (data[i] == 0) {
         zeros++;
         continue;
      }
      if (data[i] == 1 && zeros >= 2) {
         if (!s.nals.empty()) {
            Nal &last = s.nals.back();
            last.length = i - zeros - last.offset;
         }
         if (s.nals.size() == capacity) {
            Log("%s: found more than %d nal element\n", "VNCEncodeMP4Rect",
                static_cast<int>(capacity));
            capacity *= 2;
            s.nals.reserve(capacity);
         }
         s.nals.push_back({i + 1, zeros >= 3 ? 4u : 3u, 0});
      }
      zeros = 0;
   }
   if (!s.nals.empty()) {
      s.nals.back().length = size - s.nals.back().offset;
   }
   uint64_t sum = 0;
   uint64_t payload = 0;
   for (size_t i = 0; i < s.nals.size(); i++) {
      const Nal &n = s.nals[i];
      sum += n.startCode + n.length;
      payload += 4 + uint64_t{n.length};
      if (n.length > 0) {
         const uint8_t type = data[n.offset] & 0x1f;
         if (type == 7) {
            s.sps = static_cast<int>(i);
         } else if (type == 8) {
            s.pps = static_cast<int>(i);
         }
      }
   }
   if (sum != size) {
      Warning("%s: NAL size %d verification fails. Actual Size: %d.\n", "VNCEncodeMP4Rect",
              static_cast<int>(sum), static_cast<int>(size));
   }
   s.payload = static_cast<uint32_t>(payload);
   return s;
}

// Big-endian box writer; open() and close() bracket a box and fill in its size.
class Boxes {
 public:
   void u8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
   void u16(uint32_t v)
   {
      u8(v >> 8);
      u8(v);
   }
   void u32(uint32_t v)
   {
      u16(v >> 16);
      u16(v & 0xffff);
   }
   void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
   void bytes(const void *p, size_t n)
   {
      const auto *b = static_cast<const uint8_t *>(p);
      out_.insert(out_.end(), b, b + n);
   }
   void text(const char *s) { bytes(s, strlen(s) + 1); }
   void fourcc(const char *s) { bytes(s, 4); }
   void open(const char *type)
   {
      open_.push_back(out_.size());
      u32(0);
      fourcc(type);
   }
   // A full box: version and flags after the type.
   void open(const char *type, uint32_t version, uint32_t flags)
   {
      open(type);
      u32(version << 24 | flags);
   }
   void close()
   {
      const size_t at = open_.back();
      open_.pop_back();
      const uint32_t size = static_cast<uint32_t>(out_.size() - at);
      for (int i = 0; i < 4; i++) {
         out_[at + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
      }
   }
   void matrix()
   {
      for (uint32_t v : kMatrix) {
         u32(v);
      }
   }
   const std::vector<uint8_t> &data() const { return out_; }

 private:
   std::vector<uint8_t> out_;
   std::vector<size_t> open_;
};

void emptyTable(Boxes &b, const char *type)
{
   b.open(type, 0, 0);
   b.u32(0);
   b.close();
}

void initSegment(Boxes &b, const uint8_t *data, const Nal &sps, const Nal &pps, uint32_t width,
                 uint32_t height)
{
   const uint32_t t = static_cast<uint32_t>(time(nullptr)) + kMp4Epoch;
   const uint32_t w = (width + 1) & ~1u, h = (height + 1) & ~1u;
   b.open("ftyp");
   b.fourcc("iso5");
   b.u32(1);
   b.fourcc("avc1");
   b.fourcc("iso5");
   b.fourcc("dash");
   b.close();
   b.open("free");
   b.text(kFreeText);
   b.close();

   b.open("moov");
   b.open("mvhd", 0, 0);
   b.u32(t);
   b.u32(t);
   b.u32(kTimescale);
   b.u32(0);
   b.u32(0x00010000);
   b.u16(0x0100);
   b.zeros(10);
   b.matrix();
   b.zeros(24);
   b.u32(2);
   b.close();
   b.open("mvex");
   b.open("mehd", 0, 0);
   b.u32(0);
   b.close();
   b.open("trex", 0, 0);
   b.u32(1);
   b.u32(1);
   b.u32(kFrameTicks);
   b.u32(0);
   b.u32(kNonSyncSample);
   b.close();
   b.close();

   b.open("trak");
   b.open("tkhd", 0, 1);
   b.u32(t);
   b.u32(t);
   b.u32(1);
   b.u32(0);
   b.u32(kFrameTicks);
   b.zeros(8);
   b.u16(0);
   b.u16(0);
   b.u16(0);
   b.u16(0);
   b.matrix();
   b.u32(w << 16);
   b.u32(h << 16);
   b.close();
   b.open("mdia");
   b.open("mdhd", 0, 0);
   b.u32(t);
   b.u32(t);
   b.u32(kTimescale);
   b.u32(kFrameTicks);
   b.u16(0x55c4);
   b.u16(0);
   b.close();
   b.open("hdlr", 0, 0);
   b.u32(0);
   b.fourcc("vide");
   b.zeros(12);
   b.text(kHandlerName);
   b.close();
   b.open("minf");
   b.open("vmhd", 0, 1);
   b.zeros(8);
   b.close();
   b.open("dinf");
   b.open("dref", 0, 0);
   b.u32(1);
   b.open("url ", 0, 1);
   b.close();
   b.close();
   b.close();
   b.open("stbl");
   b.open("stsd", 0, 0);
   b.u32(1);
   b.open("avc1");
   b.zeros(6);
   b.u16(1);
   b.zeros(16);
   b.u16(w);
   b.u16(h);
   b.u32(0x00480000);
   b.u32(0x00480000);
   b.u32(0);
   b.u16(1);
   b.zeros(32);
   b.u16(0x0018);
   b.u16(0xffff);
   b.open("avcC");
   b.u8(1);
   b.bytes(data + sps.offset + 1, 3);
   b.u8(0xff);
   b.u8(0xe1);
   b.u16(sps.length);
   b.bytes(data + sps.offset, sps.length);
   b.u8(1);
   b.u16(pps.length);
   b.bytes(data + pps.offset, pps.length);
   b.close();
   b.close();
   b.close();
   emptyTable(b, "stts");
   emptyTable(b, "stsc");
   b.open("stsz", 0, 0);
   b.u32(0);
   b.u32(0);
   b.close();
   emptyTable(b, "stco");
   b.close(); // stbl
   b.close(); // minf
   b.close(); // mdia
   b.close(); // trak
   b.close(); // moov
}

void fragment(Boxes &b, const uint8_t *data, const NalScan &s, uint32_t frame)
{
   const uint32_t p = s.payload;
   b.open("sidx", 0, 0);
   b.u32(1);
   b.u32(kTimescale);
   b.u32(kFrameTicks * frame);
   b.u32(0);
   b.u16(0);
   b.u16(1);
   b.u32((100 + p) & 0x7fffffff);
   b.u32(kFrameTicks);
   b.u32(0x90000000); // starts with SAP, SAP type 1
   b.close();
   b.open("moof");
   b.open("mfhd", 0, 0);
   b.u32(frame + 1);
   b.close();
   b.open("traf");
   b.open("tfhd", 0, 0x020000);
   b.u32(1);
   b.close();
   b.open("tfdt", 0, 0);
   b.u32(kFrameTicks * frame);
   b.close();
   b.open("trun", 0, 0x000205);
   b.u32(1);
   b.u32(100);
   b.u32(frame == 0 ? 0 : kNonSyncSample);
   b.u32(p);
   b.close();
   b.close();
   b.close();
   b.open("mdat");
   for (const Nal &n : s.nals) {
      b.u32(n.length);
      b.bytes(data + n.offset, n.length);
   }
   b.close();
}

void putU16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v >> 8);
   p[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t *p, uint32_t v)
{
   putU16(p, v >> 16);
   putU16(p + 2, v & 0xffff);
}

} // namespace

bool VNCEncodeMP4Rect(const Rect &screen, VNCEncodeBuf *buf, uint16_t streamFlags,
                      uint16_t screenNum, const uint8_t *data, uint32_t length,
                      uint32_t sampleCount, uint32_t frameIndex)
{
   const NalScan s = scan(data, length, sampleCount);
   Boxes b;
   if (frameIndex == 0) {
      if (s.sps < 0 || s.nals[s.sps].length < 4) {
         Warning("%s: SPS Entry is not found.\n", "VNCEncodeMP4Rect");
         return false;
      }
      if (s.pps < 0) {
         Warning("%s: PPS Entry is not found.\n", "VNCEncodeMP4Rect");
         return false;
      }
      initSegment(b, data, s.nals[s.sps], s.nals[s.pps], static_cast<uint32_t>(screen.right - screen.left),
                  static_cast<uint32_t>(screen.bottom - screen.top));
   }
   fragment(b, data, s, frameIndex);
   const std::vector<uint8_t> &boxes = b.data();
   if (!VNCEncodeBufCanExpand(buf, kRectHeaderBytes + static_cast<uint32_t>(boxes.size()))) {
      Warning("%s: out of space in encode buffer, want: %zu limit: %u\n", "VNCEncodeMP4Rect",
              buf->used + kRectHeaderBytes + boxes.size(), buf->limit);
      return false;
   }
   uint8_t *p = VNCEncodeBufExpand(buf, kRectHeaderBytes + static_cast<uint32_t>(boxes.size()));
   putU16(p, static_cast<uint32_t>(screen.left));
   putU16(p + 2, static_cast<uint32_t>(screen.top));
   putU16(p + 4, static_cast<uint32_t>(screen.right - screen.left));
   putU16(p + 6, static_cast<uint32_t>(screen.bottom - screen.top));
   putU32(p + 8, static_cast<uint32_t>(kEncodingMP4));
   putU16(p + 12, streamFlags);
   putU16(p + 14, screenNum);
   putU32(p + 16, static_cast<uint32_t>(boxes.size()));
   memcpy(p + kRectHeaderBytes, boxes.data(), boxes.size());
   return true;
}

void VNCEncodeStartMP4DebugOutput(uint32_t) {}

void VNCEncodeStopMP4DebugOutput(void) {}
