// Crypto primitives against NIST vectors, `openssl enc`, `openssl dgst`/`openssl mac` and
// python3 cryptography (XTS, GCM).

#include "crypto.h"

#include "peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The check is EXPECT rather than ASSERT because gtest's ASSERT macros return from a void function
// and cannot be used in one that returns a value. After a failed lookup the test therefore carries
// on with whatever c holds, so callers that depend on the descriptor check it themselves.
const CryptoCipher *cipher(const char *name)
{
   const CryptoCipher *c = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(name, &c), CRYPTO_ERROR_SUCCESS) << name;
   return c;
}

// Ties a key to a scope, so it is freed even when an ASSERT leaves the test early. The destructor
// also runs with k still null if creation failed.
struct KeyHolder {
   CryptoKey *k = nullptr;
   ~KeyHolder() { CryptoKey_Free(k); }
};

// A creation failure is only recorded here, so the test continues with k holding what
// CryptoKey_Create left in it.
KeyHolder makeKey(const char *name, const std::vector<uint8_t> &bytes)
{
   KeyHolder h;
   EXPECT_EQ(CryptoKey_Create(cipher(name), bytes.data(), bytes.size(), &h.k),
             CRYPTO_ERROR_SUCCESS);
   return h;
}

// Runs a script and returns its output in a form that compares directly with a hex string. Stderr
// is merged in, so a Python traceback shows up in the failed comparison instead of as an
// unexplained empty string. For the same reason warnings are silenced with -W ignore: a stray one
// would break the match.
std::string python(const std::string &script)
{
   std::string path = peer::writeTemp("py" + std::to_string(rand()), script.data(), script.size());
   std::string out = peerOutput("/usr/bin/python3 -W ignore " + path + " 2>&1");
   unlink(path.c_str());
   // print() ends its line with a newline, which peer::hex never produces.
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

TEST(CryptoCipherTest, TableAndNames)
{
   // IsAes is false for the GCM rows, so it separates the plain AES modes from the AEAD ones
   // rather than meaning "uses AES". XTS-AES-256 counts as AES and takes 64 key bytes, because XTS
   // uses two 32-byte AES-256 keys.
   struct {
      const char *name;
      size_t iv, key;
      bool aes, aead, xts;
   } const rows[] = {
       {"AES-128", 16, 16, true, false, false},     {"AES-192", 16, 24, true, false, false},
       {"AES-256", 16, 32, true, false, false},     {"XTS-AES-256", 16, 64, true, false, true},
       {"AES-128-GCM", 12, 16, false, true, false}, {"AES-192-GCM", 12, 24, false, true, false},
       {"AES-256-GCM", 12, 32, false, true, false},
   };
   for (const auto &r : rows) {
      const CryptoCipher *c = cipher(r.name);
      // Fatal, because the getters below are called with c.
      ASSERT_NE(c, nullptr);
      EXPECT_STREQ(CryptoCipher_ToString(c), r.name);
      EXPECT_EQ(CryptoCipher_GetIVSize(c), r.iv);
      EXPECT_EQ(CryptoCipher_GetKeySize(c), r.key);
      EXPECT_EQ(CryptoCipher_IsAes(c), r.aes);
      EXPECT_EQ(CryptoCipher_IsAead(c), r.aead);
      EXPECT_EQ(CryptoCipher_SupportsXTS(c), r.xts);
   }
   // The non-null start value is never dereferenced. It is there so that the null check afterwards
   // proves a failed lookup overwrites the output. The lower-case name also shows that matching is
   // case-sensitive, as "AES-128" is found above.
   const CryptoCipher *c = reinterpret_cast<const CryptoCipher *>(1);
   EXPECT_EQ(CryptoCipher_FromString("aes-128", &c), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
   EXPECT_EQ(c, nullptr);
   EXPECT_STREQ(CryptoError_ToString(CRYPTO_ERROR_BAD_PASSWORD), "Incorrect password supplied");
   // A code outside the known ones must still give a printable message, with the message id in
   // front of the text as in this string.
   EXPECT_STREQ(CryptoError_ToMsgString(CryptoError(99)),
                "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
}

TEST(CryptoKeyTest, WrongKeySizeFails)
{
   uint8_t bytes[16] = {};
   // As with the cipher lookup, a bogus start value shows that failure resets the output to null,
   // so a caller can free or test it without having created a key. AES-256 needs 32 bytes and gets
   // 16.
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   EXPECT_EQ(CryptoKey_Create(cipher("AES-256"), bytes, 16, &key), CRYPTO_ERROR_OPERATION_FAILED);
   EXPECT_EQ(key, nullptr);
}

// One block in ECB mode takes no IV and no padding, so this checks the raw block cipher against
// the AES-128 example in FIPS 197, before the chained modes are tested.
TEST(CryptoKeyTest, Fips197EcbVector)
{
   KeyHolder k = makeKey("AES-128", peer::unhex("000102030405060708090a0b0c0d0e0f"));
   std::vector<uint8_t> plain = peer::unhex("00112233445566778899aabbccddeeff");
   uint8_t out[16];
   ASSERT_EQ(CryptoKey_ECBEncrypt(k.k, plain.data(), out, 16), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(peer::hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
   // An empty input is a successful no-op, while 15 bytes is not a whole number of 16-byte blocks
   // and is refused: this call does no padding.
   EXPECT_EQ(CryptoKey_ECBEncrypt(k.k, plain.data(), out, 0), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoKey_ECBEncrypt(k.k, plain.data(), out, 15), CRYPTO_ERROR_BAD_BUFFER_SIZE);
}

TEST(CryptoKeyTest, CbcArgumentChecksZeroTheOutput)
{
   KeyHolder k = makeKey("AES-128", std::vector<uint8_t>(16, 7));
   // The buffers hold one byte more than a block, so that a length of 17 is misaligned yet still
   // within bounds.
   uint8_t iv[16] = {}, in[17] = {}, out[17];
   // Filling with 0xaa makes the zeros checked below evidence of a write by the call, not
   // leftovers.
   memset(out, 0xaa, sizeof out);
   EXPECT_EQ(CryptoKey_CBCEncrypt(k.k, iv, 16, in, out, 17), CRYPTO_ERROR_BAD_BUFFER_SIZE);
   // A rejected call clears the full length it was given, 17 bytes here, so a caller that ignores
   // the error finds zeros and not stale buffer contents.
   EXPECT_EQ(std::vector<uint8_t>(out, out + 17), std::vector<uint8_t>(17, 0));
   memset(out, 0xaa, sizeof out);
   // Here the data length is valid and the IV length is not: CBC needs 16 bytes. The error code
   // and the zeroing are the same as for a bad data length.
   EXPECT_EQ(CryptoKey_CBCEncrypt(k.k, iv, 12, in, out, 16), CRYPTO_ERROR_BAD_BUFFER_SIZE);
   EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(16, 0));
   EXPECT_EQ(CryptoKey_CBCEncrypt(k.k, iv, 16, in, out, 0), CRYPTO_ERROR_SUCCESS);
   // The sizes are fine, but the key was made for a cipher that does not support XTS, so the
   // result is an operation error and not a size error.
   EXPECT_EQ(CryptoKey_XTSEncrypt(k.k, iv, 16, in, out, 16), CRYPTO_ERROR_INVALID_OPERATION);
}

TEST(CryptoKeyTest, CbcMatchesOpensslEnc)
{
   for (const char *name : {"AES-128", "AES-192", "AES-256"}) {
      size_t keyLen = CryptoCipher_GetKeySize(cipher(name));
      // Fixed patterns keep the run repeatable. The 64-byte plaintext is four whole blocks, which
      // both the library call and openssl's -nopad require.
      std::vector<uint8_t> keyBytes(keyLen), iv(16), plain(64);
      for (size_t i = 0; i < keyLen; i++) {
         keyBytes[i] = uint8_t(i * 13 + 1);
      }
      for (size_t i = 0; i < 16; i++) {
         iv[i] = uint8_t(0xf0 - i);
      }
      for (size_t i = 0; i < plain.size(); i++) {
         plain[i] = uint8_t(i);
      }
      KeyHolder k = makeKey(name, keyBytes);
      std::vector<uint8_t> ct(plain.size()), back(plain.size());
      ASSERT_EQ(CryptoKey_CBCEncrypt(k.k, iv.data(), 16, plain.data(), ct.data(), ct.size()),
                CRYPTO_ERROR_SUCCESS);
      std::string path = peer::writeTemp("cbc", plain.data(), plain.size());
      std::string bits = std::to_string(keyLen * 8);
      // Without -nopad openssl would append a fifth block of padding and print 80 bytes against
      // the library's 64. The od and tr steps turn the raw ciphertext into one lower-case hex
      // string, the form peer::hex produces.
      std::string expected =
          peerOutput("openssl enc -aes-" + bits + "-cbc -nopad -K " + peer::hex(keyBytes) +
                     " -iv " + peer::hex(iv) + " -in " + path + " | od -An -v -tx1 | tr -d ' \\n'");
      unlink(path.c_str());
      EXPECT_EQ(peer::hex(ct), expected) << name;
      // Decryption reuses the iv vector, as did the openssl command, so both depend on the encrypt
      // call having left it unchanged.
      ASSERT_EQ(CryptoKey_CBCDecrypt(k.k, iv.data(), 16, ct.data(), back.data(), ct.size()),
                CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(back, plain);
   }
}

TEST(CryptoKeyTest, XtsMatchesPythonCryptography)
{
   // Skipping keeps a machine without the Python package from reporting a cipher failure.
   if (!peer::havePythonCryptography()) {
      GTEST_SKIP() << "python3 cryptography not installed";
   }
   std::vector<uint8_t> keyBytes(64), tweak(16), plain(512);
   for (size_t i = 0; i < 64; i++) {
      // The pattern makes the two 32-byte halves of the key differ: byte 0 is 3 and byte 32 is 32
      // * 7 + 3 = 227. XTS wants two distinct keys, and Python's cryptography package rejects
      // equal halves.
      keyBytes[i] = uint8_t(i * 7 + 3);
   }
   for (size_t i = 0; i < 16; i++) {
      // This is data unit number 5 as a 16-byte little-endian value, the usual XTS form of a
      // sector number.
      tweak[i] = uint8_t(i == 0 ? 5 : 0);
   }
   for (size_t i = 0; i < plain.size(); i++) {
      plain[i] = uint8_t(i * 31);
   }
   KeyHolder k = makeKey("XTS-AES-256", keyBytes);
   std::vector<uint8_t> ct(512), back(512);
   ASSERT_EQ(CryptoKey_XTSEncrypt(k.k, tweak.data(), 16, plain.data(), ct.data(), 512),
             CRYPTO_ERROR_SUCCESS);
   // The package takes the joined 64-byte key and splits it itself, so key and tweak are passed
   // exactly as the library received them.
   std::string expected =
       python("from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
              "e = Cipher(algorithms.AES(bytes.fromhex('" +
              peer::hex(keyBytes) +
              "')), modes.XTS("
              "bytes.fromhex('" +
              peer::hex(tweak) +
              "'))).encryptor()\n"
              "print((e.update(bytes.fromhex('" +
              peer::hex(plain) + "')) + e.finalize()).hex())\n");
   EXPECT_EQ(peer::hex(ct), expected);
   ASSERT_EQ(CryptoKey_XTSDecrypt(k.k, tweak.data(), 16, ct.data(), back.data(), 512),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(back, plain);
}

TEST(CryptoHashTest, DescriptorsAndVectors)
{
   // The accessors are stored as function pointers, so each row can compare the lookup by name
   // with the accessor.
   struct {
      const CryptoHash *(*get)();
      const char *name;
      size_t size;
   } const rows[] = {
       {CryptoHash_SHA1, "SHA-1", 20},
       {CryptoHash_SHA224, "SHA-224", 28},
       {CryptoHash_SHA256, "SHA-256", 32},
       {CryptoHash_SHA384, "SHA-384", 48},
       {CryptoHash_SHA512, "SHA-512", 64},
       {CryptoHash_SHA512_224, "SHA-512/224", 28},
       {CryptoHash_SHA512_256, "SHA-512/256", 32},
   };
   for (const auto &r : rows) {
      const CryptoHash *h = nullptr;
      ASSERT_EQ(CryptoHash_FromString(r.name, &h), CRYPTO_ERROR_SUCCESS);
      // This compares addresses: looking up a name must give the same object as the accessor,
      // which lets callers compare descriptors by pointer.
      EXPECT_EQ(h, r.get());
      EXPECT_EQ(CryptoHash_GetOutputSize(h), r.size);
   }
   // Large enough for the longest digest in the table, and reused for the shorter ones below.
   uint8_t out[64];
   ASSERT_EQ(CryptoHash_Compute(CryptoHash_SHA256(), "abc", 3, out, 32), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(peer::hex(out, 32),
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
   // The truncated SHA-512 variants have a name and a size but cannot be computed. The one-shot
   // call reports this as an unknown algorithm, and creating a streaming state returns null, so
   // callers must handle both even after a successful name lookup.
   EXPECT_EQ(CryptoHash_Compute(CryptoHash_SHA512_256(), "abc", 3, out, 32),
             CRYPTO_ERROR_UNKNOWN_ALGORITHM);
   EXPECT_EQ(CryptoHashState_Create(CryptoHash_SHA512_224()), nullptr);
   ASSERT_EQ(CryptoHash_ComputeMD5("abc", 3, out), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(peer::hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");

   // Feeds "abc" as "a", nothing and "bc". The digest must not depend on how the input is cut, and
   // a null pointer with length 0 has to be accepted as an empty piece.
   CryptoHashState *s = CryptoHashState_Create(CryptoHash_SHA384());
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(CryptoHashState_Process(s, "a", 1), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoHashState_Process(s, nullptr, 0), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoHashState_Process(s, "bc", 2), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoHashState_Finish(s, out, 48), CRYPTO_ERROR_SUCCESS);
   std::string path = peer::writeTemp("abc", "abc", 3);
   // With -r openssl prints the digest first and the file name after it. A SHA-384 digest is 48
   // bytes, so the first 96 hex digits are the part to compare.
   std::string expected = peerOutput("openssl dgst -sha384 -r " + path).substr(0, 96);
   unlink(path.c_str());
   EXPECT_EQ(peer::hex(out, 48), expected);

   // The SHA-256 calls work on a context the caller provides, here on the stack, so there is
   // nothing to release. Four bytes are enough to compare, as the full digest of "abc" was checked
   // above.
   CryptoHashCtx ctx;
   CryptoHash_InitSHA256(&ctx);
   CryptoHash_UpdateSHA256(&ctx, "ab", 2);
   CryptoHash_UpdateSHA256(&ctx, "c", 1);
   CryptoHash_FinalSHA256(&ctx, out);
   EXPECT_EQ(peer::hex(out, 4), "ba7816bf");
}

TEST(CryptoKeyedHashTest, MatchesOpensslMacAndChecksSizes)
{
   const char *data = "what do ya want for nothing?";
   for (const char *name : {"HMAC-SHA-1", "HMAC-SHA-256"}) {
      const CryptoKeyedHash *kh = nullptr;
      ASSERT_EQ(CryptoKeyedHash_FromString(name, &kh), CRYPTO_ERROR_SUCCESS);
      // The size also picks the openssl digest name below: 20 means SHA-1, otherwise SHA-256. A
      // further HMAC in the name list would need that choice extended, and out enlarged if its
      // output exceeds 32 bytes.
      size_t n = CryptoKeyedHash_GetOutputSize(kh);
      uint8_t out[32];
      ASSERT_EQ(CryptoKeyedHash_Compute(kh, reinterpret_cast<const uint8_t *>("Jefe"), 4, data,
                                        strlen(data), out, n),
                CRYPTO_ERROR_SUCCESS);
      std::string path = peer::writeTemp("mac", data, strlen(data));
      std::string digest = n == 20 ? "SHA1" : "SHA256";
      std::string expected =
          peerOutput("openssl mac -digest " + digest + " -macopt key:Jefe -in " + path + " HMAC");
      unlink(path.c_str());
      // openssl mac prints upper-case hex and a closing newline, hence the lower-casing here and
      // the "\n" added in the comparison.
      for (char &c : expected) {
         c = char(tolower(c));
      }
      EXPECT_EQ(peer::hex(out, n) + "\n", expected) << name;
   }
   // RFC 2202 case 2.
   uint8_t out[20];
   // The same 28-byte message in two pieces, 16 + 12. The trailing space belongs to the first
   // piece; without it the MAC would be of a different text.
   CryptoIov iov[2] = {{"what do ya want ", 16}, {"for nothing?", 12}};
   ASSERT_EQ(CryptoKeyedHash_ComputeIov(CryptoKeyedHash_HMAC_SHA1(),
                                        reinterpret_cast<const uint8_t *>("Jefe"), 4, iov, 2, out,
                                        20),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(peer::hex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

   CryptoKeyedHashState *s = CryptoKeyedHashState_Create(CryptoKeyedHash_HMAC_SHA1(),
                                                         reinterpret_cast<const uint8_t *>("k"), 1);
   ASSERT_NE(s, nullptr);
   // The full HMAC-SHA-1 yields 20 bytes and does not shorten itself to fit a 16-byte request.
   EXPECT_EQ(CryptoKeyedHashState_Finish(s, out, 16), CRYPTO_ERROR_BAD_BUFFER_SIZE);

   // Truncation has its own descriptor. It returns the leading 16 of the 20 bytes, so the expected
   // value is the start of the one above, and a size of 16 is now the right one.
   const CryptoKeyedHash *cut = nullptr;
   ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1-128", &cut), CRYPTO_ERROR_SUCCESS);
   uint8_t cutOut[20];
   // The marker value shows at index 16 that nothing is written past the 16 bytes asked for.
   memset(cutOut, 0xee, sizeof cutOut);
   ASSERT_EQ(CryptoKeyedHash_Compute(cut, reinterpret_cast<const uint8_t *>("Jefe"), 4, data,
                                     strlen(data), cutOut, 16),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(peer::hex(cutOut, 16), "effcdf6ae5eb2fa2d27416d5f184df9c");
   EXPECT_EQ(cutOut[16], 0xee);
}

// Follows one encryption through its permitted order (AAD, data, finalize, release) and tries a
// wrong call at each stage. A refused call must leave the context usable, since the same context
// goes on to produce the ciphertext and tag compared with Python.
TEST(CryptoAeadTest, MatchesPythonAesGcm)
{
   if (!peer::havePythonCryptography()) {
      GTEST_SKIP() << "python3 cryptography not installed";
   }
   std::vector<uint8_t> keyBytes(32, 0x42), plain(40);
   for (size_t i = 0; i < plain.size(); i++) {
      plain[i] = uint8_t(i * 3);
   }
   KeyHolder k = makeKey("AES-256-GCM", keyBytes);
   uint8_t iv[12];
   // With no prefix the IV is random, so the expected output cannot be a constant and is computed
   // by Python from the same IV.
   ASSERT_EQ(CryptoCipher_InitIV(cipher("AES-256-GCM"), nullptr, 0, iv, 12), CRYPTO_ERROR_SUCCESS);
   CryptoAeadCtx *enc = CryptoAead_CtxCreate(true, k.k, iv);
   ASSERT_NE(enc, nullptr);
   std::vector<uint8_t> ct(plain.size());
   // The array has seven bytes because of the closing NUL. Passing 6 makes it match b'header' in
   // the script.
   const uint8_t aad[] = "header";
   EXPECT_EQ(CryptoAead_AddAad(enc, aad, 6), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoAead_Decrypt(enc, plain.data(), 8, ct.data()), CRYPTO_ERROR_INVALID_OPERATION);
   // Unlike the ECB and CBC calls, an AEAD data call with length 0 is an error.
   EXPECT_EQ(CryptoAead_Encrypt(enc, plain.data(), 0, ct.data()), CRYPTO_ERROR_INVALID_OPERATION);
   ASSERT_EQ(CryptoAead_Encrypt(enc, plain.data(), 16, ct.data()), CRYPTO_ERROR_SUCCESS);
   // The 40 bytes go in as 16 + 24, and the output offset has to advance with the input. The
   // joined result must equal a one-shot encryption.
   ASSERT_EQ(CryptoAead_Encrypt(enc, plain.data() + 16, 24, ct.data() + 16), CRYPTO_ERROR_SUCCESS);
   // GCM authenticates the AAD ahead of the ciphertext, so none can be added once data has been
   // processed.
   EXPECT_EQ(CryptoAead_AddAad(enc, aad, 6), CRYPTO_ERROR_INVALID_OPERATION);
   const uint8_t *tag = nullptr;
   size_t tagLen = 0;
   ASSERT_EQ(CryptoAead_EncryptFinalize(enc, &tag, &tagLen), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(tagLen, 16u);
   // Copied at once, because the next finalize call resets the tag pointer and the context is
   // released before the tag is used.
   std::vector<uint8_t> tagCopy(tag, tag + 16);
   // The output argument is the real ciphertext buffer, so the later comparison also relies on
   // this refused call not writing to it.
   EXPECT_EQ(CryptoAead_Encrypt(enc, plain.data(), 16, ct.data()), CRYPTO_ERROR_INVALID_OPERATION);
   EXPECT_EQ(CryptoAead_EncryptFinalize(enc, &tag, &tagLen), CRYPTO_ERROR_INVALID_OPERATION);
   EXPECT_EQ(tag, nullptr);
   CryptoAead_CtxRelease(enc);

   std::string expected =
       python("from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
              "print(AESGCM(bytes.fromhex('" +
              peer::hex(keyBytes) + "')).encrypt(bytes.fromhex('" + peer::hex(iv, 12) +
              "'), bytes.fromhex('" + peer::hex(plain) + "'), b'header').hex())\n");
   // AESGCM.encrypt returns the ciphertext with the 16-byte tag appended, 40 + 16 = 56 bytes, so
   // the two parts are joined before comparing.
   EXPECT_EQ(peer::hex(ct) + peer::hex(tagCopy), expected);

   // The second round changes one bit of the tag and leaves the ciphertext intact.
   for (bool flip : {false, true}) {
      CryptoAeadCtx *dec = CryptoAead_CtxCreate(false, k.k, iv);
      ASSERT_NE(dec, nullptr);
      std::vector<uint8_t> back(plain.size());
      EXPECT_EQ(CryptoAead_AddAad(dec, aad, 6), CRYPTO_ERROR_SUCCESS);
      // This succeeds in both rounds, because the tag is not known to the context yet. Plaintext
      // is handed out before it is authenticated, so a caller must not act on it until
      // CryptoAead_DecryptFinalize has succeeded.
      ASSERT_EQ(CryptoAead_Decrypt(dec, ct.data(), ct.size(), back.data()), CRYPTO_ERROR_SUCCESS);
      std::vector<uint8_t> t = tagCopy;
      t[3] ^= flip ? 1 : 0;
      // A wrong tag length is a misuse error and leaves the context open for the proper finalize
      // that follows. A tag of the right length with wrong contents gives OPERATION_FAILED
      // instead.
      EXPECT_EQ(CryptoAead_DecryptFinalize(dec, t.data(), 15), CRYPTO_ERROR_INVALID_OPERATION);
      EXPECT_EQ(CryptoAead_DecryptFinalize(dec, t.data(), 16),
                flip ? CRYPTO_ERROR_OPERATION_FAILED : CRYPTO_ERROR_SUCCESS);
      if (!flip) {
         EXPECT_EQ(back, plain);
      }
      CryptoAead_CtxRelease(dec);
   }
}

TEST(CryptoAeadTest, IvsAreRandomOrExplicit)
{
   const CryptoCipher *gcm = cipher("AES-128-GCM");
   uint8_t a[12], b[12];
   ASSERT_EQ(CryptoAesGcmInitIV(gcm, nullptr, 0, a), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoAesGcmInitIV(gcm, nullptr, 0, b), CRYPTO_ERROR_SUCCESS);
   // Two random 12-byte values coincide with a chance of 1 in 2^96, so equality here means the IV
   // is not random.
   EXPECT_NE(memcmp(a, b, 12), 0);
   const uint8_t prefix[4] = {1, 2, 3, 4};
   ASSERT_EQ(CryptoAesGcmInitIV(gcm, prefix, 4, a), CRYPTO_ERROR_SUCCESS);
   // A four-byte prefix is followed by eight zero bytes, overwriting the random value a held. The
   // same prefix thus gives the same IV, and GCM must not see an IV twice under one key.
   EXPECT_EQ(peer::hex(a, 12), "010203040000000000000000");
   EXPECT_EQ(CryptoAesGcmInitIV(gcm, prefix, 3, a), CRYPTO_ERROR_INVALID_OPERATION);
   uint8_t iv16[16];
   // The prefix form belongs to the GCM ciphers; the 16-byte IV of plain AES refuses it.
   EXPECT_EQ(CryptoCipher_InitIV(cipher("AES-128"), prefix, 4, iv16, 16),
             CRYPTO_ERROR_INVALID_OPERATION);
   KeyHolder k = makeKey("AES-128-GCM", std::vector<uint8_t>(16, 1));
   EXPECT_EQ(CryptoAead_CtxCreate(true, k.k, nullptr), nullptr);
}

TEST(CryptoSectorTest, SectorsDifferAndRoundTrip)
{
   for (const char *name : {"AES-256", "XTS-AES-256"}) {
      CryptoSectorCipherCtx *ctx = nullptr;
      ASSERT_EQ(CryptoSector_CipherCtxGenerate(cipher(name), &ctx), CRYPTO_ERROR_SUCCESS);
      std::vector<uint8_t> plain(512, 0x5a), c1(512), c2(512), back(512);
      ASSERT_EQ(CryptoSector_Crypt(true, ctx, 1, plain.data(), c1.data()), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(CryptoSector_Crypt(true, ctx, 2, plain.data(), c2.data()), CRYPTO_ERROR_SUCCESS);
      // Equal plaintext in sectors 1 and 2 must give different ciphertext, so the sector number
      // has to take part in the encryption. Decryption needs the same number again.
      EXPECT_NE(c1, c2) << name;
      ASSERT_EQ(CryptoSector_Crypt(false, ctx, 2, c2.data(), back.data()), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(back, plain);
      // The context is reference-counted. Creation holds one reference and the grab adds a second,
      // so exactly two releases balance them.
      CryptoSector_CipherCtxGrab(ctx);
      CryptoSector_CipherCtxRelease(ctx);
      CryptoSector_CipherCtxRelease(ctx);
   }
}

TEST(CryptoSectorTest, HmacSectorsDetectChanges)
{
   CryptoSectorCipherCtx *ctx = nullptr;
   ASSERT_EQ(CryptoSector_CipherCtxGenerate(cipher("AES-128"), &ctx), CRYPTO_ERROR_SUCCESS);
   // The first 12 bytes round 100 up to 112, the next multiple of the 16-byte block; the other 36
   // do not depend on the length. A 100-byte sector thus takes 148 bytes. The maximum has 15 in
   // place of 12, the most that rounding up can add.
   EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx, 100), 12u + 16 + 20);
   EXPECT_EQ(CryptoSector_CipherCtxMaxExpansion(ctx), 15u + 16 + 20);
   const size_t len = 100;
   size_t exp = CryptoSector_CipherCtxExpansion(ctx, len);
   std::vector<uint8_t> plain(len);
   for (size_t i = 0; i < len; i++) {
      plain[i] = uint8_t(i);
   }
   const uint8_t extra[] = {9, 9, 9};
   // Round 0 is the untouched control. The others change one thing each: a ciphertext bit, the
   // sector number, or the extra data.
   for (int mutate = 0; mutate < 4; mutate++) {
      // Encryption works in place, so the buffer is rebuilt each round with room for the expansion
      // behind the data.
      std::vector<uint8_t> buf(len + exp);
      memcpy(buf.data(), plain.data(), len);
      ASSERT_EQ(CryptoSector_HMACEncrypt(ctx, 7, buf.data(), len, exp, extra, 3),
                CRYPTO_ERROR_SUCCESS);
      uint64_t sector = 7;
      uint8_t extraUsed[3] = {9, 9, 9};
      if (mutate == 1) {
         buf[5] ^= 0x40;
      } else if (mutate == 2) {
         // The sector number and the extra bytes are passed in again at decryption. A mismatch
         // must fail outright and not return garbled data, which is how a sector moved to another
         // position is noticed.
         sector = 8;
      } else if (mutate == 3) {
         extraUsed[0] = 8;
      }
      CryptoError err = CryptoSector_HMACDecrypt(ctx, sector, buf.data(), len, exp, extraUsed, 3);
      if (mutate == 0) {
         ASSERT_EQ(err, CRYPTO_ERROR_SUCCESS);
         EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), plain);
      } else {
         EXPECT_EQ(err, CRYPTO_ERROR_OPERATION_FAILED) << mutate;
      }
   }
   CryptoSector_CipherCtxRelease(ctx);
}

TEST(CryptoRandomTest, FillsAndRefusesHugeLengths)
{
   uint8_t a[32] = {}, b[32] = {};
   EXPECT_EQ(CryptoRandom_GetBytes(a, 32), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoRandom_GetEntropy(b, 32), CRYPTO_ERROR_SUCCESS);
   EXPECT_NE(memcmp(a, b, 32), 0);
   // The cast comes before the addition because INT32_MAX + 1 would overflow as an int. The length
   // has to be refused before anything is written, as the buffer has just 32 bytes.
   EXPECT_EQ(CryptoRandom_GetBytes(a, size_t(INT32_MAX) + 1), CRYPTO_ERROR_OPERATION_FAILED);
}

} // namespace
