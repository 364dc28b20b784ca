// One printf directive as the engine's walker and its numbered-argument scan both read it.
#pragma once

#include <cstdint>

namespace bsdFmt {

// Flags and length modifiers of a directive.
enum DirectiveFlag : unsigned {
   kAlt = 1u << 0,        // "#"
   kLeftAdjust = 1u << 1, // "-"
   kZeroPad = 1u << 2,    // "0"
   kGrouping = 1u << 3,   // "'"
   kCharInt = 1u << 4,    // hh
   kShortInt = 1u << 5,   // h
   kLongInt = 1u << 6,    // l
   kLLongInt = 1u << 7,   // ll, L, q, I64 (long double for floating conversions)
   kIntMax = 1u << 8,     // j
   kPtrDiff = 1u << 9,    // t
   kSize = 1u << 10,      // z, Z, I
};

// Where a width or precision comes from.
enum class StarSource : uint8_t {
   kNone,     // written in the format (or absent)
   kNext,     // "*": the next argument
   kNumbered, // "*n$": argument n
};

struct Directive {
   unsigned flags = 0;
   char sign = '\0'; // '+', ' ' or none
   int width = 0;    // the written width, or the argument number of "*n$"
   StarSource widthFrom = StarSource::kNone;
   int prec = -1; // -1: none; the written precision, or the argument number of ".*n$"
   StarSource precFrom = StarSource::kNone;
   int argNumber = 0;      // "n$" of the value; 0 for the next argument
   char conversion = '\0'; // '\0' when the format ended inside the directive
};

// Parses the directive whose text starts just after its "%". Returns the byte after the
// conversion (at the format's NUL when it ended inside the directive), or null when a width,
// precision or argument number overflows an int.
const char *parseDirective(const char *fmt, Directive *d);

// True when the directive names any argument by number.
inline bool usesNumberedArgs(const Directive &d)
{
   return d.argNumber != 0 || d.widthFrom == StarSource::kNumbered ||
          d.precFrom == StarSource::kNumbered;
}

} // namespace bsdFmt
