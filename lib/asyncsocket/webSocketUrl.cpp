/*
 * "ws://" and "wss://" URL parsing of the WebSocket client.
 */

#include <cstring>

#include "log.h"
#include "str.h"
#include "util.h"
#include "webSocket.h"

namespace {

constexpr int kMaxPort = 65535;

bool fail(const char *url)
{
   Log("SOCKET port number missing from WebSocket URL <%.80s>\n", url);
   return false;
}

} // namespace

bool AsyncSocket_WebSocketParseURL(const char *url, char **host, int *port, bool *secure,
                                   char **path, char **headerHost)
{
   static constexpr char kWs[] = "ws://";
   static constexpr char kWss[] = "wss://";
   if (url == nullptr) {
      return false;
   }
   bool isSecure;
   const char *p;
   if (strncmp(url, kWs, sizeof kWs - 1) == 0) {
      isSecure = false;
      p = url + sizeof kWs - 1;
   } else if (strncmp(url, kWss, sizeof kWss - 1) == 0) {
      isSecure = true;
      p = url + sizeof kWss - 1;
   } else {
      return false;
   }

   const char *hostStart;
   const char *hostEnd;
   bool bracketed = *p == '[';
   if (bracketed) {
      hostStart = p + 1;
      hostEnd = hostStart + strcspn(hostStart, "]/?");
      if (*hostEnd != ']') {
         return fail(url);
      }
      p = hostEnd + 1;
   } else {
      hostStart = p;
      hostEnd = hostStart + strcspn(hostStart, ":/?]");
      if (*hostEnd == ']' || *hostEnd == '\0') {
         return fail(url);
      }
      p = hostEnd;
   }
   if (hostEnd == hostStart || p[0] != ':' || p[1] < '0' || p[1] > '9') {
      return fail(url);
   }
   p++;
   int portNum = 0;
   while (*p >= '0' && *p <= '9') {
      portNum = portNum * 10 + (*p - '0');
      if (portNum > kMaxPort) {
         return fail(url);
      }
      p++;
   }
   /* Anything but a path or a query after the digits would silently change the port. */
   if (portNum == 0 || (*p != '\0' && *p != '/' && *p != '?')) {
      return fail(url);
   }

   char *hostCopy = Util_SafeStrndup(hostStart, hostEnd - hostStart);
   *host = hostCopy;
   *port = portNum;
   *secure = isSecure;
   *path = Util_SafeStrdup(*p == '/' ? p : "/");
   if (headerHost != nullptr) {
      *headerHost = bracketed && strchr(hostCopy, ':') != nullptr
                        ? Str_SafeAsprintf(nullptr, "[%s]", hostCopy)
                        : Util_SafeStrdup(hostCopy);
   }
   return true;
}
