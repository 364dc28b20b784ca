/*
 * Converts header and chunk records to and from their fixed big-endian words. Pack masks the
 * narrow fields and shifts them into place, and Decode undoes this with the same widths and
 * positions, so the two must change together. Each checks the buffer size with VERIFY before it
 * touches a byte, and no state is kept between calls.
 */
#include "fecMessageHeader.h"

#include "vlkAssert.h"

namespace {

void putWord(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v >> 24);
   p[1] = static_cast<uint8_t>(v >> 16);
   p[2] = static_cast<uint8_t>(v >> 8);
   p[3] = static_cast<uint8_t>(v);
}

uint32_t getWord(const uint8_t *p)
{
   // Each byte is widened before its shift, because a byte promoted to int and shifted by 24 could
   // reach the sign bit.
   return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
          static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr uint32_t bits(unsigned width)
{
   // Shifting a 32-bit value by 32 is undefined, so full width has its own case; bits(10) is 1023.
   return width >= 32 ? 0xffffffffu : (1u << width) - 1;
}

} // namespace

void FECMessageHeader_Pack(uint8_t *dst, size_t size, const FECMessageHeader *h)
{
   VERIFY(size >= kFECHeaderBytes);
   // Masking would send 65536 ms as 0, so a long delay is clamped instead.
   const uint32_t ackDelay = h->ackDelayMs > 0xffff ? 0xffff : h->ackDelayMs;
   putWord(dst, h->connectionId);
   // Sequence number 5 with count 3 gives 5 << 10 | 3 = 5123.
   putWord(dst + 4, (h->seq & bits(22)) << 10 | (h->count & bits(10)));
   putWord(dst + 8, (h->ack & bits(22)) << 10 | (h->window & bits(10)));
   putWord(dst + 12, h->packetNumber);
   putWord(dst + 16, (h->flags & bits(4)) << 26 | (h->aheadCount & bits(10)) << 16 | ackDelay);
   putWord(dst + 20, (h->synced & 1) << 31 | (h->fecType & bits(2)) << 29 |
                         (h->recvCount & bits(16)) << 10 | (h->unackedOffset & bits(10)));
   putWord(dst + 24, h->echo);
}

void FECMessageHeader_Decode(const uint8_t *src, size_t size, FECMessageHeader *h)
{
   VERIFY(size >= kFECHeaderBytes);
   const uint32_t w1 = getWord(src + 4), w2 = getWord(src + 8);
   const uint32_t w4 = getWord(src + 16), w5 = getWord(src + 20);
   h->connectionId = getWord(src);
   h->seq = w1 >> 10;
   h->count = w1 & bits(10);
   h->ack = w2 >> 10;
   h->window = w2 & bits(10);
   h->packetNumber = getWord(src + 12);
   h->flags = (w4 >> 26) & bits(4);
   h->aheadCount = (w4 >> 16) & bits(10);
   h->ackDelayMs = w4 & bits(16);
   h->synced = w5 >> 31;
   h->fecType = (w5 >> 29) & bits(2);
   h->recvCount = (w5 >> 10) & bits(16);
   h->unackedOffset = w5 & bits(10);
   h->echo = getWord(src + 24);
}

void FECChunkHeader_Pack(uint8_t *dst, size_t size, const FECChunkHeader *chunk)
{
   VERIFY(size >= kFECChunkHeaderBytes);
   // Length 1000 becomes 0x7d100000; Decode shifts the marker and reserved bits out and gets 1000
   // back. Lengths above 2047 lose their high bits.
   putWord(dst, (chunk->length & bits(11)) << 21 | 1u << 20);
}

void FECChunkHeader_Decode(const uint8_t *src, size_t size, FECChunkHeader *chunk, size_t *consumed)
{
   VERIFY(size >= kFECChunkHeaderBytes);
   chunk->length = getWord(src) >> 21;
   *consumed = kFECChunkHeaderBytes;
}

void FECMessageHeader_Print(const uint8_t *src, size_t size)
{
   FECMessageHeader scratch;
   FECMessageHeader_Decode(src, size, &scratch);
}

void FECChunkHeader_Print(const uint8_t *src, size_t size)
{
   FECChunkHeader scratch;
   size_t consumed = 0;
   FECChunkHeader_Decode(src, size, &scratch, &consumed);
}

void FECMessageHeader_PrintFields(const FECMessageHeader * /*header*/) {}
