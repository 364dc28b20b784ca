// Dictionary text forms, encryption with MAC (decoded by `openssl enc` and `openssl dgst`),
// PBKDF2 (against `openssl kdf`), key export and import, password wrapping and prompting.

#include "cryptoText.h"

#include "peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// As in any value-returning helper, gtest's ASSERT cannot be used here, so a failed lookup is
// recorded and the caller goes on with c as it stands.
const CryptoCipher *cipher(const char *name)
{
   const CryptoCipher *c = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(name, &c), CRYPTO_ERROR_SUCCESS);
   return c;
}

// The export allocates the text. It is copied by its reported length and then released with
// Crypto_FreeString, so tests can compare plain strings without tracking ownership.
std::string exportDict(CryptoDict *d, bool lines = false)
{
   char *text = nullptr;
   size_t len = 0;
   EXPECT_EQ(CryptoDict_Export(d, lines, &text, &len), CRYPTO_ERROR_SUCCESS);
   std::string s(text, len);
   Crypto_FreeString(text);
   return s;
}

TEST(CryptoDictTest, EscapesAndRoundTrips)
{
   CryptoDict *d = nullptr;
   ASSERT_EQ(CryptoDict_Create(&d), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(exportDict(d), "");
   CryptoDict_Set(d, "a", "x:y=z%\n\x7f");
   CryptoDict_Set(d, "b", "plain text");
   // Setting an existing name replaces its value and keeps its place, so a still comes before b in
   // the export.
   CryptoDict_Set(d, "a", "again:=");
   // The two separators are escaped inside values, ':' as %3a and '=' as %3d, while a space stays
   // as it is. In this form a colon stands between entries; in the line form below a newline ends
   // every entry, the last one included.
   EXPECT_EQ(exportDict(d), "a=again%3a%3d:b=plain text");
   EXPECT_EQ(exportDict(d, true), "a=again%3a%3d\nb=plain text\n");
   CryptoDict *back = nullptr;
   std::string text = exportDict(d);
   ASSERT_EQ(CryptoDict_CreateAndImport(text.c_str(), text.size(), &back), CRYPTO_ERROR_SUCCESS);
   EXPECT_STREQ(CryptoDict_Get(back, "a"), "again:=");
   // Compares pointers, not text. A missing name is told apart from an empty value by this marker,
   // so callers must compare the address.
   EXPECT_EQ(CryptoDict_Get(back, "missing"), CryptoDict_NotFound);
   CryptoDict_Free(back);
   CryptoDict_Free(d);

   // Colon, newline and carriage return all separate entries, and empty entries are skipped. A
   // name without '=' gets an empty value, and only the first '=' splits, so "k=a=b" gives "a=b".
   // Escapes are decoded in names as well as values, in either hex case: %41%4a becomes "AJ",
   // while the invalid %zz and the cut-off %4 stay as text. Of two equal names the later wins.
   struct {
      const char *text;
      const char *name;
      const char *value;
   } const imports[] = {
       {"k=v", "k", "v"},     {"::\n\rk=v\r\n", "k", "v"},       {"k", "k", ""},
       {"k=a=b", "k", "a=b"}, {"k=%41%4a%zz%4", "k", "AJ%zz%4"}, {"k=1:k=2", "k", "2"},
       {"%6b=%6B", "k", "k"},
   };
   for (const auto &row : imports) {
      ASSERT_EQ(CryptoDict_CreateAndImport(row.text, strlen(row.text), &d), CRYPTO_ERROR_SUCCESS);
      EXPECT_STREQ(CryptoDict_Get(d, row.name), row.value) << row.text;
      CryptoDict_Free(d);
   }
}

TEST(CryptoDictTest, TypedValuesAndIteration)
{
   CryptoDict *d = nullptr;
   // Import undoes the %3d, so b64 holds "aGVsbG8=" when it is decoded as "hello".
   const char *text = "n=0x10:bad=12x:neg=-1:b64=aGVsbG8%3d:junk=***";
   ASSERT_EQ(CryptoDict_CreateAndImport(text, strlen(text), &d), CRYPTO_ERROR_SUCCESS);
   // Starts at 99 so that the zero seen after the "12x" failure must have been written by the
   // call. The value is parsed as a whole: 0x10 gives 16, but trailing characters or a minus sign
   // make it fail.
   uint32_t v = 99;
   EXPECT_EQ(CryptoDict_GetUint32(d, "n", &v), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(v, 16u);
   EXPECT_EQ(CryptoDict_GetUint32(d, "bad", &v), CRYPTO_ERROR_OPERATION_FAILED);
   EXPECT_EQ(v, 0u);
   EXPECT_EQ(CryptoDict_GetUint32(d, "neg", &v), CRYPTO_ERROR_OPERATION_FAILED);
   // An absent name has its own error, so a caller can fall back to a default without hiding a
   // malformed value.
   EXPECT_EQ(CryptoDict_GetUint32(d, "none", &v), CRYPTO_ERROR_NAME_NOT_FOUND);
   uint8_t *bytes = nullptr;
   size_t len = 0;
   ASSERT_EQ(CryptoDict_GetBase64(d, "b64", &bytes, &len), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), len), "hello");
   // Crypto_Free takes the length along with the pointer, so the two have to be kept together.
   Crypto_Free(bytes, len);
   EXPECT_EQ(CryptoDict_GetBase64(d, "junk", &bytes, &len), CRYPTO_ERROR_OPERATION_FAILED);
   EXPECT_EQ(CryptoDict_GetBase64(d, "none", &bytes, &len), CRYPTO_ERROR_NAME_NOT_FOUND);
   // Removing a middle entry must leave the order of the others untouched, which the joined names
   // below confirm.
   CryptoDict_Unset(d, "bad");
   CryptoDictIterator *it = CryptoDictIterator_Create(d);
   std::string names;
   const char *name, *value;
   while (CryptoDictIterator_Next(it, &name, &value)) {
      names += name;
      names += ",";
   }
   // The call that ends the iteration sets name to null instead of leaving the last entry in it.
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(names, "n,neg,b64,junk,");
   CryptoDictIterator_Destroy(it);
   CryptoDict_Free(d);
}

