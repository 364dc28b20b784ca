// Texts of the Klc enumerations.

#include "klcDebug.h"

#include "config.h"
#include "klcLog.h"
#include "klcObject.h"

#include <atomic>
#include <cstddef>

namespace {

struct Named {
   uint32_t value;
   const char *text;
};

template <size_t N>
const char *lookup(const Named (&table)[N], uint32_t value, const char *other = "unknown")
{
   for (const Named &n : table) {
      if (n.value == value) {
         return n.text;
      }
   }
   return other;
}

template <size_t N>
const char *byIndex(const char *const (&table)[N], uint32_t value, const char *other = "unknown")
{
   return value < N ? table[value] : other;
}

constexpr Named kMagics[] = {
    {kKlcMagicInstance, "instance"},
    {kKlcMagicListener, "listener"},
    {kKlcMagicChannel, "channel"},
    {kKlcMagicSession, "session"},
    {kKlcMagicSendCompletionContext, "send completion context"},
    {kKlcMagicOpenChan, "open channel"},
    {kKlcMagicMsg, "message"},
    {kKlcMagicRecvCompletionContext, "receive completion context"},
    {kKlcMagicSendBatch, "sccBatcher"},
    {kKlcMagicMsgChannel, "MsgChannel"},
    {kKlcMagicNode, "node"},
    {kKlcMagicHub, "hub"},
    {kKlcMagicListenNode, "listenNode"},
    {kKlcMagicListenHub, "listenHub"},
    {kKlcMagicChannelNode, "channelNode"},
    {kKlcMagicChannelHub, "channelHub"},
    {kKlcMagicProxyMsgChannel, "ProxyMsgChannel"},
};

constexpr const char *kTags[] = {
    "Diag",
    "Creation",
    "TagGetHandleFromToken",
    "External",
    "Snapshot",
    "FuncOpenChanTimeoutCb",
    "FuncActivateListener",
    "FuncSessionTransportSendComplete",
    "FuncScheduleHeadMsgFromChannel",
    "FuncCleanupMessageTree",
    "FindSessionFromId",
    "FindZombieSessionFromId",
    "FindListenerFromNameAndId",
    "FindChannelFromSession",
    "ChildOpenChan",
    "ChildMsg",
    "ChildListener",
    "ChildChannel",
    "ChildSession",
    "Event",
    "KlcTagEventOnError",
    "EventData",
    "DispatchEvents",
    "DispatchEventsPoll",
    "PurgeEvents",
    "SendCompletionContext",
    "OpenChanTimeout",
    "AsyncRead",
    "AsyncReRead",
    "PerfPoll",
    "FuncCloseChannelInt",
    "DispatchSendQueuesPeriodicPoll",
    "RttPoll",
    "SendMsg",
    "DeferredDispatchSendQueues",
    "DispatchSendPoll",
    "DispatchEventPoll",
    "Destroy",
    "MainInstance",
    "KlcTagBandwidthStatsLoggingPoll",
    "SendQueue",
    "SendTree",
    "MptMsg",
    "ProbePoll",
    "FuncSessionTransportCancelIo",
    "CancelRecvBuffer",
    "AsockBackend",
    "CtrlKeepAlive",
    "AsockBeErrorHandler",
    "AsockBeRecvComplete",
    "SessionOnCloseEvent",
    "CloseSessionChannelCleanup",
    "PurgeMptSendQueue",
    "PurgeSendQueue",
    "KlcTagPurgeChannelSendQueues",
    "AsockBeGeneric",
    "AsockBeSnapshot",
    "AsockBeKeepaliveTimerCb",
    "AsockBeSessionParent",
    "AsockBeAsockApi",
    "AsockBeInAsockCb",
    "FuncSend",
    "ReleaseMsg",
    "TransportSwitchPollCb",
    "DeferredAcksPollCb",
    "GetNwStats",
    "SessionCleanupTasks",
    "SessionCloseNCDeclinedChannels",
    "SessionSendMPTAcks",
    "SessionCloseSeq",
};
static_assert(VLK_ARRAYSIZE(kTags) == 70, "tags 0-69 are named; 70 and 71 are not");

constexpr Named kSessionStates[] = {{0, "init"},    {1, "started"}, {2, "established"},
                                    {3, "error"},   {4, "closing"}, {5, "closed"},
                                    {7, "inactive"}};
constexpr const char *kSessionCloseReasons[] = {"KlcSessionCloseInvalid", "KlcSessionCloseNormal",
                                                "KlcSessionCloseNetworkDisconnect",
                                                "KlcSessionClosePeerRejected"};
constexpr const char *kListenerStates[] = {"init", "active", "closing"};
constexpr Named kEvents[] = {
    {1, "KlcEvListenerOnConnect"},    {2, "KlcEvListenerOnPeerOpen"},
    {4, "KlcEvListenerOnClose"},      {8, "KlcEvChannelOnOpen"},
    {16, "KlcEvChannelOnClose"},      {64, "KlcEvChannelOnSendComplete"},
    {128, "KlcEvChannelOnDelivered"}, {256, "KlcEvChannelOnRecv"},
    {512, "KlcEvSessionOnError"},     {1024, "KlcEvListenerOnDisconnect"},
    {4096, "KlcEvChannelOnPause"},    {8192, "KlcEvChannelOnResume"},
};
constexpr const char *kChannelStates[] = {"init",    "open failed",  "accept paused", "open",
                                          "closing", "peer closing", "peer closed",   "closed"};
constexpr const char *kChannelCloseReasons[] = {"normal", "error", "session ended", "rejected"};
constexpr const char *kOpenStatuses[] = {"success", "rejected", "timed out", "closed"};
constexpr const char *kDispatchSendTriggers[] = {"poll callback", "poll thread",   "deferred",
                                                 "on ctrl",       "tp send compl", "tp recv compl",
                                                 "channel send"};
constexpr const char *kChannelCloseTriggers[] = {
    "op close",        "op close ack", "session close", "pending open", "destroy send compl ctx",
    "purge send tree", "abort"};
constexpr const char *kDispatchSendPollCmds[] = {"restart", "stop", "no work", "dispatch"};
constexpr Named kQueryReasons[] = {
    {1, "GetSessionInfo"}, {2, "GetChannelInfo"}, {3, "QueueMessage"}, {4, "DoDispatchSendQueues"}};
constexpr const char *kPinTransports[] = {"Default/Active", "TCP", "TOLM"};
constexpr const char *kNetworkQualities[] = {"NONE", "GOOD", "OK", "POOR"};
constexpr const char *kNetworkTransports[] = {"NONE", "TCP", "TOLM"};

std::atomic<int32_t> gDebugLevel{-1};

} // namespace

