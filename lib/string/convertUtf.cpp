// Conversions between UTF-8, UTF-16 and UTF-32.

#include "convertUtf.h"

namespace {

// Each converter walks the source one character at a time: it gets the value as UTF32, makes sure
// the target has room, writes it, and then moves its local source pointer on. readUtf8 and
// readUtf16 do the decoding and checking for their source forms, while the converters from UTF-32
// test the values themselves. Progress goes back through sourceStart and targetStart on success
// and failure alike. No state is kept between calls, so those two pointers are all a caller needs
// to continue after a stop.
constexpr UTF32 kReplacementChar = 0xFFFD;
constexpr UTF32 kMaxBmp = 0xFFFF;
constexpr UTF32 kMaxLegalUtf32 = 0x10FFFF;
constexpr UTF32 kHighSurrogateFirst = 0xD800;
constexpr UTF32 kHighSurrogateLast = 0xDBFF;
constexpr UTF32 kLowSurrogateFirst = 0xDC00;
constexpr UTF32 kLowSurrogateLast = 0xDFFF;
constexpr int kHalfShift = 10;
constexpr UTF32 kHalfBase = 0x10000;
constexpr UTF32 kHalfMask = 0x3FF;

// Bytes that follow each lead byte; 4 and 5 belong to forms that are never legal.
constexpr unsigned char trailingBytesForUtf8(UTF8 lead)
{
   // A continuation byte (0x80 to 0xBF) also gets 0 here; isLegalUtf8 is what refuses it as a
   // lead.
   return lead < 0xC0   ? 0
          : lead < 0xE0 ? 1
          : lead < 0xF0 ? 2
          : lead < 0xF8 ? 3
          : lead < 0xFC ? 4
                        : 5;
}

// Summing the bytes of a sequence of n + 1 bytes, each shifted by 6 bits over the next, leaves
// the lead and continuation marker bits in; this is their total for each n.
constexpr UTF32 kOffsetsFromUtf8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                       0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// The lead-byte marker of a sequence by its total length.
constexpr UTF8 kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

bool isSurrogate(UTF32 ch)
{
   return ch >= kHighSurrogateFirst && ch <= kLowSurrogateLast;
}

bool isHighSurrogate(UTF32 ch)
{
   return ch >= kHighSurrogateFirst && ch <= kHighSurrogateLast;
}

bool isLowSurrogate(UTF32 ch)
{
   return ch >= kLowSurrogateFirst && ch <= kLowSurrogateLast;
}

// Well-formedness of the length bytes at source (length from the lead byte).
bool isLegalUtf8(const UTF8 *source, int length)
{
   // Leads from 0xF8 up arrive with length 5 or 6 and are refused before a byte is read. For the
   // other lengths the caller must have checked that all the bytes lie inside the buffer.
   if (length < 1 || length > 4) {
      return false;
   }
   const UTF8 lead = source[0];
   // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could start only overlong forms of ASCII,
   // and leads above 0xF4 would go past U+10FFFF.
   if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4) {
      return false;
   }
   // Starts at the third byte, because the range of the second depends on the lead and is tested
   // below.
   for (int i = 2; i < length; i++) {
      if (source[i] < 0x80 || source[i] > 0xBF) {
         return false;
      }
   }
   if (length >= 2) {
      const UTF8 second = source[1];
      // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
      UTF8 low = 0x80;
      UTF8 high = 0xBF;
      // For example, E0 80 80 would be an overlong zero, ED A0 80 would be U+D800, and F4 90 80 80
      // would be U+110000; each fails on its second byte.
      switch (lead) {
      case 0xE0:
         low = 0xA0;
         break;
      case 0xED:
         high = 0x9F;
         break;
      case 0xF0:
         low = 0x90;
         break;
      case 0xF4:
         high = 0x8F;
         break;
      default:
         break;
      }
      if (second < low || second > high) {
         return false;
      }
   }
   return true;
}

// Decodes one sequence already checked by isLegalUtf8.
UTF32 decodeUtf8(const UTF8 *source, int extraBytes)
{
   UTF32 ch = 0;
   for (int i = 0; i <= extraBytes; i++) {
      // Marker bits are summed along with the payload and removed in one subtraction. For C3 A9
      // the sum is 0x30C0 + 0xA9 = 0x3169, and taking off 0x3080 leaves U+00E9.
      ch = (ch << 6) + source[i];
   }
   return ch - kOffsetsFromUtf8[extraBytes];
}

