// The dictionary's core: entries and lines, typed reads with recorded defaults, sets, changes and
// the conversions between values and their text.

#include "dictionaryInt.h"

#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// Bucket count of the index when the caller gives none: Dictionary_CreateEx puts it in place of 0,
// and Dictionary_Create passes it directly.
constexpr uint32_t kDefaultBuckets = 512;
// Bounds the type checks before a type reaches the switches below. A type added after
// DictTypeInt64 needs this raised as well as a case in each switch.
constexpr uint32_t kMaxType = DictTypeInt64;

// Tells whether an entry owns heap text in value.stringValue. DictTypeAny is text that no typed
// read has interpreted yet, so both kinds are copied, compared and freed alike. For other types
// the same bytes hold a number and must not be freed.
bool isStringType(uint32_t type)
{
   return type == DictTypeAny || type == DictTypeString;
}

// The class a request addresses: secure, plain, or the dictionary's default.
bool wantedSecure(const Dictionary *dict, uint32_t type)
{
   // The secure flag is tested first, so a request that carries both flags counts as secure.
   if ((type & DictFlagSecure) != 0) {
      return true;
   }
   if ((type & DictFlagPlain) != 0) {
      return false;
   }
   return dict->defaultSecure;
}

// Without a keySafe the two classes are not told apart and an entry matches any request. With one,
// a secure entry is hidden from a plain request and the reverse.
bool visible(const Dictionary *dict, const DictionaryEntry *entry, uint32_t type)
{
   return dict->keySafe == nullptr || entry->secure == wantedSecure(dict, type);
}

// The value behind a caller's pointer; strings are not copied.
DictionaryValue loadValue(const void *p, uint32_t type)
{
   DictionaryValue v;
   // The union is cleared first, so bytes that the chosen member does not cover are zero and not
   // indeterminate.
   memset(&v, 0, sizeof v);
   switch (type) {
   case DictTypeAny:
   case DictTypeString:
      // p points to the caller's char pointer, not to the characters. The result borrows that
      // text, so whoever keeps it must duplicate it, as DictionaryAddEntry and storeIfChanged do.
      v.stringValue = const_cast<char *>(*static_cast<const char *const *>(p));
      break;
   case DictTypeBool:
      v.boolValue = *static_cast<const bool *>(p);
      break;
   case DictTypeInt32:
   case DictTypeTriState:
      v.int32Value = *static_cast<const int32_t *>(p);
      break;
   case DictTypeDouble:
      v.doubleValue = *static_cast<const double *>(p);
      break;
   case DictTypeInt64:
      v.int64Value = *static_cast<const int64_t *>(p);
      break;
   default:
      NOT_REACHED();
   }
   return v;
}

// Decides whether a set counts as a change. Only the member that belongs to type is compared, so
// both values must already be of that type.
bool sameValue(uint32_t type, const DictionaryValue &a, const DictionaryValue &b)
{
   switch (type) {
   case DictTypeAny:
   case DictTypeString:
      // A null string equals only another null, so going from null to "" on a DictTypeString entry
      // counts as a change. The check also keeps null away from strcmp.
      if (a.stringValue == nullptr || b.stringValue == nullptr) {
         return a.stringValue == b.stringValue;
      }
      return strcmp(a.stringValue, b.stringValue) == 0;
   case DictTypeBool:
      return a.boolValue == b.boolValue;
   case DictTypeInt32:
   case DictTypeTriState:
      return a.int32Value == b.int32Value;
   case DictTypeDouble:
      return a.doubleValue == b.doubleValue; // NaN never equals
   case DictTypeInt64:
      return a.int64Value == b.int64Value;
   default:
      NOT_REACHED();
   }
}

// Read results for zero defaults, never recorded.
const bool kFalse = false;
const int32_t kZero32 = 0;
// A tri-state has a third value, -1, which gets its own constant beside 0. Of the three defaults
// only 1 leads to a recorded entry.
const int32_t kTriDefault = -1;
const double kZeroDouble = 0.0;
const char *const kNullString = nullptr;
const int64_t kZero64 = 0;

