/* CRC-6/G-704 (x^6 + x + 1, least significant bit first, no final XOR). */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* crc continued over len bytes; the result has six bits. 0 over "123456789" gives 0x06. */
VLK_EXPORT uint8_t crc6_update(uint8_t crc, const void *data, size_t len);

VLK_EXTERN_C_END
