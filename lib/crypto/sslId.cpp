// Known-host identities and the process-wide in-memory known-host db.

#include "sslId.h"

#include "../misc/hexDigit.h"
#include "sslIdInt.h"

#include "base64.h"
#include "hostinfo.h"
#include "log.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include <strings.h>

namespace {

constexpr uint64_t kMemoryDbExpiryUs = 300000000;

bool isHex(char c)
{
   return vlk::hexDigitValue(c) >= 0;
}

struct MemoryEntry {
   int32_t idType;
   std::string hostName;
   std::string hexDump;
   int32_t refCount;
   uint64_t lastUpdate;
};

struct MemoryDb {
   SslIdDb ops;
   std::mutex lock;
   std::list<MemoryEntry> entries;
   uint64_t (*clock)() = nullptr;

   uint64_t now() { return clock != nullptr ? clock() : Hostinfo_SystemUpTime(); }

   std::list<MemoryEntry>::iterator find(const char *hostName, int32_t idType)
   {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
         if (it->idType == idType && strcasecmp(it->hostName.c_str(), hostName) == 0) {
            return it;
         }
      }
      return entries.end();
   }
};

MemoryDb &memoryDb();

bool memoryAdd(SslIdDb *, const char *hostName, const SslId *id)
{
   MemoryDb &db = memoryDb();
   std::string hex = SslId_GetAsHexDump(const_cast<SslId *>(id));
   std::lock_guard<std::mutex> hold(db.lock);
   uint64_t now = db.now();
   while (!db.entries.empty() && now - db.entries.front().lastUpdate > kMemoryDbExpiryUs) {
      const MemoryEntry &e = db.entries.front();
      Log("%s: Expiring SSL ID mapping, hostname %s SSL ID %s\n", "MemoryDbMappingsExpire",
          e.hostName.c_str(), e.hexDump.c_str());
      db.entries.pop_front();
   }
   auto it = db.find(hostName, id->idType);
   if (it != db.entries.end()) {
      it->hexDump = hex;
      it->refCount++;
      it->lastUpdate = now;
   } else {
      db.entries.push_back(MemoryEntry{id->idType, hostName, hex, 1, now});
   }
   return true;
}

SslId *memoryGet(SslIdDb *, const char *hostName, int32_t idType)
{
   MemoryDb &db = memoryDb();
   std::lock_guard<std::mutex> hold(db.lock);
   auto it = db.find(hostName, idType);
   return it != db.entries.end() ? SslId_FromHexDump(idType, it->hexDump.c_str()) : nullptr;
}

bool memoryDelete(SslIdDb *, const char *hostName, int32_t idType)
{
   MemoryDb &db = memoryDb();
   std::lock_guard<std::mutex> hold(db.lock);
   auto it = db.find(hostName, idType);
   if (it != db.entries.end() && --it->refCount == 0) {
      db.entries.erase(it);
   }
   return true;
}

MemoryDb &memoryDb()
{
   static MemoryDb *db = [] {
      auto *d = new MemoryDb();
      d->ops = SslIdDb{memoryAdd, memoryGet, memoryDelete};
      return d;
   }();
   return *db;
}

} // namespace

void SslIdMemoryDbSetClock(uint64_t (*clock)())
{
   MemoryDb &db = memoryDb();
   std::lock_guard<std::mutex> hold(db.lock);
   db.clock = clock;
}

