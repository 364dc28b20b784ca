// The client's readers of the server's answer and of the proxy's answer on arbitrary text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "webSocket.h"
#include "webSocketHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   const char *answer = text.c_str();
   const char *const offered[] = {"binary", "b2", nullptr};
   WebSocketClientCheckAnswerHead(answer);
   const char *chosen = WebSocketClientCheckAnswerTail(answer, offered, "dGhlIHNhbXBsZSBub25jZQ==");
   if (chosen != nullptr && chosen != offered[0] && chosen != offered[1]) {
      abort();
   }
   free(AsyncSocket_WebSocketGetHttpHeader(answer, "Cookie:"));
   WebSocketProxyCheckAnswer(answer);
   WebSocketHttpStatus(answer);
   return 0;
}
