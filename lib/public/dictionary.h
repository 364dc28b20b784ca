/*
 * Dictionary: an ordered set of named, typed values that also keeps the text lines it was read
 * from, so that it can be written back with comments and order preserved. Names compare without
 * regard to ASCII case unless the dictionary is made case-sensitive. Not thread-safe: its owner
 * guards it. Every text the dictionary frees is overwritten with zeros first.
 *
 * Values are passed and returned through pointers to the value's type: const char * for the
 * string types, bool, int32_t (int32 and tri-state), double, int64_t.
 */
#pragma once

#include "keySafe.h"
#include "msgList.h"
#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

typedef struct Dictionary Dictionary;

/* Value types: the low 12 bits of a type argument. */
#define DictTypeAny 0u      /* text not yet read with a type */
#define DictTypeString 1u   /* const char *, may be null */
#define DictTypeBool 2u     /* bool */
#define DictTypeInt32 3u    /* int32_t */
#define DictTypeDouble 4u   /* double */
#define DictTypeTriState 5u /* int32_t: 0 false, 1 true, -1 default */
#define DictTypeInt64 6u    /* int64_t */
#define DictTypeMask 0xfffu
/* Class bits of a type argument: the request addresses plain or secure entries. */
#define DictFlagPlain 0x1000u
#define DictFlagSecure 0x2000u

/*
 * An empty dictionary whose index has numBuckets buckets (0 means 512; otherwise a power of two,
 * or the process stops). Names ignore ASCII case unless caseSensitive.
 */
VLK_EXPORT Dictionary *Dictionary_CreateEx(uint32_t numBuckets, bool caseSensitive);
/* Dictionary_CreateEx(512, false). */
VLK_EXPORT Dictionary *Dictionary_Create(void);
/* Removes every entry and line and forgets the encoding; the encryption state stays. */
VLK_EXPORT void Dictionary_ClearPreserveKeys(Dictionary *dict);
/* Dictionary_ClearPreserveKeys, then the clear hook when one is set. */
VLK_EXPORT void Dictionary_Clear(Dictionary *dict);
/* Clears and frees the dictionary; null is ignored; errno is preserved. */
VLK_EXPORT void Dictionary_Free(Dictionary *dict);

/*
 * Stores *value under name with type (plus an optional class bit). Returns the entry's opaque
 * handle when it was created, null when an existing entry was changed. Conversion messages go to
 * *msgs (msgs may be null).
 */
VLK_EXPORT void *Dictionary_SetEx(Dictionary *dict, const void *value, uint32_t type,
                                  const char *name, MsgList **msgs);
/* Dictionary_SetEx without messages. */
VLK_EXPORT void *Dictionary_Set(Dictionary *dict, const void *value, uint32_t type,
                                const char *name);

/*
 * A pointer to the stored value of name read as type. A text entry is converted to the type on
 * its first typed read (a bad text gives *defaultValue and a message). A missing name gives the
 * default: a zero default (false, 0, -1 or 0 tri-state, 0.0, null) as a constant, any other
 * recorded as a default entry. An entry stored with another type gives the default and is left
 * alone. Valid until the entry changes or goes.
 */
VLK_EXPORT const void *Dictionary_GetEx(Dictionary *dict, const void *defaultValue, uint32_t type,
                                        const char *name, MsgList **msgs);
/* Dictionary_GetEx without messages. */
VLK_EXPORT const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, uint32_t type,
                                      const char *name);

/* Removes the entry and its line; false when there was none. */
VLK_EXPORT bool Dictionary_Unset(Dictionary *dict, const char *name);
/* Removes every entry whose name begins with prefix (any case); true when any went. */
VLK_EXPORT bool Dictionary_UnsetWithPrefix(Dictionary *dict, const char *prefix);
/* True when an entry exists, a recorded default included. */
VLK_EXPORT bool Dictionary_IsDefined(Dictionary *dict, const char *name);
/* True when any entry's name begins with prefix (any case). */
VLK_EXPORT bool Dictionary_IsDefinedWithPrefix(Dictionary *dict, const char *prefix);
/* True when there is no entry or only a recorded default. */
VLK_EXPORT bool Dictionary_NotSet(Dictionary *dict, const char *name);

/*
 * Assigns "name=value" text (name up to the first "="; value "" when none). A name that exists
 * is refused with a msg.dictionary.alreadyDefined.string message; returns false then.
 */
VLK_EXPORT bool Dictionary_SetFromString(Dictionary *dict, const char *text, MsgList **msgs);
/* As Dictionary_SetFromString, but an existing entry takes the new text. */
VLK_EXPORT bool Dictionary_RestoreFromString(Dictionary *dict, const char *text, MsgList **msgs);

/*
 * Reads name as a string with defaultValue and returns the choice (from the null-terminated
 * choices) it equals without regard to case; a value matching none gives defaultValue (with a
 * message unless the value is empty). Null when the read gives null.
 */
