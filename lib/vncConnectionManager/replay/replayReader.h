// The last link of a replay chain, the only one the replay back end talks to. CreateReplayReader
// builds the chain in front of a producing source: the reader stage that does the events' work,
// missing topology, repetition (below the reader, or above a memory reader so that the replay is
// decoded once), panning, merged audio (the stream ends with the frames) and a fixed frame rate.
// Frames come with system-memory pixels, with GL textures (through a hardware uploader over the
// chain) or both. Every operation may be called from any thread; one mutex serialises them and
// is held during a read.
#pragma once

#include "vncr/event.h"
#include "vncr/hardware.h"
#include "vncr/softwarePanSource.h"

#include <memory>
#include <mutex>
#include <optional>

namespace vncr {

struct ReplayReaderOptions {
   int32_t readerKind = 1; // 0 synchronous, 1 asynchronous, 2 memory reader
   int32_t workerThreads = 4;
   int32_t readaheadFrames = 4;
   int32_t fixedFramerate = 0; // frames per second; 0: no such stage
   int32_t repeatCount = 0;    // total passes; 0: no repeater; negative: endless
   int64_t repeatDelay = 0;    // milliseconds between passes
   std::optional<SoftwarePanOptions> panOptions;
   std::shared_ptr<Source> audioSource; // merged in when set
};

class ReplayReader : public Source {
 public:
   ReplayReader(const ReplayReaderOptions &options, std::shared_ptr<Source> chain);

   // The next complete event (an incomplete one stops the process), null at the end. Errors of
   // the chain (std::logic_error "Unfixable topology") pass to the caller.
   std::shared_ptr<Event> Read() override;
   void Rewind() override;
   // The context textures are made on; an existing uploader is rebuilt on it at once.
   void SetHardwareContext(std::shared_ptr<HardwareContext> context);
   // What Read delivers: pixels (the chain must carry them) and or textures (when a context is
   // set: read through an uploader).
   void SetCaptureRequestTypes(bool systemMemory, bool hardware);
   // A new frame with textures for the screens of frame that lack one (hardware asked for), or
   // null when nothing is missing or nothing is asked for. Pixels cannot be made from textures.
   std::shared_ptr<FrameEvent> Recapture(bool systemMemory, bool hardware, const FrameEvent &frame);

   const ReplayReaderOptions &Options() const { return options_; }

 private:
   ReplayReaderOptions options_;
   std::shared_ptr<Source> chain_;
   std::mutex mutex_;
   std::shared_ptr<Source> active_;
   std::shared_ptr<HardwareContext> context_;
   std::shared_ptr<HardwareUploader> uploader_;
};

// Null for a null source.
std::shared_ptr<ReplayReader> CreateReplayReader(const ReplayReaderOptions &options,
                                                 std::shared_ptr<Source> source);

} // namespace vncr