const char *KlcDebugMagicToString(uint32_t magic)
{
   return lookup(kMagics, magic);
}

const char *KlcDebugTagToString(uint32_t tag)
{
   return byIndex(kTags, tag);
}

const char *KlcDebugSessionStateToString(uint32_t state)
{
   return lookup(kSessionStates, state);
}

const char *KlcDebugSessionCloseReasonToString(uint32_t reason)
{
   return byIndex(kSessionCloseReasons, reason, "Unknown");
}

const char *KlcDebugListenerStateToString(uint32_t state)
{
   return byIndex(kListenerStates, state);
}

const char *KlcDebugEventToString(uint32_t event)
{
   return lookup(kEvents, event);
}

const char *KlcDebugChannelStateToString(uint32_t state)
{
   return byIndex(kChannelStates, state);
}

const char *KlcDebugChannelCloseReasonToString(uint32_t reason)
{
   return byIndex(kChannelCloseReasons, reason);
}

const char *KlcDebugOpenStatusToString(uint32_t status)
{
   return byIndex(kOpenStatuses, status);
}

const char *KlcDebugDispatchSendTriggerToString(uint32_t trigger)
{
   return byIndex(kDispatchSendTriggers, trigger);
}

const char *KlcDebugQueueOnChannelCloseTrigger(uint32_t trigger)
{
   return byIndex(kChannelCloseTriggers, trigger);
}

const char *KlcDebugDispatchSendPollCmdToString(uint32_t cmd)
{
   return byIndex(kDispatchSendPollCmds, cmd);
}

const char *KlcXBeGetNwStatsQueryReasonToString(uint32_t reason)
{
   return lookup(kQueryReasons, reason, "ReasonDefault");
}

const char *KlcDebugPinToTransportTypeToStr(uint32_t type)
{
   return byIndex(kPinTransports, type, "Unknown");
}

const char *KlcDebugDumpNetworkQualityStateToString(uint32_t state)
{
   return byIndex(kNetworkQualities, state, "UNKNOWN");
}

const char *KlcDebugDumpNetworkTransportTypeToString(uint32_t type)
{
   return byIndex(kNetworkTransports, type, "UNKNOWN");
}

void KlcDebugInit()
{
   if (gDebugLevel.load() == -1) {
      gDebugLevel = Config_GetLong(0, "%s.%s", "klc", "debugLogLevel");
   }
}

int32_t KlcDebugLevel()
{
   int32_t level = gDebugLevel.load();
   return level < 0 ? 0 : level;
}

bool KlcDebugDumpActive(int32_t dumpLevel)
{
   return KlcDebugLevel() >= dumpLevel && KlcLogActive(kKlcLogDebug);
}
