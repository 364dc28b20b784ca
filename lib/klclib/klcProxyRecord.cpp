// Reference and token helpers shared by the proxy's hub and forwarder records.

#include "klcProxyRecord.h"

void KlcProxyAddRef(KlcObject *record, uint32_t tag)
{
   KlcAddRefObject(record, tag);
}

KlcObject *KlcProxyResolve(const void *token, uint32_t kind, const char *caller)
{
   auto value = reinterpret_cast<uintptr_t>(token);
   // Only proxy code registers the proxy kinds, so a matching kind names a record of ours.
   if (value == 0 || (value & 0xF) != kind) {
      return nullptr;
   }
   KlcObject *object = nullptr;
   if (!KlcGetHandleFromTokenInt(value, kKlcTagDiag, caller, &object)) {
      return nullptr;
   }
   return object;
}
