// Key safes and user key rings: sealing for several passphrases, unsealing with one of them,
// ring export and import, and the failure codes.

#include "keySafe.h"

#include "cryptoText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Seals data keys for a ring of user keys and opens them again. A KeySafeUserRing collects
// passphrases and raw keys; sealing locks the data once per ring key, as a list of pair locators,
// and one matching key is enough to unlock it. An imported safe starts locked and gives up its
// data only after an unlock, using a ring or the key cache of a KeyLocatorState. Ring owns a user
// ring for the length of a test, while keys, safes and texts are released by hand.
struct Ring {
   KeySafeUserRing *r = nullptr;
   // Uses EXPECT because the fatal ASSERT macros return from the function, which a constructor
   // does not allow.
   Ring() { EXPECT_EQ(KeySafeUserRing_Create(&r), KEYSAFE_ERROR_SUCCESS); }
   // Runs also when a failed ASSERT leaves the test early. A Ring must not be copied, or both
   // copies would destroy the same ring.
   ~Ring() { KeySafeUserRing_Destroy(r); }
};

// Compares cipher, length and then bytes; the length test keeps memcmp inside both buffers. The
// data pointers are borrowed and not freed.
bool sameKey(const CryptoKey *a, const CryptoKey *b)
{
   const uint8_t *pa, *pb;
   size_t la, lb;
   CryptoKey_GetKeyData(a, &pa, &la);
   CryptoKey_GetKeyData(b, &pb, &lb);
   return CryptoKey_GetCipher(a) == CryptoKey_GetCipher(b) && la == lb && memcmp(pa, pb, la) == 0;
}

// If *key is null, sealing makes a new data key and stores it there for the caller to free. The
// returned string keeps the NUL that the length counts, so its size can be passed directly to
// KeySafe_Unseal.
std::string seal(KeySafeUserRing *ring, CryptoKey **key)
{
   char *text = nullptr;
   size_t len = 0;
   EXPECT_EQ(KeySafe_Seal(ring, key, nullptr, &text, &len), KEYSAFE_ERROR_SUCCESS);
   std::string s = text != nullptr ? std::string(text, len) : "";
   Crypto_FreeString(text);
   return s;
}

TEST(KeySafeTest, SealForTwoPassphrasesUnsealWithTheSecond)
{
   Ring ring;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.r, "first secret", "AES-256"),
             KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.r, "second secret", "AES-256"),
             KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetNumKeys(ring.r), 2u);
   CryptoKey *key = nullptr;
   std::string text = seal(ring.r, &key);
   ASSERT_NE(key, nullptr);
   EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(key)), "AES-256");
   EXPECT_EQ(text.back(), '\0');
   // The text is a list of pairs, and the first pair hangs on a passphrase locator.
   EXPECT_EQ(text.rfind("velkor:key/list/(pair/(phrase/", 0), 0u);

   // Holds only the second passphrase, so unsealing has to get past the pair made for the first.
   Ring second;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(second.r, "second secret", "AES-256"),
             KEYSAFE_ERROR_SUCCESS);
   KeySafe *safe = nullptr;
   CryptoKey *opened = nullptr;
   ASSERT_EQ(KeySafe_Unseal(nullptr, text.data(), text.size(), second.r, &safe, &opened),
             KEYSAFE_ERROR_SUCCESS);
   EXPECT_TRUE(sameKey(key, opened));
   EXPECT_STREQ(KeySafe_GetKeyedHashName(safe), "HMAC-SHA-1");
   // Locking takes the data away again, although the safe was opened a moment ago.
   KeySafe_Lock(safe);
   const uint8_t *data = nullptr;
   size_t len = 0;
   EXPECT_EQ(KeySafe_GetData(safe, &data, &len), KEYSAFE_ERROR_LOCKED);
   KeySafe_Destroy(safe);
   CryptoKey_Free(opened);

   Ring wrong;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(wrong.r, "not it", "AES-256"), KEYSAFE_ERROR_SUCCESS);
   // safe and opened still hold the addresses released above, so the null checks below show that a
   // failing call resets both.
   EXPECT_EQ(KeySafe_Unseal(nullptr, text.data(), text.size(), wrong.r, &safe, &opened),
             KEYSAFE_ERROR_NEED_KEY);
   EXPECT_EQ(safe, nullptr);
   EXPECT_EQ(opened, nullptr);
   CryptoKey_Free(key);
}