// The constant for a zero default of type, or null when the default is not zero.
const void *zeroConstant(uint32_t type, const void *defaultValue)
{
   // A null defaultValue counts as zero for each type. Dictionary_GetEx relies on this: once the
   // result here is null, defaultValue is known to point to a real value that can be recorded or
   // returned. An Int32 default of 5 gives null, while 0 gives &kZero32.
   switch (type) {
   case DictTypeAny:
   case DictTypeString:
      return defaultValue == nullptr || *static_cast<const char *const *>(defaultValue) == nullptr
                 ? &kNullString
                 : nullptr;
   case DictTypeBool:
      return defaultValue == nullptr || !*static_cast<const bool *>(defaultValue) ? &kFalse
                                                                                  : nullptr;
   case DictTypeInt32:
      return defaultValue == nullptr || *static_cast<const int32_t *>(defaultValue) == 0 ? &kZero32
                                                                                         : nullptr;
   case DictTypeTriState:
      if (defaultValue == nullptr || *static_cast<const int32_t *>(defaultValue) == 0) {
         return &kZero32;
      }
      return *static_cast<const int32_t *>(defaultValue) == -1 ? &kTriDefault : nullptr;
   case DictTypeDouble:
      return defaultValue == nullptr || *static_cast<const double *>(defaultValue) == 0.0
                 ? &kZeroDouble
                 : nullptr;
   case DictTypeInt64:
      return defaultValue == nullptr || *static_cast<const int64_t *>(defaultValue) == 0 ? &kZero64
                                                                                         : nullptr;
   default:
      NOT_REACHED();
   }
}

// Stores value (strings copied) when it differs; see Dictionary_SetEx for the flags.
void storeIfChanged(Dictionary *dict, DictionaryEntry *entry, const DictionaryValue &value,
                    bool isDefault)
{
   // Setting an equal value does not mark the entry modified, but it still updates isDefault:
   // storing 5 over a recorded default of 5 turns it into an explicitly set value. An entry
   // already modified passes that state on to the dictionary.
   if (sameValue(entry->type, entry->value, value)) {
      entry->isDefault = isDefault;
      if (entry->modified) {
         dict->modified = true;
      }
      return;
   }
   if (isStringType(entry->type)) {
      char *old = entry->value.stringValue;
      // The copy is made before the old text is released, because value may point into that old
      // text.
      entry->value.stringValue = Util_SafeStrdup(value.stringValue);
      DictionaryScrubFree(old);
   } else {
      entry->value = value;
   }
   entry->modified = true;
   entry->isDefault = isDefault;
   dict->modified = true;
}

// Ends the life of an entry's own texts and gives it type with a zero value.
void retype(DictionaryEntry *entry, uint32_t type)
{
   // Must look at the old type, before it is overwritten below, to know whether the value bytes
   // are an owned pointer.
   if (isStringType(entry->type)) {
      DictionaryScrubFree(entry->value.stringValue);
   }
   // Zero is a valid start for each type and reads as a null string for the text types, so a later
   // free of the value does no harm.
   memset(&entry->value, 0, sizeof entry->value);
   entry->type = type;
}

const char *boolText(bool b)
{
   return b ? "TRUE" : "FALSE";
}

} // namespace

// Overwrites a string up to its terminator and then frees it; null is accepted. The dictionary
// releases its names, values, caches and line texts through this, so their contents do not linger
// in freed memory. errno is kept for callers that clean up while reporting an error.
void DictionaryScrubFree(char *s)
{
   if (s == nullptr) {
      return;
   }
   int savedErrno = errno;
   // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
   // be freed.
   explicit_bzero(s, strlen(s));
   free(s);
   errno = savedErrno;
}

