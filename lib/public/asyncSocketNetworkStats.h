/*
 * The network statistics record filled by AsyncSocket_GetNetworkStats for the socket kinds that
 * measure their path (the bandwidth-estimating and the Tolm sockets).
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct AsyncSocketNetworkStats {
   uint32_t capacityBytes; /* bytes the path holds: bandwidth times RTT */
   uint32_t rttMs;
   int32_t rttVarMs;
   int32_t queuedBytes;    /* the owner's bytes not yet handed to the path */
   uint32_t inflightBytes; /* sent and not yet acknowledged */
   double lossPercent;
} AsyncSocketNetworkStats;

VLK_EXTERN_C_END
