/*
 * Key locators: small trees that say where a key comes from (a key stored directly, a key
 * derived from a passphrase, a reference resolved by an outside party, a list of alternatives,
 * or a pair holding data encrypted under another locator's key), with a one-line text form and
 * a per-state cache of keys obtained by following cacheable locators.
 *
 * Exported locator and cache texts carry keys: they are secrets, never logged; free them with
 * Crypto_FreeString.
 */
#pragma once

#include "crypto.h"

VLK_EXTERN_C_BEGIN

typedef enum KeyLocError {
   KEYLOC_SUCCESS = 0,
   KEYLOC_MEM = 1,
   KEYLOC_UNKNOWN = 2,
   KEYLOC_CACHE_DISABLED = 3,
   KEYLOC_CACHE_COLLISION = 4,
   KEYLOC_BAD_CACHE = 5,
   KEYLOC_WRONG_TYPE = 6,
   KEYLOC_INVALID_EXPORT = 7,
   KEYLOC_ILLEGAL_TYPE = 8,
   KEYLOC_BAD_URL_ELEMENT = 9,
   KEYLOC_CRYPTO = 10,
   KEYLOC_NOT_INITIALIZED = 11,
   KEYLOC_NULL_CALLBACK = 12,
   KEYLOC_BAD_PARAM = 13,
   KEYLOC_NOT_IN_CACHE = 14,
   /* Keeps every 32-bit code a valid value; unknown codes have a text too. */
   KEYLOC_CODE_LIMIT = 0x7fffffff,
} KeyLocError;

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_RAWKEY = 2,
   KEYLOCATOR_TYPE_PHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_FQID = 7,
   KEYLOCATOR_TYPE_LIST = 8,
   KEYLOCATOR_TYPE_PAIR = 9,
} KeyLocatorType;

typedef enum KeyLocatorClass {
   KEYLOCATOR_CLASS_DIRECT = 1,
   KEYLOCATOR_CLASS_INDIRECT = 2,
   KEYLOCATOR_CLASS_COMPOUND = 3,
} KeyLocatorClass;

typedef enum KeyLocatorRole {
   KEYLOCATOR_ROLE_OBFUSCATION = 0,
   KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
   KEYLOCATOR_ROLE_SERVER = 3,
} KeyLocatorRole;

typedef struct KeyLocator KeyLocator;
typedef struct KeyLocatorState KeyLocatorState;

/* The payload of an indirect locator (types 3 to 7), owned by the locator. */
typedef struct KeyLocatorIndirect {
   KeyLocatorType type;
   char *uniqueId;
   struct {
      char *params; /* phrase: the derivation parameters as dictionary text */
   } phrase;
   struct {
      char *first;
      char *second;
      uint32_t port;
      bool flag;
      char *third;
   } ldap;
   struct {
      char *script;
      uint8_t *data;
      size_t dataLen;
   } script;
   struct {
      int32_t role;
   } role;
   struct {
      char *first;
      char *second;
   } fqid;
} KeyLocatorIndirect;

/* The payload of a pair, owned by the locator. */
typedef struct KeyLocatorPair {
   KeyLocator *locker;
   const CryptoKeyedHash *keyedHash;
   uint8_t *data;
   size_t dataLen;
} KeyLocatorPair;

/*
 * Resolves an indirect locator: true with a malloc'ed answer in *out (a passphrase for phrase
 * locators, a key-locator text for ldap, script and role); the caller scrubs and frees it.
 */
typedef bool (*KeyLocatorCallback)(KeyLocatorState *state, void *data,
                                   const KeyLocatorIndirect *indirect, uint8_t **out,
                                   size_t *outLen);

/*
 * Password under which raw keys and cached keys are exported. A setting whose default is the
 * built-in text stored files rely on; null restores the default.
 */
VLK_EXPORT void KeyLocator_SetExportPassword(const char *password);

/* A state with the default callback (cache disabled); false when out of memory. */
VLK_EXPORT bool KeyLocator_AllocState(KeyLocatorCallback callback, void *data,
                                      KeyLocatorState **out);
/* Null allowed; clears the cache. */
VLK_EXPORT void KeyLocator_FreeState(KeyLocatorState *state);

VLK_EXPORT KeyLocError KeyLocator_CreateNull(KeyLocator **out);
VLK_EXPORT KeyLocError KeyLocator_CreateList(KeyLocator **out);
/* A rawkey locator holding a clone of the key. */
VLK_EXPORT KeyLocError KeyLocator_CreateLeaf(const CryptoKey *key, KeyLocator **out);
/* A phrase locator: new unique id, PBKDF2-HMAC-SHA-1, 10000 rounds, 16-byte random salt. */
VLK_EXPORT KeyLocError KeyLocator_CreateLinkToPassphrase(const char *cipherName, KeyLocator **out);
VLK_EXPORT KeyLocError KeyLocator_CreateLinkToLDAP(const char *first, const char *second,
                                                   uint32_t port, bool flag, const char *third,
                                                   KeyLocator **out);
