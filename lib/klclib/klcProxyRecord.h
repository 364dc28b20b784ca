/*
 * Records of the channel proxy (hub and forwarder): Klc objects registered in the handle maps
 * under the proxy's token kinds, handed to the library as client data and turned back into
 * records with a counted lookup; a lookup of a record being destroyed fails.
 */
#pragma once

#include "klcObject.h"

// One more reference under tag (kKlcTagDiag for working references).
void KlcProxyAddRef(KlcObject *record, uint32_t tag = kKlcTagDiag);
// A counted lookup (tag kKlcTagDiag) of a proxy record by token: its kind must match kind.
KlcObject *KlcProxyResolve(const void *token, uint32_t kind, const char *caller);
template <class T> T *KlcProxyResolveAs(const void *token, uint32_t kind, const char *caller)
{
   return static_cast<T *>(KlcProxyResolve(token, kind, caller));
}
// The record's token as client data for the library.
inline void *KlcProxyTokenOf(const KlcObject *record)
{
   return reinterpret_cast<void *>(record->tokenHandle);
}

