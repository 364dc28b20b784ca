/*
 * Text forms of the crypto layer: an escaped dictionary format, encryption with padding and a
 * MAC, password-based key derivation, key export and import (plain or wrapped under a
 * password) and password helpers.
 */
#pragma once

#include "crypto.h"

VLK_EXTERN_C_BEGIN

typedef struct CryptoDict CryptoDict;
typedef struct CryptoDictIterator CryptoDictIterator;
typedef struct CryptoPass2Key CryptoPass2Key;

/* A password kept encrypted in memory under a random AES-128 key. */
typedef struct CryptoEncryptedPassword {
   uint8_t *data;
   size_t length;
   CryptoKey *key;
} CryptoEncryptedPassword;

/* The value of a missing name: an empty string whose address identifies it. */
VLK_EXPORT extern const char CryptoDict_NotFound[];

VLK_EXPORT CryptoError CryptoDict_Create(CryptoDict **out);
/* Null allowed; zeroes every name and value. */
VLK_EXPORT void CryptoDict_Free(CryptoDict *dict);
/* Appends a new name or replaces the value of an existing one. */
VLK_EXPORT CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
VLK_EXPORT CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name,
                                            const uint8_t *bytes, size_t length);
VLK_EXPORT CryptoError CryptoDict_SetUint32(CryptoDict *dict, const char *name, uint32_t value);
/* The value (owned by the dict) or CryptoDict_NotFound. */
VLK_EXPORT const char *CryptoDict_Get(const CryptoDict *dict, const char *name);
/* Missing: 10; undecodable: 1. The bytes belong to the caller (free with Crypto_Free). */
VLK_EXPORT CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name,
                                            uint8_t **bytes, size_t *length);
/* Missing: 10; not a whole unsigned number in a C base: 1 with 0 stored. */
VLK_EXPORT CryptoError CryptoDict_GetUint32(const CryptoDict *dict, const char *name,
                                            uint32_t *value);
VLK_EXPORT CryptoError CryptoDict_Unset(CryptoDict *dict, const char *name);
VLK_EXPORT bool CryptoDict_HadSetError(const CryptoDict *dict);
/* Adds the entries of the text form (length bytes; a NUL ends it early). */
VLK_EXPORT CryptoError CryptoDict_Import(CryptoDict *dict, const char *text, size_t length);
VLK_EXPORT CryptoError CryptoDict_CreateAndImport(const char *text, size_t length,
                                                  CryptoDict **out);
/*
 * The text form: entries joined with ":" (line mode: each followed by "\n"); the length
 * excludes the NUL. Free with Crypto_FreeString when it holds secrets.
 */
VLK_EXPORT CryptoError CryptoDict_Export(const CryptoDict *dict, bool lineMode, char **text,
                                         size_t *length);
VLK_EXPORT CryptoDictIterator *CryptoDictIterator_Create(const CryptoDict *dict);
VLK_EXPORT bool CryptoDictIterator_HasNext(const CryptoDictIterator *it);
/* The next entry (owned by the dict); false and null strings at the end. */
VLK_EXPORT bool CryptoDictIterator_Next(CryptoDictIterator *it, const char **name,
                                        const char **value);
VLK_EXPORT void CryptoDictIterator_Destroy(CryptoDictIterator *it);

/* IV, CBC of the padded plaintext, keyed hash over the plaintext with the key's bytes. */
VLK_EXPORT CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *kh,
                                                const uint8_t *plain, size_t length, uint8_t **out,
                                                size_t *outLength);
/*
 * The inverse; too short input, bad padding and a MAC mismatch all give 1 (the MAC compared in
 * constant time); an empty or misaligned ciphertext gives 3.
 */
VLK_EXPORT CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *kh,
                                                const uint8_t *in, size_t length, uint8_t **plain,
                                                size_t *plainLength);
/* The plain key text, wrapped under the password when one is given. */
VLK_EXPORT CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                                        size_t *length);
/* A key from its text; a wrapped text without password gives 6, a wrong password 7. */
VLK_EXPORT CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                                        CryptoKey **out);

VLK_EXPORT extern const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1;
VLK_EXPORT extern const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_256;
VLK_EXPORT CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **out);
VLK_EXPORT const char *CryptoPass2Key_ToString(const CryptoPass2Key *p2k);
/*
 * PBKDF2 of the password into the cipher's key size. A null *salt gets 8 fresh random bytes,
 * handed back (free with Crypto_Free). Rounds below 1: 1.
 */
VLK_EXPORT CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *p2k, const CryptoCipher *cipher,
                                              int32_t rounds, const char *password,
                                              size_t passwordLen, uint8_t **salt, size_t *saltLen,
                                              uint8_t **out, size_t *outLen);
VLK_EXPORT CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *p2k, const CryptoCipher *cipher,
                                              int32_t rounds, const char *password,
                                              size_t passwordLen, uint8_t **salt, size_t *saltLen,
                                              CryptoKey **out);
/* Data wrapped under the password with the named algorithms and a fresh 8-byte salt. */
VLK_EXPORT CryptoError Crypto_PasswordWrapDataControl(const CryptoCipher *cipher,
                                                      const char *pass2keyName,
                                                      const char *keyedHashName,
                                                      const char *password, size_t passwordLen,
                                                      const uint8_t *data, size_t dataLen,
                                                      int32_t rounds, char **text, size_t *textLen);
/* The same with AES-128, PBKDF2-HMAC-SHA-1, HMAC-SHA-1 and 1000 rounds. */
VLK_EXPORT CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLen,
                                               const uint8_t *data, size_t dataLen, char **text,
                                               size_t *textLen);
/* The data of a wrapped text; a failed decryption (wrong password) gives 7. */
VLK_EXPORT CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLen,
                                                 const char *text, size_t textLen, uint8_t **data,
                                                 size_t *dataLen);
/* PBKDF2-HMAC-SHA-1 (1000 rounds, fixed salt) into 16 bytes, as 24 Base64 characters. */
VLK_EXPORT CryptoError Crypto_ManglePassphrase(const char *passphrase, size_t length, char **text);
/* Keeps the password encrypted with MAC under a fresh random key. */
VLK_EXPORT bool Crypto_EncryptPassword(const char *password, size_t length,
                                       CryptoEncryptedPassword *record);
/* A new NUL-terminated copy of the password, or null (free with Crypto_Free). */
VLK_EXPORT char *Crypto_DecryptPassword(const CryptoEncryptedPassword *record, size_t *length);
VLK_EXPORT void Crypto_InitializeEncryptedPassword(CryptoEncryptedPassword *record);
VLK_EXPORT void Crypto_ClearEncryptedPassword(CryptoEncryptedPassword *record);
/*
 * Reads one line from standard input with echo off, prompting on standard error; with confirm
 * the line is asked again and must match (an empty first line is returned at once).
 */
VLK_EXPORT char *Crypto_GetPassword(const char *prompt, bool confirm);
/* As Crypto_GetPassword on the given descriptors (the terminal when they are one). */
VLK_EXPORT char *Crypto_GetPasswordFrom(int inFd, int promptFd, const char *prompt, bool confirm);

VLK_EXTERN_C_END
