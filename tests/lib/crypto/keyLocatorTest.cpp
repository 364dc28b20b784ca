// Key locators: text form round trips and malformed texts, following, pairs and the key cache.

#include "keyLocator.h"

#include "cryptoText.h"
#include "preference.h"
#include "preferenceInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exercises key locators, which say where a key is found, from creation through text export and
// import to the key they lead to. Direct locators give their key at once, while indirect ones are
// followed with a callback, here answerText, or from the cache of a KeyLocatorState. Pairs add
// data that is locked with such a key. The cache must be enabled on a state before use and can
// itself be exported and imported. The export password and the preference root are set by calls
// that take no state, so tests in one process share them.
const CryptoCipher *cipher(const char *name)
{
   const CryptoCipher *c = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(name, &c), CRYPTO_ERROR_SUCCESS);
   return c;
}

// Copies the text into a string before freeing it, so callers own nothing. A null text becomes an
// empty string, because building a std::string from null is undefined.
std::string exportText(const KeyLocator *loc)
{
   char *text = nullptr;
   EXPECT_EQ(KeyLocator_Export(loc, &text), KEYLOC_SUCCESS);
   std::string s = text != nullptr ? text : "";
   Crypto_FreeString(text);
   return s;
}

// Equal means the same cipher and the same bytes. Ciphers are compared by address, which relies on
// one shared descriptor per cipher. The length test comes before memcmp so that it never reads
// past the shorter key.
bool sameKey(const CryptoKey *a, const CryptoKey *b)
{
   const uint8_t *pa, *pb;
   size_t la, lb;
   CryptoKey_GetKeyData(a, &pa, &la);
   CryptoKey_GetKeyData(b, &pb, &lb);
   return CryptoKey_GetCipher(a) == CryptoKey_GetCipher(b) && la == lb && memcmp(pa, pb, la) == 0;
}

// Plays a user who always answers with the C string passed as data. The answer is allocated with
// malloc and never freed here, so it belongs to the code that made the call. The length leaves out
// the NUL, and the receiver has to go by that length.
bool answerText(KeyLocatorState *, void *data, const KeyLocatorIndirect *, uint8_t **out,
                size_t *outLen)
{
   const char *s = static_cast<const char *>(data);
   *outLen = strlen(s);
   *out = static_cast<uint8_t *>(malloc(*outLen + 1));
   memcpy(*out, s, *outLen);
   return true;
}

TEST(KeyLocatorTest, RawKeyRoundTrips)
{
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(cipher("AES-256"), &key), CRYPTO_ERROR_SUCCESS);
   KeyLocator *leaf = nullptr;
   ASSERT_EQ(KeyLocator_CreateLeaf(key, &leaf), KEYLOC_SUCCESS);
   std::string text = exportText(leaf);
   // Searching backwards from position 0 can match only at the start, so this is a prefix test.
   EXPECT_EQ(text.rfind("velkor:key/rawkey/", 0), 0u) << text;
   KeyLocator *back = nullptr;
   ASSERT_EQ(KeyLocator_Import(text.c_str(), &back), KEYLOC_SUCCESS);
   CryptoKey *got = nullptr;
   ASSERT_EQ(KeyLocator_Extract(back, &got), KEYLOC_SUCCESS);
   EXPECT_TRUE(sameKey(key, got));

   // The export password is a setting; texts made under another password do not import.
   KeyLocator_SetExportPassword("another password");
   KeyLocator *other = nullptr;
   EXPECT_EQ(KeyLocator_Import(text.c_str(), &other), KEYLOC_CRYPTO);
   // The same leaf is exported again, now under the other password; only the password differs from
   // the text that was just refused.
   std::string text2 = exportText(leaf);
   ASSERT_EQ(KeyLocator_Import(text2.c_str(), &other), KEYLOC_SUCCESS);
   KeyLocator_Destroy(other);
   // Null drops the override, and the first text imports again.
   KeyLocator_SetExportPassword(nullptr);
   ASSERT_EQ(KeyLocator_Import(text.c_str(), &other), KEYLOC_SUCCESS);
   KeyLocator_Destroy(other);

   CryptoKey_Free(got);
   KeyLocator_Destroy(back);
   KeyLocator_Destroy(leaf);
   CryptoKey_Free(key);
}

