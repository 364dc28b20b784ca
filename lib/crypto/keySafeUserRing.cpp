// User key rings: keys and key sources used to seal and unseal key safes.

#include "keySafeInt.h"

#include "cryptoText.h"

#include "base64.h"
#include "config.h"
#include "log.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <openssl/crypto.h>

namespace {

constexpr const char *kDefaultRingPassword = "{9C6D1B27-5E81-4d2a-B7C0-E39A5D06C4A8}";

std::mutex gRingPasswordLock;
std::string *gRingPassword;

std::string ringExportPassword()
{
   {
      std::lock_guard<std::mutex> hold(gRingPasswordLock);
      if (gRingPassword != nullptr) {
         return *gRingPassword;
      }
   }
   char *setting = Config_GetString(kDefaultRingPassword, "keySafe.userRingExportPassword");
   std::string password = setting != nullptr ? setting : kDefaultRingPassword;
   Crypto_FreeString(setting);
   return password;
}

struct Cleansed {
   std::string s;
   ~Cleansed() { OPENSSL_cleanse(&s[0], s.size()); }
};

struct KeyAnswer {
   const CryptoKey *key;
};

// Answers with the rawkey-locator text of the key (without its NUL).
bool answerKeyText(KeyLocatorState *, void *data, const KeyLocatorIndirect *, uint8_t **out,
                   size_t *outLen)
{
   KeyLocator *leaf = nullptr;
   char *text = nullptr;
   bool ok = KeyLocator_CreateLeaf(static_cast<KeyAnswer *>(data)->key, &leaf) == 0 &&
             KeyLocator_Export(leaf, &text) == 0;
   KeyLocator_Destroy(leaf);
   if (!ok) {
      return false;
   }
   *out = reinterpret_cast<uint8_t *>(text);
   *outLen = strlen(text);
   return true;
}

KeySafeError appendEntry(KeySafeUserRing *ring, KeySafeRingEntry &e)
{
   try {
      ring->entries.push_back(e);
   } catch (const std::bad_alloc &) {
      keySafeEntryClear(e);
      return KEYSAFE_ERROR_NOMEM;
   }
   ring->count++;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError addPassphrase(KeySafeUserRing *ring, const char *passphrase, const char *cipherName,
                           KeyLocatorState *state)
{
   KeySafeRingEntry e;
   if (KeyLocator_CreateLinkToPassphrase(cipherName, &e.locator) != KEYLOC_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   if (KeyLocator_FollowExtract(state, e.locator, state != nullptr, keySafeAnswerPassphrase,
                                const_cast<char *>(passphrase), &e.key) != KEYLOC_SUCCESS) {
      keySafeEntryClear(e);
      return KEYSAFE_ERROR_LOCATOR;
   }
   const CryptoCipher *cipher;
   CryptoCipher_FromString(cipherName, &cipher);
   e.passHash = CryptoKeyedHash_HMAC_SHA1();
   if (CryptoKey_Generate(cipher, &e.passKey) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_EncryptWithMAC(
           e.passKey, e.passHash, reinterpret_cast<const uint8_t *>(passphrase),
           strlen(passphrase) + 1, &e.passData, &e.passLen) != CRYPTO_ERROR_SUCCESS) {
      keySafeEntryClear(e);
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   return appendEntry(ring, e);
}

bool setBase64(CryptoDict *dict, const char *name, const void *bytes, size_t length)
{
   return CryptoDict_SetBase64(dict, name, static_cast<const uint8_t *>(bytes), length) ==
          CRYPTO_ERROR_SUCCESS;
}

// Base64 of the key exported under the ring password.
bool setExportedKey(CryptoDict *dict, const char *name, const CryptoKey *key,
                    const std::string &password)
{
   char *text = nullptr;
   size_t len = 0;
   if (CryptoKey_Export(key, password.c_str(), &text, &len) != CRYPTO_ERROR_SUCCESS) {
      return false;
   }
   bool ok = setBase64(dict, name, text, len);
   Crypto_Free(text, len);
   return ok;
}

CryptoError importExportedKey(const CryptoDict *dict, const char *name, const std::string &password,
                              CryptoKey **out)
{
   uint8_t *text = nullptr;
   size_t len = 0;
   CryptoError err = CryptoDict_GetBase64(dict, name, &text, &len);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Import(reinterpret_cast<const char *>(text), len, password.c_str(), out);
   }
   Crypto_Free(text, len);
   return err;
}

KeySafeError exportEntry(const KeySafeRingEntry &e, bool includePassphrases,
                         const std::string &password, Cleansed &out)
{
   CryptoDict *dict = nullptr;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   char *locText = nullptr;
   if (KeyLocator_Export(e.locator, &locText) != KEYLOC_SUCCESS) {
      err = KEYSAFE_ERROR_LOCATOR;
   } else if (!setBase64(dict, "locator", locText, strlen(locText) + 1) ||
              (e.key != nullptr && !setExportedKey(dict, "key", e.key, password))) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   } else if (includePassphrases && e.passData != nullptr &&
              (!setBase64(dict, "passdata", e.passData, e.passLen) ||
               CryptoDict_Set(dict, "passhmac", CryptoKeyedHash_ToString(e.passHash)) != 0 ||
               !setExportedKey(dict, "passkey", e.passKey, password))) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   Crypto_FreeString(locText);
   char *text = nullptr;
   size_t len = 0;
   if (err == KEYSAFE_ERROR_SUCCESS &&
       CryptoDict_Export(dict, false, &text, &len) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   if (text != nullptr) {
      out.s.assign(text, len);
      Crypto_Free(text, len);
   }
   CryptoDict_Free(dict);
   return err;
}

KeySafeError importEntry(const uint8_t *text, size_t len, const std::string &password,
                         KeySafeRingEntry &e)
{
   CryptoDict *dict = nullptr;
   if (CryptoDict_CreateAndImport(reinterpret_cast<const char *>(text), len, &dict) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   uint8_t *loc = nullptr;
   size_t locLen = 0;
   if (CryptoDict_GetBase64(dict, "locator", &loc, &locLen) != CRYPTO_ERROR_SUCCESS ||
       locLen == 0 || loc[locLen - 1] != '\0') {
      err = KEYSAFE_ERROR_BAD_FORMAT;
   } else if (KeyLocator_Import(reinterpret_cast<const char *>(loc), &e.locator) !=
              KEYLOC_SUCCESS) {
      err = KEYSAFE_ERROR_LOCATOR;
   } else if (CryptoDict_Get(dict, "key") != CryptoDict_NotFound &&
              importExportedKey(dict, "key", password, &e.key) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   } else if (CryptoDict_Get(dict, "passdata") != CryptoDict_NotFound) {
      const char *hashName = CryptoDict_Get(dict, "passhmac");
      if (*hashName == '\0') {
         hashName = "HMAC-SHA-1";
      }
      if (CryptoKeyedHash_FromString(hashName, &e.passHash) != CRYPTO_ERROR_SUCCESS ||
          CryptoDict_GetBase64(dict, "passdata", &e.passData, &e.passLen) != 0 ||
          CryptoDict_Get(dict, "passkey") == CryptoDict_NotFound ||
          importExportedKey(dict, "passkey", password, &e.passKey) != CRYPTO_ERROR_SUCCESS) {
         err = KEYSAFE_ERROR_CRYPTO_ERROR;
      }
   }
   Crypto_Free(loc, locLen);
   CryptoDict_Free(dict);
   return err;
}

} // namespace

void keySafeEntryClear(KeySafeRingEntry &e)
{
   KeyLocator_Destroy(e.locator);
   CryptoKey_Free(e.key);
   Crypto_Free(e.passData, e.passLen);
   CryptoKey_Free(e.passKey);
   e = KeySafeRingEntry();
}

bool keySafeEntryCopy(const KeySafeRingEntry &from, KeySafeRingEntry &to)
{
   to = KeySafeRingEntry();
   to.passHash = from.passHash;
   to.passLen = from.passLen;
   bool ok = (from.locator == nullptr || KeyLocator_Clone(from.locator, &to.locator) == 0) &&
             (from.key == nullptr || (to.key = CryptoKey_Clone(from.key)) != nullptr) &&
             (from.passKey == nullptr || (to.passKey = CryptoKey_Clone(from.passKey)) != nullptr);
   if (ok && from.passData != nullptr) {
      to.passData = static_cast<uint8_t *>(malloc(from.passLen));
      ok = to.passData != nullptr;
      if (ok) {
         memcpy(to.passData, from.passData, from.passLen);
      }
   }
   if (!ok) {
      keySafeEntryClear(to);
   }
   return ok;
}

bool keySafeAnswerPassphrase(KeyLocatorState *, void *data, const KeyLocatorIndirect *,
                             uint8_t **out, size_t *outLen)
{
   const char *p = static_cast<const char *>(data);
   size_t n = strlen(p);
   *out = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
   if (*out == nullptr) {
      return false;
   }
   memcpy(*out, p, n);
   *outLen = n;
   return true;
}

char *keySafeEntryPassphrase(const KeySafeRingEntry &e)
{
   uint8_t *plain = nullptr;
   size_t len = 0;
   if (e.passData == nullptr ||
       CryptoKey_DecryptWithMAC(e.passKey, e.passHash, e.passData, e.passLen, &plain, &len) !=
           CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   if (len == 0 || plain[len - 1] != '\0') {
      Crypto_Free(plain, len);
      return nullptr;
   }
   return reinterpret_cast<char *>(plain);
}

extern "C" {

void KeySafeUserRing_SetExportPassword(const char *password)
{
   std::lock_guard<std::mutex> hold(gRingPasswordLock);
   delete gRingPassword;
   gRingPassword = password != nullptr ? new std::string(password) : nullptr;
}

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **out)
{
   *out = new (std::nothrow) KeySafeUserRing();
   return *out != nullptr ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_NOMEM;
}

void KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   if (ring == nullptr) {
      return;
   }
   for (KeySafeRingEntry &e : ring->entries) {
      keySafeEntryClear(e);
   }
   delete ring;
}

KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **out)
{
   KeySafeError err = KeySafeUserRing_Create(out);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafeUserRing_AddRing(*out, ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         KeySafeUserRing_Destroy(*out);
         *out = nullptr;
      }
   }
   return err;
}

KeySafeError KeySafeUserRing_AddRing(KeySafeUserRing *ring, const KeySafeUserRing *other)
{
   for (const KeySafeRingEntry &from : other->entries) {
      KeySafeRingEntry e;
      if (!keySafeEntryCopy(from, e)) {
         return KEYSAFE_ERROR_NOMEM;
      }
      KeySafeError err = appendEntry(ring, e);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                        const CryptoKey *key)
{
   KeySafeRingEntry e;
   KeyLocError lerr;
   if (KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY) {
      lerr = KeyLocator_CreateNull(&e.locator);
      if (lerr == KEYLOC_SUCCESS && key == nullptr) {
         lerr = KeyLocator_Extract(locator, &e.key);
      }
   } else {
      lerr = KeyLocator_Clone(locator, &e.locator);
   }
   if (lerr != KEYLOC_SUCCESS) {
      keySafeEntryClear(e);
      return lerr == KEYLOC_MEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
   }
   if (key != nullptr && (e.key = CryptoKey_Clone(key)) == nullptr) {
      keySafeEntryClear(e);
      return KEYSAFE_ERROR_NOMEM;
   }
   return appendEntry(ring, e);
}

KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, const CryptoKey *key)
{
   KeyLocator *leaf = nullptr;
   if (KeyLocator_CreateLeaf(key, &leaf) != KEYLOC_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KeySafeUserRing_AddLocator(ring, leaf, key);
   KeyLocator_Destroy(leaf);
   return err;
}

KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                           const char *cipherName)
{
   return addPassphrase(ring, passphrase, cipherName, nullptr);
}

KeySafeError KeySafeUserRing_AddPassphraseWithCaching(KeySafeUserRing *ring, const char *passphrase,
                                                      const char *cipherName,
                                                      KeyLocatorState *state)
{
   return addPassphrase(ring, passphrase, cipherName, state);
}

KeySafeError KeySafeUserRing_AddServerKeyWithCaching(KeySafeUserRing *ring, const CryptoKey *key,
                                                     KeyLocatorState *state)
{
   KeyLocator *role = nullptr;
   if (KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &role) != KEYLOC_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   if (state != nullptr) {
      KeyAnswer answer = {key};
      CryptoKey *followed = nullptr;
      if (KeyLocator_FollowExtract(state, role, true, answerKeyText, &answer, &followed) !=
          KEYLOC_SUCCESS) {
         err = KEYSAFE_ERROR_LOCATOR;
      }
      CryptoKey_Free(followed);
   }
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafeUserRing_AddLocator(ring, role, key);
   }
   KeyLocator_Destroy(role);
   return err;
}

