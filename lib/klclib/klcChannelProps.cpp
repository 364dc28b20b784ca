// Channel properties: priority words, channel ids, per-channel trace flags, and the interface
// calls that read or adjust an existing channel.

#include "klcChannel.h"

#include "config.h"
#include "klcCtrl.h"
#include "klcDebug.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcPerfDb.h"
#include "klcSend.h"
#include "klcSession.h"
#include "str.h"
#include "strutil.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// A format-1 priority word holds the format in bits 28-31, the latency in milliseconds in bits
// 24-27, the traffic type in bits 16-23 and the priority in bits 0-15. For example, 0x15020003
// reads as format 1, 5 ms, traffic type 0x00020000 and priority 3.
constexpr uint32_t kFormatShift = 28;
constexpr uint32_t kPriorityMask = 0xFFFF;
constexpr uint32_t kTrafficTypeMask = 0x00FF0000;
constexpr uint32_t kLatencyShift = 24;
constexpr uint32_t kLatencyMask = 0xF;

// A non-null result must be handed back through releaseResolved, which uses the same tag; the
// calls below release on their normal exits once this has succeeded.
KlcChannel *resolveChannel(KlcChannelHandle handle, const char *caller)
{
   return KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagGetHandleFromToken, caller);
}

void releaseResolved(KlcChannel *channel, const char *caller)
{
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, caller);
}

// The channel perf counters a feature module carries (id, type, failure text).
struct FeatureCounter {
   uint32_t id;
   int type; // 0 u32, 1 u64, 2 double
   const char *failure;
};
const FeatureCounter kFeatureCounters[] = {
    {51, 1, "could not init KlcPerfChannelSentBytes\n"},
    {52, 1, "could not init KlcPerfChannelRecvedBytes\n"},
    {53, 1, "could not init KlcPerfChannelSentPkts\n"},
    {54, 1, "could not init KlcPerfChannelRecvedPkts\n"},
    {55, 2, "could not init KlcPerfChannelOutBw\n"},
    {56, 2, "could not init KlcPerfChannelInBw\n"},
    {57, 0, "could not init KlcPerfChannelSendQTime\n"},
};

// Starts each counter of the table at zero in the given module, choosing the init call by the type
// field. The first failure ends the loop with false, and KLCLIB_SetFeatureName then leaves the
// channel's module unset.
bool initFeatureCounters(uint32_t module)
{
   for (const FeatureCounter &c : kFeatureCounters) {
      uint32_t status = c.type == 0   ? KLCLIB_PerfCountersInitValueUint32(module, c.id, 0)
                        : c.type == 1 ? KLCLIB_PerfCountersInitValueUint64(module, c.id, 0)
                                      : KLCLIB_PerfCountersInitValueDouble(module, c.id, 0);
      if (status != kKlcPerfOk) {
         KLC_ERROR("%s", c.failure);
         return false;
      }
   }
   return true;
}

} // namespace

