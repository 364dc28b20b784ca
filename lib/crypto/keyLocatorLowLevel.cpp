// Key-locator nodes, following, pairs and the per-state key cache.

#include "keyLocatorInt.h"

#include "cryptoInt.h"
#include "cryptoText.h"

#include "base64.h"
#include "config.h"
#include "log.h"
#include "unicodeBase.h"
#include "userlock.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <strings.h>

namespace {

constexpr const char *kDefaultExportPassword = "{3A2E95D1-6C8B-4F07-9E1D-52C0A7B3E618}";
constexpr size_t kMaxCacheEntries = 50;
constexpr uint32_t kPassphraseRounds = 10000;
constexpr size_t kPassphraseSaltSize = 16;
constexpr size_t kUniqueIdBytes = 8;

std::mutex gExportPasswordLock;
std::string *gExportPassword; // null: the default

struct CacheEntry {
   std::string uniqueId;
   CryptoKey *key;
};

char *dupOrNull(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

void *memdupOrNull(const void *p, size_t n)
{
   void *copy = malloc(n > 0 ? n : 1);
   if (copy != nullptr && n > 0) {
      memcpy(copy, p, n);
   }
   return copy;
}

void freeSecretString(char *s)
{
   Crypto_FreeString(s);
}

void freeIndirect(KeyLocatorIndirect *ind)
{
   free(ind->uniqueId);
   freeSecretString(ind->phrase.params);
   free(ind->ldap.first);
   free(ind->ldap.second);
   free(ind->ldap.third);
   free(ind->script.script);
   Crypto_Free(ind->script.data, ind->script.dataLen);
   free(ind->fqid.first);
   free(ind->fqid.second);
}

bool copyIndirect(const KeyLocatorIndirect &from, KeyLocatorIndirect *to)
{
   *to = from;
   to->uniqueId = dupOrNull(from.uniqueId);
   to->phrase.params = dupOrNull(from.phrase.params);
   to->ldap.first = dupOrNull(from.ldap.first);
   to->ldap.second = dupOrNull(from.ldap.second);
   to->ldap.third = dupOrNull(from.ldap.third);
   to->script.script = dupOrNull(from.script.script);
   to->script.data = nullptr;
   if (from.script.data != nullptr) {
      to->script.data = static_cast<uint8_t *>(malloc(from.script.dataLen + 1));
      if (to->script.data != nullptr) {
         memcpy(to->script.data, from.script.data, from.script.dataLen);
      }
   }
   to->fqid.first = dupOrNull(from.fqid.first);
   to->fqid.second = dupOrNull(from.fqid.second);
   bool ok = (from.uniqueId == nullptr || to->uniqueId != nullptr) &&
             (from.phrase.params == nullptr || to->phrase.params != nullptr) &&
             (from.ldap.first == nullptr || to->ldap.first != nullptr) &&
             (from.ldap.second == nullptr || to->ldap.second != nullptr) &&
             (from.ldap.third == nullptr || to->ldap.third != nullptr) &&
             (from.script.script == nullptr || to->script.script != nullptr) &&
             (from.script.data == nullptr || to->script.data != nullptr) &&
             (from.fqid.first == nullptr || to->fqid.first != nullptr) &&
             (from.fqid.second == nullptr || to->fqid.second != nullptr);
   if (!ok) {
      freeIndirect(to);
      memset(to, 0, sizeof *to);
   }
   return ok;
}

void linkBetween(KeyLocator *list, KeyLocator *before, KeyLocator *node, KeyLocator *after)
{
   node->prev = before;
   node->next = after;
   node->owner = list;
   if (before != nullptr) {
      before->next = node;
   } else {
      list->first = node;
   }
   if (after != nullptr) {
      after->prev = node;
   } else {
      list->last = node;
   }
}

bool canLink(const KeyLocator *list, const KeyLocator *node)
{
   return list != nullptr && node != nullptr && list->type == KEYLOCATOR_TYPE_LIST &&
          node->owner == nullptr && node != list;
}

} // namespace

struct KeyLocatorState {
   MXUserExclLock *lock;
   KeyLocatorCallback callback;
   void *callbackData;
   bool cacheEnabled;
   std::list<CacheEntry> cache; // most recently added first

