/*
 * The process-wide user mode of the Flarn client side and the connection types it implies.
 */

#include "flarnConnection.h"

#include "log.h"
#include "str.h"

#include <strings.h>

namespace {

// Keeps the process-wide user mode and derives from it whether broker, websocket and data
// connections use TCP, UDP or both. FlarnConnection_InitConnectionTypes turns a mode name into an
// index, FlarnConnection_SetUserMode copies that row of the table into the globals, and the
// getters and UDP checks read them. The globals have no lock, so the mode has to be set before
// other threads start reading it.
struct UserModeRow {
   const char *name;
   FlarnConnectionType broker;
   FlarnConnectionType websocket;
   FlarnConnectionType data;
};

/* Indexed by the user mode. */
constexpr UserModeRow kUserModes[] = {
    {"Mixed-mode", CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_MIXED_MODE},
    {"TCP-only", CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_TCP_ONLY, CONNECTION_TYPE_TCP_ONLY},
    {"UDP-only", CONNECTION_TYPE_UDP_ONLY, CONNECTION_TYPE_UDP_ONLY, CONNECTION_TYPE_UDP_ONLY},
    {"Legacy", CONNECTION_TYPE_LEGACY, CONNECTION_TYPE_LEGACY, CONNECTION_TYPE_LEGACY},
};

// Indexed by the numeric value of FlarnConnectionType, so the order has to follow that
// enumeration.
constexpr const char *kTypeNames[] = {"CONNECTION_TYPE_TCP_ONLY", "CONNECTION_TYPE_UDP_ONLY",
                                      "CONNECTION_TYPE_MIXED_MODE", "CONNECTION_TYPE_LEGACY"};

/* Set once before any connection is made, read afterwards (see the header). */
int32_t gUserMode = FLARN_USER_MODE_MIXED;
// These initial values equal the Mixed-mode row. They have to, because setting the initial mode
// again returns early and copies nothing.
FlarnConnectionType gBrokerType = CONNECTION_TYPE_TCP_ONLY;
FlarnConnectionType gWebsocketType = CONNECTION_TYPE_TCP_ONLY;
FlarnConnectionType gDataType = CONNECTION_TYPE_MIXED_MODE;

} // namespace

// The row index is the mode, and the case of the name does not matter: "tcp-only" finds row 1. A
// null or unknown name falls back to mixed mode.
int32_t FlarnConnection_GetUserModeType(const char *userModeName)
{
   if (userModeName == nullptr) {
      return FLARN_USER_MODE_MIXED;
   }
   for (size_t i = 0; i < VLK_ARRAYSIZE(kUserModes); i++) {
      if (strcasecmp(userModeName, kUserModes[i].name) == 0) {
         return static_cast<int32_t>(i);
      }
   }
   return FLARN_USER_MODE_MIXED;
}

const char *FlarnConnectionGetConnectionUserModeStr(int32_t userMode)
{
   // The sign is tested before the cast, since a negative mode would turn into a huge index.
   if (userMode < 0 || static_cast<size_t>(userMode) >= VLK_ARRAYSIZE(kUserModes)) {
      return nullptr;
   }
   return kUserModes[userMode].name;
}

const char *FlarnConnectionGetConnectionTypeStr(FlarnConnectionType type)
{
   auto index = static_cast<size_t>(type);
   return index < VLK_ARRAYSIZE(kTypeNames) ? kTypeNames[index] : "unknown";
}

void FlarnConnection_SetUserMode(int32_t userMode)
{
   if (userMode == gUserMode) {
      return;
   }
   gUserMode = userMode;
   // A mode outside the table is still stored, but the three connection types keep their previous
   // values.
   if (userMode >= 0 && static_cast<size_t>(userMode) < VLK_ARRAYSIZE(kUserModes)) {
      gBrokerType = kUserModes[userMode].broker;
      gWebsocketType = kUserModes[userMode].websocket;
      gDataType = kUserModes[userMode].data;
   }
}

void FlarnConnection_InitConnectionTypes(const char *userModeName)
{
   // A missing name selects legacy mode here, while a name that is present but unknown ends up as
   // mixed mode.
   FlarnConnection_SetUserMode(userModeName == nullptr
                                   ? FLARN_USER_MODE_LEGACY
                                   : FlarnConnection_GetUserModeType(userModeName));
   Log("Flarn-Connection: Connection types: Broker=%s Websocket=%s Data=%s\n",
       FlarnConnectionGetConnectionTypeStr(gBrokerType),
       FlarnConnectionGetConnectionTypeStr(gWebsocketType),
       FlarnConnectionGetConnectionTypeStr(gDataType));
}

int32_t FlarnConnection_GetUserMode(void)
{
   return gUserMode;
}

FlarnConnectionType FlarnConnection_GetBrokerType(void)
{
   return gBrokerType;
}

FlarnConnectionType FlarnConnection_GetWebsocketType(void)
{
   return gWebsocketType;
}

FlarnConnectionType FlarnConnection_GetDataType(void)
{
   return gDataType;
}

// Mixed mode counts as UDP-capable; TCP-only and legacy do not.
bool FlarnConnection_IsUDPEnabled(FlarnConnectionType type)
{
   return type == CONNECTION_TYPE_UDP_ONLY || type == CONNECTION_TYPE_MIXED_MODE;
}

bool FlarnConnection_IsUDPEnabledBroker(void)
{
   return FlarnConnection_IsUDPEnabled(gBrokerType);
}

bool FlarnConnection_IsUDPEnabledWebsocket(void)
{
   return FlarnConnection_IsUDPEnabled(gWebsocketType);
}

bool FlarnConnection_IsUDPEnabledData(void)
{
   return FlarnConnection_IsUDPEnabled(gDataType);
}

char *FlarnConnection_GetUDPProxyURL(const char *path, bool secure, const char *host, uint32_t port)
{
   return Str_SafeAsprintf(
       nullptr, "%s://%s:%u%s", secure ? "wss" : "ws", host != nullptr ? host : "localhost",
       static_cast<unsigned>(static_cast<uint16_t>(port)), path != nullptr ? path : "");
}
