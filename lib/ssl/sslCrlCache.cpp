// The two-level (memory and file) cache of certificate revocation lists.
#include "sslCrl.h"
#include "sslInt.h"

#include "log.h"
#include "userlock.h"
#include "util.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Keeps CRLs by the URL they came from, parsed in a memory table and as DER files in one
// directory. A fetch looks in memory, then loads a recently used file into the table, and hands
// out a copy. A newly downloaded CRL enters memory marked dirty and is not served from there until
// SSLSaveCrlBufferToFileCache has written it to its file. The shared state is gCache, whose
// reader-writer lock guards the table. SSLInitCrlCache must have succeeded before CRLs are fetched
// or stored.
constexpr MX_Rank kCacheLockRank = 0xf0007086;
// Sixteen hexadecimal characters stand for the first 8 bytes of the 32-byte SHA-256 digest, so a
// key is a valid file name of fixed length.
constexpr size_t kCacheKeyChars = 16;
constexpr long kSecondsPerHour = 3600;
constexpr mode_t kCacheFileMode = 0600;

struct CrlFree {
   void operator()(X509_CRL *crl) const { X509_CRL_free(crl); }
};

// The DER bytes are kept beside the parsed CRL because they are what gets written to the file and
// compared to find entries. A true dirty means that the bytes have yet to be written to path.
struct CacheEntry {
   std::unique_ptr<X509_CRL, CrlFree> crl;
   std::string path;
   std::vector<unsigned char> der;
   bool dirty;
};

struct CrlCache {
   bool enabled = false;
   std::string directory;
   uint32_t updatePeriodHours = 0;
   MXUserRWLock *lock = nullptr;
   std::unique_ptr<std::unordered_map<std::string, CacheEntry>> table;
};

CrlCache gCache;

// Turns the digest into text, two characters per byte: 0xab gives "ab". The same URL gives the
// same key after a restart, which lets its file be found again.
std::string CacheKeyOf(const char *url)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   EVP_Digest(url, strlen(url), digest, &length, EVP_sha256(), nullptr);
   static constexpr char kHex[] = "0123456789abcdef";
   std::string key;
   for (unsigned int i = 0; i < length && key.size() < kCacheKeyChars; i++) {
      key += kHex[digest[i] >> 4];
      key += kHex[digest[i] & 0xf];
   }
   return key;
}

// Takes the read lock itself, so it has to be called before the caller takes the lock.
std::string CachePathOf(const char *url)
{
   MXUser_AcquireForRead(gCache.lock);
   std::string path = gCache.directory + "/" + CacheKeyOf(url);
   MXUser_ReleaseRWLock(gCache.lock);
   return path;
}

// The cache key of a cache file path: its 16-character file name, or "" when it is not one.
std::string KeyOfPath(const std::string &path)
{
   size_t slash = path.rfind('/');
   std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   return name.size() == kCacheKeyChars ? name : std::string();
}

void DeleteCrlFile(const std::string &path)
{
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      Warning("SSLCRLCACHE: %s: Failed to delete CRL file %s: %s\n", "DeleteCrlFile", path.c_str(),
              strerror(errno));
   }
}

// True when the CRL's next-update time has passed.
bool CrlExpired(const X509_CRL *crl)
{
   const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
   return next != nullptr && X509_cmp_time(next, nullptr) < 0;
}

// Decodes the bytes before taking the write lock, so other threads are held up for the table
// update alone. An existing entry of the same key is replaced, and bytes that cannot be decoded
// also cost the file at path.
bool SaveToMemory(const std::string &path, const unsigned char *der, int length, bool dirty)
{
   std::string key = KeyOfPath(path);
   if (key.empty()) {
      Warning("SSLCRLCACHE: %s: Failed to get crlCacheKey from file %s\n",
              "SaveCrlBufferToMemoryCache", path.c_str());
      return false;
   }
   // d2i_X509_CRL advances the pointer it is given, so it gets a copy and der still marks the
   // start for the byte copy below.
   const unsigned char *p = der;
   X509_CRL *crl = d2i_X509_CRL(nullptr, &p, length);
   if (crl == nullptr) {
      Warning("SSLCRLCACHE: %s: Failed to decode CRL buffer\n", "DecodeX509CrlFromBuffer");
      Warning("SSLCRLCACHE: %s: Failed to decode X509 CRL object from file %s\n",
              "SaveCrlBufferToMemoryCache", path.c_str());
      DeleteCrlFile(path);
      Warning("SSLCRLCACHE: %s: Failed to save CRL buffer to memory cache for %s\n",
              "SaveCrlBufferToMemoryCache", path.c_str());
      ERR_clear_error();
      return false;
   }
   CacheEntry entry{std::unique_ptr<X509_CRL, CrlFree>(crl), path,
                    std::vector<unsigned char>(der, der + length), dirty};
   MXUser_AcquireForWrite(gCache.lock);
   (*gCache.table)[key] = std::move(entry);
   MXUser_ReleaseRWLock(gCache.lock);
   return true;
}