   void clearLocked()
   {
      for (CacheEntry &e : cache) {
         CryptoKey_Free(e.key);
         OPENSSL_cleanse(&e.uniqueId[0], e.uniqueId.size());
      }
      cache.clear();
   }

   KeyLocError addLocked(const char *uniqueId, const CryptoKey *key)
   {
      if (!cacheEnabled) {
         return KEYLOC_CACHE_DISABLED;
      }
      for (const CacheEntry &e : cache) {
         if (strcasecmp(e.uniqueId.c_str(), uniqueId) == 0) {
            return KEYLOC_CACHE_COLLISION;
         }
      }
      CryptoKey *copy = CryptoKey_Clone(key);
      if (copy == nullptr) {
         return KEYLOC_MEM;
      }
      if (cache.size() >= kMaxCacheEntries) {
         CryptoKey_Free(cache.back().key);
         cache.pop_back();
      }
      cache.push_front(CacheEntry{uniqueId, copy});
      return KEYLOC_SUCCESS;
   }

   CryptoKey *findLocked(const char *uniqueId)
   {
      for (const CacheEntry &e : cache) {
         if (strcasecmp(e.uniqueId.c_str(), uniqueId) == 0) {
            return CryptoKey_Clone(e.key);
         }
      }
      return nullptr;
   }
};

namespace {

struct StateLock {
   KeyLocatorState *s;
   explicit StateLock(KeyLocatorState *state) : s(state) { MXUser_AcquireExclLock(s->lock); }
   ~StateLock() { MXUser_ReleaseExclLock(s->lock); }
};

void cacheAdd(KeyLocatorState *state, const char *uniqueId, const CryptoKey *key)
{
   StateLock hold(state);
   // A collision or a disabled cache leaves the cache as it is.
   state->addLocked(uniqueId, key);
}

} // namespace

KeyLocator *keyLocatorNew(KeyLocatorType type)
{
   auto *loc = static_cast<KeyLocator *>(calloc(1, sizeof(KeyLocator)));
   if (loc != nullptr) {
      loc->type = type;
      loc->indirect.type = type;
   }
   return loc;
}

char *keyLocatorNewUniqueId()
{
   uint8_t bytes[kUniqueIdBytes];
   char *id = nullptr;
   if (CryptoRandom_GetBytes(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS ||
       !Base64_EasyEncode(bytes, sizeof bytes, &id)) {
      return nullptr;
   }
   return id;
}

std::string keyLocatorExportPassword()
{
   {
      std::lock_guard<std::mutex> hold(gExportPasswordLock);
      if (gExportPassword != nullptr) {
         return *gExportPassword;
      }
   }
   char *setting = Config_GetString(kDefaultExportPassword, "keyLocator.exportPassword");
   std::string password = setting != nullptr ? setting : kDefaultExportPassword;
   Crypto_FreeString(setting);
   return password;
}

bool keyLocatorCacheable(KeyLocatorType type)
{
   return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_ROLE;
}

extern "C" {

void KeyLocator_SetExportPassword(const char *password)
{
   std::lock_guard<std::mutex> hold(gExportPasswordLock);
   delete gExportPassword;
   gExportPassword = password != nullptr ? new std::string(password) : nullptr;
}

bool KeyLocator_AllocState(KeyLocatorCallback callback, void *data, KeyLocatorState **out)
{
   *out = nullptr;
   auto *state = new (std::nothrow) KeyLocatorState();
   if (state == nullptr) {
      return false;
   }
   state->lock = MXUser_CreateExclLock("keyLocatorLock", 0xf0007080);
   state->callback = callback;
   state->callbackData = data;
   state->cacheEnabled = false;
   *out = state;
   return true;
}

void KeyLocator_FreeState(KeyLocatorState *state)
{
   if (state == nullptr) {
      return;
   }
   {
      StateLock hold(state);
      state->clearLocked();
   }
   MXUser_DestroyExclLock(state->lock);
   delete state;
}

KeyLocError KeyLocator_CreateNull(KeyLocator **out)
{
   *out = keyLocatorNew(KEYLOCATOR_TYPE_NULL);
   return *out != nullptr ? KEYLOC_SUCCESS : KEYLOC_MEM;
}

KeyLocError KeyLocator_CreateList(KeyLocator **out)
{
   *out = keyLocatorNew(KEYLOCATOR_TYPE_LIST);
   return *out != nullptr ? KEYLOC_SUCCESS : KEYLOC_MEM;
}

KeyLocError KeyLocator_CreateLeaf(const CryptoKey *key, KeyLocator **out)
{
   *out = nullptr;
   KeyLocator *loc = keyLocatorNew(KEYLOCATOR_TYPE_RAWKEY);
   if (loc == nullptr || (loc->key = CryptoKey_Clone(key)) == nullptr) {
      free(loc);
      return KEYLOC_MEM;
   }
   *out = loc;
   return KEYLOC_SUCCESS;
}

static KeyLocError newIndirect(KeyLocatorType type, KeyLocator **out)
{
   *out = keyLocatorNew(type);
   if (*out == nullptr) {
      return KEYLOC_MEM;
   }
   (*out)->indirect.uniqueId = keyLocatorNewUniqueId();
   if ((*out)->indirect.uniqueId == nullptr) {
      free(*out);
      *out = nullptr;
      return KEYLOC_MEM;
   }
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_CreateLinkToPassphrase(const char *cipherName, KeyLocator **out)
{
   *out = nullptr;
   const CryptoCipher *cipher;
   if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOC_CRYPTO;
   }
   uint8_t salt[kPassphraseSaltSize];
   CryptoDict *dict = nullptr;
   char *params = nullptr;
   size_t paramsLen = 0;
   bool ok = CryptoRandom_GetBytes(salt, sizeof salt) == CRYPTO_ERROR_SUCCESS &&
             CryptoDict_Create(&dict) == CRYPTO_ERROR_SUCCESS;
   if (ok) {
      CryptoDict_Set(dict, "pass2key", "PBKDF2-HMAC-SHA-1");
      CryptoDict_Set(dict, "cipher", cipherName);
      CryptoDict_SetUint32(dict, "rounds", kPassphraseRounds);
      CryptoDict_SetBase64(dict, "salt", salt, sizeof salt);
      ok = !CryptoDict_HadSetError(dict) &&
           CryptoDict_Export(dict, false, &params, &paramsLen) == CRYPTO_ERROR_SUCCESS;
   }
   OPENSSL_cleanse(salt, sizeof salt);
   CryptoDict_Free(dict);
   if (!ok) {
      return KEYLOC_CRYPTO;
   }
   KeyLocError err = newIndirect(KEYLOCATOR_TYPE_PHRASE, out);
   if (err != KEYLOC_SUCCESS) {
      Crypto_FreeString(params);
      return err;
   }
   (*out)->indirect.phrase.params = params;
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_CreateLinkToLDAP(const char *first, const char *second, uint32_t port,
                                        bool flag, const char *third, KeyLocator **out)
{
   *out = nullptr;
   if (third == nullptr) {
      return KEYLOC_BAD_PARAM;
   }
   KeyLocError err = newIndirect(KEYLOCATOR_TYPE_LDAP, out);
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect &ind = (*out)->indirect;
   ind.ldap.first = dupOrNull(first);
   ind.ldap.second = dupOrNull(second);
   ind.ldap.port = port;
   ind.ldap.flag = flag;
   ind.ldap.third = strdup(third);
   if ((first != nullptr && ind.ldap.first == nullptr) ||
       (second != nullptr && ind.ldap.second == nullptr) || ind.ldap.third == nullptr) {
      KeyLocator_Destroy(*out);
      *out = nullptr;
      return KEYLOC_MEM;
   }
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_CreateLinkToScript(const char *script, const uint8_t *data, size_t dataLen,
                                          KeyLocator **out)
{
   *out = nullptr;
   if (script == nullptr) {
      return KEYLOC_BAD_PARAM;
   }
   KeyLocError err = newIndirect(KEYLOCATOR_TYPE_SCRIPT, out);
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect &ind = (*out)->indirect;
   ind.script.script = strdup(script);
   if (data != nullptr) {
      ind.script.data = static_cast<uint8_t *>(malloc(dataLen + 1));
      if (ind.script.data != nullptr) {
         memcpy(ind.script.data, data, dataLen);
         ind.script.dataLen = dataLen;
      }
   }
   if (ind.script.script == nullptr || (data != nullptr && ind.script.data == nullptr)) {
      KeyLocator_Destroy(*out);
      *out = nullptr;
      return KEYLOC_MEM;
   }
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_CreateLinkToRole(int32_t role, KeyLocator **out)
{
   KeyLocError err = newIndirect(KEYLOCATOR_TYPE_ROLE, out);
   if (err == KEYLOC_SUCCESS) {
      (*out)->indirect.role.role = role;
   }
   return err;
}

KeyLocError KeyLocator_CreateLinkToFQID(const char *first, const char *second, KeyLocator **out)
{
   *out = nullptr;
   if (first == nullptr || second == nullptr || !Unicode_IsStringValidUTF8(first) ||
       !Unicode_IsStringValidUTF8(second)) {
      return KEYLOC_BAD_PARAM;
   }
   KeyLocError err = newIndirect(KEYLOCATOR_TYPE_FQID, out);
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   (*out)->indirect.fqid.first = strdup(first);
   (*out)->indirect.fqid.second = strdup(second);
   if ((*out)->indirect.fqid.first == nullptr || (*out)->indirect.fqid.second == nullptr) {
      KeyLocator_Destroy(*out);
      *out = nullptr;
      return KEYLOC_MEM;
   }
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_CreatePair(const KeyLocator *locker, const CryptoKey *key,
                                  const uint8_t *data, size_t length, KeyLocator **out)
{
   *out = nullptr;
   KeyLocator *pair = keyLocatorNew(KEYLOCATOR_TYPE_PAIR);
   if (pair == nullptr) {
      return KEYLOC_MEM;
   }
   KeyLocError err = KeyLocator_Clone(locker, &pair->pair.locker);
   if (err != KEYLOC_SUCCESS) {
      free(pair);
      return err;
   }
   pair->pair.keyedHash = CryptoKeyedHash_HMAC_SHA1();
   if (CryptoKey_EncryptWithMAC(key, pair->pair.keyedHash, data, length, &pair->pair.data,
                                &pair->pair.dataLen) != CRYPTO_ERROR_SUCCESS) {
      KeyLocator_Destroy(pair);
      return KEYLOC_CRYPTO;
   }
   *out = pair;
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_Clone(const KeyLocator *loc, KeyLocator **out)
{
   *out = nullptr;
   if (loc == nullptr) {
      return KEYLOC_BAD_PARAM;
   }
   KeyLocator *copy = keyLocatorNew(loc->type);
   if (copy == nullptr) {
      return KEYLOC_MEM;
   }
   KeyLocError err = KEYLOC_SUCCESS;
   switch (loc->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      copy->key = CryptoKey_Clone(loc->key);
      err = copy->key != nullptr ? KEYLOC_SUCCESS : KEYLOC_MEM;
      break;
   case KEYLOCATOR_TYPE_LIST:
      for (const KeyLocator *c = loc->first; c != nullptr && err == KEYLOC_SUCCESS; c = c->next) {
         KeyLocator *cc = nullptr;
         err = KeyLocator_Clone(c, &cc);
         if (err == KEYLOC_SUCCESS) {
            linkBetween(copy, copy->last, cc, nullptr);
         }
      }
      break;
   case KEYLOCATOR_TYPE_PAIR:
      copy->pair.keyedHash = loc->pair.keyedHash;
      err = KeyLocator_Clone(loc->pair.locker, &copy->pair.locker);
      if (err == KEYLOC_SUCCESS) {
         copy->pair.data = static_cast<uint8_t *>(memdupOrNull(loc->pair.data, loc->pair.dataLen));
         copy->pair.dataLen = loc->pair.dataLen;
         err = copy->pair.data != nullptr ? KEYLOC_SUCCESS : KEYLOC_MEM;
      }
      break;
   default:
      if (loc->type < KEYLOCATOR_TYPE_PHRASE || loc->type > KEYLOCATOR_TYPE_FQID) {
         err = KEYLOC_ILLEGAL_TYPE;
      } else if (!copyIndirect(loc->indirect, &copy->indirect)) {
         err = KEYLOC_MEM;
      }
      break;
   }
   if (err != KEYLOC_SUCCESS) {
      KeyLocator_Destroy(copy);
      return err;
   }
   *out = copy;
   return KEYLOC_SUCCESS;
}

void KeyLocator_Destroy(KeyLocator *loc)
{
   if (loc == nullptr) {
      return;
   }
   if (loc->owner != nullptr) {
      KeyLocator_ListRemove(loc->owner, loc);
   }
   switch (loc->type) {
   case KEYLOCATOR_TYPE_RAWKEY:
      CryptoKey_Free(loc->key);
      break;
   case KEYLOCATOR_TYPE_LIST:
      while (loc->first != nullptr) {
         KeyLocator_Destroy(loc->first);
      }
      break;
   case KEYLOCATOR_TYPE_PAIR:
      KeyLocator_Destroy(loc->pair.locker);
      Crypto_Free(loc->pair.data, loc->pair.dataLen);
      break;
   default:
      freeIndirect(&loc->indirect);
      break;
   }
   OPENSSL_cleanse(loc, sizeof *loc);
   free(loc);
}

KeyLocatorType KeyLocator_GetType(const KeyLocator *loc)
{
   return loc->type;
}

KeyLocatorClass KeyLocator_GetClass(const KeyLocator *loc)
{
   switch (loc->type) {
   case KEYLOCATOR_TYPE_NULL:
   case KEYLOCATOR_TYPE_RAWKEY:
      return KEYLOCATOR_CLASS_DIRECT;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
   case KEYLOCATOR_TYPE_FQID:
      return KEYLOCATOR_CLASS_INDIRECT;
   case KEYLOCATOR_TYPE_LIST:
   case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_COMPOUND;
   }
   NOT_REACHED();
}

const KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *loc)
{
   return KeyLocator_GetClass(loc) == KEYLOCATOR_CLASS_INDIRECT ? &loc->indirect : nullptr;
}

const KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *loc)
{
   return loc->type == KEYLOCATOR_TYPE_PAIR ? &loc->pair : nullptr;
}

bool KeyLocator_ListIsEmpty(const KeyLocator *list)
{
   return list->type != KEYLOCATOR_TYPE_LIST || list->first == nullptr;
}

KeyLocator *KeyLocator_ListFirst(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? list->first : nullptr;
}

KeyLocator *KeyLocator_ListLast(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? list->last : nullptr;
}

KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *node)
{
   return list->type == KEYLOCATOR_TYPE_LIST && node->owner == list ? node->next : nullptr;
}

KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *node)
{
   return list->type == KEYLOCATOR_TYPE_LIST && node->owner == list ? node->prev : nullptr;
}

bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *node)
{
   if (!canLink(list, node)) {
      return false;
   }
   linkBetween(list, nullptr, node, list->first);
   return true;
}

bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *node)
{
   if (!canLink(list, node)) {
      return false;
   }
   linkBetween(list, list->last, node, nullptr);
   return true;
}

bool KeyLocator_ListAddAfter(KeyLocator *list, KeyLocator *at, KeyLocator *node)
{
   if (!canLink(list, node) || at->owner != list) {
      return false;
   }
   linkBetween(list, at, node, at->next);
   return true;
}

bool KeyLocator_ListAddBefore(KeyLocator *list, KeyLocator *at, KeyLocator *node)
{
   if (!canLink(list, node) || at->owner != list) {
      return false;
   }
   linkBetween(list, at->prev, node, at);
   return true;
}

bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *node)
{
   if (list->type != KEYLOCATOR_TYPE_LIST || node->owner != list) {
      return false;
   }
   if (node->prev != nullptr) {
      node->prev->next = node->next;
   } else {
      list->first = node->next;
   }
   if (node->next != nullptr) {
      node->next->prev = node->prev;
   } else {
      list->last = node->prev;
   }
   node->prev = node->next = node->owner = nullptr;
   return true;
}

KeyLocError KeyLocator_Extract(const KeyLocator *loc, CryptoKey **out)
{
   *out = nullptr;
   if (loc->type != KEYLOCATOR_TYPE_RAWKEY) {
      return KEYLOC_WRONG_TYPE;
   }
   *out = CryptoKey_Clone(loc->key);
   return *out != nullptr ? KEYLOC_SUCCESS : KEYLOC_MEM;
}

KeyLocError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *loc,
                              KeyLocatorCallback callback, void *data, KeyLocator **out)
{
   *out = nullptr;
   if (KeyLocator_GetClass(loc) != KEYLOCATOR_CLASS_INDIRECT) {
      return KEYLOC_WRONG_TYPE;
   }
   if (callback == nullptr && state != nullptr) {
      callback = state->callback;
      data = state->callbackData;
   }
   if (loc->type == KEYLOCATOR_TYPE_FQID) {
      // No kernel key cache on this system.
      return KEYLOC_NOT_IN_CACHE;
   }
   if (callback == nullptr) {
      return KEYLOC_NULL_CALLBACK;
   }
   uint8_t *answer = nullptr;
   size_t answerLen = 0;
   if (!callback(state, data, &loc->indirect, &answer, &answerLen)) {
      Crypto_Free(answer, answerLen);
      return KEYLOC_UNKNOWN;
   }
   KeyLocError err;
   if (loc->type == KEYLOCATOR_TYPE_PHRASE) {
      err = KEYLOC_CRYPTO;
      CryptoDict *params = nullptr;
      const char *text = loc->indirect.phrase.params;
      const CryptoPass2Key *p2k;
      const CryptoCipher *cipher;
      uint32_t rounds;
      uint8_t *salt = nullptr;
      size_t saltLen = 0;
      CryptoKey *key = nullptr;
      if (text != nullptr &&
          CryptoDict_CreateAndImport(text, strlen(text), &params) == CRYPTO_ERROR_SUCCESS &&
          CryptoPass2Key_FromString(CryptoDict_Get(params, "pass2key"), &p2k) == 0 &&
          CryptoCipher_FromString(CryptoDict_Get(params, "cipher"), &cipher) == 0 &&
          CryptoDict_GetUint32(params, "rounds", &rounds) == 0 && CryptoPass2KeyRoundsAllowed(rounds) &&
          CryptoDict_GetBase64(params, "salt", &salt, &saltLen) == 0 &&
          CryptoPass2Key_MakeKey(p2k, cipher, int32_t(rounds),
                                 reinterpret_cast<const char *>(answer), answerLen, &salt, &saltLen,
                                 &key) == CRYPTO_ERROR_SUCCESS) {
         err = KeyLocator_CreateLeaf(key, out);
      }
      CryptoKey_Free(key);
      Crypto_Free(salt, saltLen);
      CryptoDict_Free(params);
   } else if (loc->type == KEYLOCATOR_TYPE_LDAP || loc->type == KEYLOCATOR_TYPE_SCRIPT ||
              loc->type == KEYLOCATOR_TYPE_ROLE) {
      if (answer == nullptr || answerLen == 0 || answer[answerLen - 1] == '\0') {
         err = KEYLOC_INVALID_EXPORT;
      } else {
         std::string text(reinterpret_cast<const char *>(answer), answerLen);
         err = KeyLocator_Import(text.c_str(), out);
         OPENSSL_cleanse(&text[0], text.size());
      }
   } else {
      err = KEYLOC_WRONG_TYPE;
   }
   Crypto_Free(answer, answerLen);
   return err;
}

