/* Size limits of the memory framebuffer and the parser of the "MaxX" and "MaxY" options. */
#include "vlkmemLimits.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

bool VlkmemFramebufferLayout(int width, int height, int bitsPerPixel, size_t *pitchBytes,
                             size_t *totalBytes)
{
   if (width < 1 || width > VLKMEM_MAX_DIMENSION || height < 1 || height > VLKMEM_MAX_DIMENSION) {
      return false;
   }
   if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32) {
      return false;
   }
   /* Both sides are below 2^15 and bpp below 2^6: no product here can overflow size_t. */
   size_t pitch = ((size_t)width * (size_t)bitsPerPixel + 31) / 32 * 4;
   size_t total = pitch * (size_t)height;
   if (total > VLKMEM_MAX_FRAMEBUFFER_BYTES) {
      return false;
   }
   *pitchBytes = pitch;
   *totalBytes = total;
   return true;
}

bool VlkmemParseDimension(const char *text, int *value)
{
   if (text == NULL) {
      return false;
   }
   const char *p = text;
   while (isspace((unsigned char)*p)) {
      p++;
   }
   if (!isdigit((unsigned char)*p)) {
      return false;
   }
   errno = 0;
   char *end = NULL;
   long parsed = strtol(p, &end, 10);
   if (errno != 0) {
      return false;
   }
   while (isspace((unsigned char)*end)) {
      end++;
   }
   if (*end != '\0' || parsed < VLKMEM_MIN_DIMENSION || parsed > VLKMEM_MAX_DIMENSION) {
      return false;
   }
   *value = (int)parsed;
   return true;
}
