/*
 * Code-set conversion between UTF-8 (the text of the whole system), UTF-16, UTF-32, ASCII and the
 * process's current code set, with UTF-8 validation and walking and JSON escaping.
 *
 * Two engines sit behind one interface: ICU converters, enabled by CodeSet_Init, and a fallback
 * built on iconv plus hand-written UTF-16 and ASCII routines (the CodeSetOld_ family, callable
 * directly). Conversions that return a buffer allocate it (free with free()); it holds the
 * converted bytes followed by four zero bytes, and the size reported excludes them. On failure the
 * output pointer is left untouched.
 *
 * Conversion flags: CSGTG_NORMAL stops at an invalid sequence and fails, CSGTG_TRANSLIT substitutes
 * a replacement for each invalid sequence, CSGTG_IGNORE skips invalid sequences; any other value
 * panics with NOT_IMPLEMENTED.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

struct DynBuf;

#define CSGTG_NORMAL 0u
#define CSGTG_TRANSLIT 1u
#define CSGTG_IGNORE 2u

/*
 * Enables the ICU engine once ICU opens a converter; with a data directory, that directory is
 * handed to ICU first. Always true. Before it every conversion runs on the fallback engine.
 */
VLK_EXPORT bool CodeSet_Init(const char *icuDataDirectory);
/* The fallback engine needs no set-up; true. */
VLK_EXPORT bool CodeSetOld_Init(void);
/* Every later conversion runs on the fallback engine. */
VLK_EXPORT void CodeSet_DontUseIcu(void);

/*
 * The code set of file names and of the locale, from G_FILENAME_ENCODING, G_BROKEN_FILENAMES and
 * the character-type locale; computed once. Not to be freed.
 */
VLK_EXPORT const char *CodeSet_GetCurrentCodeSet(void);
VLK_EXPORT const char *CodeSetOld_GetCurrentCodeSet(void);
/* With ICU, whether a converter opens for the name; else whether the encoding table supports it. */
VLK_EXPORT bool CodeSet_IsEncodingSupported(const char *name);
/* Always null on this platform. */
VLK_EXPORT char *CodeSet_GetAltPathName(const char *path);

/* Any encoding to any encoding with the given flags. */
VLK_EXPORT bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                                         const char *codeOut, unsigned int flags, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                                            const char *codeOut, unsigned int flags, char **bufOut,
                                            size_t *sizeOut);
/* The same, appending the output to db; on failure db keeps its former length. */
VLK_EXPORT bool CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                           const char *codeOut, unsigned int flags,
                                           struct DynBuf *db);
VLK_EXPORT bool CodeSetOld_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                              const char *codeOut, unsigned int flags,
                                              struct DynBuf *db);

/* Fixed-direction conversions; they stop at the first invalid sequence and fail. */
VLK_EXPORT bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                      size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                      size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                      size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, struct DynBuf *db);
VLK_EXPORT bool CodeSetOld_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, struct DynBuf *db);
VLK_EXPORT bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                      size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                            size_t *sizeOut);
VLK_EXPORT bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                            size_t *sizeOut);
VLK_EXPORT bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                            size_t *sizeOut);
/* UTF-16BE to UTF-8: the byte pairs swapped, then the UTF-16LE routine; an odd size fails. */
VLK_EXPORT bool CodeSetOld_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf16beToUtf8Db(const char *bufIn, size_t sizeIn, struct DynBuf *db);

/*
 * ASCII to UTF-8: a byte of 0x80 or more fails with flags 0; otherwise it is dropped, and with bit
 * 0 of flags replaced by U+FFFD.
 */
VLK_EXPORT bool CodeSetOld_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags,
                                       char **bufOut, size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_AsciiToUtf8Db(const char *bufIn, size_t sizeIn, unsigned int flags,
                                         struct DynBuf *db);
/*
 * UTF-8 to ASCII: a non-ASCII sequence fails with flags 0; otherwise it is dropped (one byte when
 * invalid), and with bit 0 of flags replaced by the byte 0x1A.
 */
VLK_EXPORT bool CodeSetOld_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags,
                                       char **bufOut, size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf8ToAsciiDb(const char *bufIn, size_t sizeIn, unsigned int flags,
                                         struct DynBuf *db);

/*
 * Whether the bytes are valid in the named encoding; size 0 is valid. A name that cannot be
 * opened, or a size beyond what ICU takes, is invalid.
 */
VLK_EXPORT bool CodeSet_Validate(const char *buf, size_t size, const char *code);

/* UTF-8 validity; rejects overlong forms, surrogates and values above U+10FFFF. */
VLK_EXPORT bool CodeSet_IsStringValidUTF8(const char *string);
VLK_EXPORT bool CodeSet_IsValidUTF8(const char *buf, size_t size);
/* As CodeSet_IsValidUTF8, and false when a zero byte occurs within size. */
VLK_EXPORT bool CodeSet_IsValidUTF8String(const char *buf, size_t size);

/*
 * Length 1 to 4 of the UTF-8 sequence at p (its value in *uchar when uchar is not null), or 0 when
 * it is invalid or runs past end. Surrogates and values above U+10FFFF that the byte rules admit
 * are returned as they are.
 */
VLK_EXPORT int CodeSet_GetUtf8(const char *p, const char *end, uint32_t *uchar);
/* Number of code points, or -1 for invalid UTF-8. */
VLK_EXPORT int CodeSet_LengthInCodePoints(const char *utf8);
/*
 * Byte offset of the code point at codePointOffset; the number of code points gives the string's
 * length; -1 for invalid UTF-8, a negative offset or one beyond the end.
 */
VLK_EXPORT int CodeSet_CodePointOffsetToByteOffset(const char *utf8, int codePointOffset);
/* A new zero-terminated array of code points; a null input gives null and true. */
VLK_EXPORT bool CodeSet_UTF8ToUTF32(const char *utf8, uint32_t **utf32);
/* A new UTF-8 string from code points up to the value 0; fails above U+10FFFF. */
VLK_EXPORT bool CodeSet_UTF32ToUTF8(const uint32_t *utf32, char **utf8);

/* Unicode normalisation is not available: these panic with NOT_IMPLEMENTED. */
VLK_EXPORT bool CodeSet_Utf8FormDToUtf8FormC(const char *bufIn, size_t sizeIn, char **bufOut,
                                             size_t *sizeOut);
VLK_EXPORT bool CodeSet_Utf8FormCToUtf8FormD(const char *bufIn, size_t sizeIn, char **bufOut,
                                             size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf8FormDToUtf8FormC(const char *bufIn, size_t sizeIn, char **bufOut,
                                                size_t *sizeOut);
VLK_EXPORT bool CodeSetOld_Utf8FormCToUtf8FormD(const char *bufIn, size_t sizeIn, char **bufOut,
                                                size_t *sizeOut);

/*
 * JSON string escaping of UTF-8 text: control characters, the double quote and the backslash are
 * escaped ("\\u%04x" for controls without a short form). Null for invalid UTF-8.
 */
VLK_EXPORT char *CodeSet_JsonEscape(const char *utf8);
/*
 * The reverse: the escapes of JSON strings, "\\u" surrogate pairs joined into one code point. Null
 * for invalid UTF-8, an unknown or cut escape, "\\u0000" or a lone surrogate.
 */
VLK_EXPORT char *CodeSet_JsonUnescape(const char *utf8);

VLK_EXTERN_C_END