// The zeroed allocation supplies the rest of the initial state: empty lists, no entries, no hook,
// no file name and no keySafe. The key type given to the index decides whether "Name" and "name"
// are one entry or two.
Dictionary *Dictionary_CreateEx(uint32_t numBuckets, bool caseSensitive)
{
   auto *dict = static_cast<Dictionary *>(Util_SafeCalloc(1, sizeof(Dictionary)));
   dict->index = HashTable_Alloc(numBuckets == 0 ? kDefaultBuckets : numBuckets,
                                 caseSensitive ? HashKeyString : HashKeyStringNoCase, nullptr);
   dict->encoding = -2;
   dict->caseSensitive = caseSensitive;
   return dict;
}

Dictionary *Dictionary_Create(void)
{
   return Dictionary_CreateEx(kDefaultBuckets, false);
}

// Empties the dictionary but keeps the object usable, along with its settings, keySafe and file
// name. Entries go first and take their attached lines with them; the second loop removes the
// lines that have no entry. Both loops end because each free unlinks the current head.
void Dictionary_ClearPreserveKeys(Dictionary *dict)
{
   while (dict->firstEntry != nullptr) {
      DictionaryFreeEntry(dict, dict->firstEntry);
   }
   while (dict->firstLine != nullptr) {
      DictionaryFreeLine(dict, dict->firstLine);
   }
   dict->encoding = -2;
}

void Dictionary_Clear(Dictionary *dict)
{
   Dictionary_ClearPreserveKeys(dict);
   // The hook runs once the entries and lines are gone, so it sees an empty dictionary.
   if (dict->clearHook != nullptr) {
      dict->clearHook(dict);
   }
}

// Accepts null. Otherwise it runs a full clear, including the hook, so the hook must still be
// callable at this point; errno comes out unchanged.
void Dictionary_Free(Dictionary *dict)
{
   if (dict == nullptr) {
      return;
   }
   int savedErrno = errno;
   // Clearing has to come before the index is freed, since DictionaryFreeEntry deletes each name
   // from it.
   Dictionary_Clear(dict);
   HashTable_Free(dict->index);
   DictionaryScrubFree(dict->fileName);
   memset(static_cast<void *>(dict), 0, sizeof *dict);
   free(dict);
   errno = savedErrno;
}

// Looks the name up under the index's case rule and ignores secure or plain. Callers for whom the
// class matters apply visible() to the result.
DictionaryEntry *DictionaryFindEntry(Dictionary *dict, const char *name)
{
   void *value = nullptr;
   if (!HashTable_Lookup(dict->index, name, &value)) {
      return nullptr;
   }
   return static_cast<DictionaryEntry *>(value);
}

// Appends a new entry. With copy set, the name and any string value are duplicated; without it,
// the entry takes over both and later frees them, so they must be heap memory. The modified and
// secure fields are left zero for the caller to set.
DictionaryEntry *DictionaryAddEntry(Dictionary *dict, char *name, const void *value, uint32_t type,
                                    bool isDefault, bool copy)
{
   if (type > kMaxType) {
      NOT_REACHED();
   }
   auto *entry = static_cast<DictionaryEntry *>(Util_SafeCalloc(1, sizeof(DictionaryEntry)));
   entry->name = copy ? Util_SafeStrdup(name) : name;
   entry->type = type;
   entry->value = loadValue(value, type);
   if (isStringType(type) && copy) {
      // loadValue only borrowed the caller's text, so the entry needs its own duplicate here
      // before it can free it later.
      entry->value.stringValue = Util_SafeStrdup(entry->value.stringValue);
   }
   entry->isDefault = isDefault;

   // Entries are linked at the tail, which keeps the list in the order of creation.
   entry->prev = dict->lastEntry;
   if (dict->lastEntry != nullptr) {
      dict->lastEntry->next = entry;
   } else {
      dict->firstEntry = entry;
   }
   dict->lastEntry = entry;
   // The name must not be in the index yet. Dictionary_SetEx and Dictionary_GetEx both look it up
   // before they add.
   VERIFY(HashTable_Insert(dict->index, entry->name, entry));
   dict->numEntries++;
   return entry;
}

