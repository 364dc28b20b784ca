// The MP4 box writers on any track (sizes, parameter sets, sample tables, times and offsets from
// the input) and any media data: the header of a regular file and the first packet of a
// fragmented one are written into buffers of exactly the announced sizes, then read back by a
// box reader of our own. Checked: every box ends where its parent does, the whole ends where the
// announced size does, and every field reads back as the track gave it (the parameter sets byte
// for byte, one stts and stsz entry per sample, the fragment's data offset pointing at the first
// media byte after the mdat header, each NAL unit behind its length).

#include "fuzzInput.h"
#include "srMP4Box.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

uint32_t Be32(const uint8_t *p)
{
   return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t Be16(const uint8_t *p)
{
   return uint32_t(p[0]) << 8 | p[1];
}

// One box as read: its type path ("moov/trak/tkhd"), where its payload starts and its size.
struct Read {
   std::string path;
   size_t start; // of the box
   size_t size;
};

const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "dinf",
                                           "stbl", "mvex", "moof", "traf"};

// Reads the boxes of [from, to) into boxes; each must end within its parent, the last at to.
void Walk(const std::vector<uint8_t> &file, size_t from, size_t to, const std::string &parent,
          std::vector<Read> &boxes)
{
   size_t at = from;
   while (at < to) {
      FUZZ_CHECK(to - at >= 8);
      const size_t size = Be32(&file[at]);
      FUZZ_CHECK(size >= 8 && size <= to - at);
      const std::string type(reinterpret_cast<const char *>(&file[at + 4]), 4);
      const std::string path = parent.empty() ? type : parent + "/" + type;
      boxes.push_back({path, at, size});
      if (kContainers.count(type) != 0) {
         Walk(file, at + 8, at + size, path, boxes);
      } else if (type == "dref" || type == "stsd") {
         // A full box with an entry count, then its entries.
         FUZZ_CHECK(size >= 16 && Be32(&file[at + 12]) == 1);
         Walk(file, at + 16, at + size, path, boxes);
      } else if (type == "avc1") {
         FUZZ_CHECK(size >= 86);
         Walk(file, at + 86, at + size, path, boxes);
      }
      at += size;
   }
   FUZZ_CHECK(at == to);
}

// The boxes by path (each path once).
std::map<std::string, Read> ByPath(const std::vector<Read> &boxes)
{
   std::map<std::string, Read> byPath;
   for (const Read &box : boxes) {
      FUZZ_CHECK(byPath.emplace(box.path, box).second);
   }
   return byPath;
}

// The field of a box at offset (from the box's start).
struct Fields {
   const std::vector<uint8_t> &file;
   std::map<std::string, Read> boxes;
   uint32_t At(const char *path, size_t offset) const
   {
      const Read &box = boxes.at(path);
      FUZZ_CHECK(offset + 4 <= box.size);
      return Be32(&file[box.start + offset]);
   }
   uint32_t Half(const char *path, size_t offset) const
   {
      const Read &box = boxes.at(path);
      FUZZ_CHECK(offset + 2 <= box.size);
      return Be16(&file[box.start + offset]);
   }
   size_t Size(const char *path) const { return boxes.at(path).size; }
};

