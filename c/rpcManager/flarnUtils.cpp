// Channel-layer queries and value names.

#include "FlarnUtils.h"

#include "LogDefault.h"
#include "klcNames.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kInfoSession = 3;
constexpr uint32_t kInfoProperty = 4;
constexpr uint32_t kSessionInfoSize = 112;
constexpr uint32_t kMaxArgsSize = 64 * 1024;
constexpr char kArgsKey[] = "mks.znx.plugin.args";

struct Name {
   long value;
   const char *name;
};

template <size_t N> const char *Lookup(const Name (&table)[N], long value, bool numbered)
{
   for (const Name &n : table) {
      if (n.value == value) {
         return n.name;
      }
   }
   return numbered ? UnknownValueText(value) : "Unknown";
}

// GetInfo came with version 1.2 of the table.
bool HasGetInfo(const KlcIntf *table)
{
   return table != nullptr && table->size >= KLC_INTF_SIZE_V1_2 &&
          (table->versionMajor > 1 || (table->versionMajor == 1 && table->versionMinor >= 2)) &&
          table->GetInfo != nullptr;
}

} // namespace

namespace FlarnUtils {

char *GetZnxPluginArgs(const KlcIntf *table)
{
   static const char kFunction[] = "char* FlarnUtils::GetZnxPluginArgs(KlcIntfV14*)";
   if (!HasGetInfo(table)) {
      VM_LOG(kFunction, kLogError, "GetZnxPluginArgs not supported! \n");
      return nullptr;
   }
   uint32_t size = 0;
   KlcStatus status =
       table->GetInfo(kInfoProperty, 0, kArgsKey, sizeof kArgsKey - 1, nullptr, &size);
   if (status != 0) {
      VM_LOG(kFunction, kLogError, "Query mks.znx.plugin.args size failed :%s:\n",
             StatusName(long(status)));
      return nullptr;
   }
   // A size from outside: capped before it sizes a buffer; one more byte keeps the text ended.
   if (size > kMaxArgsSize) {
      VM_LOG(kFunction, kLogError, "Query mks.znx.plugin.args size failed :%s:\n", "too large");
      return nullptr;
   }
   char *buffer = static_cast<char *>(calloc(size_t(size) + 1, 1));
   if (buffer == nullptr) {
      VM_LOG(kFunction, kLogDebug, "Failed to Allocate Memory!");
      return nullptr;
   }
   uint32_t filled = size;
   status = table->GetInfo(kInfoProperty, 0, kArgsKey, sizeof kArgsKey - 1, buffer, &filled);
   if (status != 0) {
      VM_LOG(kFunction, kLogError, "Query mks.znx.plugin.args failed :%s:\n",
             StatusName(long(status)));
      free(buffer);
      return nullptr;
   }
   buffer[size] = '\0';
   VM_LOG(kFunction, kLogDebug, "mks.znx.plugin.args :%s:\n", buffer);
   return buffer;
}

KlcStatus GetKLCConnectState(DWORD sessionId, KlcIntf table, int *state)
{
   static const char kFunction[] =
       "KlcStatus FlarnUtils::GetKLCConnectState(DWORD, KlcIntfV14, int*)";
   if (state == nullptr || !HasGetInfo(&table)) {
      VM_LOG(kFunction, kLogDebug, "Invalid Parameters!");
      return 1;
   }
   unsigned char info[kSessionInfoSize] = {};
   uint32_t size = kSessionInfoSize;
   const KlcStatus status =
       table.GetInfo(kInfoSession, 0, &sessionId, sizeof sessionId, info, &size);
   if (status == 0) {
      uint32_t value = 0;
      memcpy(&value, info + 4, sizeof value);
      *state = int(value);
   } else {
      VM_LOG(kFunction, kLogDebug, "KLC_GetInfo(KlcInfoSessionInfo) Failed! [%d]", int(status));
      *state = 0;
   }
   return status;
}

const char *StatusName(long status)
{
   static const Name kNames[] = {
       {0, "SUCCESS"},       {1, "ERROR"},       {2, "OUT_OF_MEMORY"},  {3, "INVALID_ARGS"},
       {4, "INVALID_STATE"}, {5, "CLOSED"},      {6, "PROTOCOL_ERROR"}, {7, "TRANSPORT_ERROR"},
       {8, "OPEN_REJECTED"}, {9, "OPEN_TIMEOUT"}};
   return Lookup(kNames, status, true);
}

const char *CloseReasonName(long reason)
{
   static const Name kNames[] = {{0, "KlcCloseChannelNormal"},
                                 {1, "KlcCloseChannelError"},
                                 {2, "KlcCloseChannelSessionEnded"},
                                 {3, "KlcCloseChannelRejected"},
                                 {4, "KlcCloseChannelAbort"}};
   return Lookup(kNames, reason, false);
}

const char *SessionStateName(long state)
{
   static const Name kNames[] = {{0, "KlcSessionInit"},        {1, "KlcSessionStarted"},
                                 {2, "KlcSessionEstablished"}, {3, "KlcSessionError"},
                                 {4, "KlcSessionClosing"},     {6, "KlcSessionDisconnected"},
                                 {7, "KlcSessionInactive"}};
   return Lookup(kNames, state, true);
}

const char *ListenerStateName(long state)
{
   static const Name kNames[] = {
       {0, "KlcListenerInit"}, {1, "KlcListenerActive"}, {2, "KlcListenerClosing"}};
   return Lookup(kNames, state, true);
}

const char *ChannelStateName(long state)
{
   static const Name kNames[] = {{0, "KlcChannelInit"},         {1, "KlcChannelOpenFailed"},
                                 {2, "KlcChannelAcceptPaused"}, {3, "KlcChannelOpen"},
                                 {4, "KlcChannelClosing"},      {5, "KlcChannelPeerClosing"},
                                 {6, "KlcChannelPeerClosed"},   {7, "KlcChannelClosed"}};
   return Lookup(kNames, state, true);
}

const char *TrafficClassName(long value)
{
   static const Name kNames[] = {{0x13010004, "REQUEST_RESPONSE"},
                                 {0x1502000c, "REAL_TIME_1"},
                                 {0x15030014, "REAL_TIME_2"},
                                 {0x15050028, "REQUEST_RESPONSE_2"},
                                 {0x1a04003c, "BULK"}};
   return Lookup(kNames, value, true);
}

const char *EndpointRoleName(long bits)
{
   return (bits & 0x1) != 0 ? "client" : (bits & 0x2) != 0 ? "agent" : "unknown";
}

const char *PlacementName(long bits)
{
   return (bits & 0x1) != 0 ? "in-proc" : (bits & 0x2) != 0 ? "out-of-proc" : "unknown";
}

} // namespace FlarnUtils
