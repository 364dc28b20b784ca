/*
 * DynBuf: a growable byte buffer whose fields users read directly. Memory comes from the system
 * allocator (malloc/realloc/free), so exhaustion and size overflow are reported as false with the
 * buffer unchanged; only the Safe forms and DynBuf_DetachString stop the process. Memory handed to
 * a buffer must come from malloc; memory detached from one is freed with free(). The bytes are not
 * NUL-terminated. Users may write into the room between size and allocated and then raise size.
 */
#pragma once

#include "vlkAssert.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct DynBuf {
   char *data;       /* null while nothing is allocated */
   size_t size;      /* bytes in use */
   size_t allocated; /* bytes allocated at data */
} DynBuf;

/* An empty buffer: every field zero. */
VLK_EXPORT void DynBuf_Init(DynBuf *b);
/* Adopts a malloc'd block of allocated bytes; size 0. */
VLK_EXPORT void DynBuf_InitWithMemory(DynBuf *b, size_t allocated, void *data);
/* Adopts a malloc'd string (size its length, allocated its length + 1); null gives an empty buffer.
 */
VLK_EXPORT void DynBuf_InitWithString(DynBuf *b, char *str);
/* Frees the data and leaves the buffer empty. */
VLK_EXPORT void DynBuf_Destroy(DynBuf *b);
/* Frees the old data and adopts a malloc'd block of size bytes, all of them in use. */
VLK_EXPORT void DynBuf_Attach(DynBuf *b, size_t size, void *data);
/* Hands the data to the caller; the buffer owns nothing until destroyed or re-initialized. */
VLK_EXPORT void *DynBuf_Detach(DynBuf *b);
/*
 * Grows the allocation to at least minSize: an empty buffer to minSize but at least 128 bytes;
 * below 256 KiB doubling, from 256 KiB on adding 256 KiB. False on overflow or allocation failure.
 */
VLK_EXPORT bool DynBuf_Enlarge(DynBuf *b, size_t minSize);
/* Inserts len bytes at offset (at most size), moving the tail up. len 0 touches nothing. */
VLK_EXPORT bool DynBuf_Insert(DynBuf *b, size_t offset, const void *data, size_t len);
/* DynBuf_Insert at the end. */
VLK_EXPORT bool DynBuf_Append(DynBuf *b, const void *data, size_t len);
/* Shrinks the allocation to exactly size bytes (an empty buffer frees its data). */
VLK_EXPORT bool DynBuf_Trim(DynBuf *b);
/*
 * Gives dest (treated as uninitialized) a new block of src's allocated size holding src's bytes.
 * False when the allocation fails (dest->data is then null).
 */
VLK_EXPORT bool DynBuf_Copy(const DynBuf *src, DynBuf *dest);

/* The operations above, stopping the process with "Unrecoverable memory allocation failure at
 * file:line" (the caller's place) instead of answering false. */
VLK_EXPORT void DynBuf_SafeInternalEnlarge(DynBuf *b, size_t minSize, const char *file,
                                           unsigned int lineno);
VLK_EXPORT void DynBuf_SafeInternalInsert(DynBuf *b, size_t offset, const void *data, size_t len,
                                          const char *file, unsigned int lineno);
VLK_EXPORT void DynBuf_SafeInternalAppend(DynBuf *b, const void *data, size_t len, const char *file,
                                          unsigned int lineno);

#define DynBuf_SafeEnlarge(b, minSize)                                                             \
   DynBuf_SafeInternalEnlarge((b), (minSize), __FILE__, __LINE__)
#define DynBuf_SafeInsert(b, offset, data, len)                                                    \
   DynBuf_SafeInternalInsert((b), (offset), (data), (len), __FILE__, __LINE__)
#define DynBuf_SafeAppend(b, data, len)                                                            \
   DynBuf_SafeInternalAppend((b), (data), (len), __FILE__, __LINE__)

/*
 * The data as a NUL-terminated string (the NUL not counted in size), detached from the buffer;
 * free() it. Grows the buffer by one byte when it is full, stopping the process when that fails.
 */
static inline char *DynBuf_DetachString(DynBuf *b)
{
   if (b->size == b->allocated) {
      VERIFY_MEM_ALLOC(DynBuf_Enlarge(b, b->size + 1));
   }
   b->data[b->size] = '\0';
   return (char *)DynBuf_Detach(b);
}

VLK_EXTERN_C_END