extern "C" {

SslId *SslId_FromBinary(int32_t idType, const uint8_t *bytes, size_t length)
{
   if (length == 0) {
      return nullptr;
   }
   auto *id = static_cast<SslId *>(calloc(1, sizeof(SslId)));
   VERIFY_MEM_ALLOC(id != nullptr);
   id->data = static_cast<uint8_t *>(malloc(length));
   VERIFY_MEM_ALLOC(id->data != nullptr);
   memcpy(id->data, bytes, length);
   id->length = length;
   id->hexDumpSize = 3 * length;
   id->idType = idType;
   return id;
}

SslId *SslId_FromBase64(int32_t idType, const char *text)
{
   uint8_t *bytes = nullptr;
   size_t len = 0;
   if (!Base64_EasyDecode(text, &bytes, &len)) {
      return nullptr;
   }
   SslId *id = SslId_FromBinary(idType, bytes, len);
   free(bytes);
   return id;
}

SslId *SslId_FromHexDump(int32_t idType, const char *text)
{
   std::string bytes;
   const char *p = text;
   while (*p != '\0') {
      if (!isHex(*p)) {
         return nullptr;
      }
      unsigned value = 0;
      while (isHex(*p)) {
         value = value * 16 + unsigned(vlk::hexDigitValue(*p++));
         if (value > 0xff) {
            return nullptr;
         }
      }
      bytes += char(value);
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
         p++;
      }
      if (*p == ':') {
         p++;
      } else if (*p != '\0') {
         return nullptr;
      }
   }
   return SslId_FromBinary(idType, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void SslId_Release(SslId *id)
{
   if (id == nullptr) {
      return;
   }
   free(id->data);
   free(id->base64);
   free(id->hexDump);
   free(id);
}

bool SslId_Equals(const SslId *a, const SslId *b)
{
   return a->idType == b->idType && a->length == b->length &&
          memcmp(a->data, b->data, a->length) == 0;
}

int32_t SslId_GetIdType(const SslId *id)
{
   return id->idType;
}
size_t SslId_GetBinarySize(const SslId *id)
{
   return id->length;
}

size_t SslId_GetBase64Size(const SslId *id)
{
   return id->base64 != nullptr ? id->base64Size : (id->length + 2) / 3 * 4 + 1;
}

size_t SslId_GetHexDumpSize(const SslId *id)
{
   return 3 * id->length;
}
const uint8_t *SslId_GetAsBinary(const SslId *id)
{
   return id->data;
}

const char *SslId_GetAsBase64(SslId *id)
{
   if (id->base64 == nullptr) {
      size_t size = SslId_GetBase64Size(id);
      id->base64 = static_cast<char *>(malloc(size));
      VERIFY_MEM_ALLOC(id->base64 != nullptr);
      VERIFY(Base64_Encode(id->data, id->length, id->base64, size, nullptr));
      id->base64Size = size;
   }
   return id->base64;
}

const char *SslId_GetAsHexDump(SslId *id)
{
   if (id->hexDump == nullptr) {
      id->hexDump = static_cast<char *>(malloc(3 * id->length));
      VERIFY_MEM_ALLOC(id->hexDump != nullptr);
      SslId_ToHexDump(id, id->hexDump, 3 * id->length);
   }
   return id->hexDump;
}

size_t SslId_ToBinary(const SslId *id, uint8_t *out, size_t size)
{
   VERIFY(size >= id->length);
   memcpy(out, id->data, id->length);
   return id->length;
}

size_t SslId_ToBase64(const SslId *id, char *out, size_t size)
{
   if (id->base64 != nullptr) {
      VERIFY(size >= id->base64Size);
      memcpy(out, id->base64, id->base64Size);
      return id->base64Size - 1;
   }
   size_t written = 0;
   VERIFY(Base64_Encode(id->data, id->length, out, size, &written));
   return written;
}

size_t SslId_ToHexDump(const SslId *id, char *out, size_t size)
{
   static const char kDigits[] = "0123456789abcdef";
   VERIFY(size >= 3 * id->length);
   for (size_t i = 0; i < id->length; i++) {
      out[3 * i] = kDigits[id->data[i] >> 4];
      out[3 * i + 1] = kDigits[id->data[i] & 15];
      out[3 * i + 2] = i + 1 < id->length ? ':' : '\0';
   }
   return 3 * id->length - 1;
}

bool SslIdDb_AddKnownId(SslIdDb *db, const char *hostName, const SslId *id)
{
   return db->add(db, hostName, id);
}

SslId *SslIdDb_GetKnownId(SslIdDb *db, const char *hostName, int32_t idType)
{
   return db->get(db, hostName, idType);
}

bool SslIdDb_DeleteKnownId(SslIdDb *db, const char *hostName, int32_t idType)
{
   return db->del(db, hostName, idType);
}

SslIdDb *SslIdDb_OpenMemoryDb(void)
{
   return &memoryDb().ops;
}

void SslIdDb_CloseMemoryDb(SslIdDb *) {}

} // extern "C"
