/*
 * Information queries (KLCLIB_GetInfo), the per-session policies set before a session starts,
 * the session counter snapshot, and the dispatch simulator that estimates a channel's share of
 * the bandwidth by replaying the send scheduler's rule on the current backlog.
 */
#pragma once

#include "klclibSession.h"
#include "rbtree.h"

#include <cstdint>
#include <string>
#include <vector>

struct KlcSession;
struct KlcChannel;

struct KlcDispatchSimulatorNode;
struct KlcDispatchSimulatorResult {
   KlcDispatchSimulatorNode *node = nullptr;
   uint64_t totalBytes = 0;
};
struct KlcDispatchSimulatorNode {
   bool isTarget = false;
   uint64_t bytesRemaining = 0;
   uint64_t chunk = 0;
   uint32_t key = 0;
   uint32_t priority = 0;
   std::string name;
   uint64_t sendSizeAvg = 0;
   KlcDispatchSimulatorResult *result = nullptr;
};
struct KlcDispatchSimulator {
   uint32_t pseudoPacketLength = 128;
   uint32_t pseudoPacketLengthHighBw = 1024;
   RbtInt32 *tree = nullptr;
   uint32_t virtualTime = 0;
   double bandwidth = 0;  // bytes per second
   double intervalUs = 0; // dispatch interval
   uint64_t budget = 0;
   std::vector<KlcDispatchSimulatorNode *> nodes;
   std::vector<KlcDispatchSimulatorResult *> results;
};
constexpr uint64_t kKlcSimTargetBacklog = 4294967295ull;

// Builds the simulator over the session's channels for the target (session lock held).
bool KlcDispatchSimulator_Init(KlcDispatchSimulator *sim, KlcSession *session,
                               const char *targetName, double bandwidth);
void KlcDispatchSimulator_Uninit(KlcDispatchSimulator *sim);
KlcDispatchSimulatorNode *KlcDispatchSimulatorCreateNode(KlcDispatchSimulator *sim, bool isTarget,
                                                         uint64_t bytes, uint32_t priority,
                                                         const char *name, uint64_t avg);
void KlcDispatchSimulator_ScheduleHeadMsgFromChannel(KlcDispatchSimulator *sim,
                                                     KlcDispatchSimulatorNode *node);
uint32_t KlcDispatchSimulator_GetBytesToSend(KlcDispatchSimulator *sim);
bool KlcDispatchSimulator_ScheduleMessages(KlcDispatchSimulator *sim);
// The target's share (percent, integer) and allowed bandwidth.
void KlcDispatchSimulator_GetAllowedBwConsumption(KlcDispatchSimulator *sim, double *sharePct,
                                                  double *allowedBw);

// The channel's running average of back-end send sizes: 0.75 old + 0.25 size.
void KlcUpdateChannelCurrentBeSendSizeAvg(KlcChannel *channel, uint64_t size);

KlcStatus KlcGetInfoInstance(struct KlcInstance *instance, uint32_t type, uint32_t reserved,
                             const void *input, uint32_t inputLen, void *output,
                             uint32_t *outputLen);
// The counter set of a session that collects counters (updated on its traffic paths).
void KlcSessionPerfUpdateCb(void *session);
