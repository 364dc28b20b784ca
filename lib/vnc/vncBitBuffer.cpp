// The out-of-line half of the bit buffer: initialisation, hand-off to the flush callback and the
// end-of-buffer peek that keeps readers inside their bytes.

#include "vncBitBuffer.h"

#include "vlkAssert.h"

extern "C" void VNCBitBuffer_InitRead(VNCBitBuffer *buf, const void *data, uint32_t len)
{
   *buf = VNCBitBuffer{};
   // A reader never stores through the pointer; the structure serves both directions.
   buf->buffer = static_cast<uint8_t *>(const_cast<void *>(data));
   buf->size = len;
   buf->fastLimit = len >= 8 ? len - 8 : 0;
}

extern "C" void VNCBitBuffer_InitWrite(VNCBitBuffer *buf, void *data, uint32_t size,
                                       VNCBitBufferFlushFn flushFn, void *flushData)
{
   VERIFY(size > 8 && flushFn != nullptr);
   *buf = VNCBitBuffer{};
   buf->buffer = static_cast<uint8_t *>(data);
   buf->size = size;
   buf->fastLimit = size - 8;
   buf->isWriter = 1;
   buf->flushFn = flushFn;
   buf->flushData = flushData;
}

extern "C" VNCBitBuffer VNCBitBufferWriteFlushBuffer(VNCBitBuffer buf)
{
   buf.flushFn(buf.flushData, buf.buffer, buf.bytePos);
   buf.bytesHandedOff += buf.bytePos;
   buf.bytePos = 0;
   return buf;
}

extern "C" void VNCBitBuffer_WriteFlush(VNCBitBuffer *buf)
{
   if (buf->accumulatedBits > 0) {
      uint64_t word = __builtin_bswap64(buf->accumulator << (64 - buf->accumulatedBits));
      memcpy(buf->buffer + buf->bytePos, &word, sizeof word);
      buf->bytePos += (buf->accumulatedBits + 7) / 8;
      buf->accumulator = 0;
      buf->accumulatedBits = 0;
   }
   *buf = VNCBitBufferWriteFlushBuffer(*buf);
}

extern "C" uint64_t VNCBitBufferPeekBitsEOB(const VNCBitBuffer *buf, uint32_t n)
{
   uint32_t byte = buf->bitPos >> 3;
   if (byte >= buf->size) {
      return 0;
   }
   uint64_t window = 0;
   for (uint32_t i = 0; i < 8; i++) {
      window <<= 8;
      if (static_cast<uint64_t>(byte) + i < buf->size) {
         window |= buf->buffer[byte + i];
      }
   }
   return VNCBitBufferRotl(window, (buf->bitPos & 7) + n) & VNCBitBufferLowMask(n);
}
