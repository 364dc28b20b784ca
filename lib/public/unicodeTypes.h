/*
 * Encoding identifiers: the small integers by which the runtime names text encodings, their
 * preferred names and the lookup of a name (IANA registry names, ICU converter names, Windows
 * code-page names and common spellings) to an identifier.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef int32_t StringEncoding;
/* One UTF-16 code unit. */
typedef uint16_t utf16_t;
/* A position or length in code points; negative lengths mean "to the end". */
typedef ptrdiff_t UnicodeIndex;

/* The process's current encoding; every operation resolves it first. */
#define STRING_ENCODING_DEFAULT (-1)
/* An encoding the table lacks or does not support. */
#define STRING_ENCODING_UNKNOWN (-2)

#define STRING_ENCODING_UTF8 0
#define STRING_ENCODING_UTF16_LE 1
#define STRING_ENCODING_UTF16_BE 2
#define STRING_ENCODING_UTF16 3
#define STRING_ENCODING_UTF32_LE 4
#define STRING_ENCODING_UTF32_BE 5
#define STRING_ENCODING_UTF32 6
#define STRING_ENCODING_US_ASCII 7
#define STRING_ENCODING_ISO_8859_1 8
#define STRING_ENCODING_ISO_8859_15 20
#define STRING_ENCODING_SHIFT_JIS 27
#define STRING_ENCODING_WINDOWS_1252 35
/* One past the largest identifier. */
#define STRING_ENCODING_MAX_SPECIFIED 324

/*
 * The identifier of a name: a cached answer, a "windows-"/"Windows-" code page, an exact name, or
 * a name equal in its letters and digits regardless of case, in table order.
 * STRING_ENCODING_UNKNOWN when the name is found nowhere or its encoding is not supported.
 */
VLK_EXPORT StringEncoding Unicode_EncodingNameToEnum(const char *encodingName);
/*
 * The preferred name of an identifier (static text); STRING_ENCODING_DEFAULT is resolved first.
 * Panics with NOT_REACHED for an identifier no row carries.
 */
VLK_EXPORT const char *Unicode_EncodingEnumToName(StringEncoding encoding);
/* The identifier of the current code set, computed on first call and cached. */
VLK_EXPORT StringEncoding Unicode_GetCurrentEncoding(void);
/* The same without the cache. */
VLK_EXPORT StringEncoding UnicodeGetCurrentEncodingInternal(void);
/* The identifier, with STRING_ENCODING_DEFAULT replaced by the current encoding. */
VLK_EXPORT StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
/* True for 0 to STRING_ENCODING_MAX_SPECIFIED - 1. */
VLK_EXPORT bool Unicode_IsEncodingValid(StringEncoding encoding);
/* Frees the name cache (at process shutdown). */
VLK_EXPORT void UnicodeNameCacheFree(void);

VLK_EXTERN_C_END
