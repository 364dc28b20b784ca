#include "ClientRequest.h"

#include "Response.h"
#include "hexDigit.h"

#include <cctype>

namespace http2 {

namespace {

bool isHexDigit(char c)
{
   return vlk::hexDigitValue(c) >= 0;
}

const std::string kSessionName = "session";
constexpr size_t kMaskedValueMin = 7;
constexpr size_t kShownValueChars = 6;
constexpr size_t kMaskedSegmentMin = 8;
constexpr size_t kShownSegmentChars = 7;

std::string maskQuery(const std::string &query)
{
   std::string out;
   size_t start = 0;
   for (;;) {
      const size_t end = query.find('&', start);
      const std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
      const size_t equals = pair.find('=');
      if (equals != std::string::npos && pair.size() - equals - 1 >= kMaskedValueMin) {
         out += pair.substr(0, equals + 1 + kShownValueChars) + "***";
      } else {
         out += pair;
      }
      if (end == std::string::npos) {
         return out;
      }
      out += '&';
      start = end + 1;
   }
}

// A segment of hexadecimal digits and '-', with at least one of each.
bool isIdSegment(const std::string &text, size_t begin, size_t end)
{
   bool digit = false;
   bool dash = false;
   for (size_t i = begin; i < end; i++) {
      if (text[i] == '-') {
         dash = true;
      } else if (isHexDigit(text[i])) {
         digit = true;
      } else {
         return false;
      }
   }
   return digit && dash;
}

} // namespace

QueryParams ParseQueryString(const std::string &text)
{
   QueryParams pairs;
   size_t i = 0;
   while (i < text.size()) {
      if (text[i] == '&') {
         i++;
         continue;
      }
      size_t end = text.find('&', i);
      if (end == std::string::npos) {
         end = text.size();
      }
      const std::string piece = text.substr(i, end - i);
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) {
         pairs.emplace_back(piece, "");
      } else {
         pairs.emplace_back(piece.substr(0, equals), PercentDecode(piece.substr(equals + 1)));
      }
      i = end;
   }
   return pairs;
}

std::string PercentDecode(const std::string &text)
{
   std::string out;
   out.reserve(text.size());
   for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
          isHexDigit(text[i + 2])) {
         out.push_back(static_cast<char>(vlk::hexDigitValue(text[i + 1]) * 16 +
                                         vlk::hexDigitValue(text[i + 2])));
         i += 2;
      } else {
         out.push_back(text[i]);
      }
   }
   return out;
}

std::string UrlEncode(const std::string &text)
{
   static const char kHex[] = "0123456789abcdef";
   std::string out;
   out.reserve(text.size() * 3);
   for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // ASCII only, whatever the locale.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
         out.push_back(c);
      } else {
         out.push_back('%');
         out.push_back(kHex[byte >> 4]);
         out.push_back(kHex[byte & 0xf]);
      }
   }
   return out;
}

std::string BuildQueryString(const QueryParams &pairs)
{
   std::string out;
   for (const auto &pair : pairs) {
      out += out.empty() ? '?' : '&';
      out += pair.first + "=" + UrlEncode(pair.second);
   }
   return out;
}

std::string ExtractSessionCookie(const std::string &text)
{
   std::string session;
   size_t start = 0;
   for (;;) {
      const size_t end = text.find("; ", start);
      const std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
      const size_t equals = piece.find('=');
      if (equals == kSessionName.size() && piece.compare(0, equals, kSessionName) == 0) {
         session = piece.substr(equals + 1);
      }
      if (end == std::string::npos) {
         return session;
      }
      start = end + 2;
   }
}

std::pair<std::string, std::string> SplitUrl(const std::string &url)
{
   std::pair<std::string, std::string> parts("/", "");
   const size_t scheme = url.find("://");
   if (scheme == std::string::npos) {
      return parts;
   }
   const size_t slash = url.find('/', scheme + 3);
   if (slash == std::string::npos) {
      return parts;
   }
   const size_t mark = url.find('?', slash);
   parts.first = url.substr(slash, mark == std::string::npos ? mark : mark - slash);
   if (mark != std::string::npos) {
      parts.second = url.substr(mark);
   }
   return parts;
}

bool SplitRoutePrefix(const std::string &path, const std::string &prefix, std::string &segment,
                      std::string &rest)
{
   if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
       path[prefix.size()] == '/') {
      return false;
   }
   const size_t slash = path.find('/', prefix.size());
   segment = path.substr(prefix.size(), slash == std::string::npos ? slash : slash - prefix.size());
   rest = slash == std::string::npos ? "" : path.substr(slash);
   return true;
}

std::string MaskRequestTarget(const std::string &uri)
{
   if (uri.empty()) {
      return "";
   }
   const size_t mark = uri.find('?');
   std::string out =
       mark == std::string::npos ? uri : uri.substr(0, mark + 1) + maskQuery(uri.substr(mark + 1));
   size_t slash = out.find('/');
   while (slash != std::string::npos) {
      const size_t next = out.find('/', slash + 1);
      if (next == std::string::npos) {
         break;
      }
      const size_t length = next - slash - 1;
      if (length >= kMaskedSegmentMin && isIdSegment(out, slash + 1, next)) {
         out.replace(slash + 1 + kShownSegmentChars, length - kShownSegmentChars, "***");
         slash = out.find('/', slash + 1);
      } else {
         slash = next;
      }
   }
   return out;
}

ClientRequest::ClientRequest(std::unique_ptr<Response> response, const std::string &origin,
                             const std::string &url, const std::string &cookie, int method,
                             std::shared_ptr<Request> request)
    : response_(std::move(response)), origin_(origin), url_(url), cookie_(cookie), method_(method),
      request_(std::move(request))
{
   const size_t mark = url_.find('?');
   if (mark != std::string::npos) {
      queryParams_ = ParseQueryString(url_.substr(mark + 1));
   }
   path_ = SplitUrl(url_).first;
   for (const char *prefix : {"/r/", "/d/"}) {
      std::string segment;
      std::string rest;
      if (SplitRoutePrefix(path_, prefix, segment, rest)) {
         if (!segment.empty()) {
            path_ = rest;
            route_ = segment;
            response_->SetUrlRoot(prefix + segment);
         }
         break;
      }
   }
   relativePath_ = path_.empty() ? "" : path_.substr(1);
}

ClientRequest::~ClientRequest() = default;

} // namespace http2
