// The cipher of the passphrase locators that seal an encrypted dictionary file's key safe.

#include "keyLocator.h"

#include "cryptoText.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "keySafe.h"
#include "log.h"
#include "msgList.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char kFn[] = "KeyLocator_ExtractCipherFromConfigFile";

// The "cipher" of a phrase locator's parameters.
KeyLocError phraseCipher(const KeyLocator *locker, std::string *name)
{
   const char *params = KeyLocator_GetIndirect(locker)->phrase.params;
   CryptoDict *dict = nullptr;
   CryptoError err = params != nullptr ? CryptoDict_CreateAndImport(params, strlen(params), &dict)
                                       : CRYPTO_ERROR_INVALID_OPERATION;
   if (err == CRYPTO_ERROR_SUCCESS) {
      const char *cipher = CryptoDict_Get(dict, "cipher");
      if (cipher == CryptoDict_NotFound) {
         err = CRYPTO_ERROR_NAME_NOT_FOUND;
      } else {
         *name = cipher;
      }
   }
   CryptoDict_Free(dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to get cipher name: %s\n", "KeyLocatorGetCipherNameFromPassphrase",
          CryptoError_ToString(err));
      return KEYLOC_CRYPTO;
   }
   return KEYLOC_SUCCESS;
}

} // namespace

extern "C" {

KeyLocError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName)
{
   *cipherName = nullptr;
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   if (!Dictionary_LoadEx(dict, path, &msgs)) {
      char *text = MsgList_ToEnglishString(msgs);
      Log("%s: Can't load dictionary %s: %s\n", kFn, path, text != nullptr ? text : "");
      free(text);
      MsgList_Free(msgs);
      Dictionary_Free(dict);
      return KEYLOC_UNKNOWN;
   }
   MsgList_Free(msgs);
   if (!Dictionary_IsDefined(dict, "encryption.keySafe")) {
      Log("%s: Dictionary %s is not encrypted\n", kFn, path);
      Dictionary_Free(dict);
      return KEYLOC_UNKNOWN;
   }
   char *safeText = Dict_GetString(dict, nullptr, "encryption.keySafe");
   Dictionary_Free(dict);
   if (safeText == nullptr) {
      Log("%s: Can't find KeySafe\n", kFn);
      return KEYLOC_UNKNOWN;
   }
   KeySafe *safe = nullptr;
   KeySafeError serr = KeySafe_Import(safeText, strlen(safeText), &safe);
   Crypto_FreeString(safeText);
   if (serr != KEYSAFE_ERROR_SUCCESS) {
      Log("%s: Failed to import the KeySafe: %s\n", kFn, KeySafeError_ToString(serr));
      return KEYLOC_UNKNOWN;
   }
   std::string found;
   KeyLocError err = KEYLOC_SUCCESS;
   KeyLocator *list = KeySafe_GetLocators(safe);
   for (KeyLocator *p = KeyLocator_ListFirst(list); p != nullptr && err == KEYLOC_SUCCESS;
        p = KeyLocator_ListNext(list, p)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair == nullptr) {
         Log("%s: Missing key locator pair.\n", kFn);
         continue;
      }
      if (pair->locker == nullptr) {
         Log("%s: Missing locker.\n", kFn);
         continue;
      }
      if (KeyLocator_GetType(pair->locker) != KEYLOCATOR_TYPE_PHRASE) {
         continue;
      }
      std::string name;
      err = phraseCipher(pair->locker, &name);
      if (err != KEYLOC_SUCCESS) {
         Log("%s: Failed to get cipher name: %s\n", kFn, KeyLocError_ToString(err));
      } else if (!found.empty() && found != name) {
         Log("%s: Found passphrase key locators with different cipher types: %s %s\n", kFn,
             found.c_str(), name.c_str());
         err = KEYLOC_CRYPTO;
      } else {
         found = name;
      }
   }
   KeySafe_Destroy(safe);
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   if (found.empty()) {
      Log("%s: Failed to get non-null cipher name\n", kFn);
      return KEYLOC_CRYPTO;
   }
   *cipherName = strdup(found.c_str());
   return *cipherName != nullptr ? KEYLOC_SUCCESS : KEYLOC_MEM;
}

} // extern "C"
