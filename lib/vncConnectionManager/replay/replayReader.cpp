// The replay reader and its chain.

#include "replayReader.h"

#include "vncr/fixedFramerateSource.h"
#include "vncr/mergeSource.h"
#include "vncr/missingTopologyEventSource.h"
#include "vncr/readers.h"
#include "vncr/repeaterSource.h"

namespace vncr {

namespace {

// Only the asynchronous kind uses the read-ahead count, and the synchronous one ignores the worker
// count too. A kind outside 0 to 2 stops the process.
std::shared_ptr<Source> readerStage(const ReplayReaderOptions &o, std::shared_ptr<Source> s)
{
   switch (o.readerKind) {
   case 0:
      return CreateSynchronousReader(std::move(s));
   case 1:
      return CreateAsynchronousReader(std::move(s), o.workerThreads, o.readaheadFrames);
   case 2:
      return CreateMemoryReader(std::move(s), o.workerThreads);
   default:
      NOT_REACHED();
   }
}

} // namespace

std::shared_ptr<ReplayReader> CreateReplayReader(const ReplayReaderOptions &options,
                                                 std::shared_ptr<Source> source)
{
   if (!source) {
      return nullptr;
   }
   std::shared_ptr<Source> s = std::move(source);
   // Read from the producing source before any stage wraps it, so the choices below depend on the
   // source and not on what a stage reports.
   const uint32_t types = s->captureTypes;
   const bool memoryReader = options.readerKind == 2;
   if (types & kCaptureSystemMemory) {
      if (options.repeatCount != 0 && !memoryReader) {
         s = CreateRepeaterSource(s, options.repeatCount, options.repeatDelay);
      }
      s = CreateMissingTopologyEventSource(readerStage(options, s));
      // With a repeat count of 3, a memory reader sits below the repeater, while kinds 0 and 1
      // already have it beneath them from the step above; the two conditions exclude each other.
      if (options.repeatCount != 0 && memoryReader) {
         s = CreateRepeaterSource(s, options.repeatCount, options.repeatDelay);
      }
      if (options.panOptions) {
         s = CreateSoftwarePanSource(s, *options.panOptions);
      }
   } else if ((types & kCaptureHardware) && options.repeatCount != 0) {
      // A source that carries only textures gets no reader stage, no missing topology and no
      // panning; repetition is all that applies to it here.
      s = CreateRepeaterSource(s, options.repeatCount, options.repeatDelay);
   }
   if (options.audioSource) {
      s = CreateMergeSource(s, options.audioSource, MergeSourceEndsWhen::FirstEnds);
   }
   if (options.fixedFramerate != 0) {
      s = CreateFixedFramerateSource(s, options.fixedFramerate);
   }
   return std::make_shared<ReplayReader>(options, std::move(s));
}

ReplayReader::ReplayReader(const ReplayReaderOptions &options, std::shared_ptr<Source> chain)
    : options_(options), chain_(std::move(chain))
{
   captureTypes = kCaptureHardware | kCaptureSystemMemory;
   // Asks for exactly what the chain carries, so this first call can neither reach the stop for
   // missing pixels nor need an uploader.
   SetCaptureRequestTypes((chain_->captureTypes & kCaptureSystemMemory) != 0,
                          (chain_->captureTypes & kCaptureHardware) != 0);
}

std::shared_ptr<Event> ReplayReader::Read()
{
   std::lock_guard<std::mutex> guard(mutex_);
   std::shared_ptr<Event> event = active_->Read();
   VERIFY(!event || event->IsComplete());
   return event;
}

void ReplayReader::Rewind()
{
   std::lock_guard<std::mutex> guard(mutex_);
   active_->Rewind();
}

void ReplayReader::SetCaptureRequestTypes(bool systemMemory, bool hardware)
{
   std::lock_guard<std::mutex> guard(mutex_);
   // Starts from the plain chain each time, so withdrawing the hardware request leaves the
   // uploader idle but kept for a later one.
   active_ = chain_;
   if (systemMemory && !(chain_->captureTypes & kCaptureSystemMemory)) {
      NOT_REACHED();
   }
   if (hardware && !(chain_->captureTypes & kCaptureHardware)) {
      if (!uploader_ && context_) {
         uploader_ = context_->CreateHardwareUploader(chain_);
      }
      if (uploader_) {
         active_ = uploader_;
      }
   }
}

void ReplayReader::SetHardwareContext(std::shared_ptr<HardwareContext> context)
{
   std::lock_guard<std::mutex> guard(mutex_);
   context_ = std::move(context);
   // Without an uploader only the context is stored. One is made by the next
   // SetCaptureRequestTypes call, so a caller sets the context first and the request types after
   // it.
   if (!uploader_) {
      return;
   }
   // Has to be compared before uploader_ is replaced, or the reader would go on reading through
   // the old one.
   const bool wasActive = active_ == uploader_;
   uploader_ = context_ ? context_->CreateHardwareUploader(chain_) : nullptr;
   if (wasActive) {
      active_ = uploader_ ? std::static_pointer_cast<Source>(uploader_) : chain_;
   }
}

std::shared_ptr<FrameEvent> ReplayReader::Recapture(bool systemMemory, bool hardware,
                                                    const FrameEvent &frame)
{
   bool lacksTexture = false;
   bool lacksPixels = false;
   for (const FrameDirtyScreen &d : frame.dirtyScreens) {
      lacksTexture = lacksTexture || !d.texture;
      lacksPixels = lacksPixels || !d.pixels || d.size == 0;
   }
   if (!lacksTexture && !lacksPixels) {
      return nullptr;
   }
   std::shared_ptr<HardwareUploader> uploader;
   {
      std::lock_guard<std::mutex> guard(mutex_);
      // The copy keeps the uploader alive if another thread replaces it, and lets the upload run
      // without holding the mutex against reads.
      uploader = uploader_;
   }
   if (lacksPixels && systemMemory) {
      NOT_REACHED();
   }
   if (lacksTexture && hardware) {
      VERIFY(uploader != nullptr);
      return uploader->Upload(frame);
   }
   return nullptr;
}

} // namespace vncr
