// Encrypted dictionaries: the secure entries' lines kept under a data key that a key safe holds,
// unlocking, re-keying, copying the encryption state, cloning and replacing locators.

#include "../crypto/cryptoSecret.h"
#include "base64.h"
#include "cryptoText.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "keySafe.h"
#include "log.h"
#include "msgList.h"
#include "util.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kKeySafeName[] = "encryption.keySafe";
constexpr char kDataName[] = "encryption.data";
constexpr char kDefaultClassName[] = "encryption.unspecified.default";

// The entry of name unless there is none or only a recorded default.
DictionaryEntry *realEntry(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   return e != nullptr && !e->isDefault ? e : nullptr;
}

// The string value of name read in a class (DictFlagPlain or DictFlagSecure), or null.
const char *getString(Dictionary *dict, uint32_t classFlag, const char *name)
{
   const char *none = nullptr;
   return *static_cast<const char *const *>(
       Dictionary_Get(dict, &none, DictTypeString | classFlag, name));
}

void markDefaultClassSecure(Dictionary *dict)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, kDefaultClassName);
   if (e != nullptr) {
      e->secure = true;
   }
}

// Every entry takes the default class; the class entry itself stays secure.
void applyDefaultClass(Dictionary *dict)
{
   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      e->secure = dict->defaultSecure;
   }
   markDefaultClassSecure(dict);
}

// Removes an entry with its line without marking the dictionary modified.
void dropEntry(Dictionary *dict, const char *name)
{
   DictionaryEntry *e = DictionaryFindEntry(dict, name);
   if (e != nullptr) {
      DictionaryFreeEntry(dict, e);
   }
}

// A copy of an entry: name, type, value, classes and change flag.
DictionaryEntry *copyEntry(Dictionary *dst, const DictionaryEntry *src)
{
   DictionaryEntry *e = DictionaryAddEntry(dst, src->name, &src->value, src->type, false, true);
   e->secure = src->secure;
   e->modified = src->modified;
   return e;
}

/*
 * One encryption entry as the file holds it, kept while unlocking so that a failure after the
 * entries are gone can put the dictionary back in its locked state.
 */
class SavedEntry {
 public:
   SavedEntry(Dictionary *dict, const char *entryName) : name(entryName)
   {
      const DictionaryEntry *e = DictionaryFindEntry(dict, entryName);
      if (e != nullptr && e->value.stringValue != nullptr) {
         value.p = Util_SafeStrdup(e->value.stringValue);
         if (e->line != nullptr) {
            line.p = Util_SafeStrdup(e->line->text);
         }
      }
   }

   void restore(Dictionary *dict) const
   {
      if (value.p == nullptr || DictionaryFindEntry(dict, name) != nullptr) {
         return;
      }
      const char *v = value.p;
      DictionaryEntry *e =
          DictionaryAddEntry(dict, const_cast<char *>(name), &v, DictTypeAny, false, true);
      if (line.p != nullptr) {
         DictionaryAddLine(dict, Util_SafeStrdup(line.p), e);
      }
   }

 private:
   const char *name;
   SecretString value;
   SecretString line;
};

// Back to the locked state: the decrypted entries go, the encryption entries return.
void relock(Dictionary *dict, const std::vector<std::string> &decrypted, const SavedEntry &safe,
            const SavedEntry &data)
{
   for (const std::string &name : decrypted) {
      dropEntry(dict, name.c_str());
   }
   safe.restore(dict);
   data.restore(dict);
   DictionaryClearCryptoState(dict);
}

/*
 * Adds the decrypted lines as secure entries, naming the entries it created in *decrypted; false
 * when a line must fail the unlock.
 */
bool readSecureLines(Dictionary *dict, const char *text, size_t length, MsgList **msgs,
                     std::vector<std::string> *decrypted)
{
   const char *p = text;
   const char *end = text + length;
   bool ok = true;
   while (p != nullptr && p < end) {
      char *lineText;
      char *nameText;
      char *valueText;
      p = DictLL_UnmarshalLine(p, static_cast<size_t>(end - p), &lineText, &nameText, &valueText);
      SecretString line(lineText);
      SecretString name(nameText);
      SecretString value(valueText);
      if (name.p == nullptr) {
         continue;
      }
      DictionaryEntry *e = DictionaryFindEntry(dict, name.p);
      if (e != nullptr && e->isDefault) {
         // A default recorded by an earlier read is no entry of the file.
         DictionaryFreeEntry(dict, e);
         e = nullptr;
      }
      if (e != nullptr && !e->secure) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.conflicted.encryption)Conflicting encrypted and "
                        "unencrypted entries for %s.\n",
                        name.p);
         ok = false;
         break;
      }
      bool existed = e != nullptr;
      MsgList *lineMsgs = nullptr;
      if (DictionaryParseReadLine(dict, line.p, name.p, value.p, &lineMsgs) == DictionaryLineStop) {
         MsgList_AppendMsgList(msgs, lineMsgs);
         ok = false;
         break;
      }
      MsgList_Free(lineMsgs);
      // A metavariable line creates no entry and is left at its log line.
      e = DictionaryFindEntry(dict, name.p);
      if (e != nullptr) {
         e->secure = true;
         if (!existed) {
            decrypted->emplace_back(e->name);
         }
      }
   }
   dict->lineNumber = 0;
   return ok;
}

