/*
 * VNCBitBuffer: the bit reader and writer of the Flarn codec streams and of the bitmask wire form.
 * One structure serves both directions. Bits go most significant first: the first bit of a stream
 * is bit 7 of byte 0, and an n-bit field is an unsigned number whose first bit is its top bit.
 *
 * A reader never fails and never touches a byte outside its buffer: past the end it sees zero bits
 * and its bit position keeps counting, so callers compare VNCBitBuffer_BitsRead with 8 x size to
 * learn that a stream ran over. A writer stores an 8-byte word on every write and keeps at most 7
 * pending bits (an incomplete byte) in its accumulator; when its byte position passes size - 8 the
 * finished bytes go to the flush callback and writing restarts at the start of the buffer. VNCBitBuffer_WriteFlush completes the
 * stream on a byte boundary (zero padding) and hands the rest to the callback.
 */
#pragma once

#include "vlkBase.h"

#include <string.h>

VLK_EXTERN_C_BEGIN

/* Receives count finished bytes of a writer. */
typedef void (*VNCBitBufferFlushFn)(void *flushData, const uint8_t *bytes, uint32_t count);

typedef struct VNCBitBuffer {
   uint64_t accumulator;     /* writer: pending bits, right-aligned */
   uint32_t accumulatedBits; /* writer: how many accumulator bits are pending (at most 7) */
   uint8_t *buffer;          /* the caller's bytes (a reader never writes them) */
   uint32_t size;            /* bytes in the buffer */
   uint32_t fastLimit;       /* below it an 8-byte load or store stays inside the buffer */
   uint32_t bytePos;         /* writer: bytes completed since the last hand-off */
   uint32_t bytesHandedOff;  /* writer: bytes passed to the flush callback so far */
   uint64_t hash;            /* caller's value, never changed by the buffer */
   uint64_t hashCopy;        /* second copy of hash */
   uint32_t bitPos;          /* reader: bits consumed from the start of the buffer */
   uint8_t isWriter;         /* 1 in a writer */
   VNCBitBufferFlushFn flushFn;
   void *flushData;
} VNCBitBuffer;

/* Starts a reader over len bytes of data. */
VLK_EXPORT void VNCBitBuffer_InitRead(VNCBitBuffer *buf, const void *data, uint32_t len);
/*
 * Starts a writer over size bytes (size must exceed 8: stores write 8 bytes at once at positions
 * up to size - 8). flushFn must not be null.
 */
VLK_EXPORT void VNCBitBuffer_InitWrite(VNCBitBuffer *buf, void *data, uint32_t size,
                                       VNCBitBufferFlushFn flushFn, void *flushData);
/*
 * Hands the bytePos finished bytes to the callback and returns the writer restarted at the start
 * of the buffer. The writer goes by value, so a writer held in a local keeps its fields in
 * registers across a run of writes: no call sees its address.
 */
VLK_EXPORT VNCBitBuffer VNCBitBufferWriteFlushBuffer(VNCBitBuffer buf);
/* Stores the pending bits zero-padded to a byte boundary, then VNCBitBufferWriteFlushBuffer. */
VLK_EXPORT void VNCBitBuffer_WriteFlush(VNCBitBuffer *buf);
/*
 * The next n bits (n <= 57) for reads near the end of the buffer: bytes beyond the end read as 0;
 * 0 when the current byte lies at or beyond the end. Does not advance.
 */
VLK_EXPORT uint64_t VNCBitBufferPeekBitsEOB(const VNCBitBuffer *buf, uint32_t n);

static inline void VNCBitBuffer_SetHash(VNCBitBuffer *buf, uint64_t value)
{
   buf->hash = value;
   buf->hashCopy = value;
}

static inline uint64_t VNCBitBuffer_GetHash(const VNCBitBuffer *buf)
{
   return buf->hash;
}

/* Reader: bits consumed, and the bytes touched so far ((bits + 7) / 8). */
static inline uint32_t VNCBitBuffer_BitsRead(const VNCBitBuffer *buf)
{
   return buf->bitPos;
}

static inline uint32_t VNCBitBuffer_BytesRead(const VNCBitBuffer *buf)
{
   return (uint32_t)(((uint64_t)buf->bitPos + 7) / 8);
}

/* Writer: bits and whole bytes produced since the start, flushed or not. */
static inline uint64_t VNCBitBuffer_BitsWritten(const VNCBitBuffer *buf)
{
   return buf->accumulatedBits + 8 * ((uint64_t)buf->bytePos + buf->bytesHandedOff);
}

static inline uint32_t VNCBitBuffer_BytesWritten(const VNCBitBuffer *buf)
{
   return buf->bytePos + buf->bytesHandedOff;
}

static inline uint64_t VNCBitBufferLowMask(uint32_t n)
{
   return n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1;
}

static inline uint64_t VNCBitBufferRotl(uint64_t x, uint32_t r)
{
   r &= 63;
   return r == 0 ? x : (x << r) | (x >> (64 - r));
}

/* The next n bits (n <= 57) without advancing. */
static inline uint64_t VNCBitBuffer_PeekBits(const VNCBitBuffer *buf, uint32_t n)
{
   uint32_t byte = buf->bitPos >> 3;
   if (byte < buf->fastLimit) {
      uint64_t word;
      memcpy(&word, buf->buffer + byte, sizeof word);
      word = __builtin_bswap64(word);
      return VNCBitBufferRotl(word, (buf->bitPos & 7) + n) & VNCBitBufferLowMask(n);
   }
   return VNCBitBufferPeekBitsEOB(buf, n);
}

static inline void VNCBitBuffer_SkipBits(VNCBitBuffer *buf, uint32_t n)
{
   buf->bitPos += n;
}

/* Reads n bits (n <= 57). */
static inline uint64_t VNCBitBuffer_ReadBits(VNCBitBuffer *buf, uint32_t n)
{
   uint64_t v = VNCBitBuffer_PeekBits(buf, n);
   buf->bitPos += n;
   return v;
}

/*
 * An unaligned 8-byte store of a type of its own: unlike a byte copy, it cannot alias the fields
 * of the buffer, so they stay in registers across a run of writes.
 */
typedef struct __attribute__((packed)) VNCBitBufferWord {
   uint64_t value;
} VNCBitBufferWord;

/*
 * Writes the low n bits of v (n <= 57; v must fit in n bits). Every write stores the pending bits
 * as one 8-byte word and keeps only the last incomplete byte's bits pending, so no branch depends
 * on the code lengths. Bits above accumulatedBits in the accumulator are stale and never stored:
 * the store shifts them out, and a store with nothing pending lands where the next one does.
 */
static inline void VNCBitBuffer_WriteBits(VNCBitBuffer *buf, uint64_t v, uint32_t n)
{
   uint32_t bits = buf->accumulatedBits + n;
   buf->accumulator = (buf->accumulator << n) | v;
   uint64_t word = __builtin_bswap64(buf->accumulator << ((64 - bits) & 63));
   ((VNCBitBufferWord *)(buf->buffer + buf->bytePos))->value = word;
   buf->bytePos += bits >> 3;
   buf->accumulatedBits = bits & 7;
   if (buf->bytePos > buf->fastLimit) {
      *buf = VNCBitBufferWriteFlushBuffer(*buf);
   }
}

VLK_EXTERN_C_END
