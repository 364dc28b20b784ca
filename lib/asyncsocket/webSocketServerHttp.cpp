/*
 * The texts a WebSocket listener writes: the 101, refusals and the certificate page.
 */

#include <cstring>
#include <strings.h>
#include <utility>

#include "webSocketHandshake.h"

// Decides what a client's request gets and writes the matching answer into a WebSocketHttpRequest
// buffer. The 101 is built in stages: WebSocketServerBeginResponse leaves the header open, cookies
// may be added, and WebSocketServerFinishResponse adds the owner's lines, the protocol and the
// accept value and closes it. Refusals and the certificate page start by resetting the buffer, so
// whatever it held, including the request, is lost. The status texts carry their own line end
// because the refusal builder prints them unchanged.
const char kWebSocketStatusForbidden[] = "HTTP/1.1 403 Forbidden\r\n";
const char kWebSocketStatusNotFound[] = "HTTP/1.1 404 Not Found\r\n";
const char kWebSocketStatusTooLarge[] = "HTTP/1.1 413 Request Entity Too Large\r\n";
const char kWebSocketCertPageName[] = "certAccept.html";

namespace {

/*
 * Sends the browser back by "numPages" pages of its history (2 when the parameter is missing, not
 * a number or outside 1 to 4) a second after it accepted the server's certificate here.
 */
constexpr char kCertPageBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\r\n"
    "<title>Certificate Helper</title>\r\n"
    "<script type=\"text/javascript\">\r\n"
    "//<![CDATA[\r\n"
    "var pages = parseInt(new URLSearchParams(window.location.search).get(\"numPages\"), 10);\r\n"
    "if (isNaN(pages) || pages < 1 || pages > 4) {\r\n"
    "   pages = 2;\r\n"
    "}\r\n"
    "setTimeout(function () { window.history.go(-pages); }, 1000);\r\n"
    "//]]>\r\n"
    "</script>\r\n"
    "</head>\r\n"
    "<body></body>\r\n"
    "</html>\r\n";

} // namespace

// Tests run from the cheapest answer to the full upgrade, and the first that fails decides. *out
// is written only for Upgrade; with any other result it keeps its old content.
WebSocketServerAction WebSocketServerParseRequest(const WebSocketHttpRequest *buf,
                                                  const char *const *supported,
                                                  WebSocketUpgradeRequest *out)
{
   constexpr int32_t kMinVersion = 8;
   constexpr int32_t kMaxVersion = 255;

   WebSocketText verb(WebSocketHttpRequestGetVerb(buf));
   if (verb == nullptr) {
      return WebSocketServerAction::Invalid;
   }
   /* Checked before the path, which is only looked for after a "GET". */
   if (strcmp(verb.get(), "GET") != 0) {
      return WebSocketServerAction::Forbidden;
   }
   WebSocketText path(WebSocketHttpRequestGetPath(buf));
   if (path == nullptr) {
      return WebSocketServerAction::Invalid;
   }
   // Comes before the Upgrade header is looked at, since a browser opening the page sends an
   // ordinary GET without one.
   if (WebSocketIsCertPagePath(path.get())) {
      return WebSocketServerAction::CertPage;
   }
   WebSocketText upgrade(WebSocketHttpRequestGetHeader(buf, "Upgrade:"));
   // A plain GET for some other page is answered as not found, while an Upgrade to something other
   // than websocket is Invalid.
   if (upgrade == nullptr) {
      return WebSocketServerAction::NotFound;
   }
   if (strcasecmp(upgrade.get(), "websocket") != 0) {
      return WebSocketServerAction::Invalid;
   }
   WebSocketUpgradeRequest req;
   req.uri.reset(WebSocketHttpRequestGetURI(buf));
   req.host.reset(WebSocketHttpRequestGetHeader(buf, "Host:"));
   req.cookie.reset(WebSocketHttpRequestGetHeader(buf, "Cookie:"));
   req.clientKey.reset(WebSocketHttpRequestGetHeader(buf, "Sec-WebSocket-Key:"));
   WebSocketText offered(WebSocketHttpRequestGetHeader(buf, "Sec-WebSocket-Protocol:"));
   WebSocketText version(WebSocketHttpRequestGetHeader(buf, "Sec-WebSocket-Version:"));
   // Version and a non-empty key are required; URI, host and cookie may stay null.
   if (version == nullptr || req.clientKey == nullptr || *req.clientKey == '\0') {
      return WebSocketServerAction::Invalid;
   }
   // Stops at the first non-digit or as soon as the value passes 255, so a long run of digits
   // cannot overflow: "13" gives 13, "99999" stops at 999 and is refused below.
   for (const char *p = version.get(); *p >= '0' && *p <= '9' && req.version <= kMaxVersion; p++) {
      req.version = req.version * 10 + (*p - '0');
   }
   req.protocol = WebSocketChooseProtocol(offered.get(), supported);
   // Also refuses a client when no protocol could be chosen from its offer and the supported list.
   if (req.version < kMinVersion || req.version > kMaxVersion || req.protocol == nullptr) {
      return WebSocketServerAction::Invalid;
   }
   *out = std::move(req);
   return WebSocketServerAction::Upgrade;
}