TEST(KeyLocatorTest, ImportTable)
{
   // The accepted rows show what the parser tolerates: %3c and %2d stand for < and -, the type and
   // the empty-string marker ignore case, and a trailing slash is allowed. The refused ones
   // include unbalanced list parentheses, a cut escape such as %2 before a slash, an encoded NUL,
   // and a null marker where a value is required.
   struct {
      const char *text;
      KeyLocError err;
      // Checked only for rows that import; in the other rows it has no effect.
      KeyLocatorType type;
   } const rows[] = {
       {"velkor:key/null/%3cVELKOR%2dEMPTYSTRING%3e", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_NULL},
       {"velkor:key/NULL/<velkor-emptystring>/", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_NULL},
       {"velkor:key/null/abc", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_NULL},
       {"velkor:key/null/", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_NULL},
       {"velkor:key/null/<VELKOR-EMPTYSTRING>/x", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_NULL},
       {"velkor:key/bogus/x", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_NULL},
       {"velkor:lock/null/<VELKOR-EMPTYSTRING>", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_NULL},
       {"velkor:key/list/()", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_LIST},
       {"velkor:key/list/(", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_LIST},
       {"velkor:key/list/(null/<VELKOR-EMPTYSTRING>", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_LIST},
       {"velkor:key/list/(null/<VELKOR-EMPTYSTRING>))", KEYLOC_INVALID_EXPORT,
        KEYLOCATOR_TYPE_LIST},
       {"velkor:key/list/()x", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_LIST},
       {"velkor:key/role/id1/server", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_ROLE},
       {"velkor:key/role/id1/<VELKOR-NULL>", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_ROLE},
       {"velkor:key/role/<VELKOR-NULL>/server", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_ROLE},
       {"velkor:key/fqid/<VELKOR-NULL>/<VELKOR-NULL>/b", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_FQID},
       {"velkor:key/ldap/id/<VELKOR-NULL>/h/389/TRUE/dn", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_LDAP},
       {"velkor:key/ldap/id/a/h/38x/TRUE/dn", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_LDAP},
       {"velkor:key/ldap/id/a/h/389/MAYBE/dn", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_LDAP},
       {"velkor:key/script/id/run%2esh/data", KEYLOC_SUCCESS, KEYLOCATOR_TYPE_SCRIPT},
       {"velkor:key/script/id/run%2/data", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_SCRIPT},
       {"velkor:key/script/id/a%00b/data", KEYLOC_INVALID_EXPORT, KEYLOCATOR_TYPE_SCRIPT},
       {"velkor:key/rawkey/type%3dkey", KEYLOC_CRYPTO, KEYLOCATOR_TYPE_RAWKEY},
       {"velkor:key/pair/(null/<VELKOR-EMPTYSTRING>,HMAC%2dSHA%2d1,AAAA)", KEYLOC_SUCCESS,
        KEYLOCATOR_TYPE_PAIR},
       {"velkor:key/pair/(null/<VELKOR-EMPTYSTRING>,MD4,AAAA)", KEYLOC_INVALID_EXPORT,
        KEYLOCATOR_TYPE_PAIR},
       {"velkor:key/pair/(null/<VELKOR-EMPTYSTRING>,HMAC%2dSHA%2d1)", KEYLOC_INVALID_EXPORT,
        KEYLOCATOR_TYPE_PAIR},
   };
   for (const auto &r : rows) {
      KeyLocator *loc = nullptr;
      EXPECT_EQ(KeyLocator_Import(r.text, &loc), r.err) << r.text;
      if (r.err == KEYLOC_SUCCESS && loc != nullptr) {
         EXPECT_EQ(KeyLocator_GetType(loc), r.type) << r.text;
         // What was read writes back to a text that reads the same.
         std::string again = exportText(loc);
         KeyLocator *loc2 = nullptr;
         ASSERT_EQ(KeyLocator_Import(again.c_str(), &loc2), KEYLOC_SUCCESS) << again;
         // The comparison is with the first export and not with the row's text, since the row may
         // use another spelling, such as NULL in capitals or a closing slash, that export does not
         // repeat.
         EXPECT_EQ(exportText(loc2), again);
         KeyLocator_Destroy(loc2);
      } else {
         // A refused text must leave the output pointer null.
         EXPECT_EQ(loc, nullptr);
      }
      KeyLocator_Destroy(loc);
   }
}

