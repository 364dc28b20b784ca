/*
 * The binary interface of the channel plug-in service library ("libwlibznxservice.so", outside
 * the system) as the RPC manager uses it: the query-interface record, the interface identifiers,
 * the notification sinks the manager hands to the service, the variant and blob records of RPC
 * messages, and the entry points the library exports. Every table the service fills is an array
 * of 8-byte words; slot n is the word at index n and slot 0 is never called. Every callback gets
 * the registry handle of a manager, an instance or a message channel as its user context.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *ZnxServerID;
typedef void *ZnxMsgChannelID;
typedef int32_t ZNXService_SessionType;

/* 00 a6 00 a5, the table number as a little-endian u16, e2 81 88 c1 29 a7 d3 a9 3a 62. */
typedef struct ZnxInterfaceId {
   uint8_t bytes[16];
} ZnxInterfaceId;

typedef struct ZNX_SERVICE_QUERY_INTERFACE {
   uint64_t reserved;
   /* Fills table for id; false when the service has no such table. */
   bool (*QueryInterface)(const ZnxInterfaceId *id, void *table);
} ZNX_SERVICE_QUERY_INTERFACE;

/* Connection and channel states; 2 is connected. */
enum {
   ZNX_STATE_UNINITIALIZED = -1,
   ZNX_STATE_DISCONNECTED = 0,
   ZNX_STATE_PENDING = 1,
   ZNX_STATE_CONNECTED = 2,
};

/* Channel object states. */
enum {
   ZNX_OBJECT_UNINITIALIZED = -1,
   ZNX_OBJECT_DISCONNECTED = 0,
   ZNX_OBJECT_PENDING = 1,
   ZNX_OBJECT_CONNECTED = 2,
   ZNX_OBJECT_SIDE_CHANNEL_PENDING = 3,
   ZNX_OBJECT_SIDE_CHANNEL_CONNECTED = 4,
   ZNX_OBJECT_PENDING_AND_PEER_OBJ_CREATED = 5,
};

/* Side-channel types of RequestSideChannel and IsSideChannelAvailable. */
enum { ZNX_SIDE_CHANNEL_VIRTUAL = 1, ZNX_SIDE_CHANNEL_TCP = 2, ZNX_SIDE_CHANNEL_TOLM = 3 };

/* Table numbers of the interface identifiers. */
enum {
   ZNX_IID_VARIANT = 0x00,
   ZNX_IID_SERVER = 0x01,
   ZNX_IID_OBJECT_V1 = 0x02,
   ZNX_IID_CONTEXT_V1 = 0x03,
   ZNX_IID_OVERLAY_V1 = 0x05,
   ZNX_IID_CHANNEL_V1 = 0x06,
   ZNX_IID_OVERLAY_V2 = 0x07,
   ZNX_IID_CONTEXT_V2 = 0x08,
   ZNX_IID_OBJECT_V2 = 0x0a,
   ZNX_IID_CHANNEL_V2 = 0x0b,
   ZNX_IID_STREAM_V1 = 0x0c,
   ZNX_IID_OBSERVER_V1 = 0x0d,
   ZNX_IID_STREAM_V2 = 0x0e,
   ZNX_IID_OBJECT_V3 = 0x0f,
   ZNX_IID_CHANNEL_V3 = 0x10,
   ZNX_IID_OBJECT_V4 = 0x12,
   ZNX_IID_OVERLAY_V3 = 0x16,
   ZNX_IID_OVERLAY_V4 = 0x18,
   ZNX_IID_OVERLAY_V5 = 0x19,
};

/* Slot counts of the tables. */
enum {
   ZNX_SERVER_SLOTS = 16,
   ZNX_CHANNEL_SLOTS = 15,
   ZNX_OBJECT_SLOTS = 13,
   ZNX_CONTEXT_SLOTS = 19,
   ZNX_VARIANT_SLOTS = 15,
   ZNX_EXTRA_SLOTS = 25,
   ZNX_OVERLAY_SLOTS = 26,
   ZNX_STREAM_SLOTS = 9,
   ZNX_OBSERVER_SLOTS = 4,
};

typedef struct ZNXService_ServerNotifySink {
   uint32_t version;
   bool (*OnServerConnected)(void *manager, ZNXService_SessionType type, ZnxServerID server);
   bool (*OnServerDisconnected)(void *manager, ZnxServerID server);
   bool (*OnServerInstanceCreated)(void *manager, ZnxServerID server, void **instance);
   bool (*OnServerInstanceDestroyed)(void *manager, void *instance, ZnxServerID server);
} ZNXService_ServerNotifySink;

