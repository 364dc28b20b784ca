// Cached error texts: one record per error number, looked up by number and by text address.

#include "err.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t kErrTextBytes = 2048;

struct ErrRecord {
   int number;
   std::string text;
};

struct ErrCache {
   std::mutex lock;
   std::unordered_map<int, std::unique_ptr<ErrRecord>> byNumber;
   std::unordered_map<const char *, ErrRecord *> byText;
};

std::atomic<ErrCache *> errCache{nullptr};

ErrCache *getCache()
{
   ErrCache *cache = errCache.load(std::memory_order_acquire);
   if (cache == nullptr) {
      auto *fresh = new ErrCache;
      if (errCache.compare_exchange_strong(cache, fresh, std::memory_order_acq_rel)) {
         cache = fresh;
      } else {
         delete fresh;
      }
   }
   return cache;
}

// Length of text without an incomplete UTF-8 sequence at its end.
size_t completeUtf8Length(const char *text, size_t len)
{
   size_t start = len;
   // A sequence is at most four bytes: find the lead byte of the last one.
   for (size_t back = 0; back < 4 && start > 0; back++) {
      unsigned char c = static_cast<unsigned char>(text[start - 1]);
      start--;
      if ((c & 0xC0) != 0x80) {
         size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
         return len - start >= need ? len : start;
      }
   }
   return len;
}

} // namespace

extern "C" {

const char *ErrErrno2String(int errorNumber, char *buf, size_t bufSize)
{
   return strerror_r(errorNumber, buf, bufSize);
}

const char *Err_Errno2String(int errorNumber)
{
   int savedErrno = errno;
   ErrCache *cache = getCache();
   const char *result;
   {
      std::lock_guard<std::mutex> guard(cache->lock);
      auto it = cache->byNumber.find(errorNumber);
      if (it == cache->byNumber.end()) {
         char buf[kErrTextBytes];
         const char *text = ErrErrno2String(errorNumber, buf, sizeof buf);
         size_t len = completeUtf8Length(text, strlen(text));
         auto record = std::make_unique<ErrRecord>(ErrRecord{errorNumber, std::string(text, len)});
         it = cache->byNumber.emplace(errorNumber, std::move(record)).first;
      }
      ErrRecord *record = it->second.get();
      result = record->text.c_str();
      cache->byText.emplace(result, record);
   }
   errno = savedErrno;
   return result;
}

const char *Err_ErrString(void)
{
   return Err_Errno2String(errno);
}

int Err_String2Errno(const char *string)
{
   ErrCache *cache = getCache();
   std::lock_guard<std::mutex> guard(cache->lock);
   auto it = cache->byText.find(string);
   return it == cache->byText.end() ? -1 : it->second->number;
}

void Err_Exit(void)
{
   delete errCache.exchange(nullptr, std::memory_order_acq_rel);
}

} // extern "C"
