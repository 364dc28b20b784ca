// WebSocket and proxy URL parsing on arbitrary text: a usable URL gives a host and a path and a
// port in range.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "webSocket.h"
#include "webSocketHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   char *host = nullptr, *path = nullptr, *headerHost = nullptr;
   int port = 0;
   bool secure = false;
   if (AsyncSocket_WebSocketParseURL(text.c_str(), &host, &port, &secure, &path, &headerHost)) {
      if (host == nullptr || path == nullptr || path[0] != '/' || headerHost == nullptr ||
          port < 1 || port > 65535) {
         abort();
      }
      free(host);
      free(path);
      free(headerHost);
   }
   WebSocketProxy proxy;
   if (WebSocketProxyParse(text.c_str(), &proxy) &&
       (proxy.host == nullptr || proxy.port < 1 || proxy.port > 65535)) {
      abort();
   }
   WebSocketProxyClear(&proxy);
   return 0;
}
