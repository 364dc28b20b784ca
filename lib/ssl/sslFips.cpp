// Installing OpenSSL's FIPS provider from beside the libcrypto already loaded in the process.
#include "sslInt.h"

#include "log.h"
#include "panic.h"
#include "vlkAssert.h"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Switches on OpenSSL's FIPS provider from a configuration held in memory. SSL_FIPSInstall finds
// the directory of the libcrypto already loaded, has MacOfFile compute the HMAC-SHA256 of the
// module there, writes it over the placeholder in gFipsConfig and loads that text as OpenSSL
// configuration. It must run at most once and before the SSL module is initialized. A false result
// means that a step failed, with a message logged.
constexpr const char kCryptoLibrary[] = "libcrypto.so.3";
constexpr const char kFipsModule[] = "fips.so";
constexpr size_t kReadBlockBytes = 4096;
constexpr size_t kMacBytes = 32;

// The module-integrity key that OpenSSL's own FIPS installer uses.
constexpr unsigned char kFipsModuleKey[kMacBytes] = {
    0xf4, 0x55, 0x66, 0x50, 0xac, 0x31, 0xd3, 0x54, 0x61, 0x61, 0x0b, 0xac, 0x4e, 0xd8, 0x1b, 0x1a,
    0x18, 0x1b, 0x2d, 0x8a, 0x43, 0xea, 0x28, 0x54, 0xcb, 0xae, 0x22, 0xca, 0x74, 0x56, 0x08, 0x13,
};

// Has to occur character for character in gFipsConfig, where strstr looks it up. Its 32
// two-character pairs and 31 colons make 3 * 32 - 1 = 95 characters, the length of the MAC as
// text.
constexpr const char kMacPlaceholder[] = "!!:@@:##:$$:%%:^^:&&:**:((:)):--:++:==:__:<<:>>:??:..:,,:"
                                         ";;:[[:]]:{{:}}:~~:``:||:00:11:22:33:44";

// Changed in place when the MAC is known, which is why the installation runs once.
char gFipsConfig[] =
    "config_diagnostics = 1\n"
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "alg_section = algorithm_sect\n"
    "[provider_sect]\n"
    "fips = fips_sect\n"
    "default = default_sect\n"
    "[algorithm_sect]\n"
    "default_properties = fips=no\n"
    "[default_sect]\n"
    "activate = 1\n"
    "[fips_sect]\n"
    "activate = 1\n"
    "install-version = 1\n"
    "conditional-errors = 1\n"
    "security-checks = 1\n"
    "module-mac = "
    "!!:@@:##:$$:%%:^^:&&:**:((:)):--:++:==:__:<<:>>:??:..:,,:;;:[[:]]:{{:}}:~~:``:"
    "||:00:11:22:33:44\n";
static_assert(sizeof kMacPlaceholder - 1 == 3 * kMacBytes - 1, "placeholder of 32 pairs");

// Set by the first call whatever its outcome, so even a failed installation cannot be tried again.
std::atomic<bool> gFipsInstallCalled{false};

bool MacOfFile(const std::string &path, unsigned char mac[kMacBytes])
{
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      Warning("lib/ssl: Cannot open %s\n", path.c_str());
      return false;
   }
   bool ok = false;
   EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   EVP_MAC_CTX *ctx = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
   char digest[] = "SHA256";
   OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                          OSSL_PARAM_construct_end()};
   if (ctx != nullptr && EVP_MAC_init(ctx, kFipsModuleKey, sizeof kFipsModuleKey, params) == 1) {
      ok = true;
      unsigned char block[kReadBlockBytes];
      size_t n;
      // fread returns 0 at the end of the file and on an error alike, hence the ferror test after
      // the loop.
      while (ok && (n = fread(block, 1, sizeof block, f)) > 0) {
         ok = EVP_MAC_update(ctx, block, n) == 1;
      }
      size_t macLength = 0;
      ok = ok && !ferror(f) && EVP_MAC_final(ctx, mac, &macLength, kMacBytes) == 1 &&
           macLength == kMacBytes;
   }
   if (!ok) {
      SSLLogErrorQueue(true);
      Warning("lib/ssl: Failed to calculate HMAC of FIPS module.\n");
   }
   EVP_MAC_CTX_free(ctx);
   EVP_MAC_free(hmac);
   fclose(f);
   return ok;
}

} // namespace

