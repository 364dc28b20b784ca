/*
 * The Klc channel layer: named, prioritised channels multiplexed over the transports of a
 * session, reached through opaque handles (tokens). Every call resolves its handles first and
 * answers a Klc status; callbacks run on the layer's dispatch threads, on the host's poll loop or
 * inline, never with a channel-layer lock held, and receive handles, never object pointers.
 *
 * Status codes: see KLC_STATUS_*. Objects are reference counted: a handle stays valid while its
 * object lives; KLCLIB_AddRef* / KLCLIB_Release* pairs keep it alive for the caller.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef uint32_t KlcStatus;

#define KLC_STATUS_SUCCESS 0u
#define KLC_STATUS_FAILURE 1u /* a handle that does not resolve, or a failed system call */
#define KLC_STATUS_INVALID_ARG 3u
#define KLC_STATUS_INVALID_STATE 4u
#define KLC_STATUS_CLOSED 5u
#define KLC_STATUS_PROTOCOL_ERROR 6u /* protocol or internal error */
#define KLC_STATUS_TRANSPORT_ERROR 7u
#define KLC_STATUS_REJECTED 8u /* rejected or not supported */
#define KLC_STATUS_TIMED_OUT 9u
#define KLC_STATUS_NO_COMMON_VERSION 10u
#define KLC_STATUS_NO_ID_LEFT 11u
#define KLC_STATUS_BUFFER_TOO_SMALL 12u
#define KLC_STATUS_NOT_FOUND 13u
#define KLC_STATUS_CANCELLED 14u

/* Opaque tokens; never 0 for a live object. */
typedef struct KlcInstanceToken *KlcInstanceHandle;
typedef struct KlcListenerToken *KlcListenerHandle;
typedef struct KlcSessionToken *KlcSessionHandle;
typedef struct KlcChannelToken *KlcChannelHandle;
/* A peer's channel request as onPeerOpen hands it over (an object, not a token). */
typedef struct KlcOpenChan KlcOpenChan;

/* Instance flags of KLCLIB_Init. */
#define KLC_INSTANCE_FLAG_MAIN 0x1u             /* one per process: tokens, loader, counters */
#define KLC_INSTANCE_FLAG_DEFER_EVENTS 0x2u     /* host events through instanceBe.pollCallback */
#define KLC_INSTANCE_FLAG_DEFER_SENDS 0x4u      /* sends dispatched through the host poll */
#define KLC_INSTANCE_FLAG_LOAD_EXTENSIONS 0x8u  /* run the plug-in loader (main only) */
#define KLC_INSTANCE_FLAG_PERF_COUNTERS 0x10u   /* collect performance counters (with MAIN) */
#define KLC_INSTANCE_FLAG_PROXY_FORWARDER 0x20u /* channel names carry the proxy marker */
#define KLC_INSTANCE_FLAG_EVENT_THREAD 0x40u    /* host events on the instance's thread */
#define KLC_INSTANCE_FLAG_CLIENT_ROLE 0x80u     /* client role, no channel-name validation */
#define KLC_INSTANCE_FLAG_SEND_THREAD 0x100u    /* sends on the session's own thread */

/* The host's poll loop. pollCallback schedules cb(clientData) after delayUs (0: the next turn)
 * and answers 0 on success; pollRemove answers 0 when it removed a matching registration. */
typedef void (*KlcPollFn)(void *clientData);
#define KLC_POLL_FLAG_PERIODIC 0x1u
typedef struct KlcInstanceBe {
   uint32_t (*pollCallback)(KlcPollFn cb, void *clientData, uint32_t flags, uint64_t delayUs);
   uint32_t (*pollRemove)(KlcPollFn cb, void *clientData, uint32_t flags);
} KlcInstanceBe;

typedef struct KlcInstanceEvents {
   void (*onDestroy)(KlcInstanceHandle instance, void *clientData);
} KlcInstanceEvents;

/* Listener callbacks; onClose and one of onConnect and onPeerOpen are required. */
typedef struct KlcListenerEvents {
   void (*onConnect)(const char *listenerName, KlcListenerHandle listener, KlcSessionHandle session,
                     uint32_t connectionCaps, uint32_t sessionId, void *clientData);
   void (*onPeerOpen)(const char *channelName, KlcListenerHandle listener, KlcOpenChan *request,
                      uint32_t connectionCaps, uint32_t sessionId, const void *initialData,
                      uint32_t initialDataLen, void *clientData);
   void (*onClose)(KlcListenerHandle listener, void *clientData);
   void (*onDisconnect)(KlcListenerHandle listener, uint32_t sessionId, void *clientData);
} KlcListenerEvents;