int utf8Length(UTF32 ch)
{
   // Surrogate values fall in the three-byte range, so an unpaired one let through by a lenient
   // conversion takes three bytes.
   return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

// Writes ch (at most U+10FFFF or a surrogate value) as length bytes.
void encodeUtf8(UTF32 ch, int length, UTF8 *target)
{
   // Fills from the last byte back, since the low six bits of ch belong there. U+20AC with length
   // 3 gives AC, then 82, and the remaining 2 joins the marker 0xE0 to make E2.
   for (int i = length - 1; i > 0; i--) {
      target[i] = static_cast<UTF8>((ch & 0x3F) | 0x80);
      ch >>= 6;
   }
   target[0] = static_cast<UTF8>(ch | kFirstByteMark[length]);
}

// Reads one UTF-8 sequence for the two converters from UTF-8. Returns conversionOK with the
// character and the bytes it took, or the result that stops the conversion.
ConversionResult readUtf8(const UTF8 *source, const UTF8 *sourceEnd, UTF32 *ch, int *bytes)
{
   // Reads the lead at once, so source must be below sourceEnd; the loops of both callers ensure
   // it.
   int extra = trailingBytesForUtf8(*source);
   // This comes before the legality check, which reads all extra + 1 bytes. With E2 82 left, extra
   // is 2 and two bytes remain, so the result is sourceExhausted and the caller can retry once the
   // third byte is there.
   if (extra >= sourceEnd - source) {
      return sourceExhausted;
   }
   if (!isLegalUtf8(source, extra + 1)) {
      return sourceIllegal;
   }
   *ch = decodeUtf8(source, extra);
   *bytes = extra + 1;
   return conversionOK;
}

// Reads one UTF-16 character for the two converters from UTF-16. Returns conversionOK with the
// character and the units it took, or the result that stops the conversion.
ConversionResult readUtf16(const UTF16 *source, const UTF16 *sourceEnd, ConversionFlags flags,
                           UTF32 *ch, int *units)
{
   UTF32 first = *source;
   *units = 1;
   if (isHighSurrogate(first)) {
      // A high surrogate in the last unit may be half of a pair split between buffers, so it is
      // reported as exhausted input in both modes.
      if (source + 1 >= sourceEnd) {
         return sourceExhausted;
      }
      UTF32 second = source[1];
      // D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = U+1F600.
      if (isLowSurrogate(second)) {
         *ch = ((first - kHighSurrogateFirst) << kHalfShift) + (second - kLowSurrogateFirst) +
               kHalfBase;
         *units = 2;
         return conversionOK;
      }
      // In lenient mode the unpaired surrogate becomes a character of its own. One unit is taken,
      // so the unit after it is read afresh on the next call.
      if (flags == strictConversion) {
         return sourceIllegal;
      }
   } else if (flags == strictConversion && isLowSurrogate(first)) {
      return sourceIllegal;
   }
   *ch = first;
   return conversionOK;
}

} // namespace

// Judges the first sequence and ignores what follows it. An empty range or a sequence cut off by
// sourceEnd gives false.
extern "C" bool isLegalUTF8Sequence(const UTF8 *source, const UTF8 *sourceEnd)
{
   if (source >= sourceEnd) {
      return false;
   }
   int length = trailingBytesForUtf8(*source) + 1;
   if (length > sourceEnd - source) {
      return false;
   }
   return isLegalUtf8(source, length);
}