VLK_EXPORT const char *Dictionary_GetStringEnum(Dictionary *dict, const char *defaultValue,
                                                const char *const *choices, const char *name,
                                                MsgList **msgs);

/*
 * The text form of name ("TRUE", "%d", "%g", "DEFAULT", ...); null when there is no visible
 * entry. The text belongs to the dictionary. The Plain and Secure forms address those classes.
 */
VLK_EXPORT const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
VLK_EXPORT const char *Dictionary_GetAsStringPlain(Dictionary *dict, const char *name);
VLK_EXPORT const char *Dictionary_GetAsStringSecure(Dictionary *dict, const char *name);

/* Number of entries that are not recorded defaults. */
VLK_EXPORT int32_t Dictionary_NumberOfEntries(Dictionary *dict);

/* Called by Dictionary_Iterate; text is valid during the call only. */
typedef void (*DictionaryIterateFn)(const char *name, const char *text, int secure, int index,
                                    void *clientData);
/*
 * Calls fn for each entry in creation order (recorded defaults only with includeDefaults) and
 * returns the number of calls.
 */
VLK_EXPORT int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *clientData,
                                  bool includeDefaults);

/* True when the dictionary or any entry is marked modified. */
VLK_EXPORT bool Dictionary_NeedSave(Dictionary *dict);
/* Marks the dictionary modified. */
VLK_EXPORT void Dictionary_MarkModified(Dictionary *dict);
/* Marks an existing entry modified and no longer a default, and the dictionary modified. */
VLK_EXPORT void Dictionary_MarkEntryModified(Dictionary *dict, const char *name);
/* The encoding number of the file form; -2 when not yet known. */
VLK_EXPORT int32_t Dictionary_GetEncoding(Dictionary *dict);
/* Sets the encoding number without converting anything. */
VLK_EXPORT void Dictionary_SetEncoding(Dictionary *dict, int32_t encoding);

/*
 * Logs every entry that is not a recorded default as "DICT %25s = ...". Key material, guest
 * info and encrypted entries show "<not printed>"; names that look like secrets (password,
 * passwd, secret, token, cookie, credential, key) show only their first four characters.
 */
VLK_EXPORT void Dictionary_LogNotDefault(Dictionary *dict);

/*
 * Boolean text: true for "", "1", "true", "t", "yes", "y", "on"; false for "0", "false", "f",
 * "no", "n", "off" (any case). Anything else (and null) gives false and sets *error (error may be
 * null; it is cleared first).
 */
VLK_EXPORT bool Dictionary_StringToBool(const char *text, bool *error);
/* The bool rules as 1 or 0, else "default", "dontcare", "auto" as -1, else 0 with *error set. */
VLK_EXPORT int32_t Dictionary_StringToTriState(const char *text, bool *error);

/*
 * The Dict_ family: the name is formatted printf-style (cut at 1023 bytes), then Dictionary_Set
 * or Dictionary_Get is called with the type; Plain adds DictFlagPlain, Secure DictFlagSecure.
 * Dict_GetString* return a new copy (free() it; null stays null).
 */
