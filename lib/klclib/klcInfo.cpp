// Information queries, the QoS and transport-switch policies, the session counters and the
// dispatch simulator.

#include "klcInfo.h"

#include "klcAsockBackend.h"
#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcDebug.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcPerfDb.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcTransport.h"
#include "klcTransportSwitch.h"
#include "klcWire.h"
#include "preference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Longest property name accepted, in bytes without the terminator.
constexpr uint32_t kMaxPropertyName = 512;
// Reported in both in-flight fields when the transport gives no statistics, so that a reader can
// tell this from a true 0.
constexpr uint32_t kNoInFlight = 0xFFFFFFFFu;
// Upper bound for how long a simulated channel share is reused, whatever interval the session's
// configuration asks for.
constexpr double kMaxShareIntervalMs = 2000;

// Stores the size; a null buffer is a size query (0), a short one 12.
KlcStatus checkSize(void *output, uint32_t *outputLen, uint32_t size)
{
   // The caller's room is read before the needed size overwrites it. NOT_FOUND is no error here
   // but the sign to go on: the buffer exists and is large enough. With size 4, a room of 2 gives
   // BUFFER_TOO_SMALL and a room of 4 or more gives NOT_FOUND, with 4 stored in both cases.
   uint32_t room = *outputLen;
   *outputLen = size;
   if (output == nullptr) {
      return KLC_STATUS_SUCCESS;
   }
   return room < size ? KLC_STATUS_BUFFER_TOO_SMALL : KLC_STATUS_NOT_FOUND;
}

// The id of a session-id input (type 3 and 7 rules): 0 with the id, else the status.
KlcStatus resolveSessionId(int32_t in, int32_t *out)
{
   // Negative ids are read by the low bits of their magnitude: -1 and -3 are odd and invalid, -2
   // and -6 have bit 2 set and mean the current session, and -4 has neither and passes through
   // unchanged.
   if (in < 0) {
      // Negating in 64 bits keeps the smallest int32_t valid, whose magnitude 2147483648 does not
      // fit in 32 signed bits.
      auto m = static_cast<uint32_t>(-static_cast<int64_t>(in));
      if ((m & 1u) != 0) {
         return KLC_STATUS_INVALID_ARG;
      }
      if ((m & 2u) != 0) {
         uint32_t current = 0;
         if (!KlcGetCurrentSessionId(&current)) {
            return KLC_STATUS_FAILURE;
         }
         *out = static_cast<int32_t>(current);
         return KLC_STATUS_SUCCESS;
      }
   }
   *out = in;
   return KLC_STATUS_SUCCESS;
}

// The lookup needs the instance lock, which is dropped on return. What keeps the session alive
// afterwards is the reference that callers give back with kKlcTagFindSessionFromId.
KlcSession *findSession(KlcInstance *instance, int32_t id)
{
   KlcInstanceLock guard(instance);
   return KlcFindSessionFromInstanceAndSessionId(instance, id);
}

// Copied bytewise because the caller's input pointer need not be aligned for an int32_t. Callers
// have checked that at least 4 bytes are there.
int32_t readId(const void *input)
{
   int32_t id;
   memcpy(&id, input, sizeof id);
   return id;
}

void fillSessionInfo(KlcSession *session, KlcSessionInfo *info)
{
   *info = KlcSessionInfo{};
   KlcNetworkStats stats{};
   // The transport is asked before the session lock is taken, so the statistics may be slightly
   // older than the session fields read below.
   uint32_t status = KlcGetNetworkStatsFromTransportBe(session, &stats);
   KlcSessionLock guard(session);
   info->sessionId = static_cast<uint32_t>(session->sessionId);
   info->state = session->state;
   info->bandwidthDetectionEnabled = session->bwd != nullptr && session->bwd->started &&
                                     !session->config.disableBandwidthDetection;
   info->peerVerMajor = session->peerVerMajor;
   info->peerVerMinor = session->peerVerMinor;
   info->negotiatedVerMajor = session->negotiatedVerMajor;
   info->negotiatedVerMinor = session->negotiatedVerMinor;
   const KlcLocalFeatures &f = session->negotiated.caps;
   info->closeSeq = f.closeSeq;
   info->pauseResume = f.pauseResume;
   info->reconnectToken = f.reconnectToken;
   info->pluginReconnectTokenDisable = f.pluginReconnectTokenDisable;
   info->heartbeats = f.heartbeats;
   info->sentBytes = session->sentBytes;
   info->recvedBytes = session->recvedBytes;
   if (status == KLC_STATUS_SUCCESS) {
      info->bandwidth = stats.bandwidth;
      info->rtt = stats.rtt;
      info->jitter = stats.jitter;
      info->packetLoss = stats.packetLoss;
      info->inFlight1 = stats.inFlight1;
      info->inFlight2 = stats.inFlight2;
      info->transportTag = static_cast<int32_t>(stats.transportTag);
   } else {
      // Without transport statistics, the bandwidth detector supplies bandwidth and round-trip
      // time if there is one. Jitter and the transport tag keep the zeros from the reset above.
      if (session->bwd != nullptr) {
         info->bandwidth = KlcBandwidthDetection_GetImmediateBandwidth(
             session->bwd, kKlcBwdMultiplier | kKlcBwdFloor);
         info->rtt = KlcBandwidthDetection_GetSmoothedRTT(session->bwd);
      }
      // Marks the packet loss as unknown, since 0 would read as a link without loss.
      info->packetLoss = -1;
      info->inFlight1 = info->inFlight2 = kNoInFlight;
   }
   if (session->numAsockBackends != 0) {
      // An active index outside the array falls back to the last backend: with two backends, both
      // -1 and 2 give index 1. The enclosing test for zero backends is needed, or the fallback
      // itself would be -1.
      int32_t index = session->activeIndex >= 0 && static_cast<uint32_t>(session->activeIndex) <
                                                       session->numAsockBackends
                          ? session->activeIndex
                          : static_cast<int32_t>(session->numAsockBackends) - 1;
      // 1 stands for a control asock and 2 for any other; both transport fields receive the same
      // value.
      uint32_t now = session->asockBackends[index]->desc.isControlAsock ? 1u : 2u;
      info->activeTransport = now;
      info->dataTransport = now;
   }
   info->networkContinuity = f.channelResync;
   info->reconnectCount = session->reconnectCount;
   if ((session->trace.flags & 0x200u) != 0 &&
       session->trace.files[kKlcTraceXBeGetNwStats] != nullptr) {
      KlcDebugTraceXBeGetNwStatsHistoryEntry(session->trace.files[kKlcTraceXBeGetNwStats],
                                             "get session info",
                                             status == KLC_STATUS_SUCCESS ? "yes" : "no", 0,
                                             info->bandwidth, KlcGetTimerResolution(session));
   }
}

