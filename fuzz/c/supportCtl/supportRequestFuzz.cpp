// supportCtl's rules on arbitrary bytes: the first byte splits the rest into a request and an
// answer (which may hold NULs). Checks the request's form against its answer prefix, the
// answer's match against a plain comparison of its text up to the first NUL, and the time-out
// text (the answer's NUL-separated fields as "-t" arguments) against a digit-by-digit range
// check.

#include "supportOptions.h"
#include "supportRequest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value the whole time-out text stands for: -1 when it is not all digits, -2 when it is
// beyond 31 bits.
int64_t ExpectedSeconds(const std::string &text)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return -1;
   }
   const size_t first = text.find_first_not_of('0');
   const std::string digits = first == std::string::npos ? "0" : text.substr(first);
   if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) {
      return -2;
   }
   return std::stoll(digits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const size_t split = std::min<size_t>(size - 1, size_t(data[0]) * 16);
   const std::string request(reinterpret_cast<const char *>(data) + 1, split);
   const std::string answer(reinterpret_cast<const char *>(data) + 1 + split, size - 1 - split);

   if (support::RequestIsWellFormed(request)) {
      const std::string prefix = support::AnswerPrefix(request);
      if (prefix.size() < 9 || prefix.compare(0, 4, "<id>") != 0 ||
          prefix.compare(prefix.size() - 5, 5, "</id>") != 0 ||
          request.compare(7, prefix.size(), prefix) != 0) {
         abort();
      }
      const size_t nul = answer.find('\0');
      const std::string text = answer.substr(0, nul);
      if (support::AnswerMatches(answer.data(), answer.size(), prefix) !=
          (text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size())) {
         abort();
      }
   }

   support::Options options;
   std::string error;
   int32_t last = options.timeoutS;
   size_t start = 0;
   while (start <= answer.size()) {
      const size_t end = std::min(answer.find('\0', start), answer.size());
      const std::string argument = answer.substr(start, end - start);
      const bool ok = support::AddTimeoutText(&options, argument.c_str(), &error);
      const int64_t expected = ExpectedSeconds(options.timeoutText);
      if (ok != (expected != -2) || (expected >= 0 && options.timeoutS != expected) ||
          (expected == -1 && options.timeoutS != last)) {
         abort();
      }
      if (!ok) {
         break;
      }
      last = options.timeoutS;
      start = end + 1;
   }
   return 0;
}
