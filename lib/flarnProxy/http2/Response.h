// The answers of the public port. An http2::Response collects the headers and body of one
// answer and hands them to its connection, which writes them with one gathered write; the
// canned error answer ("status line", "Connection: close", blank line) serves the refusals the
// connection sends on its own.
#pragma once

#include <boost/asio/buffer.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

class Connection;

// The headers (in the order added) and the body of an answer being built or written.
struct ResponseMessage {
   std::vector<std::pair<std::string, std::string>> headers;
   std::string body;
};

// The whole status line of a code, CR LF included; codes without a line of their own give the
// 500 line.
const std::string &StatusLine(int code);

class IHttpResponse {
 public:
   virtual ~IHttpResponse() = default;
   virtual void SetUrlRoot(const std::string &root) = 0;
   virtual std::string GetUrlRoot() const = 0;
   virtual void RespondWithText(int code, const std::string &statusText,
                                const std::string &text) = 0;
   virtual void SendHttpResponse(int code, const std::string &statusText, const char *body,
                                 size_t length, const std::string &contentType) = 0;
   virtual bool SetAuthCookieHeader(const std::string &value) = 0;
   virtual void AddHeader(const std::string &name, const std::string &value) = 0;
};

class Response : public IHttpResponse {
 public:
   // secure: the connection runs TLS (the session cookie gets "; Secure").
   Response(std::shared_ptr<Connection> connection, bool secure);
   ~Response() override;
   Response(const Response &) = delete;
   Response &operator=(const Response &) = delete;

   // The root, with "/" appended unless it ends in one ("" gives "/").
   void SetUrlRoot(const std::string &root) override;
   std::string GetUrlRoot() const override { return urlRoot_; }
   // SendHttpResponse of the text as "text/html".
   void RespondWithText(int code, const std::string &statusText, const std::string &text) override;
   // Adds Content-Type, the cache headers, Connection (upgrade or keep-alive) and
   // Content-Length after the headers added before, and hands the answer to the connection.
   void SendHttpResponse(int code, const std::string &statusText, const char *body, size_t length,
                         const std::string &contentType) override;
   // Adds "Set-Cookie: session=<value>; Path=<url root>; HttpOnly" (and "; Secure"); false,
   // nothing added, for an empty value.
   bool SetAuthCookieHeader(const std::string &value) override;
   void AddHeader(const std::string &name, const std::string &value) override;

   int status() const { return status_; }
   // The buffer list of the answer; its message moves into *keep, which must outlive the write.
   std::vector<boost::asio::const_buffer>
   BuildResponseBuffers(std::unique_ptr<ResponseMessage> *keep);

 private:
   ResponseMessage &message();

   std::shared_ptr<Connection> connection_;
   bool secure_;
   std::string urlRoot_;
   int status_ = 0;
   std::string statusText_;
   std::unique_ptr<ResponseMessage> message_;
};

// The buffer list of the canned error answer of a code.
std::vector<boost::asio::const_buffer> BuildErrorResponseBuffers(int code);

} // namespace http2
