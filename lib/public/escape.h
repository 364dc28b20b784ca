/*
 * Byte escaping with an escape character and two hexadecimal digits (the value syntax of
 * dictionary files), shell and basic-regular-expression quoting, and C-style unescaping.
 *
 * Every function that returns a string allocates it (free with free()); the result is
 * NUL-terminated, and the length stored through sizeOut (when not null) excludes the NUL. They
 * return null only when memory cannot be had.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * A copy of the bytes in which every byte whose entry in the 256-entry table is non-zero is
 * replaced by the escape string and the byte's two upper-case hexadecimal digits.
 */
VLK_EXPORT char *Escape_DoString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                                 size_t sizeIn, size_t *sizeOut);
/* Escape_DoString with a one-character escape string. */
VLK_EXPORT char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                           size_t *sizeOut);
/*
 * A copy in which every escape character followed by two hexadecimal digits (either case) is
 * replaced by that byte; incomplete escapes are copied unchanged.
 */
VLK_EXPORT char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* Escape_Undo into buf; false, and nothing copied, when the result and its NUL do not fit. */
VLK_EXPORT bool Escape_UndoFixed(char escByte, const void *bufIn, size_t sizeIn, void *bufOut,
                                 size_t bufOutSize);
/* A copy with every CR that directly precedes a LF removed. */
VLK_EXPORT char *Escape_AnsiToUnix(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/*
 * The bytes quoted as one word for a POSIX shell: wrapped in single quotes, each single quote
 * inside written as '"'"'. Any text passed to Posix_System or Posix_Popen goes through this.
 */
VLK_EXPORT char *Escape_Sh(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* A copy with a backslash before each of $ * . [ \ ] ^. */
VLK_EXPORT char *Escape_BRE(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* The first occurrence of c in str that is not preceded by an unescaped escByte, or null. */
VLK_EXPORT const char *Escape_Strchr(char escByte, const char *str, char c);
/* A copy with every escByte removed and the character after it copied unchanged. */
VLK_EXPORT char *Escape_Unescape(char escByte, const char *bufIn);
/*
 * In place: \n becomes LF, a doubled backslash one backslash, a backslash and one to three octal
 * digits the byte of that value; other backslashes stay. Returns the new length.
 */
VLK_EXPORT size_t Escape_UnescapeCString(char *buf);
/* A copy with a backslash before each comma and backslash; null for null. */
VLK_EXPORT char *Escape_Comma(const char *string);

VLK_EXTERN_C_END
