/*
 * Reading one line of any length from a stdio stream.
 */
#pragma once

#include "vlkBase.h"

#include <stdio.h>

VLK_EXTERN_C_BEGIN

/* StdIO_ReadNextLine results. */
typedef enum StdIO_Status {
   StdIO_Error = 0,
   StdIO_EOF = 1,
   StdIO_Success = 2,
} StdIO_Status;

/*
 * Reads one line (ended by LF, CR or CR LF, or by the end of the file) into a new NUL-terminated
 * string without its line end: StdIO_Success with *buf (and *count when not null) set;
 * StdIO_EOF at the end of the file with nothing read; StdIO_Error with errno ENOMEM, E2BIG (the
 * line is longer than maxBufLength - 1 bytes) or the read error. maxBufLength 0 sets no limit.
 * Nothing is stored unless the result is StdIO_Success.
 */
VLK_EXPORT StdIO_Status StdIO_ReadNextLine(FILE *stream, char **buf, size_t maxBufLength,
                                           size_t *count);

VLK_EXTERN_C_END
