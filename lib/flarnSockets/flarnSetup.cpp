/*
 * The item codec of the Flarn setup message: builders for the writers and bounded item searches
 * for the readers.
 */

#include "flarnSetup.h"

#include "flarnSocketLog.h"
#include "log.h"
#include "util.h"

#include <cstring>

namespace {

constexpr uint8_t kMinorBit = 0x80;
constexpr uint8_t kTypeMask = 0x1f;
constexpr uint32_t kMajorHeaderBytes = 3;
constexpr uint32_t kMinorHeaderBytes = 2;
constexpr uint32_t kMaxMinorLength = 255;

/*
 * The first item of the wanted kind and type. Every header and value is checked against the bytes
 * left before it is read; a value running past the end stops the search.
 */
bool findItem(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen, bool wantMinor,
              uint8_t type, uint32_t *length, const uint8_t **value)
{
   /* A search continues while a whole header of the other kind can still follow. */
   const uint32_t minLeft = wantMinor ? 3 : 4;
   uint32_t offset = 0;
   while (items != nullptr && itemsLen - offset >= minLeft) {
      const uint8_t descriptor = items[offset];
      const bool minor = (descriptor & kMinorBit) != 0;
      const uint32_t header = minor ? kMinorHeaderBytes : kMajorHeaderBytes;
      const uint32_t valueLen =
          minor ? items[offset + 1]
                : (static_cast<uint32_t>(items[offset + 1]) << 8) | items[offset + 2];
      if (valueLen > itemsLen - offset - header) {
         Log("SOCKET %d (%d) Not enough bytes remaining in the buffer\n", FlarnSockId(asock),
             FlarnSockFd(asock));
         Log("SOCKET %d (%d) Bytes Processed: %u\n", FlarnSockId(asock), FlarnSockFd(asock),
             offset);
         return false;
      }
      if (minor == wantMinor && (descriptor & kTypeMask) == type) {
         *length = valueLen;
         *value = items + offset + header;
         return true;
      }
      offset += header + valueLen;
   }
   Log("SOCKET %d (%d) Could not find a value for this type\n", FlarnSockId(asock),
       FlarnSockFd(asock));
   Log("SOCKET %d (%d) Bytes Processed: %u\n", FlarnSockId(asock), FlarnSockFd(asock), offset);
   return false;
}

/* A minor item of exactly width bytes, decoded big-endian. */
bool minorValue(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen, uint8_t type,
                uint32_t width, const char *what, uint32_t *out)
{
   *out = 0;
   uint32_t length = 0;
   const uint8_t *value = nullptr;
   if (!findItem(asock, items, itemsLen, true, type, &length, &value)) {
      Log("SOCKET %d (%d) Could not find minor type %d.\n", FlarnSockId(asock), FlarnSockFd(asock),
          type);
      return false;
   }
   if (length != width) {
      Log("SOCKET %d (%d) incorrect bytes %u to extract %s value\n", FlarnSockId(asock),
          FlarnSockFd(asock), length, what);
      return false;
   }
   uint32_t v = 0;
   for (uint32_t i = 0; i < width; i++) {
      v = (v << 8) | value[i];
   }
   *out = v;
   return true;
}

bool writeBigEndian(uint8_t *buf, size_t room, uint32_t value, size_t width, size_t *written)
{
   *written = 0;
   if (buf == nullptr || room < width) {
      return false;
   }
   for (size_t i = 0; i < width; i++) {
      buf[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
   }
   *written = width;
   return true;
}

} // namespace

uint8_t FlarnSetup_SetTLV(uint8_t *descriptor, uint16_t *length, const void **value, uint8_t type,
                          uint16_t valueLength, const void *valueBytes)
{
   *descriptor = static_cast<uint8_t>((*descriptor & 0x60) | (type & kTypeMask));
   *length = valueLength;
   *value = valueBytes;
   return type;
}

uint8_t FlarnSetup_SetMinorTLV(uint8_t *descriptor, uint16_t *length, const void **value,
                               uint8_t type, uint16_t valueLength, const void *valueBytes)
{
   *descriptor = static_cast<uint8_t>((*descriptor & 0x60) | kMinorBit | (type & kTypeMask));
   *length = static_cast<uint8_t>(valueLength);
   *value = valueBytes;
   return type;
}

bool FlarnSetup_WriteVal8_bytes(uint8_t *buf, size_t room, uint8_t value, size_t *written)
{
   return writeBigEndian(buf, room, value, 1, written);
}

bool FlarnSetup_WriteVal16_bytes(uint8_t *buf, size_t room, uint16_t value, size_t *written)
{
   return writeBigEndian(buf, room, value, 2, written);
}

bool FlarnSetup_WriteVal32_bytes(uint8_t *buf, size_t room, uint32_t value, size_t *written)
{
   return writeBigEndian(buf, room, value, 4, written);
}

bool FlarnSetup_WriteValByteArray_bytes(uint8_t *buf, size_t room, const uint8_t *bytes,
                                        size_t count, size_t *written)
{
   *written = 0;
   if (buf == nullptr || bytes == nullptr || count == 0 || count > kMaxMinorLength ||
       room < count) {
      return false;
   }
   memcpy(buf, bytes, count);
   *written = count;
   return true;
}

bool FlarnSetup_GetMinorTLVTotalSize(uint32_t count, const uint8_t *kinds, bool includeHeaders,
                                     uint32_t *total)
{
   static constexpr uint32_t kKindBytes[] = {1, 2, 4, kMaxMinorLength};
   if (count == 0 || kinds == nullptr || total == nullptr) {
      return false;
   }
   uint64_t sum = 0;
   for (uint32_t i = 0; i < count; i++) {
      if (kinds[i] >= VLK_ARRAYSIZE(kKindBytes)) {
         return false;
      }
      sum += kKindBytes[kinds[i]] + (includeHeaders ? kMinorHeaderBytes : 0);
   }
   if (sum > UINT32_MAX) {
      return false;
   }
   *total = static_cast<uint32_t>(sum);
   return true;
}

uint32_t FlarnSetup_BuildSetupItems(const uint8_t *descriptors, const uint16_t *lengths,
                                    const void *const *values, uint32_t count, uint8_t **out,
                                    uint32_t *outSize)
{
   *out = nullptr;
   uint64_t size = 0;
   for (uint32_t i = 0; i < count; i++) {
      const bool minor = (descriptors[i] & kMinorBit) != 0;
      if ((minor && lengths[i] > kMaxMinorLength) || (lengths[i] != 0 && values[i] == nullptr)) {
         return 0;
      }
      size += lengths[i] + (minor ? kMinorHeaderBytes : kMajorHeaderBytes);
   }
   if (size > FLARN_SETUP_MAX_ITEM_BYTES) {
      return 0;
   }
   const auto total = static_cast<uint32_t>(size + 4);
   auto *buf = static_cast<uint8_t *>(UtilSafeMalloc0(total));
   size_t written = 0;
   FlarnSetup_WriteVal32_bytes(buf, total, static_cast<uint32_t>(size), &written);
   uint32_t pos = 4;
   for (uint32_t i = 0; i < count; i++) {
      const bool minor = (descriptors[i] & kMinorBit) != 0;
      buf[pos++] = descriptors[i];
      if (minor) {
         buf[pos++] = static_cast<uint8_t>(lengths[i]);
      } else {
         buf[pos++] = static_cast<uint8_t>(lengths[i] >> 8);
         buf[pos++] = static_cast<uint8_t>(lengths[i]);
      }
      if (lengths[i] != 0) {
         memcpy(buf + pos, values[i], lengths[i]);
         pos += lengths[i];
      }
   }
   *out = buf;
   if (outSize != nullptr) {
      *outSize = total;
   }
   return total;
}

bool FlarnSetup_GetValueFromTLV(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                uint8_t type, uint16_t *length, const uint8_t **value)
{
   uint32_t found = 0;
   const uint8_t *at = nullptr;
   if (!findItem(asock, items, itemsLen, false, type, &found, &at)) {
      return false;
   }
   *length = static_cast<uint16_t>(found);
   *value = at;
   return true;
}

bool FlarnSetup_GetStringFromTLV(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                 uint8_t type, const char **text)
{
   uint16_t length = 0;
   const uint8_t *value = nullptr;
   if (!FlarnSetup_GetValueFromTLV(asock, items, itemsLen, type, &length, &value)) {
      return false;
   }
   if (length < 2 || memchr(value, 0, length) != value + length - 1) {
      Log("SOCKET %d (%d) Major type %d is not a terminated text of %u bytes\n", FlarnSockId(asock),
          FlarnSockFd(asock), type, length);
      return false;
   }
   *text = reinterpret_cast<const char *>(value);
   return true;
}

bool FlarnSetup_GetVal8_FromMinorTLV(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                     uint8_t type, uint8_t *value)
{
   uint32_t v = 0;
   bool ok = minorValue(asock, items, itemsLen, type, 1, "byte", &v);
   *value = static_cast<uint8_t>(v);
   return ok;
}

bool FlarnSetup_GetVal16_FromMinorTLV(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                      uint8_t type, uint16_t *value)
{
   uint32_t v = 0;
   bool ok = minorValue(asock, items, itemsLen, type, 2, "short", &v);
   *value = static_cast<uint16_t>(v);
   return ok;
}

bool FlarnSetup_GetVal32_FromMinorTLV(AsyncSocket *asock, const uint8_t *items, uint32_t itemsLen,
                                      uint8_t type, uint32_t *value)
{
   return minorValue(asock, items, itemsLen, type, 4, "int", value);
}

bool FlarnSetup_GetValByteArray_FromMinorTLV(AsyncSocket *asock, const uint8_t *items,
                                             uint32_t itemsLen, uint8_t type, uint32_t *found,
                                             uint32_t room, uint8_t *buf)
{
   uint32_t length = 0;
   const uint8_t *value = nullptr;
   if (!findItem(asock, items, itemsLen, true, type, &length, &value)) {
      Log("SOCKET %d (%d) Could not find minor type %d.\n", FlarnSockId(asock), FlarnSockFd(asock),
          type);
      return false;
   }
   *found = length;
   if (buf != nullptr && length != 0) {
      memcpy(buf, value, length < room ? length : room);
   }
   return true;
}

const char *FlarnSetup_ConnInfoGetUserModeStr(uint32_t wireCode)
{
   switch (wireCode) {
   case FLARN_CONNINFO_USERMODE_TCP_ONLY:
      return "TCP-only";
   case FLARN_CONNINFO_USERMODE_MIXED:
      return "Mixed-mode";
   case FLARN_CONNINFO_USERMODE_UDP_ONLY:
      return "UDP-only";
   case FLARN_CONNINFO_USERMODE_LEGACY:
      return "Legacy";
   default:
      return "unknown";
   }
}
