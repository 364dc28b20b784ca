/*
 * The Flarn setup message: the first bytes of a connection that is not a WebSocket (a Tolm
 * connection, a Klc raw channel). A 4-byte big-endian length of the item bytes that follow (at
 * most FLARN_SETUP_MAX_ITEM_BYTES), then items back to back:
 *   major item: descriptor (bit 7 clear, type in bits 0-4), 2-byte big-endian length, value;
 *   minor item: descriptor (bit 7 set, type in bits 0-4), 1-byte length, value.
 * Major and minor types are separate numbering spaces. Writers emit the major items in type order,
 * then the minor items in type order.
 *
 * The readers take a socket only for their log lines ("SOCKET <id> (<fd>)"); it may be null.
 */
#pragma once

#include "asyncsocket.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* The most item bytes a reader accepts. */
#define FLARN_SETUP_MAX_ITEM_BYTES 16384u

/* Major item types: texts including their terminating zero byte. */
#define FLARN_SETUP_VAUTH 0
#define FLARN_SETUP_COOKIE 1
#define FLARN_SETUP_ROUTE 2
#define FLARN_SETUP_SUBPROTOCOL 3

/* Minor item types: connection information. */
#define FLARN_CONNINFO_USERMODE 1        /* 1 byte, FLARN_CONNINFO_USERMODE_* */
#define FLARN_CONNINFO_BROKER_PROTO 2    /* 1 byte, FLARN_CONNINFO_PROTO_* */
#define FLARN_CONNINFO_PRIMARY_PROTO 3   /* 1 byte */
#define FLARN_CONNINFO_SECONDARY_PROTO 4 /* 1 byte */
#define FLARN_CONNINFO_GENERATION 5      /* 4 bytes: the writer's message counter */

/* Wire codes of the user mode item (not the values of FlarnConnectionUserMode). */
#define FLARN_CONNINFO_USERMODE_TCP_ONLY 1
#define FLARN_CONNINFO_USERMODE_MIXED 2
#define FLARN_CONNINFO_USERMODE_UDP_ONLY 3
#define FLARN_CONNINFO_USERMODE_LEGACY 4

#define FLARN_CONNINFO_PROTO_TCP 1
#define FLARN_CONNINFO_PROTO_UDP 2

/* Value kinds of minor items for FlarnSetup_GetMinorTLVTotalSize. */
#define FLARN_SETUP_MINOR_KIND_U8 0
#define FLARN_SETUP_MINOR_KIND_U16 1
#define FLARN_SETUP_MINOR_KIND_U32 2
#define FLARN_SETUP_MINOR_KIND_BYTES 3 /* up to 255 bytes */

/*
 * Fills one item of a builder's arrays as a major item: *descriptor gets type in bits 0-4 with bit
 * 7 cleared (bits 5-6 kept), *length and *value the value. Returns the type.
 */
VLK_EXPORT uint8_t FlarnSetup_SetTLV(uint8_t *descriptor, uint16_t *length, const void **value,
                                     uint8_t type, uint16_t valueLength, const void *valueBytes);

/* The same for a minor item: bit 7 set, the length truncated to one byte. */
VLK_EXPORT uint8_t FlarnSetup_SetMinorTLV(uint8_t *descriptor, uint16_t *length, const void **value,
                                          uint8_t type, uint16_t valueLength,
                                          const void *valueBytes);

/*
 * Write 1, 2 or 4 bytes big-endian at buf and store the count in *written; false (and 0 written)
 * when room is smaller.
 */
VLK_EXPORT bool FlarnSetup_WriteVal8_bytes(uint8_t *buf, size_t room, uint8_t value,
                                           size_t *written);
VLK_EXPORT bool FlarnSetup_WriteVal16_bytes(uint8_t *buf, size_t room, uint16_t value,
                                            size_t *written);
VLK_EXPORT bool FlarnSetup_WriteVal32_bytes(uint8_t *buf, size_t room, uint32_t value,
                                            size_t *written);

/* Copies count (1..255) bytes; false for a count of 0 or above 255, or a room below count. */
VLK_EXPORT bool FlarnSetup_WriteValByteArray_bytes(uint8_t *buf, size_t room, const uint8_t *bytes,
                                                   size_t count, size_t *written);

