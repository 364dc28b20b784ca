/*
 * HTTP message buffer and header lookups of the WebSocket handshakes.
 */

#include "webSocketHttp.h"

#include <cstdarg>
#include <cstring>

#include "str.h"
#include "util.h"
#include "vlkAssert.h"
#include "webSocket.h"

// The closing null matters: WebSocketChooseProtocol walks such lists until it meets one.
const char *const webSocketDefaultProtocols[] = {"binary", nullptr};

namespace {

constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr size_t kHeaderEndBytes = 4;

char lowerAscii(char c)
{
   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isLetter(char c)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from counting as control
// characters where char is signed and they would compare below 0x20.
bool isControl(char c)
{
   auto u = static_cast<unsigned char>(c);
   return u < 0x20 || u == 0x7f;
}

// The scan also ends at the NUL, so text without a stop character is copied to its end. A stop
// character in first place gives an empty string, not null.
char *copyUntil(const char *start, const char *stops)
{
   size_t n = strcspn(start, stops);
   return Util_SafeStrndup(start, n);
}

char *requestTarget(const WebSocketHttpRequest *buf, const char *stops)
{
   const char *get = strstr(buf->text, "GET");
   if (get == nullptr) {
      return nullptr;
   }
   get += 3;
   while (*get == ' ') {
      get++;
   }
   return copyUntil(get, stops);
}

} // namespace

WebSocketHttpRequest *WebSocketHttpRequestCreate()
{
   auto *buf = new WebSocketHttpRequest;
   WebSocketHttpRequestReset(buf);
   return buf;
}

void WebSocketHttpRequestReset(WebSocketHttpRequest *buf)
{
   buf->len = 0;
   buf->text[0] = '\0';
   buf->overflow = false;
}

int WebSocketHttpRequestPrintf(WebSocketHttpRequest *buf, const char *format, ...)
{
   // After an overflow len equals the whole buffer size, so text + len points past the array.
   // Returning here keeps later appends from writing there, and the flag stays set until a reset.
   if (buf->overflow) {
      return buf->len;
   }
   size_t room = kWebSocketHttpBufBytes - buf->len;
   va_list ap;
   va_start(ap, format);
   int n = Str_Vsnprintf(buf->text + buf->len, room, format, ap);
   va_end(ap);
   if (n < 0) {
      buf->overflow = true;
      buf->len = kWebSocketHttpBufBytes;
      buf->text[kWebSocketHttpBufBytes - 1] = '\0';
   } else {
      buf->len += n;
   }
   return buf->len;
}

int WebSocketHttpRequestAppend(WebSocketHttpRequest *buf, const char *bytes, size_t count)
{
   if (buf->overflow) {
      return buf->len;
   }
   // Equality counts as overflow because the NUL needs the last byte: with len 8000, 191 more
   // bytes fit and 192 do not.
   if (count >= kWebSocketHttpBufBytes - buf->len) {
      buf->overflow = true;
      buf->len = kWebSocketHttpBufBytes;
      buf->text[kWebSocketHttpBufBytes - 1] = '\0';
      return buf->len;
   }
   memcpy(buf->text + buf->len, bytes, count);
   buf->len += static_cast<int32_t>(count);
   buf->text[buf->len] = '\0';
   return buf->len;
}

char *WebSocketHttpRequestTail(WebSocketHttpRequest *buf)
{
   return buf->text + buf->len;
}

size_t WebSocketHttpRequestRoom(const WebSocketHttpRequest *buf)
{
   // Without the overflow case, 8192 - 1 - 8192 would wrap around to a huge size_t.
   return buf->overflow ? 0 : kWebSocketHttpBufBytes - 1 - buf->len;
}

WebSocketHttpRead WebSocketHttpRequestAdd(WebSocketHttpRequest *buf, size_t count,
                                          size_t *headerLen)
{
   // The caller has already written the bytes at the tail; this bound keeps the NUL stored below
   // inside the array.
   VERIFY(count <= WebSocketHttpRequestRoom(buf));
   size_t oldLen = buf->len;
   buf->len += static_cast<int32_t>(count);
   buf->text[buf->len] = '\0';

   /* Only the new bytes and the three before them can complete the empty line. */
   size_t from = oldLen >= kHeaderEndBytes - 1 ? oldLen - (kHeaderEndBytes - 1) : 0;
   // Searching by length lets the scan pass over NUL bytes in the input. If 100 old bytes end in
   // CR LF CR, the search starts at 97, so a single new LF completes the empty line and the header
   // length is 101.
   const void *end = memmem(buf->text + from, buf->len - from, kHeaderEnd, kHeaderEndBytes);
   if (end != nullptr) {
      *headerLen = static_cast<const char *>(end) - buf->text + kHeaderEndBytes;
      return WebSocketHttpRead::Complete;
   }
   // Fullness is tested only after the search, so a header that exactly fills the 8191 usable
   // bytes still counts as complete.
   return WebSocketHttpRequestRoom(buf) == 0 ? WebSocketHttpRead::TooLarge
                                             : WebSocketHttpRead::Incomplete;
}

size_t WebSocketHttpRequestSplitTail(WebSocketHttpRequest *buf, size_t headerLen, uint8_t *dst,
                                     size_t dstSize)
{
   VERIFY(headerLen <= static_cast<size_t>(buf->len));
   size_t tail = buf->len - headerLen;
   size_t moved = tail < dstSize ? tail : dstSize;
   if (moved > 0) {
      // The copy must come before the cut, because the NUL written at headerLen replaces the first
      // tail byte. What does not fit into dst is dropped from the text as well.
      memcpy(dst, buf->text + headerLen, moved);
   }
   buf->len = static_cast<int32_t>(headerLen);
   buf->text[headerLen] = '\0';
   return moved;
}

const char *WebSocketFindNoCase(const char *haystack, const char *needle)
{
   size_t n = strlen(needle);
   for (const char *p = haystack;; p++) {
      size_t i = 0;
      while (i < n && p[i] != '\0' && lowerAscii(p[i]) == lowerAscii(needle[i])) {
         i++;
      }
      // Tested before the end of haystack, so an empty needle matches even in an empty haystack
      // and a match that ends exactly at the NUL is found.
      if (i == n) {
         return p;
      }
      if (*p == '\0') {
         return nullptr;
      }
   }
}

char *AsyncSocket_WebSocketGetHttpHeader(const char *text, const char *name)
{
   if (text == nullptr || name == nullptr) {
      return nullptr;
   }
   const char *at = WebSocketFindNoCase(text, name);
   if (at == nullptr) {
      return nullptr;
   }
   // The value starts right after the matched text, so name has to carry its colon: "Host:" on
   // "Host: a:80" gives "a:80". The caller owns the returned string, which is empty when nothing
   // follows the name on its line.
   at += strlen(name);
   while (*at == ' ') {
      at++;
   }
   return copyUntil(at, "\r\n");
}

char *WebSocketHttpRequestGetHeader(const WebSocketHttpRequest *buf, const char *name)
{
   return AsyncSocket_WebSocketGetHttpHeader(buf->text, name);
}

bool WebSocketHttpRequestHasHeader(const WebSocketHttpRequest *buf, const char *name)
{
   return WebSocketFindNoCase(buf->text, name) != nullptr;
}

char *WebSocketHttpRequestGetVerb(const WebSocketHttpRequest *buf)
{
   size_t n = 0;
   while (isLetter(buf->text[n])) {
      n++;
   }
   if (n == 0 || buf->text[n] != ' ') {
      return nullptr;
   }
   return Util_SafeStrndup(buf->text, n);
}

char *WebSocketHttpRequestGetURI(const WebSocketHttpRequest *buf)
{
   return requestTarget(buf, " \r\n");
}

char *WebSocketHttpRequestGetPath(const WebSocketHttpRequest *buf)
{
   return requestTarget(buf, " \r\n?");
}

uint32_t WebSocketHttpStatus(const char *text)
{
   static constexpr char kPrefix[] = "HTTP/1.1 ";
   if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) {
      return 0;
   }
   uint32_t status = 0;
   const char *p = text + sizeof kPrefix - 1;
   // "101" builds up as 1, 10, 101. A shorter number ends at its first non-digit, and a prefix
   // with no digit after it gives 0, like a missing prefix.
   for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; i++, p++) {
      status = status * 10 + (*p - '0');
   }
   return status;
}