// Turns a priority argument, or its configured replacement, into the fields of out. Both word
// formats end here: format 1 carries its own latency and traffic type, format 0 is a bare
// priority. On a refusal out is left untouched.
KlcStatus KlcGetChannelPriority(KlcSession *session, const KlcListener *listener,
                                const char *channelName, uint32_t argument, KlcPriority *out)
{
   // Configuration can replace the caller's argument only for a session with trace flags set.
   if (session != nullptr && session->trace.flags != 0) {
      int32_t configured = 0;
      if (channelName != nullptr) {
         configured =
             Config_GetLong(0, "%s.%s.%s.%s", "klc", "channelProperties", channelName, "priority");
      }
      // The channel's own entry wins; the listener's entry is read only when the channel has no
      // name or its entry gives 0.
      if (configured == 0 && listener != nullptr) {
         configured = Config_GetLong(0, "%s.%s.%s.%s", "klc", "channelProperties",
                                     listener->name.c_str(), "priority");
      }
      // Zero doubles as "not configured", so configuration cannot force a zero argument.
      if (configured != 0) {
         argument = static_cast<uint32_t>(configured);
      }
   }
   KLC_TRACE("Parsing latency using %u for channel %s.\n", argument,
             channelName != nullptr ? channelName : "");
   // Only formats 0 and 1 exist, so 0x20000001, whose top four bits give 2, is refused.
   uint32_t format = argument >> kFormatShift;
   if (format > 1) {
      KLC_ERROR("Failed to set klc priority, invalid priority version\n");
      return KLC_STATUS_INVALID_ARG;
   }
   if (format == 1) {
      uint32_t priority = argument & kPriorityMask;
      uint32_t latencyMs = (argument >> kLatencyShift) & kLatencyMask;
      // Both fields are required in format 1: 0x10000003 has a priority but no latency and fails
      // here.
      if (priority == 0 || latencyMs == 0) {
         KLC_ERROR("Failed to set klc priority, priority or latency not set.\n");
         return KLC_STATUS_INVALID_ARG;
      }
      out->priority = static_cast<uint16_t>(priority);
      // The four-bit field allows 1 to 15 ms, which is stored as 1000 to 15000 microseconds.
      out->latencyUs = latencyMs * 1000;
      // The traffic type is masked but not shifted, so it is stored in bits 16-23, just as it
      // stood in the word.
      out->trafficType = argument & kTrafficTypeMask;
      out->version = 1;
      // When the instance defers sends, a shorter latency is raised to the deferred minimum; a
      // longer one is kept. The session may be null, so it is tested first.
      if (session != nullptr &&
          (session->instance->flags.load() & KLC_INSTANCE_FLAG_DEFER_SENDS) != 0 &&
          out->latencyUs < kKlcDeferredSendMinLatencyUs) {
         out->latencyUs = kKlcDeferredSendMinLatencyUs;
      }
      return KLC_STATUS_SUCCESS;
   }
   // The priority is 16 bits wide: a larger format-0 value would be cut, so it is refused.
   if (argument == 0 || argument > kPriorityMask) {
      KLC_ERROR("Failed to set klc priority, invalid priority\n");
      return KLC_STATUS_INVALID_ARG;
   }
   // The range check above makes this cast lossless. An argument of 5 gives priority 5 with the
   // default latency.
   out->priority = static_cast<uint16_t>(argument);
   out->latencyUs = kKlcDefaultLatencyUs;
   out->trafficType = 0;
   out->version = 0;
   return KLC_STATUS_SUCCESS;
}

// Builds a format-1 word from stored values. Priority 3 with 5000 microseconds gives 0x15000003. A
// part of a millisecond is dropped by the division, and the traffic type is not included, so the
// word does not carry everything the parser can read.
uint32_t KlcEncodeChannelPriority(uint16_t priority, uint32_t latencyUs)
{
   return (((latencyUs / 1000) << kLatencyShift) & 0x0F000000u) | priority | 0x10000000u;
}

// Hands out the session's next channel id. Stepping by two keeps every id of this counter on the
// same parity as its starting value.
bool KlcAssignChannelId(KlcSession *session, uint32_t *id)
{
   // Adding 2 to 0xFFFFFFFE would wrap to 0, so the counter stops first; 0xFFFFFFFD is the last
   // value that can be handed out.
   if (session->channelIdCtrl > 0xFFFFFFFDu) {
      return false;
   }
   *id = session->channelIdCtrl;
   session->channelIdCtrl += 2;
   // Up to major version 2 an id must fit in one byte. On this refusal the id has already been
   // written and the counter advanced, so callers must go by the return value and not by the
   // output.
   return !(session->negotiatedVerMajor <= 2 && *id > 255);
}

