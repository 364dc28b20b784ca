// A request as the dispatcher sees it: the parsed request, what is derived from the connection's
// addresses and the target (path, route, query parameters, session cookie), and the response
// that answers it. Also the text helpers behind it.
#pragma once

#include "Request.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

class Response;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Query pairs in order: pieces split at '&' (empty ones skipped), the name before the first '='
// as it is, the value after it percent-decoded; a piece without '=' is a name with "".
QueryParams ParseQueryString(const std::string &text);
// "%XY" with two hexadecimal digits becomes that byte; every other byte ('+' included) and any
// other '%' is copied.
std::string PercentDecode(const std::string &text);
// The inverse of PercentDecode: ASCII letters and digits as they are, every other byte as '%' and
// two lower-case hexadecimal digits.
std::string UrlEncode(const std::string &text);
// The inverse of ParseQueryString with the '?' before it: "?" before the first pair, '&' before
// each further one, then the name as it is (it must hold neither '&' nor '='), '=' and the
// encoded value; "" for no pairs.
std::string BuildQueryString(const QueryParams &pairs);
// The value of the last "session" pair of a cookie text split at "; " (name exact, value as it
// is); "" when there is none.
std::string ExtractSessionCookie(const std::string &text);
// The path of a URL: from the first '/' after "://" up to the first '?' ("/" without either);
// and the query from that '?'.
std::pair<std::string, std::string> SplitUrl(const std::string &url);
// When path is prefix followed by a segment that does not begin with '/': the segment up to the
// next '/', and the rest from that '/' ("" without one). False, outputs untouched, otherwise.
bool SplitRoutePrefix(const std::string &path, const std::string &prefix, std::string &segment,
                      std::string &rest);
// The request target as logged: query values of 7 or more characters cut to their first six and
// "***"; path segments of hexadecimal digits and '-' (with at least one of each) longer than 7
// characters, between two '/', cut to their first seven and "***".
std::string MaskRequestTarget(const std::string &uri);

class ClientRequest {
 public:
   // url is "https://" + the local endpoint + the target; a "/r/<route>" or "/d/<route>"
   // prefix of its path becomes route and the response's URL root.
   ClientRequest(std::unique_ptr<Response> response, const std::string &origin,
                 const std::string &url, const std::string &cookie, int method,
                 std::shared_ptr<Request> request);
   virtual ~ClientRequest();
   ClientRequest(const ClientRequest &) = delete;
   ClientRequest &operator=(const ClientRequest &) = delete;

   std::string GetHeader(const std::string &name) const { return request_->GetHeader(name); }
   std::string GetQueryParam(const std::string &name) const
   {
      return request_->GetQueryParam(name);
   }
   std::string GetUri() const { return request_->GetUri(); }

   Response &response() { return *response_; }
   const std::string &origin() const { return origin_; }
   const std::string &url() const { return url_; }
   const std::string &cookie() const { return cookie_; }
   int method() const { return method_; }
   const std::string &path() const { return path_; }
   const std::string &relativePath() const { return relativePath_; }
   const std::string &route() const { return route_; }
   const QueryParams &queryParams() const { return queryParams_; }

 private:
   std::unique_ptr<Response> response_;
   std::string origin_;
   std::string url_;
   std::string cookie_;
   int method_;
   std::string path_;
   std::string relativePath_;
   std::string route_;
   QueryParams queryParams_;
   std::shared_ptr<Request> request_;
};

} // namespace http2