TEST(KeySafeTest, RawKeysAndLockedSafes)
{
   CryptoKey *wrapKey = nullptr;
   const CryptoCipher *aes128 = nullptr;
   CryptoCipher_FromString("AES-128", &aes128);
   ASSERT_EQ(CryptoKey_Generate(aes128, &wrapKey), CRYPTO_ERROR_SUCCESS);
   Ring ring;
   ASSERT_EQ(KeySafeUserRing_AddKey(ring.r, wrapKey), KEYSAFE_ERROR_SUCCESS);
   const KeyLocator *loc = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetLocator(ring.r, 0, &loc), KEYSAFE_ERROR_SUCCESS);
   // A raw key has no source to describe, so the ring gives it a null locator.
   EXPECT_EQ(KeyLocator_GetType(loc), KEYLOCATOR_TYPE_NULL);
   // The ring holds one key, so index 1 is just past the end.
   EXPECT_EQ(KeySafeUserRing_GetLocator(ring.r, 1, &loc), KEYSAFE_ERROR_PARAM);

   const uint8_t secret[] = "sealed bytes";
   KeySafe *safe = nullptr;
   ASSERT_EQ(KeySafe_Create(ring.r, secret, sizeof secret, &safe), KEYSAFE_ERROR_SUCCESS);
   char *text = nullptr;
   size_t len = 0;
   ASSERT_EQ(KeySafe_Export(safe, &text, &len), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(len, strlen(text) + 1);
   KeySafe *imported = nullptr;
   ASSERT_EQ(KeySafe_Import(text, len, &imported), KEYSAFE_ERROR_SUCCESS);
   const uint8_t *data = nullptr;
   size_t dataLen = 0;
   // The imported safe is locked: neither reading nor adding locators works, and unlocking with
   // neither a state nor a ring has no key to try.
   EXPECT_EQ(KeySafe_GetData(imported, &data, &dataLen), KEYSAFE_ERROR_LOCKED);
   EXPECT_EQ(KeySafe_AddLocators(imported, ring.r), KEYSAFE_ERROR_LOCKED);
   EXPECT_EQ(KeySafe_Unlock(nullptr, imported, nullptr), KEYSAFE_ERROR_NEED_KEY);
   ASSERT_EQ(KeySafe_Unlock(nullptr, imported, ring.r), KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafe_GetData(imported, &data, &dataLen), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), dataLen),
             std::string(reinterpret_cast<const char *>(secret), sizeof secret));

   KeySafe *clone = nullptr;
   ASSERT_EQ(KeySafe_Clone(imported, &clone), KEYSAFE_ERROR_SUCCESS);
   // A locked safe would refuse this, so success also shows that the clone of an unlocked safe is
   // unlocked.
   ASSERT_EQ(KeySafe_AddLocators(clone, ring.r), KEYSAFE_ERROR_SUCCESS);
   int pairs = 0;
   for (KeyLocator *p = KeyLocator_ListFirst(KeySafe_GetLocators(clone)); p != nullptr;
        p = KeyLocator_ListNext(KeySafe_GetLocators(clone), p)) {
      pairs++;
   }
   // One pair comes from the original and one from adding the same ring again; the repeated key is
   // not merged.
   EXPECT_EQ(pairs, 2);

   KeySafe *empty = nullptr;
   const char *emptyText = "velkor:key/list/()";
   // The length here leaves out the NUL, whereas exported texts include it; import takes both
   // forms.
   ASSERT_EQ(KeySafe_Import(emptyText, strlen(emptyText), &empty), KEYSAFE_ERROR_SUCCESS);
   // With no pairs at all the error is EMPTY and not NEED_KEY, even though a ring is supplied.
   EXPECT_EQ(KeySafe_Unlock(nullptr, empty, ring.r), KEYSAFE_ERROR_EMPTY);
   EXPECT_STREQ(KeySafe_GetKeyedHashName(empty), "HMAC-SHA-1");
   KeySafe *bad = nullptr;
   EXPECT_EQ(KeySafe_Import("velkor:key/list/(", 17, &bad), KEYSAFE_ERROR_LOCATOR);
   // This text is a valid locator, but a safe must be a list.
   EXPECT_EQ(KeySafe_Import("velkor:key/null/<VELKOR-EMPTYSTRING>", 36, &bad),
             KEYSAFE_ERROR_LOCATOR);

   Crypto_FreeString(text);
   for (KeySafe *s : {safe, imported, clone, empty}) {
      KeySafe_Destroy(s);
   }
   CryptoKey_Free(wrapKey);
}

