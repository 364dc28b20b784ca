// Encryption with padding and MAC, password-based keys, key text forms and password helpers.

#include "cryptoText.h"
#include "cryptoInt.h"
#include "cryptoSecret.h"

#include "base64.h"
#include "config.h"
#include "log.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

// Protects data and keys with passwords and reads passwords from a terminal. A password becomes a
// key through PBKDF2, that key encrypts and authenticates the data, and a dictionary text records
// the algorithm names, rounds and salt needed to undo it. Key export wraps its own plain text form
// in this way, and import follows the same path back. Stored-password records use the same
// encryption with a random key kept beside the data. Temporary secrets sit in owners that scrub
// them on each return.
struct CryptoPass2Key {
   const char *name;
   const EVP_MD *(*md)();
};

namespace {

const CryptoPass2Key kPbkdf2Sha1 = {"PBKDF2-HMAC-SHA-1", EVP_sha1};
const CryptoPass2Key kPbkdf2Sha256 = {"PBKDF2-HMAC-SHA-256", EVP_sha256};

// A constant salt makes the mangled text depend on the passphrase alone. A change to these bytes
// or to kMangleRounds changes the result for every passphrase, so texts made earlier would no
// longer match.
constexpr uint8_t kMangleSalt[16] = {0x5d, 0x0a, 0x93, 0xb7, 0xc1, 0x4e, 0x2f, 0x68,
                                     0xd7, 0xa0, 0xb3, 0xe9, 0x5c, 0x12, 0xf4, 0x76};
constexpr int32_t kMangleRounds = 1000;
// Written into each wrapped text, so it can change without making older texts unreadable. It has
// to stay within the limit that unwrapping enforces.
constexpr int32_t kWrapRounds = 1000;
constexpr int32_t kDefaultMaxTextRounds = 1000000;
constexpr size_t kWrapSaltSize = 8;
// A typed line is cut when it reaches this many bytes, and the rest stays unread on the
// descriptor.
constexpr size_t kMaxLineBytes = 4096;

// Frees the dictionary on every return, which lets the functions below leave early at any step.
struct DictGuard {
   CryptoDict *d = nullptr;
   ~DictGuard() { CryptoDict_Free(d); }
};

// The key's raw bytes serve as the HMAC key. out must have room for kh->outputSize bytes.
CryptoError computeMac(const CryptoKey *key, const CryptoKeyedHash *kh, const uint8_t *plain,
                       size_t length, uint8_t *out)
{
   return CryptoKeyedHash_Compute(kh, key->bytes, key->length, plain, length, out, kh->outputSize);
}

} // namespace

// A limit of zero or less in the configuration refuses every count. With the default, 1,000,000
// passes and 1,000,001 does not.
bool CryptoPass2KeyRoundsAllowed(uint32_t rounds)
{
   int32_t limit = Config_GetLong(kDefaultMaxTextRounds, "crypto.pass2key.maxRounds");
   if (rounds == 0 || limit <= 0 || rounds > uint32_t(limit)) {
      Log("%s: %u rounds asked, at most %d allowed\n", "CryptoPass2Key", rounds, limit);
      return false;
   }
   return true;
}