TEST(KeyLocatorTest, ListKeepsOrderThroughText)
{
   KeyLocator *list = nullptr, *phrase = nullptr, *leaf = nullptr, *fqid = nullptr;
   CryptoKey *key = nullptr;
   ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOC_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateLinkToPassphrase("AES-128", &phrase), KEYLOC_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(cipher("AES-128"), &key), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateLeaf(key, &leaf), KEYLOC_SUCCESS);
   // The bytes c3 a9 are valid UTF-8 for one accented letter. The byte ff used below cannot occur
   // in UTF-8, so that name is refused, as is a null one.
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("dom\xc3\xa9", "user", &fqid), KEYLOC_SUCCESS);
   KeyLocator *badFqid = nullptr;
   EXPECT_EQ(KeyLocator_CreateLinkToFQID("bad\xff", "user", &badFqid), KEYLOC_BAD_PARAM);
   EXPECT_EQ(KeyLocator_CreateLinkToFQID(nullptr, "user", &badFqid), KEYLOC_BAD_PARAM);
   // The leaf goes in last and the phrase first, so the text must list the phrase before the raw
   // key. From here on the list owns both items: they are not destroyed separately below.
   ASSERT_TRUE(KeyLocator_ListAddLast(list, leaf));
   ASSERT_TRUE(KeyLocator_ListAddFirst(list, phrase));
   // An item that is already in the list cannot be added again, and the next line shows that a
   // leaf cannot take items.
   EXPECT_FALSE(KeyLocator_ListAddFirst(list, phrase));
   EXPECT_FALSE(KeyLocator_ListAddFirst(leaf, phrase));
   std::string text = exportText(list);
   EXPECT_EQ(text.rfind("velkor:key/list/(phrase/", 0), 0u) << text;
   EXPECT_NE(text.find(",rawkey/"), std::string::npos);
   EXPECT_EQ(text.back(), ')');
   // Points into the phrase locator and is not freed; it stays usable until the list that owns the
   // phrase is destroyed.
   const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(phrase);
   ASSERT_NE(ind, nullptr);
   EXPECT_EQ(strlen(ind->uniqueId), 12u);
   EXPECT_NE(strstr(ind->phrase.params, "rounds=10000"), nullptr);

   KeyLocator *back = nullptr;
   ASSERT_EQ(KeyLocator_Import(text.c_str(), &back), KEYLOC_SUCCESS);
   KeyLocator *first = KeyLocator_ListFirst(back);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(KeyLocator_GetType(first), KEYLOCATOR_TYPE_PHRASE);
   EXPECT_STREQ(KeyLocator_GetIndirect(first)->uniqueId, ind->uniqueId);
   KeyLocator *second = KeyLocator_ListNext(back, first);
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(KeyLocator_GetType(second), KEYLOCATOR_TYPE_RAWKEY);
   EXPECT_EQ(KeyLocator_ListNext(back, second), nullptr);
   EXPECT_EQ(KeyLocator_ListPrev(back, second), first);
   // Removing an item hands it back to the caller, who must destroy it. The remaining item then
   // becomes the first.
   ASSERT_TRUE(KeyLocator_ListRemove(back, first));
   KeyLocator_Destroy(first);
   EXPECT_EQ(KeyLocator_ListFirst(back), second);

   KeyLocator *fqid2 = nullptr;
   ASSERT_EQ(KeyLocator_Import(exportText(fqid).c_str(), &fqid2), KEYLOC_SUCCESS);
   EXPECT_STREQ(KeyLocator_GetIndirect(fqid2)->fqid.first, "dom\xc3\xa9");
   KeyLocator_Destroy(fqid2);
   KeyLocator_Destroy(fqid);
   KeyLocator_Destroy(back);
   KeyLocator_Destroy(list);
   CryptoKey_Free(key);
}

