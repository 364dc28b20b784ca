/*
 * The TLV blob that a raw-channel opener puts into OPEN_CHAN's initial data: the magic
 * "svlt-clk", a u32 entry-area length and a reserved word (host order), then entries of a u8
 * type, a u16 value length (host order) and the value (numbers big-endian). Blobs may come from
 * the peer: every reader checks the header and never walks past the blob.
 */
#pragma once

#include <cstdint>

enum KlcTlvType : uint8_t {
   KLC_TLV_RAW_TOLM_PORT = 0,
   KLC_TLV_RAW_PROTOCOL = 1,
   KLC_TLV_USER_DATA = 2,
   KLC_TLV_RAW_TCP_NONCE = 3,
   KLC_TLV_RAW_TCP_SERIAL = 4,
};

constexpr uint32_t kKlcTlvHeaderBytes = 16;

// Replaces *data/*len by a new blob of capacity 16 + extra (+ len + 3 with data, which becomes
// entry 2); returns the write position. The caller frees the blob.
uint32_t KlcTlv_Init_TLV(uint8_t **data, uint32_t *len, uint32_t extra);
bool KlcTlv_Valid_Header(const uint8_t *blob, uint64_t len);
// Whether blob is a valid blob built by KlcTlv_Init_TLV and not yet freed.
bool KlcTlv_IsOwnBlob(const uint8_t *blob, uint64_t len);
// Frees a blob of KlcTlv_Init_TLV (or its resized form).
void KlcTlv_Free(void *blob);
bool KlcTlv_WriteVal8(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type, uint8_t value);
bool KlcTlv_WriteVal16(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type,
                       uint16_t value);
bool KlcTlv_WriteVal32(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type,
                       uint32_t value);
bool KlcTlv_WriteValByteArray(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type,
                              uint16_t length, const void *bytes);
void KlcTlv_UpdateTLVLength(uint8_t *blob, uint32_t entrySize);
// Reallocates to size + extra.
uint8_t *KlcTlv_ResizeBuffer(uint8_t **blob, uint32_t size, uint32_t extra);
bool KlcTlv_ReadValByteArray(const uint8_t *blob, uint64_t len, uint8_t type, const uint8_t **value,
                             uint16_t *valueLen);
bool KlcTlv_ReadVal8(const uint8_t *blob, uint64_t len, uint8_t type, uint8_t *value);
bool KlcTlv_ReadVal16(const uint8_t *blob, uint64_t len, uint8_t type, uint16_t *value);
bool KlcTlv_ReadVal32(const uint8_t *blob, uint64_t len, uint8_t type, uint32_t *value);
// Points *data/*len at entry 2 inside the blob (none and 0 without it); the blob stays.
uint32_t KlcTlv_Destroy_TLV(const uint8_t **data, uint32_t *len);
