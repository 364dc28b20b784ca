// The request-head parser under the connection's bookkeeping: the input after its first byte
// is fed in reads whose sizes the first byte seeds (1 to 8192 bytes each), at most 16384 bytes
// in all, as the connection reads a head. The outcome must not depend on how the bytes were
// split, Good must come exactly on the LF of the first CR LF CR LF that ends a head, the
// parser's counters must match what was fed, and the request never holds more than was fed.

#include "http2/Request.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using http2::Request;
using http2::RequestParser;

struct Outcome {
   RequestParser::ParseResult result = RequestParser::Indeterminate;
   uint64_t fed = 0;
   Request request;
};

Outcome feed(const uint8_t *data, size_t size, uint32_t seed)
{
   constexpr uint64_t kMaxHeadBytes = 16384;
   constexpr size_t kReadBytes = 8192;
   Outcome out;
   RequestParser parser;
   uint64_t bytesRead = 0;
   size_t at = 0;
   while (at < size && out.result == RequestParser::Indeterminate) {
      seed = seed * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(size - at, seed % kReadBytes + 1);
      bytesRead += n;
      if (bytesRead > kMaxHeadBytes) {
         break;
      }
      out.result =
          http2::FeedRequestHead(parser, out.request, reinterpret_cast<const char *>(data) + at, n);
      if (parser.position > n || parser.position == 0) {
         abort();
      }
      out.fed = at + parser.position;
      if (parser.consumed != out.fed) {
         abort();
      }
      at += n;
   }
   return out;
}

size_t held(const Request &r)
{
   size_t n = r.methodText.size() + r.uri.size();
   for (const auto &h : r.headers) {
      n += h.name.size() + h.value.size();
   }
   return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const uint8_t *bytes = data + 1;
   const size_t n = std::min<size_t>(size - 1, 16384);
   const Outcome split = feed(bytes, n, data[0]);
   const Outcome whole = feed(bytes, n, 0xffffffffu);
   if (split.result != whole.result || split.fed != whole.fed || held(split.request) > split.fed) {
      abort();
   }
   const std::string fed(reinterpret_cast<const char *>(bytes), split.fed);
   const size_t end = fed.find("\r\n\r\n");
   if (split.result == RequestParser::Good && end + 4 != split.fed) {
      abort();
   }
   if (split.result != RequestParser::Good && end != std::string::npos &&
       split.result != RequestParser::Bad) {
      abort();
   }
   if (split.result == RequestParser::Good &&
       (split.request.uri != whole.request.uri ||
        split.request.headers.size() != whole.request.headers.size())) {
      abort();
   }
   return 0;
}
