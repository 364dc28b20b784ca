// The set-1 scan-code stream decoder over any bytes: every event is a key, and the events do not
// depend on how the stream is cut into calls or how many events a call may deliver.

#include "keyboardMapping.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Decodes data in chunks of chunk bytes, at most maxEvents events a call.
std::vector<KeyboardMappingKeyEvent> decode(const uint8_t *data, size_t size, size_t chunk,
                                            size_t maxEvents)
{
   std::vector<KeyboardMappingKeyEvent> out;
   KeyboardMappingPS2State state{};
   KeyboardMappingKeyEvent events[8];
   for (size_t at = 0; at < size;) {
      const size_t length = size - at < chunk ? size - at : chunk;
      size_t consumed = 0;
      const size_t n =
          KeyboardMapping_PS2ToVScan(&state, data + at, length, events, maxEvents, &consumed);
      if (n > maxEvents || consumed > length || (consumed == 0 && n == 0)) {
         abort(); // no progress or a broken count
      }
      out.insert(out.end(), events, events + n);
      at += consumed;
   }
   return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const size_t chunk = 1 + data[0] % 7;
   const size_t maxEvents = 1 + (data[0] >> 4) % 8;
   const std::vector<KeyboardMappingKeyEvent> whole = decode(data + 1, size - 1, size, 8);
   const std::vector<KeyboardMappingKeyEvent> cut = decode(data + 1, size - 1, chunk, maxEvents);
   if (whole.size() != cut.size() || whole.size() > size - 1) {
      abort();
   }
   for (size_t i = 0; i < whole.size(); i++) {
      const uint16_t v = whole[i].vscan;
      if (v != cut[i].vscan || whole[i].down != cut[i].down || v == 0 || v >= 0x200 ||
          v == 0x12A || v == 0x136) {
         abort();
      }
   }
   return 0;
}
