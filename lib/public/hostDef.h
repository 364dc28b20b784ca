/*
 * Single-value reads of the machine-wide defaults file "/etc/velkor/config" (the preference
 * store's host layer). Each call loads the whole file into a fresh dictionary, reads one entry
 * and frees it; failures are warned and give the default.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* The stored bool, or defaultValue when the file cannot be used or has no such entry. */
VLK_EXPORT bool HostDef_GetBool(bool defaultValue, const char *name);
/* A new copy of the stored string, or of defaultValue (null stays null). */
VLK_EXPORT char *HostDef_GetString(const char *defaultValue, const char *name);

VLK_EXTERN_C_END
