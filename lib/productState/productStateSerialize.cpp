// The product state as "key=value;" text: values escape "#" and ";" as "#" and two hex digits.

#include "../misc/hexDigit.h"
#include "productState.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kEscape = '#';
constexpr char kDelimiter = ';';
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string escape(const char *text)
{
   std::string out;
   for (const char *p = text; *p != '\0'; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == kEscape || c == kDelimiter) {
         out += kEscape;
         out += kHexDigits[c >> 4];
         out += kHexDigits[c & 0xF];
      } else {
         out += static_cast<char>(c);
      }
   }
   return out;
}

// The escape character with two hex digits becomes that byte; anything else is copied.
std::string unescape(const std::string &text)
{
   std::string out;
   for (size_t k = 0; k < text.size(); k++) {
      if (text[k] == kEscape && k + 2 < text.size() && vlk::hexDigitValue(text[k + 1]) >= 0 &&
          vlk::hexDigitValue(text[k + 2]) >= 0) {
         out += static_cast<char>(vlk::hexDigitValue(text[k + 1]) * 16 +
                                  vlk::hexDigitValue(text[k + 2]));
         k += 2;
      } else {
         out += text[k];
      }
   }
   return out;
}

// A whole-text number in base 0 that fits 64 bits.
bool toInt64(const std::string &text, int64_t *out)
{
   if (text.empty()) {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   long long v = strtoll(text.c_str(), &end, 0);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *out = v;
   return true;
}

// A whole-text number in base 0 that fits 32 bits (signed, or with zero upper half).
bool toInt32(const std::string &text, int32_t *out)
{
   int64_t v;
   if (!toInt64(text, &v)) {
      return false;
   }
   if ((v < INT32_MIN || v > INT32_MAX) && (static_cast<uint64_t>(v) >> 32) != 0) {
      return false;
   }
   *out = static_cast<int32_t>(v);
   return true;
}

void appendNumber(std::string &out, const char *key, uint64_t value)
{
   out += key;
   out += '=';
   out += std::to_string(value);
   out += kDelimiter;
}

void appendText(std::string &out, const char *key, const char *value)
{
   out += key;
   out += '=';
   out += escape(value);
   out += kDelimiter;
}

} // namespace

extern "C" {

char *ProductState_Serialize(uint32_t flags)
{
   std::string out;
   if ((flags & PRODUCTSTATE_FLAG_PRODUCT) != 0) {
      appendNumber(out, "product", ProductState_GetProduct());
   }
   if ((flags & PRODUCTSTATE_FLAG_NAME) != 0) {
      appendText(out, "name", ProductState_GetName());
   }
   if ((flags & PRODUCTSTATE_FLAG_VERSION) != 0) {
      appendText(out, "version", ProductState_GetVersion());
   }
   if ((flags & PRODUCTSTATE_FLAG_BUILDNUMBER) != 0) {
      appendNumber(out, "buildnumber", ProductState_GetBuildNumber());
   }
   if ((flags & PRODUCTSTATE_FLAG_CAPABILITIES) != 0) {
      appendNumber(out, "capabilities", ProductState_GetCapabilities());
   }
   if ((flags & PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER) != 0) {
      appendText(out, "bundleidentifier", ProductState_GetBundleIdentifier());
   }
   return Util_SafeStrdup(out.c_str());
}

uint32_t ProductState_Deserialize(const char *state)
{
   uint32_t product = ProductState_GetProduct();
   std::string name = ProductState_GetName();
   std::string version = ProductState_GetVersion();
   uint32_t buildNumber = ProductState_GetBuildNumber();
   uint64_t capabilities = ProductState_GetCapabilities();
   std::string bundle = ProductState_GetBundleIdentifier();
   uint32_t found = 0;

   const std::string text = state;
   size_t pos = 0;
   while (pos < text.size()) {
      // Runs of delimiters are skipped; a token runs to the next delimiter.
      pos = text.find_first_not_of(kDelimiter, pos);
      if (pos == std::string::npos) {
         break;
      }
      size_t end = text.find(kDelimiter, pos);
      std::string token =
          text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;

      size_t keyStart = token.find_first_not_of('=');
      if (keyStart == std::string::npos) {
         continue;
      }
      size_t eq = token.find('=', keyStart);
      if (eq == std::string::npos || eq + 1 >= token.size()) {
         continue;
      }
      std::string key = token.substr(keyStart, eq - keyStart);
      std::string value = unescape(token.substr(eq + 1));

      int32_t v32;
      int64_t v64;
      if (key == "product") {
         if (toInt32(value, &v32)) {
            product = static_cast<uint32_t>(v32);
            found |= PRODUCTSTATE_FLAG_PRODUCT;
         }
      } else if (key == "name") {
         name = value;
         found |= PRODUCTSTATE_FLAG_NAME;
      } else if (key == "version") {
         version = value;
         found |= PRODUCTSTATE_FLAG_VERSION;
      } else if (key == "buildnumber") {
         if (toInt32(value, &v32)) {
            buildNumber = static_cast<uint32_t>(v32);
            found |= PRODUCTSTATE_FLAG_BUILDNUMBER;
         }
      } else if (key == "capabilities") {
         if (toInt64(value, &v64)) {
            capabilities = static_cast<uint64_t>(v64);
            found |= PRODUCTSTATE_FLAG_CAPABILITIES;
         }
      } else if (key == "bundleidentifier") {
         bundle = value;
         found |= PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER;
      }
   }
   ProductState_Set(product, name.c_str(), version.c_str(), buildNumber, capabilities,
                    bundle.c_str());
   return found;
}

} // extern "C"
