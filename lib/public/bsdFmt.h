/*
 * The runtime's printf engine: a format walker that turns each directive into pieces of text,
 * collects them in batches of up to eight and moves each batch into an output sink, either the
 * caller's fixed buffer or a heap buffer the engine grows. The floating-point digits come from
 * dtoa. The Str_ operations (str.h) are the usual way in.
 *
 * Departures from glibc's printf: %p prints upper-case hex digits without "0x"; the "0" flag also
 * pads strings, characters and the infinity and NaN texts; a, A and m are not conversions and
 * print as the letter; any other byte after "%" prints as itself, with the directive's width; "'"
 * groups decimal conversions only; a string precision never splits a UTF-8 character and a null
 * string prints as much of "(null)" as the precision allows; %ls always converts to UTF-8; long
 * doubles are narrowed to double; digits past the 17 that the C library's ecvt_r and fcvt_r
 * compute print as zeros.
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>
#include <wchar.h>

VLK_EXTERN_C_BEGIN

/*
 * Formats with the current locale's decimal point and thousands separator (first byte of each)
 * and grouping rule, read with localeconv() at each call. When *outbuf is null the engine grows a
 * heap buffer of its own and stores it in *outbuf on success (free() it); otherwise it writes into
 * *outbuf, which holds size bytes (nothing is written for size 0), always terminated. Returns the
 * length of the complete output as if the buffer were unbounded, or -1 (output longer than
 * INT_MAX, no memory, an unconvertible wide character, failed digits). In grow mode a failure
 * frees the partial buffer and leaves *outbuf null.
 */
VLK_EXPORT int bsd_vsnprintf(char **outbuf, size_t size, const char *fmt, va_list ap)
    VLK_PRINTF(3, 0);
/* As bsd_vsnprintf with decimal point ".", thousands separator "," and no grouping rule. */
VLK_EXPORT int bsd_vsnprintf_c_locale(char **outbuf, size_t size, const char *fmt, va_list ap)
    VLK_PRINTF(3, 0);
/*
 * The engine itself. grouping is the locale's grouping rule (each byte the size of the next group
 * from the right, the last byte repeating, 127 ending grouping; null or empty: no grouping);
 * thousandsSep the separator byte; decimalPoint the string whose first byte is printed as the
 * point.
 */
VLK_EXPORT int bsd_vsnprintf_core(char **outbuf, const char *grouping, char thousandsSep,
                                  const char *decimalPoint, size_t size, const char *fmt,
                                  va_list ap) VLK_PRINTF(6, 0);

/* Output sink. In fixed mode buf is the caller's and size its capacity. */
typedef struct BSDFmtSink {
   bool grow;  /* the sink owns buf and enlarges it */
   bool error; /* growing failed; nothing more is stored */
   char *buf;
   size_t size; /* bytes */
   size_t used; /* bytes stored, without the NUL */
} BSDFmtSink;

enum { BSDFMT_BATCH_PIECES = 8 };

/* Pieces of output waiting to be moved into a sink. */
typedef struct BSDFmtBatch {
   struct {
      const char *base;
      size_t len;
   } piece[BSDFMT_BATCH_PIECES];
   int count;
   size_t len; /* the total of the pieces' lengths */
} BSDFmtBatch;

/*
 * Moves the batch's pieces into the sink: a grow sink first enlarges to the smallest multiple of
 * its size that holds used + batch + 1 bytes; each piece is copied only as far as size - used - 1,
 * so a byte always remains for the NUL. Returns 0, or -1 with the error flag set when growing
 * fails. The batch is left as it was.
 */
VLK_EXPORT int BSDFmt_SFVWrite(BSDFmtSink *sink, BSDFmtBatch *batch);
/* Moves a non-empty batch into the sink and empties it; 0 or -1 as BSDFmt_SFVWrite. */
VLK_EXPORT int BSDFmt_SPrint(BSDFmtSink *sink, BSDFmtBatch *batch);

/*
 * Writes value leftwards ending just before endp in base 8, 10 or 16 with the digit table xdigs
 * and returns its first byte. octzero prefixes a "0" to octal digits that do not begin with one;
 * needGrouping (base 10 only) inserts thousandsSep between the groups of the grouping rule.
 * The caller provides room for the digits, separators and prefix (at most 100 bytes).
 */
VLK_EXPORT char *BSDFmt_UJToA(uint64_t value, char *endp, int base, bool octzero, const char *xdigs,
                              bool needGrouping, char thousandsSep, const char *grouping);
/*
 * A new UTF-8 string (free() it) of the wide string, converted leniently (surrogates as they are,
 * values above U+10FFFF as U+FFFD) and limited to prec bytes, cut on a character boundary; a
 * negative prec means no limit. Null when memory runs out.
 */
VLK_EXPORT char *BSDFmt_WCharToUTF8(const wchar_t *wcsarg, int prec);
/*
 * Writes the exponent letter, its sign "+" or "-" and at least two digits into p (room for 16
 * bytes) and returns the number of bytes written (no NUL).
 */
VLK_EXPORT int BSDFmt_Exponent(char *p, int exponent, int letter);

/*
 * The decimal digits of d: mode 2 asks for ndigits significant digits, mode 3 for ndigits digits
 * after the decimal point. Returns a new string (freedtoa() it) and stores the position of the
 * decimal point relative to the first digit in *decpt, whether the value is negative in *sign and
 * the end of the significant digits (trailing zeros dropped, never before the first digit) in
 * *rve. An infinity or NaN gives "inf", "-inf", "nan" or "-nan" with *decpt 9999. Mode 3 may give
 * an empty string when the value rounds to zero. Null on failure.
 */
VLK_EXPORT char *dtoa(double d, int mode, int ndigits, int *decpt, int *sign, char **rve);
/* dtoa of *ld narrowed to double. */
VLK_EXPORT char *ldtoa(const long double *ld, int mode, int ndigits, int *decpt, int *sign,
                       char **rve);
/* Frees a string returned by dtoa or ldtoa; ignores null. */
VLK_EXPORT void freedtoa(char *s);

/* The wide character of the single byte c in the current locale; -1 for -1 or an incomplete one. */
VLK_EXPORT int bsd_btowc(int c);

VLK_EXTERN_C_END