/* The three-callback table of interface versions 1.0 and 1.1. */
typedef struct KlcListenerEventsV11 {
   void (*onConnect)(const char *listenerName, KlcListenerHandle listener, KlcSessionHandle session,
                     uint32_t connectionCaps, uint32_t sessionId, void *clientData);
   void (*onPeerOpen)(const char *channelName, KlcListenerHandle listener, KlcOpenChan *request,
                      uint32_t connectionCaps, uint32_t sessionId, const void *initialData,
                      uint32_t initialDataLen, void *clientData);
   void (*onClose)(KlcListenerHandle listener, void *clientData);
} KlcListenerEventsV11;

/* Channel callbacks, each optional. onOpen's klcStatus: 0 success, 8 rejected, 9 timed out,
 * 5 closed, 1 session closed before the answer. onClose's reason: 0 normal, 1 error, 2 session
 * ended, 3 rejected, 4 abort. */
typedef struct KlcChannelEvents {
   void (*onOpen)(KlcChannelHandle channel, uint32_t openStatus, uint32_t klcStatus,
                  const void *initialData, uint32_t initialDataLen, void *clientData);
   void (*onClose)(KlcChannelHandle channel, uint32_t reason, void *clientData);
   void (*onSendComplete)(KlcChannelHandle channel, uint32_t status, void *buf, uint32_t len,
                          void *clientData, void *msgClientData, uint32_t msgId);
   void (*onDelivered)(KlcChannelHandle channel, void *clientData); /* never called */
   void (*onRecv)(KlcChannelHandle channel, uint32_t reserved, void *data, uint32_t len,
                  void *clientData);
   void (*onPause)(KlcChannelHandle channel, void *clientData);
   void (*onResume)(KlcChannelHandle channel, void *clientData);
} KlcChannelEvents;

/* Session callbacks, each optional; onEstablished and onDestroy are called directly. */
typedef struct KlcSessionEvents {
   void (*onEstablished)(KlcSessionHandle session, void *clientData);
   void (*onError)(KlcSessionHandle session, uint32_t status, void *clientData);
   void (*onDestroy)(KlcSessionHandle session, void *clientData);
   void (*onClose)(KlcSessionHandle session, uint32_t reason, void *clientData);
} KlcSessionEvents;

/* ---- Instances ---- */

/*
 * Creates an instance (out: its handle). A main instance (flag 0x1) is shared: a later main
 * KLCLIB_Init returns the same handle and raises its init count. 3 for a missing name or out
 * pointer, or an invalid flag combination (0x2 with 0x40, 0x4 with 0x100, 0x40 without 0x1);
 * unknown flag bits are ignored. 4 when the main instance is being torn down.
 */
VLK_EXPORT KlcStatus KLCLIB_Init(uint32_t flags, void *clientData, const char *name,
                                 const KlcInstanceBe *instanceBe, const KlcInstanceEvents *events,
                                 KlcInstanceHandle *instance);
/* Releases one KLCLIB_Init; the last one of a main instance tears it down. 1: bad handle. */
VLK_EXPORT KlcStatus KLCLIB_Uninit(KlcInstanceHandle instance);
/* Caller references; each KLCLIB_Release* balances one earlier KLCLIB_AddRef* (1 otherwise). */
VLK_EXPORT KlcStatus KLCLIB_AddRefInstance(KlcInstanceHandle instance);
VLK_EXPORT KlcStatus KLCLIB_ReleaseInstance(KlcInstanceHandle instance);

/* ---- Listeners ---- */

/*
 * A listener for channel names matching name (a trailing '*' makes it a prefix; case ignored)
 * on sessionId, or a group of sessions for a negative id: bit 0 of its negation any session,
 * bit 1 this process's session, bit 2 shadow sessions included. It receives nothing until
 * activated. 3: bad arguments, a name of 0 or above 255 bytes, or a duplicate.
 */
VLK_EXPORT KlcStatus KLCLIB_CreateListenerInstance(KlcInstanceHandle instance, uint32_t pluginId,
                                                   int32_t sessionId, const char *name,
                                                   const KlcListenerEvents *events,
                                                   void *clientData, KlcListenerHandle *listener);
/* KLCLIB_CreateListenerInstance on the main instance (4 without one). */
VLK_EXPORT KlcStatus KLCLIB_CreateListener(uint32_t pluginId, int32_t sessionId, const char *name,
                                           const KlcListenerEvents *events, void *clientData,
                                           KlcListenerHandle *listener);