// The session a query of size bytes names by its id (resolved for the current session), with a
// reference (tag 10); 0 with it, or the status to answer (a size query answers 0 without it).
KlcStatus querySession(KlcInstance *instance, const void *input, void *output, uint32_t *outputLen,
                       uint32_t size, KlcSession **session)
{
   *session = nullptr;
   // The id is checked before the size, so an invalid id is refused even when the caller merely
   // asks for the size.
   int32_t id = 0;
   KlcStatus status = resolveSessionId(readId(input), &id);
   if (status != KLC_STATUS_SUCCESS) {
      return status;
   }
   status = checkSize(output, outputLen, size);
   // A size query leaves with SUCCESS but without a session. Callers must therefore test the
   // session pointer, not the status, before they go on.
   if (status != KLC_STATUS_NOT_FOUND) {
      return status;
   }
   *session = findSession(instance, id);
   if (*session == nullptr) {
      KLC_DEBUG("Failed to get session info, could not find session, sessionId: %d\n", id);
      return KLC_STATUS_NOT_FOUND;
   }
   return KLC_STATUS_SUCCESS;
}

KlcStatus getSessionInfo(KlcInstance *instance, const void *input, uint32_t inputLen, void *output,
                         uint32_t *outputLen)
{
   if (input == nullptr || inputLen < 4) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = nullptr;
   KlcStatus status =
       querySession(instance, input, output, outputLen, sizeof(KlcSessionInfo), &session);
   // Covers errors and the answered size query alike; in both no reference is held, so there is
   // nothing to release.
   if (session == nullptr) {
      return status;
   }
   // The record is built in a local and copied at the end, so the caller's buffer needs no
   // alignment and receives a complete record.
   KlcSessionInfo info{};
   fillSessionInfo(session, &info);
   memcpy(output, &info, sizeof info);
   KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
   return KLC_STATUS_SUCCESS;
}