// The flags have no effect here: malformed UTF-8 stops the conversion in either mode.
extern "C" ConversionResult ConvertUTF8toUTF16(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                                               UTF16 **targetStart, UTF16 *targetEnd,
                                               ConversionFlags)
{
   ConversionResult result = conversionOK;
   const UTF8 *source = *sourceStart;
   UTF16 *target = *targetStart;
   while (source < sourceEnd) {
      UTF32 ch;
      int bytes;
      result = readUtf8(source, sourceEnd, &ch, &bytes);
      if (result != conversionOK) {
         break;
      }
      // The source has not moved yet, so a character that does not fit is decoded again when the
      // caller resumes with more room.
      if (target >= targetEnd) {
         result = targetExhausted;
         break;
      }
      // Legal UTF-8 holds neither surrogates nor values above U+10FFFF.
      if (ch <= kMaxBmp) {
         *target++ = static_cast<UTF16>(ch);
      } else {
         // Both halves of a pair must fit, so that the output never ends between them.
         if (target + 1 >= targetEnd) {
            result = targetExhausted;
            break;
         }
         // U+1F600 becomes 0xF600 here; its top ten bits, 0x3D, give D83D and its low ten, 0x200,
         // give DE00.
         ch -= kHalfBase;
         *target++ = static_cast<UTF16>((ch >> kHalfShift) + kHighSurrogateFirst);
         *target++ = static_cast<UTF16>((ch & kHalfMask) + kLowSurrogateFirst);
      }
      source += bytes;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

// As in the conversion to UTF-16, the flags are ignored, but here one target element is enough for
// any character.
extern "C" ConversionResult ConvertUTF8toUTF32(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                                               UTF32 **targetStart, UTF32 *targetEnd,
                                               ConversionFlags)
{
   ConversionResult result = conversionOK;
   const UTF8 *source = *sourceStart;
   UTF32 *target = *targetStart;
   while (source < sourceEnd) {
      UTF32 ch;
      int bytes;
      result = readUtf8(source, sourceEnd, &ch, &bytes);
      if (result != conversionOK) {
         break;
      }
      if (target >= targetEnd) {
         result = targetExhausted;
         break;
      }
      *target++ = ch;
      source += bytes;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

extern "C" ConversionResult ConvertUTF16toUTF8(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                                               UTF8 **targetStart, UTF8 *targetEnd,
                                               ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF16 *source = *sourceStart;
   UTF8 *target = *targetStart;
   while (source < sourceEnd) {
      UTF32 ch;
      int units;
      result = readUtf16(source, sourceEnd, flags, &ch, &units);
      if (result != conversionOK) {
         break;
      }
      int length = utf8Length(ch);
      // Tests the whole encoded length before a byte is written, so the target never holds part of
      // a character.
      if (length > targetEnd - target) {
         result = targetExhausted;
         break;
      }
      encodeUtf8(ch, length, target);
      target += length;
      source += units;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

// In lenient mode unpaired surrogates reach the target unchanged as UTF-32 values.
extern "C" ConversionResult ConvertUTF16toUTF32(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                                                UTF32 **targetStart, UTF32 *targetEnd,
                                                ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF16 *source = *sourceStart;
   UTF32 *target = *targetStart;
   while (source < sourceEnd) {
      UTF32 ch;
      int units;
      result = readUtf16(source, sourceEnd, flags, &ch, &units);
      if (result != conversionOK) {
         break;
      }
      if (target >= targetEnd) {
         result = targetExhausted;
         break;
      }
      *target++ = ch;
      source += units;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

extern "C" ConversionResult ConvertUTF32toUTF8(const UTF32 **sourceStart, const UTF32 *sourceEnd,
                                               UTF8 **targetStart, UTF8 *targetEnd,
                                               ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF32 *source = *sourceStart;
   UTF8 *target = *targetStart;
   while (source < sourceEnd) {
      UTF32 ch = *source;
      // Lenient mode lets surrogates through to be encoded as three bytes; U+D800 becomes ED A0
      // 80, which readUtf8 would refuse.
      if (flags == strictConversion && isSurrogate(ch)) {
         result = sourceIllegal;
         break;
      }
      bool illegal = false;
      // Values past U+10FFFF are replaced in both modes, and the loop goes on. The call can
      // therefore return sourceIllegal with the whole source consumed.
      if (ch > kMaxLegalUtf32) {
         ch = kReplacementChar;
         illegal = true;
      }
      int length = utf8Length(ch);
      if (length > targetEnd - target) {
         result = targetExhausted;
         break;
      }
      // Set after the room check, so a replacement that does not fit is reported as
      // targetExhausted and its source element stays unread.
      if (illegal) {
         result = sourceIllegal;
      }
      encodeUtf8(ch, length, target);
      target += length;
      source++;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

extern "C" ConversionResult ConvertUTF32toUTF16(const UTF32 **sourceStart, const UTF32 *sourceEnd,
                                                UTF16 **targetStart, UTF16 *targetEnd,
                                                ConversionFlags flags)
{
   ConversionResult result = conversionOK;
   const UTF32 *source = *sourceStart;
   UTF16 *target = *targetStart;
   while (source < sourceEnd) {
      // Guarantees the one unit that the single-unit branches below write without a further check.
      // A full target is thus reported before the next value is looked at.
      if (target >= targetEnd) {
         result = targetExhausted;
         break;
      }
      UTF32 ch = *source;
      if (ch <= kMaxBmp) {
         // Unlike the conversion to UTF-8, lenient mode writes U+FFFD in place of a surrogate, and
         // the result stays as it was.
         if (isSurrogate(ch)) {
            if (flags == strictConversion) {
               result = sourceIllegal;
               break;
            }
            *target++ = static_cast<UTF16>(kReplacementChar);
         } else {
            *target++ = static_cast<UTF16>(ch);
         }
      } else if (ch > kMaxLegalUtf32) {
         if (flags == strictConversion) {
            result = sourceIllegal;
         } else {
            *target++ = static_cast<UTF16>(kReplacementChar);
         }
      } else {
         // The test at the top covered one unit; a pair needs a second.
         if (target + 1 >= targetEnd) {
            result = targetExhausted;
            break;
         }
         ch -= kHalfBase;
         *target++ = static_cast<UTF16>((ch >> kHalfShift) + kHighSurrogateFirst);
         *target++ = static_cast<UTF16>((ch & kHalfMask) + kLowSurrogateFirst);
      }
      source++;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}
