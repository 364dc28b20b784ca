/*
 * The Klc channel proxy: channel plug-ins in other local processes ("nodes") serve the remote
 * client's channels as if they ran beside the main instance. The hub (KLCPRXY_*Server,
 * KLCPRXY_*Node) runs in the display-server process and relays every channel over two legs
 * without copying; the forwarder (KLCPRXY_*Client, KLCPRXY_*Hub) runs in each node and gives
 * its plug-ins an interface table whose listeners are mirrored on every connected hub. The two
 * halves talk over an ordinary Klc session on a transport the host supplies. Statuses are Klc
 * statuses (0 success).
 */
#pragma once

#include "klcIntf.h"
#include "klclibSession.h"

VLK_EXTERN_C_BEGIN

typedef struct KlcProxyNodeToken *KlcProxyNodeHandle;
typedef struct KlcProxyHubToken *KlcProxyHubHandle;
typedef struct KlcProxyMsgChannelToken *KlcProxyMsgChannelHandle;

/* The completion entry points the host's node transports report through. */
typedef KlcStatus (*KlcProxySendCompleteFn)(KlcSendBatch *batch, KlcStatus status, void *buf,
                                            uint64_t len);
typedef KlcStatus (*KlcProxyRecvCompleteFn)(KlcRecvCompletionContext *ctx, KlcStatus status,
                                            void *buf, uint64_t len, uint64_t bytesReceived);

/* ---- Hub ---- */

/*
 * Starts the hub. mainTable is the host's interface table for the main instance (a 1.0 table
 * is replaced by the library's own). 1 when already started or uninitialising.
 */
VLK_EXPORT KlcStatus KLCPRXY_InitServer(void *reserved, const KlcIntf *mainTable,
                                        KlcProxySendCompleteFn *sendComplete,
                                        KlcProxyRecvCompleteFn *recvComplete);
/* Tears every node down; always 0. */
VLK_EXPORT KlcStatus KLCPRXY_UninitServer(void);
/*
 * Links node process nodeId, serving main session sessionId, over transport (the agent side of
 * the node's proxy session). *node is null on failure.
 */
VLK_EXPORT KlcStatus KLCPRXY_ConnectNode(uint32_t nodeId, uint32_t sessionId,
                                         const KlcTransportBe *transport, KlcProxyNodeHandle *node);
/* Unlinks and tears the node down; 1 for an unknown (or already disconnected) handle. */
VLK_EXPORT KlcStatus KLCPRXY_DisconnectNode(KlcProxyNodeHandle node);

/* ---- Forwarder ---- */

/* Starts the forwarder and fills table (KLCPRXY_GetIntf). 1 when already started. */
VLK_EXPORT KlcStatus KLCPRXY_InitClient(const KlcIntfVersion *version, KlcIntf *table,
                                        KlcProxySendCompleteFn *sendComplete,
                                        KlcProxyRecvCompleteFn *recvComplete);
/* Disconnects every hub and releases the forwarder's instance; 0. */
VLK_EXPORT KlcStatus KLCPRXY_UninitClient(void);
/* The highest major version of the proxy table (2); 3 for a null pointer. */
VLK_EXPORT KlcStatus KLCPRXY_GetIntfVer(uint32_t *major);
/* The library's table for plug-in id 0 with the listener and channel-opening slots wrapped. */
VLK_EXPORT KlcStatus KLCPRXY_GetIntf(const KlcIntfVersion *version, KlcIntf *table);

/* Called once the control channel to a hub has opened. */
typedef void (*KlcProxyConnectFn)(void *clientData, uint32_t klcSessionId);
/*
 * Connects this process (nodePid, as the hub knows it) to the hub serving Klc session
 * klcSessionId over transport (the client side). serializedId (optional) is kept for
 * KLCPRXY_CompareSerializedToKlcSessionId. 1 when not started.
 */
VLK_EXPORT KlcStatus KLCPRXY_ConnectToHub(uint32_t nodePid, uint32_t hubPlatformSid,
                                          uint32_t klcSessionId, const KlcTransportBe *transport,
                                          const char *serializedId, KlcProxyConnectFn connectCb,
                                          void *connectClientData, KlcProxyHubHandle *hub);
/* 1 for a stale handle or when not started; 0 also when already disconnected. */
VLK_EXPORT KlcStatus KLCPRXY_DisconnectFromHub(KlcProxyHubHandle hub);

