// The rewrite and argument rules of the display-environment PAM module.

#include "displayLocalForm.h"

#include <cstring>

namespace vlkpam {

namespace {

// The loopback host names of a TCP display: "localhost", IPv4 127.0.0.0/8, IPv6 "::1" (bare or
// in brackets).
bool IsLoopbackHost(const char *host, size_t length)
{
   const auto is = [&](const char *name) {
      return strlen(name) == length && strncmp(host, name, length) == 0;
   };
   if (is("localhost") || is("::1") || is("[::1]")) {
      return true;
   }
   return length > 4 && strncmp(host, "127.", 4) == 0 && strspn(host, "0123456789.") == length;
}

} // namespace

const char *LocalDisplayStart(const char *value)
{
   if (value == nullptr) {
      return nullptr;
   }
   // IPv6 hosts hold colons of their own: the display follows the last one.
   const char *colon = strchr(value, ':');
   if (colon == nullptr || colon == value) {
      return nullptr;
   }
   const char *last = strrchr(value, ':');
   if (IsLoopbackHost(value, static_cast<size_t>(colon - value)) ||
       IsLoopbackHost(value, static_cast<size_t>(last - value))) {
      return nullptr;
   }
   return colon;
}

bool HasDebugArgument(int argc, const char *const *argv)
{
   for (int i = 0; i < argc && argv != nullptr; i++) {
      if (argv[i] != nullptr && strcmp(argv[i], "debug") == 0) {
         return true;
      }
   }
   return false;
}

} // namespace vlkpam
