// The TLV blob of raw-channel requests.

#include "klcTlv.h"

#include "klcLog.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// The blobs this layer built and did not free yet: only those pass to KLCLIB_OpenChannel.
std::mutex gOwnBlobsMutex;
// Built on first use, so it doesn't depend on the order of static initialisation. Callers hold
// gOwnBlobsMutex while they use the set.
std::unordered_set<const void *> &ownBlobs()
{
   static std::unordered_set<const void *> blobs;
   return blobs;
}

constexpr char kMagic[8] = {'s', 'v', 'l', 't', '-', 'c', 'l', 'k'};
constexpr uint32_t kEntryHeaderBytes = 3;

// The length word follows the 8 magic bytes. It is copied out because the blob need not be aligned
// for a uint32_t.
uint32_t readLength(const uint8_t *blob)
{
   uint32_t v;
   memcpy(&v, blob + 8, sizeof v);
   return v;
}

bool writeEntry(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type, uint16_t length,
                const void *value)
{
   uint32_t size = kEntryHeaderBytes + length;
   // Testing pos first keeps the subtraction from wrapping. With capacity 40, pos 30 and 8 value
   // bytes, 11 are needed and 10 are left, so nothing is written and pos stays.
   if (*pos > capacity || capacity - *pos < size) {
      return false;
   }
   uint8_t *p = blob + *pos;
   p[0] = type;
   memcpy(p + 1, &length, sizeof length);
   if (length != 0) {
      memcpy(p + kEntryHeaderBytes, value, length);
   }
   *pos += size;
   // Keeps the header's length equal to the sum of the entries, which the header check relies on.
   KlcTlv_UpdateTLVLength(blob, size);
   return true;
}

} // namespace

uint32_t KlcTlv_Init_TLV(uint8_t **data, uint32_t *len, uint32_t extra)
{
   const uint8_t *userData = *data;
   uint32_t userLen = userData != nullptr ? *len : 0;
   // With extra 4 and 5 bytes of user data the capacity is 16 + 4 + 8 = 28 and the returned
   // position 24. The caller gets 28 as *len, yet the header records 8 bytes of entries, so the
   // blob passes the header check with length 24, or with 28 once the rest is filled.
   uint32_t capacity =
       kKlcTlvHeaderBytes + extra + (userData != nullptr ? userLen + kEntryHeaderBytes : 0);
   auto *blob = static_cast<uint8_t *>(UtilSafeCalloc0(1, capacity));
   memcpy(blob, kMagic, sizeof kMagic);
   uint32_t pos = kKlcTlvHeaderBytes;
   if (userData != nullptr && userLen != 0) {
      writeEntry(blob, &pos, capacity, KLC_TLV_USER_DATA, static_cast<uint16_t>(userLen), userData);
   }
   {
      std::lock_guard<std::mutex> guard(gOwnBlobsMutex);
      ownBlobs().insert(blob);
   }
   *data = blob;
   *len = capacity;
   return pos;
}

// Looks the address up before reading through it, so a pointer that isn't registered is never
// dereferenced.
bool KlcTlv_IsOwnBlob(const uint8_t *blob, uint64_t len)
{
   {
      std::lock_guard<std::mutex> guard(gOwnBlobsMutex);
      if (ownBlobs().count(blob) == 0) {
         return false;
      }
   }
   return KlcTlv_Valid_Header(blob, len);
}

void KlcTlv_Free(void *blob)
{
   {
      std::lock_guard<std::mutex> guard(gOwnBlobsMutex);
      // Unregistered before it is freed: afterwards another thread could be given the same
      // address, and the erase would remove that thread's new blob.
      ownBlobs().erase(blob);
   }
   free(blob);
}

// The size test must come first, as both later reads and the subtraction need 16 bytes. The match
// is exact: len 24 requires a recorded 8.
bool KlcTlv_Valid_Header(const uint8_t *blob, uint64_t len)
{
   return blob != nullptr && len >= kKlcTlvHeaderBytes &&
          memcmp(blob, kMagic, sizeof kMagic) == 0 && readLength(blob) == len - kKlcTlvHeaderBytes;
}

bool KlcTlv_WriteVal8(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type, uint8_t value)
{
   return writeEntry(blob, pos, capacity, type, 1, &value);
}

