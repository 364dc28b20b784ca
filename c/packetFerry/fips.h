// FIPS mode of OpenSSL's default library context.
#pragma once

// The three provider calls, behind a table so that other providers can stand in for them.
struct FipsProviderOps {
   bool (*available)();      // the "fips" provider can be loaded
   bool (*enabled)();        // FIPS is on in the default properties
   bool (*enable)();         // turns FIPS on in the default properties
   unsigned long (*error)(); // takes the first queued OpenSSL error (0 when none)
};

// The calls into the system's OpenSSL.
const FipsProviderOps &systemFipsProviderOps();

// True when FIPS mode is active or not required; activationRequired says whether the
// environment asks for it. Logs each step; false when activation was required and failed.
bool initFipsMode(const FipsProviderOps &ops, bool activationRequired);

// Name of the environment variable that asks for FIPS mode (any value, also empty).
constexpr const char *kFipsEnvVar = "__VELKOR_OPENSSL_FIPS";
