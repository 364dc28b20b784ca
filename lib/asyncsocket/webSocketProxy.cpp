/*
 * The HTTP CONNECT exchange of a WebSocket client with its proxy.
 */

#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "str.h"
#include "strutil.h"
#include "uri.h"
#include "util.h"
#include "webSocketHandshake.h"

namespace {

// Turns a proxy setting into host, port and optional credentials, writes the CONNECT request that
// carries them, and sorts the proxy's answer into three outcomes. The strings a successful
// WebSocketProxyParse puts into a WebSocketProxy belong to it until WebSocketProxyClear. The
// tunnel's target comes from the caller and is not part of the proxy data.
constexpr char kHttpScheme[] = "http://";
constexpr int32_t kHttpDefaultPort = 80;
constexpr int32_t kMaxPort = 65535;

void wipeFree(char *text, size_t size)
{
   if (text != nullptr) {
      memset(text, 0, size);
      free(text);
   }
}

void wipeFreeString(char *text)
{
   if (text != nullptr) {
      wipeFree(text, strlen(text));
   }
}

} // namespace

// Overwrites *out before any check, so a refusal leaves it empty. Strings it held before are not
// freed: a filled one goes through WebSocketProxyClear first.
bool WebSocketProxyParse(const char *text, WebSocketProxy *out)
{
   *out = WebSocketProxy{};
   if (text == nullptr || *text == '\0') {
      return false;
   }
   bool hasHttp = strncmp(text, kHttpScheme, sizeof kHttpScheme - 1) == 0;
   if (!hasHttp && strstr(text, "://") != nullptr) {
      return false;
   }
   char *url =
       hasHttp ? Util_SafeStrdup(text) : Str_SafeAsprintf(nullptr, "%s%s", kHttpScheme, text);
   // Taken before the parse, which may cut the text with terminators that would make a later
   // strlen come out short.
   size_t urlSize = strlen(url);
   URI_Info info;
   URI_InfoInitNoCopy(&info, url);
   bool ok = URI_ParseAndDecodeURL(&info) && info.host != nullptr && *info.host != '\0';
   int32_t port = kHttpDefaultPort;
   if (ok && info.port != nullptr && *info.port != '\0') {
      // A missing or empty port keeps 80; 0, 65536 or a non-number fails the whole parse.
      ok = StrUtil_StrToInt(&port, info.port) && port > 0 && port <= kMaxPort;
   }
   if (ok) {
      out->host = Util_SafeStrdup(info.host);
      out->port = port;
      if (info.user != nullptr && *info.user != '\0') {
         out->hasCredentials = true;
         out->user = Util_SafeStrdup(info.user);
         out->password = Util_SafeStrdup(info.password != nullptr ? info.password : "");
      }
   }
   /* The text held the credentials in clear: wipe all of it, cut into pieces or not. */
   memset(info.text, 0, urlSize);
   URI_InfoRelease(&info);
   return ok;
}

void WebSocketProxyClear(WebSocketProxy *proxy)
{
   free(proxy->host);
   wipeFreeString(proxy->user);
   wipeFreeString(proxy->password);
   *proxy = WebSocketProxy{};
}

bool WebSocketProxyBuildConnect(WebSocketHttpRequest *buf, const char *target,
                                const WebSocketProxy *proxy)
{
   // Checked because the target is printed into two header lines, and a space would split the
   // request line.
   if (!WebSocketHttpValueValid(target) || strchr(target, ' ') != nullptr) {
      return false;
   }
   WebSocketHttpRequestReset(buf);
   WebSocketHttpRequestPrintf(buf, "CONNECT %s HTTP/1.1\r\n", target);
   WebSocketHttpRequestPrintf(buf, "Host: %s\r\n", target);
   if (proxy->hasCredentials) {
      size_t joinedLen = 0;
      // User "ab" with password "c" joins to the 4 bytes "ab:c", sent as YWI6Yw==.
      char *joined = Str_SafeAsprintf(&joinedLen, "%s:%s", proxy->user, proxy->password);
      char *encoded = nullptr;
      bool ok = Base64_EasyEncode(reinterpret_cast<const uint8_t *>(joined), joinedLen, &encoded);
      wipeFree(joined, joinedLen);
      if (!ok) {
         return false;
      }
      WebSocketHttpRequestPrintf(buf, "Proxy-Authorization: Basic %s\r\n", encoded);
      wipeFreeString(encoded);
   }
   WebSocketHttpRequestPrintf(buf, "\r\n");
   return true;
}

// Compares 12 characters, version and status code, so the reason text does not matter; 201 or 502
// gives Failed.
WebSocketProxyAnswer WebSocketProxyCheckAnswer(const char *answer)
{
   auto startsWith = [answer](const char *prefix) {
      return strncmp(answer, prefix, strlen(prefix)) == 0;
   };
   if (startsWith("HTTP/1.0 407") || startsWith("HTTP/1.1 407")) {
      return WebSocketProxyAnswer::NeedsAuth;
   }
   if (startsWith("HTTP/1.0 200") || startsWith("HTTP/1.1 200")) {
      return WebSocketProxyAnswer::Ok;
   }
   return WebSocketProxyAnswer::Failed;
}
