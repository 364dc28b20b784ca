/*
 * What the two ends of a Flarn WebSocket negotiate: the WebSocket subprotocols, the syntax of the
 * "X-VLK-Flarn-" header values (comma-separated "key=value" items without blanks), the DSCP QoS
 * policy record and the deferred-ack record, and the builders of the header items both sides
 * write.
 */
#pragma once

#include "klclibSession.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* WebSocket subprotocols, shared by the server, the clients and the channel layer. */
#define FLARN_SUBPROTOCOL_LEGACY "velkor-klc"    /* legacy Klc transport */
#define FLARN_SUBPROTOCOL_V1 "velkor-klc.1"      /* Klc version 1 */
#define FLARN_SUBPROTOCOL_V1_BWE "velkor-klc.1b" /* version 1 with bandwidth estimation */
#define FLARN_SUBPROTOCOL_V2 "velkor-klc.2"      /* version 2: network continuity */
#define FLARN_SUBPROTOCOL_V2_BWE "velkor-klc.2b" /* version 2 with bandwidth estimation */
/* The only secondary (Tolm) subprotocol a server offers. */
#define FLARN_SECONDARY_SUBPROTOCOL "udpv2"

/* Request headers (client to server), in the order clients write them. */
#define FLARN_HDR_UDP_E2E_REQ "X-VLK-Flarn-UDP-E2E-Req:"
#define FLARN_HDR_UDP_HOP_REQ "X-VLK-Flarn-UDP-Hop-Req:"
#define FLARN_HDR_CONN_INFO "X-VLK-Flarn-E2E-conn-info:"
#define FLARN_HDR_E2E_REQ "X-VLK-Flarn-E2E-Req:"
#define FLARN_HDR_HOP_REQ "X-VLK-Flarn-Hop-Req:"
#define FLARN_HDR_FEATURES_REQ "X-VLK-Flarn-Features-Req:"
/* Response headers (server to client). */
#define FLARN_HDR_UDP_E2E_RSP "X-VLK-Flarn-UDP-E2E-Rsp:"
#define FLARN_HDR_UDP_HOP_RSP "X-VLK-Flarn-UDP-Hop-Rsp:"
#define FLARN_HDR_E2E_RSP "X-VLK-Flarn-E2E-Rsp:"
#define FLARN_HDR_HOP_RSP "X-VLK-Flarn-Hop-Rsp:"
#define FLARN_HDR_FEATURES_RSP "X-VLK-Flarn-Features-Rsp:"

/* True exactly for FLARN_SUBPROTOCOL_V1_BWE and FLARN_SUBPROTOCOL_V2_BWE (case-sensitive). */
VLK_EXPORT bool FlarnSocket_SubprotocolImpliesBWE(const char *token);
/* True exactly for FLARN_SUBPROTOCOL_V2 and FLARN_SUBPROTOCOL_V2_BWE. */
VLK_EXPORT bool FlarnSocket_SubprotocolImpliesNC(const char *token);

/* The server's null-terminated offer list, in order of preference, for its local settings. */
VLK_EXPORT const char *const *FlarnSocket_GetServerSubprotocols(bool ncEnabled, bool bweEnabled);

/*
 * The value of the item whose key (given with its "=", as "port=") starts headerValue or follows
 * one of its commas, up to the next ',' or the end; a newly allocated text the caller frees. The
 * server's reading (forClient false) also stops at '=' and treats an empty value as absent; a
 * client's reading also stops at CR and LF and returns an empty text for an empty value. Null
 * when absent.
 */
VLK_EXPORT char *FlarnSocket_GetHeaderItem(const char *headerValue, const char *key,
                                           bool forClient);

/* A flag value: true exactly for "1". */
VLK_EXPORT bool FlarnSocket_HeaderFlagIsSet(const char *value);

/*
 * DSCP QoS policy: a version word not interpreted here, then 16 DSCP values, -1 when not set,
 * valid from -1 to 63. A (agent) values govern the server's own traffic and are never sent, C
 * (client) values go in the E2E response, B (hop up and down) values in the Hop response.
 */
typedef struct FlarnSocketQoSPolicy {
   int32_t version;
   int32_t dscpAOutTCPv4, dscpAOutUDPv4, dscpCOutTCPv4, dscpCOutUDPv4;
   int32_t dscpBUpTCPv4, dscpBUpUDPv4, dscpBDownTCPv4, dscpBDownUDPv4;
   int32_t dscpAOutTCPv6, dscpAOutUDPv6, dscpCOutTCPv6, dscpCOutUDPv6;
   int32_t dscpBUpTCPv6, dscpBUpUDPv6, dscpBDownTCPv6, dscpBDownUDPv6;
} FlarnSocketQoSPolicy;

/* A policy with every DSCP value -1 and version 0. */
VLK_EXPORT void FlarnSocket_InitQoSPolicy(FlarnSocketQoSPolicy *policy);

/* Deferred multi-path acknowledgements, as the channel layer takes them. */
typedef KlcDeferredAckParams FlarnSocketDeferredAcksParams;

/* True for -1..63. */
VLK_EXPORT bool FlarnSocketValidateQoSPolicyParam(int32_t value);
/* Checks the 16 values in record order, logging the first invalid one; true when all are valid. */
VLK_EXPORT bool FlarnSocketValidateQoSPolicy(const FlarnSocketQoSPolicy *policy);

/*
 * Builders of header items: each returns a newly allocated text (also stored in *out when out is
 * not null) that the caller frees. The DSCP pairs are "<TCP key><value>,<UDP key><value>", for
 * example "dscpCOutTCPv4=-1,dscpCOutUDPv4=46".
 */
VLK_EXPORT char *FlarnSocketGetAOutV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetCOutV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetBUpV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetBDownV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetAOutV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetCOutV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetBUpV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
VLK_EXPORT char *FlarnSocketGetBDownV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out);
/* "mptVersion=<version>". */
VLK_EXPORT char *FlarnSocketGetMptVersionStr(uint8_t mptVersion, char **out);
/* "klcEnableDeferredAcks=<1|0>,klcMptAckQuietPeriod=<n>,klcMptAckUnackedBytes=<n>,
 * klcMptAckSeqGap=<n>". */
VLK_EXPORT char *FlarnSocketGetKlcDeferredAcksParamsStr(const FlarnSocketDeferredAcksParams *p,
                                                        char **out);

/* The smaller of the two versions. */
VLK_EXPORT uint8_t FlarnSocketGetNegotiatedMptVersion(uint8_t local, uint8_t peer);

VLK_EXTERN_C_END
