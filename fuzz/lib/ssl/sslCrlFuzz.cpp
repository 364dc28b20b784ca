// CRL DER bytes through the revocation cache: the memory entry, its file in a scratch cache
// directory, the read back and the removal.
#include "sslInt.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr char kUrl[] = "http://127.0.0.1:1/fuzz.crl";

// A scratch cache directory, removed with the cache at exit.
struct ScratchCache {
   std::string dir;
   ScratchCache()
   {
      char tmpl[] = "/tmp/vlkCrlFuzzXXXXXX";
      dir = mkdtemp(tmpl);
   }
   ~ScratchCache()
   {
      SSLUninitCrlCache();
      std::string command = "rm -rf '" + dir + "'";
      if (system(command.c_str()) != 0) {
         perror("rm");
      }
   }
};

std::string CacheDir()
{
   static ScratchCache cache;
   return cache.dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (!SSLInitCrlCache(CacheDir().c_str(), 1)) {
      __builtin_trap();
   }
   int length = static_cast<int>(size > 1 << 20 ? 1 << 20 : size);
   bool saved = SSLSaveCrlBufferToMemoryCache(kUrl, data, length);
   const unsigned char *p = data;
   X509_CRL *crl = d2i_X509_CRL(nullptr, &p, length);
   if (saved != (crl != nullptr)) {
      __builtin_trap();
   }
   if (crl != nullptr) {
      SSLSaveCrlBufferToFileCache(crl);
      X509_CRL *cached = SSLFetchCrlFromCache(kUrl);
      X509_CRL_free(cached);
      SSLDeleteCrlFromCache(crl);
      X509_CRL_free(crl);
   }
   ERR_clear_error();
   return 0;
}