// Appends a line and takes over text, which DictionaryFreeLine later frees. When an entry is
// given, the two point at each other, and either free function has to break that link.
DictionaryLine *DictionaryAddLine(Dictionary *dict, char *text, DictionaryEntry *entry)
{
   auto *line = static_cast<DictionaryLine *>(Util_SafeCalloc(1, sizeof(DictionaryLine)));
   line->text = text;
   line->entry = entry;
   if (entry != nullptr) {
      entry->line = line;
   }
   line->prev = dict->lastLine;
   if (dict->lastLine != nullptr) {
      dict->lastLine->next = line;
   } else {
      dict->firstLine = line;
   }
   dict->lastLine = line;
   return line;
}

// Unlinks and frees one line. Its entry survives with a null line pointer, so it does not refer to
// freed memory.
void DictionaryFreeLine(Dictionary *dict, DictionaryLine *line)
{
   if (line->prev != nullptr) {
      line->prev->next = line->next;
   } else {
      dict->firstLine = line->next;
   }
   if (line->next != nullptr) {
      line->next->prev = line->prev;
   } else {
      dict->lastLine = line->prev;
   }
   if (line->entry != nullptr) {
      line->entry->line = nullptr;
   }
   DictionaryScrubFree(line->text);
   memset(static_cast<void *>(line), 0, sizeof *line);
   free(line);
}

void DictionaryFreeEntry(Dictionary *dict, DictionaryEntry *entry)
{
   int savedErrno = errno;
   // The index entry goes first, while entry->name is still readable as the key.
   HashTable_Delete(dict->index, entry->name);
   if (entry->prev != nullptr) {
      entry->prev->next = entry->next;
   } else {
      dict->firstEntry = entry->next;
   }
   if (entry->next != nullptr) {
      entry->next->prev = entry->prev;
   } else {
      dict->lastEntry = entry->prev;
   }
   dict->numEntries--;
   if (entry->line != nullptr) {
      // Cutting the link first means DictionaryFreeLine no longer reaches back into this entry,
      // which is itself being torn down.
      entry->line->entry = nullptr;
      DictionaryFreeLine(dict, entry->line);
   }
   if (isStringType(entry->type)) {
      DictionaryScrubFree(entry->value.stringValue);
   }
   DictionaryScrubFree(entry->name);
   DictionaryScrubFree(entry->textCache);
   DictionaryScrubFree(entry->ownText);
   memset(static_cast<void *>(entry), 0, sizeof *entry);
   free(entry);
   errno = savedErrno;
}

