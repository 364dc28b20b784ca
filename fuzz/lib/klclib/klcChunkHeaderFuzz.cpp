// The chunk-header cracker fed arbitrary bytes, split at every point between kept and new bytes
// that leaves the kept part short of a header: every split gives the same verdict as the whole,
// the header ends where the whole says, and nothing is read past the two exact-size copies.

#include "klcWire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 8192) {
      return 0;
   }
   auto len = static_cast<uint32_t>(size);
   std::vector<uint8_t> whole(data, data + size);
   KlcChunkCrack ref;
   bool refOk = KlcCrackChunkHeader(nullptr, 0, whole.data(), len, &ref);
   if (refOk && ref.complete) {
      if (ref.headerLen > len || ref.newConsumed != ref.headerLen ||
          ref.dataPresent > len - ref.headerLen || ref.headerLen > kKlcChunkMaxHeaderBytes) {
         abort();
      }
   }
   for (uint32_t split = 0; split <= len && split <= 600; split++) {
      auto *kept = static_cast<uint8_t *>(malloc(split + 1));
      memcpy(kept, data, split);
      KlcChunkCrack alone;
      bool aloneOk = KlcCrackChunkHeader(nullptr, 0, kept, split, &alone);
      if (!aloneOk || alone.complete) {
         free(kept);
         break; // the kept bytes must be a strict prefix of a header
      }
      uint32_t rest = len - split;
      auto *fresh = static_cast<uint8_t *>(malloc(rest + 1));
      memcpy(fresh, data + split, rest);
      KlcChunkCrack r;
      bool ok = KlcCrackChunkHeader(kept, split, fresh, rest, &r);
      if (ok != refOk || r.complete != (refOk && ref.complete)) {
         abort();
      }
      if (r.complete && (r.headerLen != ref.headerLen || r.channelId != ref.channelId ||
                         r.dataLen != ref.dataLen || r.newConsumed != ref.headerLen - split ||
                         r.dataPresent != ref.dataPresent)) {
         abort();
      }
      free(fresh);
      free(kept);
   }
   KlcParsedChunkHeader parsed;
   uint32_t consumed;
   bool complete;
   KlcParseChunkHeader(whole.data(), len, &consumed, &parsed, &complete);
   return 0;
}