KeySafeError KeySafeUserRing_AddFQID(KeySafeUserRing *ring, const char *first, const char *second,
                                     const CryptoKey *key)
{
   static const char kFn[] = "KeySafeUserRing_AddFQID";
   KeyLocator *loc = nullptr;
   KeyLocError lerr = KeyLocator_CreateLinkToFQID(first, second, &loc);
   if (lerr != KEYLOC_SUCCESS) {
      Log("%s: KeyLocator_CreateLinkToFQID failed: %s\n", kFn, KeyLocError_ToString(lerr));
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KeySafeUserRing_AddLocator(ring, loc, key);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: KeySafeUserRing_AddLocator failed: %s\n", kFn, KeySafeError_ToString(err));
   }
   KeyLocator_Destroy(loc);
   return err;
}

uint32_t KeySafeUserRing_GetNumKeys(const KeySafeUserRing *ring)
{
   return ring->count;
}
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring)
{
   return ring->count == 0;
}

KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32_t index, CryptoKey **out)
{
   *out = nullptr;
   if (index >= ring->entries.size()) {
      return KEYSAFE_ERROR_PARAM;
   }
   const CryptoKey *key = ring->entries[index].key;
   *out = key != nullptr ? CryptoKey_Clone(key) : nullptr;
   return *out != nullptr ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_CRYPTO_ERROR;
}