KeyLocError KeyLocator_FollowExtract(KeyLocatorState *state, const KeyLocator *loc, bool useCache,
                                     KeyLocatorCallback callback, void *data, CryptoKey **out)
{
   *out = nullptr;
   bool cached = state != nullptr && useCache && keyLocatorCacheable(loc->type);
   if (cached) {
      StateLock hold(state);
      *out = state->findLocked(loc->indirect.uniqueId);
      if (*out != nullptr) {
         return KEYLOC_SUCCESS;
      }
   }
   KeyLocator *cur = nullptr;
   KeyLocError err = KeyLocator_Clone(loc, &cur);
   // Each step replaces the previous locator; a chain of indirections is bounded.
   for (int step = 0; err == KEYLOC_SUCCESS && cur->type != KEYLOCATOR_TYPE_RAWKEY; step++) {
      KeyLocator *next = nullptr;
      err = step < 16 ? KeyLocator_Follow(state, cur, callback, data, &next) : KEYLOC_UNKNOWN;
      KeyLocator_Destroy(cur);
      cur = next;
   }
   if (err == KEYLOC_SUCCESS) {
      err = KeyLocator_Extract(cur, out);
   }
   KeyLocator_Destroy(cur);
   if (err == KEYLOC_SUCCESS && cached) {
      cacheAdd(state, loc->indirect.uniqueId, *out);
   }
   return err;
}

