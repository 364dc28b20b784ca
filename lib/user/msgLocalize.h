// Catalog helpers of the message service: lookups, the argument check of translated formats and
// the catalog path.
#pragma once

#include "dictionary.h"

// The catalog's string for id (nothing recorded), or null; catalog may be null. Under msgLock.
const char *MsgLocalizeLookup(Dictionary *catalog, const char *id);

// True when translated uses only positions that defaultFmt uses, each with the same argument
// kind, and has no %n: only then may it be filled with the arguments collected for defaultFmt.
bool MsgLocalizeFormatsCompatible(const char *defaultFmt, const char *translated);

// dir/messages/locale/name.vlkmsg, with libdir for a null dir; null when locale or name holds
// "/" or "..", or libdir is empty.
char *MsgLocalizeCatalogPath(const char *locale, const char *name, const char *dir);