// Reads a cache file into memory; false (with the file deleted) when it is unusable.
bool ReadCrlBufferFromFileCache(const std::string &path)
{
   static constexpr char kFn[] = "ReadCrlBufferFromFileCache";
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Warning("SSLCRLCACHE: %s: Failed to open CRL file [%s]: %s\n", kFn, path.c_str(),
              strerror(errno));
      DeleteCrlFile(path);
      return false;
   }
   struct stat st;
   bool ok = fstat(fd, &st) == 0;
   if (ok && st.st_size < 1) {
      Warning("SSLCRLCACHE: %s: Invalid fileSize:%d for CRL file [%s]\n", kFn,
              static_cast<int>(st.st_size), path.c_str());
      ok = false;
   }
   std::vector<unsigned char> der;
   if (ok) {
      der.resize(static_cast<size_t>(st.st_size));
      // One read must deliver the whole size seen by fstat; fewer bytes would be a truncated CRL
      // and count as a failure.
      ssize_t got = read(fd, der.data(), der.size());
      if (got != static_cast<ssize_t>(der.size())) {
         Warning("SSLCRLCACHE: %s: Failed to read CRL buffer from [%s]: %s\n", kFn, path.c_str(),
                 got < 0 ? strerror(errno) : "short read");
         ok = false;
      }
   }
   if (close(fd) != 0) {
      Warning("SSLCRLCACHE: %s: Failed to close CRL file [%s]: %s\n", kFn, path.c_str(),
              strerror(errno));
      ok = false;
   }
   // The descriptor is closed by now. Deleting the unusable file keeps later fetches from failing
   // on it again.
   if (!ok) {
      DeleteCrlFile(path);
      return false;
   }
   return SaveToMemory(path, der.data(), static_cast<int>(der.size()), false);
}

// The DER bytes of a CRL, compared with the entries' bytes to find the CRL's entries.
std::vector<unsigned char> DerOf(X509_CRL *crl)
{
   unsigned char *der = nullptr;
   int length = i2d_X509_CRL(crl, &der);
   std::vector<unsigned char> bytes;
   if (length > 0) {
      bytes.assign(der, der + length);
   }
   OPENSSL_free(der);
   return bytes;
}

// Two URLs can deliver the same CRL, so several keys may match. The lock is released on return and
// an entry may vanish afterwards, which is why callers look the keys up again under the write
// lock. The list is empty once the table is gone.
std::vector<std::string> MatchingKeys(X509_CRL *crl)
{
   std::vector<unsigned char> der = DerOf(crl);
   std::vector<std::string> keys;
   MXUser_AcquireForRead(gCache.lock);
   if (gCache.table != nullptr) {
      for (const auto &[key, entry] : *gCache.table) {
         if (entry.der == der) {
            keys.push_back(key);
         }
      }
   }
   MXUser_ReleaseRWLock(gCache.lock);
   return keys;
}

// The caller holds the write lock, because dirty is changed here.
bool SaveCrlEntryToFileCache(CacheEntry &entry)
{
   static constexpr char kFn[] = "SaveCrlEntryToFileCache";
   struct stat st;
   // A clean entry is skipped while its file exists; if the file has been removed, it is written
   // again.
   if (!entry.dirty && stat(entry.path.c_str(), &st) == 0) {
      return true;
   }
   int fd = open(entry.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCacheFileMode);
   if (fd < 0) {
      Warning("SSLCRLCACHE: %s: Failed to create CRL file [%s]: %s\n", kFn, entry.path.c_str(),
              strerror(errno));
      return false;
   }
   ssize_t written = write(fd, entry.der.data(), entry.der.size());
   bool ok = written == static_cast<ssize_t>(entry.der.size());
   if (!ok) {
      Warning("SSLCRLCACHE: %s: Failed to write CRL file [%s]: %s\n", kFn, entry.path.c_str(),
              written < 0 ? strerror(errno) : "short write");
   }
   if (close(fd) != 0) {
      Warning("SSLCRLCACHE: %s: Failed to close CRL file [%s]: %s\n", kFn, entry.path.c_str(),
              strerror(errno));
      ok = false;
   }
   if (ok) {
      // Cleared after a complete write and a good close; otherwise the entry stays dirty and a
      // later save tries again.
      entry.dirty = false;
   }
   return ok;
}

} // namespace