// Unlocking after the key safe is open; false (with the state handled) on failure.
bool decryptIntoDictionary(Dictionary *dict, MsgList **msgs)
{
   static const char kFn[] = "Dictionary_Unlock";
   const char *base64 = getString(dict, DictFlagPlain, kDataName);
   if (base64 == nullptr) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.encryption.info.invalid)The dictionary is "
                           "encrypted but the encryption information is corrupted");
      DictionaryClearCryptoState(dict);
      return false;
   }
   SecretBytes cipherText;
   if (!Base64_EasyDecode(base64, &cipherText.p, &cipherText.n)) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.unlock.base64Fail)base-64 decoding failed.");
      DictionaryClearCryptoState(dict);
      return false;
   }
   const char *hashName = KeySafe_GetKeyedHashName(dict->keySafe);
   if (hashName == nullptr) {
      Warning("%s: KeySafe_GetKeyedHashName failed.\n", kFn);
      DictionaryClearCryptoState(dict);
      return false;
   }
   const CryptoKeyedHash *keyedHash = nullptr;
   CryptoError err = CryptoKeyedHash_FromString(hashName, &keyedHash);
   if (err != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.unlock.cryptoKeyFail)CryptoKeyedHash_FromString "
                     "failed: %s.\n",
                     CryptoError_ToMsgString(err));
      DictionaryClearCryptoState(dict);
      return false;
   }
   SecretBytes plain;
   err = CryptoKey_DecryptWithMAC(dict->key, keyedHash, cipherText.p, cipherText.n, &plain.p,
                                  &plain.n);
   if (err != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.unlock.decryptFail)CryptoKey_DecryptWithMAC "
                     "failed: %s.\n",
                     CryptoError_ToMsgString(err));
      DictionaryClearCryptoState(dict);
      return false;
   }

   SavedEntry savedSafe(dict, kKeySafeName);
   SavedEntry savedData(dict, kDataName);
   dropEntry(dict, kKeySafeName);
   dropEntry(dict, kDataName);
   std::vector<std::string> decrypted;
   if (!readSecureLines(dict, reinterpret_cast<const char *>(plain.p), plain.n, msgs, &decrypted)) {
      // The key stays with the entries decrypted so far; the hooks keep them encrypted when the
      // dictionary is written and free the key with it.
      DictionaryInitCrypto(dict);
      return false;
   }
   if (!DictionaryInitCrypto(dict)) {
      relock(dict, decrypted, savedSafe, savedData);
      return false;
   }
   return true;
}

} // namespace

extern "C" {

void DictionaryClearCryptoState(Dictionary *dict)
{
   KeySafe_Destroy(dict->keySafe);
   dict->keySafe = nullptr;
   CryptoKey_Free(dict->key);
   dict->key = nullptr;
   dict->defaultSecure = false;
   dict->writeHook = nullptr;
   dict->clearHook = nullptr;
   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      e->secure = false;
   }
   markDefaultClassSecure(dict);
}

bool DictionaryInitCrypto(Dictionary *dict)
{
   const char *defaultClass = getString(dict, DictFlagSecure, kDefaultClassName);
   if (dict->keySafe != nullptr) {
      dict->writeHook = DictionaryEncryptData;
      dict->clearHook = DictionaryClearCryptoState;
   } else {
      dict->writeHook = nullptr;
      dict->clearHook = nullptr;
   }
   if (defaultClass == nullptr || strcmp(defaultClass, "encrypt") == 0) {
      dict->defaultSecure = true;
   } else if (strcmp(defaultClass, "plain") == 0) {
      dict->defaultSecure = false;
   } else {
      return false;
   }
   return true;
}

