// The known-host file db: one "host type base64" line per identity, host names optionally
// stored as "|1|salt|hmac". Every operation works under the file's lock, so adds, lookups and
// every delete method are coordinated between processes.

#include "sslId.h"

#include "sslIdInt.h"

#include "base64.h"
#include "crypto.h"
#include "fileLock.h"
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kLockWaitMs = 3500;
constexpr size_t kSaltSize = 20;
constexpr size_t kHashedFieldLength = 60;
constexpr size_t kHashSeparatorPos = 31;
constexpr size_t kMaxFileBytes = 16 << 20;

const char *const kTypeNames[] = {"(none)", "cert-sha1"};

size_t gHashSize;
size_t gSaltSize;
size_t gBase64Size;

struct FileDb {
   SslIdDb ops;
   std::string path;
   bool hashHostNames;
   int32_t deleteMethod;
};

FileDb *fileDb(SslIdDb *db)
{
   return reinterpret_cast<FileDb *>(db);
}

const char *typeName(int32_t idType)
{
   return idType >= 0 && idType < 2 ? kTypeNames[idType] : nullptr;
}

struct Lock {
   FileLockToken *token = nullptr;
   Lock(const std::string &path, bool shared)
   {
      int err = 0;
      token = FileLock_Lock(path.c_str(), shared, kLockWaitMs, &err, nullptr);
      if (token == nullptr) {
         Log("SSLID: cannot lock %s: %s\n", path.c_str(), strerror(err));
      }
   }
   ~Lock()
   {
      if (token != nullptr) {
         FileLock_Unlock(token, nullptr, nullptr);
      }
   }
};

bool readAll(int fd, std::string &out)
{
   char buf[4096];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 || out.size() + size_t(n) > kMaxFileBytes) {
         return false;
      }
      if (n == 0) {
         return true;
      }
      out.append(buf, size_t(n));
   }
}

bool writeAll(int fd, const char *p, size_t n, off_t at)
{
   while (n > 0) {
      ssize_t w = pwrite(fd, p, n, at);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= size_t(w);
      at += w;
   }
   return true;
}

std::string hashHost(const uint8_t *salt, size_t saltLen, const char *hostName)
{
   uint8_t mac[20];
   if (CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA1(), salt, saltLen, hostName,
                               strlen(hostName), mac, sizeof mac) != CRYPTO_ERROR_SUCCESS) {
      return "";
   }
   char b64[32];
   if (!Base64_Encode(mac, sizeof mac, b64, sizeof b64, nullptr)) {
      return "";
   }
   return b64;
}

// Where the first line matching host and type starts and ends, and where its type field is.
struct Match {
   size_t lineStart;
   size_t lineEnd;
   size_t typeOffset;
   SslId *id;
};

bool findLine(const std::string &file, const char *hostName, int32_t idType, Match *m)
{
   const char *name = typeName(idType);
   if (idType == SSLID_TYPE_NONE || name == nullptr) {
      return false;
   }
   size_t start = 0;
   while (start < file.size()) {
      size_t nl = file.find('\n', start);
      size_t end = nl == std::string::npos ? file.size() : nl + 1;
      std::string line = file.substr(start, end - start);
      std::string f[3];
      size_t off[3];
      if (SslIdSplitLine(line, f, off) && f[1] == name && !f[2].empty() &&
          SslIdHostFieldMatches(f[0], hostName)) {
         SslId *id = SslId_FromBase64(idType, f[2].c_str());
         if (id != nullptr) {
            *m = Match{start, end, start + off[1], id};
            return true;
         }
      }
      start = end;
   }
   return false;
}