// Turns text into a value of the given type and reports bad text in msgs. Except for strings,
// result is written on failure too: it gets the fallback, or zero when fallback is null, and the
// return value is false. A string result borrows text. DictTypeAny is not accepted.
bool DictionaryConvertStringToValue(const char *name, const char *text, uint32_t type,
                                    const void *fallback, void *result, MsgList **msgs)
{
   int savedErrno = errno;
   bool ok = true;
   char *end = nullptr;
   switch (type) {
   case DictTypeString:
      *static_cast<const char **>(result) = text;
      break;
   case DictTypeBool: {
      bool error;
      bool b = Dictionary_StringToBool(text, &error);
      if (error) {
         b = fallback != nullptr && *static_cast<const bool *>(fallback);
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" is "
                        "not a valid boolean value. Using value \"%s\".\n",
                        text, name, boolText(b));
         ok = false;
      }
      *static_cast<bool *>(result) = b;
      break;
   }
   case DictTypeInt32: {
      int32_t used = fallback != nullptr ? *static_cast<const int32_t *>(fallback) : 0;
      long v = 0;
      // Empty text is a valid zero and gives no message. end stays null in that case, which is why
      // it is examined only inside this block.
      if (*text != '\0') {
         errno = 0;
         // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8.
         v = strtol(text, &end, 0);
         if (errno == ERANGE) {
            // Where long has 32 bits, "0xFFFFFFFF" overflows strtol. The unsigned retry accepts
            // it, and the cast below keeps the bits, so the result is -1. errno is cleared so that
            // the next test sees only the retry's outcome.
            errno = 0;
            v = static_cast<long>(strtoul(text, &end, 0));
         }
         if (errno == ERANGE) {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.integerOutOfRange)Value \"%s\" for variable "
                           "\"%s\" is out of range. Using value \"%d\".\n",
                           text, name, used);
            ok = false;
         } else if (*end != '\0') {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" "
                           "is not a valid integer value. Using value \"%d\".\n",
                           text, name, used);
            ok = false;
         }
      }
      *static_cast<int32_t *>(result) =
          ok ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v))) : used;
      break;
   }
   case DictTypeDouble: {
      double used = fallback != nullptr ? *static_cast<const double *>(fallback) : 0.0;
      double v = 0.0;
      if (*text != '\0') {
         errno = 0;
         v = strtod(text, &end);
         // Text such as "1e999" is refused here instead of being stored as infinity.
         if (errno == ERANGE) {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.doubleOutOfRange)Value \"%s\" for variable "
                           "\"%s\" is out of range. Using value \"%f\".\n",
                           text, name, used);
            ok = false;
         } else if (*end != '\0') {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is "
                           "not a valid floating point value. Using value \"%f\".\n",
                           text, name, used);
            ok = false;
         }
      }
      *static_cast<double *>(result) = ok ? v : used;
      break;
   }
   case DictTypeTriState: {
      bool error;
      int32_t t = Dictionary_StringToTriState(text, &error);
      if (error) {
         t = fallback != nullptr ? *static_cast<const int32_t *>(fallback) : 0;
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" is "
                        "not a valid tristate value. Using value \"%s\".\n",
                        text, name,
                        t == 0   ? "FALSE"
                        : t == 1 ? "TRUE"
                                 : "default");
         ok = false;
      }
      *static_cast<int32_t *>(result) = t;
      break;
   }
   case DictTypeInt64: {
      int64_t used = fallback != nullptr ? *static_cast<const int64_t *>(fallback) : 0;
      int64_t v = 0;
      if (*text != '\0') {
         errno = 0;
         // The unsigned parse covers both notations: "-5" wraps to 2^64 - 5, which the cast turns
         // back into -5, and "0xFFFFFFFFFFFFFFFF" becomes -1.
         v = static_cast<int64_t>(strtoull(text, &end, 0));
         if (errno == ERANGE) {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.integer64OutOfRange)Value \"%s\" for variable "
                           "\"%s\" is out of range. Using value \"%ld\".\n",
                           text, name, static_cast<long>(used));
            ok = false;
         } else if (*end != '\0') {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable \"%s\" "
                           "is not a valid integer value. Using value \"%ld\".\n",
                           text, name, static_cast<long>(used));
            ok = false;
         }
      }
      *static_cast<int64_t *>(result) = ok ? v : used;
      break;
   }
   default:
      NOT_REACHED();
   }
   // The parsers above set errno as a side channel; callers get back the value they had.
   errno = savedErrno;
   return ok;
}

// Replaces an entry's uninterpreted text with a typed value, once and for good. The entry must be
// DictTypeAny, since its value is read as a string. Nothing is marked modified, because a read
// alone can cause this.
void DictionaryNarrow(DictionaryEntry *entry, uint32_t type, const void *defaultValue,
                      MsgList **msgs)
{
   if (type == DictTypeString) {
      entry->type = type; // the text itself is the string
      return;
   }
   const char *text = entry->value.stringValue != nullptr ? entry->value.stringValue : "";
   // The result goes to a temporary because text still lives in the entry's own value; writing
   // there directly would lose the pointer to be freed.
   DictionaryValue value;
   memset(&value, 0, sizeof value);
   // The return value can be ignored: on bad text value already holds the default or zero, and
   // msgs holds the message.
   DictionaryConvertStringToValue(entry->name, text, type, defaultValue, &value, msgs);
   DictionaryScrubFree(entry->value.stringValue);
   entry->value = value;
   entry->type = type;
}

