// StdIO_ReadNextLine over arbitrary bytes; the first byte picks the maximum length.

#include "stdioLine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads a memory stream line by line until the reader reports anything but success. Each line must
// be terminated and free of line breaks, and the lines together may not outgrow the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   size_t maxLength = data[0] % 64;
   FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1 == 0 ? 1 : size - 1, "r");
   if (f == nullptr) {
      return 0;
   }
   if (size == 1) {
      fgetc(f); // an empty stream
   }
   size_t total = 0;
   for (;;) {
      char *line = nullptr;
      size_t len = 0;
      StdIO_Status st = StdIO_ReadNextLine(f, &line, maxLength, &len);
      if (st != StdIO_Success) {
         break;
      }
      // The limit counts the terminator, so 8 allows 7 characters; 0 is exempt from this check.
      if (maxLength != 0 && len > maxLength - 1) {
         abort();
      }
      if (line[len] != '\0' || memchr(line, '\n', len) != nullptr ||
          memchr(line, '\r', len) != nullptr) {
         abort();
      }
      total += len;
      free(line);
      if (total > size) {
         abort();
      }
   }
   fclose(f);
   return 0;
}
