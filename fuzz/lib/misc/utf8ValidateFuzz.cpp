// UTF-8 validation against ICU's strict UTF-8 decoder, and the sequence walker against both.

#include "codeset.h"

#include <cstdint>
#include <cstdlib>
#include <unicode/ustring.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const auto *bytes = reinterpret_cast<const char *>(data);
   bool ours = CodeSet_IsValidUTF8(bytes, size);
   UErrorCode status = U_ZERO_ERROR;
   int32_t length = 0;
   u_strFromUTF8(nullptr, 0, &length, bytes, static_cast<int32_t>(size), &status);
   bool icu = status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
              (U_SUCCESS(status) && size == 0);
   if (ours != icu) {
      abort();
   }
   bool hasNul = false;
   for (size_t i = 0; i < size; i++) {
      hasNul = hasNul || data[i] == 0;
   }
   if (CodeSet_IsValidUTF8String(bytes, size) != (ours && !hasNul)) {
      abort();
   }
   // The walker accepts everything the automaton accepts, sequence by sequence.
   if (ours) {
      for (const char *p = bytes; p < bytes + size;) {
         int len = CodeSet_GetUtf8(p, bytes + size, nullptr);
         if (len == 0) {
            abort();
         }
         p += len;
      }
   }
   return 0;
}
