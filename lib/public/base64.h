/*
 * Base64 of RFC 4648 with the standard alphabet: encoding writes no line breaks and always pads
 * with "="; decoding skips white space (TAB, LF, VT, FF, CR, space), stops at the first "=" or NUL
 * and fails on any other character outside the alphabet or when the output buffer is full.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * Encodes srcLength bytes into target as NUL-terminated text (its length, without the NUL, in
 * *dataLength when not null). False, with nothing written and length 0, when targSize is below
 * Base64_EncodedLength.
 */
VLK_EXPORT bool Base64_Encode(const uint8_t *src, size_t srcLength, char *target, size_t targSize,
                              size_t *dataLength);
/* Decodes NUL-terminated text; the number of bytes in *dataLength. */
VLK_EXPORT bool Base64_Decode(const char *src, uint8_t *target, size_t targSize,
                              size_t *dataLength);
/* Decodes at most inSize characters of src. */
VLK_EXPORT bool Base64_ChunkDecode(const char *src, size_t inSize, uint8_t *target, size_t targSize,
                                   size_t *dataLength);
/* True when every character is a letter, a digit, "+", "/" or "="; an empty text is valid. */
VLK_EXPORT bool Base64_ValidEncoding(const char *src, size_t srcLength);
/* Size of the encoded text with its NUL: four characters per started group of three, plus one. */
VLK_EXPORT size_t Base64_EncodedLength(const uint8_t *src, size_t srcLength);
/*
 * Upper bound of the decoded size: three bytes per four characters, less one for each of the last
 * two characters that is "=" (texts of four or more characters).
 */
VLK_EXPORT size_t Base64_DecodedLength(const char *src, size_t srcLength);
/* A new NUL-terminated encoding in *target; false and null on failure. */
VLK_EXPORT bool Base64_EasyEncode(const uint8_t *src, size_t srcLength, char **target);
/*
 * A new buffer of exactly Base64_DecodedLength bytes with the decoded data (so the text must be
 * padded); false, null and 0 on failure.
 */
VLK_EXPORT bool Base64_EasyDecode(const char *src, uint8_t **target, size_t *targSize);
/* True when the decoded bytes fit outBufSize and were copied; outBuf is untouched otherwise. */
VLK_EXPORT bool Base64_DecodeFixed(const char *src, char *outBuf, size_t outBufSize);

VLK_EXTERN_C_END