typedef struct ZNXService_ChannelNotifySink {
   uint32_t version;
   void (*OnConnectionStateChanged)(void *instance, int32_t first, int32_t second, void *context);
   void (*OnChannelStateChanged)(void *instance, int32_t first, int32_t second, void *context);
   void (*OnPeerChannelObjectCreated)(void *instance, const char *name, void *context);
} ZNXService_ChannelNotifySink;

typedef struct ZNXRPC_ObjectNotifySink {
   uint32_t version;
   void (*OnInvoke)(void *instance, void *message, void *context);
   void (*OnObjectStateChanged)(void *instance, void *context);
} ZNXRPC_ObjectNotifySink;

typedef struct ZNXRPC_MessageNotifySink {
   uint32_t version;
   void (*OnMsgDone)(void *instance, uint32_t requestId, void *message);
   void (*OnMsgAbort)(void *instance, uint32_t requestId, int32_t flag, uint32_t reason);
} ZNXRPC_MessageNotifySink;

typedef struct ZNXService_MsgChannelSink {
   uint32_t version;
   int32_t (*OnOpened)(void *handle, ZnxMsgChannelID channel);
   void (*OnClosed)(void *handle, ZnxMsgChannelID channel);
   void (*OnPeer)(void *handle, uint32_t a, ZnxMsgChannelID peer, uint32_t b, uint32_t c);
} ZNXService_MsgChannelSink;

typedef struct ZNXService_MsgChannelInfo {
   char name[64];
   uint32_t state;
   uint32_t reserved;
} ZNXService_MsgChannelInfo;

typedef struct ZNX_RPC_BLOB {
   uint32_t size;
   const void *data;
} ZNX_RPC_BLOB;

/* The value types of a variant, in the order of the variant interface's setter slots 4 to 14. */
enum {
   ZNX_VT_EMPTY = 0,
   ZNX_VT_CHAR,
   ZNX_VT_SHORT,
   ZNX_VT_USHORT,
   ZNX_VT_INT32,
   ZNX_VT_UINT32,
   ZNX_VT_INT64,
   ZNX_VT_UINT64,
   ZNX_VT_FLOAT,
   ZNX_VT_DOUBLE,
   ZNX_VT_STRING,
   ZNX_VT_BLOB,
};

typedef struct ZNX_RPC_VARIANT {
   uint32_t type;
   uint32_t reserved;
   union {
      int64_t i;
      uint64_t u;
      double d;
      const char *s;
      const ZNX_RPC_BLOB *blob;
   } value;
} ZNX_RPC_VARIANT;

/* The library's entry points. */
typedef bool (*ZNXService_ServerInitFn)(const char *name, ZNX_SERVICE_QUERY_INTERFACE *query,
                                        void **channel);
typedef bool (*ZNXService_ServerInitLPFn)(const char *name, int32_t reserved,
                                          ZNX_SERVICE_QUERY_INTERFACE *query, void **channel);
typedef bool (*ZNXService_ServerExitFn)(void);
typedef bool (*ZNXService_ServerInit2Fn)(uint32_t sessionId, const char *name,
                                         ZNX_SERVICE_QUERY_INTERFACE *query, void **channel);
typedef bool (*ZNXService_ServerExit2Fn)(uint32_t sessionId);
typedef bool (*ZNXService_MultiServerInitFn)(uint32_t sessionId, const char *name,
                                             const char *reserved,
                                             ZNX_SERVICE_QUERY_INTERFACE *query, void **multi);
typedef bool (*ZNXService_MultiServerExitFn)(void *multi, void *argument);

#ifdef __cplusplus
}

// Fills id with the identifier of table number n.
inline void ZnxMakeInterfaceId(uint16_t n, ZnxInterfaceId *id)
{
   static const uint8_t kHead[4] = {0x00, 0xa6, 0x00, 0xa5};
   static const uint8_t kTail[10] = {0xe2, 0x81, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62};
   for (int i = 0; i < 4; i++) {
      id->bytes[i] = kHead[i];
   }
   id->bytes[4] = uint8_t(n & 0xff);
   id->bytes[5] = uint8_t(n >> 8);
   for (int i = 0; i < 10; i++) {
      id->bytes[6 + i] = kTail[i];
   }
}
#endif
