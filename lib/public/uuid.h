/*
 * UUIDs: the host identifier read from the firmware tables, identifiers derived from a file
 * location, random identifiers in several styles (RFC 4122 version 4, EFI byte order),
 * conversions between the 16-byte form and two text forms, and world-wide names derived from
 * the host identifier.
 *
 * Text forms: spaced "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" (47 characters) and
 * packed "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters), bytes in memory order.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

enum {
   UUID_SIZE = 16,
   UUID_MAXLEN = 48, /* the spaced form with its NUL */
};

typedef enum UUIDStyle {
   UUID_STYLE_LOCATION = 0,
   UUID_STYLE_RANDOM = 1,
   UUID_STYLE_SERVER_FIRST = 2,
   UUID_STYLE_SERVER_SECOND = 3,
   UUID_STYLE_OTHER = 4,
} UUIDStyle;

/* The location marker: the first two bytes of every location UUID. */
enum { UUID_LOCATION_MARKER_0 = 'L', UUID_LOCATION_MARKER_1 = 'M' };

/* A new string in the spaced form. */
VLK_EXPORT char *UUID_ConvertToText(const uint8_t uuid[16]);
/* The spaced form in buf; a buffer under 48 bytes stops the process. */
VLK_EXPORT void UUID_ConvertToTextBuf(const uint8_t uuid[16], char *buf, size_t size);
/* True when text is exactly 16 byte values in the spaced form. */
VLK_EXPORT bool UUID_ConvertToBin(uint8_t uuid[16], const char *text);
/* The packed form of a spaced text in buf, or null when the text is not spaced. */
VLK_EXPORT char *UUID_PackText(const char *text, char *buf, size_t size);
/* Packed text to bytes in EFI layout (first three groups in host byte order). */
VLK_EXPORT bool UUID_ConvertPackedToBin(uint8_t uuid[16], const char *text);
/* Packed text to bytes in RFC 4122 order (text order). */
VLK_EXPORT bool UUID_ConvertPackedToUUIDRFC4122(uint8_t uuid[16], const char *text);
VLK_EXPORT bool UUID_Equal(const uint8_t a[16], const uint8_t b[16]);
VLK_EXPORT UUIDStyle UUID_GetStyle(const uint8_t uuid[16]);
/* True for the server styles when the second byte is serverId. */
VLK_EXPORT bool UUID_IsGeneratedByServer(const uint8_t uuid[16], uint8_t serverId);
/* A new spaced text of a random UUID of style 1, or null. */
VLK_EXPORT char *UUID_CreateRandom(void);
/* A new spaced text of a random UUID of kind 0 to 3 (another kind stops the process). */
VLK_EXPORT char *UUID_CreateRandomStyled(uint8_t serverId, int kind);
/* A version 4, variant 1 UUID in RFC 4122 byte order. */
VLK_EXPORT bool UUID_CreateRandomRFC4122V4(uint8_t uuid[16]);
/* A version 4 UUID in EFI byte order. */
VLK_EXPORT bool UUID_CreateRandomEFI(uint8_t uuid[16]);
/* A new spaced text of the path's location UUID for scheme 0 to 2, or null. */
VLK_EXPORT char *UUID_CreateLocation(const char *path, int scheme);
/* A new spaced text derived from the machine identifier. */
VLK_EXPORT char *UUID_ProperHostUUID(void);
/* A new copy of the host identifier text, or null. */
VLK_EXPORT char *UUID_GetHostUUID(void);
VLK_EXPORT char *UUID_GetRealHostUUID(void);
/* The host identifier text in a process-wide 48-byte buffer. */
VLK_EXPORT const char *UUIDGetHostId(int flag);

/* World-wide names (64-bit storage identifiers) from the host UUID; 0 on failure. */
VLK_EXPORT uint64_t WWNGEN_GenerateHostWwn(uint32_t id);
VLK_EXPORT uint64_t WWNGEN_GenerateUxWwn(uint32_t id);
VLK_EXPORT uint64_t WWNGEN_GenerateAdminWwn(uint32_t id);

VLK_EXTERN_C_END