TEST(KeySafeTest, RingExportWithAndWithoutPassphrases)
{
   Ring ring;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.r, "pass phrase", "AES-128"),
             KEYSAFE_ERROR_SUCCESS);
   char *one = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetOnePassphrase(ring.r, &one), KEYSAFE_ERROR_SUCCESS);
   EXPECT_STREQ(one, "pass phrase");
   Crypto_FreeString(one);

   // The key itself travels either way; only the passphrase depends on the flag.
   for (bool include : {false, true}) {
      char *text = nullptr;
      size_t len = 0;
      ASSERT_EQ(KeySafeUserRing_Export(ring.r, include, &text, &len), KEYSAFE_ERROR_SUCCESS);
      EXPECT_EQ(std::string(text).rfind("numkeys=1:userkey0=", 0), 0u);
      KeySafeUserRing *back = nullptr;
      ASSERT_EQ(KeySafeUserRing_Import(text, len, &back), KEYSAFE_ERROR_SUCCESS);
      EXPECT_EQ(KeySafeUserRing_GetNumKeys(back), 1u);
      CryptoKey *a = nullptr, *b = nullptr;
      ASSERT_EQ(KeySafeUserRing_GetKey(ring.r, 0, &a), KEYSAFE_ERROR_SUCCESS);
      ASSERT_EQ(KeySafeUserRing_GetKey(back, 0, &b), KEYSAFE_ERROR_SUCCESS);
      EXPECT_TRUE(sameKey(a, b));
      char *pass = nullptr;
      ASSERT_EQ(KeySafeUserRing_GetOnePassphrase(back, &pass), KEYSAFE_ERROR_SUCCESS);
      if (include) {
         EXPECT_STREQ(pass, "pass phrase");
      } else {
         // Having no passphrase to give is still a success, reported by a null pointer.
         EXPECT_EQ(pass, nullptr);
      }
      Crypto_FreeString(pass);
      CryptoKey_Free(a);
      CryptoKey_Free(b);
      KeySafeUserRing_Destroy(back);
      Crypto_FreeString(text);
   }

   // In order: no text, a count that is not a number, a missing entry, and an entry that is not
   // base64. The last row decodes but has a malformed locator, so it gets a different code.
   struct {
      const char *text;
      KeySafeError err;
   } const bad[] = {
       {"", KEYSAFE_ERROR_CRYPTO_ERROR},
       {"numkeys=x", KEYSAFE_ERROR_CRYPTO_ERROR},
       {"numkeys=1", KEYSAFE_ERROR_CRYPTO_ERROR},
       {"numkeys=1:userkey0=***", KEYSAFE_ERROR_CRYPTO_ERROR},
       // "locator=QUJD": the decoded locator "ABC" has no terminating NUL.
       {"numkeys=1:userkey0=bG9jYXRvcj1RVUpE", KEYSAFE_ERROR_BAD_FORMAT},
   };
   for (const auto &r : bad) {
      KeySafeUserRing *back = nullptr;
      EXPECT_EQ(KeySafeUserRing_Import(r.text, strlen(r.text), &back), r.err) << r.text;
      EXPECT_EQ(back, nullptr);
   }
   KeySafeUserRing *emptyRing = nullptr;
   // A count of zero is valid and gives an empty ring, unlike the empty text above.
   ASSERT_EQ(KeySafeUserRing_Import("numkeys=0", 9, &emptyRing), KEYSAFE_ERROR_SUCCESS);
   EXPECT_TRUE(KeySafeUserRing_IsEmpty(emptyRing));
   KeySafeUserRing_Destroy(emptyRing);
}