// Looks up the trace flags for a channel name, first under the exact name and then through
// wildcard entries in the channelProperties list.
void KlcGetChannelDebugTraceFlags(const char *name, uint32_t *flags)
{
   if (name == nullptr || flags == nullptr) {
      KLC_ERROR("%s: Invalid parameters. name: %p, traceFlags: %p\n", __func__,
                static_cast<const void *>(name), static_cast<void *>(flags));
      return;
   }
   *flags = static_cast<uint32_t>(
       Config_GetLong(0, "%s.%s.%s.%s", "klc", "channelProperties", name, "debugTraceFlags"));
   // An exact entry with a nonzero value ends the search; a zero value is treated like a missing
   // one.
   if (*flags == 0) {
      char *list = Config_GetString(nullptr, "%s.%s", "klc", "channelProperties");
      if (list != nullptr) {
         unsigned int index = 0;
         char *entry;
         // The loop does not stop at a match, so when several patterns fit, the last one in the
         // list decides, even if its value is 0.
         while ((entry = StrUtil_GetNextToken(&index, list, ";")) != nullptr) {
            size_t n = strlen(entry);
            // The text before the '*' is compared as a prefix, ignoring case: "foo*" fits
            // "FooBar", and a lone "*" compares zero characters and fits every name.
            if (n > 0 && entry[n - 1] == '*' && strncasecmp(entry, name, n - 1) == 0) {
               *flags = static_cast<uint32_t>(Config_GetLong(
                   0, "%s.%s.%s.%s", "klc", "channelProperties", entry, "debugTraceFlags"));
            }
            // Each token is a separate allocation, freed here apart from the list itself.
            free(entry);
         }
         free(list);
      }
   }
   KLC_DEBUG("debugTraceFlags: %u for channel: %s.\n", *flags, name);
}