bool SSLInitCrlCache(const char *directory, uint32_t updatePeriodHours)
{
   struct stat st;
   // A period of 0 hours or a path that is not a directory turns caching off, even when it is
   // already running.
   if (updatePeriodHours == 0 || directory == nullptr || stat(directory, &st) != 0 ||
       !S_ISDIR(st.st_mode)) {
      Log("SSLCRLCACHE: %s: crlCachePath: %s, updatePeriodHour: %d. SSL CRL cache will be "
          "disabled.\n",
          "SSLInitCrlCache", directory != nullptr ? directory : "(null)",
          static_cast<int>(updatePeriodHours));
      if (gCache.enabled) {
         SSLUninitCrlCache();
      }
      return false;
   }
   // While the cache is enabled, another valid call changes nothing: the directory and period
   // already set stay in force.
   if (!gCache.enabled) {
      if (gCache.directory.empty()) {
         gCache.directory = directory;
      }
      gCache.updatePeriodHours = updatePeriodHours;
      if (gCache.lock == nullptr) {
         gCache.lock = MXUser_CreateRWLock("SslCrlCacheRWLock", kCacheLockRank);
      }
      if (gCache.table == nullptr) {
         gCache.table = std::make_unique<std::unordered_map<std::string, CacheEntry>>();
      }
      gCache.enabled = gCache.lock != nullptr && gCache.table != nullptr;
      if (!gCache.enabled) {
         gCache.directory.clear();
      }
   }
   return gCache.enabled;
}

bool SSL_InitCrlCache(const char *directory, uint32_t updatePeriodHours)
{
   SSLStateLock(true);
   bool enabled = SSLInitCrlCache(directory, updatePeriodHours);
   SSLStateLock(false);
   return enabled;
}

// The table goes under the write lock so that no reader is still using it; the lock itself is
// destroyed after its release. Clearing the directory lets a later initialization choose another.
void SSLUninitCrlCache(void)
{
   if (gCache.enabled) {
      MXUser_AcquireForWrite(gCache.lock);
      gCache.enabled = false;
      gCache.updatePeriodHours = 0;
      gCache.directory.clear();
      gCache.table.reset();
      MXUser_ReleaseRWLock(gCache.lock);
   }
   if (gCache.lock != nullptr) {
      MXUser_DestroyRWLock(gCache.lock);
      gCache.lock = nullptr;
   }
}

bool IsSSLCrlCacheEnabled(void)
{
   return gCache.enabled;
}

X509_CRL *SSLFetchCrlFromCache(const char *url)
{
   if (url == nullptr || url[0] == '\0') {
      Warning("SSLCRLCACHE: %s: Invalid parameter\n", "SSLFetchCrlFromCache");
      return nullptr;
   }
   std::string path = CachePathOf(url);
   std::string key = KeyOfPath(path);
   X509_CRL *copy = nullptr;
   bool expired = false;
   MXUser_AcquireForRead(gCache.lock);
   auto it = gCache.table->find(key);
   if (it != gCache.table->end() && !it->second.dirty) {
      if (CrlExpired(it->second.crl.get())) {
         expired = true;
      } else {
         // A copy is handed out since another thread may replace or erase the entry once the lock
         // is released.
         copy = X509_CRL_dup(it->second.crl.get());
      }
   }
   MXUser_ReleaseRWLock(gCache.lock);
   if (copy != nullptr) {
      return copy;
   }
   if (expired) {
      Log("SSLCRLCACHE: %s: CRL %s is past its next update. Will need to download again.\n",
          "SSLFetchCrlFromCache", path.c_str());
      // The read lock was released first, as the change needs the write lock. Entry and file go
      // together, or the expired CRL would be loaded from the file next time.
      MXUser_AcquireForWrite(gCache.lock);
      gCache.table->erase(key);
      DeleteCrlFile(path);
      MXUser_ReleaseRWLock(gCache.lock);
      return nullptr;
   }

   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      Log("SSLCRLCACHE: %s: Failed to get last access time of %s: %s\n", "NeedToDownloadCrlFromUrl",
          path.c_str(), strerror(errno));
      return nullptr;
   }
   // Age runs from the file's last access, not from its creation. With a period of 24 hours the
   // limit is 24 * 3600 = 86400 seconds: an age of 86400 still passes, while 90000 is logged as 25
   // hours and forces a download.
   long age = static_cast<long>(time(nullptr) - st.st_atime);
   if (age > static_cast<long>(gCache.updatePeriodHours) * kSecondsPerHour) {
      Log("SSLCRLCACHE: %s: CRL file %s has expired. %d hours have passed since the last access "
          "of the CRL file in file cache. Will need to download again.\n",
          "NeedToDownloadCrlFromUrl", path.c_str(), static_cast<int>(age / kSecondsPerHour));
      return nullptr;
   }
   if (!ReadCrlBufferFromFileCache(path)) {
      return nullptr;
   }
   MXUser_AcquireForRead(gCache.lock);
   it = gCache.table->find(key);
   if (it != gCache.table->end()) {
      // A recently used file can still hold a CRL past its next update, so this is tested after
      // loading as well.
      expired = CrlExpired(it->second.crl.get());
      copy = expired ? nullptr : X509_CRL_dup(it->second.crl.get());
   }
   MXUser_ReleaseRWLock(gCache.lock);
   if (expired) {
      MXUser_AcquireForWrite(gCache.lock);
      gCache.table->erase(key);
      DeleteCrlFile(path);
      MXUser_ReleaseRWLock(gCache.lock);
   }
   return copy;
}

