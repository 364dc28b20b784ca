/*
 * Bounded string formatting and copies. Formatting goes through the runtime's own printf engine
 * (bsdFmt.h): the output is the same on every host, never overflows the buffer and never ends in
 * half a UTF-8 character. Sizes are in bytes and include the terminating NUL.
 *
 * Bounded writes stop the process with "<file>:<line> Buffer too small" rather than truncate;
 * only Str_Snprintf and Str_Vsnprintf report truncation, with -1.
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

/*
 * Formats into buf. Returns the length written when the output fits (less than size); otherwise
 * -1 with buf holding as much as fits, cut back to a UTF-8 character boundary and terminated.
 * Size 0 writes nothing and returns -1. Also -1 when the engine fails.
 */
VLK_EXPORT int Str_Vsnprintf(char *buf, size_t size, const char *format, va_list ap)
    VLK_PRINTF(3, 0);
/* As Str_Vsnprintf. */
VLK_EXPORT int Str_Snprintf(char *buf, size_t size, const char *format, ...) VLK_PRINTF(3, 4);

/* As Str_Snprintf, but output that does not fit stops the process. Returns the length. */
VLK_EXPORT int Str_Sprintf(char *buf, size_t maxSize, const char *format, ...) VLK_PRINTF(3, 4);
/* As Str_Sprintf, formatted with the C locale's conventions (decimal point ".", no grouping). */
VLK_EXPORT int Str_Sprintf_C_Locale(char *buf, size_t maxSize, const char *format, ...)
    VLK_PRINTF(3, 4);

/*
 * A new string (free() it) holding the whole output; its length without the NUL is stored in
 * *length when length is not null. Null on failure, *length then untouched.
 */
VLK_EXPORT char *Str_Vasprintf(size_t *length, const char *format, va_list ap) VLK_PRINTF(2, 0);
/* As Str_Vasprintf. */
VLK_EXPORT char *Str_Asprintf(size_t *length, const char *format, ...) VLK_PRINTF(2, 3);
/* As Str_Vasprintf, but never null: a failure stops the process with a VERIFY panic. */
VLK_EXPORT char *Str_SafeVasprintf(size_t *length, const char *format, va_list ap) VLK_PRINTF(2, 0);
/* As Str_SafeVasprintf. */
VLK_EXPORT char *Str_SafeAsprintf(size_t *length, const char *format, ...) VLK_PRINTF(2, 3);

/* Copies src with its NUL; its length must be less than maxSize. Returns dst. */
VLK_EXPORT char *Str_Strcpy(char *dst, const char *src, size_t maxSize);
/*
 * Copies the first n bytes of src, or fewer when a NUL comes first, and terminates them; the
 * copied length must be less than dstSize. Returns dst.
 */
VLK_EXPORT char *Str_Strncpy(char *dst, size_t dstSize, const char *src, size_t n);
/* Appends src; the two lengths together must be less than maxSize. Returns dst. */
VLK_EXPORT char *Str_Strcat(char *dst, const char *src, size_t maxSize);
/*
 * Appends at most n bytes of src (strncat). Allowed when the length of dst (at most maxSize) plus
 * n, or plus the whole length of src, is less than maxSize. Returns dst.
 */
VLK_EXPORT char *Str_Strncat(char *buf, size_t maxSize, const char *src, size_t n);

/* The length of s, or maxLen when no NUL comes within its first maxLen bytes. */
VLK_EXPORT size_t Str_Strlen(const char *s, size_t maxLen);
/*
 * The first occurrence of needle lying wholly within the first n bytes of haystack (or before
 * its NUL, when that comes first); haystack itself for an empty needle; null when there is none.
 */
VLK_EXPORT char *Str_Strnstr(const char *haystack, const char *needle, size_t n);
/* Changes the ASCII letters A-Z to a-z in place (other bytes stay) and returns s. */
VLK_EXPORT char *Str_ToLower(char *s);
/* Changes the ASCII letters a-z to A-Z in place (other bytes stay) and returns s. */
VLK_EXPORT char *Str_ToUpper(char *s);

/*
 * How many of the first n bytes of buf to keep so that the kept text does not end in part of a
 * UTF-8 character: n when the last character is complete (or ASCII), else the length before its
 * lead byte. Reads only buf[0..n).
 */
VLK_EXPORT size_t Str_Utf8CutLength(const char *buf, size_t n);

VLK_EXTERN_C_END
