// Key safes: a secret sealed for several keys as a list of pair locators.

#include "keySafeInt.h"

#include "cryptoText.h"

#include "log.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

struct KeySafe {
   KeyLocator *locators = nullptr;
   uint8_t *data = nullptr;
   size_t dataLen = 0;
};

namespace {

void storeData(KeySafe *safe, uint8_t *data, size_t len)
{
   Crypto_Free(safe->data, safe->dataLen);
   safe->data = data;
   safe->dataLen = len;
}

KeySafeError addPairs(KeySafe *safe, const KeySafeUserRing *ring)
{
   if (ring == nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   for (const KeySafeRingEntry &e : ring->entries) {
      KeyLocator *pair = nullptr;
      if (e.key == nullptr || e.locator == nullptr ||
          KeyLocator_CreatePair(e.locator, e.key, safe->data, safe->dataLen, &pair) !=
              KEYLOC_SUCCESS) {
         return KEYSAFE_ERROR_LOCATOR;
      }
      KeyLocator_ListAddFirst(safe->locators, pair);
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// Opens one pair with a passphrase entry.
KeySafeError unlockWithPassphrase(KeySafe *safe, const KeyLocator *pair, const KeySafeRingEntry &e)
{
   if (e.passData == nullptr) {
      return KEYSAFE_ERROR_NEED_KEY;
   }
   char *passphrase = keySafeEntryPassphrase(e);
   if (passphrase == nullptr) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   CryptoKey *key = nullptr;
   KeySafeError err = KEYSAFE_ERROR_LOCATOR;
   if (KeyLocator_FollowExtract(nullptr, KeyLocator_GetPair(pair)->locker, false,
                                keySafeAnswerPassphrase, passphrase, &key) == KEYLOC_SUCCESS) {
      uint8_t *data = nullptr;
      size_t len = 0;
      if (KeyLocator_UnlockPair(nullptr, pair, key, false, &data, &len) == KEYLOC_SUCCESS) {
         storeData(safe, data, len);
         err = KEYSAFE_ERROR_SUCCESS;
      }
   }
   CryptoKey_Free(key);
   Crypto_FreeString(passphrase);
   return err;
}

bool unlockWithKey(KeyLocatorState *state, KeySafe *safe, const KeyLocator *pair,
                   const CryptoKey *key)
{
   uint8_t *data = nullptr;
   size_t len = 0;
   if (KeyLocator_UnlockPair(state, pair, key, true, &data, &len) != KEYLOC_SUCCESS) {
      return false;
   }
   storeData(safe, data, len);
   return true;
}

} // namespace

extern "C" {

KeySafeError KeySafe_Create(const KeySafeUserRing *ring, const uint8_t *data, size_t length,
                            KeySafe **out)
{
   *out = nullptr;
   auto *safe = new (std::nothrow) KeySafe();
   if (safe == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   safe->data = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
   if (safe->data == nullptr || KeyLocator_CreateList(&safe->locators) != KEYLOC_SUCCESS) {
      KeySafe_Destroy(safe);
      return KEYSAFE_ERROR_NOMEM;
   }
   if (length > 0) {
      memcpy(safe->data, data, length);
   }
   safe->dataLen = length;
   KeySafeError err = addPairs(safe, ring);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(safe);
      return err;
   }
   *out = safe;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **out)
{
   *out = nullptr;
   auto *copy = new (std::nothrow) KeySafe();
   if (copy == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_Clone(safe->locators, &copy->locators) != KEYLOC_SUCCESS) {
      KeySafe_Destroy(copy);
      return KEYSAFE_ERROR_LOCATOR;
   }
   if (safe->data != nullptr) {
      copy->data = static_cast<uint8_t *>(malloc(safe->dataLen > 0 ? safe->dataLen : 1));
      if (copy->data == nullptr) {
         KeySafe_Destroy(copy);
         return KEYSAFE_ERROR_NOMEM;
      }
      memcpy(copy->data, safe->data, safe->dataLen);
      copy->dataLen = safe->dataLen;
   }
   *out = copy;
   return KEYSAFE_ERROR_SUCCESS;
}

void KeySafe_Destroy(KeySafe *safe)
{
   if (safe == nullptr) {
      return;
   }
   KeyLocator_Destroy(safe->locators);
   Crypto_Free(safe->data, safe->dataLen);
   delete safe;
}

KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **out)
{
   *out = nullptr;
   auto *safe = new (std::nothrow) KeySafe();
   if (safe == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   // The text need not be NUL-terminated within length.
   char *copy = static_cast<char *>(malloc(length + 1));
   if (copy == nullptr) {
      delete safe;
      return KEYSAFE_ERROR_NOMEM;
   }
   if (length > 0) {
      memcpy(copy, text, length);
   }
   copy[length] = '\0';
   KeyLocError err = KeyLocator_Import(copy, &safe->locators);
   Crypto_Free(copy, length + 1);
   if (err != KEYLOC_SUCCESS || KeyLocator_GetType(safe->locators) != KEYLOCATOR_TYPE_LIST) {
      KeySafe_Destroy(safe);
      return err == KEYLOC_MEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
   }
   *out = safe;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length)
{
   *length = 0;
   if (KeyLocator_Export(safe->locators, text) != KEYLOC_SUCCESS) {
      *text = nullptr;
      return KEYSAFE_ERROR_LOCATOR;
   }
   *length = strlen(*text) + 1;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, const KeySafeUserRing *ring)
{
   if (safe->data != nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   if (KeyLocator_ListIsEmpty(safe->locators)) {
      return KEYSAFE_ERROR_EMPTY;
   }
   if (ring != nullptr) {
      for (const KeySafeRingEntry &e : ring->entries) {
         for (KeyLocator *p = KeyLocator_ListFirst(safe->locators); p != nullptr;
              p = KeyLocator_ListNext(safe->locators, p)) {
            const KeyLocatorPair *pair = KeyLocator_GetPair(p);
            if (pair == nullptr || pair->locker == nullptr) {
               continue;
            }
            if (KeyLocator_GetType(pair->locker) == KEYLOCATOR_TYPE_PHRASE &&
                e.locator != nullptr && KeyLocator_GetType(e.locator) == KEYLOCATOR_TYPE_PHRASE) {
               if (unlockWithPassphrase(safe, p, e) == KEYSAFE_ERROR_SUCCESS) {
                  return KEYSAFE_ERROR_SUCCESS;
               }
            } else if (e.key != nullptr && unlockWithKey(state, safe, p, e.key)) {
               return KEYSAFE_ERROR_SUCCESS;
            }
         }
      }
   }
   static const KeyLocatorType kFollowOrder[] = {KEYLOCATOR_TYPE_FQID, KEYLOCATOR_TYPE_ROLE,
                                                 KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_TYPE_LDAP,
                                                 KEYLOCATOR_TYPE_PHRASE};
   for (KeyLocatorType type : kFollowOrder) {
      for (KeyLocator *p = KeyLocator_ListFirst(safe->locators); p != nullptr;
           p = KeyLocator_ListNext(safe->locators, p)) {
         const KeyLocatorPair *pair = KeyLocator_GetPair(p);
         if (pair == nullptr || pair->locker == nullptr ||
             KeyLocator_GetType(pair->locker) != type || state == nullptr) {
            continue;
         }
         CryptoKey *key = nullptr;
         if (KeyLocator_FollowExtract(state, pair->locker, true, nullptr, nullptr, &key) ==
             KEYLOC_SUCCESS) {
            bool ok = unlockWithKey(state, safe, p, key);
            CryptoKey_Free(key);
            if (ok) {
               return KEYSAFE_ERROR_SUCCESS;
            }
         }
      }
   }
   return KEYSAFE_ERROR_NEED_KEY;
}

void KeySafe_Lock(KeySafe *safe)
{
   storeData(safe, nullptr, 0);
}

KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *length)
{
   if (safe->data == nullptr) {
      *data = nullptr;
      *length = 0;
      return KEYSAFE_ERROR_LOCKED;
   }
   *data = safe->data;
   *length = safe->dataLen;
   return KEYSAFE_ERROR_SUCCESS;
}

KeyLocator *KeySafe_GetLocators(const KeySafe *safe)
{
   return safe->locators;
}

KeySafeError KeySafe_AddLocators(KeySafe *safe, const KeySafeUserRing *ring)
{
   if (safe->data == nullptr) {
      return KEYSAFE_ERROR_LOCKED;
   }
   return addPairs(safe, ring);
}

KeySafeError KeySafe_RegenerateUserRing(const KeySafe *safe, KeyLocatorState *state,
                                        KeySafeUserRing **out)
{
   KeySafeError err = KeySafeUserRing_Create(out);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   for (KeyLocator *p = KeyLocator_ListFirst(safe->locators); p != nullptr;
        p = KeyLocator_ListNext(safe->locators, p)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair == nullptr || pair->locker == nullptr) {
         continue;
      }
      CryptoKey *key = nullptr;
      if (KeyLocator_FollowExtract(state, pair->locker, true, nullptr, nullptr, &key) !=
          KEYLOC_SUCCESS) {
         continue;
      }
      err = KeySafeUserRing_AddLocator(*out, pair->locker, key);
      CryptoKey_Free(key);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         KeySafeUserRing_Destroy(*out);
         *out = nullptr;
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_Unseal(KeyLocatorState *state, const char *text, size_t length,
                            const KeySafeUserRing *ring, KeySafe **outSafe, CryptoKey **outKey)
{
   if (outSafe != nullptr) {
      *outSafe = nullptr;
   }
   if (outKey != nullptr) {
      *outKey = nullptr;
   }
   KeySafe *safe = nullptr;
   KeySafeError err = KeySafe_Import(text, length, &safe);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafe_Unlock(state, safe, ring);
   }
   if (err == KEYSAFE_ERROR_SUCCESS && outKey != nullptr) {
      if (safe->data == nullptr) {
         err = KEYSAFE_ERROR_LOCKED;
      } else if (CryptoKey_Import(reinterpret_cast<const char *>(safe->data), safe->dataLen,
                                  nullptr, outKey) != CRYPTO_ERROR_SUCCESS) {
         err = KEYSAFE_ERROR_CRYPTO_ERROR;
      }
   }
   if (err == KEYSAFE_ERROR_SUCCESS && outSafe != nullptr) {
      *outSafe = safe;
   } else {
      KeySafe_Destroy(safe);
   }
   return err;
}

KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **outSafe, char **text,
                          size_t *length)
{
   if (outSafe != nullptr) {
      *outSafe = nullptr;
   }
   if (text != nullptr) {
      *text = nullptr;
   }
   if (length != nullptr) {
      *length = 0;
   }
   if (KeySafeUserRing_FollowAllLocators(nullptr, ring) != KEYSAFE_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   bool generated = false;
   if (*key == nullptr) {
      const CryptoCipher *cipher = nullptr;
      KeySafeError err = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
      if (CryptoKey_Generate(cipher, key) != CRYPTO_ERROR_SUCCESS) {
         return KEYSAFE_ERROR_CRYPTO_ERROR;
      }
      generated = true;
   }
   char *keyText = nullptr;
   size_t keyLen = 0;
   KeySafe *safe = nullptr;
   KeySafeError err = CryptoKey_Export(*key, nullptr, &keyText, &keyLen) == CRYPTO_ERROR_SUCCESS
                          ? KEYSAFE_ERROR_SUCCESS
                          : KEYSAFE_ERROR_CRYPTO_ERROR;
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(keyText), keyLen, &safe);
   }
   Crypto_Free(keyText, keyLen);
   if (err == KEYSAFE_ERROR_SUCCESS && text != nullptr) {
      size_t n = 0;
      err = KeySafe_Export(safe, text, &n);
      if (length != nullptr) {
         *length = n;
      }
   }
   if (err == KEYSAFE_ERROR_SUCCESS && outSafe != nullptr) {
      *outSafe = safe;
   } else {
      KeySafe_Destroy(safe);
   }
   if (err != KEYSAFE_ERROR_SUCCESS && generated) {
      CryptoKey_Free(*key);
      *key = nullptr;
   }
   return err;
}

const char *KeySafe_GetKeyedHashName(const KeySafe *safe)
{
   KeyLocator *first = KeyLocator_ListFirst(safe->locators);
   const KeyLocatorPair *pair = first != nullptr ? KeyLocator_GetPair(first) : nullptr;
   return pair != nullptr ? CryptoKeyedHash_ToString(pair->keyedHash) : "HMAC-SHA-1";
}

const char *KeySafeError_ToMsgString(KeySafeError err)
{
   static const char *const kTexts[] = {
       "@&!*@*@(msg.keysafe.success)The operation completed successfully",
       "@&!*@*@(msg.keysafe.mem)Memory exhausted",
       "@&!*@*@(msg.keysafe.failed)Encryption failed",
       "@&!*@*@(msg.keysafe.needKey)Required key was not supplied",
       "@&!*@*@(msg.keysafe.badFormat)The import data format is not recognized",
       "@&!*@*@(msg.keysafe.unknown)Unknown error",
       "@&!*@*@(msg.keysafe.locked)This operation is not valid on locked key safe",
       "@&!*@*@(msg.keysafe.empty)Key safe contains no locators",
       "@&!*@*@(msg.keysafe.io)I/O error",
       "@&!*@*@(msg.keysafe.locator)Key locator error",
       "@&!*@*@(msg.keysafe.param)Incorrect parameter",
   };
   unsigned code = unsigned(err);
   return code < sizeof kTexts / sizeof kTexts[0]
              ? kTexts[code]
              : "@&!*@*@(msg.keysafe.inval)Unknown Key safe error";
}

const char *KeySafeError_ToString(KeySafeError err)
{
   const char *msg = KeySafeError_ToMsgString(err);
   const char *close = strchr(msg, ')');
   return close != nullptr ? close + 1 : msg;
}

} // extern "C"
