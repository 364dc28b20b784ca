// Packet buffers of a Tolm socket. A buffer holds one received datagram from offset 0; once the
// datagram is accepted its 16 trailer bytes are reused for the read queue's link, the read offset,
// the unread length and two ownership bits (receive matrix, read queue). A buffer goes back to its
// pool when neither owner holds it any more. Buffers come from a slab and from the heap when the
// slab is exhausted; heap buffers given back are kept for reuse.
#pragma once

#include <cstddef>
#include <cstdint>

struct FECPacketPool;

enum FECPacketOwner : uint8_t {
   FEC_PACKET_HELD_BY_MATRIX = 1,
   FEC_PACKET_HELD_BY_QUEUE = 2,
};

// A pool of count buffers of bufferBytes each (rounded up to 16); null when memory runs out.
FECPacketPool *FECPacketPool_Create(size_t bufferBytes, int count);
// Frees the pool; every buffer must have been given back.
void FECPacketPool_Destroy(FECPacketPool *pool);
// Bytes of one pool buffer (a multiple of 16).
size_t FECPacketPool_BufferBytes(const FECPacketPool *pool);

// A buffer of the pool's size (size, at most that, is what the caller needs): from the slab, else
// a kept heap buffer, else a new one; null when memory runs out.
uint8_t *FECAllocPacket(FECPacketPool *pool, size_t size);
// Gives buffer back to wherever it came from.
void FECFreePacket(FECPacketPool *pool, uint8_t *buffer);

// Clears the trailer area of a received buffer for use as bookkeeping, with no owner.
void FECPacket_InitMeta(uint8_t *buffer);
// Ownership bits.
uint8_t FECPacket_Owners(const uint8_t *buffer);
void FECPacket_Hold(uint8_t *buffer, FECPacketOwner owner);
// Drops owner's hold; frees the buffer when no owner is left.
void FECPacket_Release(FECPacketPool *pool, uint8_t *buffer, FECPacketOwner owner);

// Read-queue bookkeeping.
uint8_t *FECPacket_Next(const uint8_t *buffer);
void FECPacket_SetNext(uint8_t *buffer, uint8_t *next);
uint16_t FECPacket_ReadOffset(const uint8_t *buffer);
uint16_t FECPacket_Unread(const uint8_t *buffer);
void FECPacket_SetRead(uint8_t *buffer, uint16_t offset, uint16_t unread);
