// The HTTP header reader fed arbitrary bytes in pieces, then every lookup made on a complete
// header: reads stay inside the buffer and the buffer never grows past its size.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "webSocket.h"
#include "webSocketHandshake.h"
#include "webSocketHttp.h"

// The first input byte sets the piece size; the rest is copied straight into the request's own
// tail space, piece by piece, until the reader reports something other than Incomplete or the
// input runs out. Only a Complete header goes on to the split, the lookups and the upgrade parse,
// which all work on that same request object. A broken check ends in abort(), which the fuzzer
// records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   // Gives 1 to 64 bytes: a first byte of 70 makes 70 % 64 + 1 = 7, so a line end can fall across
   // two pieces.
   size_t piece = data[0] % 64 + 1;
   data++;
   size--;

   std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
   size_t pos = 0, headerLen = 0;
   WebSocketHttpRead r = WebSocketHttpRead::Incomplete;
   while (r == WebSocketHttpRead::Incomplete && pos < size) {
      size_t n = piece;
      if (n > size - pos) {
         n = size - pos;
      }
      if (n > WebSocketHttpRequestRoom(buf.get())) {
         n = WebSocketHttpRequestRoom(buf.get());
      }
      memcpy(WebSocketHttpRequestTail(buf.get()), data + pos, n);
      pos += n;
      r = WebSocketHttpRequestAdd(buf.get(), n, &headerLen);
      // Strictly below the size, so at least one byte of the buffer stays free after the text.
      if (buf->len >= static_cast<int32_t>(kWebSocketHttpBufBytes)) {
         abort();
      }
   }
   if (r != WebSocketHttpRead::Complete) {
      return 0;
   }
   // As large as the whole request buffer, so whatever followed the header fits.
   uint8_t tail[kWebSocketHttpBufBytes];
   WebSocketHttpRequestSplitTail(buf.get(), headerLen, tail, sizeof tail);

   free(WebSocketHttpRequestGetVerb(buf.get()));
   free(WebSocketHttpRequestGetURI(buf.get()));
   char *path = WebSocketHttpRequestGetPath(buf.get());
   if (path != nullptr) {
      WebSocketIsCertPagePath(path);
      free(path);
   }
   for (const char *name : {"Upgrade:", "Host:", "Cookie:", "Sec-WebSocket-Key:",
                            "Sec-WebSocket-Version:", "Sec-WebSocket-Protocol:"}) {
      char *value = WebSocketHttpRequestGetHeader(buf.get(), name);
      if (value != nullptr) {
         WebSocketHttpValueValid(value);
         WebSocketChooseProtocol(value, webSocketDefaultProtocols);
         free(value);
      }
   }
   WebSocketUpgradeRequest req;
   if (WebSocketServerParseRequest(buf.get(), webSocketDefaultProtocols, &req) ==
           WebSocketServerAction::Upgrade &&
       (req.uri == nullptr || req.clientKey == nullptr || req.protocol == nullptr)) {
      abort();
   }
   WebSocketHttpHeaderLinesValid(buf->text);
   WebSocketHttpStatus(buf->text);
   return 0;
}