const char *WebSocketChooseProtocol(const char *offered, const char *const *supported)
{
   if (offered == nullptr || supported == nullptr) {
      return nullptr;
   }
   // The supported names form the outer loop, which gives their order priority: supported "b", "a"
   // against the offer "a, b" yields "b".
   for (const char *const *name = supported; *name != nullptr; name++) {
      size_t n = strlen(*name);
      const char *item = offered;
      for (;;) {
         // The character after the match must end the item, otherwise "bin" would match an offered
         // "binary". Reading item[n] stays in bounds because the n bytes before it equal a name
         // without a NUL.
         if (strncmp(item, *name, n) == 0 && (item[n] == '\0' || item[n] == ',')) {
            return *name;
         }
         const char *comma = strchr(item, ',');
         if (comma == nullptr) {
            break;
         }
         item = comma + 1;
         while (*item == ' ') {
            item++;
         }
      }
   }
   return nullptr;
}

bool WebSocketHttpValueValid(const char *value)
{
   for (const char *p = value; *p != '\0'; p++) {
      if (isControl(*p) && *p != '\t') {
         return false;
      }
   }
   return true;
}

bool WebSocketHttpHeaderLinesValid(const char *text)
{
   const char *line = text;
   while (*line != '\0') {
      const char *p = line;
      while (*p != '\0' && (!isControl(*p) || *p == '\t')) {
         p++;
      }
      // An empty line is refused because it would end the header early and turn the lines after it
      // into body. p[1] is read only when p[0] is a CR, so the read cannot pass the NUL.
      if (p == line || p[0] != '\r' || p[1] != '\n') {
         return false;
      }
      line = p + 2;
   }
   return true;
}
