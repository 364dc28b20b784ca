// CommonUtils: random texts, hex, password masking and splitting.

#include "CommonUtils.h"

#include "agentLog.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

constexpr char kRandomAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr unsigned kAlphabetSize = sizeof kRandomAlphabet - 1;
// Bytes at or above the largest multiple of the alphabet size are drawn again, so every
// character is equally likely.
constexpr unsigned kRandomByteLimit = 256 / kAlphabetSize * kAlphabetSize;

constexpr char kPasswordKey[] = "\"password\":";
constexpr size_t kPasswordKeyLength = sizeof kPasswordKey - 1;
constexpr char kMask[] = "***";

// "00" to "ff", built on first use (a function-local static: initialised once under the
// language's thread-safe initialisation).
const std::array<std::array<char, 2>, 256> &HexTable()
{
   static const std::array<std::array<char, 2>, 256> table = [] {
      constexpr char digits[] = "0123456789abcdef";
      std::array<std::array<char, 2>, 256> t{};
      for (unsigned i = 0; i < 256; i++) {
         t[i] = {digits[i >> 4], digits[i & 15]};
      }
      return t;
   }();
   return table;
}

// The end of a JSON member value starting at start: the first comma outside strings and outside
// objects or arrays opened within the value, else the end of the text.
size_t ValueEnd(const std::string &json, size_t start)
{
   int depth = 0;
   bool inString = false;
   for (size_t i = start; i < json.size(); i++) {
      const char c = json[i];
      if (inString) {
         if (c == '\\') {
            i++;
         } else if (c == '"') {
            inString = false;
         }
      } else if (c == '"') {
         inString = true;
      } else if (c == '{' || c == '[') {
         depth++;
      } else if (c == '}' || c == ']') {
         depth--;
      } else if (c == ',' && depth <= 0) {
         return i;
      }
   }
   return json.size();
}

} // namespace

std::string CommonUtils::GenerateRandomString(uint32_t length)
{
   std::string text;
   text.reserve(length);
   unsigned char pool[256];
   while (text.size() < length) {
      const ssize_t got = getrandom(pool, sizeof pool, 0);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         LogError("CommonUtils->%s: Failed to get random bytes, error: %s.\n",
                  "GenerateRandomString", strerror(errno));
         explicit_bzero(pool, sizeof pool);
         return std::string();
      }
      for (ssize_t i = 0; i < got && text.size() < length; i++) {
         if (pool[i] < kRandomByteLimit) {
            text += kRandomAlphabet[pool[i] % kAlphabetSize];
         }
      }
   }
   explicit_bzero(pool, sizeof pool);
   return text;
}

std::string CommonUtils::BinToHex(const unsigned char *bytes, uint32_t length)
{
   if (bytes == nullptr || length == 0) {
      return std::string();
   }
   const auto &table = HexTable();
   std::string hex(size_t(length) * 2, '\0');
   char *out = &hex[0];
   for (uint32_t i = 0; i < length; i++) {
      memcpy(out + 2 * size_t(i), table[bytes[i]].data(), 2);
   }
   return hex;
}

std::string CommonUtils::RedactJsonStr(const std::string &json)
{
   std::string redacted;
   size_t pos = 0;
   size_t key;
   while ((key = json.find(kPasswordKey, pos)) != std::string::npos) {
      const size_t valueStart = key + kPasswordKeyLength;
      redacted.append(json, pos, valueStart - pos);
      redacted += kMask;
      pos = ValueEnd(json, valueStart);
   }
   redacted.append(json, pos, std::string::npos);
   return redacted;
}

void CommonUtils::splitString(const std::string &text, char separator,
                              std::vector<std::string> &pieces)
{
   pieces.clear();
   size_t start = 0;
   while (start <= text.size()) {
      size_t end = text.find(separator, start);
      if (end == std::string::npos) {
         end = text.size();
      }
      if (end > start) {
         pieces.emplace_back(text, start, end - start);
      }
      start = end + 1;
   }
}