TEST(KeyLocatorTest, FollowingAndPairs)
{
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   KeyLocator *phrase = nullptr, *fqid = nullptr, *role = nullptr, *out = nullptr;
   ASSERT_EQ(KeyLocator_CreateLinkToPassphrase("AES-256", &phrase), KEYLOC_SUCCESS);
   // A passphrase locator cannot be resolved without asking for the passphrase, so a missing
   // callback is an error of its own.
   EXPECT_EQ(KeyLocator_Follow(state, phrase, nullptr, nullptr, &out), KEYLOC_NULL_CALLBACK);
   CryptoKey *k1 = nullptr, *k2 = nullptr;
   char pass[] = "correct horse";
   ASSERT_EQ(KeyLocator_FollowExtract(state, phrase, false, answerText, pass, &k1), KEYLOC_SUCCESS);
   // The same passphrase and locator give the same key with a state or without one, so what the
   // derivation needs is in the locator itself.
   ASSERT_EQ(KeyLocator_FollowExtract(nullptr, phrase, false, answerText, pass, &k2),
             KEYLOC_SUCCESS);
   EXPECT_TRUE(sameKey(k1, k2));
   EXPECT_EQ(CryptoKey_GetCipher(k1), cipher("AES-256"));

   ASSERT_EQ(KeyLocator_CreateLinkToFQID("a", "b", &fqid), KEYLOC_SUCCESS);
   // The callback is supplied, yet an FQID locator is not resolved through it: the key can come
   // only from the cache, which has none.
   EXPECT_EQ(KeyLocator_Follow(state, fqid, answerText, pass, &out), KEYLOC_NOT_IN_CACHE);

   // A role is resolved by the callback's locator text.
   KeyLocator *leaf = nullptr;
   ASSERT_EQ(KeyLocator_CreateLeaf(k1, &leaf), KEYLOC_SUCCESS);
   std::string leafText = exportText(leaf);
   ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &role), KEYLOC_SUCCESS);
   CryptoKey *k3 = nullptr;
   // The callback's data is a plain pointer to a C string, so the string's own NUL-terminated
   // buffer is passed and must outlive the call.
   ASSERT_EQ(KeyLocator_FollowExtract(state, role, true, answerText, &leafText[0], &k3),
             KEYLOC_SUCCESS);
   EXPECT_TRUE(sameKey(k1, k3));
   char junk[] = "not a locator";
   EXPECT_EQ(KeyLocator_Follow(state, role, answerText, junk, &out), KEYLOC_INVALID_EXPORT);
   // A leaf is not an indirect locator, so there is nothing to follow.
   EXPECT_EQ(KeyLocator_Follow(state, leaf, answerText, junk, &out), KEYLOC_WRONG_TYPE);

   const uint8_t secret[] = "the data key";
   KeyLocator *pair = nullptr;
   // The size leaves out the NUL, so 12 bytes are locked. The pair does not take over phrase or
   // k1: both are released separately at the end.
   ASSERT_EQ(KeyLocator_CreatePair(phrase, k1, secret, sizeof secret - 1, &pair), KEYLOC_SUCCESS);
   KeyLocator *pairBack = nullptr;
   ASSERT_EQ(KeyLocator_Import(exportText(pair).c_str(), &pairBack), KEYLOC_SUCCESS);
   uint8_t *data = nullptr;
   size_t len = 0;
   // k2 is a separate object from the k1 that locked the pair; equal key bytes are enough to open
   // it.
   ASSERT_EQ(KeyLocator_UnlockPair(state, pairBack, k2, false, &data, &len), KEYLOC_SUCCESS);
   EXPECT_EQ(len, sizeof secret - 1);
   // Comparing as a C string relies on unlocking to put a NUL after the data. That byte is not
   // counted in len, which is why len + 1 is freed.
   EXPECT_STREQ(reinterpret_cast<char *>(data), "the data key");
   Crypto_Free(data, len + 1);
   CryptoKey *wrong = nullptr;
   ASSERT_EQ(CryptoKey_Generate(cipher("AES-256"), &wrong), CRYPTO_ERROR_SUCCESS);
   // Another key of the same cipher must fail outright and not return garbled data.
   EXPECT_EQ(KeyLocator_UnlockPair(state, pairBack, wrong, false, &data, &len), KEYLOC_CRYPTO);

   for (CryptoKey *k : {k1, k2, k3, wrong}) {
      CryptoKey_Free(k);
   }
   for (KeyLocator *l : {phrase, fqid, role, leaf, pair, pairBack}) {
      KeyLocator_Destroy(l);
   }
   KeyLocator_FreeState(state);
}