VLK_EXPORT KlcStatus KLCLIB_CreateListenerV11(uint32_t pluginId, int32_t sessionId,
                                              const char *name, const KlcListenerEventsV11 *events,
                                              void *clientData, KlcListenerHandle *listener);
/* As KLCLIB_CreateListener for the positive Klc session id at *klcSessionId. */
VLK_EXPORT KlcStatus KLCLIB_CreateListenerEx(uint32_t pluginId, const uint32_t *klcSessionId,
                                             const char *name, const KlcListenerEvents *events,
                                             void *clientData, KlcListenerHandle *listener);
/* Starts delivery: onConnect for established sessions, onPeerOpen for cached requests. */
VLK_EXPORT KlcStatus KLCLIB_ActivateListener(KlcListenerHandle listener);
/* Stops the listener; onClose follows (queued onConnect events are dropped). 4 when closing. */
VLK_EXPORT KlcStatus KLCLIB_CloseListener(KlcListenerHandle listener);
VLK_EXPORT KlcStatus KLCLIB_AddRefListener(KlcListenerHandle listener);
VLK_EXPORT KlcStatus KLCLIB_ReleaseListener(KlcListenerHandle listener);
VLK_EXPORT KlcStatus KLCLIB_GetListenerSessionId(KlcListenerHandle listener, int32_t *sessionId);
/* The main instance's first open listener of that name whose id relates to sessionId, with a
 * caller reference; 13 when there is none. */
VLK_EXPORT KlcStatus KLCLIB_GetListenerHandle(int32_t sessionId, const char *name,
                                              KlcListenerHandle *listener);
/* The current process's session id: its process group id truncated to 16 bits. */
VLK_EXPORT KlcStatus KLCLIB_GetCurrentProcessSessionId(uint32_t *sessionId);

/* ---- Channels ---- */

/* Channel flags of KLCLIB_OpenChannel and KLCLIB_AcceptChannel (bits 0x7f must be clear). */
#define KLC_CHANNEL_FLAG_SESSION_ID 0x80u     /* open: the session argument is a session id */
#define KLC_CHANNEL_FLAG_ACCEPT_PAUSED 0x100u /* accept: answer only at KLCLIB_ResumeChannel */
#define KLC_CHANNEL_FLAG_CALLER_BUFFER 0x200u /* receive into KLCLIB_RecvBuffer buffers */
#define KLC_CHANNEL_FLAG_DECLINE_NC 0x800u    /* do not wait for lost transports */
#define KLC_CHANNEL_FLAG_RAW 0x1000u          /* a socket of its own */

/* Priority words: format 1 is latency ms << 24 | traffic type << 16 | priority | 0x10000000;
 * format 0 is the priority alone (1 to 65535, latency 15 ms). */

VLK_EXPORT KlcStatus KLCLIB_OpenChannel(KlcListenerHandle listener, const char *name,
                                        KlcSessionHandle session, const KlcChannelEvents *events,
                                        uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                                        const void *initialData, uint32_t initialDataLen,
                                        void *clientData, uint32_t *channelId);
VLK_EXPORT KlcStatus KLCLIB_OpenChannelV12(KlcListenerHandle listener, const char *name,
                                           KlcSessionHandle session, const KlcChannelEvents *events,
                                           uint32_t priority, uint32_t timeoutMs, uint32_t flags,
                                           const void *initialData, uint32_t initialDataLen,
                                           void *clientData, uint32_t *channelId);
VLK_EXPORT KlcStatus KLCLIB_AcceptChannel(KlcOpenChan *request, uint32_t flags,
                                          const KlcChannelEvents *events, const void *initialData,
                                          uint32_t initialDataLen, void *clientData,
                                          uint32_t *channelId);
VLK_EXPORT KlcStatus KLCLIB_RejectChannel(KlcOpenChan *request, uint32_t reserved, const void *data,
                                          uint32_t dataLen);
VLK_EXPORT KlcStatus KLCLIB_ResumeChannel(KlcChannelHandle channel, const void *data,
                                          uint32_t dataLen);
VLK_EXPORT KlcStatus KLCLIB_CloseChannel(KlcChannelHandle channel, uint32_t reason);
VLK_EXPORT KlcStatus KLCLIB_AddRefChannel(KlcChannelHandle channel);
VLK_EXPORT KlcStatus KLCLIB_ReleaseChannel(KlcChannelHandle channel);
VLK_EXPORT KlcStatus KLCLIB_GetChannelId(KlcChannelHandle channel, uint32_t *channelId);
VLK_EXPORT KlcStatus KLCLIB_GetChannelName(KlcChannelHandle channel, char **buffer,
                                           uint32_t *length);