extern "C" {

const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_1 = &kPbkdf2Sha1;
const CryptoPass2Key *const CryptoPass2Key_PBKDF2_HMAC_SHA_256 = &kPbkdf2Sha256;

// Returns a new buffer holding IV, ciphertext and MAC, the MAC being taken over the plaintext
// without its padding. The caller owns the buffer; on failure both outputs stay null and zero.
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *kh,
                                     const uint8_t *plain, size_t length, uint8_t **out,
                                     size_t *outLength)
{
   *out = nullptr;
   *outLength = 0;
   // The scheme is built on CBC, so AEAD ciphers are turned away here.
   if (key->cipher->kind != CipherKind::Aes) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t block = key->cipher->ivSize;
   // Padding is added even when the length is a multiple of the block. For a 16-byte block, 20
   // bytes pad to 32 and 16 bytes also to 32. With HMAC-SHA-1 the 20-byte input gives 16 + 32 + 20
   // = 68 bytes in total.
   size_t padded = (length / block + 1) * block;
   size_t total = block + padded + kh->outputSize;
   auto *buf = static_cast<uint8_t *>(malloc(total));
   if (buf == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t *iv = buf;
   uint8_t *ct = buf + block;
   // The part that can be encrypted straight from the caller's buffer, so that the plaintext need
   // not be copied as a whole. It is 16 for a length of 20, and 0 for anything shorter than a
   // block.
   size_t whole = length / block * block;
   CryptoError err = CryptoRandom_GetBytes(iv, block);
   if (err == CRYPTO_ERROR_SUCCESS && whole > 0) {
      err = CryptoKey_CBCEncrypt(key, iv, block, plain, ct, whole);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The last block is the tail of the plaintext completed with the padding; chaining from
      // the previous ciphertext block keeps the whole one CBC stream.
      uint8_t last[16];
      size_t tail = length - whole;
      // Each padding byte holds the padding length: a tail of 4 gives twelve bytes of value 12,
      // and an empty tail gives a full block of sixteen 16s. The value is thus never 0, which
      // decryption relies on.
      uint8_t pad = uint8_t(block - tail);
      if (tail > 0) {
         memcpy(last, plain + whole, tail);
      }
      memset(last + tail, pad, pad);
      const uint8_t *chain = whole > 0 ? ct + whole - block : iv;
      err = CryptoKey_CBCEncrypt(key, chain, block, last, ct + whole, block);
      OPENSSL_cleanse(last, sizeof last);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // Runs after encryption and writes just behind the ciphertext, at offset block + padded of
      // the buffer.
      err = computeMac(key, kh, plain, length, ct + padded);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(buf, total);
      return err;
   }
   *out = buf;
   *outLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

// Reverses CryptoKey_EncryptWithMAC and returns a buffer that the caller must free. An encrypted
// empty input comes back as a non-null buffer with length 0, so test the returned code and not the
// length.
CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *kh,
                                     const uint8_t *in, size_t length, uint8_t **plain,
                                     size_t *plainLength)
{
   *plain = nullptr;
   *plainLength = 0;
   if (key->cipher->kind != CipherKind::Aes) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t block = key->cipher->ivSize;
   size_t macSize = kh->outputSize;
   // The shortest valid input is an IV, one block of padding and the MAC: 52 bytes with 16-byte
   // blocks and HMAC-SHA-1. The check also keeps the unsigned subtraction below from wrapping.
   if (length < macSize + 2 * block) {
      Log("%s: inputSize (%u bytes) less than minimum (%u bytes)\n", "SymmetricDecryptWithMAC",
          unsigned(length), unsigned(macSize + 2 * block));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t ctLen = length - macSize - block;
   if (ctLen == 0) {
      Log("%s: null ciphertext\n", "DecryptWithPadding");
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (ctLen % block != 0) {
      Log("%s: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n",
          "DecryptWithPadding", unsigned(ctLen), unsigned(block));
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   auto *buf = static_cast<uint8_t *>(malloc(ctLen));
   if (buf == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoKey_CBCDecrypt(key, in, block, in + block, buf, ctLen);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(buf, ctLen);
      return err;
   }
   // Padding and MAC are both checked before either result is used, and both failures give
   // the same code and log line, so a caller learns nothing about which one failed.
   uint8_t pad = buf[ctLen - 1];
   bool padOk = pad >= 1 && pad <= block;
   // A bad padding length falls back to the whole buffer, so the MAC is still computed and the
   // indexes stay in range.
   size_t plainLen = padOk ? ctLen - pad : ctLen;
   // Goes through all the padding bytes without stopping at the first wrong one.
   for (size_t i = plainLen; i < ctLen; i++) {
      padOk &= buf[i] == pad;
   }
   uint8_t mac[EVP_MAX_MD_SIZE];
   err = computeMac(key, kh, buf, plainLen, mac);
   // An error while computing the MAC counts as a mismatch and gets the same answer.
   bool macOk = err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(mac, in + block + ctLen, macSize) == 0;
   OPENSSL_cleanse(mac, sizeof mac);
   if (!padOk || !macOk) {
      Log("%s: MAC verification failed\n", "SymmetricDecryptWithMAC");
      Crypto_Free(buf, ctLen);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // Wipes the padding, since the caller learns only plainLen and would scrub no more than that.
   OPENSSL_cleanse(buf + plainLen, ctLen - plainLen);
   *plain = buf;
   *plainLength = plainLen;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **out)
{
   for (const CryptoPass2Key *p : {&kPbkdf2Sha1, &kPbkdf2Sha256}) {
      if (name != nullptr && strcmp(p->name, name) == 0) {
         *out = p;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *out = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoPass2Key_ToString(const CryptoPass2Key *p2k)
{
   return p2k->name;
}

// Derives cipher->keySize bytes from the password. A null *salt asks for a fresh random one, which
// the caller then owns; otherwise the given salt is used and left alone. rounds must be at least
// 1.
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *p2k, const CryptoCipher *cipher,
                                   int32_t rounds, const char *password, size_t passwordLen,
                                   uint8_t **salt, size_t *saltLen, uint8_t **out, size_t *outLen)
{
   *out = nullptr;
   *outLen = 0;
   bool madeSalt = false;
   if (rounds <= 0) {
      Log("%s: at least one round required (%d requested)\n", "CryptoPass2Key_Compute", rounds);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (*salt == nullptr) {
      *salt = static_cast<uint8_t *>(malloc(kWrapSaltSize));
      if (*salt == nullptr) {
         return CRYPTO_ERROR_NOMEM;
      }
      *saltLen = kWrapSaltSize;
      // Remembers who made the salt, so that a later failure frees a generated one but not the
      // caller's own.
      madeSalt = true;
      if (CryptoRandom_GetBytes(*salt, kWrapSaltSize) != CRYPTO_ERROR_SUCCESS) {
         Crypto_Free(*salt, kWrapSaltSize);
         *salt = nullptr;
         *saltLen = 0;
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   CryptoGetProvider();
   size_t n = cipher->keySize;
   auto *bytes = static_cast<uint8_t *>(malloc(n));
   // OpenSSL takes these lengths as int, so larger ones are refused before the casts. The order of
   // the conditions also keeps a null buffer away from the derivation.
   if (bytes == nullptr || passwordLen > INT32_MAX || *saltLen > INT32_MAX ||
       PKCS5_PBKDF2_HMAC(password, int(passwordLen), *salt, int(*saltLen), rounds, p2k->md(),
                         int(n), bytes) != 1) {
      CryptoError err = bytes == nullptr ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_OPERATION_FAILED;
      Crypto_Free(bytes, n);
      if (madeSalt) {
         Crypto_Free(*salt, *saltLen);
         *salt = nullptr;
         *saltLen = 0;
      }
      return err;
   }
   *out = bytes;
   *outLen = n;
   return CRYPTO_ERROR_SUCCESS;
}

// Passes the salt through under the rules of CryptoPass2Key_Compute. The raw key bytes are
// scrubbed when the function returns, whether or not a key was created.
CryptoError CryptoPass2Key_MakeKey(const CryptoPass2Key *p2k, const CryptoCipher *cipher,
                                   int32_t rounds, const char *password, size_t passwordLen,
                                   uint8_t **salt, size_t *saltLen, CryptoKey **out)
{
   *out = nullptr;
   SecretBytes bytes;
   CryptoError err = CryptoPass2Key_Compute(p2k, cipher, rounds, password, passwordLen, salt,
                                            saltLen, &bytes.p, &bytes.n);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes.p, bytes.n, out);
   }
   return err;
}

CryptoError Crypto_PasswordWrapDataControl(const CryptoCipher *cipher, const char *pass2keyName,
                                           const char *keyedHashName, const char *password,
                                           size_t passwordLen, const uint8_t *data, size_t dataLen,
                                           int32_t rounds, char **text, size_t *textLen)
{
   *text = nullptr;
   *textLen = 0;
   const CryptoPass2Key *p2k;
   const CryptoKeyedHash *kh;
   CryptoError err = CryptoPass2Key_FromString(pass2keyName, &p2k);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeyedHash_FromString(keyedHashName, &kh);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Starts out null, which makes the derivation create a new salt. Wrapping the same data twice
   // under one password therefore gives different texts.
   SecretBytes salt;
   CryptoKey *key = nullptr;
   err = CryptoPass2Key_MakeKey(p2k, cipher, rounds, password, passwordLen, &salt.p, &salt.n, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   SecretBytes enc;
   err = CryptoKey_EncryptWithMAC(key, kh, data, dataLen, &enc.p, &enc.n);
   // The key is not needed after encryption, so it is released before the result is checked, and
   // none of the later returns has to care for it.
   CryptoKey_Free(key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   DictGuard dict;
   err = CryptoDict_Create(&dict.d);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // CryptoKey_Import reads this value to recognise a wrapped text. The names set here must stay
   // the ones that Crypto_PasswordUnwrapData looks up.
   CryptoDict_Set(dict.d, "type", "wrappedData");
   CryptoDict_Set(dict.d, "pass2key", p2k->name);
   CryptoDict_Set(dict.d, "cipher", cipher->name);
   // The cast loses nothing, because deriving the key has already refused counts below 1.
   CryptoDict_SetUint32(dict.d, "rounds", uint32_t(rounds));
   CryptoDict_SetBase64(dict.d, "salt", salt.p, salt.n);
   CryptoDict_Set(dict.d, "mac", kh->name);
   CryptoDict_SetBase64(dict.d, "data", enc.p, enc.n);
   // The setters' results are not looked at one by one; a failure in any of them shows up here,
   // before the text is exported.
   if (CryptoDict_HadSetError(dict.d)) {
      return CRYPTO_ERROR_NOMEM;
   }
   return CryptoDict_Export(dict.d, false, text, textLen);
}

CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLen, const uint8_t *data,
                                    size_t dataLen, char **text, size_t *textLen)
{
   const CryptoCipher *aes128;
   CryptoCipher_FromString("AES-128", &aes128);
   return Crypto_PasswordWrapDataControl(aes128, "PBKDF2-HMAC-SHA-1", "HMAC-SHA-1", password,
                                         passwordLen, data, dataLen, kWrapRounds, text, textLen);
}

// Rebuilds the key from the parameters in the text, then decrypts and checks the data. The output
// is set only on success and belongs to the caller.
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLen, const char *text,
                                      size_t textLen, uint8_t **data, size_t *dataLen)
{
   *data = nullptr;
   *dataLen = 0;
   DictGuard dict;
   CryptoError err = CryptoDict_CreateAndImport(text, textLen, &dict.d);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const CryptoPass2Key *p2k = nullptr;
   const CryptoCipher *cipher = nullptr;
   const CryptoKeyedHash *kh = nullptr;
   uint32_t rounds = 0;
   SecretBytes salt, enc;
   // Stops at the first missing or unknown field and returns its error. What was already decoded
   // is freed by the owners above.
   if ((err = CryptoPass2Key_FromString(CryptoDict_Get(dict.d, "pass2key"), &p2k)) != 0 ||
       (err = CryptoCipher_FromString(CryptoDict_Get(dict.d, "cipher"), &cipher)) != 0 ||
       (err = CryptoDict_GetUint32(dict.d, "rounds", &rounds)) != 0 ||
       (err = CryptoDict_GetBase64(dict.d, "salt", &salt.p, &salt.n)) != 0 ||
       (err = CryptoKeyedHash_FromString(CryptoDict_Get(dict.d, "mac"), &kh)) != 0 ||
       (err = CryptoDict_GetBase64(dict.d, "data", &enc.p, &enc.n)) != 0) {
      return err;
   }
   // The count comes from the text and decides how long the derivation takes, so it is checked
   // first. Passing also means that it fits in int32_t, as the limit itself is one.
   if (!CryptoPass2KeyRoundsAllowed(rounds)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoKey *key = nullptr;
   err = CryptoPass2Key_MakeKey(p2k, cipher, int32_t(rounds), password, passwordLen, &salt.p,
                                &salt.n, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_DecryptWithMAC(key, kh, enc.p, enc.n, data, dataLen);
   CryptoKey_Free(key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: decryption failed\n", "Crypto_PasswordUnwrapData");
      // A wrong password shows up as failed padding or MAC. Damaged data looks the same, and any
      // other decryption error is folded into this code too.
      return CRYPTO_ERROR_BAD_PASSWORD;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Writes the key as a dictionary text. Without a password that text, with the key readable in it,
// is the result; with one, it becomes the data of a wrapped text.
CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *length)
{
   *text = nullptr;
   *length = 0;
   DictGuard dict;
   CryptoError err = CryptoDict_Create(&dict.d);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoDict_Set(dict.d, "type", "key");
   CryptoDict_Set(dict.d, "cipher", key->cipher->name);
   CryptoDict_SetBase64(dict.d, "key", key->bytes, key->length);
   if (CryptoDict_HadSetError(dict.d)) {
      return CRYPTO_ERROR_NOMEM;
   }
   char *plainText = nullptr;
   size_t plainLen = 0;
   err = CryptoDict_Export(dict.d, false, &plainText, &plainLen);
   // Without a password the plain text goes straight to the caller, who becomes its owner.
   // Otherwise it is a temporary, freed with its length once it has been wrapped.
   if (err != CRYPTO_ERROR_SUCCESS || password == nullptr) {
      *text = plainText;
      *length = plainLen;
      return err;
   }
   err = Crypto_PasswordWrapData(password, strlen(password),
                                 reinterpret_cast<const uint8_t *>(plainText), plainLen, text,
                                 length);
   Crypto_Free(plainText, plainLen);
   return err;
}

// Accepts both forms that CryptoKey_Export writes and tells them apart by the "type" field. A
// password given along with a plain key text is ignored.
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password, CryptoKey **out)
{
   *out = nullptr;
   DictGuard dict;
   CryptoError err = CryptoDict_CreateAndImport(text, length, &dict.d);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *type = CryptoDict_Get(dict.d, "type");
   if (strcmp(type, "key") == 0) {
      const CryptoCipher *cipher;
      SecretBytes bytes;
      if ((err = CryptoCipher_FromString(CryptoDict_Get(dict.d, "cipher"), &cipher)) != 0 ||
          (err = CryptoDict_GetBase64(dict.d, "key", &bytes.p, &bytes.n)) != 0) {
         return err;
      }
      return CryptoKey_Create(cipher, bytes.p, bytes.n, out);
   }
   if (strcmp(type, "wrappedData") == 0) {
      // Has its own code, so that a caller can ask for a password and try again.
      if (password == nullptr) {
         Log("%s: cannot import encrypted key without password\n", "ImportEncryptedKey");
         return CRYPTO_ERROR_NEED_PASSWORD;
      }
      SecretBytes inner;
      err = Crypto_PasswordUnwrapData(password, strlen(password), text, length, &inner.p, &inner.n);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      // The unwrapped data is itself a key text and goes through the same function. The null
      // password ends the recursion: a second wrapped layer fails with CRYPTO_ERROR_NEED_PASSWORD.
      return CryptoKey_Import(reinterpret_cast<const char *>(inner.p), inner.n, nullptr, out);
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

// Turns a passphrase into a repeatable Base64 text: equal input gives equal output, because salt
// and rounds are fixed.
CryptoError Crypto_ManglePassphrase(const char *passphrase, size_t length, char **text)
{
   *text = nullptr;
   const CryptoCipher *aes128;
   CryptoCipher_FromString("AES-128", &aes128);
   // CryptoPass2Key_Compute wants a writable salt pointer, so it gets a copy on the stack. As the
   // pointer is not null, the function neither replaces nor frees it.
   uint8_t saltCopy[sizeof kMangleSalt];
   memcpy(saltCopy, kMangleSalt, sizeof saltCopy);
   uint8_t *salt = saltCopy;
   size_t saltLen = sizeof saltCopy;
   SecretBytes bytes;
   CryptoError err =
       CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, aes128, kMangleRounds, passphrase,
                              length, &salt, &saltLen, &bytes.p, &bytes.n);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   return Base64_EasyEncode(bytes.p, bytes.n, text) ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

void Crypto_InitializeEncryptedPassword(CryptoEncryptedPassword *record)
{
   record->data = nullptr;
   record->length = 0;
   record->key = nullptr;
}

// Frees both members and resets them, so the record can be filled again, and clearing it twice
// does not free anything twice.
void Crypto_ClearEncryptedPassword(CryptoEncryptedPassword *record)
{
   Crypto_Free(record->data, record->length);
   CryptoKey_Free(record->key);
   Crypto_InitializeEncryptedPassword(record);
}

bool Crypto_EncryptPassword(const char *password, size_t length, CryptoEncryptedPassword *record)
{
   // The old members are overwritten, not freed, so a record that is in use has to be cleared
   // before it is passed in.
   Crypto_InitializeEncryptedPassword(record);
   const CryptoCipher *aes128;
   CryptoCipher_FromString("AES-128", &aes128);
   if (CryptoKey_Generate(aes128, &record->key) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_EncryptWithMAC(record->key, CryptoKeyedHash_HMAC_SHA1(),
                                reinterpret_cast<const uint8_t *>(password), length, &record->data,
                                &record->length) != CRYPTO_ERROR_SUCCESS) {
      // Covers the case where the key was made but the encryption failed: the key is released and
      // the caller gets an empty record.
      Crypto_ClearEncryptedPassword(record);
      return false;
   }
   return true;
}

// Returns a new NUL-terminated copy that the caller owns, or null for an empty record or a failed
// decryption. *length leaves out the terminator, so a password with an embedded NUL keeps its full
// length.
char *Crypto_DecryptPassword(const CryptoEncryptedPassword *record, size_t *length)
{
   *length = 0;
   if (record->data == nullptr || record->key == nullptr) {
      return nullptr;
   }
   SecretBytes plain;
   if (CryptoKey_DecryptWithMAC(record->key, CryptoKeyedHash_HMAC_SHA1(), record->data,
                                record->length, &plain.p, &plain.n) != CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   auto *s = static_cast<char *>(malloc(plain.n + 1));
   if (s == nullptr) {
      return nullptr;
   }
   memcpy(s, plain.p, plain.n);
   s[plain.n] = '\0';
   *length = plain.n;
   return s;
}

} // extern "C"

namespace {

// One line from fd without its newline; null at end of input before any byte.
char *readLine(int fd)
{
   std::string line;
   // Tells an empty line from the end of input: a lone newline gives an empty string, no byte at
   // all gives null.
   bool any = false;
   char c;
   while (line.size() < kMaxLineBytes) {
      // Reads byte by byte so that nothing after the newline is consumed; the confirmation may be
      // the next line of the same pipe. A read error ends the line just as the end of input does.
      ssize_t n = read(fd, &c, 1);
      if (n <= 0) {
         break;
      }
      any = true;
      if (c == '\n') {
         break;
      }
      line += c;
   }
   char *s = any ? strdup(line.c_str()) : nullptr;
   OPENSSL_cleanse(&line[0], line.size());
   return s;
}

// Echo is turned off only if the input is a terminal, so pipes and files work too. Failing to turn
// it off gives up before the prompt is written, and no password is typed in the clear.
char *promptLine(int inFd, int promptFd, const char *prompt)
{
   struct termios saved;
   bool tty = isatty(inFd) != 0;
   if (tty) {
      if (tcgetattr(inFd, &saved) != 0) {
         Log("%s: couldn't get console attributes\n", "GetPassword");
         return nullptr;
      }
      struct termios quiet = saved;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      // TCSAFLUSH also throws away input typed before the prompt, which would have been echoed.
      if (tcsetattr(inFd, TCSAFLUSH, &quiet) != 0) {
         Log("%s: couldn't set console attributes\n", "GetPassword");
         return nullptr;
      }
   }
   if (write(promptFd, prompt, strlen(prompt)) < 0) {
      // The prompt is a courtesy; reading goes on.
   }
   char *line = readLine(inFd);
   // With echo off the user's Enter does not show, so the line break is written for them.
   if (write(promptFd, "\n", 1) < 0) {
      // As above.
   }
   // Runs whether or not a line was read, so the end of input does not leave the terminal silent.
   // A failure is logged, and the line is still returned.
   if (tty && tcsetattr(inFd, TCSAFLUSH, &saved) != 0) {
      Log("%s: couldn't reset console attributes\n", "GetPassword");
   }
   return line;
}

} // namespace

extern "C" {

// With confirm set, asks twice and starts over until both entries agree. The caller owns the
// returned string; null means that the input ended or the terminal could not be set up.
char *Crypto_GetPasswordFrom(int inFd, int promptFd, const char *prompt, bool confirm)
{
   for (;;) {
      char *first = promptLine(inFd, promptFd, prompt);
      // An empty first entry is returned at once without asking again, so callers can take it as
      // "no password".
      if (first == nullptr || !confirm || *first == '\0') {
         return first;
      }
      char *again = promptLine(inFd, promptFd, "again: ");
      if (again == nullptr) {
         Crypto_FreeString(first);
         return nullptr;
      }
      bool same = strcmp(first, again) == 0;
      Crypto_FreeString(again);
      if (same) {
         return first;
      }
      Crypto_FreeString(first);
      static const char kNoMatch[] = "no match\n";
      // A failed write here ends the loop, so the prompts do not repeat with nowhere to report the
      // mismatch. Both entries have been freed by then.
      if (write(promptFd, kNoMatch, sizeof kNoMatch - 1) < 0) {
         return nullptr;
      }
   }
}

// Prompts on standard error, which keeps the prompt out of output redirected from standard output.
char *Crypto_GetPassword(const char *prompt, bool confirm)
{
   return Crypto_GetPasswordFrom(STDIN_FILENO, STDERR_FILENO, prompt, confirm);
}

} // extern "C"