KlcStatus getMaxChannel(KlcInstance *instance, const void *input, uint32_t inputLen, void *output,
                        uint32_t *outputLen)
{
   if (input == nullptr || inputLen < 4) {
      return KLC_STATUS_INVALID_ARG;
   }
   // The size is settled before the session is looked up, so a size query succeeds even for an
   // unknown session. The id is used as given here, without the current-session rule of
   // querySession.
   KlcStatus status = checkSize(output, outputLen, 4);
   if (status != KLC_STATUS_NOT_FOUND) {
      return status;
   }
   KlcSession *session = findSession(instance, readId(input));
   if (session == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   uint32_t max;
   {
      KlcSessionLock guard(session);
      // The limit follows the negotiated major version: below 3 it is 127, from 3 on it is
      // 2147483646, two below 2 to the power of 31.
      max = session->negotiatedVerMajor < 3 ? 127u : 2147483646u;
   }
   memcpy(output, &max, sizeof max);
   KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
   return KLC_STATUS_SUCCESS;
}

KlcStatus getProperty(const void *input, uint32_t inputLen, void *output, uint32_t *outputLen)
{
   const auto *name = static_cast<const char *>(input);
   // The length excludes the terminator, but the terminator must follow directly. For "abc" a
   // length of 3 passes; 4 fails because strnlen still finds 3, and 2 fails because it finds 3.
   // The byte after the stated length is read, so it must be readable.
   if (name == nullptr || inputLen == 0 || inputLen > kMaxPropertyName ||
       strnlen(name, inputLen + 1) != inputLen) {
      return KLC_STATUS_INVALID_ARG;
   }
   char *value = Preference_GetString(nullptr, name);
   if (value == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   // The stored size includes the terminator: a value "yes" needs 4 bytes.
   auto size = static_cast<uint32_t>(strlen(value) + 1);
   KlcStatus status = checkSize(output, outputLen, size);
   if (status == KLC_STATUS_NOT_FOUND) {
      memcpy(output, value, size);
      status = KLC_STATUS_SUCCESS;
   }
   // Reached by the size query, the short buffer and the successful copy alike, so the string is
   // freed on each way out once it was obtained.
   free(value);
   return status;
}

KlcStatus getListenerInfo(KlcInstance *instance, const void *input, uint32_t inputLen, void *output,
                          uint32_t *outputLen)
{
   if (input == nullptr || inputLen < sizeof(KlcListenerInfo)) {
      return KLC_STATUS_INVALID_ARG;
   }
   // Input and output share one record type: the input's name and session id are the search
   // pattern, the rest of it is ignored.
   KlcListenerInfo query;
   memcpy(&query, input, sizeof query);
   // The name must end inside its array, or the match below would read past it. An empty name is
   // let through to the matcher.
   if (strnlen(query.name, sizeof query.name) >= sizeof query.name) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcStatus status = checkSize(output, outputLen, sizeof(KlcListenerInfo));
   if (status != KLC_STATUS_NOT_FOUND) {
      return status;
   }
   KlcListenerInfo out{};
   bool found = false;
   {
      // The answer is copied out under the instance lock, because no reference to the listener is
      // taken and it must not be used after the lock is released.
      KlcInstanceLock guard(instance);
      KlcListForEach<KlcListener>(&instance->listeners, [&](KlcListener *l) {
         // The walk visits the remaining listeners too, so the found flag keeps a later match from
         // overwriting the first.
         if (!found && KlcMatchListenerName(l->name.c_str(), query.name) &&
             KlcListenerIdMatchesQuery(l->sessionId, query.sessionId)) {
            found = true;
            out.sessionId = l->sessionId;
            out.state = l->state;
            // One byte less than the array is copied into a zeroed record, so a longer name is cut
            // but still ends in a terminator.
            strncpy(out.name, l->name.c_str(), sizeof out.name - 1);
         }
      });
   }
   if (!found) {
      return KLC_STATUS_NOT_FOUND;
   }
   memcpy(output, &out, sizeof out);
   return KLC_STATUS_SUCCESS;
}

// The share of one channel: simulated with the session lock released.
void simulateShare(KlcSession *session, KlcChannel *channel, double bandwidth, double *sharePct,
                   double *allowed, KlcStatus *status)
{
   // The session lock is needed just to build the simulator, which takes what it needs from the
   // channels into its own nodes. The steps after that work on the simulator alone. The status is
   // written on a failed build and otherwise left as the caller set it.
   KlcDispatchSimulator sim;
   bool built;
   {
      KlcSessionLock guard(session);
      built = KlcDispatchSimulator_Init(&sim, session, KlcChannelName(channel), bandwidth);
   }
   if (!built) {
      KLC_ERROR("KlcInitDispatchSimulator() Failed !\n");
      KlcDispatchSimulator_Uninit(&sim);
      *status = KLC_STATUS_FAILURE;
      return;
   }
   if (KlcDispatchSimulator_GetBytesToSend(&sim) != 0) {
      KLC_ERROR("KlcDispatchSimulator_GetBytesToSend() Failed, status = 0x%x\n", 1u);
   }
   if (!KlcDispatchSimulator_ScheduleMessages(&sim)) {
      KLC_ERROR("KlcDispatchSimulator_ScheduleMessages() Failed !\n");
   }
   KlcDispatchSimulator_GetAllowedBwConsumption(&sim, sharePct, allowed);
   KlcDispatchSimulator_Uninit(&sim);
}

// Works in stages: check the query, find session and channel, fill the record under the session
// lock, run the simulation unlocked if a new share is due, then lock again to store the share and
// copy the record out. On failure the output buffer is not written, though the needed size is
// stored.
KlcStatus getChannelInfo(KlcInstance *instance, const void *input, uint32_t inputLen, void *output,
                         uint32_t *outputLen)
{
   if (input == nullptr || inputLen < sizeof(KlcChannelInfo)) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannelInfo query;
   memcpy(&query, input, sizeof query);
   size_t nameLen = strnlen(query.name, sizeof query.name);
   // Unlike the listener query, an empty name is refused; a name that fills its array without a
   // terminator is refused too.
   if (nameLen == 0 || nameLen >= sizeof query.name) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcStatus status = checkSize(output, outputLen, sizeof(KlcChannelInfo));
   if (status != KLC_STATUS_NOT_FOUND) {
      return status;
   }
   KlcSession *session = findSession(instance, query.sessionId);
   if (session == nullptr) {
      KLC_DEBUG("Failed to get channel info, could not find channel,name:%s, sessionId:%d\n",
                query.name, query.sessionId);
      return KLC_STATUS_NOT_FOUND;
   }
   KlcChannel *channel = KlcFindChannelFromSession(session, query.name);
   if (channel == nullptr) {
      KLC_DEBUG("Failed to get channel info, could not find channel,name:%s, sessionId:%d\n",
                query.name, query.sessionId);
      KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
      return KLC_STATUS_NOT_FOUND;
   }
   KlcChannelInfo info{};
   status = KLC_STATUS_SUCCESS;
   bool simulate = false;
   KlcNetworkStats stats{};
   uint32_t statsStatus;
   {
      KlcSessionLock guard(session);
      // Figures are given for open channels alone. The state is tested under the lock that also
      // covers the copying, so all fields below come from one moment.
      if (channel->state != kKlcChannelOpen) {
         KLC_DEBUG("Failed to get channel info, channel is not open,name:%s, sessionId:%d, "
                   "state:%s\n",
                   query.name, query.sessionId, KlcDebugChannelStateToString(channel->state));
         status = KLC_STATUS_INVALID_STATE;
      } else {
         info.sessionId = session->sessionId;
         strncpy(info.name, KlcChannelName(channel), sizeof info.name - 1);
         info.state = channel->state;
         info.outstandingSends = channel->outstandingSends;
         info.traceFlags = channel->traceFlags;
         info.currentQueuedBytes = channel->currentQueuedBytes;
         info.totalQueuedBytes = channel->totalQueuedBytes;
         info.recvedBytes = channel->recvedBytes;
         info.currentBeSendSizeAvg = channel->avgSendSize;
         statsStatus = KlcGetNetworkStatsFromTransportBe(session, &stats);
         // NOT_FOUND is answered with the bandwidth detector's estimates and a full share, and the
         // query still succeeds. Any other failure of the transport statistics becomes the query's
         // own status.
         if (statsStatus == KLC_STATUS_NOT_FOUND) {
            info.allowedSharePct = 100;
            // The allowed bandwidth is taken with the multiplier and floor flags and the plain
            // bandwidth below with none, so the two may differ although the share is 100.
            info.allowedBandwidth = session->bwd != nullptr
                                        ? KlcBandwidthDetection_GetImmediateBandwidth(
                                              session->bwd, kKlcBwdMultiplier | kKlcBwdFloor)
                                        : 0;
            info.bandwidth = session->bwd != nullptr
                                 ? KlcBandwidthDetection_GetImmediateBandwidth(session->bwd, 0)
                                 : 0;
            info.rtt =
                session->bwd != nullptr ? KlcBandwidthDetection_GetSmoothedRTT(session->bwd) : 0;
            info.inFlight1 = info.inFlight2 = kNoInFlight;
         } else if (statsStatus != KLC_STATUS_SUCCESS) {
            KLC_ERROR("KlcGetNetworkStatsFromTransportBe() Failed\n");
            status = statsStatus;
         } else {
            info.bandwidth = stats.bandwidth;
            info.rtt = stats.rtt;
            info.jitter = stats.jitter;
            info.inFlight1 = stats.inFlight1;
            info.inFlight2 = stats.inFlight2;
            double updateMs = session->config.channelBwMinUpdateIntervalMs;
            // An interval of 0.1 ms or less turns the simulation off: the channel is then granted
            // the full bandwidth.
            if (updateMs > 0.1) {
               uint64_t now = KlcNowUs();
               // The last share is reused while it is still valid or while another thread is
               // simulating this channel. It is applied to the current bandwidth: a share of 40 at
               // 1000000 gives 400000.
               if (now < channel->shareValidUntilUs || channel->simRunning) {
                  info.allowedSharePct = channel->lastSharePct;
                  info.allowedBandwidth = stats.bandwidth * channel->lastSharePct / 100;
               } else {
                  // The timer resolution is in microseconds and the configured interval in
                  // milliseconds. The result is at least one timer period and at most 2000 ms: 5
                  // ms configured with a 10000 us timer gives 10 ms, and 5000 ms gives 2000 ms.
                  double dispatchMs = KlcGetTimerResolution(session) / 1000.0;
                  double interval =
                      std::min(updateMs < dispatchMs ? dispatchMs : updateMs, kMaxShareIntervalMs);
                  // The validity starts now, before the simulation has run, so a failed run is not
                  // repeated until the interval is over either.
                  channel->shareValidUntilUs = now + static_cast<uint64_t>(interval * 1000);
                  // Claims the simulation while the lock is held; other queries for this channel
                  // take the cached share until the flag is cleared below.
                  channel->simRunning = true;
                  simulate = true;
               }
            } else {
               info.allowedSharePct = 100;
               info.allowedBandwidth = stats.bandwidth;
            }
         }
      }
   }
   if (simulate) {
      double share = 100;
      double allowed = stats.bandwidth;
      simulateShare(session, channel, stats.bandwidth, &share, &allowed, &status);
      KlcSessionLock guard(session);
      // Cleared on failure as well, or this channel would be answered from the cached share for
      // good.
      channel->simRunning = false;
      // A failed simulation leaves the earlier share in place for the queries that follow.
      if (status == KLC_STATUS_SUCCESS) {
         channel->lastSharePct = share;
         info.allowedSharePct = share;
         info.allowedBandwidth = allowed;
      }
   }
   if (status == KLC_STATUS_SUCCESS) {
      KlcSessionLock guard(session);
      // The trace line is written when the bit is set in the flags of both the session and the
      // channel and the trace file is open.
      if ((session->trace.flags & 0x400u) != 0 && (channel->traceFlags & 0x400u) != 0 &&
          session->trace.files[kKlcTraceChanNwStats] != nullptr) {
         KlcDebugTraceChanNwStatsHistoryEntry(
             session->trace.files[kKlcTraceChanNwStats], KlcChannelName(channel),
             KlcDebugChannelStateToString(channel->state), info.currentQueuedBytes,
             info.currentBeSendSizeAvg, "yes", info.bandwidth, info.inFlight1, info.rtt,
             info.jitter, info.allowedBandwidth, info.allowedSharePct);
      }
      memcpy(output, &info, sizeof info);
   }
   // Both lookups added a reference; the channel's is dropped first, while the session is still
   // held.
   KlcReleaseChannel(channel, kKlcTagFindChannelFromSession, __func__);
   KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
   return status;
}

KlcStatus getAuxFlowInfo(KlcInstance *instance, const void *input, uint32_t inputLen, void *output,
                         uint32_t *outputLen)
{
   // The input must be exactly 4 bytes, where the other session queries also accept more.
   if (input == nullptr || inputLen != 4) {
      KLC_DEBUG("Failed to get Auxiliary Flow info, invalid arg\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = nullptr;
   KlcStatus status =
       querySession(instance, input, output, outputLen, sizeof(KlcAuxiliaryFlowInfo), &session);
   if (session == nullptr) {
      return status;
   }
   // The transport writes straight into the caller's buffer, which querySession has found large
   // enough. When it fails, the size stored earlier is replaced by 0, so the caller does not take
   // the buffer's content for a record.
   status = KlcGetAuxiliaryFlowInfoFromTransportBe(session, output, 0);
   if (status != KLC_STATUS_SUCCESS) {
      *outputLen = 0;
   }
   KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
   return status;
}

// Does not follow the size rules of checkSize: a short buffer is filled as far as it goes and the
// answer is still SUCCESS. With three listed channels, a null output reports the size of three
// handles, and a buffer for two receives two and reports the size of two.
KlcStatus getChannelList(KlcInstance *instance, const void *input, uint32_t inputLen, void *output,
                         uint32_t *outputLen)
{
   if (input == nullptr || inputLen < 4) {
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = findSession(instance, readId(input));
   if (session == nullptr) {
      return KLC_STATUS_NOT_FOUND;
   }
   // The division rounds down, so a handle that would fit partly is not written. It must come
   // before outputLen is overwritten at the end.
   uint32_t room = *outputLen / sizeof(KlcChannelHandle);
   uint32_t count = 0;
   uint32_t written = 0;
   {
      KlcSessionLock guard(session);
      KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
         // The session's own channels (control, bandwidth probe) are not listed.
         if (c == session->ctrlChannel ||
             KlcBandwidthDetection_IsBwdChannel(session->bwd, c->channelId)) {
            return;
         }
         if (output != nullptr && written < room) {
            KlcChannelHandle h = KlcHandleOf(c);
            memcpy(static_cast<uint8_t *>(output) + written * sizeof h, &h, sizeof h);
            written++;
         }
         // Counts the listed channels whether or not they were written; the total is what a size
         // query reports.
         count++;
      });
   }
   *outputLen =
       static_cast<uint32_t>((output != nullptr ? written : count) * sizeof(KlcChannelHandle));
   KlcReleaseSession(session, kKlcTagFindSessionFromId, __func__);
   return KLC_STATUS_SUCCESS;
}

// A successful resolve holds a reference under kKlcTagGetHandleFromToken, which the policy and
// counter functions drop before they return.
KlcSession *resolveSessionHandle(KlcSessionHandle handle)
{
   return KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagGetHandleFromToken, "policy");
}

// A feature of the main instance's session with that id, through the session record.
bool featureQuery(int32_t sessionId, const char *tag, const char *name, bool anyState,
                  uint8_t KlcSessionInfo::*field)
{
   // Goes through the public query, so its id rules hold here as well: -2 asks about the current
   // session. False may mean that the feature is off, the session is unknown, or it is not
   // established; the log alone tells them apart.
   KlcSessionInfo info{};
   uint32_t len = sizeof info;
   if (KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &sessionId, sizeof sessionId, &info, &len) !=
       KLC_STATUS_SUCCESS) {
      KLC_ERROR("[%s] KLCLIB_GetInfo failed\n", tag);
      return false;
   }
   // Before the session is established the negotiated flags are not reported, except to a caller
   // that passes anyState.
   if (!anyState && info.state != kKlcSessionEstablished) {
      KLC_ERROR("[%s] session %d is not established, %s not available\n", tag, sessionId, name);
      return false;
   }
   bool value = info.*field != 0;
   KLC_INFO("[%s] KLCLIB_GetInfo succeeded, value of %s: %d\n", tag, name, value ? 1 : 0);
   return value;
}

} // namespace

