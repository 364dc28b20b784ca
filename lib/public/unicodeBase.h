/*
 * Unicode strings: ordinary NUL-terminated UTF-8 strings, owned by their creator and freed with
 * free(). Creation from text in any encoding identifier, export back into one, validation,
 * lengths, static strings and process start-up conversion of the argument and environment lists.
 */
#pragma once

#include "unicodeTypes.h"

VLK_EXTERN_C_BEGIN

/*
 * Once per process, before any conversion: enables the code-set layer (ICU with an optional data
 * directory) and checks that the current code set is known (else panics). When argv or envp is
 * given it is replaced by a new UTF-8 copy of the caller's list (argc + 1 entries for argv, up to
 * the null entry for envp); the caller's lists are left alone. Repeated calls do nothing.
 */
VLK_EXPORT void Unicode_Init(int argc, char ***argv, char ***envp);
VLK_EXPORT void Unicode_InitEx(int argc, char ***argv, char ***envp, const char *icuDataDirectory);
/* As Unicode_Init from UTF-16LE lists, stored as new UTF-8 lists in *argv and *envp. */
VLK_EXPORT void Unicode_InitW(int argc, utf16_t **wargv, utf16_t **wenvp, char ***argv,
                              char ***envp);
/* Frees the name cache and the lists made by Unicode_Init; errno is kept. */
VLK_EXPORT void Unicode_Shutdown(int argc, char **argv, char **envp);

/*
 * A new string from lengthInBytes bytes (-1: measured with Unicode_LengthInBytes) in the
 * encoding. Invalid input is replaced by substitutes; a conversion that fails even so panics.
 * Null for a null buffer.
 */
VLK_EXPORT char *Unicode_AllocWithLength(const void *buffer, ptrdiff_t lengthInBytes,
                                         StringEncoding encoding);
/*
 * As Unicode_AllocWithLength but null on failure; with strict, null on any invalid input instead
 * of substitutes.
 */
VLK_EXPORT char *UnicodeAllocInternal(const void *buffer, ptrdiff_t lengthInBytes,
                                      StringEncoding encoding, bool strict);
/*
 * A new list of new strings from the entries (count -1: up to and including the null entry);
 * null entries stay null. Null when an entry cannot be converted.
 */
VLK_EXPORT char **Unicode_AllocList(char *const *srcList, ptrdiff_t count, StringEncoding encoding);
/* A copy of the string. */
VLK_EXPORT char *Unicode_Duplicate(const char *str);
/*
 * A string owned by the layer for an ASCII literal, the same pointer for every call with the same
 * literal. With unescape, \uXXXX and \UXXXXXXXX give code points and a backslash before any other
 * character gives that character.
 */
VLK_EXPORT const char *Unicode_GetStatic(const char *asciiBytes, bool unescape);
/* The same as a new string. */
VLK_EXPORT char *UnicodeAllocStatic(const char *asciiBytes, bool unescape);

/*
 * The string in the encoding as a new buffer terminated by a zero code unit; null when the text
 * cannot be represented.
 */
VLK_EXPORT void *Unicode_GetAllocBytes(const char *str, StringEncoding encoding);
/* The same for the first lengthInBytes bytes (-1: the whole string). */
VLK_EXPORT void *Unicode_GetAllocBytesWithLength(const char *str, StringEncoding encoding,
                                                 ptrdiff_t lengthInBytes);
/* The same, the result's length in bytes (without terminator) in *retLength when not null. */
VLK_EXPORT void *UnicodeGetAllocBytesInternal(const char *str, StringEncoding encoding,
                                              ptrdiff_t lengthInBytes, size_t *retLength);
/* Every entry exported; null, with everything freed, when one cannot be. */
VLK_EXPORT char **Unicode_GetAllocList(char *const *srcList, ptrdiff_t count,
                                       StringEncoding encoding);
/*
 * Exports into destBuffer of maxLengthInBytes, terminated, never cutting a character; the bytes
 * written (without terminator) in *retLength when not null. True when nothing was cut.
 */
VLK_EXPORT bool Unicode_CopyBytes(void *destBuffer, const char *srcBuffer, size_t maxLengthInBytes,
                                  size_t *retLength, StringEncoding encoding);
/* An upper bound of the exported size, terminator included. */
VLK_EXPORT size_t Unicode_BytesRequired(const char *str, StringEncoding encoding);
/* Whether the export succeeds; true for null. */
VLK_EXPORT bool Unicode_CanGetBytesWithEncoding(const char *str, StringEncoding encoding);

/* Whether the bytes are valid in the encoding (-1 length: measured); null is valid. */
VLK_EXPORT bool Unicode_IsBufferValid(const void *buffer, ptrdiff_t lengthInBytes,
                                      StringEncoding encoding);
VLK_EXPORT bool Unicode_IsStringValidUTF8(const char *str);
/* For US-ASCII whether every byte is below 0x80; every other encoding passes. */
VLK_EXPORT bool UnicodeSanityCheck(const void *buffer, ptrdiff_t lengthInBytes,
                                   StringEncoding encoding);

/* Bytes before the first zero code unit of the encoding's width. */
VLK_EXPORT size_t Unicode_LengthInBytes(const void *buffer, StringEncoding encoding);
/* Bytes of the UTF-8 string. */
VLK_EXPORT UnicodeIndex Unicode_LengthInCodeUnits(const char *str);
/* Code points of the UTF-8 string; -1 when invalid. */
VLK_EXPORT UnicodeIndex Unicode_LengthInCodePoints(const char *str);
VLK_EXPORT size_t Unicode_UTF16Strlen(const utf16_t *utf16);
/* A copy, zero unit included; null for null. */
VLK_EXPORT utf16_t *Unicode_UTF16Strdup(const utf16_t *utf16);
/* Printable text of any bytes: 0x00-0x1F, backslash and 0x7F-0xFF written as "\xHH". */
VLK_EXPORT char *Unicode_EscapeBuffer(const void *buffer, ptrdiff_t lengthInBytes,
                                      StringEncoding encoding);

VLK_EXTERN_C_END
