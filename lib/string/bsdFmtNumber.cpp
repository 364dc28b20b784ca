// Integer digits and exponents of the engine, written right to left into a work buffer.

#include "bsdFmt.h"

namespace {

// A grouping byte outside 1..126 ends grouping: 127 (CHAR_MAX) by definition, the others because
// they do not make sense as group sizes.
bool groupEnds(char size)
{
   return size <= 0 || size >= 127;
}

} // namespace

extern "C" char *BSDFmt_UJToA(uint64_t value, char *endp, int base, bool octzero, const char *xdigs,
                              bool needGrouping, char thousandsSep, const char *grouping)
{
   char *cp = endp;
   switch (base) {
   case 10: {
      const char *grp = grouping;
      bool grouped = needGrouping && grp != nullptr && !groupEnds(*grp);
      int inGroup = 0;
      do {
         *--cp = static_cast<char>('0' + value % 10);
         value /= 10;
         inGroup++;
         if (grouped && value != 0 && inGroup == *grp) {
            *--cp = thousandsSep;
            inGroup = 0;
            if (grp[1] != '\0') {
               grp++; // the last size repeats
               grouped = !groupEnds(*grp);
            }
         }
      } while (value != 0);
      break;
   }
   case 8:
      do {
         *--cp = static_cast<char>('0' + (value & 7));
         value >>= 3;
      } while (value != 0);
      if (octzero && *cp != '0') {
         *--cp = '0';
      }
      break;
   case 16:
      do {
         *--cp = xdigs[value & 15];
         value >>= 4;
      } while (value != 0);
      break;
   default:
      break;
   }
   return cp;
}

extern "C" int BSDFmt_Exponent(char *p, int exponent, int letter)
{
   char *start = p;
   *p++ = static_cast<char>(letter);
   unsigned magnitude;
   if (exponent < 0) {
      magnitude = 0u - static_cast<unsigned>(exponent);
      *p++ = '-';
   } else {
      magnitude = static_cast<unsigned>(exponent);
      *p++ = '+';
   }
   char digits[12];
   char *d = digits + sizeof digits;
   do {
      *--d = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
   } while (magnitude != 0);
   if (digits + sizeof digits - d < 2) {
      *--d = '0';
   }
   while (d < digits + sizeof digits) {
      *p++ = *d++;
   }
   return static_cast<int>(p - start);
}
