// The packaged replay container: "VNCR", then records back to back (32-bit little-endian
// integers, each record and sub-record headed by a kind and a length word):
//   kind 1 frame:      timestamp, screen count N, N screen images
//   kind 2 screen:     length L = 4 + PNG bytes, screen index, PNG bytes (only inside a frame)
//   kind 3 topology:   timestamp, rectangle count M, M rectangles
//   kind 4 rectangle:  left, top, right, bottom (only inside a topology)
// Timestamps are milliseconds from the start, -1 for none. Only the screen image's length word
// is read; the others are ignored. PNG payloads are 8-bit RGB or RGBA.
//
// The source returns one event per record, with the PNG bytes undecoded (FrameEventPngBuffer).
// A malformed record (wrong kind, negative count or index, a count or length that the bytes left
// cannot hold, a short read) ends the stream with a warning naming the file and offset; no event
// is built from it.
#pragma once

#include "vncr/event.h"
#include "vncr/metadata.h"

#include <istream>
#include <memory>
#include <string>

namespace vncr {

class PackagedSource : public Source {
 public:
   // Takes over stream, positioned just after the magic; name is used in messages.
   PackagedSource(std::string name, std::unique_ptr<std::istream> stream);
   std::shared_ptr<Event> Read() override;
   void Rewind() override;

 private:
   std::shared_ptr<Event> readFrame(uint64_t recordOffset);
   std::shared_ptr<Event> readTopology(uint64_t recordOffset);
   bool readBytes(void *out, uint64_t count);
   bool readWord(int32_t &value);
   std::shared_ptr<Event> malformed(uint64_t offset, const char *what);

   std::string path_;
   std::unique_ptr<std::istream> stream_;
   uint64_t length_ = 0; // bytes in the stream
   uint64_t start_ = 4;  // offset of the first record
   uint64_t offset_ = 4; // of the next byte read
   int32_t nextFrameNumber_ = 0;
   bool ended_ = false;
};

// The container at path; null (no message) when it cannot be opened, is shorter than four
// bytes or does not start with "VNCR".
std::shared_ptr<Source> CreatePackagedSource(const std::string &path);
// The container named by the first "path" item (opened as given); null without one.
std::shared_ptr<Source> CreatePackagedSource(const Metadata &metadata);
// A container held in stream (read from its current position); name is used in messages.
std::shared_ptr<Source> CreatePackagedSource(std::unique_ptr<std::istream> stream,
                                             const std::string &name);

} // namespace vncr
