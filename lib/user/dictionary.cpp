// The dictionary's public family around the core: text assignment, enumerations, text forms,
// iteration, change marks, logging, the Boolean and tri-state texts and the Dict_ wrappers.

#include "dictionaryInt.h"

#include "log.h"
#include "str.h"
#include "util.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t kNameSize = 1024;

constexpr const char *kTrueWords[] = {"", "1", "true", "t", "yes", "y", "on"};
constexpr const char *kFalseWords[] = {"0", "false", "f", "no", "n", "off"};
constexpr const char *kTriDefaultWords[] = {"default", "dontcare", "auto"};

// Names whose values are never logged.
constexpr const char *kUnprintedNames[] = {"dataFileKey", "ancestorDataFileKeys", "annotation",
                                           "encryption.keySafe", "encryption.data"};
// Names that look like they hold a secret: their values are logged masked.
constexpr const char *kSecretWords[] = {"password", "passwd",     "secret", "token",
                                        "cookie",   "credential", "key"};
constexpr size_t kMaskShownChars = 4;

template <size_t N> bool inList(const char *text, const char *const (&words)[N])
{
   for (const char *w : words) {
      if (strcasecmp(text, w) == 0) {
         return true;
      }
   }
   return false;
}

bool hasPrefixNoCase(const char *s, const char *prefix)
{
   return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

bool containsNoCase(const char *s, const char *word)
{
   size_t n = strlen(word);
   for (; *s != '\0'; s++) {
      if (strncasecmp(s, word, n) == 0) {
         return true;
      }
   }
   return false;
}

bool setFromText(Dictionary *dict, const char *text, bool strict, MsgList **msgs)
{
   const char *eq = strchr(text, '=');
   char *name = eq != nullptr ? Util_SafeStrndup(text, static_cast<size_t>(eq - text))
                              : Util_SafeStrdup(text);
   const char *value = eq != nullptr ? eq + 1 : "";
   bool stored = true;
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != nullptr) {
      if (strict) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable \"%s\" is already "
                        "defined.\n",
                        name);
         stored = false;
      } else {
         DictionaryModifyEntry(dict, entry, &value, DictTypeAny, false, msgs);
         if (entry->modified) {
            dict->modified = true;
         }
      }
   } else {
      entry = DictionaryAddEntry(dict, name, &value, DictTypeAny, false, true);
      entry->modified = true;
      entry->secure = dict->defaultSecure;
      dict->modified = true;
   }
   DictionaryScrubFree(name);
   return stored;
}

// The value text of an entry as Dictionary_LogNotDefault shows it.
void logValueText(const DictionaryEntry *entry, char *buf, size_t size)
{
   switch (entry->type) {
   case DictTypeAny:
   case DictTypeString:
      Str_Snprintf(buf, size, "%s",
                   entry->value.stringValue != nullptr ? entry->value.stringValue : "");
      break;
   case DictTypeBool:
      Str_Snprintf(buf, size, "%s", entry->value.boolValue ? "TRUE" : "FALSE");
      break;
   case DictTypeInt32:
   case DictTypeTriState:
      Str_Snprintf(buf, size, "%i", entry->value.int32Value);
      break;
   case DictTypeDouble:
      Str_Snprintf(buf, size, "%g", entry->value.doubleValue);
      break;
   default:
      Str_Snprintf(buf, size, "%" PRId64, entry->value.int64Value);
      break;
   }
}

bool notPrinted(const Dictionary *dict, const DictionaryEntry *entry)
{
   const char *name = entry->name;
   size_t len = strlen(name);
   return inList(name, kUnprintedNames) || hasPrefixNoCase(name, "guestinfo.") ||
          (len > 4 && strcasecmp(name + len - 4, ".key") == 0) ||
          (dict->writeHook != nullptr && entry->secure);
}

bool looksSecret(const char *name)
{
   for (const char *w : kSecretWords) {
      if (containsNoCase(name, w)) {
         return true;
      }
   }
   return false;
}

} // namespace

bool Dictionary_StringToBool(const char *text, bool *error)
{
   if (error != nullptr) {
      *error = false;
   }
   if (text != nullptr) {
      if (inList(text, kTrueWords)) {
         return true;
      }
      if (inList(text, kFalseWords)) {
         return false;
      }
   }
   if (error != nullptr) {
      *error = true;
   }
   return false;
}

int32_t Dictionary_StringToTriState(const char *text, bool *error)
{
   bool failed;
   bool b = Dictionary_StringToBool(text, &failed);
   if (!failed) {
      if (error != nullptr) {
         *error = false;
      }
      return b ? 1 : 0;
   }
   bool isDefault = text != nullptr && inList(text, kTriDefaultWords);
   if (error != nullptr) {
      *error = !isDefault;
   }
   return isDefault ? -1 : 0;
}

bool Dictionary_Unset(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry == nullptr) {
      return false;
   }
   if (!entry->isDefault) {
      dict->modified = true;
   }
   DictionaryFreeEntry(dict, entry);
   return true;
}

