// Encrypted dictionaries: the file form, an openssl oracle for the encrypted part, unlocking and
// its failures, re-keying, cloning, copying the key state, replacing locators and key-safe copies.

#include "dictionaryInt.h"

#include "../crypto/peer.h"
#include "../file/scratchDir.h"
#include "base64.h"
#include "cryptoText.h"
#include "dictionaryFile.h"
#include "dictionaryWrite.h"
#include "dictll.h"
#include "keySafe.h"
#include "logCapture.h"
#include "msg.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Takes encrypted dictionaries through files, memory buffers and unlocking, and checks entries,
// classes, messages and log lines, once with the openssl command as a second opinion. The fixture
// constructs a scratch directory and a key ring anew for each test. The usual path is to rekey an
// empty dictionary, set plain and secure entries, take the file form, load it into a second
// dictionary and unlock that with a ring. Small wrappers own the dictionaries, rings and message
// lists, so an ASSERT that returns early still releases them.
struct DictFree {
   void operator()(Dictionary *d) const { Dictionary_Free(d); }
};
using Dict = std::unique_ptr<Dictionary, DictFree>;

// Owns a key ring with a single passphrase in it. Copying is deleted because two owners would
// destroy the same ring twice. The constructor checks with EXPECT because the ASSERT macros return
// from the function, which a constructor does not allow.
struct Ring {
   KeySafeUserRing *r = nullptr;
   explicit Ring(const char *passphrase)
   {
      EXPECT_EQ(KeySafeUserRing_Create(&r), KEYSAFE_ERROR_SUCCESS);
      EXPECT_EQ(KeySafeUserRing_AddPassphrase(r, passphrase, "AES-128"), KEYSAFE_ERROR_SUCCESS);
   }
   ~Ring() { KeySafeUserRing_Destroy(r); }
   Ring(const Ring &) = delete;
   Ring &operator=(const Ring &) = delete;
};

// Owns the message list that the load and unlock calls fill through the address of list. The list
// starts as null, which stands for no messages.
struct Msgs {
   MsgList *list = nullptr;
   ~Msgs() { MsgList_Free(list); }
   // The identifiers, oldest first.
   std::string ids() const
   {
      std::string s;
      for (const MsgList *m = list; m != nullptr; m = m->next) {
         // Each identifier goes in front of those already collected, because the list starts with
         // the newest message. A list holding b and then a gives "a b", and an empty list gives
         // "".
         s = std::string(m->id) + (s.empty() ? "" : " ") + s;
      }
      return s;
   }
};

// Binary mode keeps each byte as it is, which the IV, cipher text and MAC checks need. A file that
// cannot be opened reads as "", so the failure shows up in the caller's comparison.
std::string readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

void writeFile(const std::string &path, const std::string &text)
{
   // The temporary stream is flushed and closed at the end of this statement, so an openssl
   // command started next sees the whole file.
   std::ofstream(path, std::ios::binary) << text;
}

// A line feed at the end of the text adds no empty last line, so "a\nb\n" gives two lines, while
// blank lines in between are kept.
std::vector<std::string> splitLines(const std::string &text)
{
   std::vector<std::string> lines;
   std::stringstream ss(text);
   for (std::string line; std::getline(ss, line);) {
      lines.push_back(line);
   }
   return lines;
}

// The names of the file's assignment lines, in order.
std::vector<std::string> names(const std::string &text)
{
   std::vector<std::string> out;
   for (const std::string &line : splitLines(text)) {
      char *l, *n, *v;
      // The three strings belong to the caller and are freed for each line. A line that is no
      // assignment, such as a comment, leaves the name null and is skipped.
      DictLL_UnmarshalLine(line.data(), line.size(), &l, &n, &v);
      if (n != nullptr) {
         out.push_back(n);
      }
      free(l);
      free(n);
      free(v);
   }
   return out;
}

// The value of the file's assignment of name ("" when there is none).
std::string valueIn(const std::string &text, const std::string &name)
{
   for (const std::string &line : splitLines(text)) {
      char *l, *n, *v;
      DictLL_UnmarshalLine(line.data(), line.size(), &l, &n, &v);
      // The value is copied before its buffer is freed. An assignment with an empty value counts
      // as no match, so the search goes on to the later lines.
      std::string value = n != nullptr && name == n ? v : "";
      free(l);
      free(n);
      free(v);
      if (!value.empty()) {
         return value;
      }
   }
   return "";
}

// The file text with name's value replaced.
std::string withValue(const std::string &text, const std::string &name, const std::string &value)
{
   std::string out;
   for (const std::string &line : splitLines(text)) {
      // The name has to start the line and be followed by " = ", so a longer name with the same
      // beginning is left alone. The new value goes between the quotes without escaping, so
      // callers pass text that needs none. The layout is the one the dictionary writer uses, which
      // lets a test compare the result with a written file byte for byte.
      if (line.rfind(name + " = ", 0) == 0) {
         out += name + " = \"" + value + "\"\n";
      } else {
         out += line + "\n";
      }
   }
   return out;
}