bool DictionaryEncryptData(Dictionary *dict, const char *text, size_t length, DynBuf *out)
{
   static const char kFn[] = "DictionaryEncryptData";
   SecretString base64;
   if (length != 0) {
      const char *hashName = KeySafe_GetKeyedHashName(dict->keySafe);
      if (hashName == nullptr) {
         Warning("%s: KeySafe_GetKeyedHashName failed.\n", kFn);
         return false;
      }
      const CryptoKeyedHash *keyedHash = nullptr;
      CryptoError err = CryptoKeyedHash_FromString(hashName, &keyedHash);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Warning("%s: CryptoKeyedHash_FromString failed: %s.\n", kFn, CryptoError_ToString(err));
         return false;
      }
      SecretBytes cipherText;
      err = CryptoKey_EncryptWithMAC(dict->key, keyedHash, reinterpret_cast<const uint8_t *>(text),
                                     length, &cipherText.p, &cipherText.n);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Warning("%s: error encrypting data: %s.\n", kFn, CryptoError_ToString(err));
         return false;
      }
      // The encoder allocates, so it can fail when memory runs out.
      if (!Base64_EasyEncode(cipherText.p, cipherText.n, &base64.p)) {
         Warning("%s: error encoding data.\n", kFn);
         return false;
      }
   }
   SecretString safeText;
   size_t safeLength = 0;
   KeySafeError kerr = KeySafe_Export(dict->keySafe, &safeText.p, &safeLength);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Warning("%s: error exporting key safe: %s.\n", kFn, KeySafeError_ToString(kerr));
      return false;
   }
   // Room for both lines up front, so that growing leaves no copy of them in freed memory.
   size_t room = 2 * (strlen(kKeySafeName) + 6) + 3 * safeLength +
                 (base64.p != nullptr ? strlen(base64.p) : 0);
   if (!DynBuf_Enlarge(out, out->size + room)) {
      return false;
   }
   return DictLL_MarshalLine(out, kKeySafeName, safeText.p) &&
          (base64.p == nullptr || DictLL_MarshalLine(out, kDataName, base64.p));
}

bool Dictionary_IsEncrypted(Dictionary *dict)
{
   return dict->writeHook != nullptr || Dictionary_IsDefined(dict, kKeySafeName);
}

bool Dictionary_Unlock(Dictionary *dict, const KeySafeUserRing *ring, KeyLocatorState *state,
                       MsgList **msgs)
{
   if (dict->keySafe != nullptr || realEntry(dict, kKeySafeName) == nullptr) {
      return true;
   }
   const char *safeText = getString(dict, DictFlagPlain, kKeySafeName);
   if (safeText == nullptr) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.encryption.info.invalid)The dictionary is "
                           "encrypted but the encryption information is corrupted");
      DictionaryClearCryptoState(dict);
      return false;
   }
   KeySafeError err =
       KeySafe_Unseal(state, safeText, strlen(safeText), ring, &dict->keySafe, &dict->key);
   if (err == KEYSAFE_ERROR_NEED_KEY) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.unlock.noKey)The dictionary is encrypted and "
                           "the required key is not available.");
      DictionaryClearCryptoState(dict);
      return false;
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.unlock.keySafe)Failed to unlock key safe: %s.",
                     KeySafeError_ToMsgString(err));
      DictionaryClearCryptoState(dict);
      return false;
   }
   if (realEntry(dict, kDataName) == nullptr) {
      // A key safe without data: nothing is encrypted, the dictionary is plain from now on.
      dropEntry(dict, kKeySafeName);
      DictionaryClearCryptoState(dict);
      return true;
   }
   return decryptIntoDictionary(dict, msgs);
}

bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName, const KeySafeUserRing *ring,
                              KeyLocatorState *state, MsgList **msgs)
{
   return Dictionary_LoadEx(dict, pathName, msgs) && Dictionary_Unlock(dict, ring, state, msgs);
}

bool Dictionary_LoadFileAndUnlock(Dictionary *dict, FileIODescriptor *fd,
                                  const KeySafeUserRing *ring, KeyLocatorState *state,
                                  MsgList **msgs)
{
   return Dictionary_LoadFile(dict, fd, msgs) && Dictionary_Unlock(dict, ring, state, msgs);
}

bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring)
{
   if (realEntry(dict, kKeySafeName) != nullptr) {
      Warning("%s: called on a locked, encrypted dictionary.", "Dictionary_Rekey");
      Dictionary_Unset(dict, kKeySafeName);
      Dictionary_Unset(dict, kDataName);
   }
   DictionaryClearCryptoState(dict);
   // Where the secure entries go has changed: the file must be rewritten.
   dict->modified = true;
   if (ring == nullptr) {
      return true;
   }
   if (KeySafe_Seal(ring, &dict->key, &dict->keySafe, nullptr, nullptr) != KEYSAFE_ERROR_SUCCESS) {
      return false;
   }
   if (!DictionaryInitCrypto(dict)) {
      return false;
   }
   applyDefaultClass(dict);
   return true;
}