KeyLocError KeyLocator_UnlockPair(KeyLocatorState *state, const KeyLocator *pair,
                                  const CryptoKey *key, bool useCache, uint8_t **data,
                                  size_t *length)
{
   *data = nullptr;
   *length = 0;
   if (pair->type != KEYLOCATOR_TYPE_PAIR) {
      return KEYLOC_WRONG_TYPE;
   }
   uint8_t *plain = nullptr;
   size_t plainLen = 0;
   if (CryptoKey_DecryptWithMAC(key, pair->pair.keyedHash, pair->pair.data, pair->pair.dataLen,
                                &plain, &plainLen) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOC_CRYPTO;
   }
   auto *copy = static_cast<uint8_t *>(malloc(plainLen + 1));
   if (copy == nullptr) {
      Crypto_Free(plain, plainLen);
      return KEYLOC_MEM;
   }
   memcpy(copy, plain, plainLen);
   copy[plainLen] = 0;
   Crypto_Free(plain, plainLen);
   const KeyLocator *locker = pair->pair.locker;
   if (state != nullptr && useCache && locker != nullptr && keyLocatorCacheable(locker->type)) {
      cacheAdd(state, locker->indirect.uniqueId, key);
   }
   *data = copy;
   *length = plainLen;
   return KEYLOC_SUCCESS;
}