bool fileAdd(SslIdDb *db, const char *hostName, const SslId *id)
{
   FileDb *f = fileDb(db);
   const char *name = typeName(id->idType);
   if (name == nullptr) {
      return false;
   }
   std::string line;
   if (f->hashHostNames) {
      uint8_t salt[kSaltSize];
      char saltText[32];
      if (CryptoRandom_GetBytes(salt, sizeof salt) != CRYPTO_ERROR_SUCCESS ||
          !Base64_Encode(salt, sizeof salt, saltText, sizeof saltText, nullptr)) {
         return false;
      }
      std::string hash = hashHost(salt, sizeof salt, hostName);
      if (hash.empty()) {
         return false;
      }
      line = std::string("|1|") + saltText + "|" + hash;
   } else {
      line = hostName;
   }
   line += ' ';
   line += name;
   line += ' ';
   line += SslId_GetAsBase64(const_cast<SslId *>(id));
   line += '\n';

   Lock lock(f->path, false);
   if (lock.token == nullptr) {
      return false;
   }
   int fd = open(f->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
   ok = close(fd) == 0 && ok;
   return ok;
}

SslId *fileGet(SslIdDb *db, const char *hostName, int32_t idType)
{
   FileDb *f = fileDb(db);
   Lock lock(f->path, true);
   if (lock.token == nullptr) {
      return nullptr;
   }
   int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   std::string file;
   bool ok = readAll(fd, file);
   close(fd);
   Match m;
   return ok && findLine(file, hostName, idType, &m) ? m.id : nullptr;
}

bool fileDelete(SslIdDb *db, const char *hostName, int32_t idType)
{
   FileDb *f = fileDb(db);
   if (f->deleteMethod != SSLID_DELETE_MARK && f->deleteMethod != SSLID_DELETE_REMOVE) {
      return false;
   }
   Lock lock(f->path, false);
   if (lock.token == nullptr) {
      return false;
   }
   int fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   std::string file;
   Match m;
   bool ok = readAll(fd, file) && findLine(file, hostName, idType, &m);
   if (ok) {
      SslId_Release(m.id);
      if (f->deleteMethod == SSLID_DELETE_MARK) {
         ok = writeAll(fd, "_", 1, off_t(m.typeOffset));
      } else {
         std::string tail = file.substr(m.lineEnd);
         ok = writeAll(fd, tail.data(), tail.size(), off_t(m.lineStart)) &&
              ftruncate(fd, off_t(m.lineStart + tail.size())) == 0;
      }
   }
   ok = close(fd) == 0 && ok;
   return ok;
}

} // namespace

bool SslIdSplitLine(const std::string &line, std::string fields[3], size_t offsets[3])
{
   size_t p = 0;
   for (int i = 0; i < 3; i++) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) {
         p++;
      }
      size_t start = p;
      while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '\r' &&
             line[p] != '\n') {
         p++;
      }
      if (p == start) {
         return false;
      }
      fields[i] = line.substr(start, p - start);
      offsets[i] = start;
   }
   return true;
}

bool SslIdHostFieldMatches(const std::string &field, const char *hostName)
{
   if (field.compare(0, 3, "|1|") == 0) {
      if (field.size() != kHashedFieldLength || field[kHashSeparatorPos] != '|') {
         return false;
      }
      std::string saltText = field.substr(3, kHashSeparatorPos - 3);
      uint8_t salt[32];
      size_t saltLen = 0;
      if (!Base64_Decode(saltText.c_str(), salt, sizeof salt, &saltLen) || saltLen != kSaltSize) {
         return false;
      }
      std::string hash = hashHost(salt, saltLen, hostName);
      return !hash.empty() &&
             CRYPTO_memcmp(hash.data(), field.data() + kHashSeparatorPos + 1, 28) == 0;
   }
   size_t start = 0;
   for (;;) {
      size_t comma = field.find(',', start);
      std::string name = field.substr(start, comma == std::string::npos ? comma : comma - start);
      if (strcasecmp(name.c_str(), hostName) == 0) {
         return true;
      }
      if (comma == std::string::npos) {
         return false;
      }
      start = comma + 1;
   }
}

extern "C" {

void SslIdDb_InitFileDbBackend(void)
{
   gHashSize = 20;
   gSaltSize = kSaltSize;
   gBase64Size = 29;
}

SslIdDb *SslIdDb_OpenFileDb(const char *path, bool hashHostNames)
{
   if (access(path, R_OK | W_OK) != 0) {
      return nullptr;
   }
   auto *db =
       new FileDb{SslIdDb{fileAdd, fileGet, fileDelete}, path, hashHostNames, SSLID_DELETE_NONE};
   return &db->ops;
}

SslIdDb *SslIdDb_CreateFileDb(const char *path, bool hashHostNames)
{
   int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      return nullptr;
   }
   close(fd);
   return SslIdDb_OpenFileDb(path, hashHostNames);
}

void SslIdDb_SetFileDbDeleteMethod(SslIdDb *db, int32_t method)
{
   fileDb(db)->deleteMethod = method;
}

void SslIdDb_CloseFileDb(SslIdDb *db)
{
   delete fileDb(db);
}

bool SslIdFileDb_GetHashHostNamesDefault(void)
{
   return true;
}

bool SslIdFileDb_GetHashHostNames(const SslIdDb *db)
{
   return reinterpret_cast<const FileDb *>(db)->hashHostNames;
}

} // extern "C"