// ---- Dispatch simulator ----

void KlcUpdateChannelCurrentBeSendSizeAvg(KlcChannel *channel, uint64_t size)
{
   // A moving average that keeps three quarters of the old value: 1000 followed by a send of 200
   // gives 750 + 50 = 800. The cast rounds down, so repeated updates with 0 do reach 0, which the
   // simulator relies on to leave idle channels out.
   channel->avgSendSize = static_cast<uint64_t>(static_cast<double>(channel->avgSendSize) * 0.75 +
                                                static_cast<double>(size) * 0.25);
}

// The node belongs to the simulator's list and lives until KlcDispatchSimulator_Uninit. The tree
// merely points to it, so removing it from the tree does not free it.
KlcDispatchSimulatorNode *KlcDispatchSimulatorCreateNode(KlcDispatchSimulator *sim, bool isTarget,
                                                         uint64_t bytes, uint32_t priority,
                                                         const char *name, uint64_t avg)
{
   auto *node = new KlcDispatchSimulatorNode();
   node->isTarget = isTarget;
   node->bytesRemaining = bytes;
   node->priority = priority;
   node->name = name != nullptr ? name : "";
   node->sendSizeAvg = avg;
   sim->nodes.push_back(node);
   return node;
}

// Gives the node its place in the sending order: the tree is served from the smallest key up, and
// a key grows with the size of the next piece and with the priority number. A node must not be in
// the tree when this is called, since it would be inserted twice.
void KlcDispatchSimulator_ScheduleHeadMsgFromChannel(KlcDispatchSimulator *sim,
                                                     KlcDispatchSimulatorNode *node)
{
   // The bandwidth at which four large pieces go out per timer interval. With 10000 us and a large
   // piece of 16000 it is 100 * 16000 * 4 = 6400000; above that the large piece length is used, at
   // or below it the normal one.
   double threshold = (1000000.0 / sim->intervalUs) * sim->pseudoPacketLengthHighBw * 4;
   uint64_t pseudo =
       sim->bandwidth > threshold ? sim->pseudoPacketLengthHighBw : sim->pseudoPacketLength;
   node->chunk = std::min(node->bytesRemaining, pseudo);
   // The target's backlog is a made-up constant, so its weight comes from its average send size;
   // its chunk would be a full piece each time. The others are weighted by what they really send
   // next.
   uint64_t weight = node->isTarget ? std::min(node->sendSizeAvg, pseudo) : node->chunk;
   // A piece of 1000 with priority 2 at virtual time 500 gets key 2500, while priority 1 gets 1500
   // and goes first. Adding the virtual time puts a node that has just sent behind those that have
   // waited.
   auto key = static_cast<uint32_t>(weight * node->priority + sim->virtualTime);
   // Each key may occur once in the tree, so a tie moves up by one until a free key is found; the
   // node inserted earlier keeps its turn.
   while (RbtInt32_Find(sim->tree, static_cast<int32_t>(key)) != nullptr) {
      key++;
   }
   node->key = key;
   RbtInt32_Insert(sim->tree, static_cast<int32_t>(key), node);
}

