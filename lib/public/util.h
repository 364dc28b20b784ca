/*
 * The lowest utilities of the runtime: allocation that never returns null for a non-zero request,
 * memory copies, constant-time comparisons, checksums and hashes, CRC-32, hex text, log throttling
 * and process exit.
 */
#pragma once

#include "vlkBase.h"

#include <string.h>

struct iovec;

VLK_EXTERN_C_BEGIN

/*
 * Allocation. The 0 forms panic with "Unrecoverable memory allocation failure\n"; the 1 forms name
 * the place of the call (bug number -1 for none, source file, line) in the message. A request of
 * size 0 returns what the system allocator returns for it and never panics. Free with free().
 */
VLK_EXPORT void *UtilSafeMalloc0(size_t size);
VLK_EXPORT void *UtilSafeMalloc1(size_t size, int bugNumber, const char *file, int lineno);
VLK_EXPORT void *UtilSafeRealloc0(void *ptr, size_t size);
VLK_EXPORT void *UtilSafeRealloc1(void *ptr, size_t size, int bugNumber, const char *file,
                                  int lineno);
/* Panics only when both count and size are non-zero and calloc fails. */
VLK_EXPORT void *UtilSafeCalloc0(size_t nmemb, size_t size);
VLK_EXPORT void *UtilSafeCalloc1(size_t nmemb, size_t size, int bugNumber, const char *file,
                                 int lineno);
/* A copy of the string; null for a null string. */
VLK_EXPORT char *UtilSafeStrdup0(const char *s);
VLK_EXPORT char *UtilSafeStrdup1(const char *s, int bugNumber, const char *file, int lineno);
/*
 * A NUL-terminated copy of the bytes before the first NUL within len bytes (the buffer need not be
 * terminated); null for a null buffer. Panics when len is SIZE_MAX and holds no NUL.
 */
VLK_EXPORT char *UtilSafeStrndup0(const char *s, size_t len);
VLK_EXPORT char *UtilSafeStrndup1(const char *s, size_t len, int bugNumber, const char *file,
                                  int lineno);

/* Call-site forms used throughout the runtime. */
#define Util_SafeMalloc(size) UtilSafeMalloc1((size), -1, __FILE__, __LINE__)
#define Util_SafeRealloc(ptr, size) UtilSafeRealloc1((ptr), (size), -1, __FILE__, __LINE__)
#define Util_SafeCalloc(n, size) UtilSafeCalloc1((n), (size), -1, __FILE__, __LINE__)
#define Util_SafeStrdup(s) UtilSafeStrdup1((s), -1, __FILE__, __LINE__)
#define Util_SafeStrndup(s, len) UtilSafeStrndup1((s), (len), -1, __FILE__, __LINE__)

/*
 * Copies len bytes (non-overlapping) and returns dst. The system's memcpy does the copy: aligned
 * blocks go in 8-byte words or wider units. Callers get it inline (a small copy then costs what
 * memcpy costs); the library exports it as a function as well.
 */
VLK_EXPORT void *Util_Memcpy(void *dst, const void *src, size_t len);
static inline void *UtilMemcpyInline(void *dst, const void *src, size_t len)
{
   return len != 0 ? memcpy(dst, src, len) : dst;
}
#define Util_Memcpy(dst, src, len) UtilMemcpyInline((dst), (src), (len))
/* A new copy of size bytes; null for size 0 or when malloc fails (never panics). */
VLK_EXPORT void *Util_Memdup(const void *src, size_t size);
/* free(). */
VLK_EXPORT void Util_Memfree(void *ptr);

/*
 * Constant-time comparisons: the running time depends only on the length (for strings, on the
 * length of the first). True when any position differs; the number of differing positions is
 * stored in *count when count is not null.
 */
VLK_EXPORT bool UtilConstTimeMemDiff(const void *a, const void *b, size_t len, size_t *count);
VLK_EXPORT bool Util_ConstTimeMemDiff(const void *a, const void *b, size_t len);
VLK_EXPORT bool UtilConstTimeStrDiff(const char *s1, const char *s2, size_t *count);
VLK_EXPORT bool Util_ConstTimeStrDiff(const char *s1, const char *s2);

/* XOR of the buffer's 32-bit words in host byte order; 0 for len <= 0. */
VLK_EXPORT uint32_t Util_Checksum32(const uint32_t *buf, int len);
/* Util_Checksum32 of the whole-word prefix, the 1-3 remaining bytes XORed in at shifts 0, 8, 16. */
VLK_EXPORT uint32_t Util_Checksum(const uint8_t *buf, int len);
/* Util_Checksum of the concatenated entries, computed entry by entry; 0 for count <= 0. */
VLK_EXPORT uint32_t Util_Checksumv(const struct iovec *iov, int numEntries);
/* hash = hash * 33 + (signed char)c from 5381, with 32-bit wrap-around. */
VLK_EXPORT uint32_t Util_HashString(const char *str);
/* CRC-32 of zlib and ISO-HDLC (reflected 0xEDB88320, initial ~0, final inversion); 0 for len <= 0. */
VLK_EXPORT uint32_t CRC_Compute(const uint8_t *buf, int len);

/*
 * Upper-case hex pairs of data. With a separator each pair is followed by it and the last one
 * becomes the NUL (at most dstSize / 3 bytes); with separator 0 the pairs are packed (at most
 * (dstSize - 1) / 2 bytes). Always terminated; dstSize 0 writes nothing and answers false. True when
 * all data bytes fitted.
 */
VLK_EXPORT bool Util_Data2BufferEx(char *dst, size_t dstSize, const void *data, size_t dataSize,
                                   char sep);
/* Util_Data2BufferEx with a space as separator. */
VLK_EXPORT bool Util_Data2Buffer(char *dst, size_t dstSize, const void *data, size_t dataSize);

/* True for counts below 100, then for every 100th, 10000th and 1000000th count in turn. */
VLK_EXPORT bool Util_Throttle(uint32_t count);
/* One step of the Park-Miller minimal standard generator (16807 * seed mod 2^31 - 1). */
VLK_EXPORT uint32_t Util_FastRand(uint32_t seed);

/* Ends the process at once: no exit handlers, no stdio flush. */
VLK_EXPORT void Util_ExitProcessAbruptly(int status) VLK_NORETURN;
/* Ends the whole process through the normal exit path (exit handlers run). */
VLK_EXPORT void Util_ExitThread(int status) VLK_NORETURN;
/* Nothing needs initialising; answers true. */
VLK_EXPORT bool Util_Init(void);
/* Exported for compatibility; does nothing. */
VLK_EXPORT void VlkAudit_LogList(void);

VLK_EXTERN_C_END
