/*
 * A small key/value list of strings kept sorted by name (strcmp), names unique, as a disk
 * descriptor holds them. Every string handed out is a new copy that the caller frees.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct DDB DDB;

/* A new, empty database. */
VLK_EXPORT DDB *DDBCreate(void);
/* Frees every entry and the database; null is ignored. */
VLK_EXPORT void DDBDestroy(DDB *db);
/*
 * Sets name to the formatted value: a changed value is logged ("DDB: ... (was ...)"), an equal
 * one changes nothing, a new name is inserted in order. A count that would wrap is fatal.
 */
VLK_EXPORT void DDBSet(DDB *db, const char *name, const char *fmt, ...) VLK_PRINTF(3, 4);
/* A copy of the value of name, or null (also for a null database). */
VLK_EXPORT char *DDBGet(const DDB *db, const char *name);
/* True when the value reads as "%d" (negative values keep their 32-bit pattern). */
VLK_EXPORT bool DDBGetUint32(const DDB *db, const char *name, uint32_t *value);
/* True when the value reads as "%lu". */
VLK_EXPORT bool DDBGetUint64(const DDB *db, const char *name, uint64_t *value);
/* Removes name when present. */
VLK_EXPORT void DDBEntryRemove(DDB *db, const char *name);
/*
 * A new null-terminated array of copies of all names in order (only the terminator when empty);
 * null for a null database. Caller frees each name and the array.
 */
VLK_EXPORT char **DDBEnumerate(const DDB *db);
/* True when both exist and hold the same names with the same values. */
VLK_EXPORT bool DDBCompare(const DDB *a, const DDB *b);
/* Logs "DDB: <name> = '<value>'" per entry; null is ignored. */
VLK_EXPORT void DDBDumpToLog(const DDB *db);

VLK_EXTERN_C_END