TEST(KeySafeTest, CipherChoiceAndServerKeys)
{
   Ring ring;
   const CryptoCipher *c = nullptr;
   // With no keys to go by, the ring falls back to AES-128.
   ASSERT_EQ(KeySafeUserRing_GetAppropriateCipher(ring.r, &c), KEYSAFE_ERROR_SUCCESS);
   EXPECT_STREQ(CryptoCipher_ToString(c), "AES-128");
   EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(ring.r, nullptr), KEYSAFE_ERROR_PARAM);
   const CryptoCipher *aes128 = nullptr, *aes256 = nullptr;
   CryptoCipher_FromString("AES-128", &aes128);
   CryptoCipher_FromString("AES-256", &aes256);
   CryptoKey *k128 = nullptr, *k256 = nullptr;
   ASSERT_EQ(CryptoKey_Generate(aes128, &k128), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(aes256, &k256), CRYPTO_ERROR_SUCCESS);
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   // Caching has to be on before the server key is added, or the state could not supply it later.
   KeyLocator_EnableKeyCache(state);
   ASSERT_EQ(KeySafeUserRing_AddServerKeyWithCaching(ring.r, k256, state), KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_GetAppropriateCipher(ring.r, &c), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(c, aes256);

   // The server key entered the state's cache, so a ring without keys can regenerate it.
   CryptoKey *dataKey = nullptr;
   KeySafe *safe = nullptr;
   ASSERT_EQ(KeySafe_Seal(ring.r, &dataKey, &safe, nullptr, nullptr), KEYSAFE_ERROR_SUCCESS);
   KeySafe_Lock(safe);
   // No ring is passed, so the key can come only from the state's cache.
   ASSERT_EQ(KeySafe_Unlock(state, safe, nullptr), KEYSAFE_ERROR_SUCCESS);
   KeySafeUserRing *regen = nullptr;
   ASSERT_EQ(KeySafe_RegenerateUserRing(safe, state, &regen), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetNumKeys(regen), 1u);
   KeySafeUserRing_Destroy(regen);

   // The ring now mixes AES-128 and AES-256, so there is no single fitting cipher. Sealing with a
   // new data key needs one and fails the same way.
   ASSERT_EQ(KeySafeUserRing_AddKey(ring.r, k128), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(ring.r, &c), KEYSAFE_ERROR_CRYPTO_ERROR);
   CryptoKey *none = nullptr;
   EXPECT_EQ(KeySafe_Seal(ring.r, &none, nullptr, nullptr, nullptr), KEYSAFE_ERROR_CRYPTO_ERROR);
   EXPECT_EQ(none, nullptr);
   EXPECT_STREQ(KeySafeError_ToString(KEYSAFE_ERROR_NEED_KEY), "Required key was not supplied");
   // An unknown code still gets the message id prefix followed by a general text.
   EXPECT_STREQ(KeySafeError_ToMsgString(KeySafeError(11)),
                "@&!*@*@(msg.keysafe.inval)Unknown Key safe error");

   KeySafe_Destroy(safe);
   CryptoKey_Free(dataKey);
   CryptoKey_Free(k128);
   CryptoKey_Free(k256);
   KeyLocator_FreeState(state);
}

} // namespace