VLK_EXPORT KlcStatus KLCLIB_GetChannelSessionId(KlcChannelHandle channel, int32_t *sessionId);
VLK_EXPORT KlcStatus KLCLIB_GetChannelPriority(KlcChannelHandle channel, uint32_t *priority);
VLK_EXPORT KlcStatus KLCLIB_Send(KlcChannelHandle channel, uint32_t reserved1, uint32_t reserved2,
                                 const void *buf, uint32_t len, void *msgClientData,
                                 uint32_t *msgId);
VLK_EXPORT KlcStatus KLCLIB_RecvComplete(KlcChannelHandle channel, void *buf);
VLK_EXPORT KlcStatus KLCLIB_RecvBuffer(KlcChannelHandle channel, void *buf, uint32_t len,
                                       uint32_t minLen);
VLK_EXPORT KlcStatus KLCLIB_CancelRecvBuffer(KlcChannelHandle channel);
/* Names the feature a channel serves: with counters, a module of that name gets the channel's
 * traffic counters. 3 for a missing name or one above 255 characters. */
VLK_EXPORT KlcStatus KLCLIB_SetFeatureName(void *reserved, KlcChannelHandle channel,
                                           const char *featureName);
/* Replaces the channel's callbacks and client data (before traffic starts). */
VLK_EXPORT KlcStatus KLCLIB_SetChannelEvents(KlcChannelHandle channel,
                                             const KlcChannelEvents *events, void *clientData);
/* The traffic counters of a channel: eleven 8-byte fields, three of them in use. */
typedef struct KlcChannelPerfCounters {
   double queuedBytesRate;  /* bytes queued per second */
   uint64_t unsentBytes;    /* queued, not yet sent */
   double sentBytesRate;    /* bytes sent per second */
   uint64_t reserved[8];
} KlcChannelPerfCounters;
VLK_EXPORT KlcStatus KLCLIB_GetChannelPerfCounters(KlcChannelHandle channel,
                                                   KlcChannelPerfCounters *counters);
VLK_EXPORT KlcStatus KLCLIB_AddRefSession(KlcSessionHandle session);
VLK_EXPORT KlcStatus KLCLIB_GetConnectSessionId(KlcSessionHandle session, uint32_t *sessionId);
VLK_EXPORT KlcStatus KLCLIB_GetInfo(uint32_t type, uint32_t reserved, const void *input,
                                    uint32_t inputLen, void *output, uint32_t *outputLen);
/* The low 16 bits of the platform id of the main instance's session *klcSessionId, or -128. */
VLK_EXPORT int32_t KLCLIB_GetPlatformIdFromKlcSessionId(const uint32_t *klcSessionId);

/* Message channels are reached through the channel proxy; these entries answer 1 (and 0). */
VLK_EXPORT KlcStatus KLCLIB_OpenMsgChannel(KlcSessionHandle session, const char *name,
                                           void *clientData, void **msgChannel);
VLK_EXPORT KlcStatus KLCLIB_CloseMsgChannel(void *msgChannel);
VLK_EXPORT KlcStatus KLCLIB_SendMsgChannel(void *msgChannel, const void *buf, uint32_t len);
VLK_EXPORT KlcStatus KLCLIB_GetMsgChannelInfo(void *msgChannel, void *info, uint32_t *infoLen);
VLK_EXPORT int32_t KLCLIB_CompareSerializedIdToKlcSessionId(const void *serializedId,
                                                            uint32_t serializedIdLen,
                                                            const uint32_t *klcSessionId);

/* ---- Diagnostics and policy ---- */

/* Whether the layer's log level (1 fatal .. 8 all) is at least level. */
VLK_EXPORT bool KLCLIB_IsLogLevelActive(uint32_t level);
/* Sets the log level by name ("fatal" .. "all", a case-insensitive prefix), or resets it to the
 * configured one when name is null; false for an unknown name. The session id is not used. */
VLK_EXPORT bool KLCLIB_SetLogLevel(int32_t sessionId, const char *name);
VLK_EXPORT bool KLCLIB_SetMemLogLevel(int32_t sessionId, const char *name);
/* Hands a peer allow list to the channel validation (inert here); 0. */
VLK_EXPORT KlcStatus KLCLIB_UpdatePeerAllowList(const char *allowList);

VLK_EXTERN_C_END