bool SSLSaveCrlBufferToMemoryCache(const char *url, const unsigned char *der, int length)
{
   if (url == nullptr || url[0] == '\0' || der == nullptr || length < 1) {
      Warning("SSLCRLCACHE: %s: Invalid parameters\n", "SSLSaveCrlBufferToMemoryCache");
      return false;
   }
   // The path is computed before SaveToMemory takes the lock. The entry starts dirty because these
   // bytes are yet to be written to the file.
   return SaveToMemory(CachePathOf(url), der, length, true);
}

void SSLSaveCrlBufferToFileCache(X509_CRL *crl)
{
   static constexpr char kFn[] = "SSLSaveCrlBufferToFileCache";
   if (crl == nullptr) {
      Warning("SSLCRLCACHE: %s: Invalid parameters\n", kFn);
      return;
   }
   std::vector<std::string> keys = MatchingKeys(crl);
   if (keys.empty()) {
      Warning("SSLCRLCACHE: %s: Failed to retrieve CRL memory cache entry. SSLUninitCrlCache() "
              "could have already been called.\n",
              "SaveCrlBufferToFileCache");
      Warning("SSLCRLCACHE: %s: Failed to save CRL buffer to file cache.\n", kFn);
      return;
   }
   MXUser_AcquireForWrite(gCache.lock);
   for (const std::string &key : keys) {
      auto it = gCache.table->find(key);
      // The key may have disappeared since MatchingKeys released the lock; that is passed over,
      // while a failed write is logged.
      if (it != gCache.table->end() && !SaveCrlEntryToFileCache(it->second)) {
         Warning("SSLCRLCACHE: %s: Failed to save CRL memory cache entry %s.\n", kFn, key.c_str());
      }
   }
   MXUser_ReleaseRWLock(gCache.lock);
}

void SSLDeleteCrlFromCache(X509_CRL *crl)
{
   static constexpr char kFn[] = "SSLDeleteCrlFromCache";
   if (crl == nullptr) {
      Warning("SSLCRLCACHE: %s: Invalid parameters\n", kFn);
      return;
   }
   std::vector<std::string> keys = MatchingKeys(crl);
   if (keys.empty()) {
      Warning("SSLCRLCACHE: %s: Failed to retrieve CRL memory cache entry. SSLUninitCrlCache() "
              "could have already been called.\n",
              "DeleteCrlFromCache");
      Warning("SSLCRLCACHE: %s: Failed to delete CRL from cache.\n", kFn);
      return;
   }
   MXUser_AcquireForWrite(gCache.lock);
   for (const std::string &key : keys) {
      auto it = gCache.table->find(key);
      if (it == gCache.table->end()) {
         Warning("SSLCRLCACHE: %s: Failed to delete CRL cache entry %s.\n", kFn, key.c_str());
         continue;
      }
      // The file is deleted before the erase, because path is part of the entry and dies with it.
      DeleteCrlFile(it->second.path);
      gCache.table->erase(it);
   }
   MXUser_ReleaseRWLock(gCache.lock);
}