const char *KeyLocError_ToString(KeyLocError err)
{
   static const char *const kTexts[] = {
       "The operation completed successfully.",
       "Memory exhausted.",
       "Unknown error.",
       "Key locator cache not enabled.",
       "Collision in key locator cache.",
       "Exported cache is bad.",
       "Key locator is of the wrong type.",
       "Exported key locator is invalid.",
       "Illegal locator type.",
       "Invalid element building URL.",
       "Crypto operation failed.",
       "KeyLocator module not initialized.",
       "NULL callback prevents locator follow.",
       "Bad parameter.",
       "Key was not found in the cache.",
   };
   unsigned code = unsigned(err);
   return code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : "Unknown KeyLocator error.";
}

void KeyLocator_EnableKeyCache(KeyLocatorState *state)
{
   StateLock hold(state);
   state->cacheEnabled = true;
}

void KeyLocator_DisableKeyCache(KeyLocatorState *state)
{
   StateLock hold(state);
   state->cacheEnabled = false;
}

void KeyLocator_ClearKeyCache(KeyLocatorState *state)
{
   StateLock hold(state);
   if (state->cacheEnabled) {
      state->clearLocked();
   }
}

KeyLocError KeyLocator_ExportKeyCache(KeyLocatorState *state, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   StateLock hold(state);
   if (!state->cacheEnabled) {
      return KEYLOC_CACHE_DISABLED;
   }
   CryptoDict *dict = nullptr;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOC_MEM;
   }
   std::string password = keyLocatorExportPassword();
   KeyLocError err = KEYLOC_SUCCESS;
   if (!state->cache.empty()) {
      CryptoDict_SetUint32(dict, "size", uint32_t(state->cache.size()));
   }
   int i = 0;
   for (const CacheEntry &e : state->cache) {
      char *keyText = nullptr;
      size_t keyLen = 0;
      if (CryptoKey_Export(e.key, password.c_str(), &keyText, &keyLen) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOC_CRYPTO;
         break;
      }
      std::string idName = "uniqueId" + std::to_string(i);
      std::string keyName = "expKey" + std::to_string(i);
      CryptoDict_Set(dict, idName.c_str(), e.uniqueId.c_str());
      CryptoDict_SetBase64(dict, keyName.c_str(), reinterpret_cast<uint8_t *>(keyText), keyLen);
      Crypto_Free(keyText, keyLen);
      i++;
   }
   OPENSSL_cleanse(&password[0], password.size());
   if (err == KEYLOC_SUCCESS && CryptoDict_HadSetError(dict)) {
      err = KEYLOC_MEM;
   }
   if (err == KEYLOC_SUCCESS) {
      size_t n = 0;
      err = CryptoDict_Export(dict, false, text, &n) == CRYPTO_ERROR_SUCCESS ? KEYLOC_SUCCESS
                                                                             : KEYLOC_MEM;
      *length = err == KEYLOC_SUCCESS ? n + 1 : 0;
   }
   CryptoDict_Free(dict);
   return err;
}