bool Dictionary_UnsetWithPrefix(Dictionary *dict, const char *prefix)
{
   bool any = false;
   for (DictionaryEntry *entry = dict->firstEntry; entry != nullptr;) {
      DictionaryEntry *next = entry->next;
      if (hasPrefixNoCase(entry->name, prefix)) {
         if (!entry->isDefault) {
            dict->modified = true;
         }
         DictionaryFreeEntry(dict, entry);
         any = true;
      }
      entry = next;
   }
   return any;
}

bool Dictionary_IsDefined(Dictionary *dict, const char *name)
{
   return DictionaryFindEntry(dict, name) != nullptr;
}

bool Dictionary_IsDefinedWithPrefix(Dictionary *dict, const char *prefix)
{
   for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (hasPrefixNoCase(e->name, prefix)) {
         return true;
      }
   }
   return false;
}

bool Dictionary_NotSet(Dictionary *dict, const char *name)
{
   const DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   return entry == nullptr || entry->isDefault;
}

bool Dictionary_SetFromString(Dictionary *dict, const char *text, MsgList **msgs)
{
   return setFromText(dict, text, true, msgs);
}

bool Dictionary_RestoreFromString(Dictionary *dict, const char *text, MsgList **msgs)
{
   return setFromText(dict, text, false, msgs);
}

const char *Dictionary_GetStringEnum(Dictionary *dict, const char *defaultValue,
                                     const char *const *choices, const char *name, MsgList **msgs)
{
   const char *value = *static_cast<const char *const *>(
       Dictionary_GetEx(dict, &defaultValue, DictTypeString, name, msgs));
   if (value == nullptr) {
      return nullptr;
   }
   for (const char *const *c = choices; *c != nullptr; c++) {
      if (strcasecmp(value, *c) == 0) {
         return *c;
      }
   }
   if (*value != '\0') {
      if (defaultValue != nullptr) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notEnum)Value \"%s\" for variable \"%s\" is not a "
                        "valid value. Using value \"%s\".\n",
                        value, name, defaultValue);
      } else {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notEnumAndNoDefault)Value \"%s\" for variable "
                        "\"%s\" is not a valid value.\n",
                        value, name);
      }
   }
   return defaultValue;
}

const char *Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   return DictionaryGetAsString(dict, 0, name);
}

const char *Dictionary_GetAsStringPlain(Dictionary *dict, const char *name)
{
   return DictionaryGetAsString(dict, DictFlagPlain, name);
}

const char *Dictionary_GetAsStringSecure(Dictionary *dict, const char *name)
{
   return DictionaryGetAsString(dict, DictFlagSecure, name);
}

int32_t Dictionary_NumberOfEntries(Dictionary *dict)
{
   int32_t count = 0;
   for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      count += e->isDefault ? 0 : 1;
   }
   return count;
}

int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *clientData,
                       bool includeDefaults)
{
   int calls = 0;
   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (e->isDefault && !includeDefaults) {
         continue;
      }
      char buf[DICTIONARY_VALUE_TEXT_SIZE];
      const char *text = DictionaryConvertValueToString(&e->value, e->type, buf, sizeof buf);
      fn(e->name, text, e->secure ? 1 : 0, calls, clientData);
      calls++;
   }
   return calls;
}

bool Dictionary_NeedSave(Dictionary *dict)
{
   if (dict->modified) {
      return true;
   }
   for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (e->modified) {
         return true;
      }
   }
   return false;
}

void Dictionary_MarkModified(Dictionary *dict)
{
   dict->modified = true;
}

void Dictionary_MarkEntryModified(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != nullptr) {
      entry->modified = true;
      entry->isDefault = false;
      dict->modified = true;
   }
}

int32_t Dictionary_GetEncoding(Dictionary *dict)
{
   return dict->encoding;
}

void Dictionary_SetEncoding(Dictionary *dict, int32_t encoding)
{
   dict->encoding = encoding;
}

void Dictionary_LogNotDefault(Dictionary *dict)
{
   for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (e->isDefault) {
         continue;
      }
      if (notPrinted(dict, e)) {
         Log("DICT %25s = <not printed>\n", e->name);
         continue;
      }
      if (e->type > DictTypeInt64) {
         Log("DICT %25s = <unknown parameter type>\n", e->name);
         continue;
      }
      char text[256];
      logValueText(e, text, sizeof text);
      if (looksSecret(e->name)) {
         size_t len = strlen(text);
         size_t shown = len > kMaskShownChars ? Str_Utf8CutLength(text, kMaskShownChars) : 0;
         Log("DICT %25s = \"%.*s*****\"\n", e->name, static_cast<int>(shown), text);
      } else {
         Log("DICT %25s = \"%s\"\n", e->name, text);
      }
      explicit_bzero(text, sizeof text);
   }
}

// Formats the name of a Dict_ call into a local buffer; longer names are cut.
#define DICT_NAME(fmt)                                                                             \
   char name[kNameSize];                                                                           \
   do {                                                                                            \
      va_list ap;                                                                                  \
      va_start(ap, fmt);                                                                           \
      Str_Vsnprintf(name, sizeof name, fmt, ap);                                                   \
      va_end(ap);                                                                                  \
   } while (0)

