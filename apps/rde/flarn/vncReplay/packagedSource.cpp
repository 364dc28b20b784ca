// Reading the packaged replay container record by record.

#include "vncr/packagedSource.h"

#include "vncr/pngFrameEvent.h"

#include "log.h"
#include "util.h"

#include <cstring>
#include <fstream>

namespace vncr {

namespace {

// Walks a container of little-endian 32-bit words: after the magic come records, each opened by a
// kind and a length word, that hold a frame with its screen images or a topology with its
// rectangles. CreatePackagedSource consumes the magic before the source is built, so the source's
// start lies just behind it. Read passes each record to readFrame or readTopology, and a broken
// one ends the stream through malformed until Rewind. Screen images stay PNG data here and are
// decoded in the event's DoWork.
constexpr char kMagic[4] = {'V', 'N', 'C', 'R'};
constexpr int32_t kFrameKind = 1;
constexpr int32_t kScreenKind = 2;
constexpr int32_t kTopologyKind = 3;
constexpr int32_t kRectKind = 4;
constexpr uint64_t kHeaderBytes = 8;
constexpr uint64_t kScreenMinBytes = kHeaderBytes + 4; // header and screen index
// Header plus four 4-byte words, 24 bytes in all.
constexpr uint64_t kRectBytes = kHeaderBytes + 16;

int32_t littleEndian(const uint8_t b[4])
{
   // Shifts unsigned values, so a high top byte is well defined and turns negative only in the
   // cast: 01 02 00 00 is 513, FF FF FF FF is -1.
   uint32_t v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
   return static_cast<int32_t>(v);
}

} // namespace

// Finds the end by seeking there and back. length_ is the end position in the stream, not the
// number of bytes after start_, so length_ - offset_ is what remains.
PackagedSource::PackagedSource(std::string name, std::unique_ptr<std::istream> stream)
    : path_(std::move(name)), stream_(std::move(stream))
{
   captureTypes = kCaptureSystemMemory;
   std::streampos start = stream_->tellg();
   stream_->seekg(0, std::ios::end);
   std::streampos end = stream_->tellg();
   stream_->seekg(start);
   if (start >= 0 && end >= start) {
      start_ = offset_ = static_cast<uint64_t>(start);
      length_ = static_cast<uint64_t>(end);
   }
}

bool PackagedSource::readBytes(void *out, uint64_t count)
{
   // Compares with the remainder because offset_ + count could wrap for a huge count; offset_
   // stays at or below length_, so the subtraction cannot.
   if (count > length_ - offset_) {
      return false;
   }
   stream_->read(static_cast<char *>(out), static_cast<std::streamsize>(count));
   // The stream can still deliver less than was measured; offset_ then stays where it was.
   if (static_cast<uint64_t>(stream_->gcount()) != count) {
      return false;
   }
   offset_ += count;
   return true;
}

bool PackagedSource::readWord(int32_t &value)
{
   uint8_t b[4];
   if (!readBytes(b, sizeof b)) {
      return false;
   }
   value = littleEndian(b);
   return true;
}

// Returns null so that callers can pass it straight on as their own result.
std::shared_ptr<Event> PackagedSource::malformed(uint64_t offset, const char *what)
{
   Warning("Malformed replay container %s at offset %llu: %s\n", path_.c_str(),
           static_cast<unsigned long long>(offset), what);
   ended_ = true;
   return nullptr;
}

std::shared_ptr<Event> PackagedSource::Read()
{
   if (ended_) {
      return nullptr;
   }
   uint64_t recordOffset = offset_;
   int32_t kind = 0;
   int32_t length = 0;
   if (!readWord(kind) || !readWord(length)) {
      ended_ = true; // the end of the file, also inside a record header
      return nullptr;
   }
   switch (kind) {
   case kFrameKind:
      return readFrame(recordOffset);
   case kTopologyKind:
      return readTopology(recordOffset);
   default:
      return malformed(recordOffset, "unknown record kind");
   }
}

std::shared_ptr<Event> PackagedSource::readFrame(uint64_t recordOffset)
{
   int32_t timestamp = 0;
   int32_t count = 0;
   if (!readWord(timestamp) || !readWord(count)) {
      return malformed(recordOffset, "truncated frame record");
   }
   // Checked before reserve, so a bogus count cannot ask for huge memory: 1000 screens need at
   // least 12000 bytes still to come. The product is taken in 64 bits and cannot overflow.
   if (count < 0 || uint64_t(count) * kScreenMinBytes > length_ - offset_) {
      return malformed(recordOffset, "screen count beyond the record");
   }
   auto frame = std::make_shared<FrameEventPngBuffer>();
   frame->timestamp = timestamp;
   frame->dirtyScreens.reserve(static_cast<size_t>(count));
   frame->origins.reserve(static_cast<size_t>(count));
   for (int32_t i = 0; i < count; i++) {
      uint64_t screenOffset = offset_;
      int32_t kind = 0;
      int32_t length = 0;
      int32_t screen = 0;
      if (!readWord(kind) || !readWord(length) || !readWord(screen)) {
         return malformed(screenOffset, "truncated screen image");
      }
      // Read as unsigned, so a set top bit means a large length and not a negative one.
      uint64_t pngBytes = static_cast<uint32_t>(length);
      if (kind != kScreenKind) {
         return malformed(screenOffset, "screen image expected");
      }
      // The length counts the screen index, which has been read already: 104 means 100 bytes of
      // PNG. The test for less than 4 must come first, or the subtraction would wrap.
      if (pngBytes < 4 || pngBytes - 4 > length_ - offset_) {
         return malformed(screenOffset, "screen image length beyond the file");
      }
      if (screen < 0) {
         return malformed(screenOffset, "negative screen index");
      }
      pngBytes -= 4;
      FrameDirtyScreen d;
      d.screen = screen;
      // The block is owned before it is filled, so the early return below does not leak it. An
      // empty image still gets one byte.
      d.pixels = AdoptBlock(UtilSafeMalloc0(pngBytes > 0 ? pngBytes : 1));
      if (!readBytes(d.pixels.get(), pngBytes)) {
         return malformed(screenOffset, "truncated screen image");
      }
      // For now the size of the PNG data; decoding replaces it with that of the pixels.
      d.size = pngBytes;
      frame->dirtyScreens.push_back(std::move(d));
      // Kept in step with dirtyScreens, as DoWork looks up the origin by the same index for its
      // warning.
      frame->origins.push_back(path_ + " at offset " + std::to_string(screenOffset));
   }
   // A number is used up only by a complete frame; topology records take none. One work item per
   // screen follows.
   frame->frameNumber = nextFrameNumber_++;
   frame->workCount = count;
   return frame;
}

std::shared_ptr<Event> PackagedSource::readTopology(uint64_t recordOffset)
{
   int32_t timestamp = 0;
   int32_t count = 0;
   if (!readWord(timestamp) || !readWord(count)) {
      return malformed(recordOffset, "truncated topology record");
   }
   // The same guard as for frames, with 24 bytes a rectangle.
   if (count < 0 || uint64_t(count) * kRectBytes > length_ - offset_) {
      return malformed(recordOffset, "rectangle count beyond the record");
   }
   auto topology = std::make_shared<TopologyEvent>();
   topology->timestamp = timestamp;
   topology->rects.reserve(static_cast<size_t>(count));
   for (int32_t i = 0; i < count; i++) {
      uint64_t rectOffset = offset_;
      int32_t kind = 0;
      int32_t length = 0;
      int32_t v[4] = {};
      if (!readWord(kind) || !readWord(length)) {
         return malformed(rectOffset, "truncated rectangle");
      }
      if (kind != kRectKind) {
         return malformed(rectOffset, "rectangle expected");
      }
      for (int32_t &word : v) {
         if (!readWord(word)) {
            return malformed(rectOffset, "truncated rectangle");
         }
      }
      topology->rects.push_back(TopologyRect{v[0], v[1], v[2], v[3]});
   }
   return topology;
}

void PackagedSource::Rewind()
{
   // The flags go first, because seekg does nothing on a stream whose last read failed.
   stream_->clear();
   // Back to the first record and not to byte 0, where the magic would be read as a record kind.
   stream_->seekg(static_cast<std::streamoff>(start_));
   offset_ = start_;
   nextFrameNumber_ = 0;
   ended_ = false;
}

std::shared_ptr<Source> CreatePackagedSource(std::unique_ptr<std::istream> stream,
                                             const std::string &name)
{
   char magic[4];
   // A stream shorter than the magic fails here too. The stream is owned by this call, so it is
   // closed when null is returned.
   if (!stream || !stream->read(magic, sizeof magic) || memcmp(magic, kMagic, sizeof magic) != 0) {
      return nullptr;
   }
   return std::make_shared<PackagedSource>(name, std::move(stream));
}

std::shared_ptr<Source> CreatePackagedSource(const std::string &path)
{
   // Binary mode, since text translation could change bytes and offsets.
   auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
   if (!file->is_open()) {
      return nullptr;
   }
   return CreatePackagedSource(std::move(file), path);
}

std::shared_ptr<Source> CreatePackagedSource(const Metadata &metadata)
{
   // The first "path" item counts and its value is opened as it stands, without the metadata's
   // directory.
   for (const Metadata::Item &item : metadata.items) {
      if (item.type == "path") {
         return CreatePackagedSource(item.value);
      }
   }
   return nullptr;
}

} // namespace vncr