// The caller holds the session lock: the function walks the channel list and may change the send
// averages of real channels.
bool KlcDispatchSimulator_Init(KlcDispatchSimulator *sim, KlcSession *session,
                               const char *targetName, double bandwidth)
{
   sim->pseudoPacketLength = session->config.pseudoPacketLength;
   sim->pseudoPacketLengthHighBw = session->config.pseudoPacketLengthHighBw;
   sim->tree = RbtInt32_AllocTree();
   sim->bandwidth = bandwidth;
   sim->intervalUs = KlcGetTimerResolution(session);
   KlcListForEach<KlcChannel>(&session->channels, [&](KlcChannel *c) {
      if (c == session->ctrlChannel) {
         return;
      }
      bool target = strcmp(KlcChannelName(c), targetName) == 0;
      uint64_t bytes;
      if (target) {
         // The target gets a fixed backlog instead of its real one, so the simulation tells what
         // it could send if it had plenty waiting.
         bytes = kKlcSimTargetBacklog;
      } else {
         // An idle channel's average fades a little with each simulator built: 1000 becomes 750,
         // then 562. This is the channel's own field, so the change outlasts the simulation.
         if (c->currentQueuedBytes == 0) {
            KlcUpdateChannelCurrentBeSendSizeAvg(c, 0);
         }
         bytes = c->avgSendSize;
         // A channel whose average has faded to 0 does not compete and takes nothing from the
         // target's share.
         if (bytes == 0) {
            return;
         }
      }
      KlcDispatchSimulatorNode *node = KlcDispatchSimulatorCreateNode(
          sim, target, bytes, c->priority, KlcChannelName(c), c->avgSendSize);
      KlcDispatchSimulator_ScheduleHeadMsgFromChannel(sim, node);
   });
   return true;
}