KeySafeError KeySafeUserRing_GetLocator(const KeySafeUserRing *ring, uint32_t index,
                                        const KeyLocator **out)
{
   *out = nullptr;
   if (index >= ring->entries.size()) {
      return KEYSAFE_ERROR_PARAM;
   }
   *out = ring->entries[index].locator;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_GetOnePassphrase(const KeySafeUserRing *ring, char **out)
{
   *out = nullptr;
   if (ring->entries.size() != 1) {
      return KEYSAFE_ERROR_PARAM;
   }
   const KeySafeRingEntry &e = ring->entries[0];
   if (e.passData == nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   *out = keySafeEntryPassphrase(e);
   return *out != nullptr ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_CRYPTO_ERROR;
}

KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **out)
{
   static const char kFn[] = "KeySafeUserRing_GetAppropriateCipher";
   if (out == nullptr) {
      Log("%s: invalid parameter.\n", kFn);
      return KEYSAFE_ERROR_PARAM;
   }
   const CryptoCipher *found = nullptr;
   if (ring != nullptr) {
      for (const KeySafeRingEntry &e : ring->entries) {
         if (e.key == nullptr) {
            continue;
         }
         const CryptoCipher *c = CryptoKey_GetCipher(e.key);
         if (found != nullptr && found != c) {
            Log("%s: mixed symmetric ciphers in input ring.\n", kFn);
            *out = nullptr;
            return KEYSAFE_ERROR_CRYPTO_ERROR;
         }
         found = c;
      }
   }
   if (found == nullptr) {
      CryptoCipher_FromString("AES-128", &found);
   }
   *out = found;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorState *state, KeySafeUserRing *ring)
{
   for (KeySafeRingEntry &e : ring->entries) {
      if (e.key != nullptr) {
         continue;
      }
      KeyLocError err = KeyLocator_FollowExtract(state, e.locator, true, nullptr, nullptr, &e.key);
      if (err != KEYLOC_SUCCESS) {
         Log("%s: KeyLocator_FollowExtract failed: %s.\n", "KeySafeUserRing_FollowAllLocators",
             KeyLocError_ToString(err));
         return KEYSAFE_ERROR_LOCATOR;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, bool includePassphrases,
                                    char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   CryptoDict *dict = nullptr;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   std::string password = ringExportPassword();
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   CryptoDict_SetUint32(dict, "numkeys", ring->count);
   for (size_t i = 0; i < ring->entries.size() && err == KEYSAFE_ERROR_SUCCESS; i++) {
      Cleansed entryText;
      err = exportEntry(ring->entries[i], includePassphrases, password, entryText);
      std::string name = "userkey" + std::to_string(i);
      if (err == KEYSAFE_ERROR_SUCCESS &&
          !setBase64(dict, name.c_str(), entryText.s.data(), entryText.s.size())) {
         err = KEYSAFE_ERROR_CRYPTO_ERROR;
      }
   }
   OPENSSL_cleanse(&password[0], password.size());
   if (err == KEYSAFE_ERROR_SUCCESS &&
       (CryptoDict_HadSetError(dict) ||
        CryptoDict_Export(dict, false, text, length) != CRYPTO_ERROR_SUCCESS)) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   CryptoDict_Free(dict);
   return err;
}

KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **out)
{
   *out = nullptr;
   CryptoDict *dict = nullptr;
   if (CryptoDict_CreateAndImport(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO_ERROR;
   }
   uint32_t numKeys = 0;
   KeySafeUserRing *ring = nullptr;
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   if (CryptoDict_GetUint32(dict, "numkeys", &numKeys) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO_ERROR;
   } else {
      err = KeySafeUserRing_Create(&ring);
   }
   std::string password = ringExportPassword();
   for (uint32_t i = 0; i < numKeys && err == KEYSAFE_ERROR_SUCCESS; i++) {
      std::string name = "userkey" + std::to_string(i);
      uint8_t *entryText = nullptr;
      size_t entryLen = 0;
      if (CryptoDict_GetBase64(dict, name.c_str(), &entryText, &entryLen) != CRYPTO_ERROR_SUCCESS) {
         err = KEYSAFE_ERROR_CRYPTO_ERROR;
         break;
      }
      KeySafeRingEntry e;
      err = importEntry(entryText, entryLen, password, e);
      Crypto_Free(entryText, entryLen);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         keySafeEntryClear(e);
      } else {
         err = appendEntry(ring, e);
      }
   }
   OPENSSL_cleanse(&password[0], password.size());
   CryptoDict_Free(dict);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(ring);
      return err;
   }
   *out = ring;
   return KEYSAFE_ERROR_SUCCESS;
}

} // extern "C"