// Gives an existing entry a new value. A typed value can change the entry's type. Raw DictTypeAny
// text does not: it is converted to the type the entry already has.
void DictionaryModifyEntry(Dictionary *dict, DictionaryEntry *entry, const void *value,
                           uint32_t type, bool isDefault, MsgList **msgs)
{
   if (type > kMaxType) {
      NOT_REACHED();
   }
   if (type != DictTypeAny) {
      if (entry->type == DictTypeAny) {
         // The old text is replaced anyway: its conversion problems are not worth a message.
         DictionaryNarrow(entry, type, nullptr, nullptr);
      }
      // The flag is set here because the value alone may not show the change. Replacing Int32 7
      // with Bool false leaves false after retype, which storeIfChanged then finds equal to the
      // new value.
      if (entry->type != type) {
         retype(entry, type);
         entry->modified = true;
      }
      storeIfChanged(dict, entry, loadValue(value, type), isDefault);
      if (entry->modified) {
         dict->modified = true;
      }
      return;
   }

   const char *text = *static_cast<const char *const *>(value);
   if (entry->type != DictTypeAny) {
      // The current value serves as the fallback, so a message about bad text names the value that
      // stays in force.
      DictionaryValue converted;
      memset(&converted, 0, sizeof converted);
      if (entry->type == DictTypeString) {
         converted.stringValue = const_cast<char *>(text);
      } else if (!DictionaryConvertStringToValue(entry->name, text != nullptr ? text : "",
                                                 entry->type, &entry->value, &converted, msgs)) {
         converted = entry->value; // a bad text leaves the value as it was
      }
      storeIfChanged(dict, entry, converted, isDefault);
      return;
   }

   const char *old = entry->value.stringValue;
   // Null and "" count as the same raw text, so storing "" over null is no change. changed can be
   // true only for a non-null text, so the copy below always has a string to duplicate.
   bool changed = (old == nullptr && text != nullptr && *text != '\0') ||
                  (old != nullptr && text != nullptr && strcmp(old, text) != 0);
   if (changed) {
      // As in storeIfChanged, text may point into the old value and is copied before that is
      // freed.
      char *copy = Util_SafeStrdup(text);
      DictionaryScrubFree(entry->value.stringValue);
      entry->value.stringValue = copy;
      entry->modified = true;
   }
   entry->isDefault = isDefault;
   if (entry->modified) {
      dict->modified = true;
   }
}

// Sets a value under name, whichever class the entry had before. The result is the entry if this
// call created it and null if the name already existed, so null does not mean failure.
void *Dictionary_SetEx(Dictionary *dict, const void *value, uint32_t type, const char *name,
                       MsgList **msgs)
{
   uint32_t t = type & DictTypeMask;
   if (t > kMaxType) {
      NOT_REACHED();
   }
   bool secure = wantedSecure(dict, type);
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   DictionaryEntry *created = nullptr;
   if (entry != nullptr) {
      DictionaryModifyEntry(dict, entry, value, t, false, msgs);
   } else {
      entry = DictionaryAddEntry(dict, const_cast<char *>(name), value, t, false, true);
      // DictionaryAddEntry leaves a new entry unmodified; here it comes from an explicit set, so
      // both the entry and the dictionary are marked.
      entry->modified = true;
      entry->secure = secure;
      dict->modified = true;
      created = entry;
   }
   // A set also moves an existing entry into the requested class. That counts as a modification
   // even when the value is the same.
   if (entry->secure != secure) {
      entry->secure = secure;
      entry->modified = true;
      dict->modified = true;
   }
   return created;
}

void *Dictionary_Set(Dictionary *dict, const void *value, uint32_t type, const char *name)
{
   return Dictionary_SetEx(dict, value, type, name, nullptr);
}

