/*
 * Liveness care and marking of a multi-protocol session's sockets: heartbeats on a data socket
 * that runs through a relay (40 s without receiving ends the back ends, 14 s without sending
 * sends a duplicate acknowledgement), the agent's control keep-alive (one zero byte every 60 s on
 * an idle relayed control socket while data flows over Tolm) and DSCP marking from the QoS
 * policy. Timers are one-shot or periodic host polls of the instance.
 */
#pragma once

#include <cstdint>

struct KlcSession;
struct KlcAsockBackend;

constexpr uint64_t kKlcHeartbeatPeriodUs = 5000000;
constexpr uint64_t kKlcHeartbeatRecvTimeoutUs = 39999999;
constexpr uint64_t kKlcHeartbeatIdleUs = 13999999;
constexpr uint64_t kKlcCtrlKeepAlivePeriodUs = 60000000;

void KlcMultiAsockBackendStartKeepaliveTimeout(KlcSession *session);
void KlcMultiAsockBackendStopKeepaliveTimeout(KlcSession *session);
// The heartbeat expiry of a back end (poll callback; client data: the back end).
void KlcKeepaliveTimeoutCb(void *backend);

bool KlcIsCtrlKeepAliveNeeded(KlcSession *session);
void KlcStartCtrlKeepAliveIfNeeded(KlcSession *session);
void KlcStopCtrlKeepAlive(KlcSession *session);
// The periodic control keep-alive (client data: the session).
void KlcDispatchCtrlKeepAlive(void *session);
void KlcCtrlKeepAliveSend(KlcAsockBackend *be);

// DSCP: false on success (the marking was applied).
bool KlcMultiAsockBackendApplyTCPDscpValue(KlcSession *session, bool agentSide);
bool KlcMultiAsockBackendApplyUDPDscpValue(KlcSession *session, bool agentSide);
// The policy's value for the socket's side, protocol and family; -1 when none applies.
int32_t KlcMultiAsockBackendGetDscpValueToApply(KlcAsockBackend *be, bool agentSide, bool tcp);
bool KlcMultiAsockBeSetDscpOpt(KlcAsockBackend *be, int32_t dscp);
void KlcMultiAsockBeUnsetDscpOpt(KlcAsockBackend *be);
