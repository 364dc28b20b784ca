// The work of a PNG frame event on outside bytes, through the synchronous reader: either the
// stream ends (the screen failed, with a warning) or the screen holds exactly its decoded
// pixels. Images are limited to 512 pixels a side here so that bombs are refused quickly.

#include "vncr/pngFrameEvent.h"
#include "vncr/readers.h"

#include <cstdlib>
#include <cstring>

namespace {

class OneFrame : public vncr::Source {
 public:
   explicit OneFrame(std::shared_ptr<vncr::Event> frame) : frame_(std::move(frame)) {}
   std::shared_ptr<vncr::Event> Read() override { return std::move(frame_); }
   void Rewind() override {}

 private:
   std::shared_ptr<vncr::Event> frame_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   auto frame = std::make_shared<vncr::FrameEventPngBuffer>();
   frame->maxSide = 512;
   frame->dirtyScreens.resize(1);
   void *block = malloc(size > 0 ? size : 1);
   memcpy(block, data, size);
   frame->dirtyScreens[0].pixels = vncr::AdoptBlock(block);
   frame->dirtyScreens[0].size = size;
   frame->workCount = 1;
   std::shared_ptr<vncr::Source> reader =
       vncr::CreateSynchronousReader(std::make_shared<OneFrame>(frame));
   std::shared_ptr<vncr::Event> e = reader->Read();
   if (!e) {
      if (!frame->Failed() || frame->dirtyScreens[0].pixels) {
         abort();
      }
      return 0;
   }
   const vncr::FrameDirtyScreen &d = frame->dirtyScreens[0];
   if (!frame->IsComplete() || d.failed || d.width <= 0 || d.height <= 0 || d.width > 512 ||
       d.height > 512 || d.stride != 4 * d.width ||
       d.size != uint64_t(d.stride) * uint64_t(d.height) || !d.pixels) {
      abort();
   }
   volatile uint8_t last = d.pixels.get()[d.size - 1];
   (void)last;
   return 0;
}