TEST(KeyLocatorTest, CacheHoldsFiftyAndRoundTrips)
{
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &state));
   char *text = nullptr;
   size_t len = 0;
   // The cache is off in a new state, and exporting it is then an error and not an empty text.
   EXPECT_EQ(KeyLocator_ExportKeyCache(state, &text, &len), KEYLOC_CACHE_DISABLED);
   KeyLocator_EnableKeyCache(state);

   // Passphrase locators with the cache on: the 51st distinct id pushes out the first.
   std::vector<KeyLocator *> locs;
   char pass[] = "pw";
   // The cache holds 50 entries, so index 50, the 51st, evicts index 0, while 1 to 50 stay.
   for (int i = 0; i < 51; i++) {
      KeyLocator *loc = nullptr;
      ASSERT_EQ(KeyLocator_CreateLinkToPassphrase("AES-128", &loc), KEYLOC_SUCCESS);
      CryptoKey *k = nullptr;
      ASSERT_EQ(KeyLocator_FollowExtract(state, loc, true, answerText, pass, &k), KEYLOC_SUCCESS);
      CryptoKey_Free(k);
      locs.push_back(loc);
   }
   CryptoKey *k = nullptr;
   // A cached locator is answered without the callback.
   EXPECT_EQ(KeyLocator_FollowExtract(state, locs[50], true, nullptr, nullptr, &k), KEYLOC_SUCCESS);
   CryptoKey_Free(k);
   // The evicted locator needs the passphrase again; with no callback given, the error shows that
   // the cache no longer had the key.
   EXPECT_EQ(KeyLocator_FollowExtract(state, locs[0], true, nullptr, nullptr, &k),
             KEYLOC_NULL_CALLBACK);

   ASSERT_EQ(KeyLocator_ExportKeyCache(state, &text, &len), KEYLOC_SUCCESS);
   // The reported length includes the NUL.
   EXPECT_EQ(len, strlen(text) + 1);
   EXPECT_EQ(std::string(text).rfind("size=50:uniqueId0=", 0), 0u);
   KeyLocatorState *other = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &other));
   // Import needs an enabled cache too, so the same text is refused first and accepted after
   // enabling.
   EXPECT_EQ(KeyLocator_ImportKeyCache(other, text, len), KEYLOC_CACHE_DISABLED);
   KeyLocator_EnableKeyCache(other);
   ASSERT_EQ(KeyLocator_ImportKeyCache(other, text, len), KEYLOC_SUCCESS);
   // Index 1 is the oldest entry that survived, and the fresh state finds its key without a
   // callback.
   EXPECT_EQ(KeyLocator_FollowExtract(other, locs[1], true, nullptr, nullptr, &k), KEYLOC_SUCCESS);
   CryptoKey_Free(k);
   char *again = nullptr;
   size_t againLen = 0;
   ASSERT_EQ(KeyLocator_ExportKeyCache(other, &again, &againLen), KEYLOC_SUCCESS);
   CryptoDict *a = nullptr, *b = nullptr;
   CryptoDict_CreateAndImport(text, len, &a);
   CryptoDict_CreateAndImport(again, againLen, &b);
   // Ids are compared position by position, so the order of the entries has to survive the round
   // trip as well.
   for (int i = 0; i < 50; i++) {
      std::string name = "uniqueId" + std::to_string(i);
      EXPECT_STREQ(CryptoDict_Get(a, name.c_str()), CryptoDict_Get(b, name.c_str()));
   }
   CryptoDict_Free(a);
   CryptoDict_Free(b);

   // A size of 51 is one above the capacity, and a size of 1 with no entry is incomplete. The
   // third row has both fields but a key text that cannot be decrypted, hence the different code.
   struct {
      const char *text;
      KeyLocError err;
   } const bad[] = {
       {"size=51", KEYLOC_BAD_CACHE},
       {"size=1", KEYLOC_BAD_CACHE},
       {"size=1:uniqueId0=x:expKey0=AAAA", KEYLOC_CRYPTO},
       {"junk=1", KEYLOC_BAD_CACHE},
   };
   for (const auto &r : bad) {
      EXPECT_EQ(KeyLocator_ImportKeyCache(other, r.text, strlen(r.text)), r.err) << r.text;
      // locs[1] was found in this cache before the loop, so a failed import must discard the
      // earlier contents and not keep them.
      EXPECT_EQ(KeyLocator_FollowExtract(other, locs[1], true, nullptr, nullptr, &k),
                KEYLOC_NULL_CALLBACK);
   }
   // An empty text is valid input, unlike the malformed ones above.
   EXPECT_EQ(KeyLocator_ImportKeyCache(other, "", 0), KEYLOC_SUCCESS);

   // An id present twice (compared ignoring case) is a collision.
   CryptoDict *dup = nullptr;
   ASSERT_EQ(CryptoDict_CreateAndImport(text, len, &dup), CRYPTO_ERROR_SUCCESS);
   std::string lowered = CryptoDict_Get(dup, "uniqueId0");
   for (char &ch : lowered) {
      // tolower is undefined for negative values, so the character is made unsigned first.
      ch = char(tolower(static_cast<unsigned char>(ch)));
   }
   // The second entry now carries the first one's id in lower case, so the two differ at most in
   // letter case.
   CryptoDict_Set(dup, "uniqueId1", lowered.c_str());
   char *dupText = nullptr;
   size_t dupLen = 0;
   ASSERT_EQ(CryptoDict_Export(dup, false, &dupText, &dupLen), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(KeyLocator_ImportKeyCache(other, dupText, dupLen), KEYLOC_CACHE_COLLISION);
   EXPECT_EQ(KeyLocator_FollowExtract(other, locs[1], true, nullptr, nullptr, &k),
             KEYLOC_NULL_CALLBACK);
   Crypto_FreeString(dupText);
   CryptoDict_Free(dup);

   Crypto_FreeString(text);
   Crypto_FreeString(again);
   for (KeyLocator *l : locs) {
      KeyLocator_Destroy(l);
   }
   KeyLocator_FreeState(other);
   KeyLocator_FreeState(state);
}

