/*
 * The bandwidth-estimating AsyncSocket: a wrapper over a connected stream AsyncSocket (TCP or
 * WebSocket) that frames the owner's bytes into units, has the peer acknowledge every packet,
 * measures the round-trip time and the delivery rate from those acknowledgements and paces its
 * sending with a BBR-style congestion controller. Both ends of a connection must wrap.
 *
 * Units on the stream start with a big-endian 16-bit header: bit 15 set for an acknowledgement
 * unit (bits 7..0 count the packets acknowledged, cumulatively in sending order), clear for a
 * data unit (bits 11..0 its payload length, bit 12 "acknowledge me"); bits 14 and 13 carry the
 * sender's RTT-probing state. A data unit of length 0 with bit 12 is a probe, answered by an
 * acknowledgement unit of count 0.
 *
 * The transport is read only while the owner has a receive pending and everything received has
 * been delivered: an owner that stops reading also stops taking the peer's acknowledgements, so
 * its own sending stalls once the send window is used up.
 *
 * Everything runs on the transport's poll class under the transport's lock; the wrapper owns the
 * transport from a successful wrap on. Network statistics come from AsyncSocket_GetNetworkStats
 * (asyncSocketNetworkStats.h).
 */
#pragma once

#include "asyncsocket.h"

VLK_EXTERN_C_BEGIN

typedef struct AsyncBweSocketOptionsStatic {
   double keepAliveInterval; /* seconds: 0, or at least 20; an idle socket probes this often */
   double keepAliveTimeout;  /* seconds: 0 (off), or at least twice keepAliveInterval */
   double statsLogInterval;  /* seconds: 0 (off), or at least 1 */
   uint32_t pktSize;         /* 1 to 4095; checked and stored, packets are 1210 bytes */
} AsyncBweSocketOptionsStatic;

/* The defaults: interval 20 s, time-out off, statistics every 60 s, packets of 1210 bytes. */
VLK_EXPORT AsyncBweSocketOptionsStatic AsyncBweSocketOptionsStatic_CreateDefault(void);

/*
 * Wraps the connected transport (no receive pending) with options (null: the defaults). The
 * wrapper takes over the transport's error callback and is connected at once; estimation starts
 * with the owner's first receive. Null, with the transport left to the caller, when the
 * transport is missing, not connected or busy receiving, or an option breaks its rule.
 */
VLK_EXPORT AsyncSocket *AsyncSocket_BweWrap(AsyncSocket *transport,
                                            const AsyncBweSocketOptionsStatic *options);

/* The owner's queued bytes not yet framed into units; 0 for null or another kind. */
VLK_EXPORT int AsyncBweSocketGetSendBufBytes(AsyncSocket *asock);

VLK_EXTERN_C_END