std::string fileForm(Dictionary *d)
{
   char *text = nullptr;
   EXPECT_TRUE(Dictionary_WriteToBuffer(d, true, &text, nullptr));
   // The buffer is copied because it belongs to the caller and is freed here. A failed write is
   // recorded by the check above, and a null text becomes "".
   std::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

std::string getString(Dictionary *d, uint32_t classFlag, const char *name)
{
   const char *none = nullptr;
   const char *s = *static_cast<const char *const *>(
       Dictionary_Get(d, &none, DictTypeString | classFlag, name));
   return s != nullptr ? s : "<none>";
}

// True when a logged line contains text.
bool hasLine(const std::vector<std::string> &lines, const std::string &text)
{
   for (const std::string &line : lines) {
      if (line.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

bool sameKey(const CryptoKey *a, const CryptoKey *b)
{
   const uint8_t *pa, *pb;
   size_t la, lb;
   CryptoKey_GetKeyData(a, &pa, &la);
   CryptoKey_GetKeyData(b, &pb, &lb);
   // The lengths are compared first, so memcmp does not run past the end of a shorter key. Equal
   // bytes in two key objects count as the same key.
   return la == lb && memcmp(pa, pb, la) == 0;
}

// The directory and the ring are members, so they outlive the dictionaries, which are locals of
// the test bodies.
class DictionaryCryptoTest : public ::testing::Test {
 protected:
   void TearDown() override { Msg_Reset(false); }

   // A new encrypted dictionary sealed for ring.
   Dict encrypted(KeySafeUserRing *r)
   {
      Dict d(Dictionary_Create());
      // Rekey runs while the dictionary is still empty. With no default class stored, the default
      // becomes secure, so entries that a test adds later with the classless setters end up in the
      // encrypted part.
      EXPECT_TRUE(Dictionary_Rekey(d.get(), r));
      Dictionary_SetEncoding(d.get(), 0);
      return d;
   }

   // Returns the full path inside the scratch directory. Saving again under the same name replaces
   // the earlier file.
   std::string save(Dictionary *d, const std::string &name)
   {
      std::string path = dir / name;
      EXPECT_TRUE(Dictionary_Write(d, path.c_str()));
      return path;
   }

   // A fresh dictionary loaded from path and unlocked with ring (null: only loaded).
   Dict open(const std::string &path, const KeySafeUserRing *r, bool expectUnlock, Msgs *msgs)
   {
      Dict d(Dictionary_Create());
      EXPECT_TRUE(Dictionary_LoadEx(d.get(), path.c_str(), &msgs->list)) << msgs->ids();
      if (r != nullptr) {
         // expectUnlock matters only when a ring is given. Messages from loading and unlocking go
         // to the caller's list, so a test can check the exact reason for a refusal.
         EXPECT_EQ(Dictionary_Unlock(d.get(), r, nullptr, &msgs->list), expectUnlock)
             << msgs->ids();
      }
      return d;
   }

   // A locked dictionary made from text.
   Dict loadText(const std::string &text)
   {
      Dict d(Dictionary_Create());
      // Messages from loading stay in this local list, so a test that compares the identifiers of
      // a later unlock starts from an empty list.
      Msgs msgs;
      EXPECT_TRUE(Dictionary_LoadFromBufferEx(d.get(), text.c_str(), false, &msgs.list))
          << msgs.ids();
      return d;
   }

   // The file form of an encrypted dictionary whose encrypted part is exactly secureText.
   std::string fileWithSecureText(const std::string &plainLines, const std::string &secureText)
   {
      Dict d = encrypted(ring.r);
      DynBuf out;
      DynBuf_Init(&out);
      // Encrypts the given text directly instead of writing a dictionary's entries, so a test can
      // plant lines that the setters would not produce, such as a conflicting name. The output
      // holds both the key safe line and the data line, sealed for the fixture's ring, so that
      // ring can unlock the file.
      EXPECT_TRUE(DictionaryEncryptData(d.get(), secureText.data(), secureText.size(), &out));
      std::string text = ".encoding = \"UTF-8\"\n" + plainLines + std::string(out.data, out.size);
      DynBuf_Destroy(&out);
      return text;
   }

   ScratchDir dir;
   Ring ring{"correct horse battery"};
};

TEST_F(DictionaryCryptoTest, SecureEntriesLeaveTheFileOnlyEncryptedAndComeBackAfterUnlock)
{
   Dict d = encrypted(ring.r);
   Dict_SetStringPlain(d.get(), "visible", "ui.title");
   Dict_SetBoolPlain(d.get(), true, "ui.flag");
   Dict_SetString(d.get(), "hunter2", "user.password");
   Dict_SetLongSecure(d.get(), 42, "secret.count");
   std::string path = save(d.get(), "enc.cfg");
   // Mode 600 means that only the owner can read or write the saved file.
   EXPECT_EQ(peerOutputTrimmed("stat -c %a " + shellQuote(path)), "600");

   std::string text = readFile(path);
   // The two secure entries do not show up as names. Their place is taken by the two encryption
   // lines, which follow the plain entries.
   EXPECT_EQ(names(text), (std::vector<std::string>{".encoding", "ui.title", "ui.flag",
                                                    "encryption.keySafe", "encryption.data"}));
   EXPECT_NE(text.find("ui.title = \"visible\"\n"), std::string::npos);
   // The names of secure entries have to stay out of the file as well as their values.
   for (const char *secret : {"hunter2", "user.password", "secret.count"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
   }

   Msgs msgs;
   // With a null ring the dictionary is only loaded, so the expectUnlock argument has no effect
   // here.
   Dict locked = open(path, nullptr, true, &msgs);
   EXPECT_TRUE(Dictionary_IsEncrypted(locked.get()));
   EXPECT_EQ(Dictionary_GetKeySafe(locked.get()), nullptr);
   EXPECT_EQ(getString(locked.get(), DictFlagPlain, "ui.title"), "visible");
   // Before the unlock a secure entry looks just like one that was never set. Only
   // Dictionary_IsEncrypted tells that something may be hidden.
   EXPECT_FALSE(Dictionary_IsDefined(locked.get(), "user.password"));

   ASSERT_TRUE(Dictionary_Unlock(locked.get(), ring.r, nullptr, &msgs.list)) << msgs.ids();
   Dictionary *u = locked.get();
   EXPECT_TRUE(Dictionary_IsEncrypted(u));
   EXPECT_NE(Dictionary_GetKeySafe(u), nullptr);
   // Unlocking takes both encryption lines out of the entries. They are made afresh at the next
   // write.
   EXPECT_FALSE(Dictionary_IsDefined(u, "encryption.keySafe"));
   EXPECT_FALSE(Dictionary_IsDefined(u, "encryption.data"));
   EXPECT_EQ(getString(u, 0, "user.password"), "hunter2");
   EXPECT_EQ(Dict_GetLongSecure(u, 0, "secret.count"), 42);
   EXPECT_EQ(getString(u, DictFlagPlain, "ui.title"), "visible");
   EXPECT_TRUE(Dict_GetBoolPlain(u, false, "ui.flag"));
   // The default class is secure: a plain entry is not seen by a classless read.
   EXPECT_EQ(getString(u, 0, "ui.title"), "<none>");
   // Unlocking adds and removes entries, yet it does not count as a change that has to be saved.
   EXPECT_FALSE(Dictionary_NeedSave(u));

   // Written again and reopened once more, with the plain part unchanged.
   Dict_SetStringSecure(u, "more", "secret.extra");
   std::string again = save(u, "enc.cfg");
   std::string text2 = readFile(again);
   // Only the text before the encryption lines is compared, since the encrypted part now holds one
   // more entry.
   EXPECT_EQ(text2.substr(0, text2.find("encryption.keySafe")),
             text.substr(0, text.find("encryption.keySafe")));
   Dict reopened = open(again, ring.r, true, &msgs);
   EXPECT_EQ(getString(reopened.get(), 0, "user.password"), "hunter2");
   EXPECT_EQ(getString(reopened.get(), 0, "secret.extra"), "more");
}

TEST_F(DictionaryCryptoTest, EncryptedPartDecryptsWithOpensslToTheSecureLines)
{
   Dict d = encrypted(ring.r);
   Dict_SetStringPlain(d.get(), "p", "plain.one");
   Dict_SetString(d.get(), "s3cr\"t|value", "user.password");
   Dict_SetLongSecure(d.get(), 7, "secret.count");
   std::string text = fileForm(d.get());
   // The encrypted text uses the file's own line format, with entries in the order they were set
   // and the plain entry left out. A quote is written as |22 and a bar as |7C, their hexadecimal
   // codes, so s3cr"t|value becomes s3cr|22t|7Cvalue.
   std::string wanted = "user.password = \"s3cr|22t|7Cvalue\"\nsecret.count = \"7\"\n";

   const uint8_t *key;
   size_t keyLen;
   CryptoKey_GetKeyData(d->key, &key, &keyLen);
   // The openssl command below names aes-128-cbc, which needs a key of 16 bytes.
   ASSERT_EQ(keyLen, 16u);
   writeFile(dir / "data.b64", valueIn(text, "encryption.data"));
   // The value is a single line without a line feed, which openssl base64 decodes only with -A.
   ASSERT_EQ(system(("openssl base64 -d -A -in " + shellQuote(dir / "data.b64") + " -out " +
                     shellQuote(dir / "data.bin"))
                        .c_str()),
             0);
   std::string bin = readFile(dir / "data.bin");
   constexpr size_t kBlockBytes = 16;
   constexpr size_t kMacBytes = 20;
   // The decoded data is the IV, then the cipher text, then the MAC, so the least possible size is
   // 16 + 16 + 20 = 52 bytes. Here the wanted text has 54 bytes, which padding brings to 64, for a
   // total of 16 + 64 + 20 = 100.
   ASSERT_GE(bin.size(), 2 * kBlockBytes + kMacBytes);
   ASSERT_EQ((bin.size() - kMacBytes) % kBlockBytes, 0u);
   std::string iv = bin.substr(0, kBlockBytes);
   std::string cipherText = bin.substr(kBlockBytes, bin.size() - kBlockBytes - kMacBytes);
   std::string mac = bin.substr(bin.size() - kMacBytes);
   writeFile(dir / "ct.bin", cipherText);

   // The echo runs only when openssl succeeds, so "ok" stands for a zero exit status. The
   // decrypted text goes to a file because trimming the command's output would lose the last line
   // feed.
   std::string plain = peerOutputTrimmed(
       "openssl enc -d -aes-128-cbc -K " + peer::hex(key, keyLen) + " -iv " +
       peer::hex(reinterpret_cast<const uint8_t *>(iv.data()), iv.size()) + " -in " +
       shellQuote(dir / "ct.bin") + " -out " + shellQuote(dir / "plain.txt") + " && echo ok");
   ASSERT_EQ(plain, "ok");
   EXPECT_EQ(readFile(dir / "plain.txt"), wanted);
   // The MAC is computed over the decrypted text rather than the cipher text, and with the same
   // key as the encryption. With -r the digest comes first on the line, so its first 2 * 20 = 40
   // hexadecimal digits are the whole HMAC.
   std::string hmac =
       peerOutputTrimmed("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + peer::hex(key, keyLen) +
                         " -r " + shellQuote(dir / "plain.txt"));
   EXPECT_EQ(hmac.substr(0, 2 * kMacBytes),
             peer::hex(reinterpret_cast<const uint8_t *>(mac.data()), mac.size()));
}

TEST_F(DictionaryCryptoTest, PlainDefaultClassKeepsNewEntriesReadable)
{
   Dict d(Dictionary_Create());
   Dictionary_SetEncoding(d.get(), 0);
   // This has to be stored before Rekey, which reads it to choose the default class. With "plain",
   // entries set without a class stay readable in the file.
   Dict_SetStringSecure(d.get(), "plain", "encryption.unspecified.default");
   ASSERT_TRUE(Dictionary_Rekey(d.get(), ring.r));
   EXPECT_FALSE(d->defaultSecure);

   // Pairs a setter with the getter of the same type. Both take the dictionary as an argument
   // because set runs on the original and check on the copy read back from the file.
   struct SecureCase {
      const char *name;
      std::function<void(Dictionary *)> set;
      std::function<bool(Dictionary *)> check;
   };
   // Some values are chosen for the conversion: "0x10" is stored as text and read back as the
   // number 16, and 1 << 40 does not fit into 32 bits. 2.5 has an exact binary form, so comparing
   // it with == is sound.
   const std::vector<SecureCase> cases = {
       {"s.string", [](Dictionary *x) { Dict_SetStringSecure(x, "word", "s.string"); },
        [](Dictionary *x) { return getString(x, DictFlagSecure, "s.string") == "word"; }},
       {"s.any", [](Dictionary *x) { Dict_SetAnySecure(x, "0x10", "s.any"); },
        [](Dictionary *x) { return Dict_GetLongSecure(x, 0, "s.any") == 16; }},
       {"s.bool", [](Dictionary *x) { Dict_SetBoolSecure(x, true, "s.bool"); },
        [](Dictionary *x) { return Dict_GetBoolSecure(x, false, "s.bool"); }},
       {"s.long", [](Dictionary *x) { Dict_SetLongSecure(x, -5, "s.long"); },
        [](Dictionary *x) { return Dict_GetLongSecure(x, 0, "s.long") == -5; }},
       {"s.double", [](Dictionary *x) { Dict_SetDoubleSecure(x, 2.5, "s.double"); },
        [](Dictionary *x) { return Dict_GetDoubleSecure(x, 0, "s.double") == 2.5; }},
       {"s.int64", [](Dictionary *x) { Dict_SetInt64Secure(x, 1LL << 40, "s.int64"); },
        [](Dictionary *x) { return Dict_GetInt64Secure(x, 0, "s.int64") == 1LL << 40; }},
   };
   Dict_SetString(d.get(), "open", "n.string");
   Dict_SetLong(d.get(), 3, "n.long");
   for (const SecureCase &c : cases) {
      c.set(d.get());
   }
   std::string path = save(d.get(), "plain-default.cfg");
   std::string text = readFile(path);
   // The setting encryption.unspecified.default is missing from this list because it is a secure
   // entry itself and sits in the encrypted part.
   EXPECT_EQ(names(text), (std::vector<std::string>{".encoding", "n.string", "n.long",
                                                    "encryption.keySafe", "encryption.data"}));
   Msgs msgs;
   Dict u = open(path, ring.r, true, &msgs);
   // The default class can only be known after decryption, since the setting was read from the
   // encrypted part.
   EXPECT_FALSE(u->defaultSecure);
   EXPECT_EQ(getString(u.get(), 0, "n.string"), "open");
   EXPECT_EQ(Dict_GetLong(u.get(), 0, "n.long"), 3);
   EXPECT_EQ(getString(u.get(), DictFlagSecure, "encryption.unspecified.default"), "plain");
   for (const SecureCase &c : cases) {
      EXPECT_TRUE(c.check(u.get())) << c.name;
      // The secure mark has to survive the round trip although the default class is plain.
      // Otherwise the next save would write these entries in the clear.
      EXPECT_TRUE(DictionaryFindEntry(u.get(), c.name)->secure) << c.name;
   }
}

TEST_F(DictionaryCryptoTest, WithoutSecureEntriesTheDataEncryptsOneLineFeed)
{
   Dict d = encrypted(ring.r);
   Dict_SetStringPlain(d.get(), "only", "plain.only");
   std::string text = fileForm(d.get());
   EXPECT_EQ(names(text), (std::vector<std::string>{".encoding", "plain.only", "encryption.keySafe",
                                                    "encryption.data"}));
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Base64_EasyDecode(valueIn(text, "encryption.data").c_str(), &bytes, &length));
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   // Decrypts with the key of the original dictionary, which does not depend on the unlock code
   // that is tested further down.
   ASSERT_EQ(CryptoKey_DecryptWithMAC(d->key, CryptoKeyedHash_HMAC_SHA1(), bytes, length, &plain,
                                      &plainLength),
             CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength), "\n");
   Crypto_Free(plain, plainLength);
   Crypto_Free(bytes, length);

   Dict u = loadText(text);
   Msgs msgs;
   EXPECT_TRUE(Dictionary_Unlock(u.get(), ring.r, nullptr, &msgs.list));
   // Only plain.only counts: the decrypted line feed adds no entry, the encryption lines are gone
   // and .encoding is not counted.
   EXPECT_EQ(Dictionary_NumberOfEntries(u.get()), 1);
}

TEST_F(DictionaryCryptoTest, RingWithoutTheKeyLeavesTheDictionaryLocked)
{
   Dict d = encrypted(ring.r);
   Dict_SetString(d.get(), "v", "secret.v");
   std::string path = save(d.get(), "k.cfg");
   // The passphrase differs from the fixture's, so this ring holds nothing that opens the key
   // safe.
   Ring other("some other passphrase");
   Msgs msgs;
   Dict u = open(path, other.r, false, &msgs);
   EXPECT_EQ(msgs.ids(), "msg.dictionary.unlock.noKey");
   EXPECT_TRUE(Dictionary_IsEncrypted(u.get()));
   EXPECT_TRUE(Dictionary_IsDefined(u.get(), "encryption.keySafe"));
   EXPECT_TRUE(Dictionary_IsDefined(u.get(), "encryption.data"));
   EXPECT_EQ(Dictionary_GetKeySafe(u.get()), nullptr);
   // Without a write hook nothing is encrypted on writing, and a locked dictionary writes back the
   // encryption lines it was loaded with.
   EXPECT_EQ(u->writeHook, nullptr);
   // Still locked, so the right ring opens it afterwards.
   Msgs again;
   // A second list is used because the first one already holds the refusal.
   EXPECT_TRUE(Dictionary_Unlock(u.get(), ring.r, nullptr, &again.list)) << again.ids();
   EXPECT_EQ(getString(u.get(), 0, "secret.v"), "v");
}

// Each corruption of the file's encryption lines fails the unlock and keeps the file's state.
TEST_F(DictionaryCryptoTest, CorruptEncryptionLinesFailAndStayLocked)
{
   Dict d = encrypted(ring.r);
   Dict_SetString(d.get(), "value", "secret.name");
   Dict_SetStringPlain(d.get(), "p", "plain.name");
   std::string text = fileForm(d.get());
   std::string data = valueIn(text, "encryption.data");
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Base64_EasyDecode(data.c_str(), &bytes, &length));
   // Each case changes its own copy of these bytes, so one corruption does not carry over into the
   // next.
   std::vector<uint8_t> original(bytes, bytes + length);
   Crypto_Free(bytes, length);
   // Flips the lowest bit of one byte and encodes the result again, so the Base64 stays valid and
   // the error can only be found while decrypting. The secure line has 22 bytes, padded to 32, so
   // the data has 16 + 32 + 20 = 68 bytes: offset 0 is in the IV, 20 in the cipher text and 67 in
   // the MAC.
   auto flipped = [&](size_t at) {
      std::vector<uint8_t> b = original;
      b[at] ^= 0x01;
      char *encoded = nullptr;
      EXPECT_TRUE(Base64_EasyEncode(b.data(), b.size(), &encoded));
      std::string s = encoded;
      free(encoded);
      return withValue(text, "encryption.data", s);
   };
   struct Case {
      const char *what;
      std::string file;
      const char *id;
   };
   // In CBC a flipped IV bit changes only the same bit of the first plain block and leaves the
   // padding in the second block intact, so it takes the MAC to notice it. "AAAA*AAA" has a
   // character outside the Base64 alphabet. "AAAA" is valid Base64 but decodes to 3 bytes, too few
   // even for the MAC.
   const std::vector<Case> cases = {
       {"IV byte", flipped(0), "msg.dictionary.unlock.decryptFail"},
       {"cipher text byte", flipped(20), "msg.dictionary.unlock.decryptFail"},
       {"MAC byte", flipped(original.size() - 1), "msg.dictionary.unlock.decryptFail"},
       {"bad Base64", withValue(text, "encryption.data", "AAAA*AAA"),
        "msg.dictionary.unlock.base64Fail"},
       {"short data", withValue(text, "encryption.data", "AAAA"),
        "msg.dictionary.unlock.decryptFail"},
       {"bad key safe", withValue(text, "encryption.keySafe", "velkor:key/nonsense"),
        "msg.dictionary.unlock.keySafe"},
   };
   for (const Case &c : cases) {
      Dict u = loadText(c.file);
      Msgs msgs;
      EXPECT_FALSE(Dictionary_Unlock(u.get(), ring.r, nullptr, &msgs.list)) << c.what;
      // The whole list is compared, so a second message beside the expected one would fail the
      // case as well.
      EXPECT_EQ(msgs.ids(), c.id) << c.what;
      EXPECT_TRUE(Dictionary_IsDefined(u.get(), "encryption.keySafe")) << c.what;
      EXPECT_TRUE(Dictionary_IsDefined(u.get(), "encryption.data")) << c.what;
      EXPECT_EQ(Dictionary_GetKeySafe(u.get()), nullptr) << c.what;
      EXPECT_FALSE(Dictionary_IsDefined(u.get(), "secret.name")) << c.what;
      // Written back locked, the file keeps its encryption lines as they were.
      EXPECT_EQ(fileForm(u.get()), c.file) << c.what;
   }
}

TEST_F(DictionaryCryptoTest, KeySafeWithoutDataMakesThePlainDictionary)
{
   Dict d = encrypted(ring.r);
   std::string text = fileForm(d.get());
   std::string noData;
   for (const std::string &line : splitLines(text)) {
      // Drops the data line and keeps the key safe line, which leaves a file that names a key but
      // has nothing to decrypt.
      if (line.rfind("encryption.data", 0) != 0) {
         noData += line + "\n";
      }
   }
   Dict_SetStringPlain(d.get(), "x", "plain.x");
   Dict u = loadText(noData + "plain.x = \"x\"\n");
   Msgs msgs;
   // The unlock succeeds and the key safe line is removed, after which the dictionary is an
   // ordinary plain one.
   EXPECT_TRUE(Dictionary_Unlock(u.get(), ring.r, nullptr, &msgs.list));
   EXPECT_FALSE(Dictionary_IsEncrypted(u.get()));
   EXPECT_EQ(Dictionary_GetKeySafe(u.get()), nullptr);
   EXPECT_FALSE(Dictionary_IsDefined(u.get(), "encryption.keySafe"));
   // This classless read finds a plain entry because the default class is plain once the
   // dictionary is not encrypted.
   EXPECT_EQ(getString(u.get(), 0, "plain.x"), "x");
}

TEST_F(DictionaryCryptoTest, DecryptedLinesThatCannotBeTaken)
{
   // The flags unlocks and staysUnlocked are separate because a failed unlock can end in two ways.
   // The dictionary either keeps its key and the lines it could take, or goes back to the locked
   // state.
   struct Case {
      const char *what;
      std::string plainLines;
      std::string secureText;
      bool unlocks;
      const char *ids;
      bool staysUnlocked; // key safe kept, written encrypted
   };
   // In the first two cases a single line is refused: Unlock returns false, yet "first" and the
   // key safe stay. A bad default class undoes everything, including the "first" that was read
   // before it, and adds no message. The last case mixes in a metavariable, a comment and a blank
   // line, none of which stops the unlock.
   const std::vector<Case> cases = {
       {"conflict with a plain line", "shared = \"plain\"\n",
        "first = \"1\"\nshared = \"secret\"\nlast = \"2\"\n", false,
        "msg.dictionary.conflicted.encryption", true},
       {"name not ASCII", "", "first = \"1\"\nn\xc3\xa4me = \"x\"\n", false,
        "msg.dictionary.nameNotASCII", true},
       {"bad default class", "", "first = \"1\"\nencryption.unspecified.default = \"maybe\"\n",
        false, "", false},
       {"metavariable ignored", "", "first = \"1\"\n.odd = \"x\"\n# note\n\nlast = \"2\"\n", true,
        "", true},
   };
   for (const Case &c : cases) {
      std::string file = fileWithSecureText(c.plainLines, c.secureText);
      Dict u = loadText(file);
      Msgs msgs;
      EXPECT_EQ(Dictionary_Unlock(u.get(), ring.r, nullptr, &msgs.list), c.unlocks) << c.what;
      EXPECT_EQ(msgs.ids(), c.ids) << c.what;
      EXPECT_TRUE(Dictionary_IsEncrypted(u.get())) << c.what;
      if (c.staysUnlocked) {
         EXPECT_NE(Dictionary_GetKeySafe(u.get()), nullptr) << c.what;
         EXPECT_NE(u->writeHook, nullptr) << c.what;
         // The decrypted entry has to be marked secure even after a failed unlock, or the next
         // write would put it in the clear.
         EXPECT_TRUE(DictionaryFindEntry(u.get(), "first")->secure) << c.what;
         EXPECT_EQ(names(fileForm(u.get())).back(), "encryption.data") << c.what;
      } else {
         // Back to the locked state the file describes.
         EXPECT_EQ(Dictionary_GetKeySafe(u.get()), nullptr) << c.what;
         EXPECT_FALSE(Dictionary_IsDefined(u.get(), "first")) << c.what;
         EXPECT_EQ(fileForm(u.get()), file) << c.what;
      }
   }
   Dict u = loadText(fileWithSecureText("", "first = \"1\"\n.odd = \"x\"\nlast = \"2\"\n"));
   Msgs msgs;
   ASSERT_TRUE(Dictionary_Unlock(u.get(), ring.r, nullptr, &msgs.list));
   // Only "first" and "last" are counted, because .odd is passed over without becoming an entry.
   EXPECT_EQ(Dictionary_NumberOfEntries(u.get()), 2);
   EXPECT_FALSE(Dictionary_IsDefined(u.get(), ".odd"));
}

TEST_F(DictionaryCryptoTest, IsEncryptedThroughTheStates)
{
   Dict d(Dictionary_Create());
   Dictionary_SetEncoding(d.get(), 0);
   Dict_SetString(d.get(), "v", "secret.v");
   EXPECT_FALSE(Dictionary_IsEncrypted(d.get()));
   ASSERT_TRUE(Dictionary_Rekey(d.get(), ring.r));
   // The entry was set without a class before there was any encryption. Rekey gives it the new
   // default class, so it moves into the encrypted part at the next write.
   EXPECT_TRUE(DictionaryFindEntry(d.get(), "secret.v")->secure);
   EXPECT_TRUE(Dictionary_IsEncrypted(d.get()));
   std::string path = save(d.get(), "states.cfg");
   Msgs msgs;
   Dict locked = open(path, nullptr, true, &msgs);
   EXPECT_TRUE(Dictionary_IsEncrypted(locked.get()));
   ASSERT_TRUE(Dictionary_Unlock(locked.get(), ring.r, nullptr, &msgs.list));
   EXPECT_TRUE(Dictionary_IsEncrypted(locked.get()));
   // A null ring takes the encryption away. The dictionary was unlocked before, so its secret is
   // still there and is written as an ordinary line from now on.
   ASSERT_TRUE(Dictionary_Rekey(locked.get(), nullptr));
   EXPECT_FALSE(Dictionary_IsEncrypted(locked.get()));
   // The file on disk is still the encrypted one, so the dictionary has to report that it needs
   // saving.
   EXPECT_TRUE(Dictionary_NeedSave(locked.get()));
   EXPECT_EQ(getString(locked.get(), 0, "secret.v"), "v");
   EXPECT_EQ(fileForm(locked.get()), ".encoding = \"UTF-8\"\nsecret.v = \"v\"\n");
   // Dictionary_Clear takes the state with the entries.
   ASSERT_TRUE(Dictionary_Rekey(d.get(), ring.r));
   Dictionary_Clear(d.get());
   EXPECT_FALSE(Dictionary_IsEncrypted(d.get()));
   EXPECT_EQ(Dictionary_GetKeySafe(d.get()), nullptr);
}

TEST_F(DictionaryCryptoTest, RekeyRefusesABadDefaultClass)
{
   Dict d(Dictionary_Create());
   Dict_SetStringSecure(d.get(), "sometimes", "encryption.unspecified.default");
   EXPECT_FALSE(Dictionary_Rekey(d.get(), ring.r));
   // The same value does not stop Rekey with a null ring, which sets up no encryption.
   EXPECT_TRUE(Dictionary_Rekey(d.get(), nullptr));
   EXPECT_FALSE(Dictionary_IsEncrypted(d.get()));
}

TEST_F(DictionaryCryptoTest, RekeyOfALockedDictionaryDropsTheEncryptedEntries)
{
   Dict d = encrypted(ring.r);
   Dict_SetString(d.get(), "lost", "secret.lost");
   Dict_SetStringPlain(d.get(), "kept", "plain.kept");
   // The copy is loaded and left locked, so it knows the encrypted part only as text.
   Dict locked = loadText(fileForm(d.get()));

   CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file");
   ASSERT_TRUE(Log_AddOutput(&out->header));
   Ring next("the next passphrase");
   // Rekey succeeds, but secret.lost was not decrypted beforehand and so cannot be sealed for the
   // new ring. It is dropped, and the warning in the log is the only sign of it.
   EXPECT_TRUE(Dictionary_Rekey(locked.get(), next.r));
   // The texts are copied before Log_Exit and the output is not touched afterwards, since it was
   // handed over to the log.
   std::vector<std::string> logged = out->texts();
   Log_Exit();
   EXPECT_TRUE(hasLine(logged, "Dictionary_Rekey: called on a locked, encrypted dictionary."));

   EXPECT_FALSE(Dictionary_IsDefined(locked.get(), "encryption.keySafe"));
   EXPECT_FALSE(Dictionary_IsDefined(locked.get(), "encryption.data"));
   EXPECT_TRUE(Dictionary_IsEncrypted(locked.get()));
   EXPECT_EQ(getString(locked.get(), 0, "plain.kept"), "kept");
   std::string path = save(locked.get(), "rekeyed.cfg");
   Msgs msgs;
   Dict u = open(path, next.r, true, &msgs);
   EXPECT_EQ(getString(u.get(), 0, "plain.kept"), "kept");
   EXPECT_FALSE(Dictionary_IsDefined(u.get(), "secret.lost"));
   Msgs refused;
   // The returned dictionary is dropped at once. Only the message counts, which shows that the old
   // ring does not open the new file.
   open(path, ring.r, false, &refused);
   EXPECT_EQ(refused.ids(), "msg.dictionary.unlock.noKey");
}

TEST_F(DictionaryCryptoTest, CloneKeepsEntriesClassesAndEncryption)
{
   std::string path = dir / "src.cfg";
   {
      Dict d = encrypted(ring.r);
      Dict_SetStringPlain(d.get(), "p1", "plain.one");
      Dict_SetString(d.get(), "s1", "secret.one");
      // Set after secret.one exists, so that entry keeps its secure class. The setting takes
      // effect when the file is loaded and unlocked again.
      Dict_SetStringSecure(d.get(), "plain", "encryption.unspecified.default");
      save(d.get(), "src.cfg");
   }
   // Puts in a line that is no entry, which is how the clones made with and without lines are told
   // apart below.
   writeFile(path, "# kept comment\n" + readFile(path));
   Msgs msgs;
   Dict src = open(path, ring.r, true, &msgs);
   // The default class was stored as "plain" after the entries were made.
   EXPECT_FALSE(src->defaultSecure);
   // These two changes are made after loading, so a clone that took its values from the file's
   // lines would be found out.
   Dict_SetStringPlain(src.get(), "p1-changed", "plain.one");
   Dict_SetStringSecure(src.get(), "s2", "secret.two");
   const char *dflt = "recorded";
   // Reads a missing name with a default. The clone must not turn that default into a defined
   // entry.
   Dictionary_Get(src.get(), &dflt, DictTypeString, "only.a.default");

   for (bool withLines : {false, true}) {
      SCOPED_TRACE(withLines ? "with lines" : "without lines");
      Dict c(Dictionary_Clone(src.get(), withLines));
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(Dictionary_IsEncrypted(c.get()));
      ASSERT_NE(Dictionary_GetKeySafe(c.get()), nullptr);
      // The addresses differ while the key bytes are equal: the clone has a key safe of its own
      // that opens with the same ring.
      EXPECT_NE(Dictionary_GetKeySafe(c.get()), Dictionary_GetKeySafe(src.get()));
      EXPECT_TRUE(sameKey(c->key, src->key));
      EXPECT_FALSE(c->defaultSecure);
      EXPECT_FALSE(Dictionary_IsDefined(c.get(), "only.a.default"));
      for (const char *name :
           {"plain.one", "secret.one", "secret.two", "encryption.unspecified.default"}) {
         ASSERT_NE(DictionaryFindEntry(c.get(), name), nullptr) << name;
         // Comparing with the source covers both classes, since plain.one is plain and the other
         // three are secure.
         EXPECT_EQ(DictionaryFindEntry(c.get(), name)->secure,
                   DictionaryFindEntry(src.get(), name)->secure)
             << name;
      }
      EXPECT_EQ(getString(c.get(), DictFlagPlain, "plain.one"), "p1-changed");
      EXPECT_EQ(getString(c.get(), DictFlagSecure, "secret.two"), "s2");
      std::string text = fileForm(c.get());
      // The comment shows up exactly when the clone was asked to keep the lines. The entries and
      // the encryption must be right either way.
      EXPECT_EQ(text.find("# kept comment") != std::string::npos, withLines);
      EXPECT_EQ(text.find("secret.one"), std::string::npos);
      EXPECT_EQ(text.find("\"s1\""), std::string::npos);
      std::string clonePath = dir / (withLines ? "lines.cfg" : "nolines.cfg");
      writeFile(clonePath, text);
      Dict back = open(clonePath, ring.r, true, &msgs);
      EXPECT_EQ(getString(back.get(), DictFlagSecure, "secret.one"), "s1");
      EXPECT_EQ(getString(back.get(), DictFlagPlain, "plain.one"), "p1-changed");
   }

   // A locked dictionary clones locked, and the clone unlocks.
   Dict locked = open(path, nullptr, true, &msgs);
   Dict c(Dictionary_Clone(locked.get(), true));
   EXPECT_TRUE(Dictionary_IsEncrypted(c.get()));
   EXPECT_EQ(Dictionary_GetKeySafe(c.get()), nullptr);
   // The locked clone carries the encryption lines along as they are, so the ring can open it
   // without the source.
   ASSERT_TRUE(Dictionary_Unlock(c.get(), ring.r, nullptr, &msgs.list)) << msgs.ids();
   EXPECT_EQ(getString(c.get(), DictFlagSecure, "secret.one"), "s1");
}

TEST_F(DictionaryCryptoTest, CloneOfAPlainCaseSensitiveDictionaryKeepsEveryName)
{
   Dict d(Dictionary_CreateEx(16, true));
   Dict_SetLong(d.get(), 1, "Name");
   // The two names differ only in case. A clone that did not keep the case-sensitive setting would
   // merge them and end up with 2 entries instead of 3.
   Dict_SetLong(d.get(), 2, "nAME");
   Dict_SetStringSecure(d.get(), "s", "secure.but.plain");
   for (bool withLines : {false, true}) {
      Dict c(Dictionary_Clone(d.get(), withLines));
      ASSERT_NE(c, nullptr);
      EXPECT_FALSE(Dictionary_IsEncrypted(c.get()));
      EXPECT_EQ(Dictionary_NumberOfEntries(c.get()), 3);
      EXPECT_EQ(Dict_GetLong(c.get(), 0, "Name"), 1);
      EXPECT_EQ(Dict_GetLong(c.get(), 0, "nAME"), 2);
      // The class belongs to the entry, so the mark is copied even though nothing is encrypted
      // here.
      EXPECT_TRUE(DictionaryFindEntry(c.get(), "secure.but.plain")->secure);
   }
}

TEST_F(DictionaryCryptoTest, CopyCryptoStateGivesTheSameKeyAndClasses)
{
   Dict src = encrypted(ring.r);
   Dict dst(Dictionary_Create());
   Dictionary_SetEncoding(dst.get(), 0);
   Dict_SetString(dst.get(), "a", "was.plain");
   // Copies the key state and not the entries. The destination keeps was.plain, which takes the
   // secure default class that comes with the new state.
   ASSERT_TRUE(Dictionary_CopyCryptoState(dst.get(), src.get()));
   EXPECT_TRUE(Dictionary_IsEncrypted(dst.get()));
   // Each dictionary has a key safe of its own, although the key bytes are the same.
   EXPECT_NE(Dictionary_GetKeySafe(dst.get()), Dictionary_GetKeySafe(src.get()));
   EXPECT_TRUE(sameKey(dst->key, src->key));
   EXPECT_TRUE(DictionaryFindEntry(dst.get(), "was.plain")->secure);
   std::string path = save(dst.get(), "copied.cfg");
   EXPECT_EQ(readFile(path).find("was.plain"), std::string::npos);
   Msgs msgs;
   Dict u = open(path, ring.r, true, &msgs);
   EXPECT_EQ(getString(u.get(), 0, "was.plain"), "a");

   // From a plain dictionary the destination becomes plain.
   Dict plain(Dictionary_Create());
   // The source has no key, so the destination loses its encryption and its entry turns plain
   // again.
   ASSERT_TRUE(Dictionary_CopyCryptoState(dst.get(), plain.get()));
   EXPECT_FALSE(Dictionary_IsEncrypted(dst.get()));
   EXPECT_FALSE(DictionaryFindEntry(dst.get(), "was.plain")->secure);
}

TEST_F(DictionaryCryptoTest, ReplaceLocator)
{
   CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file");
   ASSERT_TRUE(Log_AddOutput(&out->header));
   Ring next("replacement passphrase");

   Dict plain(Dictionary_Create());
   // The first of three refusals: a plain dictionary, a locator type that the key safe does not
   // have, and a dictionary that is still locked. The log lines for them are checked together
   // further down.
   EXPECT_FALSE(Dictionary_ReplaceLocator(plain.get(), KEYLOCATOR_TYPE_PHRASE, next.r));

   Dict d = encrypted(ring.r);
   Dict_SetString(d.get(), "v", "secret.v");
   KeySafe *before = Dictionary_GetKeySafe(d.get());
   EXPECT_FALSE(Dictionary_ReplaceLocator(d.get(), KEYLOCATOR_TYPE_LDAP, next.r));
   // The address is unchanged, so a refused replacement leaves the key safe in place.
   EXPECT_EQ(Dictionary_GetKeySafe(d.get()), before);

   Dict locked = loadText(fileForm(d.get()));
   EXPECT_FALSE(Dictionary_ReplaceLocator(locked.get(), KEYLOCATOR_TYPE_PHRASE, next.r));

   std::vector<std::string> logged = out->texts();
   Log_Exit();
   EXPECT_TRUE(hasLine(logged, "The dictionary is not encrypted."));
   EXPECT_TRUE(hasLine(logged, "The specified locator was not found."));
   EXPECT_TRUE(hasLine(logged, "Failed to add a locator to the dictionary."));

   std::string path = dir / "replaced.cfg";
   // The first write leaves nothing unsaved, so the NeedSave check below can only be met by the
   // replacement itself.
   ASSERT_TRUE(Dictionary_Write(d.get(), path.c_str()));
   ASSERT_TRUE(Dictionary_ReplaceLocator(d.get(), KEYLOCATOR_TYPE_PHRASE, next.r));
   EXPECT_TRUE(Dictionary_NeedSave(d.get()));
   ASSERT_TRUE(Dictionary_Write(d.get(), path.c_str()));
   Msgs msgs;
   // The new passphrase opens the same secret, and the old one is refused below because its
   // locator was replaced and not kept beside the new one.
   Dict u = open(path, next.r, true, &msgs);
   EXPECT_EQ(getString(u.get(), 0, "secret.v"), "v");
   Msgs refused;
   open(path, ring.r, false, &refused);
   EXPECT_EQ(refused.ids(), "msg.dictionary.unlock.noKey");
}

TEST_F(DictionaryCryptoTest, CloneKeySafeFromLockedAndUnlocked)
{
   Dict d = encrypted(ring.r);
   KeySafe *safe = nullptr;
   ASSERT_TRUE(Dictionary_CloneKeySafe(d.get(), &safe));
   const uint8_t *data;
   size_t length;
   EXPECT_EQ(KeySafe_GetData(safe, &data, &length), KEYSAFE_ERROR_SUCCESS);
   // The caller gets a separate key safe and has to destroy it, while the dictionary keeps its
   // own.
   EXPECT_NE(safe, Dictionary_GetKeySafe(d.get()));
   KeySafe_Destroy(safe);

   Dict locked = loadText(fileForm(d.get()));
   ASSERT_TRUE(Dictionary_CloneKeySafe(locked.get(), &safe));
   // A copy taken from a locked dictionary is locked too: its data cannot be read until the ring
   // has opened it.
   EXPECT_EQ(KeySafe_GetData(safe, &data, &length), KEYSAFE_ERROR_LOCKED);
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe, ring.r), KEYSAFE_ERROR_SUCCESS);
   KeySafe_Destroy(safe);

   Dict plain(Dictionary_Create());
   // Starts from a non-null address that is not a key safe and is not followed, so the null found
   // afterwards proves that the failing call cleared the result.
   safe = reinterpret_cast<KeySafe *>(&length);
   EXPECT_FALSE(Dictionary_CloneKeySafe(plain.get(), &safe));
   EXPECT_EQ(safe, nullptr);
   Dict broken = loadText("encryption.keySafe = \"velkor:key/nonsense\"\n");
   EXPECT_FALSE(Dictionary_CloneKeySafe(broken.get(), &safe));
   EXPECT_EQ(safe, nullptr);
}