TEST(KeyLocatorTest, ErrorTextsAndKernelCache)
{
   EXPECT_STREQ(KeyLocError_ToString(KEYLOC_NOT_IN_CACHE), "Key was not found in the cache.");
   EXPECT_STREQ(KeyLocError_ToString(KeyLocError(99)), "Unknown KeyLocator error.");
   EXPECT_EQ(KeyLocator_FindKeyInKernelCache("a", "b"), nullptr);
   uint8_t bytes[16] = {};
   // The arguments here are valid, so the answer is that no kernel cache is available. An unknown
   // cipher or a key one byte short of AES-128's 16 gives a crypto error instead, so the arguments
   // are checked first.
   EXPECT_EQ(KeyLocator_AddKeyToKernelCache2("a", "b", "AES-128", bytes, 16),
             KEYLOC_CACHE_DISABLED);
   EXPECT_EQ(KeyLocator_AddKeyToKernelCache2("a", "b", "AES-999", bytes, 16), KEYLOC_CRYPTO);
   EXPECT_EQ(KeyLocator_AddKeyToKernelCache2("a", "b", "AES-128", bytes, 15), KEYLOC_CRYPTO);
}

// The export password is read from the preference store when no override is set.
TEST(KeyLocatorTest, ExportPasswordFromTheSettings)
{
   // mkdtemp writes the final name into this array, so it has to be writable and not a string
   // literal.
   char tmpl[] = "/tmp/vlkkeyloc-XXXXXX";
   std::string root = mkdtemp(tmpl);
   std::string etc = root + "/etc/velkor";
   ASSERT_EQ(system(("mkdir -p " + etc).c_str()), 0);
   FILE *f = fopen((etc + "/config").c_str(), "w");
   ASSERT_NE(f, nullptr);
   fputs("keyLocator.exportPassword = \"site password\"\n", f);
   fclose(f);

   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(cipher("AES-128"), &key), CRYPTO_ERROR_SUCCESS);
   KeyLocator *leaf = nullptr;
   ASSERT_EQ(KeyLocator_CreateLeaf(key, &leaf), KEYLOC_SUCCESS);
   // Made before the settings are loaded, so it is locked with the built-in password.
   std::string builtIn = exportText(leaf);

   // The root has to be set before Preference_Init reads the file, and user preferences are
   // switched off so that the user's own settings cannot change the result.
   PreferenceSetRoot(root.c_str());
   Preference_DisableUserPreferences();
   ASSERT_TRUE(Preference_Init());
   KeyLocator *back = nullptr;
   // The site password is now in force, so the earlier text no longer opens.
   EXPECT_EQ(KeyLocator_Import(builtIn.c_str(), &back), KEYLOC_CRYPTO);
   std::string site = exportText(leaf);
   ASSERT_EQ(KeyLocator_Import(site.c_str(), &back), KEYLOC_SUCCESS);
   KeyLocator_Destroy(back);
   // An override wins over the setting: with this value in place, the text made before the
   // settings were loaded imports again.
   KeyLocator_SetExportPassword("{3A2E95D1-6C8B-4F07-9E1D-52C0A7B3E618}");
   ASSERT_EQ(KeyLocator_Import(builtIn.c_str(), &back), KEYLOC_SUCCESS);
   KeyLocator_Destroy(back);

   KeyLocator_Destroy(leaf);
   CryptoKey_Free(key);
   ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

