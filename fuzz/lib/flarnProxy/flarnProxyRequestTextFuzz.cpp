// The text helpers a client's request reaches: the input is cut at its first two NUL bytes into
// a request target, a cookie text and a pattern. The ClientRequest made from the target, its
// query lookups, the session cookie, the logged (masked) target, wildcard matching and the
// number readers must give defined results: the route and paths are parts of the target, the
// masked target is never longer than the target plus its masks, and a '*'-only pattern matches.
// What the query parser reads from the target, the query builder writes back and the parser reads
// again unchanged; every text survives encoding and decoding, and its encoding holds only
// letters, digits and escapes.

#include "RequestDispatcher.h"
#include "http2/ClientRequest.h"
#include "http2/Response.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string piece(const std::string &all, size_t &at)
{
   const size_t end = all.find('\0', at);
   const std::string out = all.substr(at, end == std::string::npos ? end : end - at);
   at = end == std::string::npos ? all.size() : end + 1;
   return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string all(reinterpret_cast<const char *>(data), size);
   size_t at = 0;
   const std::string target = piece(all, at);
   const std::string cookie = piece(all, at);
   const std::string pattern = all.substr(at);

   auto request = std::make_shared<http2::Request>();
   request->uri = target;
   request->headers.push_back({"Cookie", cookie});
   const std::string url = "https://127.0.0.1:22443" + target;
   http2::ClientRequest client(std::make_unique<http2::Response>(nullptr, true), "127.0.0.1", url,
                               http2::ExtractSessionCookie(cookie), http2::kGet, request);
   if (url.find(client.route()) == std::string::npos ||
       url.find(client.path()) == std::string::npos ||
       client.relativePath().size() + 1 < client.path().size()) {
      abort();
   }
   const std::string vauth = client.GetQueryParam("vauth");
   const std::string session = client.GetQueryParam("session");
   if (vauth.size() > target.size() || session.size() > target.size()) {
      abort();
   }
   if (http2::ExtractSessionCookie(cookie).size() > cookie.size()) {
      abort();
   }
   const std::string masked = http2::MaskRequestTarget(target);
   if (masked.size() > target.size() + 3 * (target.size() / 2 + 1)) {
      abort();
   }
   WildcardMatch(target, pattern.substr(0, 256));
   if (!WildcardMatch(target, "*") ||
       !WildcardMatch(target, target.find_first_of("*?") == std::string::npos ? target : "*")) {
      abort();
   }
   const http2::QueryParams pairs = http2::ParseQueryString(cookie);
   const std::string query = http2::BuildQueryString(pairs);
   if ((pairs.empty() ? query != "" : http2::ParseQueryString(query.substr(1)) != pairs)) {
      abort();
   }
   for (const std::string &text : {target, cookie, pattern}) {
      const std::string encoded = http2::UrlEncode(text);
      if (http2::PercentDecode(encoded) != text ||
          encoded.find_first_not_of("%0123456789abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
         abort();
      }
   }
   http2::ContentLengthOf(cookie);
   http2::WebSocketVersionOf(cookie);
   return 0;
}
