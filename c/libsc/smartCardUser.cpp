#include "smartCardUser.h"

#include "pkcs11Config.h"
#include "pkcs11Module.h"

#include "agentLog.h"

#include <openssl/crypto.h>

namespace {

// From a loaded, initialised module to the login name; the module stays loaded.
bool userFromToken(Pkcs11Module *module, const Pkcs11Config &config, std::string *user)
{
   int index = 0;
   while (!pkcs11FindSlot(module, config, &index)) {
      if (!pkcs11WaitForToken(module, config, index)) {
         LogError("Failed to wait for token in slot %d\n", index);
         return false;
      }
   }
   if (!pkcs11OpenSession(module, index)) {
      LogError("Failed to init PKCS11 session\n");
      return false;
   }
   if (!pkcs11GetCertUser(module, config.mapper.c_str(), user)) {
      LogError("Failed to get user from certificate from slot %d\n", index);
      pkcs11CloseSession(module);
      return false;
   }
   pkcs11CloseSession(module);
   return true;
}

} // namespace

int smartCardGetUser(const char *configPath, std::string *user)
{
   OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                           OPENSSL_INIT_ADD_ALL_DIGESTS,
                       nullptr);
   Pkcs11Config config;
   if (!pkcs11LoadConfig(configPath, &config)) {
      LogError("Failed to load config file\n");
      return -1;
   }
   std::unique_ptr<Pkcs11Module> module;
   if (!pkcs11LoadModule(config, &module)) {
      LogError("Failed to load pkcs11 module\n");
      return -1;
   }
   if (!pkcs11InitModule(module.get())) {
      LogError("Failed to init pkcs11 module\n");
      pkcs11ReleaseModule(&module);
      return -1;
   }
   std::string found;
   const bool ok = userFromToken(module.get(), config, &found);
   pkcs11ReleaseModule(&module);
   if (!ok || found.empty()) {
      return -1;
   }
   *user = found;
   return 0;
}
