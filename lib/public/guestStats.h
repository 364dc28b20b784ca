/*
 * Validation of a packed, little-endian record of guest statistics. A record is a sequence of
 * stats; a stat is a u32 of datum flags (not 0) followed by one size-prefixed datum (u16 size,
 * then the bytes) per set bit, lowest bit first. Every size, string and type rule is checked
 * before anything reads the data, and nothing past the record's end is ever read. Problems are
 * reported through the installed log function; offsets are bytes from the record's start.
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

/* Datum flags of a stat header. */
#define GUESTSTAT_FLAG_NAMESPACE 0x02u
#define GUESTSTAT_FLAG_ID 0x04u
#define GUESTSTAT_FLAG_VALUE_TYPE 0x08u
#define GUESTSTAT_FLAG_UNITS 0x20u
#define GUESTSTAT_FLAG_VALUE 0x80u

/* Value types. */
typedef enum GuestStatValueType {
   GUESTSTAT_TYPE_INVALID = 0,
   GUESTSTAT_TYPE_NIL = 1,
   GUESTSTAT_TYPE_INT8 = 2,
   GUESTSTAT_TYPE_UINT8 = 3,
   GUESTSTAT_TYPE_INT16 = 4,
   GUESTSTAT_TYPE_UINT16 = 5,
   GUESTSTAT_TYPE_INT32 = 6,
   GUESTSTAT_TYPE_UINT32 = 7,
   GUESTSTAT_TYPE_INT64 = 8,
   GUESTSTAT_TYPE_UINT64 = 9,
   GUESTSTAT_TYPE_FLOAT = 10,
   GUESTSTAT_TYPE_DOUBLE = 11,
   GUESTSTAT_TYPE_STRING = 12,
   GUESTSTAT_TYPE_OPAQUE = 13,
} GuestStatValueType;

/* Receives every message: level word (8 errors, 9 notes), format and arguments. */
typedef void (*GuestStatsLogFunc)(uint32_t levelWord, const char *fmt, va_list args);

/* Installs the message receiver (null drops messages, as before the first call). */
VLK_EXPORT void GuestStats_InitTransport(GuestStatsLogFunc logFunc);

/* True when the size bytes at data form a valid record; an empty record is valid. */
VLK_EXPORT bool GuestStats_ValidateData(const void *data, size_t size);

/*
 * A datum is its u16 size followed by that many bytes, already known to lie inside the record;
 * offset is the datum's position, used in messages.
 */

/* A NUL-terminated UTF-8 string datum; name ("namespace", "stat") is used in messages. */
VLK_EXPORT bool GuestStats_ValidateStringDatum(const char *name, bool emptyAllowed,
                                               const void *datum, size_t offset);
/*
 * A value-type datum and the stat's value datum (null when the stat has none), at offset and,
 * for the value, at its own position after it in the same record.
 */
VLK_EXPORT bool GuestStats_ValidateTypeDatum(const void *typeDatum, const void *valueDatum,
                                             size_t offset);

/* Integer and floating-point payloads of size bytes: 0 (zero), 1, 2, 4, 8 (floats 0, 4, 8). */
VLK_EXPORT bool GuestStats_ReadUintDatum(const void *data, size_t size, size_t offset,
                                         uint64_t *value);
VLK_EXPORT bool GuestStats_ReadIntDatum(const void *data, size_t size, size_t offset,
                                        int64_t *value);
VLK_EXPORT bool GuestStats_ReadFloatDatum(const void *data, size_t size, size_t offset,
                                          double *value);

/* An identifier (above 1), units and value type (1 to 0xFFFFFFFF) read from a datum. */
VLK_EXPORT bool GuestStats_ReadIdDatum(const void *datum, size_t offset, uint64_t *value);
VLK_EXPORT bool GuestStats_ReadUnitsDatum(const void *datum, size_t offset, uint32_t *value);
VLK_EXPORT bool GuestStats_ReadTypeDatum(const void *datum, size_t offset, uint32_t *value);

VLK_EXTERN_C_END
