// URL parsing and percent-decoding.

#include "uri.h"
#include "codeset.h"
#include "hexDigit.h"
#include "strutil.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

struct DefaultPort {
   const char *scheme;
   const char *port;
};

constexpr DefaultPort kDefaultPorts[] = {
    {"ftp", "21"}, {"ssh", "22"}, {"telnet", "23"}, {"http", "80"}, {"https", "443"},
};

void clearParts(URI_Info *info)
{
   info->scheme = info->user = info->password = info->host = info->port = nullptr;
   info->path = info->query = info->fragment = nullptr;
   info->ipv6 = false;
}

bool isSchemeChar(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.';
}

void parseNetLoc(URI_Info *info, char *netloc)
{
   char *at = strrchr(netloc, '@');
   char *host = netloc;
   if (at != nullptr) {
      *at = '\0';
      info->user = netloc;
      char *colon = strchr(netloc, ':');
      if (colon != nullptr) {
         *colon = '\0';
         info->password = colon + 1;
      }
      host = at + 1;
   }
   if (host[0] == '[') {
      char *close = strchr(host, ']');
      if (close != nullptr && (close[1] == '\0' || close[1] == ':')) {
         bool hasPort = close[1] == ':';
         *close = '\0';
         info->host = host + 1;
         info->ipv6 = true;
         if (hasPort && close[2] != '\0') {
            info->port = close + 2;
         }
         return;
      }
   }
   info->host = host;
   char *colon = strchr(host, ':');
   if (colon != nullptr) {
      *colon = '\0';
      info->port = colon + 1;
   }
}

} // namespace

extern "C" {

void URI_InfoInit(URI_Info *info, const char *url)
{
   info->text = Util_SafeStrdup(url);
   clearParts(info);
}

void URI_InfoInitNoCopy(URI_Info *info, char *url)
{
   info->text = url;
   clearParts(info);
}

void URI_InfoRelease(URI_Info *info)
{
   free(info->text);
   info->text = nullptr;
   clearParts(info);
}

void URI_ParseURL(URI_Info *info)
{
   clearParts(info);
   char *rest = info->text;
   char *colon = strchr(rest, ':');
   if (colon != nullptr && colon != rest) {
      bool schemeChars = true;
      for (char *p = rest; p < colon && schemeChars; p++) {
         schemeChars = isSchemeChar(*p);
      }
      int32_t port;
      if (schemeChars && !StrUtil_StrToInt(&port, colon + 1)) {
         *colon = '\0';
         info->scheme = rest;
         rest = colon + 1;
      }
   }
   if (rest[0] == '/' && rest[1] == '/') {
      size_t len = strcspn(rest + 2, "/?#");
      // Moved over the two slashes, the authority can be terminated without cutting the
      // delimiter that starts the path.
      memmove(rest, rest + 2, len);
      rest[len] = '\0';
      parseNetLoc(info, rest);
      rest += len + 2;
   }
   char *hash = strchr(rest, '#');
   if (hash != nullptr) {
      *hash = '\0';
      info->fragment = hash + 1;
   }
   char *question = strchr(rest, '?');
   if (question != nullptr) {
      *question = '\0';
      info->query = question + 1;
   }
   info->path = rest;
}

void URI_ParseNetLoc(URI_Info *info)
{
   clearParts(info);
   parseNetLoc(info, info->text);
}

bool URI_ParseAndDecodeURL(URI_Info *info)
{
   URI_ParseURL(info);
   for (char *part : {info->user, info->password, info->host, info->port, info->path}) {
      if (URI_URLDecode(part) != URI_DECODE_OK) {
         return false;
      }
   }
   return true;
}

int URI_URLDecode(char *string)
{
   if (string == nullptr) {
      return URI_DECODE_OK;
   }
   char *first = strchr(string, '%');
   if (first == nullptr) {
      return URI_DECODE_OK;
   }
   char *in = first;
   char *out = first;
   while (*in != '\0') {
      if (*in != '%') {
         *out++ = *in++;
         continue;
      }
      int high = vlk::hexDigitValue(in[1]);
      int low = high < 0 ? -1 : vlk::hexDigitValue(in[2]);
      if (low < 0) {
         *out = '\0';
         return URI_DECODE_BAD_ESCAPE;
      }
      char byte = static_cast<char>(high * 16 + low);
      if (byte == '\0') {
         *out = '\0';
         return URI_DECODE_NUL;
      }
      *out++ = byte;
      in += 3;
   }
   *out = '\0';
   return CodeSet_IsValidUTF8(first, static_cast<size_t>(out - first)) ? URI_DECODE_OK
                                                                       : URI_DECODE_BAD_UTF8;
}

bool URI_ForEachFragmentOption(const char *text, URI_FragmentOptionCallback cb, void *clientData)
{
   char *copy = Util_SafeStrdup(text);
   bool ok = true;
   char *item = copy;
   while (ok && item != nullptr) {
      char *amp = strchr(item, '&');
      if (amp != nullptr) {
         *amp = '\0';
      }
      char *value = strchr(item, '=');
      if (value != nullptr) {
         *value++ = '\0';
      }
      ok = URI_URLDecode(value) == URI_DECODE_OK && URI_URLDecode(item) == URI_DECODE_OK &&
           cb(item, value, clientData);
      item = amp != nullptr ? amp + 1 : nullptr;
   }
   free(copy);
   return ok;
}

const char *URI_GetDefaultPort(const char *scheme)
{
   for (const DefaultPort &d : kDefaultPorts) {
      if (strcasecmp(d.scheme, scheme) == 0) {
         return d.port;
      }
   }
   return nullptr;
}

} // extern "C"