bool KlcTlv_WriteVal16(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type,
                       uint16_t value)
{
   // Most significant byte first, so 0x1234 is stored as 12 34 whatever the host order.
   uint8_t be[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
   return writeEntry(blob, pos, capacity, type, 2, be);
}

bool KlcTlv_WriteVal32(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type,
                       uint32_t value)
{
   uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
   return writeEntry(blob, pos, capacity, type, 4, be);
}

bool KlcTlv_WriteValByteArray(uint8_t *blob, uint32_t *pos, uint32_t capacity, uint8_t type,
                              uint16_t length, const void *bytes)
{
   return writeEntry(blob, pos, capacity, type, length, bytes);
}

void KlcTlv_UpdateTLVLength(uint8_t *blob, uint32_t entrySize)
{
   uint32_t v = readLength(blob) + entrySize;
   memcpy(blob + 8, &v, sizeof v);
}

uint8_t *KlcTlv_ResizeBuffer(uint8_t **blob, uint32_t size, uint32_t extra)
{
   // Held across the reallocation, since the block may move and its old address may be handed out
   // again at once. A blob that wasn't registered stays unregistered.
   std::lock_guard<std::mutex> guard(gOwnBlobsMutex);
   bool own = ownBlobs().erase(*blob) != 0;
   *blob = static_cast<uint8_t *>(UtilSafeRealloc0(*blob, static_cast<size_t>(size) + extra));
   if (own) {
      ownBlobs().insert(*blob);
   }
   return *blob;
}

// Returns the first entry of the type as a pointer into the blob, valid as long as the blob is. On
// failure the outputs are left untouched.
bool KlcTlv_ReadValByteArray(const uint8_t *blob, uint64_t len, uint8_t type, const uint8_t **value,
                             uint16_t *valueLen)
{
   if (!KlcTlv_Valid_Header(blob, len)) {
      if (KlcLogActive(kKlcLogWarn)) {
         Warning("KLC: Incorrect TLV format");
      }
      return false;
   }
   uint64_t pos = kKlcTlvHeaderBytes;
   // pos can't pass len, because the check below rejects an overlong entry before pos advances, so
   // this subtraction doesn't wrap.
   while (len - pos >= kEntryHeaderBytes) {
      uint16_t entryLen;
      memcpy(&entryLen, blob + pos + 1, sizeof entryLen);
      if (len - pos - kEntryHeaderBytes < entryLen) {
         return false; // the entry runs past the blob
      }
      if (blob[pos] == type) {
         *value = blob + pos + kEntryHeaderBytes;
         if (valueLen != nullptr) {
            *valueLen = entryLen;
         }
         return true;
      }
      pos += kEntryHeaderBytes + entryLen;
   }
   return false;
}

namespace {
// Accepts an entry only if its length is exactly that of T, then shifts the bytes in from the most
// significant: 12 34 gives 0x1234.
template <class T> bool readFixed(const uint8_t *blob, uint64_t len, uint8_t type, T *out)
{
   const uint8_t *v;
   uint16_t vlen;
   if (!KlcTlv_ReadValByteArray(blob, len, type, &v, &vlen) || vlen != sizeof(T)) {
      return false;
   }
   T r = 0;
   for (size_t i = 0; i < sizeof(T); i++) {
      r = static_cast<T>((r << 8) | v[i]);
   }
   *out = r;
   return true;
}
} // namespace

bool KlcTlv_ReadVal8(const uint8_t *blob, uint64_t len, uint8_t type, uint8_t *value)
{
   return readFixed(blob, len, type, value);
}

bool KlcTlv_ReadVal16(const uint8_t *blob, uint64_t len, uint8_t type, uint16_t *value)
{
   return readFixed(blob, len, type, value);
}

bool KlcTlv_ReadVal32(const uint8_t *blob, uint64_t len, uint8_t type, uint32_t *value)
{
   return readFixed(blob, len, type, value);
}

// Frees nothing and overwrites *data, so the caller must keep the blob's original pointer to free
// it later.
uint32_t KlcTlv_Destroy_TLV(const uint8_t **data, uint32_t *len)
{
   const uint8_t *value = nullptr;
   uint16_t valueLen = 0;
   if (!KlcTlv_ReadValByteArray(*data, *len, KLC_TLV_USER_DATA, &value, &valueLen)) {
      value = nullptr;
      valueLen = 0;
   }
   *data = value;
   *len = valueLen;
   return valueLen;
}
