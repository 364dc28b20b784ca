// The send matrix: a Tolm socket's transmit queue. It cuts the application's byte stream into
// packets of one chunk each ([chunk header][bytes]), keeps every packet until it is acknowledged
// and builds repair packets as coded combinations of the unacknowledged ones. Row i is the packet
// with sequence number sndUna + i. Bytes that do not fit in the window wait, up to 1 MiB, as
// packets parked in an overflow that take a row as one becomes free. Not thread-safe: the socket's
// lock serialises use.
#pragma once

#include <cstddef>
#include <cstdint>

struct FECSendMatrix;

constexpr size_t kFECOverflowBytes = 1048576;
// Free overflow space above which a full writer is told it may write again.
constexpr size_t kFECWriteableFreeBytes = 16384;

// A queue of at most maxRows packets of payloadSize bytes (chunk header included). Null when memory
// runs out.
FECSendMatrix *FECSendMatrix_Create(int maxRows, size_t payloadSize);
void FECSendMatrix_Destroy(FECSendMatrix *sm);

// Queues what fits of length bytes, topping up the last packet while it is unsent (sentCount is the
// number of queued packets already sent); answers the bytes accepted, 0 when the caller must wait
// for the writeable report.
size_t FECSendMatrix_QueueData(FECSendMatrix *sm, uint32_t sentCount, const uint8_t *bytes,
                               size_t length);
// Moves overflow bytes into free packets; true once per transition when the application may write
// again (the overflow buffer has more than kFECWriteableFreeBytes free).
bool FECSendMatrix_FlushBuffer(FECSendMatrix *sm);
// Appends a packet with an empty chunk; false when the matrix is full.
bool FECSendMatrix_QueueEmptyPacket(FECSendMatrix *sm);
// The payload of queued packet index; false when index is beyond the queued packets.
bool FECSendMatrix_GetDataPacket(FECSendMatrix *sm, uint32_t index, const uint8_t **payload,
                                 size_t *length);
// Upper estimate of the bytes not yet sent.
size_t FECSendMatrix_GetUnsentBytes(const FECSendMatrix *sm, uint32_t sentCount);
// Overflow bytes exist or a queued packet is unsent.
bool FECSendMatrix_HaveUnsentData(const FECSendMatrix *sm, uint32_t sentCount);
// Queued packets.
uint32_t FECSendMatrix_GetNrRows(const FECSendMatrix *sm);
// Bytes one packet carries.
size_t FECSendMatrix_ChunkCapacity(const FECSendMatrix *sm);

// Builds one repair packet over the n oldest packets with coefficients drawn from seed (the
// datagram's packet number). *rule holds the negotiated rule and gets the rule used: 0 for the
// first repair of a window (a plain XOR parity). n = 1 gives the oldest packet itself. False when n
// is 0 or beyond the queued packets. Every true answer is followed by
// FECSendMatrix_ReleaseFECPacket.
bool FECSendMatrix_CreateFECPacket(FECSendMatrix *sm, uint32_t n, uint32_t seed, uint32_t *rule,
                                   const uint8_t **payload, size_t *length);
void FECSendMatrix_ReleaseFECPacket(FECSendMatrix *sm);
// Drops the k oldest packets after an acknowledgement.
void FECSendMatrix_RemoveRows(FECSendMatrix *sm, uint32_t k);
// Logs the matrix at debug level.
void FECSendMatrix_PrintState(FECSendMatrix *sm);