TEST_F(DictionaryCryptoTest, FailedEncryptionFailsTheWriteAndKeepsTheFile)
{
   Dict d = encrypted(ring.r);
   Dict_SetString(d.get(), "v", "secret.v");
   std::string path = save(d.get(), "kept.cfg");
   std::string before = readFile(path);
   // A key of a cipher without CBC: encrypting refuses it.
   const CryptoCipher *gcm = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128-GCM", &gcm), CRYPTO_ERROR_SUCCESS);
   // The field owns its key, so the old key is freed before a new one is generated into the same
   // place.
   CryptoKey_Free(d->key);
   ASSERT_EQ(CryptoKey_Generate(gcm, &d->key), CRYPTO_ERROR_SUCCESS);
   // Gives the dictionary a change that is not in the file, so a write that went through would
   // show.
   Dict_SetString(d.get(), "changed", "secret.v");

   CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file");
   ASSERT_TRUE(Log_AddOutput(&out->header));
   EXPECT_FALSE(Dictionary_Write(d.get(), path.c_str()));
   std::vector<std::string> logged = out->texts();
   Log_Exit();
   EXPECT_TRUE(hasLine(logged, "DictionaryEncryptData: error encrypting data: "));
   // The file has to be identical to the earlier one, neither cut short nor partly written.
   EXPECT_EQ(readFile(path), before);
   // The failed write leaves the change marked as unsaved, so it can still be written later.
   EXPECT_TRUE(Dictionary_NeedSave(d.get()));
}