namespace {

template <typename T> void setTyped(Dictionary *dict, T value, uint32_t type, const char *name)
{
   Dictionary_Set(dict, &value, type, name);
}

template <typename T> T getTyped(Dictionary *dict, T defaultValue, uint32_t type, const char *name)
{
   return *static_cast<const T *>(Dictionary_Get(dict, &defaultValue, type, name));
}

char *getString(Dictionary *dict, const char *defaultValue, uint32_t type, const char *name)
{
   const char *s =
       *static_cast<const char *const *>(Dictionary_Get(dict, &defaultValue, type, name));
   return Util_SafeStrdup(s);
}

} // namespace

// clang-format off
#define DICT_SET(fn, T, type)                                                                      \
   void fn(Dictionary *dict, T value, const char *fmt, ...)                                        \
   {                                                                                               \
      DICT_NAME(fmt);                                                                              \
      setTyped<T>(dict, value, type, name);                                                        \
   }
#define DICT_GET(fn, T, type)                                                                      \
   T fn(Dictionary *dict, T defaultValue, const char *fmt, ...)                                    \
   {                                                                                               \
      DICT_NAME(fmt);                                                                              \
      return getTyped<T>(dict, defaultValue, type, name);                                          \
   }
#define DICT_GET_STRING(fn, type)                                                                  \
   char *fn(Dictionary *dict, const char *defaultValue, const char *fmt, ...)                      \
   {                                                                                               \
      DICT_NAME(fmt);                                                                              \
      return getString(dict, defaultValue, type, name);                                            \
   }

DICT_SET(Dict_SetAny, const char *, DictTypeAny)
DICT_SET(Dict_SetAnyPlain, const char *, DictTypeAny | DictFlagPlain)
DICT_SET(Dict_SetAnySecure, const char *, DictTypeAny | DictFlagSecure)
DICT_SET(Dict_SetString, const char *, DictTypeString)
DICT_SET(Dict_SetStringPlain, const char *, DictTypeString | DictFlagPlain)
DICT_SET(Dict_SetStringSecure, const char *, DictTypeString | DictFlagSecure)
DICT_SET(Dict_SetBool, bool, DictTypeBool)
DICT_SET(Dict_SetBoolPlain, bool, DictTypeBool | DictFlagPlain)
DICT_SET(Dict_SetBoolSecure, bool, DictTypeBool | DictFlagSecure)
DICT_SET(Dict_SetLong, int32_t, DictTypeInt32)
DICT_SET(Dict_SetLongPlain, int32_t, DictTypeInt32 | DictFlagPlain)
DICT_SET(Dict_SetLongSecure, int32_t, DictTypeInt32 | DictFlagSecure)
DICT_SET(Dict_SetDouble, double, DictTypeDouble)
DICT_SET(Dict_SetDoublePlain, double, DictTypeDouble | DictFlagPlain)
DICT_SET(Dict_SetDoubleSecure, double, DictTypeDouble | DictFlagSecure)
DICT_SET(Dict_SetInt64, int64_t, DictTypeInt64)
DICT_SET(Dict_SetInt64Plain, int64_t, DictTypeInt64 | DictFlagPlain)
DICT_SET(Dict_SetInt64Secure, int64_t, DictTypeInt64 | DictFlagSecure)

DICT_GET_STRING(Dict_GetString, DictTypeString)
DICT_GET_STRING(Dict_GetStringPlain, DictTypeString | DictFlagPlain)
DICT_GET_STRING(Dict_GetStringSecure, DictTypeString | DictFlagSecure)
DICT_GET(Dict_GetBool, bool, DictTypeBool)
DICT_GET(Dict_GetBoolPlain, bool, DictTypeBool | DictFlagPlain)
DICT_GET(Dict_GetBoolSecure, bool, DictTypeBool | DictFlagSecure)
DICT_GET(Dict_GetLong, int32_t, DictTypeInt32)
DICT_GET(Dict_GetLongPlain, int32_t, DictTypeInt32 | DictFlagPlain)
DICT_GET(Dict_GetLongSecure, int32_t, DictTypeInt32 | DictFlagSecure)
DICT_GET(Dict_GetDouble, double, DictTypeDouble)
DICT_GET(Dict_GetDoublePlain, double, DictTypeDouble | DictFlagPlain)
DICT_GET(Dict_GetDoubleSecure, double, DictTypeDouble | DictFlagSecure)
DICT_GET(Dict_GetInt64, int64_t, DictTypeInt64)
DICT_GET(Dict_GetInt64Plain, int64_t, DictTypeInt64 | DictFlagPlain)
DICT_GET(Dict_GetInt64Secure, int64_t, DictTypeInt64 | DictFlagSecure)
// clang-format on

char *Dict_GetStringEnum(Dictionary *dict, const char *defaultValue, const char *const *choices,
                         const char *fmt, ...)
{
   DICT_NAME(fmt);
   return Util_SafeStrdup(Dictionary_GetStringEnum(dict, defaultValue, choices, name, nullptr));
}

void Dict_Unset(Dictionary *dict, const char *fmt, ...)
{
   DICT_NAME(fmt);
   Dictionary_Unset(dict, name);
}