// Nodes and results are freed from their lists, the tree separately. Pointer and lists are reset,
// so a second call finds nothing to free, and the failure path of simulateShare can call it too.
void KlcDispatchSimulator_Uninit(KlcDispatchSimulator *sim)
{
   if (sim->tree != nullptr) {
      RbtInt32_FreeTree(sim->tree);
      sim->tree = nullptr;
   }
   for (KlcDispatchSimulatorNode *n : sim->nodes) {
      delete n;
   }
   sim->nodes.clear();
   for (KlcDispatchSimulatorResult *r : sim->results) {
      delete r;
   }
   sim->results.clear();
}

uint32_t KlcDispatchSimulator_GetBytesToSend(KlcDispatchSimulator *sim)
{
   // The budget is what the bandwidth carries in two timer intervals: 1000000 per second at 10000
   // us gives 20000 bytes.
   sim->budget = static_cast<uint64_t>(sim->bandwidth * 2 * sim->intervalUs / 1000000);
   return 0;
}

// Plays the dispatch through on the budget: take the node with the smallest key, charge it for one
// piece, put it back if it has more. The budget must have been set by
// KlcDispatchSimulator_GetBytesToSend before, and the totals are read by
// KlcDispatchSimulator_GetAllowedBwConsumption afterwards.
bool KlcDispatchSimulator_ScheduleMessages(KlcDispatchSimulator *sim)
{
   auto entryOf = [sim](KlcDispatchSimulatorNode *node) {
      // A result is created when a node first sends, so nodes that never had a turn have none.
      if (node->result == nullptr) {
         node->result = new KlcDispatchSimulatorResult();
         node->result->node = node;
         sim->results.push_back(node->result);
      }
      return node->result;
   };
   // Stops at one remaining node, since there is nothing left to compete with; the rest is settled
   // in one step below.
   while (sim->budget > 0 && RbtInt32_GetSize(sim->tree) > 1) {
      RbtInt32Node *first = RbtInt32_First(sim->tree);
      auto *node = static_cast<KlcDispatchSimulatorNode *>(first->value);
      // The key is read before the removal, after which the tree node must not be used.
      uint32_t key = static_cast<uint32_t>(first->key);
      RbtInt32_Remove(sim->tree, first);
      // The last piece is cut to the budget: with 1500 left and pieces of 1000, the first turn
      // takes 1000 and the next 500.
      uint64_t take = std::min(node->chunk, sim->budget);
      entryOf(node)->totalBytes += take;
      node->bytesRemaining -= take;
      sim->budget -= take;
      // The clock moves to the key just served and must do so before the node is scheduled again,
      // because the new key is built on it.
      sim->virtualTime = key;
      if (node->bytesRemaining != 0) {
         KlcDispatchSimulator_ScheduleHeadMsgFromChannel(sim, node);
      }
   }
   RbtInt32Node *first = RbtInt32_First(sim->tree);
   // A node left alone gets the whole remaining budget, even beyond its backlog, as no other
   // channel would use it. If the tree has run empty, the rest stays unused.
   if (sim->budget > 0 && first != nullptr) {
      entryOf(static_cast<KlcDispatchSimulatorNode *>(first->value))->totalBytes += sim->budget;
      sim->budget = 0;
   }
   return true;
}

