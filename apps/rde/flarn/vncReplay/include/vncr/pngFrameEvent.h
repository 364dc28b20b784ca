// Frame events whose screens arrive as PNG images, decoded in their deferred work one screen per
// work item, and the write events that encode the screens of a decoded frame back into PNG.
//
// Decoding gives 4 bytes per pixel (blue, green, red, alpha; RGB images get an opaque alpha)
// and refuses images wider or higher than kMaxPngSide. A screen that cannot be decoded logs a
// warning naming its file and is marked failed: readers end the stream at such a frame.
#pragma once

#include "vncr/event.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vncr {

constexpr uint32_t kMaxPngSide = 16384;

// Before its work, each dirty screen's pixels hold a complete PNG file stream (size bytes).
// Takes 8-bit RGB and RGBA images only.
class FrameEventPngBuffer : public FrameEvent {
 public:
   void DoWork(int index) override;

   // Where each screen's PNG came from, for messages (one entry per dirty screen, may be empty).
   std::vector<std::string> origins;
   // Widest and highest image accepted (kMaxPngSide; fuzzers lower it).
   uint32_t maxSide = kMaxPngSide;
};

// Before its work, each dirty screen's pixels hold the path of its PNG file and a NUL. Takes
// RGB, RGBA and palette images (palette pixels get a fourth byte of 0).
class FrameEventPngFile : public FrameEvent {
 public:
   void DoWork(int index) override;

   // Gives dirty screen index (which must exist) a new block holding path and a NUL.
   void SetDirtyScreenFilename(int index, const std::string &path);
};

// A malloc'd block and its length.
struct OwnedBytes {
   struct Free {
      void operator()(uint8_t *p) const { free(p); }
   };
   std::unique_ptr<uint8_t, Free> bytes;
   size_t length = 0;
};

// Encodes each screen of a decoded frame as an 8-bit RGB PNG into buffers[i]; an entry that
// cannot be encoded stays empty (with a warning).
class FrameWriteEventPngBuffer : public FrameWriteEvent {
 public:
   explicit FrameWriteEventPngBuffer(std::shared_ptr<FrameEvent> written);
   void DoWork(int index) override;

   std::vector<OwnedBytes> buffers;
};

// Writes each screen of a decoded frame as the RGB PNG file outputDirectory/fileNames[i],
// replacing a file of that name (a symbolic link there is replaced, never followed).
class FrameWriteEventPngFile : public FrameWriteEvent {
 public:
   FrameWriteEventPngFile(std::shared_ptr<FrameEvent> written, std::string directory,
                          const std::vector<std::string> &names);
   void DoWork(int index) override;

   std::string outputDirectory;
   std::vector<std::string> fileNames;
};

} // namespace vncr