// Completes an accept that was paused: it opens the channel and queues the success acknowledgement
// with optional initial data. Queueing happens under the session lock, dispatching after it, and
// an exception becomes a status instead of leaving the interface.
KlcStatus KLCLIB_ResumeChannel(KlcChannelHandle handle, const void *data, uint32_t dataLen)
try {
   // Data and length must agree: a null pointer goes only with length 0, and a non-null pointer
   // only with a nonzero length.
   if (dataLen > kKlcMaxInitialData || (data == nullptr) != (dataLen == 0)) {
      KLC_ERROR("Failed to resume klc channel, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcSession *session = channel->session;
   KlcStatus status = KLC_STATUS_SUCCESS;
   bool dispatch = false;
   {
      KlcSessionLock guard(session);
      const char *instanceName = session->instance->name.c_str();
      // Only a paused accept can be resumed, so a second resume of the same channel fails here
      // because the first one set the state to open.
      if (channel->state != kKlcChannelAcceptPaused) {
         KLC_ERROR("Failed to resume klc channel, invalid channel state, instance: %s, "
                   "sessionId: %d, channel: %s, channelId: %d, state: %s, flags: 0x%x\n",
                   instanceName, session->sessionId, KlcChannelName(channel),
                   static_cast<int>(channel->channelId),
                   KlcDebugChannelStateToString(channel->state), channel->flags);
         status = KLC_STATUS_INVALID_STATE;
      } else if (session->state != kKlcSessionEstablished) {
         KLC_WARN("Failed to resume channel, session is not established, instance: %s, "
                  "sessionId: %d, state: %s, channel: %s, channelId: %d\n",
                  instanceName, session->sessionId, KlcDebugSessionStateToString(session->state),
                  KlcChannelName(channel), static_cast<int>(channel->channelId));
         status = KLC_STATUS_INVALID_STATE;
      } else {
         channel->state = kKlcChannelOpen;
         size_t size = 0;
         uint8_t *ack =
             KlcBuildOpenChanAckOp(channel->channelId, kKlcWireOpenSuccess, data, dataLen, &size);
         // With concurrent transports the acknowledgement is queued on the channel itself;
         // otherwise it goes through the session's control queue. Either call reports whether
         // events need dispatching.
         if (session->negotiated.caps.concurrentTransports) {
            KLC_DEBUG("Queue CHAN_ACK_OP on data channel, channel->name: %s, channelId: %d, "
                      "channel: 0x%p, listener->name: %s, listener: 0x%p, session: 0x%p, "
                      "session->sessionid: %d\n",
                      KlcChannelName(channel), static_cast<int>(channel->channelId),
                      static_cast<void *>(channel), channel->listener->name.c_str(),
                      static_cast<void *>(channel->listener), static_cast<void *>(session),
                      session->sessionId);
            dispatch = KlcQueueInlineCtrlMessage(channel, ack, size);
         } else {
            dispatch = KlcQueueCtrlMessage(session, ack, size, kKlcQueuePlain);
         }
         KLC_DEBUG("Channel resumed, instance: %s, sessionId: %d, channel: %s, channelId: %d\n",
                   instanceName, session->sessionId, KlcChannelName(channel),
                   static_cast<int>(channel->channelId));
      }
   }
   // The guard's scope has ended, so the queues and event callbacks are run without this function
   // holding the session lock.
   if (status == KLC_STATUS_SUCCESS) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
      if (dispatch) {
         KlcDispatchEvents(session->instance);
      }
   }
   // Released last, because the session used above was reached through this channel.
   releaseResolved(channel, __func__);
   return status;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_GetChannelId(KlcChannelHandle handle, uint32_t *channelId)
{
   if (channelId == nullptr) {
      KLC_ERROR("Failed to get klc channel ID, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *channelId = channel->channelId;
   releaseResolved(channel, __func__);
   return KLC_STATUS_SUCCESS;
}

// Supports a size query and a copy. A null buffer only stores the needed size; otherwise length
// gives the capacity on entry and the bytes written, terminator included, on return.
KlcStatus KLCLIB_GetChannelName(KlcChannelHandle handle, char **buffer, uint32_t *length)
{
   if (length == nullptr) {
      KLC_ERROR("%s: Invalid args: nameLen is NULL\n", __func__);
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   const char *name = KlcChannelName(channel);
   // The scan stops at 255 characters, so at most 256 bytes are needed; "audio" needs 6.
   uint32_t need = static_cast<uint32_t>(strnlen(name, 255)) + 1;
   KlcStatus status = KLC_STATUS_SUCCESS;
   if (buffer == nullptr) {
      *length = need;
   } else if (*length < need) {
      // A short buffer fails without changing length, so the caller has to ask for the size with a
      // null buffer.
      KLC_ERROR("Invalid args: nameLen=%d, len=%d \n", static_cast<int>(*length),
                static_cast<int>(need));
      status = KLC_STATUS_INVALID_ARG;
   } else {
      // The terminator is written separately because a name cut at 255 characters has none at that
      // place.
      memcpy(*buffer, name, need - 1);
      (*buffer)[need - 1] = '\0';
      *length = need;
   }
   releaseResolved(channel, __func__);
   return status;
}

// The answer is rebuilt in format 1 from the stored priority and latency, even for a channel whose
// priority was given in format 0.
KlcStatus KLCLIB_GetChannelPriority(KlcChannelHandle handle, uint32_t *priority)
{
   if (priority == nullptr) {
      KLC_ERROR("%s: Invalid args: priority is NULL\n", __func__);
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *priority = KlcEncodeChannelPriority(channel->priority, channel->latencyUs);
   releaseResolved(channel, __func__);
   return KLC_STATUS_SUCCESS;
}

KlcStatus KLCLIB_GetChannelSessionId(KlcChannelHandle handle, int32_t *sessionId)
{
   if (sessionId == nullptr) {
      KLC_ERROR("%s: Invalid args: sessionId is NULL\n", __func__);
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *sessionId = channel->session->sessionId;
   releaseResolved(channel, __func__);
   return KLC_STATUS_SUCCESS;
}

// Replaces the channel's callbacks and their client data; null events clears all callbacks but
// still stores clientData.
KlcStatus KLCLIB_SetChannelEvents(KlcChannelHandle handle, const KlcChannelEvents *events,
                                  void *clientData)
{
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   {
      // Both fields change under one lock, so a reader holding eventsLock cannot pair new
      // callbacks with old client data.
      const std::lock_guard<std::mutex> guard(channel->eventsLock);
      channel->events = events != nullptr ? *events : KlcChannelEvents{};
      channel->clientData = clientData;
   }
   KlcSession *session = channel->session;
   KLC_DEBUG("Channel events set, instance: %s, sessionId: %d, listener: %s, name: %s, "
             "channelId: %d\n",
             session->instance->name.c_str(), session->sessionId,
             channel->listener != nullptr ? channel->listener->name.c_str() : "",
             KlcChannelName(channel), static_cast<int>(channel->channelId));
   releaseResolved(channel, __func__);
   return KLC_STATUS_SUCCESS;
}

// Names the feature a channel belongs to and, if the session collects counters, ties the channel
// to the perf module registered under that name.
KlcStatus KLCLIB_SetFeatureName(void *, KlcChannelHandle handle, const char *featureName)
try {
   if (featureName == nullptr) {
      KLC_ERROR("Feature Name is NULL\n");
      return KLC_STATUS_INVALID_ARG;
   }
   // The scan is bounded at 256, so an overlong name is detected without reading to its end.
   if (Str_Strlen(featureName, 256) > 255) {
      KLC_ERROR("Not setting Feature Name for channel. Feature Name too long\n");
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   KlcSession *session = channel->session;
   uint32_t module = 0;
   bool moduleReady = false;
   if (session->collectsCounters) {
      uint32_t status = KLCLIB_PerfCountersInit(KLC_PERF_OWNER_CHANNEL, handle, featureName,
                                                nullptr, nullptr, &module);
      if (status == kKlcPerfOk) {
         moduleReady = initFeatureCounters(module);
      } else if (status == kKlcPerfAlreadyRegistered) {
         KLC_DEBUG("DB Module already exists for %s feature\n", featureName);
         moduleReady = KLCLIB_PerfCountersGetHandle(featureName, &module) == kKlcPerfOk;
      } else {
         KLC_ERROR("Could not initialize the DB module\n");
      }
   }
   {
      // The perf calls are finished before the lock is taken. The name is stored even when no
      // module is ready; only the module id depends on that.
      KlcSessionLock guard(session);
      channel->featureName = featureName;
      KLC_DEBUG("Setting feature name - %s (channel %s)\n", featureName, KlcChannelName(channel));
      if (moduleReady) {
         channel->featureModule = module;
      }
   }
   releaseResolved(channel, __func__);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}

KlcStatus KLCLIB_GetChannelPerfCounters(KlcChannelHandle handle, KlcChannelPerfCounters *counters)
{
   if (counters == nullptr) {
      KLC_ERROR("%s: Invalid args: perfCounters is NULL\n", __func__);
      return KLC_STATUS_INVALID_ARG;
   }
   KlcChannel *channel = resolveChannel(handle, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *counters = KlcChannelPerfCounters{};
   {
      // Both rates use one time reading, and the queued byte count is taken under the same lock,
      // so the three values describe the same moment.
      KlcSessionLock guard(channel->session);
      auto nowMs = static_cast<uint64_t>(PerfCountersSystemTime());
      counters->queuedBytesRate = KlcPerfGetRateCounter(nowMs, &channel->queuedRate);
      counters->unsentBytes = channel->currentQueuedBytes;
      counters->sentBytesRate = KlcPerfGetRateCounter(nowMs, &channel->sentRate);
   }
   releaseResolved(channel, __func__);
   return KLC_STATUS_SUCCESS;
}
