// The packetizer on any sequence of packets (byte 0: the options; then each packet behind its
// 2-byte big-endian length). Bit 0 of the options numbers every packet 0 (each one may then set
// the configuration), bit 1 sets a media data limit of 4 KiB, bit 2 continues a second stream
// from the first halfway. Every record must be the packet's units other than parameter sets,
// each behind its length, no longer than a packet's growth allows; a record Fits allowed keeps
// the media within the limit; the header must describe exactly the records: its boxes end where
// it ends, its mdat spans the media bytes and its stsz lists one size per non-empty record.

#include "SrMP4Packetizer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t Be32(const uint8_t *p)
{
   return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A broken invariant names its line before the abort.
void RequireAt(bool ok, int line)
{
   if (!ok) {
      fprintf(stderr, "invariant of line %d broken\n", line);
      abort();
   }
}
#define Require(ok) RequireAt((ok), __LINE__)

// The record's units: each behind a 4-byte length, present in the packet, no SPS or PPS.
void CheckRecord(const uint8_t *packet, size_t length, const uint8_t *record, uint32_t size)
{
   Require(uint64_t(size) <= uint64_t(length) + length / 3 + 4);
   const uint8_t *searchFrom = packet;
   for (uint32_t at = 0; at < size;) {
      Require(size - at >= 4);
      const uint32_t unit = Be32(record + at);
      at += 4;
      Require(unit >= 1 && unit <= size - at);
      const uint8_t type = record[at] & 0x1F;
      Require(type != 7 && type != 8);
      // In order, each unit is a piece of the packet after the previous one.
      const uint8_t *end = packet + length;
      const uint8_t *found = nullptr;
      for (const uint8_t *p = searchFrom; p + unit <= end; p++) {
         if (memcmp(p, record + at, unit) == 0) {
            found = p;
            break;
         }
      }
      Require(found != nullptr);
      searchFrom = found + unit;
      at += unit;
   }
}

// The regular header: ftyp, free, moov, then the 8-byte mdat header spanning the media bytes.
void CheckHeader(const uint8_t *header, uint32_t size, uint64_t mediaBytes,
                 const std::vector<uint32_t> &sampleSizes)
{
   Require(header != nullptr && size >= 8);
   uint32_t at = 0;
   const uint8_t *moov = nullptr;
   uint32_t moovSize = 0;
   while (at + 8 <= size) {
      const uint32_t box = Be32(header + at);
      if (memcmp(header + at + 4, "mdat", 4) == 0) {
         Require(at + 8 == size);
         Require(box == 8 + mediaBytes);
         at += 8;
         break;
      }
      Require(box >= 8 && box <= size - at);
      if (memcmp(header + at + 4, "moov", 4) == 0) {
         moov = header + at;
         moovSize = box;
      }
      at += box;
   }
   Require(at == size && moov != nullptr);
   // moov/trak/mdia/minf/stbl/stsz, each a child of the one before: version and flags, the
   // uniform size 0, the count, the sizes.
   const uint8_t *box = moov;
   uint32_t boxSize = moovSize;
   for (const char *type : {"trak", "mdia", "minf", "stbl", "stsz"}) {
      const uint8_t *child = nullptr;
      for (uint32_t i = 8; i + 8 <= boxSize;) {
         const uint32_t n = Be32(box + i);
         Require(n >= 8 && n <= boxSize - i);
         if (memcmp(box + i + 4, type, 4) == 0) {
            child = box + i;
            break;
         }
         i += n;
      }
      Require(child != nullptr);
      box = child;
      boxSize = Be32(child);
   }
   Require(boxSize >= 20);
   const uint32_t count = Be32(box + 16);
   Require(count == sampleSizes.size());
   Require(boxSize == 20 + 4 * uint64_t(count));
   for (uint32_t s = 0; s < count; s++) {
      Require(Be32(box + 20 + 4 * s) == sampleSizes[s]);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   const uint8_t options = data[0];
   std::vector<std::vector<uint8_t>> packets;
   for (size_t at = 1; at + 2 <= size;) {
      const size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
      packets.emplace_back(data + at + 2, data + at + 2 + n);
      at += 2 + n;
   }
   double now = 0;
   SrMP4Packetizer first;
   SrMP4Packetizer second;
   SrMP4Packetizer *current = &first;
   for (SrMP4Packetizer *p : {&first, &second}) {
      p->SetClock([&now] { return now; });
      if ((options & 2) != 0) {
         p->SetMediaDataLimit(4096);
      }
      p->onStreamStart(0);
   }
   uint64_t mediaBytes = 0;
   std::vector<uint32_t> sampleSizes;
   for (size_t i = 0; i < packets.size(); i++) {
      if ((options & 4) != 0 && current == &first && i == packets.size() / 2) {
         second.ContinueFrom(first);
         current = &second;
         mediaBytes = 0;
         sampleSizes.clear();
      }
      const std::vector<uint8_t> &packet = packets[i];
      now += double(packet.empty() ? 0 : packet[0]) / 1000.0;
      unsigned char *record = reinterpret_cast<unsigned char *>(1);
      unsigned recordSize = 12345;
      const unsigned frame = (options & 1) != 0 ? 0 : unsigned(i);
      const bool fits = current->Fits(packet.size() + packet.size() / 3 + 4);
      const uint32_t samplesBefore = current->SampleCount();
      if (!current->onStreamContent(packet.data(), int(packet.size()), 1, frame, 64, 48, &record,
                                    &recordSize)) {
         Require(record == reinterpret_cast<unsigned char *>(1) && recordSize == 12345);
         Require(current->SampleCount() == samplesBefore);
         continue;
      }
      Require((record == nullptr) == (recordSize == 0));
      CheckRecord(packet.data(), packet.size(), record, recordSize);
      if (current->SampleCount() != samplesBefore) {
         Require(current->SampleCount() == samplesBefore + 1 && recordSize > 0);
         sampleSizes.push_back(recordSize);
         mediaBytes += recordSize;
      }
      // What Fits allowed stays within the limit.
      Require((options & 2) == 0 || !fits || mediaBytes <= 4096);
      free(record);
   }
   unsigned char *header = nullptr;
   unsigned headerSize = 0;
   current->GenerateRegularMP4(&header, &headerSize);
   CheckHeader(header, headerSize, mediaBytes, sampleSizes);
   free(header);
   return 0;
}