KeyLocError KeyLocator_ImportKeyCache(KeyLocatorState *state, const char *text, size_t length)
{
   StateLock hold(state);
   state->clearLocked();
   if (!state->cacheEnabled) {
      return KEYLOC_CACHE_DISABLED;
   }
   if (length == 0 || text[0] == '\0') {
      return KEYLOC_SUCCESS;
   }
   CryptoDict *dict = nullptr;
   if (CryptoDict_CreateAndImport(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOC_BAD_CACHE;
   }
   std::string password = keyLocatorExportPassword();
   uint32_t size = 0;
   KeyLocError err = KEYLOC_SUCCESS;
   if (CryptoDict_GetUint32(dict, "size", &size) != 0 || size > kMaxCacheEntries) {
      err = KEYLOC_BAD_CACHE;
   }
   // Entries were exported most recent first; adding in reverse keeps that order.
   for (uint32_t k = size; err == KEYLOC_SUCCESS && k > 0; k--) {
      uint32_t i = k - 1;
      std::string idName = "uniqueId" + std::to_string(i);
      std::string keyName = "expKey" + std::to_string(i);
      const char *id = CryptoDict_Get(dict, idName.c_str());
      uint8_t *exported = nullptr;
      size_t exportedLen = 0;
      CryptoKey *key = nullptr;
      if (id == CryptoDict_NotFound) {
         err = KEYLOC_BAD_CACHE;
      } else if (CryptoDict_GetBase64(dict, keyName.c_str(), &exported, &exportedLen) != 0 ||
                 CryptoKey_Import(reinterpret_cast<const char *>(exported), exportedLen,
                                  password.c_str(), &key) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOC_CRYPTO;
      } else {
         err = state->addLocked(id, key);
      }
      CryptoKey_Free(key);
      Crypto_Free(exported, exportedLen);
   }
   OPENSSL_cleanse(&password[0], password.size());
   CryptoDict_Free(dict);
   if (err != KEYLOC_SUCCESS) {
      state->clearLocked();
   }
   return err;
}

CryptoKey *KeyLocator_FindKeyInKernelCache(const char *first, const char *second)
{
   KeyLocator *loc = nullptr;
   KeyLocError err = KeyLocator_CreateLinkToFQID(first, second, &loc);
   if (err != KEYLOC_SUCCESS) {
      Log("%s: KeyLocator_CreateLinkToFQID failed: %s\n", "KeyLocator_FindKeyInKernelCache",
          KeyLocError_ToString(err));
      return nullptr;
   }
   KeyLocator_Destroy(loc);
   return nullptr;
}

KeyLocError KeyLocator_AddKeyToKernelCache(const char *, const char *, const CryptoKey *)
{
   return KEYLOC_CACHE_DISABLED;
}

KeyLocError KeyLocator_RemoveKeyFromKernelCache(const char *, const char *)
{
   return KEYLOC_CACHE_DISABLED;
}

KeyLocError KeyLocator_AddKeyToKernelCache2(const char *first, const char *second,
                                            const char *cipherName, const uint8_t *bytes,
                                            size_t length)
{
   static const char kFn[] = "KeyLocator_AddKeyToKernelCache2";
   const CryptoCipher *cipher;
   CryptoError cerr = CryptoCipher_FromString(cipherName, &cipher);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoCipher_FromString failed for %s: %s.\n", kFn, cipherName,
          CryptoError_ToString(cerr));
      return KEYLOC_CRYPTO;
   }
   CryptoKey *key = nullptr;
   cerr = CryptoKey_Create(cipher, bytes, length, &key);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("%s: CryptoCipher_Create failed: %s.\n", kFn, CryptoError_ToString(cerr));
      return KEYLOC_CRYPTO;
   }
   KeyLocError err = KeyLocator_AddKeyToKernelCache(first, second, key);
   CryptoKey_Free(key);
   Log("%s: KeyLocator_AddKeyToKernelCache failed: %s.\n", kFn, KeyLocError_ToString(err));
   return err;
}

} // extern "C"
