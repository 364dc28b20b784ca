/*
 * StrUtil: tokens, strict number parsing, capacity and size texts, prefix and suffix tests,
 * formatted appends, trimming, replacing and delimiter-separated lists.
 *
 * Number parsers clear errno, parse with the C library (base 0: decimal, "0x" hexadecimal,
 * leading "0" octal; leading white space and a sign accepted) and succeed only when at least one
 * character was consumed, nothing follows the number and errno is not ERANGE. Functions that
 * return a new string never return null for non-null input; free() the result.
 */
#pragma once

#include "dynbuf.h"
#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

/*
 * The next token of str at or after *index: delimiter characters are skipped, the token runs to
 * the next delimiter or the end. A new string, *index left at the character after it; null at
 * the end of the text (*index then at the end).
 */
VLK_EXPORT char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters);
/* The next token parsed with StrUtil_StrToInt; false when there is none or it does not parse. */
VLK_EXPORT bool StrUtil_GetNextIntToken(int32_t *out, unsigned int *index, const char *str,
                                        const char *delimiters);
/* The same with StrUtil_StrToUint. */
VLK_EXPORT bool StrUtil_GetNextUintToken(uint32_t *out, unsigned int *index, const char *str,
                                         const char *delimiters);
/* The same with StrUtil_StrToInt64. */
VLK_EXPORT bool StrUtil_GetNextInt64Token(int64_t *out, unsigned int *index, const char *str,
                                          const char *delimiters);

/*
 * A base-10 number up to 0xFFFFFFFF at the start of *str (the rest may follow); on success *str
 * moves past it.
 */
VLK_EXPORT bool StrUtil_DecimalStrToUint(unsigned int *out, const char **str);
/*
 * The whole text as a 32-bit integer: a value that fits in int32 or whose upper 32 bits are zero
 * (so "4294967295" and "0xFFFFFFFF" give -1). The low 32 bits are stored even on failure.
 */
VLK_EXPORT bool StrUtil_StrToInt(int32_t *out, const char *str);
/*
 * The whole text as an unsigned 32-bit integer: a value below 2^32 or one equal to its own
 * sign-extended low 32 bits (so "-1" gives 4294967295). The low 32 bits are stored even on
 * failure.
 */
VLK_EXPORT bool StrUtil_StrToUint(uint32_t *out, const char *str);
/* The whole text as int64; the value is stored in every case. */
VLK_EXPORT bool StrUtil_StrToInt64(int64_t *out, const char *str);
/* The whole text as uint64, failing also on EINVAL; the value is stored in every case. */
VLK_EXPORT bool StrUtil_StrToUint64(uint64_t *out, const char *str);
/* The whole text as a size; the value is stored in every case. */
VLK_EXPORT bool StrUtil_StrToSizet(size_t *out, const char *str);
/* The whole text with strtod; the value is stored in every case. */
VLK_EXPORT bool StrUtil_StrToDouble(double *out, const char *str);

/*
 * A capacity text to bytes: a number, optional spaces or TABs, then nothing (times defaultUnit),
 * "B" (bytes), "S" (512-byte sectors) or "K", "M", "G", "T" (2^10 .. 2^40) optionally followed by
 * one "B"; letters in either case, nothing after them. The empty text is 0 bytes. Negative,
 * non-finite and out-of-range values fail.
 */
VLK_EXPORT bool StrUtil_CapacityToBytes(uint64_t *out, const char *str, unsigned int defaultUnit);
/* StrUtil_CapacityToBytes in 512-byte sectors, rounded to nearest. */
VLK_EXPORT bool StrUtil_CapacityToSectorType(uint64_t *out, const char *str,
                                             unsigned int defaultUnit);
/*
 * A new string such as "1 byte", "512 bytes", "1.5 KB", "1 MB": the largest unit of bytes, KB,
 * MB, GB, TB below which the size lies; no decimals when within 0.01 of an integer, else one.
 */
VLK_EXPORT char *StrUtil_FormatSizeInBytesUnlocalized(uint64_t size);

