// The packaged container over memory: every input ends in no source, the end of the stream or
// a warning; the events it gives are well formed (screens at index 0 or more holding exactly
// their bytes, complete topologies) and the same again after a rewind.

#include "vncr/packagedSource.h"

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

constexpr int kMaxEvents = 4096;

std::string summary(vncr::Source &source)
{
   std::string out;
   for (int i = 0; i < kMaxEvents; i++) {
      std::shared_ptr<vncr::Event> e = source.Read();
      if (!e) {
         if (source.Read() != nullptr) {
            abort(); // the end stays the end
         }
         return out;
      }
      out += std::to_string(static_cast<int>(e->type)) + ":" + std::to_string(e->timestamp);
      if (e->type == vncr::EventType::Frame) {
         const auto &f = static_cast<const vncr::FrameEvent &>(*e);
         if (f.workCount != static_cast<int32_t>(f.dirtyScreens.size()) || f.workStarted != 0) {
            abort();
         }
         for (const vncr::FrameDirtyScreen &d : f.dirtyScreens) {
            if (d.screen < 0 || !d.pixels || d.width != 0 || d.failed) {
               abort();
            }
            volatile uint8_t last = d.size > 0 ? d.pixels.get()[d.size - 1] : 0;
            (void)last;
            out += "," + std::to_string(d.screen) + "/" + std::to_string(d.size);
         }
      } else if (e->type == vncr::EventType::Topology) {
         out += "," + std::to_string(static_cast<const vncr::TopologyEvent &>(*e).rects.size());
      } else {
         abort();
      }
      out += ";";
   }
   return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   auto stream = std::make_unique<std::istringstream>(
       std::string(reinterpret_cast<const char *>(data), size));
   std::shared_ptr<vncr::Source> source = vncr::CreatePackagedSource(std::move(stream), "fuzz");
   if (!source) {
      return 0;
   }
   const std::string first = summary(*source);
   source->Rewind();
   if (summary(*source) != first) {
      abort();
   }
   return 0;
}
