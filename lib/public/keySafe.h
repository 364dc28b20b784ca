/*
 * Key safes and user key rings. A key safe seals a secret (normally a data key's text) so that
 * any one of several keys opens it: a list of pair locators, each holding the secret encrypted
 * under the key its locker yields. A user key ring holds the caller's keys and key sources
 * (passphrases, raw keys, role and fqid references) used to seal and to unseal.
 *
 * Exported safe and ring texts are secrets: never logged; free them with Crypto_FreeString.
 */
#pragma once

#include "crypto.h"
#include "keyLocator.h"

VLK_EXTERN_C_BEGIN

typedef enum KeySafeError {
   KEYSAFE_ERROR_SUCCESS = 0,
   KEYSAFE_ERROR_NOMEM = 1,
   KEYSAFE_ERROR_CRYPTO_ERROR = 2,
   KEYSAFE_ERROR_NEED_KEY = 3,
   KEYSAFE_ERROR_BAD_FORMAT = 4,
   KEYSAFE_ERROR_UNKNOWN = 5,
   KEYSAFE_ERROR_LOCKED = 6,
   KEYSAFE_ERROR_EMPTY = 7,
   KEYSAFE_ERROR_IO = 8,
   KEYSAFE_ERROR_LOCATOR = 9,
   KEYSAFE_ERROR_PARAM = 10,
   /* Keeps every 32-bit code a valid value; unknown codes have a text too. */
   KEYSAFE_ERROR_CODE_LIMIT = 0x7fffffff,
} KeySafeError;

typedef struct KeySafe KeySafe;
typedef struct KeySafeUserRing KeySafeUserRing;

/*
 * Password under which ring exports carry their keys. A setting whose default is the built-in
 * text stored rings rely on; null restores the default.
 */
VLK_EXPORT void KeySafeUserRing_SetExportPassword(const char *password);

/* A safe holding a copy of the data, with one pair per ring entry. */
VLK_EXPORT KeySafeError KeySafe_Create(const KeySafeUserRing *ring, const uint8_t *data,
                                       size_t length, KeySafe **out);
VLK_EXPORT KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **out);
/* Null allowed; scrubs the data. */
VLK_EXPORT void KeySafe_Destroy(KeySafe *safe);
/* A locked safe from its text; 1 out of memory, 9 invalid text. */
VLK_EXPORT KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **out);
/* The safe's text; the length counts the NUL. */
VLK_EXPORT KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
/* Opens the safe with the ring's keys and passphrases, then with followed lockers. */
VLK_EXPORT KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe,
                                       const KeySafeUserRing *ring);
/* Scrubs and drops the data. */
VLK_EXPORT void KeySafe_Lock(KeySafe *safe);
/* The data (owned by the safe); 6 when locked. */
VLK_EXPORT KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *length);
/* The list of pairs (owned by the safe). */
VLK_EXPORT KeyLocator *KeySafe_GetLocators(const KeySafe *safe);
/* Seals the data for the ring's entries as well; 6 when locked. */
VLK_EXPORT KeySafeError KeySafe_AddLocators(KeySafe *safe, const KeySafeUserRing *ring);
/* A ring of the lockers that can be followed, each with its key. */
VLK_EXPORT KeySafeError KeySafe_RegenerateUserRing(const KeySafe *safe, KeyLocatorState *state,
                                                   KeySafeUserRing **out);
/* Imports and unlocks a safe and, when asked, imports its data as a key. */
VLK_EXPORT KeySafeError KeySafe_Unseal(KeyLocatorState *state, const char *text, size_t length,
                                       const KeySafeUserRing *ring, KeySafe **outSafe,
                                       CryptoKey **outKey);
/*
 * Seals *key (a new key of the ring's cipher when null, handed back) for the ring; the safe
 * and its text are handed out when asked for.
 */
VLK_EXPORT KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **outSafe,
                                     char **text, size_t *length);
/* "HMAC-SHA-1" for an empty list, else the first pair's keyed-hash name. */
VLK_EXPORT const char *KeySafe_GetKeyedHashName(const KeySafe *safe);
VLK_EXPORT const char *KeySafeError_ToMsgString(KeySafeError err);
VLK_EXPORT const char *KeySafeError_ToString(KeySafeError err);

VLK_EXPORT KeySafeError KeySafeUserRing_Create(KeySafeUserRing **out);
/* Null allowed; scrubs everything. */
VLK_EXPORT void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
VLK_EXPORT KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **out);
/* Appends copies of the other ring's entries. */
VLK_EXPORT KeySafeError KeySafeUserRing_AddRing(KeySafeUserRing *ring,
                                                const KeySafeUserRing *other);
/* Appends an entry (a rawkey locator is kept as a null locator with its key). */
VLK_EXPORT KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                                   const CryptoKey *key);
VLK_EXPORT KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, const CryptoKey *key);
/* A passphrase entry: a new phrase locator, its derived key and the passphrase kept encrypted. */
VLK_EXPORT KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                                      const char *cipherName);
VLK_EXPORT KeySafeError KeySafeUserRing_AddPassphraseWithCaching(KeySafeUserRing *ring,
                                                                 const char *passphrase,
                                                                 const char *cipherName,
                                                                 KeyLocatorState *state);
/* A server-role entry with the key (also cached in the state when one is given). */
VLK_EXPORT KeySafeError KeySafeUserRing_AddServerKeyWithCaching(KeySafeUserRing *ring,
                                                                const CryptoKey *key,
                                                                KeyLocatorState *state);
VLK_EXPORT KeySafeError KeySafeUserRing_AddFQID(KeySafeUserRing *ring, const char *first,
                                                const char *second, const CryptoKey *key);
VLK_EXPORT uint32_t KeySafeUserRing_GetNumKeys(const KeySafeUserRing *ring);
VLK_EXPORT bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
/* A clone of entry index's key; 10 out of range, 2 no key. */
VLK_EXPORT KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32_t index,
                                               CryptoKey **out);
/* Entry index's locator (owned by the ring). */
VLK_EXPORT KeySafeError KeySafeUserRing_GetLocator(const KeySafeUserRing *ring, uint32_t index,
                                                   const KeyLocator **out);
/* The passphrase of a one-entry ring (null when it has none; free with Crypto_FreeString). */
VLK_EXPORT KeySafeError KeySafeUserRing_GetOnePassphrase(const KeySafeUserRing *ring, char **out);
/* The one cipher of all entry keys ("AES-128" when there are none); mixed ciphers 2. */
VLK_EXPORT KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                             const CryptoCipher **out);
/* Gives every entry without key one by following its locator. */
VLK_EXPORT KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorState *state,
                                                          KeySafeUserRing *ring);
VLK_EXPORT KeySafeError KeySafeUserRing_Export(const KeySafeUserRing *ring, bool includePassphrases,
                                               char **text, size_t *length);
VLK_EXPORT KeySafeError KeySafeUserRing_Import(const char *text, size_t length,
                                               KeySafeUserRing **out);

VLK_EXTERN_C_END
