// The directive parser: flags, width, precision, argument number, length and conversion, in any
// order of the first four as the engine has always accepted them.

#include "bsdFmtDirective.h"

#include <climits>

namespace bsdFmt {

namespace {

// Turns the text after a "%" into a Directive by reading one byte at a time until a conversion or
// the end of the format. parseDirective holds the loop and the switch; readNumber and readStar
// take over for digits and for "*", and return the new position or null on overflow, which
// parseDirective passes on. No argument is read here: stars and "n$" are only recorded for the
// walker and for ArgTable::build to resolve.
bool isDigit(char c)
{
   return c >= '0' && c <= '9';
}

// Reads decimal digits; null on overflow.
const char *readNumber(const char *p, int *value)
{
   // Without any digit the result is 0 and p does not move, which is how "%.f" gets a precision of
   // 0.
   int n = 0;
   while (isDigit(*p)) {
      int digit = *p - '0';
      // Tested before the multiplication, since signed overflow is undefined. With a 32-bit int,
      // 2147483647 passes (214748364 with digit 7) and 2147483648 returns null.
      if (n > INT_MAX / 10 || (n == INT_MAX / 10 && digit > INT_MAX % 10)) {
         return nullptr;
      }
      n = n * 10 + digit;
      p++;
   }
   *value = n;
   return p;
}

// After "*": "n$" names the argument, anything else leaves it to the next one.
const char *readStar(const char *p, int *value, StarSource *from)
{
   // The digits are consumed only if a "$" follows. In "%*5d" they are not, so p goes back
   // unchanged and the main loop reads 5 as a written width.
   if (isDigit(*p)) {
      int n;
      const char *q = readNumber(p, &n);
      if (q == nullptr) {
         return nullptr;
      }
      if (*q == '$') {
         *value = n;
         *from = StarSource::kNumbered;
         return q + 1;
      }
   }
   *value = 0;
   *from = StarSource::kNext;
   return p;
}

} // namespace

// Every field is set first, so a Directive can be reused. "%2$*1$.3d" gives argNumber 2, width 1
// with kNumbered, prec 3 and conversion 'd'.
const char *parseDirective(const char *fmt, Directive *d)
{
   // Field by field: a whole-struct copy from a temporary stalls on store forwarding.
   d->flags = 0;
   d->sign = '\0';
   d->width = 0;
   d->widthFrom = StarSource::kNone;
   d->prec = -1;
   d->precFrom = StarSource::kNone;
   d->argNumber = 0;
   d->conversion = '\0';
   const char *p = fmt;
   for (;;) {
      char ch = *p++;
      switch (ch) {
      case ' ':
         if (d->sign == '\0') {
            d->sign = ' '; // "+" wins over " "
         }
         continue;
      case '+':
         d->sign = '+';
         continue;
      case '#':
         d->flags |= kAlt;
         continue;
      case '\'':
         d->flags |= kGrouping;
         continue;
      case '-':
         d->flags |= kLeftAdjust;
         continue;
      case '0':
         d->flags |= kZeroPad; // a flag, never the start of a width
         continue;
      case '*':
         p = readStar(p, &d->width, &d->widthFrom);
         if (p == nullptr) {
            return nullptr;
         }
         continue;
      case '.':
         if (*p == '*') {
            p = readStar(p + 1, &d->prec, &d->precFrom);
         } else {
            p = readNumber(p, &d->prec);
         }
         if (p == nullptr) {
            return nullptr;
         }
         continue;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
         int n;
         // The switch has already stepped over the first digit, so reading restarts one byte back.
         p = readNumber(p - 1, &n);
         if (p == nullptr) {
            return nullptr;
         }
         if (*p == '$') {
            d->argNumber = n;
            p++;
         } else {
            d->width = n;
            // A written width replaces an earlier star, so in "%*5d" the star takes no argument.
            d->widthFrom = StarSource::kNone;
         }
         continue;
      }
      case 'h':
         // A second h turns short into char, and the short flag goes away so that one length
         // remains.
         if (d->flags & kShortInt) {
            d->flags = (d->flags & ~kShortInt) | kCharInt;
         } else {
            d->flags |= kShortInt;
         }
         continue;
      case 'l':
         if (d->flags & kLongInt) {
            d->flags = (d->flags & ~kLongInt) | kLLongInt;
         } else {
            d->flags |= kLongInt;
         }
         continue;
      case 'L':
      case 'q':
         d->flags |= kLLongInt;
         continue;
      case 'j':
         d->flags |= kIntMax;
         continue;
      case 't':
         d->flags |= kPtrDiff;
         continue;
      case 'z':
      case 'Z':
         d->flags |= kSize;
         continue;
      case 'I':
         // "I64" means long long, "I32" drops back to int, and a bare "I" means size. The second
         // byte is looked at only when the first matched, so a format ending after "I" is not read
         // past its NUL.
         if (p[0] == '6' && p[1] == '4') {
            d->flags |= kLLongInt;
            p += 2;
         } else if (p[0] == '3' && p[1] == '2') {
            d->flags &= ~(kLongInt | kLLongInt);
            p += 2;
         } else {
            d->flags |= kSize;
         }
         continue;
      case 'C': // lc
      case 'S': // ls
      case 'D': // ld
      case 'O': // lo
      case 'U': // lu
         d->flags |= kLongInt;
         // In ASCII the lower-case letter lies a fixed distance up, so 'D' becomes 'd' with the
         // long flag, and later code handles only lower case here.
         d->conversion = static_cast<char>(ch + ('a' - 'A'));
         return p;
      case '\0':
         d->conversion = '\0';
         // p is already past the NUL, so step back; callers go on scanning from the returned
         // position.
         return p - 1;
      default:
         // Unknown bytes, and the "%" of "%%", end the directive too; valueType gives them no
         // argument and the walker prints them.
         d->conversion = ch;
         return p;
      }
   }
}

} // namespace bsdFmt
