/*
 * Error texts that never go away: the text of an error number is cached once per process at a
 * fixed address, so it can go into a log line or a message without managing memory.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * The text of errorNumber, cached: the same address on every call, valid until Err_Exit, never
 * freed by the caller. errno is left as it was. Safe from any thread.
 */
VLK_EXPORT const char *Err_Errno2String(int errorNumber);

/* Err_Errno2String(errno). */
VLK_EXPORT const char *Err_ErrString(void);

/*
 * The error number whose cached text lives at exactly this address; -1 for any other pointer
 * (the comparison is by address, not by content).
 */
VLK_EXPORT int Err_String2Errno(const char *string);

/* Frees the caches; the last call of the family in a process, with no other thread using it. */
VLK_EXPORT void Err_Exit(void);

/* The GNU strerror_r: the text may or may not be placed in buf. */
VLK_EXPORT const char *ErrErrno2String(int errorNumber, char *buf, size_t bufSize);

VLK_EXTERN_C_END