VLK_EXPORT void Dict_SetAny(Dictionary *dict, const char *value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetAnyPlain(Dictionary *dict, const char *value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetAnySecure(Dictionary *dict, const char *value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetString(Dictionary *dict, const char *value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetStringPlain(Dictionary *dict, const char *value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetStringSecure(Dictionary *dict, const char *value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetBool(Dictionary *dict, bool value, const char *fmt, ...) VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetBoolPlain(Dictionary *dict, bool value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetBoolSecure(Dictionary *dict, bool value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetLong(Dictionary *dict, int32_t value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetLongPlain(Dictionary *dict, int32_t value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetLongSecure(Dictionary *dict, int32_t value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetDouble(Dictionary *dict, double value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetDoublePlain(Dictionary *dict, double value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetDoubleSecure(Dictionary *dict, double value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetInt64(Dictionary *dict, int64_t value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetInt64Plain(Dictionary *dict, int64_t value, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT void Dict_SetInt64Secure(Dictionary *dict, int64_t value, const char *fmt, ...)
    VLK_PRINTF(3, 4);

VLK_EXPORT char *Dict_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT char *Dict_GetStringPlain(Dictionary *dict, const char *defaultValue, const char *fmt,
                                     ...) VLK_PRINTF(3, 4);
VLK_EXPORT char *Dict_GetStringSecure(Dictionary *dict, const char *defaultValue, const char *fmt,
                                      ...) VLK_PRINTF(3, 4);
VLK_EXPORT bool Dict_GetBool(Dictionary *dict, bool defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT bool Dict_GetBoolPlain(Dictionary *dict, bool defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT bool Dict_GetBoolSecure(Dictionary *dict, bool defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int32_t Dict_GetLong(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int32_t Dict_GetLongPlain(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int32_t Dict_GetLongSecure(Dictionary *dict, int32_t defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT double Dict_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT double Dict_GetDoublePlain(Dictionary *dict, double defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT double Dict_GetDoubleSecure(Dictionary *dict, double defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int64_t Dict_GetInt64(Dictionary *dict, int64_t defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int64_t Dict_GetInt64Plain(Dictionary *dict, int64_t defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int64_t Dict_GetInt64Secure(Dictionary *dict, int64_t defaultValue, const char *fmt, ...)
    VLK_PRINTF(3, 4);
/* A new copy of Dictionary_GetStringEnum's result, without messages. */
VLK_EXPORT char *Dict_GetStringEnum(Dictionary *dict, const char *defaultValue,
                                    const char *const *choices, const char *fmt, ...)
    VLK_PRINTF(4, 5);
/* Dictionary_Unset of the formatted name. */
VLK_EXPORT void Dict_Unset(Dictionary *dict, const char *fmt, ...) VLK_PRINTF(2, 3);

/*
 * Encryption. An encrypted dictionary keeps its secure entries' lines encrypted in its file, after
 * the plain lines, as two entries: "encryption.keySafe" (the text of the key safe that holds the
 * data key, sealed for one or more key locators) and "encryption.data" (the Base64 of the lines
 * encrypted under the data key, with the key safe's keyed hash). The secure entry
 * "encryption.unspecified.default" gives the class of entries set without a class bit:
 * "encrypt" (also when absent) makes them secure, "plain" plain; any other value makes unlocking
 * and re-keying fail. A loaded encrypted dictionary is locked (the two entries present, no key
 * safe) until Dictionary_Unlock; an unlocked one is written encrypted again by the writer.
 */

/* True when unlocked or locked: the write hook is set or "encryption.keySafe" is defined. */
VLK_EXPORT bool Dictionary_IsEncrypted(Dictionary *dict);

/*
 * Opens a locked dictionary with the caller's key ring and locator state (credentials; may be
 * null): removes the two encryption entries and adds the decrypted entries as secure entries.
 * True, with nothing done, for a plain or already unlocked dictionary. A locked dictionary whose
 * key safe has no "encryption.data" beside it becomes plain. Failures append a message to *msgs
 * and give false:
 * - encryption information missing, key not in the ring (msg.dictionary.unlock.noKey), key safe
 *   error, bad Base64, unknown keyed hash, decryption or MAC failure: the dictionary stays locked,
 *   both entries in place;
 * - a decrypted name that is also a plain entry (msg.dictionary.conflicted.encryption) or a
 *   decrypted line that stops reading: the entries decrypted so far stay, the dictionary stays
 *   unlocked and is written encrypted;
 * - a bad "encryption.unspecified.default": the dictionary returns to its locked state.
 * A decrypted line naming a metavariable (a name beginning with ".") creates no entry: it is
 * logged as unrecognized and otherwise ignored.
 */
VLK_EXPORT bool Dictionary_Unlock(Dictionary *dict, const KeySafeUserRing *ring,
                                  KeyLocatorState *state, MsgList **msgs);

/*
 * Drops the encryption state (a locked dictionary loses its encrypted entries, with a warning).
 * With a ring, a new data key is sealed in a new key safe for the ring's locators and every entry
 * takes the default class. False when sealing fails or the default class is invalid. The
 * dictionary is marked modified.
 */
VLK_EXPORT bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring);

/* The key safe of an unlocked dictionary (owned by it), else null. */
VLK_EXPORT KeySafe *Dictionary_GetKeySafe(Dictionary *dict);

/*
 * A copy of the key safe in *out (the caller destroys it): a clone of an unlocked dictionary's,
 * or imported (locked) from a locked dictionary's "encryption.keySafe". False, with *out null,
 * for a dictionary that is not encrypted or when copying fails.
 */
VLK_EXPORT bool Dictionary_CloneKeySafe(Dictionary *dict, KeySafe **out);

/*
 * Gives dst copies of src's key safe and key and derives dst's classes; every entry of dst then
 * takes the default class. A src without key safe leaves dst plain. False when copying fails or
 * dst's default class is invalid.
 */
VLK_EXPORT bool Dictionary_CopyCryptoState(Dictionary *dst, Dictionary *src);

/*
 * A new dictionary with src's entries (recorded defaults left out), their classes, its encoding
 * and its encryption state; withLines also copies the lines (comments and order) of the file
 * form. Null when the encryption state cannot be copied.
 */
VLK_EXPORT Dictionary *Dictionary_Clone(Dictionary *dict, bool withLines);

/*
 * Replaces the key safe's pairs whose locker has the type by pairs for the ring's locators and
 * marks the dictionary modified. False (with a warning, nothing changed) when the dictionary is
 * not unlocked, no such pair exists or sealing fails.
 */
VLK_EXPORT bool Dictionary_ReplaceLocator(Dictionary *dict, KeyLocatorType type,
                                          const KeySafeUserRing *ring);

VLK_EXTERN_C_END
