/*
 * One line of a dictionary file: NAME = VALUE with optional whitespace, a quoted ("...") or bare
 * value, "#" comments. Values escape bytes as "|" and two hex digits.
 */
#pragma once

#include "dynbuf.h"
#include "vlkBase.h"

#include <stdio.h>

VLK_EXTERN_C_BEGIN

/*
 * Splits the first line of buf (up to LF or the end). *line: a NUL-terminated copy without the
 * LF; *name and *value: new strings (value unescaped) for a valid assignment, else null. Returns
 * the position after the LF (or the end); null for an empty buffer, all outputs null.
 */
VLK_EXPORT const char *DictLL_UnmarshalLine(const char *buf, size_t bufSize, char **line,
                                            char **name, char **value);

/* 2 with a line (LF, CR LF or lone CR ends it), 1 at end of file, 0 on a read error. */
VLK_EXPORT int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

/* Appends NAME = "escaped value" LF, or the value verbatim and LF for a null name. */
VLK_EXPORT bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value);

/* DictLL_MarshalLine into one fwrite; false on failure (errno ENOMEM when marshalling failed). */
VLK_EXPORT bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);

/* Consumes a UTF-8 byte-order mark; otherwise rewinds. Always false for standard input. */
VLK_EXPORT bool DictLL_ReadUTF8BOM(FILE *file);

VLK_EXTERN_C_END