/* Table slots of the proxy (also reachable through KLCPRXY_GetIntf). */
VLK_EXPORT KlcStatus KLCPRXY_ActivateListener(KlcListenerHandle listener);
VLK_EXPORT KlcStatus KLCPRXY_CloseListener(KlcListenerHandle listener);
VLK_EXPORT KlcStatus KLCPRXY_OpenChannel(KlcListenerHandle listener, const char *name,
                                         KlcSessionHandle cookie, const KlcChannelEvents *events,
                                         uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                                         const void *initialData, uint32_t initialDataLen,
                                         void *clientData, uint32_t *channelId);
VLK_EXPORT KlcStatus KLCPRXY_AcceptChannel(KlcOpenChan *request, uint32_t flags,
                                           const KlcChannelEvents *events, const void *initialData,
                                           uint32_t initialDataLen, void *clientData,
                                           uint32_t *channelId);
VLK_EXPORT KlcStatus KLCPRXY_RejectChannel(KlcOpenChan *request, uint32_t reason, const void *data,
                                           uint32_t dataLen);
VLK_EXPORT KlcStatus KLCPRXY_SetFeatureName(void *listener, KlcChannelHandle channel,
                                            const char *featureName);
/* Information queries (KLCLIB_GetInfo): types 2, 3, 6 and 8 are answered on the instance of
 * the hub whose Klc session id is the first u32 of input (3 when input is shorter, 4 when no hub
 * has it); the others on the forwarder's instance. */
VLK_EXPORT KlcStatus KLCPRXY_GetInfo(uint32_t type, uint32_t reserved, const void *input,
                                     uint32_t inputLen, void *output, uint32_t *outputLen);
/* A four-callback listener for the hub's session; hub stands for the session-id pointer. */
VLK_EXPORT KlcStatus KLCPRXY_CreateListenerEx(const uint32_t *hub, const char *name,
                                              const KlcListenerEvents *events, void *clientData,
                                              KlcListenerHandle *listener);
/* The platform id of the hub's proxy session; -128 for a stale handle. */
VLK_EXPORT int32_t KLCPRXY_GetPlatformIdFromKlcSessionId(const uint32_t *hub);

/* ---- Message channels between the nodes of one session ---- */

#define KLC_PROXY_MSG_CHANNEL_NAME_BYTES 255u
/* Carried unchanged; names NUL-terminated within their fields. */
typedef struct KlcProxyMsgChannelDesc {
   uint32_t word;
   char channelName[KLC_PROXY_MSG_CHANNEL_NAME_BYTES];
   char featureName[KLC_PROXY_MSG_CHANNEL_NAME_BYTES];
} KlcProxyMsgChannelDesc;

typedef struct KlcProxyMsgChannelEvents {
   void (*reserved)(void); /* kept, never called */
   void (*onRecv)(KlcProxyMsgChannelHandle channel, uint64_t destination, uint64_t sourceId,
                  const void *data, uint32_t len, void *clientData);
   void (*onOpen)(KlcProxyMsgChannelHandle channel, uint32_t status, uint64_t id,
                  void *clientData);
} KlcProxyMsgChannelEvents;

/* The destination that reaches every other channel of the session. */
#define KLC_PROXY_MSG_CHANNEL_BROADCAST ((uint64_t)-1)
/* Size of the record KLCPRXY_GetMsgChannelInfo fills (descriptor at 8, pid at 524, id at 528). */
#define KLC_PROXY_MSG_CHANNEL_INFO_BYTES 536u

/* Asks the hub for a channel; usable once onOpen reports status 0. 3 for a stale hub. */
VLK_EXPORT KlcStatus KLCPRXY_OpenMsgChannel(KlcProxyHubHandle hub,
                                            const KlcProxyMsgChannelEvents *events,
                                            void *clientData, KlcProxyMsgChannelHandle *channel,
                                            KlcProxyMsgChannelDesc desc);
VLK_EXPORT KlcStatus KLCPRXY_CloseMsgChannel(KlcProxyMsgChannelHandle channel);
VLK_EXPORT KlcStatus KLCPRXY_SendMsgChannel(KlcProxyMsgChannelHandle channel,
                                            uint64_t destination, const void *data, uint32_t len);
VLK_EXPORT KlcStatus KLCPRXY_GetMsgChannelInfo(KlcProxyHubHandle hub, uint64_t id, void *info);
VLK_EXPORT int32_t KLCPRXY_CompareSerializedToKlcSessionId(KlcProxyHubHandle hub,
                                                           const char *serializedId);

VLK_EXTERN_C_END