/* A passphrase locator whose text asks for more PBKDF2 rounds than allowed yields no key. */
TEST(KeyLocatorTest, PassphraseRoundCountIsBounded)
{
   // One exported text serves as the template for the rows below; only its round count is changed.
   KeyLocator *phrase = nullptr;
   ASSERT_EQ(KeyLocator_CreateLinkToPassphrase("AES-128", &phrase), KEYLOC_SUCCESS);
   std::string text = exportText(phrase);
   KeyLocator_Destroy(phrase);
   size_t at = text.find("10000");
   ASSERT_NE(at, std::string::npos) << text;
   char pass[] = "correct horse";
   struct {
      const char *rounds;
      KeyLocError expected;
   } const rows[] = {
       {"10000", KEYLOC_SUCCESS},
       {"1000000", KEYLOC_SUCCESS},
       {"1000001", KEYLOC_CRYPTO},
       {"2147483647", KEYLOC_CRYPTO},
   };
   for (const auto &r : rows) {
      std::string changed = text;
      // Replaces the five characters of 10000; the new count may be longer, which moves the rest
      // of the text along.
      changed.replace(at, 5, r.rounds);
      KeyLocator *loc = nullptr;
      // Import accepts even the excessive counts. The limit applies later, when the key is
      // derived.
      ASSERT_EQ(KeyLocator_Import(changed.c_str(), &loc), KEYLOC_SUCCESS) << changed;
      CryptoKey *key = nullptr;
      EXPECT_EQ(KeyLocator_FollowExtract(nullptr, loc, false, answerText, pass, &key), r.expected)
          << r.rounds;
      CryptoKey_Free(key);
      KeyLocator_Destroy(loc);
   }
}

/* The round limit is a setting. */
TEST(KeyLocatorTest, RoundLimitFromTheSettings)
{
   char *wrapped = nullptr;
   size_t wrappedLen = 0;
   const uint8_t data[] = "payload";
   ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, data, sizeof data, &wrapped, &wrappedLen),
             CRYPTO_ERROR_SUCCESS);
   uint8_t *out = nullptr;
   size_t outLen = 0;
   // Unwrapping works before the setting is loaded, so the later failure can be put down to the
   // limit alone.
   ASSERT_EQ(Crypto_PasswordUnwrapData("pw", 2, wrapped, wrappedLen, &out, &outLen),
             CRYPTO_ERROR_SUCCESS);
   Crypto_Free(out, outLen);

   char tmpl[] = "/tmp/vlkrounds-XXXXXX";
   std::string root = mkdtemp(tmpl);
   std::string etc = root + "/etc/velkor";
   ASSERT_EQ(system(("mkdir -p " + etc).c_str()), 0);
   FILE *f = fopen((etc + "/config").c_str(), "w");
   ASSERT_NE(f, nullptr);
   fputs("crypto.pass2key.maxRounds = \"999\"\n", f);
   fclose(f);
   PreferenceSetRoot(root.c_str());
   Preference_DisableUserPreferences();
   ASSERT_TRUE(Preference_Init());
   // The same text and password now fail, because the text's round count is above 999.
   EXPECT_EQ(Crypto_PasswordUnwrapData("pw", 2, wrapped, wrappedLen, &out, &outLen),
             CRYPTO_ERROR_OPERATION_FAILED);
   // out still held the address freed above, so null here shows that the failing call resets it.
   EXPECT_EQ(out, nullptr);
   Crypto_FreeString(wrapped);
   ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

} // namespace
