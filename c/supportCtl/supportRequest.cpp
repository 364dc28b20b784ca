// The support request's form and the match of its answer.

#include "supportRequest.h"

#include <cstring>

namespace support {

namespace {

constexpr std::string_view kRequestHead = "<admin><id>";
constexpr std::string_view kIdOpen = "<id>";
constexpr std::string_view kIdClose = "</id>";

} // namespace

bool RequestIsWellFormed(std::string_view request)
{
   return !request.empty() && request.size() <= kMaxRequestBytes &&
          request.substr(0, kRequestHead.size()) == kRequestHead &&
          request.find(kIdClose, kRequestHead.size()) != std::string_view::npos;
}

std::string AnswerPrefix(std::string_view request)
{
   const size_t open = request.find(kIdOpen);
   if (open == std::string_view::npos) {
      return std::string();
   }
   const size_t close = request.find(kIdClose, open + kIdOpen.size());
   if (close == std::string_view::npos) {
      return std::string();
   }
   // Includes both tags: for identifier 7 the result is the whole id element around 7, so an
   // answer for 71 does not match.
   return std::string(request.substr(open, close + kIdClose.size() - open));
}

std::string_view AnswerText(const char *buffer, size_t length)
{
   if (buffer == nullptr) {
      return std::string_view();
   }
   // The text ends at the first NUL or, without one, at length. The view points into buffer and
   // must not outlive it.
   const void *nul = memchr(buffer, '\0', length);
   return std::string_view(buffer, nul != nullptr ? size_t(static_cast<const char *>(nul) - buffer)
                                                  : length);
}

bool AnswerMatches(const char *buffer, size_t length, std::string_view prefix)
{
   // Text shorter than the prefix compares unequal; an empty prefix would match everything.
   return AnswerText(buffer, length).substr(0, prefix.size()) == prefix;
}

} // namespace support