// The track's boxes under moov (both forms have them).
void CheckTrack(const Fields &f, const SrMP4Track &t)
{
   FUZZ_CHECK(f.At("moov/mvhd", 12) == t.creationTime &&
              f.At("moov/mvhd", 16) == t.modificationTime && f.At("moov/mvhd", 20) == t.timeScale &&
              f.At("moov/mvhd", 24) == t.duration && f.At("moov/mvhd", 104) == 2);
   FUZZ_CHECK(f.At("moov/trak/tkhd", 8) == 1 && f.At("moov/trak/tkhd", 20) == 1 &&
              f.At("moov/trak/tkhd", 28) == t.duration &&
              f.At("moov/trak/tkhd", 84) == t.width << 16 &&
              f.At("moov/trak/tkhd", 88) == t.height << 16);
   FUZZ_CHECK(f.At("moov/trak/mdia/mdhd", 20) == t.timeScale &&
              f.At("moov/trak/mdia/mdhd", 24) == t.duration);
   const char *avc1 = "moov/trak/mdia/minf/stbl/stsd/avc1";
   FUZZ_CHECK(f.Half(avc1, 32) == t.width && f.Half(avc1, 34) == t.height);
   const Read &avcC = f.boxes.at("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
   FUZZ_CHECK(avcC.size == 19u + t.spsLength + t.ppsLength);
   const uint8_t *c = &f.file[avcC.start + 8];
   FUZZ_CHECK(c[0] == 1 && c[1] == t.profile && c[2] == t.compatibility && c[3] == t.level &&
              c[4] == 0xFF && c[5] == 0xE1 && Be16(c + 6) == t.spsLength &&
              memcmp(c + 8, t.sps, t.spsLength) == 0 && c[8 + t.spsLength] == 1 &&
              Be16(c + 9 + t.spsLength) == t.ppsLength &&
              memcmp(c + 11 + t.spsLength, t.pps, t.ppsLength) == 0);

   const char *stts = "moov/trak/mdia/minf/stbl/stts";
   const char *stsz = "moov/trak/mdia/minf/stbl/stsz";
   FUZZ_CHECK(f.Size(stts) == 16 + 8 * size_t(t.sampleCount) && f.At(stts, 12) == t.sampleCount);
   FUZZ_CHECK(f.Size(stsz) == 20 + 4 * size_t(t.sampleCount) && f.At(stsz, 12) == 0 &&
              f.At(stsz, 16) == t.sampleCount);
   for (uint32_t i = 0; i < t.sampleCount; i++) {
      FUZZ_CHECK(f.At(stts, 16 + 8 * i) == 1 && f.At(stts, 20 + 8 * i) == t.sampleDeltas[i]);
      FUZZ_CHECK(f.At(stsz, 20 + 4 * i) == t.sampleSizes[i]);
   }
   const char *stss = "moov/trak/mdia/minf/stbl/stss";
   const char *stsc = "moov/trak/mdia/minf/stbl/stsc";
   const char *stco = "moov/trak/mdia/minf/stbl/stco";
   if (t.sampleCount == 0) {
      for (const char *table : {stss, stsc, stco}) {
         FUZZ_CHECK(f.Size(table) == 16 && f.At(table, 12) == 0);
      }
   } else {
      FUZZ_CHECK(f.At(stss, 12) == 1 && f.At(stss, 16) == 1);
      FUZZ_CHECK(f.At(stsc, 12) == 1 && f.At(stsc, 16) == 1 && f.At(stsc, 20) == t.sampleCount &&
                 f.At(stsc, 24) == 1);
      FUZZ_CHECK(f.At(stco, 12) == 1 && f.At(stco, 16) == t.chunkOffset);
   }
   FUZZ_CHECK(f.At("moov/trak/mdia/minf/dinf/dref", 12) == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzInput in(data, size);
   SrMP4Track t{};
   t.width = in.U16();
   t.height = in.U16();
   t.profile = in.Byte();
   t.compatibility = in.Byte();
   t.level = in.Byte();
   size_t n = in.U16();
   t.sps = in.Take(&n);
   t.spsLength = uint16_t(n);
   n = in.U16();
   t.pps = in.Take(&n);
   t.ppsLength = uint16_t(n);
   t.timeScale = in.U32();
   t.duration = in.U32();
   t.creationTime = in.U32();
   t.modificationTime = in.U32();
   t.chunkOffset = in.U32();
   const uint32_t fragmentDuration = in.U32();
   const uint32_t sequence = in.U32();
   const uint32_t baseTime = in.U32();
   const uint32_t sampleSize = in.U32();
   const uint32_t earliest = in.U32();
   const uint8_t sap = in.Byte();
   std::vector<uint32_t> sizes;
   std::vector<uint32_t> deltas;
   for (uint32_t count = in.Byte(); count > 0 && in.Left() >= 8; count--) {
      sizes.push_back(in.U32());
      deltas.push_back(in.U32());
   }
   t.sampleCount = uint32_t(sizes.size());
   t.sampleSizes = sizes.data();
   t.sampleDeltas = deltas.data();
   // The media data: the rest of the input as a packet, cut into units by length bytes.
   size_t packetLength = in.Left();
   const uint8_t *packet = in.Take(&packetLength);
   std::vector<SrMP4Nal> nals;
   for (size_t at = 0; at < packetLength && nals.size() < 64;) {
      const uint32_t unit = std::min<uint32_t>(packet[at] + 1, uint32_t(packetLength - at));
      nals.push_back({uint32_t(at), unit, (packet[at] & 3) == 0});
      at += unit;
   }
   const bool skip = sap % 2 == 0;

   // The regular header.
   std::vector<uint8_t> regular(getFtypSize() + getFreeSize() + getRegMoovSize(&t));
   uint8_t *cursor = regular.data();
   addFtypAtom(&cursor, true);
   addFreeAtom(&cursor, true);
   FUZZ_CHECK(addRegMP4MoovAtom(&cursor, &t, true) == getRegMoovSize(&t));
   FUZZ_CHECK(cursor == regular.data() + regular.size());
   std::vector<Read> boxes;
   Walk(regular, 0, regular.size(), "", boxes);
   const Fields reg{regular, ByPath(boxes)};
   FUZZ_CHECK(memcmp(&regular[8], "isom", 4) == 0 && reg.Size("free") == SR_MP4_FREE_BYTES);
   FUZZ_CHECK(reg.boxes.count("moov/iods") == 1 && reg.boxes.count("moov/mvex") == 0);
   CheckTrack(reg, t);

   // The first packet of a fragmented file.
   const uint32_t mdatBytes = getMdatSize(nals.data(), uint32_t(nals.size()), skip, true);
   std::vector<uint8_t> fragmented(getMP4PacketSize(&t, mdatBytes, true));
   cursor = fragmented.data();
   addFtypAtom(&cursor, true);
   addFreeAtom(&cursor, true);
   FUZZ_CHECK(addMP4MoovAtom(&cursor, &t, fragmentDuration, true) == getMoovSize(&t));
   addMP4SidxAtom(&cursor, t.timeScale, earliest, mdatBytes, t.duration, sap & 2, sap >> 2, true);
   const size_t moofAt = size_t(cursor - fragmented.data());
   FUZZ_CHECK(addMoofAtom(&cursor, sequence, baseTime, sampleSize, true) == SR_MP4_MOOF_BYTES);
   const size_t mdatAt = size_t(cursor - fragmented.data());
   FUZZ_CHECK(addMdatAtom(&cursor, packet, nals.data(), uint32_t(nals.size()), skip, true) ==
              mdatBytes);
   FUZZ_CHECK(cursor == fragmented.data() + fragmented.size());
   boxes.clear();
   Walk(fragmented, 0, fragmented.size(), "", boxes);
   const Fields frag{fragmented, ByPath(boxes)};
   FUZZ_CHECK(frag.boxes.count("moov/iods") == 0);
   CheckTrack(frag, t);
   FUZZ_CHECK(frag.At("moov/mvex/mehd", 12) == fragmentDuration &&
              frag.At("moov/mvex/trex", 12) == 1);
   FUZZ_CHECK(frag.At("sidx", 16) == t.timeScale && frag.At("sidx", 20) == earliest &&
              frag.At("sidx", 32) == ((SR_MP4_MOOF_BYTES + mdatBytes) & 0x7FFFFFFF) &&
              frag.At("sidx", 36) == t.duration &&
              frag.At("sidx", 40) ==
                  ((sap & 2 ? 0x80000000u : 0) | uint32_t((sap >> 2) & 7) << 28));
   FUZZ_CHECK(frag.At("moof/mfhd", 12) == sequence && frag.At("moof/traf/tfhd", 12) == 1 &&
              frag.At("moof/traf/tfdt", 12) == baseTime && frag.At("moof/traf/trun", 12) == 1 &&
              frag.At("moof/traf/trun", 24) == sampleSize);
   // The data offset counts from the moof's start to the first media byte.
   FUZZ_CHECK(moofAt + frag.At("moof/traf/trun", 16) == mdatAt + 8);
   size_t at = mdatAt + 8;
   for (const SrMP4Nal &nal : nals) {
      if (skip && nal.parameterSet) {
         continue;
      }
      FUZZ_CHECK(Be32(&fragmented[at]) == nal.size &&
                 memcmp(&fragmented[at + 4], packet + nal.offset, nal.size) == 0);
      at += 4 + nal.size;
   }
   FUZZ_CHECK(at == fragmented.size());
   return 0;
}
