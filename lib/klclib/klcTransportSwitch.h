/*
 * The data transport switch of a session with a TCP and a Tolm back end (concurrent transports
 * negotiated): a periodic check compares the active transport's network statistics with the
 * policy's thresholds and flips the active back end after the condition held for a number of
 * checks in a row. The agent sets the policy and sends it in INIT_ACK; the client stores it.
 * All state is guarded by the session lock.
 */
#pragma once

#include "klcWire.h"
#include "klclibSession.h"

#include <cstdint>

struct KlcSession;

struct KlcDataTransportSwitch {
   KlcTransportSwitchPolicy policy{};
   uint32_t consecutiveCount = 0;
   uint32_t switchCount = 0;
   bool forceSwitch = false;
   bool isKlcBweUsedForTcp = false;
};

bool KlcDataTransportSwitch_SetSwitchingPolicy(KlcSession *session,
                                               const KlcTransportSwitchPolicy &policy);
bool KlcDataTransportSwitch_GetSwitchingPolicy(KlcSession *session,
                                               KlcTransportSwitchPolicy *policy);
bool KlcDataTransportSwitch_Start(KlcSession *session);
bool KlcDataTransportSwitch_Stop(KlcSession *session);
bool KlcDataTransportsSwitch_ForceSwitch(KlcSession *session);
void KlcDataTransportSwitch_ResetCurrentSwitchCount(KlcSession *session);
bool KlcRegisterDataTransportSwitchPollCb(KlcSession *session);
void KlcUnregisterDataTransportSwitchPollCb(KlcSession *session);
void KlcDataTransportSwitchPollCb(void *session);
// The decision steps (session lock held).
bool KlcDataTransportSwitchNeeded(KlcSession *session, const KlcNetworkStats &stats);
bool KlcDataTransportTcpToTolmSwitchNeeded(KlcSession *session, const KlcNetworkStats &stats);
bool KlcDataTransportTolmToTcpSwitchNeeded(KlcSession *session, const KlcNetworkStats &stats);
bool KlcDataTransportShouldActOnSwitch(KlcSession *session, bool condition, uint32_t threshold);
double KlcGetRttVariancePercentage(const KlcNetworkStats &stats);
// The policy's 40-byte wire form (values truncated) and back.
KlcSwitchPolicyWire KlcSwitchPolicyToWire(const KlcTransportSwitchPolicy &policy);
KlcTransportSwitchPolicy KlcSwitchPolicyFromWire(const KlcSwitchPolicyWire &wire);
void KlcDestroyDataTransportSwitch(KlcSession *session);