VLK_EXPORT KeyLocError KeyLocator_CreateLinkToScript(const char *script, const uint8_t *data,
                                                     size_t dataLen, KeyLocator **out);
VLK_EXPORT KeyLocError KeyLocator_CreateLinkToRole(int32_t role, KeyLocator **out);
/* Both texts present and valid UTF-8, else 13. */
VLK_EXPORT KeyLocError KeyLocator_CreateLinkToFQID(const char *first, const char *second,
                                                   KeyLocator **out);
/* A pair: a clone of locker and the data encrypted with HMAC-SHA-1 MAC under key. */
VLK_EXPORT KeyLocError KeyLocator_CreatePair(const KeyLocator *locker, const CryptoKey *key,
                                             const uint8_t *data, size_t length, KeyLocator **out);
VLK_EXPORT KeyLocError KeyLocator_Clone(const KeyLocator *loc, KeyLocator **out);
/* Null allowed; frees the tree (a listed node is unlinked first). */
VLK_EXPORT void KeyLocator_Destroy(KeyLocator *loc);

VLK_EXPORT KeyLocatorType KeyLocator_GetType(const KeyLocator *loc);
VLK_EXPORT KeyLocatorClass KeyLocator_GetClass(const KeyLocator *loc);
/* The indirect payload of a class 2 locator, else null. */
VLK_EXPORT const KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *loc);
/* The pair payload of a type 9 locator, else null. */
VLK_EXPORT const KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *loc);

VLK_EXPORT bool KeyLocator_ListIsEmpty(const KeyLocator *list);
VLK_EXPORT KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
VLK_EXPORT KeyLocator *KeyLocator_ListLast(const KeyLocator *list);
VLK_EXPORT KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *node);
VLK_EXPORT KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *node);
/* Link operations; false for a locator that is not a list or a node already in a list. */
VLK_EXPORT bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *node);
VLK_EXPORT bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *node);
VLK_EXPORT bool KeyLocator_ListAddAfter(KeyLocator *list, KeyLocator *at, KeyLocator *node);
VLK_EXPORT bool KeyLocator_ListAddBefore(KeyLocator *list, KeyLocator *at, KeyLocator *node);
/* Unlinks node without freeing it. */
VLK_EXPORT bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *node);

/* A clone of a rawkey locator's key; other types 6. */
VLK_EXPORT KeyLocError KeyLocator_Extract(const KeyLocator *loc, CryptoKey **out);
/* One step of resolving an indirect locator (the state's callback when none is given). */
VLK_EXPORT KeyLocError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *loc,
                                         KeyLocatorCallback callback, void *data, KeyLocator **out);
/* Follows until a raw key results, through the cache when asked. */
VLK_EXPORT KeyLocError KeyLocator_FollowExtract(KeyLocatorState *state, const KeyLocator *loc,
                                                bool useCache, KeyLocatorCallback callback,
                                                void *data, CryptoKey **out);
/* The pair's data decrypted under key, with a NUL after it (free with Crypto_Free). */
VLK_EXPORT KeyLocError KeyLocator_UnlockPair(KeyLocatorState *state, const KeyLocator *pair,
                                             const CryptoKey *key, bool useCache, uint8_t **data,
                                             size_t *length);

/* The text form "velkor:key/..." (NUL-terminated). */
VLK_EXPORT KeyLocError KeyLocator_Export(const KeyLocator *loc, char **text);
/* Parses the text form; any deviation 7, a raw key that does not import 10. */
VLK_EXPORT KeyLocError KeyLocator_Import(const char *text, KeyLocator **out);
VLK_EXPORT const char *KeyLocError_ToString(KeyLocError err);

VLK_EXPORT void KeyLocator_EnableKeyCache(KeyLocatorState *state);
VLK_EXPORT void KeyLocator_DisableKeyCache(KeyLocatorState *state);
VLK_EXPORT void KeyLocator_ClearKeyCache(KeyLocatorState *state);
/* The cache as dictionary text; the length counts the NUL. Disabled: 3. */
VLK_EXPORT KeyLocError KeyLocator_ExportKeyCache(KeyLocatorState *state, char **text,
                                                 size_t *length);
/* Replaces the cache with the entries of the text; failures leave it empty. */
VLK_EXPORT KeyLocError KeyLocator_ImportKeyCache(KeyLocatorState *state, const char *text,
                                                 size_t length);
/* There is no kernel key cache on this system: null. */
VLK_EXPORT CryptoKey *KeyLocator_FindKeyInKernelCache(const char *first, const char *second);
/* There is no kernel key cache on this system: 3. */
VLK_EXPORT KeyLocError KeyLocator_AddKeyToKernelCache(const char *first, const char *second,
                                                      const CryptoKey *key);
VLK_EXPORT KeyLocError KeyLocator_RemoveKeyFromKernelCache(const char *first, const char *second);
/* Checks the cipher and the key, then 3 as KeyLocator_AddKeyToKernelCache. */
VLK_EXPORT KeyLocError KeyLocator_AddKeyToKernelCache2(const char *first, const char *second,
                                                       const char *cipherName, const uint8_t *bytes,
                                                       size_t length);

VLK_EXTERN_C_END
