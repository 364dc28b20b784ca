// One HTTP request as the public port receives it: the head that RequestParser fills byte by
// byte, and the body the connection reads for POST and PUT. Shared by the connection and the
// ClientRequest made from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace http2 {

// One header line; the name keeps the case it was received in.
struct Header {
   std::string name;
   std::string value;
};

enum MethodCode { kGet = 0, kPost = 1, kPut = 2, kOtherMethod = 3 };

class Request {
 public:
   virtual ~Request() = default;

   // The value of the first header named name, ignoring ASCII case; "" for an empty name or
   // none.
   std::string GetHeader(const std::string &name) const;
   // The value (percent-decoded) of the first query pair of uri named exactly name; "" for an
   // empty name or none.
   std::string GetQueryParam(const std::string &name) const;
   // A copy of uri (logged at debug level).
   std::string GetUri() const;

   int method = kGet;
   std::string methodText;
   std::string uri;
   int versionMajor = 0;
   int versionMinor = 0;
   std::vector<Header> headers;
   std::string body;
   uint64_t contentLength = 0;
};

// The request head's grammar, one byte at a time: "METHOD SP target SP HTTP/d.d CR LF", then
// "Name: value CR LF" lines (exactly one blank after the colon; a line starting with SP or HT
// continues the last value), then CR LF. Bare LF, controls (HT included) in values, bytes above
// 0x7F in the method or names, and version numbers of more than 9 digits are Bad. No length
// limit: the connection bounds what it feeds.
class RequestParser {
 public:
   enum ParseResult { Good, Bad, Indeterminate };

   // Back to the first state; the counters are cleared.
   void Reset();
   // Feeds one byte into request. After Good or Bad the caller stops feeding.
   ParseResult Consume(Request &request, char byte);
   // Feeds the longest run from data of bytes that Consume would only append to the field being
   // read (method, target, header name or value), in one go; answers its length (0 when the
   // first byte is not such a byte). The bookkeeping is the caller's.
   size_t ConsumeRun(Request &request, const char *data, size_t n);

   // Bookkeeping of the connection: bytes fed since the last Reset, and the read-buffer offset
   // just past the last byte fed.
   uint64_t consumed = 0;
   size_t position = 0;

 private:
   int state_ = 0;
   int majorDigits_ = 0;
   int minorDigits_ = 0;
};

// Feeds up to n bytes of data into parser for request, counting them in the parser's
// bookkeeping, until the head is Good or Bad; answers the result of the last byte fed
// (Indeterminate when all n were fed without an end).
RequestParser::ParseResult FeedRequestHead(RequestParser &parser, Request &request,
                                           const char *data, size_t n);

// The content length the connection uses: strtol of the text in base 10, sign-extended to 64
// bits (0 when it is not a number). A value outside the signed 32-bit range reads as
// UINT64_MAX, never as its low bits, so that it is refused as too large.
uint64_t ContentLengthOf(const std::string &text);
// The WebSocket version the connection checks: strtol of the text in base 10 (0 for an empty
// text); a value outside the signed 32-bit range reads as -1, no version.
int32_t WebSocketVersionOf(const std::string &text);

} // namespace http2
