// The client frame decoder over any bytes, read in pieces and decoded into delivery buffers of
// sizes the first two input bytes seed. Every pass stays within its output room, offset <=
// filled <= 16384, a decoder that asks for input has room for it, a close ends the stream (and
// nothing after it is produced), and the passes end: each one reads or produces, or the input
// is done.

#include "common/http2/HyBi.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   uint32_t seed = data[0] | (uint32_t(data[1]) << 8);
   const uint8_t *bytes = data + 2;
   const size_t n = size - 2;
   http2::Binary binary;
   http2::HyBi decoder(&binary);
   std::vector<uint8_t> output(32768 + 16);
   size_t at = 0;
   size_t idle = 0;
   for (;;) {
      seed = seed * 1103515245u + 12345u;
      const size_t room = seed % 4 == 0 ? 1 + seed % 7 : 32768;
      decoder.SetOutput(output.data(), room);
      memset(output.data() + room, 0xA5, 16);
      size_t got = 0;
      if (decoder.NeedMore()) {
         if (at == n) {
            break;
         }
         if (decoder.ReadRoom() == 0) {
            abort();
         }
         got = std::min<size_t>({n - at, decoder.ReadRoom(), size_t(seed % 9000 + 1)});
         if (seed % 3 == 0) {
            decoder.Append(bytes + at, got);
         } else {
            memcpy(decoder.ReadTarget(), bytes + at, got);
         }
         at += got;
      }
      bool error = false;
      int16_t status = 0;
      const bool closedBefore = decoder.CloseSeen();
      const size_t made = decoder.Decode(got, &error, &status);
      if (made > room || decoder.outputLength() > room || decoder.offset() > decoder.filled() ||
          decoder.filled() > http2::HyBi::kReadBufferBytes) {
         abort();
      }
      for (size_t i = 0; i < 16; i++) {
         if (output[room + i] != 0xA5) {
            abort();
         }
      }
      if ((closedBefore && made != 0) || (status != 0 && !decoder.CloseSeen())) {
         abort();
      }
      if (error || decoder.CloseSeen()) {
         break;
      }
      idle = got == 0 && made == 0 ? idle + 1 : 0;
      if (idle > 2) {
         abort();
      }
   }
   return 0;
}