TEST_F(DictionaryCryptoTest, LoadFileAndUnlockAndTheLogListing)
{
   Dict d = encrypted(ring.r);
   Dict_SetString(d.get(), "v", "secret.v");
   std::string path = save(d.get(), "fd.cfg");
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_SUCCESS);
   Dict u(Dictionary_Create());
   Msgs msgs;
   // Loads from a descriptor that the caller opened, and the caller closes it afterwards.
   EXPECT_TRUE(Dictionary_LoadFileAndUnlock(u.get(), &fd, ring.r, nullptr, &msgs.list));
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
   EXPECT_EQ(getString(u.get(), 0, "secret.v"), "v");
   Dict v(Dictionary_Create());
   EXPECT_TRUE(Dictionary_LoadAndUnlock(v.get(), path.c_str(), ring.r, nullptr, &msgs.list));
   EXPECT_EQ(getString(v.get(), 0, "secret.v"), "v");
   EXPECT_FALSE(Dictionary_LoadAndUnlock(v.get(), (dir / "missing.cfg").c_str(), ring.r, nullptr,
                                         &msgs.list));

   // A locked dictionary's encryption lines are not logged.
   Dict locked(Dictionary_Create());
   ASSERT_TRUE(Dictionary_LoadEx(locked.get(), path.c_str(), &msgs.list));
   CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file");
   ASSERT_TRUE(Log_AddOutput(&out->header));
   out->lines.clear(); // lines logged before the output existed
   Dictionary_LogNotDefault(locked.get());
   std::vector<std::string> logged = out->texts();
   Log_Exit();
   char safeLine[64];
   char dataLine[64];
   // The name is set to the right in 25 columns, so encryption.keySafe with its 18 characters gets
   // 7 spaces in front and encryption.data with 15 gets 10. A full line has 47 characters, which
   // fits the buffer of 64.
   snprintf(safeLine, sizeof safeLine, "DICT %25s = <not printed>\n", "encryption.keySafe");
   snprintf(dataLine, sizeof dataLine, "DICT %25s = <not printed>\n", "encryption.data");
   // The whole list is compared, so any further logged line would fail the test. The names are
   // shown but their values are not.
   EXPECT_EQ(logged, (std::vector<std::string>{safeLine, dataLine}));
}

} // namespace
