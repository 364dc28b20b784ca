// Topology strings: what the parser reads, the writer writes back and the parser reads again.

#include "vncr/topology.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string_view text(reinterpret_cast<const char *>(data), size);
   const std::vector<vncr::TopologyRect> rects = vncr::ParseTopologyString(text);
   if (rects.size() > size / 12) {
      abort(); // "(0, 0, 0, 0)" is the shortest rectangle
   }
   if (vncr::ParseTopologyString(vncr::FormatTopologyString(rects)) != rects) {
      abort();
   }
   return 0;
}