/* Whether s begins with prefix, exactly or without regard to ASCII case. */
VLK_EXPORT bool StrUtil_StartsWith(const char *s, const char *prefix);
VLK_EXPORT bool StrUtil_CaselessStartsWith(const char *s, const char *prefix);
/* Whether s ends with suffix, exactly or without regard to ASCII case. */
VLK_EXPORT bool StrUtil_EndsWith(const char *s, const char *suffix);
VLK_EXPORT bool StrUtil_CaselessEndsWith(const char *s, const char *suffix);
/*
 * The first occurrence of sub in str without regard to case; str itself when sub is null or
 * empty or str is null; null when str is empty or nothing matches.
 */
VLK_EXPORT const char *StrUtil_CaselessStrstr(const char *str, const char *sub);
/* True when no byte has its top bit set. */
VLK_EXPORT bool StrUtil_IsASCII(const char *s);
/* Length of the longest line of the bytes, counting its LF (a last line without one counts). */
VLK_EXPORT size_t StrUtil_GetLongestLineLength(const char *buf, size_t bufLength);

/*
 * Appends the formatted text to the buffer and writes a NUL after it that size does not count.
 * False when the buffer cannot grow or the format fails.
 */
VLK_EXPORT bool StrUtil_VDynBufPrintf(DynBuf *b, const char *fmt, va_list args) VLK_PRINTF(2, 0);
VLK_EXPORT bool StrUtil_DynBufPrintf(DynBuf *b, const char *fmt, ...) VLK_PRINTF(2, 3);
/* StrUtil_DynBufPrintf stopping the process ("VERIFY file:line") on failure. */
VLK_EXPORT void StrUtil_SafeDynBufPrintf(DynBuf *b, const char *fmt, ...) VLK_PRINTF(2, 3);
/* Reallocates *prefix and appends str; a null *prefix becomes a copy of str. */
VLK_EXPORT void StrUtil_SafeStrcat(char **prefix, const char *str);
/* Formats and appends, as StrUtil_SafeStrcat. */
VLK_EXPORT void StrUtil_SafeStrcatFV(char **prefix, const char *fmt, va_list args) VLK_PRINTF(2, 0);
VLK_EXPORT void StrUtil_SafeStrcatF(char **prefix, const char *fmt, ...) VLK_PRINTF(2, 3);
/* A new string without leading and trailing white space (isspace). */
VLK_EXPORT char *StrUtil_TrimWhitespace(const char *str);
/*
 * A new string with every occurrence of what (found left to right without overlap) replaced by
 * with; an empty what gives a copy.
 */
VLK_EXPORT char *StrUtil_ReplaceAll(const char *orig, const char *what, const char *with);

/*
 * Lists of items separated by one delimiter character; items may be empty.
 * StrUtil_GetNextItem: the item at *list; the delimiter after it becomes a NUL and *list moves
 * past it, or becomes null after the last item. Null when *list is null.
 */
VLK_EXPORT char *StrUtil_GetNextItem(char **list, char delim);
/*
 * The item after the last delimiter, which becomes a NUL; without a delimiter the whole string,
 * and *list becomes null. Null when *list is null.
 */
VLK_EXPORT char *StrUtil_GetLastItem(char **list, char delim);
/* Whether some item equals item (exactly, or without regard to case); false for a null list. */
VLK_EXPORT bool StrUtil_HasListItem(const char *list, char delim, const char *item);
VLK_EXPORT bool StrUtil_HasListItemCase(const char *list, char delim, const char *item);
/* A new string: list, delim and item; a copy of item when list is null. */
VLK_EXPORT char *StrUtil_AppendListItem(const char *list, char delim, const char *item);
/*
 * Removes the first item equal to item (exactly, or without regard to case) in place, with one
 * delimiter next to it; the only item leaves the empty list. Unchanged when absent.
 */
VLK_EXPORT void StrUtil_RemoveListItem(char *list, char delim, const char *item);
VLK_EXPORT void StrUtil_RemoveListItemCase(char *list, char delim, const char *item);

VLK_EXTERN_C_END
