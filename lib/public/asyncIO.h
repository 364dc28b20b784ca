/*
 * Timed I/O on descriptors. Timeouts are signed milliseconds measured on Hostinfo_SystemTimerNS;
 * failures answer false with errno as the failing call left it.
 */
#pragma once

#include "vlkBase.h"

#include <sys/types.h>

VLK_EXTERN_C_BEGIN

/* True when fd becomes readable (POLLIN or POLLHUP) before the timeout. */
VLK_EXPORT bool AsyncIO_WaitReadTimeout(int fd, int32_t timeoutMs);

/* True when fd becomes writable (POLLOUT or POLLHUP) before the timeout. */
VLK_EXPORT bool AsyncIO_WaitWriteTimeout(int fd, int32_t timeoutMs);

/*
 * Waits for readability, then makes one read of up to size bytes and stores its result (also 0
 * or -1) in *count. True when at least one byte was read; when the wait fails *count is untouched.
 */
VLK_EXPORT bool AsyncIO_ReadTimeout(int fd, void *buf, size_t size, ssize_t *count,
                                    int32_t timeoutMs);

/*
 * Waits for writability, then makes one write; true when at least one byte was written, and then
 * the count is stored when count is not null.
 */
VLK_EXPORT bool AsyncIO_WriteTimeout(int fd, const void *buf, size_t size, ssize_t *count,
                                     int32_t timeoutMs);

/* Reads until size bytes arrived or the deadline passed; *total holds the bytes read. */
VLK_EXPORT bool AsyncIO_ReadAllTimeout(int fd, void *buf, ssize_t size, ssize_t *total,
                                       int32_t timeoutMs);

/* Writes until all bytes left or the deadline passed; *total (when not null) the bytes written. */
VLK_EXPORT bool AsyncIO_WriteAllTimeout(int fd, const void *buf, ssize_t size, ssize_t *total,
                                        int32_t timeoutMs);

/* Adds O_NONBLOCK to the descriptor's status flags; true on success. */
VLK_EXPORT bool AsyncIO_MakeNonBlocking(int fd);

VLK_EXTERN_C_END
