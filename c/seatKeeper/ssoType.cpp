#include "ssoType.h"

namespace {

struct SsoTypeName {
   const char *name;
   int type;
};

constexpr SsoTypeName kSsoTypeNames[] = {
    {"password", kSsoPassword},
    {"doviran", kSsoDoviran},
    {"smartcard", kSsoSmartcard},
};

} // namespace

int mapSsoType(const std::string &text)
{
   for (const SsoTypeName &entry : kSsoTypeNames) {
      if (text == entry.name) {
         return entry.type;
      }
   }
   return kSsoNone;
}