// Writes no closing blank line, so that cookies and extra headers can still follow.
void WebSocketServerBeginResponse(WebSocketHttpRequest *buf)
{
   WebSocketHttpRequestReset(buf);
   WebSocketHttpRequestPrintf(buf, "HTTP/1.1 101 Switching Protocols\r\n");
   WebSocketHttpRequestPrintf(buf, "Upgrade: websocket\r\nConnection: Upgrade\r\n");
}

// Must run between WebSocketServerBeginResponse and WebSocketServerFinishResponse. Both values go
// into a header line, so they are checked first, and a refusal leaves buf unchanged.
bool WebSocketServerAddCookie(WebSocketHttpRequest *buf, const char *path, const char *value)
{
   if (path == nullptr || value == nullptr || !WebSocketHttpValueValid(path) ||
       !WebSocketHttpValueValid(value)) {
      return false;
   }
   WebSocketHttpRequestPrintf(buf, "Set-Cookie: session=%s; Path=%s; HttpOnly; Secure\r\n", value,
                              path);
   return true;
}

bool WebSocketServerFinishResponse(WebSocketHttpRequest *buf, const char *extra,
                                   const char *protocol, const char *clientKey)
{
   char accept[kWebSocketAcceptChars + 1];
   // Everything is checked before the first append, so bad input adds nothing to the response.
   if ((extra != nullptr && !WebSocketHttpHeaderLinesValid(extra)) ||
       !WebSocketHttpValueValid(protocol) || !WebSocketComputeAccept(clientKey, accept)) {
      return false;
   }
   if (extra != nullptr) {
      // Printed through "%s" so that a percent sign in the owner's text is not taken as a format
      // directive. No line end is added: the lines bring their own.
      WebSocketHttpRequestPrintf(buf, "%s", extra);
   }
   WebSocketHttpRequestPrintf(buf, "%s %s\r\n", "Sec-WebSocket-Protocol:", protocol);
   // The doubled line end closes the header; a header added after this would reach the client as
   // frame data.
   WebSocketHttpRequestPrintf(buf, "%s %s\r\n\r\n", "Sec-WebSocket-Accept:", accept);
   // False for a response that outgrew the buffer, so that the caller reports an error instead of
   // sending it cut short.
   return !buf->overflow;
}

void WebSocketServerBuildRefusal(WebSocketHttpRequest *buf, const char *statusLine)
{
   WebSocketHttpRequestReset(buf);
   WebSocketHttpRequestPrintf(buf, "%s", statusLine);
   WebSocketHttpRequestPrintf(buf, "Connection: close\r\n");
   // The blank line ends the answer: a refusal has no body.
   WebSocketHttpRequestPrintf(buf, "\r\n");
}

void WebSocketServerBuildCertPage(WebSocketHttpRequest *buf)
{
   WebSocketHttpRequestReset(buf);
   WebSocketHttpRequestPrintf(buf, "HTTP/1.1 200 OK\r\n");
   WebSocketHttpRequestPrintf(buf, "Content-Type: text/html\r\n");
   WebSocketHttpRequestPrintf(buf, "Connection: close\r\n");
   // The minus one leaves out the string's terminator. The length has to equal the byte count
   // appended below, or the browser would wait for more or cut the page.
   WebSocketHttpRequestPrintf(buf, "Content-Length: %d\r\n",
                              static_cast<int>(sizeof kCertPageBody - 1));
   WebSocketHttpRequestPrintf(buf, "\r\n");
   WebSocketHttpRequestAppend(buf, kCertPageBody, sizeof kCertPageBody - 1);
}

// Compares only what follows the last slash, so "/certAccept.html" and "/a/b/certAccept.html" both
// match, as does the bare name; "/certAccept.html/" leaves an empty name and does not.
bool WebSocketIsCertPagePath(const char *path)
{
   const char *slash = strrchr(path, '/');
   return strcmp(slash != nullptr ? slash + 1 : path, kWebSocketCertPageName) == 0;
}
