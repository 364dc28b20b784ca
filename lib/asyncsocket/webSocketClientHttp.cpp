/*
 * The WebSocket client's upgrade request and the checks of the server's answer.
 */

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "webSocket.h"
#include "webSocketHandshake.h"

namespace {

constexpr int kWebSocketVersion = 13;

struct FreeDeleter {
   void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

Text header(const char *answer, const char *name)
{
   return Text(AsyncSocket_WebSocketGetHttpHeader(answer, name));
}

bool headerIs(const char *answer, const char *name, const char *value)
{
   Text got = header(answer, name);
   return got != nullptr && strcasecmp(got.get(), value) == 0;
}

/* An HTTP token character (a header name is a run of them). */
bool isTokenChar(char c)
{
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool startsWith(const char *text, const char *prefix)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

bool WebSocketClientBuildUpgradeRequest(WebSocketHttpRequest *buf, const char *uri,
                                        const char *host, const char *key,
                                        const char *const *protocols)
{
   if (!WebSocketHttpValueValid(uri) || strchr(uri, ' ') != nullptr ||
       !WebSocketHttpValueValid(host)) {
      return false;
   }
   for (const char *const *p = protocols; *p != nullptr; p++) {
      if (!WebSocketHttpValueValid(*p) || strchr(*p, ',') != nullptr) {
         return false;
      }
   }
   WebSocketHttpRequestReset(buf);
   WebSocketHttpRequestPrintf(buf, "GET %s HTTP/1.1\r\n", uri);
   WebSocketHttpRequestPrintf(buf, "Upgrade: websocket\r\nConnection: Upgrade\r\n");
   WebSocketHttpRequestPrintf(buf, "Host: %s\r\n", host);
   WebSocketHttpRequestPrintf(buf, "Sec-WebSocket-Key: %s\r\n", key);
   WebSocketHttpRequestPrintf(buf, "Sec-WebSocket-Protocol: ");
   for (const char *const *p = protocols; *p != nullptr; p++) {
      WebSocketHttpRequestPrintf(buf, "%s%s", p == protocols ? "" : ", ", *p);
   }
   WebSocketHttpRequestPrintf(buf, "\r\n");
   WebSocketHttpRequestPrintf(buf, "Sec-WebSocket-Version: %d\r\n", kWebSocketVersion);
   return !buf->overflow;
}

WebSocketAnswer WebSocketClientCheckAnswerHead(const char *answer)
{
   if (startsWith(answer, "HTTP/1.1 404")) {
      return WebSocketAnswer::NotFound;
   }
   if (startsWith(answer, "HTTP/1.1 429")) {
      return WebSocketAnswer::TooManyConnections;
   }
   if (!startsWith(answer, "HTTP/1.1 101") || !headerIs(answer, "Upgrade:", "websocket") ||
       !headerIs(answer, "Connection:", "upgrade") ||
       WebSocketFindNoCase(answer, "Sec-WebSocket-Protocol:") == nullptr) {
      return WebSocketAnswer::Refused;
   }
   return WebSocketAnswer::Ok;
}

const char *WebSocketClientCheckAnswerTail(const char *answer, const char *const *offered,
                                           const char *key)
{
   Text protocol = header(answer, "Sec-WebSocket-Protocol:");
   const char *chosen = WebSocketChooseProtocol(protocol.get(), offered);
   Text accept = header(answer, "Sec-WebSocket-Accept:");
   if (chosen == nullptr || accept == nullptr || !WebSocketCheckAccept(key, accept.get())) {
      return nullptr;
   }
   return chosen;
}

bool AsyncSocket_WebSocketHttpAddHeader(WebSocketHttpRequest *request, const char *name,
                                        const char *value)
{
   if (request == nullptr || name == nullptr || value == nullptr || *name == '\0' ||
       !WebSocketHttpValueValid(value)) {
      return false;
   }
   for (const char *p = name; *p != '\0'; p++) {
      if (!isTokenChar(*p)) {
         return false;
      }
   }
   WebSocketHttpRequestPrintf(request, "%s: %s\r\n", name, value);
   return true;
}

const char *AsyncSocket_WebSocketHttpText(const WebSocketHttpRequest *message)
{
   return message->text;
}
