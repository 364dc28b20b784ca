// Internal shape of user key rings, shared by the key-safe sources.
#pragma once

#include "keySafe.h"

#include <vector>

struct KeySafeRingEntry {
   KeyLocator *locator = nullptr;
   CryptoKey *key = nullptr;
   uint8_t *passData = nullptr; // the passphrase with its NUL, encrypted with MAC
   size_t passLen = 0;
   const CryptoKeyedHash *passHash = nullptr;
   CryptoKey *passKey = nullptr;
};

struct KeySafeUserRing {
   uint32_t count = 0;
   std::vector<KeySafeRingEntry> entries;
};

void keySafeEntryClear(KeySafeRingEntry &e);
bool keySafeEntryCopy(const KeySafeRingEntry &from, KeySafeRingEntry &to);

// The passphrase of an entry, decrypted (free with Crypto_FreeString), or null.
char *keySafeEntryPassphrase(const KeySafeRingEntry &e);

// A KeyLocatorCallback answering every passphrase request with data, a NUL-terminated
// passphrase: a malloc'd copy of its bytes without the NUL.
bool keySafeAnswerPassphrase(KeyLocatorState *state, void *data, const KeyLocatorIndirect *indirect,
                             uint8_t **out, size_t *outLen);
