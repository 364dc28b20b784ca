// Options of a Tolm socket, copied into each socket: datagram size, window, keep-alive, the digest
// of the keyed-hash trailer, DSCP values and the listener's local port.
#pragma once

#include <cstdint>

// The largest datagram a socket may be configured for.
constexpr uint32_t kFECMaxPacketSize = 32768;
// Window sizes are powers of two up to the 10-bit window fields' reach.
constexpr uint32_t kFECMaxWindowSize = 512;

struct FECSocketOptionsStatic {
   uint32_t maxLowLevelPacketSize; // bytes of the largest datagram, 49..32768
   uint32_t maxWindowSize;         // packets, a power of two, 1..512
   uint32_t keepAliveSeconds;
   uint32_t hmacAlgo; // FECHmacAlgo
   int32_t dscpV4;    // -1 (not set) or 0..63
   int32_t dscpV6;
   uint32_t localPort;
};

// The defaults: 1200-byte datagrams, a 512-packet window, keep-alive 3600 s, SHA-1, no DSCP.
void FECSocketOptionsStatic_CreateDefault(FECSocketOptionsStatic *options);
// Evaluates every check, logging "Verifying socket option integrity: check [%s] is false.\n" for
// each that fails; true when all hold.
bool FECSocketOptionsStatic_IsValid(const FECSocketOptionsStatic *options);
