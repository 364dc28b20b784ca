/*
 * Turns on OpenSSL's FIPS mode when it is required and not already active. initFipsMode queries
 * and changes the mode only through the table it is given, and systemFipsProviderOps supplies the
 * table with the real calls.
 */
#include "fips.h"

#include "ferryLog.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

bool systemAvailable()
{
   return OSSL_PROVIDER_available(nullptr, "fips") == 1;
}

bool systemEnabled()
{
   return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

bool systemEnable()
{
   return EVP_default_properties_enable_fips(nullptr, 1) == 1;
}

unsigned long systemError()
{
   return ERR_get_error();
}

const FipsProviderOps kSystemOps = {systemAvailable, systemEnabled, systemEnable, systemError};

} // namespace

const FipsProviderOps &systemFipsProviderOps()
{
   return kSystemOps;
}

bool initFipsMode(const FipsProviderOps &ops, bool activationRequired)
{
   bool available = ops.available();
   // enabled is asked only when the provider is available; without the provider, the mode counts
   // as inactive whatever the default properties say.
   if (available && ops.enabled()) {
      FERRY_LOG(kLogInfo, "Initial OpenSSL FIPS mode is active.");
      return true;
   }
   FERRY_LOG(kLogInfo, "Initial OpenSSL FIPS mode is inactive.");
   if (!activationRequired) {
      FERRY_LOG(kLogInfo, "OpenSSL FIPS mode activation is not required.");
      return true;
   }
   FERRY_LOG(kLogInfo, "OpenSSL FIPS mode activation is required.");
   // With no provider, enable is skipped and control falls through to the failure below.
   if (available && ops.enable()) {
      FERRY_LOG(kLogInfo, "OpenSSL FIPS mode has been activated.");
      return true;
   }
   char text[256];
   ERR_error_string_n(ops.error(), text, sizeof text);
   FERRY_LOG(kLogError, "Failed to activate OpenSSL FIPS mode: " << text);
   return false;
}
