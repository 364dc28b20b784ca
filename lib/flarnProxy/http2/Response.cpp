/*
 * Builds an HTTP/1.1 answer in memory and turns it into a list of buffers for the connection to
 * write. Headers pile up in a message made on first use. SendHttpResponse adds the standard ones
 * and the body, then calls the connection with this object, and BuildResponseBuffers gives out the
 * list together with the message it points into. The url root and extra headers therefore have to
 * be set before SendHttpResponse.
 */
#include "Response.h"

#include "Connection.h"
#include "LoggerWrapper.h"
#include "agentLog.h"

#include <map>

namespace http2 {

namespace {

constexpr int32_t kMaskedChars = 6;
// The buffer lists point at these strings instead of copying them, so they have to outlive the
// write.
const std::string kSeparator = ": ";
const std::string kLineEnd = "\r\n";
const std::string kConnectionClose = "Connection: close\r\n";

const std::map<int, std::string> kStatusLines = {
    {101, "HTTP/1.1 101 Switching Protocols\r\n"},
    {200, "HTTP/1.1 200 OK\r\n"},
    {301, "HTTP/1.1 301 Moved Permanently\r\n"},
    {302, "HTTP/1.1 302 Moved Temporarily\r\n"},
    {304, "HTTP/1.1 304 Not Modified\r\n"},
    {400, "HTTP/1.1 400 Bad Request\r\n"},
    {401, "HTTP/1.1 401 Unauthorized\r\n"},
    {403, "HTTP/1.1 403 Forbidden\r\n"},
    {404, "HTTP/1.1 404 Not Found\r\n"},
    {405, "HTTP/1.1 405 Method Not Allowed\r\n"},
    {413, "HTTP/1.1 413 Request Entity Too Large\r\n"},
    {501, "HTTP/1.1 501 Not Implemented\r\n"},
    {502, "HTTP/1.1 502 Bad Gateway\r\n"},
    {503, "HTTP/1.1 503 Service Unavailable\r\n"},
};
const std::string kInternalError = "HTTP/1.1 500 Internal Server Error\r\n";

} // namespace

const std::string &StatusLine(int code)
{
   const auto it = kStatusLines.find(code);
   return it == kStatusLines.end() ? kInternalError : it->second;
}

Response::Response(std::shared_ptr<Connection> connection, bool secure)
    : connection_(std::move(connection)), secure_(secure)
{
}

Response::~Response() = default;

ResponseMessage &Response::message()
{
   if (message_ == nullptr) {
      message_ = std::make_unique<ResponseMessage>();
   }
   return *message_;
}

void Response::SetUrlRoot(const std::string &root)
{
   urlRoot_ = root;
   if (urlRoot_.empty() || urlRoot_.back() != '/') {
      urlRoot_ += '/';
   }
   LogDebug("Response->%s: Setting URLRoot %s\n", "SetUrlRoot", urlRoot_.c_str());
}

void Response::AddHeader(const std::string &name, const std::string &value)
{
   LogDebug("Response->%s: Add a header to response.\n", "AddHeader");
   message().headers.emplace_back(name, value);
}

void Response::RespondWithText(int code, const std::string &statusText, const std::string &text)
{
   LogDebug("Response->%s: Sending an ASCII HTTP response.\n", "RespondWithText");
   SendHttpResponse(code, statusText, text.data(), text.size(), "text/html");
}

void Response::SendHttpResponse(int code, const std::string &statusText, const char *body,
                                size_t length, const std::string &contentType)
{
   status_ = code;
   statusText_ = statusText;
   // AddHeader only appends: a name the caller has already added is sent twice, not replaced.
   AddHeader("Content-Type", contentType);
   AddHeader("Expires", "-1");
   AddHeader("Vary", "*");
   AddHeader("Cache-Control", "no-cache, no-store, public, max-age=-1");
   AddHeader("Pragma", "no-cache");
   AddHeader("Connection", code == 101 || connection_->IsUpgraded() ? "upgrade" : "keep-alive");
   AddHeader("Content-Length", std::to_string(length));
   // The body is copied, so the caller's buffer may go once this returns. Status and message are
   // complete before the connection is called, because BuildResponseBuffers reads both.
   message().body.assign(body, length);
   LogDebug("Response->%s: Sending HTTP Response.\n", "SendHttpResponse");
   connection_->SendResponse(*this);
}

bool Response::SetAuthCookieHeader(const std::string &value)
{
   if (value.empty()) {
      LogDebug("Response->%s: the cookie out value is empty.\n", "SetAuthCookieHeader");
      return false;
   }
   // With the url root "/a/" and TLS, the value abc gives "session=abc; Path=/a/; HttpOnly;
   // Secure". The root is read here, so SetUrlRoot has to come first.
   const std::string tail = "; Path=" + urlRoot_ + "; HttpOnly" + (secure_ ? "; Secure" : "");
   LogDebug("Response->%s: The cookie is %s\n", "SetAuthCookieHeader",
            ("session=" + Log_Mask(value, kMaskedChars) + tail).c_str());
   AddHeader("Set-Cookie", "session=" + value + tail);
   return true;
}

// The buffers hold pointers into the strings of the message. Moving the unique_ptr leaves those
// strings where they are, so the list stays valid as long as *keep does. Afterwards message_ is
// null and the next message() starts an empty one.
std::vector<boost::asio::const_buffer>
Response::BuildResponseBuffers(std::unique_ptr<ResponseMessage> *keep)
{
   ResponseMessage &m = message();
   std::vector<boost::asio::const_buffer> buffers;
   // Status line, blank line and body make three entries and each header four: seven headers need
   // at most 31.
   buffers.reserve(2 + m.headers.size() * 4 + 1);
   buffers.push_back(boost::asio::buffer(StatusLine(status_)));
   for (const auto &header : m.headers) {
      buffers.push_back(boost::asio::buffer(header.first));
      buffers.push_back(boost::asio::buffer(kSeparator));
      buffers.push_back(boost::asio::buffer(header.second));
      buffers.push_back(boost::asio::buffer(kLineEnd));
   }
   buffers.push_back(boost::asio::buffer(kLineEnd));
   if (!m.body.empty()) {
      buffers.push_back(boost::asio::buffer(m.body));
   }
   *keep = std::move(message_);
   return buffers;
}

std::vector<boost::asio::const_buffer> BuildErrorResponseBuffers(int code)
{
   return {boost::asio::buffer(StatusLine(code)), boost::asio::buffer(kConnectionClose),
           boost::asio::buffer(kLineEnd)};
}

} // namespace http2