bool SSL_FIPSInstall(void)
{
   bool expected = false;
   if (!gFipsInstallCalled.compare_exchange_strong(expected, true)) {
      Panic("SSL Error: SSL_FIPSInstall should NOT be called twice.\n");
   }
   VERIFY(!SSL_IsSSLModuleInitialized());

   // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the path found
   // belongs to the libcrypto in use and no second copy is brought in.
   void *handle = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_NOLOAD);
   if (handle == nullptr) {
      Warning("lib/ssl: Cannot find OpenSSL crypto module in process.\n");
      return false;
   }
   void *symbol = dlsym(handle, "OPENSSL_init_crypto");
   Dl_info info = {};
   bool found = symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr;
   // Copied before dlclose, because dli_fname points to memory of the dynamic loader.
   std::string libraryPath = found ? info.dli_fname : "";
   dlclose(handle);
   if (symbol == nullptr) {
      Warning("lib/ssl: Cannot find OPENSSL_init_crypto in OpenSSL.\n");
      return false;
   }
   if (!found) {
      Warning("lib/ssl: Cannot get path to OpenSSL crypto module.\n");
      return false;
   }
   // A relative path would depend on the current directory, and so would the choice of the module.
   if (!SSL_IsFullPath(libraryPath.c_str())) {
      Warning("lib/ssl: Library path %s is NOT a full path, ignoring for security reasons.\n",
              libraryPath.c_str());
      return false;
   }
   size_t slash = libraryPath.rfind('/');
   VERIFY(libraryPath.substr(slash + 1) == kCryptoLibrary);
   std::string directory = libraryPath.substr(0, slash);

   unsigned char mac[kMacBytes];
   if (!MacOfFile(directory + "/" + kFipsModule, mac)) {
      return false;
   }
   if (OSSL_PROVIDER_set_default_search_path(nullptr, directory.c_str()) != 1) {
      SSLLogErrorQueue(true);
      return false;
   }
   Log("lib/ssl: Set OpenSSL provider search path to %s\n", directory.c_str());

   char *placeholder = strstr(gFipsConfig, kMacPlaceholder);
   VERIFY(placeholder != nullptr);
   for (size_t i = 0; i < kMacBytes; i++) {
      // A step writes three characters and a NUL: 0x0a gives "0A:" with the NUL on the next pair,
      // which the next step overwrites. The last step starts at 3 * 31 = 93 and puts its newline
      // and NUL where the text already had them.
      snprintf(placeholder + 3 * i, 4, i + 1 < kMacBytes ? "%02X:" : "%02X\n", mac[i]);
   }

   bool ok = false;
   CONF *conf = NCONF_new(nullptr);
   BIO *bio = BIO_new_mem_buf(gFipsConfig, static_cast<int>(sizeof gFipsConfig));
   long errorLine = 0;
   if (conf == nullptr || bio == nullptr || NCONF_load_bio(conf, bio, &errorLine) <= 0 ||
       CONF_modules_load(conf, nullptr, 0) <= 0) {
      Warning("lib/ssl: Failed to load \"fips\" module.\n");
   } else {
      // Loading by name shows that the provider can be used; the unload gives back this one
      // reference, while the activation made by the configuration keeps the provider available.
      OSSL_PROVIDER *fips = OSSL_PROVIDER_load(nullptr, "fips");
      if (fips == nullptr) {
         Warning("lib/ssl: Failed to load \"fips\" provider.\n");
      } else {
         OSSL_PROVIDER_unload(fips);
         ok = true;
      }
   }
   BIO_free(bio);
   if (!ok) {
      SSLLogErrorQueue(true);
      NCONF_free(conf);
      Warning("lib/ssl: Failed to load in-memory config for OpenSSL.\n");
      return false;
   }
   NCONF_free(conf);
   VERIFY(OSSL_PROVIDER_available(nullptr, "fips"));
   return true;
}