/*
 * The bytes that count minor values of the given kinds take (a byte array counts as 255), plus 2
 * per item when includeHeaders. False for a count of 0 or an unknown kind.
 */
VLK_EXPORT bool FlarnSetup_GetMinorTLVTotalSize(uint32_t count, const uint8_t *kinds,
                                                bool includeHeaders, uint32_t *total);

/*
 * A newly allocated message (*out, freed by the caller) with the length field and the count items
 * described by the three arrays; returns its size (4 and a zero length field for no items). 0 and
 * *out null when a minor item is longer than 255 bytes or the items exceed
 * FLARN_SETUP_MAX_ITEM_BYTES: what is written must be readable.
 */
VLK_EXPORT uint32_t FlarnSetup_BuildSetupItems(const uint8_t *descriptors, const uint16_t *lengths,
                                               const void *const *values, uint32_t count,
                                               uint8_t **out, uint32_t *outSize);

/*
 * Finds the first major item of that type in items (the bytes after the length field); *value
 * points into items. False, with a log line, when it is missing or an item runs past the end.
 */
VLK_EXPORT bool FlarnSetup_GetValueFromTLV(AsyncSocket *asock, const uint8_t *items,
                                           uint32_t itemsLen, uint8_t type, uint16_t *length,
                                           const uint8_t **value);

/*
 * A major item holding a text: true only when it is non-empty and its last byte is its only zero
 * byte; *text points into items.
 */
VLK_EXPORT bool FlarnSetup_GetStringFromTLV(AsyncSocket *asock, const uint8_t *items,
                                            uint32_t itemsLen, uint8_t type, const char **text);

/*
 * Find the first minor item of that type whose length is exactly 1, 2 or 4 and decode it
 * big-endian; false (and *value 0) when it is missing or has another length.
 */
VLK_EXPORT bool FlarnSetup_GetVal8_FromMinorTLV(AsyncSocket *asock, const uint8_t *items,
                                                uint32_t itemsLen, uint8_t type, uint8_t *value);
VLK_EXPORT bool FlarnSetup_GetVal16_FromMinorTLV(AsyncSocket *asock, const uint8_t *items,
                                                 uint32_t itemsLen, uint8_t type, uint16_t *value);
VLK_EXPORT bool FlarnSetup_GetVal32_FromMinorTLV(AsyncSocket *asock, const uint8_t *items,
                                                 uint32_t itemsLen, uint8_t type, uint32_t *value);

/*
 * A minor item's length in *found and, when buf is not null, at most room of its bytes copied to
 * buf. False when it is missing.
 */
VLK_EXPORT bool FlarnSetup_GetValByteArray_FromMinorTLV(AsyncSocket *asock, const uint8_t *items,
                                                        uint32_t itemsLen, uint8_t type,
                                                        uint32_t *found, uint32_t room,
                                                        uint8_t *buf);

/* The name of a user-mode wire code 1..4 ("TCP-only" ...); "unknown" otherwise. */
VLK_EXPORT const char *FlarnSetup_ConnInfoGetUserModeStr(uint32_t wireCode);

/*
 * Completion of FlarnSetup_GetParams: items (null without success) holds itemsLen bytes that are
 * freed when the completion returns. Called exactly once.
 */
typedef void (*FlarnSetupGetParamsCb)(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                      bool success, void *clientData, uint32_t value);

/*
 * Reads one setup message from a connected socket: the length field, then exactly that many bytes,
 * and calls done (with success false for a length above FLARN_SETUP_MAX_ITEM_BYTES, a socket error
 * or a message not complete within FLARN_SETUP_READ_LIMIT_SEC). Owns the socket's error callback
 * until done runs. Returns the status of the first receive; on failure done is not called.
 */
#define FLARN_SETUP_READ_LIMIT_SEC 30
VLK_EXPORT int FlarnSetup_GetParams(AsyncSocket *asock, FlarnSetupGetParamsCb done,
                                    void *clientData, uint32_t value);

VLK_EXTERN_C_END