// Frees the key when a test or loop round ends, including an early return from ASSERT. After a
// refused import k is still null when the destructor runs.
struct Key {
   CryptoKey *k = nullptr;
   ~Key() { CryptoKey_Free(k); }
};

TEST(CryptoMacTest, SizesAndTamperDetection)
{
   Key key;
   ASSERT_EQ(CryptoKey_Generate(cipher("AES-128"), &key.k), CRYPTO_ERROR_SUCCESS);
   const CryptoKeyedHash *kh = CryptoKeyedHash_HMAC_SHA1();
   // The sizes sit on both sides of the 16-byte block boundaries, where padding goes wrong most
   // easily.
   for (size_t n : {0, 1, 15, 16, 17, 33}) {
      std::vector<uint8_t> plain(n, uint8_t(n));
      uint8_t *out = nullptr;
      size_t outLen = 0;
      ASSERT_EQ(CryptoKey_EncryptWithMAC(key.k, kh, plain.data(), n, &out, &outLen),
                CRYPTO_ERROR_SUCCESS);
      // 16 bytes of IV, the padded text and 20 bytes of HMAC-SHA-1. Padding always adds 1 to 16
      // bytes, so n = 15 gives 16 + 16 + 20 = 52 and n = 16 gives 16 + 32 + 20 = 68.
      EXPECT_EQ(outLen, 16 + (n / 16 + 1) * 16 + 20) << n;
      uint8_t *back = nullptr;
      size_t backLen = 0;
      ASSERT_EQ(CryptoKey_DecryptWithMAC(key.k, kh, out, outLen, &back, &backLen),
                CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(std::vector<uint8_t>(back, back + backLen), plain);
      Crypto_Free(back, backLen);
      // These are the first byte of the IV, the first and the last byte of the ciphertext, and the
      // last byte of the MAC, so each part of the layout is damaged in turn. The flip is undone
      // after the check, so only one byte is wrong at a time.
      for (size_t pos : {size_t(0), size_t(16), outLen - 21, outLen - 1}) {
         out[pos] ^= 1;
         EXPECT_EQ(CryptoKey_DecryptWithMAC(key.k, kh, out, outLen, &back, &backLen),
                   CRYPTO_ERROR_OPERATION_FAILED)
             << n << " " << pos;
         // back still held the pointer freed above on the first pass, so null shows that failure
         // resets the output.
         EXPECT_EQ(back, nullptr);
         out[pos] ^= 1;
      }
      // The shortest valid message is 16 + 16 + 20 = 52 bytes. 51 is therefore refused for every
      // n.
      EXPECT_EQ(CryptoKey_DecryptWithMAC(key.k, kh, out, 51, &back, &backLen),
                CRYPTO_ERROR_OPERATION_FAILED);
      // One byte short: below the minimum for one block, misaligned for longer texts.
      EXPECT_EQ(CryptoKey_DecryptWithMAC(key.k, kh, out, outLen - 1, &back, &backLen),
                outLen == 52 ? CRYPTO_ERROR_OPERATION_FAILED : CRYPTO_ERROR_BAD_BUFFER_SIZE);
      Crypto_Free(out, outLen);
   }
}

// Takes the output apart with openssl to pin the stored format: IV, then CBC ciphertext, then an
// HMAC over the plaintext made with the cipher key itself. Changing any of these would make
// existing data unreadable.
TEST(CryptoMacTest, OpensslDecodesTheLayout)
{
   std::vector<uint8_t> keyBytes = peer::unhex("00112233445566778899aabbccddeeff");
   Key key;
   ASSERT_EQ(CryptoKey_Create(cipher("AES-128"), keyBytes.data(), 16, &key.k),
             CRYPTO_ERROR_SUCCESS);
   std::string plain = "secure.entry = \"value\"\nother = \"two\"\n";
   uint8_t *out = nullptr;
   size_t outLen = 0;
   ASSERT_EQ(CryptoKey_EncryptWithMAC(key.k, CryptoKeyedHash_HMAC_SHA1(),
                                      reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                      &out, &outLen),
             CRYPTO_ERROR_SUCCESS);
   std::string iv = peer::hex(out, 16);
   // The 36 bytes left out are the 16 of IV and 20 of MAC. The 37-byte text is padded to 48, so
   // outLen is 84 and 84 - 36 = 48.
   std::string ctPath = peer::writeTemp("ct", out + 16, outLen - 36);
   // There is no -nopad here: openssl checks and strips the padding, so a match also shows that
   // the library pads the standard way.
   std::string decoded = peerOutput("openssl enc -d -aes-128-cbc -K " + peer::hex(keyBytes) +
                                    " -iv " + iv + " -in " + ctPath);
   EXPECT_EQ(decoded, plain);
   std::string ptPath = peer::writeTemp("pt", plain.data(), plain.size());
   std::string mac = peerOutput(
       "openssl dgst -sha1 -mac HMAC -macopt hexkey:" + peer::hex(keyBytes) + " -r " + ptPath);
   // With -r the digest comes first, and 40 hex digits are the 20 bytes of SHA-1.
   EXPECT_EQ(mac.substr(0, 40), peer::hex(out + outLen - 20, 20));
   unlink(ctPath.c_str());
   unlink(ptPath.c_str());
   Crypto_Free(out, outLen);
}

TEST(CryptoPass2KeyTest, MatchesOpensslKdf)
{
   const CryptoPass2Key *p2k = nullptr;
   ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-256", &p2k), CRYPTO_ERROR_SUCCESS);
   EXPECT_STREQ(CryptoPass2Key_ToString(p2k), "PBKDF2-HMAC-SHA-256");
   // The hash is part of the name; "PBKDF2" alone is not accepted.
   EXPECT_EQ(CryptoPass2Key_FromString("PBKDF2", &p2k), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
   struct {
      const CryptoPass2Key *p2k;
      const char *digest;
      const char *cipherName;
   } const rows[] = {
       {CryptoPass2Key_PBKDF2_HMAC_SHA_1, "SHA1", "AES-128"},
       {CryptoPass2Key_PBKDF2_HMAC_SHA_256, "SHA256", "AES-256"},
   };
   for (const auto &r : rows) {
      uint8_t *salt = nullptr;
      size_t saltLen = 0;
      uint8_t *out = nullptr;
      size_t outLen = 0;
      // salt goes in as null, so the call makes an 8-byte one and hands it back. That makes the
      // result differ from run to run, and the openssl command below needs the returned salt to
      // repeat it. Salt and key are both the caller's to free.
      ASSERT_EQ(CryptoPass2Key_Compute(r.p2k, cipher(r.cipherName), 1234, "pa55word", 8, &salt,
                                       &saltLen, &out, &outLen),
                CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(saltLen, 8u);
      // openssl prints the key as upper-case hex pairs separated by colons; the tr steps bring it
      // to the form of peer::hex.
      std::string expected = peerOutput(
          "openssl kdf -keylen " + std::to_string(outLen) + " -kdfopt digest:" + r.digest +
          " -kdfopt pass:pa55word -kdfopt hexsalt:" + peer::hex(salt, saltLen) +
          " -kdfopt iter:1234 PBKDF2 | tr -d ':\\n' | tr A-F a-f");
      EXPECT_EQ(peer::hex(out, outLen), expected);
      Crypto_Free(out, outLen);
      Crypto_Free(salt, saltLen);
   }
   uint8_t *salt = nullptr, *out = nullptr;
   size_t saltLen = 0, outLen = 0;
   // Zero rounds are refused, and since no salt is handed out, there is nothing to free.
   EXPECT_EQ(CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, cipher("AES-128"), 0, "p", 1,
                                    &salt, &saltLen, &out, &outLen),
             CRYPTO_ERROR_OPERATION_FAILED);
   EXPECT_EQ(salt, nullptr);

   char *mangled = nullptr;
   ASSERT_EQ(Crypto_ManglePassphrase("hunter2", 7, &mangled), CRYPTO_ERROR_SUCCESS);
   // A 16-byte key in Base64 takes 24 characters: 16 / 3 rounded up is 6 groups of 4.
   EXPECT_EQ(strlen(mangled), 24u);
   // The salt and the 1000 rounds are constants, unlike the random salt above, so one passphrase
   // always gives the same text. Altering either would stop it from matching values already
   // stored. Python's print adds the newline that the comparison appends to mangled.
   std::string expected = peerOutput(
       "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:hunter2 -kdfopt "
       "hexsalt:5d0a93b7c14e2f68d7a0b3e95c12f476 -kdfopt iter:1000 PBKDF2 | tr -d ':\\n' | "
       "/usr/bin/python3 -c \"import sys, base64; "
       "print(base64.b64encode(bytes.fromhex(sys.stdin.read().strip())).decode())\"");
   EXPECT_EQ(std::string(mangled) + "\n", expected);
   Crypto_FreeString(mangled);
}

TEST(CryptoKeyTextTest, ExportImportTable)
{
   for (const char *name : {"AES-128", "AES-256", "XTS-AES-256", "AES-192-GCM"}) {
      // A null password exports the key unwrapped. An empty string is still a password and gives
      // the wrapped form, so the two must not be treated alike.
      for (const char *password : {static_cast<const char *>(nullptr), "pw", ""}) {
         Key key;
         ASSERT_EQ(CryptoKey_Generate(cipher(name), &key.k), CRYPTO_ERROR_SUCCESS);
         char *text = nullptr;
         size_t len = 0;
         ASSERT_EQ(CryptoKey_Export(key.k, password, &text, &len), CRYPTO_ERROR_SUCCESS);
         EXPECT_EQ(strlen(text), len);
         // Only the fixed start is compared: 26 and 9 are the lengths of the two prefixes, and the
         // rest changes with the generated key.
         EXPECT_EQ(strncmp(text, password != nullptr ? "type=wrappedData:pass2key=" : "type=key:",
                           password != nullptr ? 26 : 9),
                   0)
             << text;
         Key back;
         ASSERT_EQ(CryptoKey_Import(text, len, password, &back.k), CRYPTO_ERROR_SUCCESS);
         EXPECT_EQ(CryptoKey_GetCipher(back.k), CryptoKey_GetCipher(key.k));
         const uint8_t *a, *b;
         size_t al, bl;
         CryptoKey_GetKeyData(key.k, &a, &al);
         CryptoKey_GetKeyData(back.k, &b, &bl);
         EXPECT_EQ(std::vector<uint8_t>(a, a + al), std::vector<uint8_t>(b, b + bl));
         if (password != nullptr) {
            Key none;
            // The two errors let a caller tell "ask for a password" from "ask again". Neither
            // leaves a key behind.
            EXPECT_EQ(CryptoKey_Import(text, len, nullptr, &none.k), CRYPTO_ERROR_NEED_PASSWORD);
            EXPECT_EQ(CryptoKey_Import(text, len, "wrong", &none.k), CRYPTO_ERROR_BAD_PASSWORD);
            EXPECT_EQ(none.k, nullptr);
         }
         Crypto_FreeString(text);
      }
   }
   Key k;
   // Without a type field the import cannot tell a plain key from a wrapped one and reports an
   // unknown algorithm.
   const char *noType = "cipher=AES-128:key=AAAAAAAAAAAAAAAAAAAAAA%3d%3d";
   EXPECT_EQ(CryptoKey_Import(noType, strlen(noType), nullptr, &k.k),
             CRYPTO_ERROR_UNKNOWN_ALGORITHM);
   // The key text is also too short for any AES key, yet the error is about the cipher, so the
   // cipher name is resolved before the key size matters.
   const char *badCipher = "type=key:cipher=AES-999:key=AAAA";
   EXPECT_EQ(CryptoKey_Import(badCipher, strlen(badCipher), nullptr, &k.k),
             CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

TEST(CryptoKeyTextTest, WrappedDataFieldsAreCheckedInOrder)
{
   char *text = nullptr;
   size_t len = 0;
   const uint8_t data[] = "payload";
   // sizeof counts the closing NUL, so 8 bytes are wrapped and 8 must come back.
   ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, data, sizeof data, &text, &len),
             CRYPTO_ERROR_SUCCESS);
   CryptoDict *d = nullptr;
   ASSERT_EQ(CryptoDict_CreateAndImport(text, len, &d), CRYPTO_ERROR_SUCCESS);
   // Wrapping writes its parameters into the text, and unwrapping reads them from there.
   EXPECT_STREQ(CryptoDict_Get(d, "rounds"), "1000");
   EXPECT_STREQ(CryptoDict_Get(d, "mac"), "HMAC-SHA-1");
   uint8_t *out = nullptr;
   size_t outLen = 0;
   ASSERT_EQ(Crypto_PasswordUnwrapData("pw", 2, text, len, &out, &outLen), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(outLen, sizeof data);
   Crypto_Free(out, outLen);
   // Leaving out a field that names an algorithm counts as an unknown algorithm; leaving out one
   // that holds a plain value counts as a missing name.
   struct {
      const char *field;
      CryptoError expected;
   } const rows[] = {
       {"pass2key", CRYPTO_ERROR_UNKNOWN_ALGORITHM}, {"cipher", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
       {"rounds", CRYPTO_ERROR_NAME_NOT_FOUND},      {"salt", CRYPTO_ERROR_NAME_NOT_FOUND},
       {"mac", CRYPTO_ERROR_UNKNOWN_ALGORITHM},      {"data", CRYPTO_ERROR_NAME_NOT_FOUND},
   };
   for (const auto &r : rows) {
      // Each row starts from a fresh import of the intact text, so just one field is missing at a
      // time.
      CryptoDict *copy = nullptr;
      ASSERT_EQ(CryptoDict_CreateAndImport(text, len, &copy), CRYPTO_ERROR_SUCCESS);
      CryptoDict_Unset(copy, r.field);
      char *t = nullptr;
      size_t tl = 0;
      CryptoDict_Export(copy, false, &t, &tl);
      EXPECT_EQ(Crypto_PasswordUnwrapData("pw", 2, t, tl, &out, &outLen), r.expected) << r.field;
      Crypto_FreeString(t);
      CryptoDict_Free(copy);
   }
   CryptoDict_Free(d);
   Crypto_FreeString(text);
}

/*
 * The round count comes from the text: the counts stored files use are honoured, anything past
 * the limit is a malformed text refused before any PBKDF2 work.
 */
TEST(CryptoKeyTextTest, WrappedDataRoundCountIsBounded)
{
   char *text = nullptr;
   size_t len = 0;
   const uint8_t data[] = "payload";
   ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, data, sizeof data, &text, &len),
             CRYPTO_ERROR_SUCCESS);
   // The text was wrapped with 1000 rounds, so only that count unlocks it. 10000 and 1000000 are
   // within the limit: the derivation runs, gives another key and ends as a bad password. 1000001
   // is the first count past the limit, and the next two are the largest signed and unsigned
   // 32-bit values, which must not wrap round to something acceptable. Zero is refused too.
   struct {
      const char *rounds;
      CryptoError expected;
   } const rows[] = {
       {"1000", CRYPTO_ERROR_SUCCESS},
       {"10000", CRYPTO_ERROR_BAD_PASSWORD},
       {"1000000", CRYPTO_ERROR_BAD_PASSWORD},
       {"1000001", CRYPTO_ERROR_OPERATION_FAILED},
       {"2147483647", CRYPTO_ERROR_OPERATION_FAILED},
       {"4294967295", CRYPTO_ERROR_OPERATION_FAILED},
       {"0", CRYPTO_ERROR_OPERATION_FAILED},
   };
   for (const auto &r : rows) {
      CryptoDict *copy = nullptr;
      ASSERT_EQ(CryptoDict_CreateAndImport(text, len, &copy), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(CryptoDict_Set(copy, "rounds", r.rounds), CRYPTO_ERROR_SUCCESS);
      char *t = nullptr;
      size_t tl = 0;
      ASSERT_EQ(CryptoDict_Export(copy, false, &t, &tl), CRYPTO_ERROR_SUCCESS);
      // Set to null in each round because the free below also runs after the rows that fail.
      uint8_t *out = nullptr;
      size_t outLen = 0;
      EXPECT_EQ(Crypto_PasswordUnwrapData("pw", 2, t, tl, &out, &outLen), r.expected)
          << r.rounds;
      Crypto_Free(out, outLen);
      Crypto_FreeString(t);
      CryptoDict_Free(copy);
   }
   Crypto_FreeString(text);
}

TEST(CryptoPasswordTest, EncryptedRecordRoundTrips)
{
   CryptoEncryptedPassword rec;
   Crypto_InitializeEncryptedPassword(&rec);
   size_t len = 7;
   // A freshly initialized record holds no password, so decrypting it gives null, not an empty
   // string.
   EXPECT_EQ(Crypto_DecryptPassword(&rec, &len), nullptr);
   ASSERT_TRUE(Crypto_EncryptPassword("s3cret!", 7, &rec));
   // Looks for the readable password in the stored bytes; finding it would mean the record was not
   // encrypted.
   EXPECT_EQ(memmem(rec.data, rec.length, "s3cret", 6), nullptr);
   char *pw = Crypto_DecryptPassword(&rec, &len);
   ASSERT_NE(pw, nullptr);
   EXPECT_STREQ(pw, "s3cret!");
   EXPECT_EQ(len, 7u);
   Crypto_FreeString(pw);
   // One changed bit must make decryption fail as a whole instead of returning a slightly wrong
   // password. Clearing has to cope with the damaged record afterwards.
   rec.data[20] ^= 1;
   EXPECT_EQ(Crypto_DecryptPassword(&rec, &len), nullptr);
   Crypto_ClearEncryptedPassword(&rec);
   EXPECT_EQ(rec.data, nullptr);
   EXPECT_EQ(rec.key, nullptr);
}

// Feeds the prompt's input through a pipe and returns the answer and the prompt output.
std::pair<std::string, std::string> prompt(const std::string &input, bool confirm, bool *null)
{
   int in[2], out[2];
   EXPECT_EQ(pipe(in), 0);
   EXPECT_EQ(pipe(out), 0);
   // Nothing reads the pipe yet, so the input must fit in the pipe's buffer or this write would
   // block.
   EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
   // Closing the write end makes the prompt see end of file once the answers run out; otherwise a
   // retry would wait for ever.
   close(in[1]);
   char *pw = Crypto_GetPasswordFrom(in[0], out[1], "Password: ", confirm);
   close(in[0]);
   // The loop below ends only when no write end is open, so this has to be closed before reading
   // starts.
   close(out[1]);
   std::string shown;
   char buf[256];
   ssize_t n;
   while ((n = read(out[0], buf, sizeof buf)) > 0) {
      shown.append(buf, size_t(n));
   }
   close(out[0]);
   *null = pw == nullptr;
   // Null and an empty answer both become "" here, which is why the null flag is reported
   // separately.
   std::string answer = pw != nullptr ? pw : "";
   Crypto_FreeString(pw);
   return {answer, shown};
}

TEST(CryptoPasswordTest, PromptConfirmsAndRetries)
{
   bool null = false;
   auto r = prompt("one\n", false, &null);
   EXPECT_EQ(r.first, "one");
   // The input is not echoed into the output pipe, so the newline after the prompt was written by
   // the function itself.
   EXPECT_EQ(r.second, "Password: \n");
   // An empty first answer is taken at once, without confirmation. Had it been compared with
   // "next", the mismatch would have started a retry, met end of file and returned null.
   r = prompt("\nnext\n", true, &null);
   EXPECT_FALSE(null);
   EXPECT_EQ(r.first, "");
   // a and b differ, so the function reports it and starts over from the first prompt; c and c
   // then agree. The expected output shows both passes.
   r = prompt("a\nb\nc\nc\n", true, &null);
   EXPECT_EQ(r.first, "c");
   EXPECT_EQ(r.second, "Password: \nagain: \nno match\nPassword: \nagain: \n");
   // After the mismatch there is no input left for the second pass, and end of file gives null.
   r = prompt("a\nb\n", true, &null);
   EXPECT_TRUE(null);
}

} // namespace
