// Header and chunk decoding on any bytes: decoding never reads past 28 (or 4) bytes, packing the
// decoded fields gives back the same bytes except the reserved bits, and the trailer check answers
// without reading beyond the datagram.
#include "fecMessageHeader.h"
#include "fecMessageHmac.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static FECHmacState keyed;
   static bool ready = false;
   if (!ready) {
      const uint8_t key[20] = {1, 2, 3, 4, 5};
      keyed.setKey(key, sizeof key, FEC_HMAC_SHA256);
      ready = true;
   }
   // An exact-size copy so that any over-read is caught.
   std::vector<uint8_t> copy(data, data + size);
   FECMessageData_ValidateHMAC(&keyed, copy.data(), copy.size());
   FECMessageData_ValidateHMAC(nullptr, copy.data(), copy.size());
   if (size >= kFECDatagramOverhead) {
      FECMessageHeader h;
      FECMessageHeader_Decode(copy.data() + kFECTrailerBytes, kFECHeaderBytes, &h);
      uint8_t again[kFECHeaderBytes];
      FECMessageHeader_Pack(again, sizeof again, &h);
      uint8_t expected[kFECHeaderBytes];
      memcpy(expected, copy.data() + kFECTrailerBytes, sizeof expected);
      expected[16] &= 0x3f; // w4 bits 31..30
      expected[20] &= 0xe3; // w5 bits 28..26
      if (memcmp(again, expected, sizeof again) != 0) {
         abort();
      }
      if (size >= kFECDatagramOverhead + kFECChunkHeaderBytes) {
         FECChunkHeader chunk;
         size_t consumed = 0;
         FECChunkHeader_Decode(copy.data() + kFECDatagramOverhead, kFECChunkHeaderBytes, &chunk,
                               &consumed);
         if (consumed != 4 || chunk.length > 2047) {
            abort();
         }
      }
   }
   return 0;
}
