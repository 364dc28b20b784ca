/*
 * Single-value reads and writes of the machine-wide defaults file "/etc/velkor/config" (the
 * preference store's host layer). Each call loads the whole file into a fresh dictionary, reads or
 * changes one entry, writes the file back when something changed and frees the dictionary;
 * failures are warned and give the default or false. Concurrent writers are not coordinated.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* The stored bool, or defaultValue when the file cannot be used or has no such entry. */
VLK_EXPORT bool HostDef_GetBool(bool defaultValue, const char *name);
/* A new copy of the stored string, or of defaultValue (null stays null). */
VLK_EXPORT char *HostDef_GetString(const char *defaultValue, const char *name);

/* Stores value under name; true when it is in the file (or the file needed no write). */
VLK_EXPORT bool HostDef_SetBool(const char *name, bool value);
VLK_EXPORT bool HostDef_SetString(const char *name, const char *value);

struct Dictionary;
/*
 * Writes dict to the defaults file when save is requested and it needs saving, then frees it.
 * False when a needed write failed.
 */
VLK_EXPORT bool HostDef_FreeDictionary(struct Dictionary *dict, bool save);

VLK_EXTERN_C_END
