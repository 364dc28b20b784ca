// The dictionary's records and internal operations, shared with the file loader, the writer and
// the encryption layer.

#pragma once

#include "dictionary.h"
#include "dynbuf.h"
#include "hashTable.h"

VLK_EXTERN_C_BEGIN

struct KeySafe;
struct CryptoKey;
typedef struct DictionaryLine DictionaryLine;

typedef union DictionaryValue {
   char *stringValue;  /* types 0 and 1 */
   bool boolValue;     /* type 2 */
   int32_t int32Value; /* types 3 and 5 */
   double doubleValue; /* type 4 */
   int64_t int64Value; /* type 6 */
} DictionaryValue;

typedef struct DictionaryEntry {
   struct DictionaryEntry *prev, *next; /* creation order */
   DictionaryValue value;
   char *name;
   uint32_t type;
   bool modified;        /* the value differs from the file's text: the line must be regenerated */
   bool written;         /* scratch flag of the writer */
   bool isDefault;       /* only records a default handed to a read */
   bool secure;          /* belongs to the encrypted part */
   char *textCache;      /* last text handed out by DictionaryGetAsString */
   DictionaryLine *line; /* the line holding the entry's text, or null */
   char *ownText;        /* marshalled line kept by the writer for an entry without a line */
} DictionaryEntry;

struct DictionaryLine {
   DictionaryLine *prev, *next; /* file order */
   char *text;                  /* owned, ends in "\n" */
   DictionaryEntry *entry;      /* null for comments, blank and duplicate lines */
};

/*
 * Turns the text of the secure entries' lines (length bytes, not NUL-terminated) into the lines
 * that replace them in the file, appended to out; false fails the write.
 */
typedef bool (*DictionaryWriteHook)(Dictionary *dict, const char *text, size_t length, DynBuf *out);
typedef void (*DictionaryClearHook)(Dictionary *dict);

struct Dictionary {
   DictionaryEntry *firstEntry, *lastEntry;
   DictionaryLine *firstLine, *lastLine;
   char *fileName;          /* while a file is read, else null */
   int32_t lineNumber;      /* 1-based while a file is read, else 0 */
   HashTable *index;        /* name to entry; the names belong to the entries */
   struct KeySafe *keySafe; /* null unless encrypted */
   struct CryptoKey *key;
   int32_t numEntries; /* recorded defaults included */
   int32_t encoding;   /* -2: not yet known */
   bool modified;
   bool caseSensitive; /* names compare with regard to case */
   bool defaultSecure;
   DictionaryWriteHook writeHook;
   DictionaryClearHook clearHook;
};

/* Size of the buffer of DictionaryConvertValueToString. */
#define DICTIONARY_VALUE_TEXT_SIZE 32

/* Results of DictionaryParseReadLine. */
enum {
   DictionaryLineAccepted = 0, /* stored, or a line that needs nothing */
   DictionaryLineRejected = 1, /* refused (duplicate name, bad encoding line); reading goes on */
   DictionaryLineStop = 2,     /* reading stops */
};

/* Overwrites a string with zeros and frees it, preserving errno; null is ignored. */
void DictionaryScrubFree(char *s);

/* The entry of name (recorded defaults included), or null. */
DictionaryEntry *DictionaryFindEntry(Dictionary *dict, const char *name);
/*
 * Appends a new entry. With copy the name and a string value are copied, otherwise the entry
 * takes them. A type above 6 stops the process.
 */
DictionaryEntry *DictionaryAddEntry(Dictionary *dict, char *name, const void *value, uint32_t type,
                                    bool isDefault, bool copy);
/* Changes an entry's value (type 0: the value is text to convert); see Dictionary_SetEx. */
void DictionaryModifyEntry(Dictionary *dict, DictionaryEntry *entry, const void *value,
                           uint32_t type, bool isDefault, MsgList **msgs);
/* Gives a type-0 entry the type, converting its text (bad text: *defaultValue, or zero). */
void DictionaryNarrow(DictionaryEntry *entry, uint32_t type, const void *defaultValue,
                      MsgList **msgs);
/* Unlinks the entry and its line from the dictionary and frees them. */
void DictionaryFreeEntry(Dictionary *dict, DictionaryEntry *entry);
/*
 * Appends a line record holding text (taken; it must end in a newline) for entry (null for a
 * comment, blank or duplicate line) and links the entry to it.
 */
DictionaryLine *DictionaryAddLine(Dictionary *dict, char *text, DictionaryEntry *entry);
/* Unlinks a line record from the dictionary and frees it with its text. */
void DictionaryFreeLine(Dictionary *dict, DictionaryLine *line);
/*
 * The text form of a value (iterate forms): strings as stored, others written into buf
 * (DICTIONARY_VALUE_TEXT_SIZE bytes).
 */
const char *DictionaryConvertValueToString(const void *value, uint32_t type, char *buf,
                                           size_t bufSize);
/*
 * Converts text to type into *result. Bad text: *fallback (zero when null) with a message naming
 * name, and false. Types 0 and above 6 stop the process. A string result is a pointer into text.
 */
bool DictionaryConvertStringToValue(const char *name, const char *text, uint32_t type,
                                    const void *fallback, void *result, MsgList **msgs);
/* The text form of a visible entry (flags: 0, DictFlagPlain or DictFlagSecure), or null. */
const char *DictionaryGetAsString(Dictionary *dict, uint32_t flags, const char *name);

/*
 * Handles one line read from a dictionary file: line is its text without the LF, name and value
 * its parts (both null for a line that is not an assignment). Stores the entry (neither modified
 * nor secure) and keeps the line; metavariable lines are applied or logged and not kept.
 */
int DictionaryParseReadLine(Dictionary *dict, const char *line, const char *name, const char *value,
                            MsgList **msgs);

/*
 * The write hook of an unlocked encrypted dictionary: appends "encryption.keySafe" with the key
 * safe's text and "encryption.data" with the Base64 of the text encrypted under the data key
 * (with the key safe's keyed hash) to out. Failures are warnings and give false.
 */
bool DictionaryEncryptData(Dictionary *dict, const char *text, size_t length, DynBuf *out);
/*
 * The clear hook: destroys the key safe and the key, clears the default-secure flag, both hooks
 * and every entry's secure flag, then marks "encryption.unspecified.default" secure.
 */
void DictionaryClearCryptoState(Dictionary *dict);
/*
 * Derives the classes from "encryption.unspecified.default" (read as a secure string): absent or
 * "encrypt" makes new entries secure, "plain" plain, anything else gives false. Both hooks are
 * set when the dictionary has a key safe and cleared otherwise, whatever the result.
 */
bool DictionaryInitCrypto(Dictionary *dict);

VLK_EXTERN_C_END