void KlcDispatchSimulator_GetAllowedBwConsumption(KlcDispatchSimulator *sim, double *sharePct,
                                                  double *allowedBw)
{
   uint64_t total = 0;
   uint64_t target = 0;
   bool targetHas = false;
   for (KlcDispatchSimulatorResult *r : sim->results) {
      total += r->totalBytes;
      if (r->node->isTarget) {
         target = r->totalBytes;
         targetHas = true;
      }
   }
   // The share stays at 100 unless the target has a result and bytes were sent at all.
   double share = 100;
   if (!sim->results.empty() && targetHas && total != 0) {
      // The division is done in integers, so the percentage is cut to a whole number: 1000 of 3000
      // bytes gives 33. With 6000 of 20000 the share is 30, and at a bandwidth of 1000000 the
      // allowed part is 300000.
      share = static_cast<double>(target * 100 / total);
   }
   *sharePct = share;
   *allowedBw = share * sim->bandwidth / 100;
}

// ---- Queries ----

KlcStatus KlcGetInfoInstance(KlcInstance *instance, uint32_t type, uint32_t reserved,
                             const void *input, uint32_t inputLen, void *output,
                             uint32_t *outputLen)
{
   // The handlers below use outputLen without testing it, so a null one has to be refused here.
   if (reserved != 0 || outputLen == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   uint32_t flags = instance->flags.load();
   switch (type) {
   case KLC_INFO_ROLE:
   case KLC_INFO_LOCATION: {
      KlcStatus status = checkSize(output, outputLen, 4);
      if (status != KLC_STATUS_NOT_FOUND) {
         return status;
      }
      // The role is 1 with the client flag and 2 without it; the location is 2 with the proxy
      // forwarder flag and 1 without it.
      uint32_t value = type == KLC_INFO_ROLE
                           ? ((flags & KLC_INSTANCE_FLAG_CLIENT_ROLE) != 0 ? 1u : 2u)
                           : ((flags & KLC_INSTANCE_FLAG_PROXY_FORWARDER) != 0 ? 2u : 1u);
      memcpy(output, &value, sizeof value);
      return KLC_STATUS_SUCCESS;
   }
   case KLC_INFO_MAX_CHANNELS:
      return getMaxChannel(instance, input, inputLen, output, outputLen);
   case KLC_INFO_SESSION:
      return getSessionInfo(instance, input, inputLen, output, outputLen);
   case KLC_INFO_PROPERTY:
      return getProperty(input, inputLen, output, outputLen);
   case KLC_INFO_LISTENER:
      return getListenerInfo(instance, input, inputLen, output, outputLen);
   case KLC_INFO_CHANNEL:
      return getChannelInfo(instance, input, inputLen, output, outputLen);
   case KLC_INFO_AUX_FLOW:
      return getAuxFlowInfo(instance, input, inputLen, output, outputLen);
   case KLC_INFO_SESSION_CHANNELS:
      return getChannelList(instance, input, inputLen, output, outputLen);
   default:
      KLC_ERROR("Failed to get info, invalid info type\n");
      return KLC_STATUS_INVALID_ARG;
   }
}

KlcStatus KLCLIB_GetInfo(uint32_t type, uint32_t reserved, const void *input, uint32_t inputLen,
                         void *output, uint32_t *outputLen)
try {
   KlcInstance *main = KlcGetMainInstance();
   if (main == nullptr) {
      KLC_ERROR("Failed to get info, no main instance\n");
      return KLC_STATUS_INVALID_STATE;
   }
   KlcStatus status = KlcGetInfoInstance(main, type, reserved, input, inputLen, output, outputLen);
   // Gives back the reference KlcGetMainInstance returned, under its own tag; the instance had to
   // stay alive for the whole query.
   KlcReleaseInstance(main, kKlcTagMainInstance, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_GetInfoForInstance(KlcInstanceHandle handle, uint32_t type, uint32_t reserved,
                                    const void *input, uint32_t inputLen, void *output,
                                    uint32_t *outputLen)
try {
   auto *instance =
       KlcResolve<KlcInstance>(handle, kKlcMagicInstance, kKlcTagGetHandleFromToken, __func__);
   if (instance == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status =
       KlcGetInfoInstance(instance, type, reserved, input, inputLen, output, outputLen);
   KlcReleaseInstance(instance, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

bool KLCLIB_GetSessionIsKLCHeartbeatEnabled(int32_t sessionId)
{
   return featureQuery(sessionId, "KLC Heartbeats", "negotiatedDoKLCHeartbeats", false,
                       &KlcSessionInfo::heartbeats);
}

bool KLCLIB_GetSessionIsKLCCloseSeqEnabled(int32_t sessionId)
{
   return featureQuery(sessionId, "KLC Close Seq", "negotiatedEnableKLCCloseSeq", false,
                       &KlcSessionInfo::closeSeq);
}

bool KLCLIB_GetSessionIsKLCPauseResumeEnabled(int32_t sessionId)
{
   return featureQuery(sessionId, "KLC PauseResume", "negotiatedEnableKLCPauseResume", false,
                       &KlcSessionInfo::pauseResume);
}

bool KLCLIB_GetSessionIsKLCReconnectTokenEnabled(int32_t sessionId)
{
   return featureQuery(sessionId, "KLC Reconnect Token", "negotiatedEnableKLCReconnectToken", false,
                       &KlcSessionInfo::reconnectToken);
}

bool KLCLIB_GetSessionIsPluginReconnectTokenDisabled(int32_t sessionId)
{
   return featureQuery(sessionId, "Plugin Reconnect Token", "negotiatedPluginReconnectTokenDisable",
                       false, &KlcSessionInfo::pluginReconnectTokenDisable);
}

bool KLCLIB_GetSessionIsNetworkContinuityEnabled(int32_t sessionId)
{
   return featureQuery(sessionId, "KLC NetworkContinuity", "negotiatedDoChannelResync", true,
                       &KlcSessionInfo::networkContinuity);
}

// ---- Policies ----

KlcStatus KLCLIB_SetQoSPolicy(KlcSessionHandle handle, KlcQoSPolicy policy)
try {
   KlcSession *session = resolveSessionHandle(handle);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      KlcSessionLock guard(session);
      if (session->state != kKlcSessionInit) {
         KLC_ERROR("[KLC QoSPolicy] KLCLIB_SetQoSPolicy() can only be invoked when KlcSession is "
                   "in state: %s, current session state: %s.\n",
                   KlcDebugSessionStateToString(kKlcSessionInit),
                   KlcDebugSessionStateToString(session->state));
      } else if (!session->qosPolicyEnabled) {
         KLC_ERROR("[KLC QoSPolicy] QoSPolicy is Not enabled locally, Can't apply QoSPolicy via "
                   "KLCLIB_SetQoSPolicy().\n");
      } else if (session->qosPolicySet) {
         KLC_ERROR("[KLC QoSPolicy] KlcSession already has QoSPolicy configured. QoSPolicy can "
                   "be set only once for a Session's lifetime.\n");
      } else {
         memset(&session->qosPolicy, 0xFF, sizeof session->qosPolicy);
         session->qosPolicy = policy;
         session->qosPolicySet = true;
         KLC_INFO("[KLC QoSPolicy] Succeeded in setting Qos Policy, QoS Policy Version: %d\n",
                  policy.version);
         status = KLC_STATUS_SUCCESS;
      }
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_SetTransportSwitchPolicy(KlcSessionHandle handle, KlcTransportSwitchPolicy policy)
try {
   KlcSession *session = resolveSessionHandle(handle);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      KlcSessionLock guard(session);
      if (session->state != kKlcSessionInit) {
         KLC_ERROR("KLCLIB_SetTransportSwitchPolicy() can only be invoked when KlcSession is in "
                   "state: %s, current session state: %s.\n",
                   KlcDebugSessionStateToString(kKlcSessionInit),
                   KlcDebugSessionStateToString(session->state));
      } else if (!KlcSessionIsAgentSide(session)) {
         KLC_ERROR("KLCLIB_SetTransportSwitchPolicy() can only be invoked on Agent-Side.\n");
      } else if (session->dataTransportSwitch != nullptr) {
         KLC_ERROR("KLCLIB_SetTransportSwitchPolicy() can only be invoked once for a KlcSession. "
                   "Switching Policy is already Set.\n");
      } else if (KlcDataTransportSwitch_SetSwitchingPolicy(session, policy)) {
         KLC_INFO("Succeeded in setting Transport Switch Policy.\n");
         status = KLC_STATUS_SUCCESS;
      } else {
         KLC_ERROR("Failed to Set SwitchingPolicy.\n");
      }
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

// ---- Session counters ----

KlcStatus KLCLIB_GetSessionPerfCounters(KlcSessionHandle handle, KlcSessionPerfCounters *counters)
try {
   if (counters == nullptr) {
      KLC_ERROR("Failed to get session performance counter, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcSession *session = resolveSessionHandle(handle);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *counters = KlcSessionPerfCounters{};
   {
      KlcSessionLock guard(session);
      auto now = static_cast<uint64_t>(PerfCountersSystemTime());
      KlcCounterSet &set = session->counters;
      int i = 0;
      for (auto &pair : set.pairs) {
         counters->values[i++] = static_cast<uint64_t>(KlcPerfGetRateCounter(now, &pair.rate));
         counters->values[i++] = KlcPerfGetValueCounter(&pair.value);
      }
      for (auto &value : set.values) {
         counters->values[i++] = KlcPerfGetValueCounter(&value);
      }
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}
