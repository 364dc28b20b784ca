/*
 * Conversions between UTF-8, UTF-16 and UTF-32 in the manner of the Unicode Consortium's reference
 * converter. Each converter reads from *sourceStart up to sourceEnd and writes from *targetStart
 * up to targetEnd; both cursors are left after the last unit converted. Code units are in host
 * byte order.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef uint32_t UTF32;
typedef uint16_t UTF16;
typedef uint8_t UTF8;

typedef enum ConversionResult {
   conversionOK = 0,    /* the whole source was converted */
   sourceExhausted = 1, /* the source ends inside a sequence */
   targetExhausted = 2, /* the target has no room for the next character */
   sourceIllegal = 3,   /* an illegal sequence or code point was met */
} ConversionResult;

typedef enum ConversionFlags {
   /* Surrogates outside a pair and values above U+10FFFF stop the conversion. */
   strictConversion = 0,
   /*
    * Unpaired surrogates are passed through (UTF-16 to UTF-32/UTF-8) or encoded as they are
    * (UTF-32 to UTF-8); values that cannot be represented become U+FFFD.
    */
   lenientConversion = 1,
} ConversionFlags;

/*
 * UTF-8 input: a sequence whose lead announces more bytes than remain gives sourceExhausted, an
 * ill-formed sequence (overlong, surrogate, above U+10FFFF, bad continuation) gives sourceIllegal;
 * either way the source cursor stays at the sequence's first byte. Well-formed UTF-8 holds only
 * characters both targets can represent, so the flags change nothing here.
 */
VLK_EXPORT ConversionResult ConvertUTF8toUTF16(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                                               UTF16 **targetStart, UTF16 *targetEnd,
                                               ConversionFlags flags);
VLK_EXPORT ConversionResult ConvertUTF8toUTF32(const UTF8 **sourceStart, const UTF8 *sourceEnd,
                                               UTF32 **targetStart, UTF32 *targetEnd,
                                               ConversionFlags flags);
/*
 * UTF-16 input: a high surrogate at the very end gives sourceExhausted; in strict mode a surrogate
 * outside a pair gives sourceIllegal, in lenient mode it is passed on as its own value.
 */
VLK_EXPORT ConversionResult ConvertUTF16toUTF8(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                                               UTF8 **targetStart, UTF8 *targetEnd,
                                               ConversionFlags flags);
VLK_EXPORT ConversionResult ConvertUTF16toUTF32(const UTF16 **sourceStart, const UTF16 *sourceEnd,
                                                UTF32 **targetStart, UTF32 *targetEnd,
                                                ConversionFlags flags);
/*
 * UTF-32 input to UTF-8: surrogate values stop a strict conversion and are encoded as they are in
 * lenient mode; values above U+10FFFF are written as U+FFFD with sourceIllegal in either mode and
 * the conversion goes on.
 */
VLK_EXPORT ConversionResult ConvertUTF32toUTF8(const UTF32 **sourceStart, const UTF32 *sourceEnd,
                                               UTF8 **targetStart, UTF8 *targetEnd,
                                               ConversionFlags flags);
/*
 * UTF-32 input to UTF-16: surrogate values stop a strict conversion and become U+FFFD in lenient
 * mode; values above U+10FFFF are skipped with sourceIllegal in strict mode and become U+FFFD in
 * lenient mode.
 */
VLK_EXPORT ConversionResult ConvertUTF32toUTF16(const UTF32 **sourceStart, const UTF32 *sourceEnd,
                                                UTF16 **targetStart, UTF16 *targetEnd,
                                                ConversionFlags flags);

/* True when the bytes from source form one complete, well-formed UTF-8 sequence before sourceEnd.
 */
VLK_EXPORT bool isLegalUTF8Sequence(const UTF8 *source, const UTF8 *sourceEnd);

VLK_EXTERN_C_END
