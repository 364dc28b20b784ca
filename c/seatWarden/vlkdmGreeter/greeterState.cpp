#include "greeterState.h"

#include <cstring>

void GreeterCredentials::wipeSecret()
{
   explicit_bzero(&secret[0], secret.size());
   secret.clear();
}

void GreeterCredentials::clear()
{
   user.clear();
   wipeSecret();
   uid = UINT32_MAX;
   gid = UINT32_MAX;
}

GreeterGlobals &greeter()
{
   static GreeterGlobals *globals = new GreeterGlobals;
   return *globals;
}
