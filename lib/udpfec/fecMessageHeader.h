// The bytes of a Tolm datagram: a 16-byte keyed-hash trailer area, a 28-byte header of seven
// big-endian words and an optional payload; a data payload starts with a 4-byte chunk header.
// Sequence numbers are 22-bit, packet numbers 32-bit and receive counts 16-bit, each compared by
// the sign of the difference taken at its width.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kFECTrailerBytes = 16;
constexpr size_t kFECHeaderBytes = 28;
// Trailer plus header: the offset of the payload and the shortest valid datagram.
constexpr size_t kFECDatagramOverhead = kFECTrailerBytes + kFECHeaderBytes;
constexpr size_t kFECChunkHeaderBytes = 4;

// Flag bits of the header's flags field.
enum FECHeaderFlag : uint32_t {
   FEC_FLAG_SYN = 1,
   FEC_FLAG_ACK = 2,
   FEC_FLAG_RST = 4,
   FEC_FLAG_FIN = 8,
};

// Coefficient rules of repair packets.
enum FECCoefRule : uint32_t {
   FEC_RULE_ONES = 0,
   FEC_RULE_BITS = 1,
   FEC_RULE_BYTES = 2,
};

constexpr uint32_t kFECSeqMask = (1u << 22) - 1;

// The decoded header, one field a member; FECMessageHeader_Pack masks each to its width.
struct FECMessageHeader {
   uint32_t connectionId;  // 32 bits
   uint32_t seq;           // 22
   uint32_t count;         // 10
   uint32_t unackedOffset; // 10
   uint32_t ack;           // 22
   uint32_t synced;        // 1
   uint32_t fecType;       // 2
   uint32_t window;        // 10
   uint32_t packetNumber;  // 32
   uint32_t echo;          // 32
   uint32_t recvCount;     // 16
   uint32_t flags;         // 4
   uint32_t aheadCount;    // 10
   uint32_t ackDelayMs;    // 16, values above 65535 are sent as 65535
};

struct FECChunkHeader {
   uint32_t length; // 11 bits: stream bytes after the chunk header
};

// Writes the 28 header bytes to dst (size at least 28); reserved bits are zero.
void FECMessageHeader_Pack(uint8_t *dst, size_t size, const FECMessageHeader *header);
// Reads the 28 header bytes at src. A size below 28 is a programming error that stops the process.
void FECMessageHeader_Decode(const uint8_t *src, size_t size, FECMessageHeader *header);

// Writes the chunk word (length, marker bit set, reserved zero) to dst (size at least 4).
void FECChunkHeader_Pack(uint8_t *dst, size_t size, const FECChunkHeader *chunk);
// Reads the chunk word at src and reports 4 bytes consumed. A size below 4 stops the process.
void FECChunkHeader_Decode(const uint8_t *src, size_t size, FECChunkHeader *chunk,
                           size_t *consumed);

// Diagnostic hooks that print nothing: the two decode the header at src into a scratch record
// (with Decode's size contract), PrintFields does nothing at all.
void FECMessageHeader_Print(const uint8_t *src, size_t size);
void FECChunkHeader_Print(const uint8_t *src, size_t size);
void FECMessageHeader_PrintFields(const FECMessageHeader *header);

// a + n in sequence space.
inline uint32_t FECSeq_Add(uint32_t a, int64_t n)
{
   return static_cast<uint32_t>(static_cast<int64_t>(a) + n) & kFECSeqMask;
}
// a - b as a signed distance in sequence space (-2^21 .. 2^21 - 1).
inline int32_t FECSeq_Diff(uint32_t a, uint32_t b)
{
   const uint32_t d = (a - b) & kFECSeqMask;
   return static_cast<int32_t>(d & (1u << 21) ? d | ~kFECSeqMask : d);
}
// Whether sequence number a comes before b.
inline bool FECSeq_Before(uint32_t a, uint32_t b)
{
   return FECSeq_Diff(a, b) < 0;
}
// Whether packet number a comes before b.
inline bool FECPacketNumber_Before(uint32_t a, uint32_t b)
{
   return static_cast<int32_t>(a - b) < 0;
}
// Whether receive count a comes before b.
inline bool FECRecvCount_Before(uint32_t a, uint32_t b)
{
   return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0;
}