KeySafe *Dictionary_GetKeySafe(Dictionary *dict)
{
   return dict->keySafe;
}

bool Dictionary_CloneKeySafe(Dictionary *dict, KeySafe **out)
{
   static const char kFn[] = "Dictionary_CloneKeySafe";
   *out = nullptr;
   if (!Dictionary_IsEncrypted(dict)) {
      return false;
   }
   if (dict->keySafe != nullptr) {
      KeySafeError err = KeySafe_Clone(dict->keySafe, out);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         Log("%s: Cannot clone KeySafe: %s.\n", kFn, KeySafeError_ToString(err));
         return false;
      }
      return true;
   }
   const char *text = getString(dict, DictFlagPlain, kKeySafeName);
   if (text == nullptr) {
      Log("%s: Cannot find KeySafe string.\n", kFn);
      return false;
   }
   KeySafeError err = KeySafe_Import(text, strlen(text), out);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Cannot import KeySafe: %s.\n", kFn, KeySafeError_ToString(err));
      return false;
   }
   return true;
}

bool Dictionary_CopyCryptoState(Dictionary *dst, Dictionary *src)
{
   DictionaryClearCryptoState(dst);
   if (src->keySafe == nullptr) {
      return true;
   }
   KeySafe *safe = nullptr;
   if (KeySafe_Clone(src->keySafe, &safe) != KEYSAFE_ERROR_SUCCESS) {
      return false;
   }
   CryptoKey *key = CryptoKey_Clone(src->key);
   if (key == nullptr) {
      KeySafe_Destroy(safe);
      return false;
   }
   dst->keySafe = safe;
   dst->key = key;
   if (!DictionaryInitCrypto(dst)) {
      return false;
   }
   applyDefaultClass(dst);
   return true;
}

Dictionary *Dictionary_Clone(Dictionary *dict, bool withLines)
{
   Dictionary *copy = Dictionary_CreateEx(0, dict->caseSensitive);
   DictionaryEntry *defaultClass = realEntry(dict, kDefaultClassName);
   if (defaultClass != nullptr) {
      copyEntry(copy, defaultClass);
   }
   if (!Dictionary_CopyCryptoState(copy, dict)) {
      Dictionary_Free(copy);
      return nullptr;
   }
   // Line texts are in the file's encoding: the copy writes them back in the same one.
   copy->encoding = dict->encoding;
   if (withLines) {
      // The line records are copied as they stand rather than parsed again: a modified entry's
      // line still holds its old text, and a duplicate line has no entry of its own.
      for (const DictionaryLine *l = dict->firstLine; l != nullptr; l = l->next) {
         if (l->entry == nullptr) {
            DictionaryAddLine(copy, Util_SafeStrdup(l->text), nullptr);
         } else if (l->entry != defaultClass && !l->entry->isDefault &&
                    DictionaryFindEntry(copy, l->entry->name) == nullptr) {
            DictionaryAddLine(copy, Util_SafeStrdup(l->text), copyEntry(copy, l->entry));
         }
      }
   }
   for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (!e->isDefault && e != defaultClass && DictionaryFindEntry(copy, e->name) == nullptr) {
         copyEntry(copy, e);
      }
   }
   return copy;
}

bool Dictionary_ReplaceLocator(Dictionary *dict, KeyLocatorType type, const KeySafeUserRing *ring)
{
   if (!Dictionary_IsEncrypted(dict)) {
      Warning("The dictionary is not encrypted.");
      return false;
   }
   KeySafe *clone = nullptr;
   if (!Dictionary_CloneKeySafe(dict, &clone)) {
      Warning("Failed to clone the dictionary key safe.");
      return false;
   }
   KeyLocator *list = KeySafe_GetLocators(clone);
   bool removed = false;
   KeyLocator *p = KeyLocator_ListFirst(list);
   while (p != nullptr) {
      KeyLocator *next = KeyLocator_ListNext(list, p);
      const KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair != nullptr && pair->locker != nullptr && KeyLocator_GetType(pair->locker) == type) {
         KeyLocator_ListRemove(list, p);
         KeyLocator_Destroy(p);
         removed = true;
      }
      p = next;
   }
   if (!removed) {
      Warning("The specified locator was not found.");
      KeySafe_Destroy(clone);
      return false;
   }
   if (KeySafe_AddLocators(clone, ring) != KEYSAFE_ERROR_SUCCESS) {
      Warning("Failed to add a locator to the dictionary.");
      KeySafe_Destroy(clone);
      return false;
   }
   KeySafe_Destroy(dict->keySafe);
   dict->keySafe = clone;
   dict->modified = true;
   return true;
}

} // extern "C"
