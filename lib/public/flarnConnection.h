/*
 * Flarn connection types: the process-wide user mode of the Flarn client side and the transport
 * type it gives each of a client's three connections (broker, WebSocket primary, data). Set once
 * by the program hosting the client side, before connections are made, and only read afterwards;
 * no lock guards it.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* User modes; the names ("Mixed-mode", "TCP-only", "UDP-only", "Legacy") match ignoring case. */
typedef enum FlarnConnectionUserMode {
   FLARN_USER_MODE_MIXED = 0,
   FLARN_USER_MODE_TCP_ONLY = 1,
   FLARN_USER_MODE_UDP_ONLY = 2,
   FLARN_USER_MODE_LEGACY = 3,
} FlarnConnectionUserMode;

typedef enum FlarnConnectionType {
   CONNECTION_TYPE_TCP_ONLY = 0,
   CONNECTION_TYPE_UDP_ONLY = 1,
   CONNECTION_TYPE_MIXED_MODE = 2,
   CONNECTION_TYPE_LEGACY = 3,
} FlarnConnectionType;

/*
 * Selects the user mode named (null: Legacy; a name that is none of the four: Mixed-mode) and logs
 * the three connection types.
 */
VLK_EXPORT void FlarnConnection_InitConnectionTypes(const char *userModeName);

/*
 * Records the user mode; for 0..3 the three connection types follow it, other values change the
 * mode only. Setting the current mode again changes nothing.
 */
VLK_EXPORT void FlarnConnection_SetUserMode(int32_t userMode);

VLK_EXPORT int32_t FlarnConnection_GetUserMode(void);
VLK_EXPORT FlarnConnectionType FlarnConnection_GetBrokerType(void);
VLK_EXPORT FlarnConnectionType FlarnConnection_GetWebsocketType(void);
VLK_EXPORT FlarnConnectionType FlarnConnection_GetDataType(void);

/* The user mode of a name ignoring case; 0 (Mixed-mode) for null or an unknown name. */
VLK_EXPORT int32_t FlarnConnection_GetUserModeType(const char *userModeName);

/* The name of a user mode 0..3; null for any other value. */
VLK_EXPORT const char *FlarnConnectionGetConnectionUserModeStr(int32_t userMode);

/* The name of a connection type ("CONNECTION_TYPE_TCP_ONLY" ...); "unknown" for other values. */
VLK_EXPORT const char *FlarnConnectionGetConnectionTypeStr(FlarnConnectionType type);

/* True for UDP_ONLY and MIXED_MODE. */
VLK_EXPORT bool FlarnConnection_IsUDPEnabled(FlarnConnectionType type);
VLK_EXPORT bool FlarnConnection_IsUDPEnabledBroker(void);
VLK_EXPORT bool FlarnConnection_IsUDPEnabledWebsocket(void);
VLK_EXPORT bool FlarnConnection_IsUDPEnabledData(void);

/*
 * "wss://" (secure) or "ws://", the host ("localhost" when null), ":", the port as 16 bits and the
 * path: a newly allocated text that the caller frees.
 */
VLK_EXPORT char *FlarnConnection_GetUDPProxyURL(const char *path, bool secure, const char *host,
                                                uint32_t port);

VLK_EXTERN_C_END