// Typed read. The result points into the entry, at a static constant or at the caller's own
// defaultValue, so it must not be freed, and it lasts no longer than what it points to.
const void *Dictionary_GetEx(Dictionary *dict, const void *defaultValue, uint32_t type,
                             const char *name, MsgList **msgs)
{
   uint32_t t = type & DictTypeMask;
   if (t > kMaxType) {
      NOT_REACHED();
   }
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != nullptr && visible(dict, entry, type)) {
      // The first typed read fixes the type: an entry with the text "12" read as Int32 holds the
      // number 12 afterwards, and a later read as Bool gets its default.
      if (entry->type == DictTypeAny && t != DictTypeAny) {
         DictionaryNarrow(entry, t, defaultValue, msgs);
      }
      if (t == DictTypeAny || entry->type == t) {
         return &entry->value;
      }
      // Stored with another type: the stored bytes are never reinterpreted.
      const void *zero = zeroConstant(t, defaultValue);
      return zero != nullptr ? zero : defaultValue;
   }
   // A missing name with a zero default adds no entry, so such reads leave the dictionary as it
   // was.
   const void *zero = zeroConstant(t, defaultValue);
   if (zero != nullptr) {
      return zero;
   }
   if (entry != nullptr) {
      return defaultValue; // the name belongs to an entry of the other class
   }
   // Other defaults are recorded, and the first one wins: reading a missing name with default 5
   // creates an entry, and a later read with default 7 also returns 5. The entry is flagged
   // isDefault and not modified, since nobody set it.
   entry = DictionaryAddEntry(dict, const_cast<char *>(name), defaultValue, t, true, true);
   entry->secure = wantedSecure(dict, type);
   return &entry->value;
}

const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, uint32_t type,
                           const char *name)
{
   return Dictionary_GetEx(dict, defaultValue, type, name, nullptr);
}

// For string types the stored pointer itself comes back, possibly null, and buf is untouched.
// Other types are written to buf, so that result lasts only as long as the caller's buffer.
const char *DictionaryConvertValueToString(const void *value, uint32_t type, char *buf,
                                           size_t bufSize)
{
   switch (type) {
   case DictTypeAny:
   case DictTypeString:
      return *static_cast<const char *const *>(value);
   case DictTypeBool:
      Str_Sprintf(buf, bufSize, "%s", boolText(*static_cast<const bool *>(value)));
      return buf;
   case DictTypeInt32:
      Str_Sprintf(buf, bufSize, "%d", *static_cast<const int32_t *>(value));
      return buf;
   case DictTypeDouble:
      // %g keeps six significant digits: 0.1234567 becomes "0.123457".
      Str_Sprintf(buf, bufSize, "%g", *static_cast<const double *>(value));
      return buf;
   case DictTypeTriState:
      switch (*static_cast<const int32_t *>(value)) {
      case -1:
         Str_Sprintf(buf, bufSize, "%s", "DEFAULT");
         return buf;
      case 0:
      case 1:
         Str_Sprintf(buf, bufSize, "%s", boolText(*static_cast<const int32_t *>(value) == 1));
         return buf;
      default:
         NOT_REACHED();
      }
   case DictTypeInt64:
      Str_Sprintf(buf, bufSize, "%" PRId64, *static_cast<const int64_t *>(value));
      return buf;
   default:
      NOT_REACHED();
   }
}

// Gives an entry's text without narrowing it, so a DictTypeAny entry keeps its type. A missing
// entry, or one of the other class, gives null. The entry owns the result, and the caller must not
// free it.
const char *DictionaryGetAsString(Dictionary *dict, uint32_t flags, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry == nullptr || !visible(dict, entry, flags)) {
      return nullptr;
   }
   if (isStringType(entry->type)) {
      return entry->value.stringValue;
   }
   char buf[DICTIONARY_VALUE_TEXT_SIZE];
   const char *text = DictionaryConvertValueToString(&entry->value, entry->type, buf, sizeof buf);
   char *copy = Util_SafeStrdup(text);
   // buf ends with this call, so the text is kept in the entry. The next call for the same entry
   // frees it, which makes an earlier result for a non-string entry invalid.
   DictionaryScrubFree(entry->textCache);
   entry->textCache = copy;
   return copy;
}
