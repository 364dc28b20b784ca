/*
 * Turns the bytes of a request head into a Request and answers lookups in it. FeedRequestHead
 * drives the parser: ConsumeRun copies whole stretches of a field at once, and Consume takes the
 * bytes that begin or end a field or change the state. The parser keeps its place between calls,
 * so a head may arrive in pieces of any size. Both routes must agree on which bytes a field may
 * hold, so a change to the tests in Consume needs the same change in the byte table. Fields are
 * appended to, so each head needs a fresh Request as well as a Reset parser.
 */
#include "Request.h"

#include "ClientRequest.h"
#include "agentLog.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <strings.h>

namespace http2 {

namespace {

// Version numbers stay within a signed int.
constexpr int kMaxVersionDigits = 9;
// Room made at the first header: what an upgrade request with its negotiation headers carries.
constexpr size_t kExpectedHeaders = 16;

// The byte as a signed char: 0x80-0xFF are negative, neither chars nor controls.
constexpr bool isChar(char c)
{
   return static_cast<signed char>(c) >= 0;
}

constexpr bool isCtl(char c)
{
   const int v = static_cast<signed char>(c);
   return (v >= 0 && v <= 31) || v == 127;
}

constexpr bool isTspecial(char c)
{
   switch (c) {
   case '(':
   case ')':
   case '<':
   case '>':
   case '@':
   case ',':
   case ';':
   case ':':
   case '\\':
   case '"':
   case '/':
   case '[':
   case ']':
   case '?':
   case '=':
   case '{':
   case '}':
   case ' ':
   case '\t':
      return true;
   default:
      return false;
   }
}

constexpr bool isDigit(char c)
{
   return c >= '0' && c <= '9';
}

constexpr bool isToken(char c)
{
   return isChar(c) && !isCtl(c) && !isTspecial(c);
}

// What each byte may continue: a token (method, header name), a target, a header value.
constexpr uint8_t kTokenByte = 1;
constexpr uint8_t kTargetByte = 2;
constexpr uint8_t kValueByte = 4;

struct ByteClasses {
   uint8_t of[256];
};

// A byte that ends a field lacks that field's bit, so a run stops just before it: 'A' gets 7, ':'
// gets 6 (no token), a blank 4 (value only) and CR 0. Bytes from 0x80 up get 6.
constexpr ByteClasses makeByteClasses()
{
   ByteClasses classes{};
   for (int b = 0; b < 256; b++) {
      const char c = static_cast<char>(b);
      classes.of[b] = static_cast<uint8_t>((isToken(c) ? kTokenByte : 0) |
                                           (c != ' ' && !isCtl(c) ? kTargetByte : 0) |
                                           (!isCtl(c) ? kValueByte : 0));
   }
   return classes;
}

constexpr ByteClasses kByteClasses = makeByteClasses();

int methodCode(const std::string &text)
{
   return text == "GET" ? kGet : text == "POST" ? kPost : text == "PUT" ? kPut : kOtherMethod;
}

} // namespace

std::string Request::GetHeader(const std::string &name) const
{
   if (name.empty()) {
      return "";
   }
   for (const Header &h : headers) {
      if (h.name.size() == name.size() && strcasecmp(h.name.c_str(), name.c_str()) == 0) {
         return h.value;
      }
   }
   return "";
}

// Names must match in case, unlike header names. A parameter present with an empty value answers
// the same as an absent one.
std::string Request::GetQueryParam(const std::string &name) const
{
   if (name.empty()) {
      return "";
   }
   const size_t mark = uri.find('?');
   if (mark == std::string::npos) {
      return "";
   }
   for (const auto &pair : ParseQueryString(uri.substr(mark + 1))) {
      if (pair.first == name) {
         return pair.second;
      }
   }
   return "";
}

std::string Request::GetUri() const
{
   LogDebug("Request->%s: The URI is %s.\n", "GetUri", uri.c_str());
   return uri;
}

void RequestParser::Reset()
{
   state_ = 0;
   consumed = 0;
   position = 0;
   majorDigits_ = 0;
   minorDigits_ = 0;
}

RequestParser::ParseResult RequestParser::Consume(Request &request, char c)
{
   // States 0 and 1 read the method, 3 the target, 4 to 12 the version, 13 and 19 the LF after a
   // line, 14 the start of a header line, 15 to 18 its parts, 20 the last LF. Good and Bad leave
   // the state as it is, so only Reset readies the parser for another head.
   switch (state_) {
   case 0:
      if (!isToken(c)) {
         return Bad;
      }
      request.methodText.push_back(c);
      state_ = 1;
      return Indeterminate;
   case 1:
      if (c == ' ') {
         request.method = methodCode(request.methodText);
         state_ = 3;
         return Indeterminate;
      }
      if (!isToken(c)) {
         return Bad;
      }
      request.methodText.push_back(c);
      return Indeterminate;
   case 3:
      if (c == ' ') {
         state_ = 4;
         return Indeterminate;
      }
      if (isCtl(c)) {
         return Bad;
      }
      request.uri.push_back(c);
      return Indeterminate;
   case 4:
   case 5:
   case 6:
   case 7: {
      static const char kHttp[] = "HTTP";
      // The state gives the index of the expected letter: state 6 wants kHttp[2], the second 'T'.
      if (c != kHttp[state_ - 4]) {
         return Bad;
      }
      state_++;
      return Indeterminate;
   }
   case 8:
      if (c != '/') {
         return Bad;
      }
      request.versionMajor = 0;
      request.versionMinor = 0;
      state_ = 9;
      return Indeterminate;
   case 9:
   case 10:
      if (state_ == 10 && c == '.') {
         state_ = 11;
         return Indeterminate;
      }
      // Only digits are counted. Nine of them reach at most 999999999, below the int limit of
      // 2147483647; a tenth is Bad. A '.' in state 9 is Bad too, so at least one digit is needed.
      if (!isDigit(c) || ++majorDigits_ > kMaxVersionDigits) {
         return Bad;
      }
      request.versionMajor = request.versionMajor * 10 + (c - '0');
      state_ = 10;
      return Indeterminate;
   case 11:
   case 12:
      if (state_ == 12 && c == '\r') {
         state_ = 13;
         return Indeterminate;
      }
      if (!isDigit(c) || ++minorDigits_ > kMaxVersionDigits) {
         return Bad;
      }
      request.versionMinor = request.versionMinor * 10 + (c - '0');
      state_ = 12;
      return Indeterminate;
   case 13:
   case 19:
      if (c != '\n') {
         return Bad;
      }
      state_ = 14;
      return Indeterminate;
   case 14:
      if (c == '\r') {
         state_ = 20;
         return Indeterminate;
      }
      // A continuation needs a value to continue. Before the first header a blank falls through to
      // the token test and is Bad.
      if ((c == ' ' || c == '\t') && !request.headers.empty()) {
         state_ = 15;
         return Indeterminate;
      }
      if (!isToken(c)) {
         return Bad;
      }
      if (request.headers.empty()) {
         request.headers.reserve(kExpectedHeaders);
      }
      // From here on headers.back() exists, which states 15 to 18 and ConsumeRun rely on.
      request.headers.emplace_back();
      request.headers.back().name.push_back(c);
      state_ = 16;
      return Indeterminate;
   case 15:
      if (c == '\r') {
         state_ = 19;
         return Indeterminate;
      }
      if (c == ' ' || c == '\t') {
         return Indeterminate;
      }
      if (isCtl(c)) {
         return Bad;
      }
      request.headers.back().value.push_back(c);
      state_ = 18;
      return Indeterminate;
   case 16:
      if (c == ':') {
         state_ = 17;
         return Indeterminate;
      }
      if (!isToken(c)) {
         return Bad;
      }
      request.headers.back().name.push_back(c);
      return Indeterminate;
   case 17:
      if (c != ' ') {
         return Bad;
      }
      // This blank is dropped; a second one is read in state 18 and kept in the value. A CR right
      // after it gives an empty value.
      state_ = 18;
      return Indeterminate;
   case 18:
      if (c == '\r') {
         state_ = 19;
         return Indeterminate;
      }
      if (isCtl(c)) {
         return Bad;
      }
      request.headers.back().value.push_back(c);
      return Indeterminate;
   case 20:
      return c == '\n' ? Good : Bad;
   default:
      return Bad;
   }
}

// Leaves state_ unchanged, because the byte that ends the field is left to Consume.
size_t RequestParser::ConsumeRun(Request &request, const char *data, size_t n)
{
   std::string *field;
   uint8_t stays;
   switch (state_) {
   case 1:
      field = &request.methodText;
      stays = kTokenByte;
      break;
   case 3:
      field = &request.uri;
      stays = kTargetByte;
      break;
   case 16:
      field = &request.headers.back().name;
      stays = kTokenByte;
      break;
   case 18:
      field = &request.headers.back().value;
      stays = kValueByte;
      break;
   default:
      return 0;
   }
   const uint8_t *classes = kByteClasses.of;
   const auto *bytes = reinterpret_cast<const uint8_t *>(data);
   size_t run = 0;
   // Eight bytes a step while all of them continue the field: independent loads, one branch.
   for (; run + 8 <= n; run += 8) {
      const uint8_t *b = bytes + run;
      const uint8_t all = classes[b[0]] & classes[b[1]] & classes[b[2]] & classes[b[3]] &
                          classes[b[4]] & classes[b[5]] & classes[b[6]] & classes[b[7]];
      // The AND keeps a bit only if all eight bytes have it. For "ost: abc" within a header name
      // the ':' lacks the token bit, so the step is given up and the loop below takes the three
      // letters.
      if ((all & stays) == 0) {
         break;
      }
   }
   while (run < n && (classes[bytes[run]] & stays) != 0) {
      run++;
   }
   field->append(data, run);
   return run;
}

RequestParser::ParseResult FeedRequestHead(RequestParser &parser, Request &request,
                                           const char *data, size_t n)
{
   RequestParser::ParseResult result = RequestParser::Indeterminate;
   size_t i = 0;
   while (i < n && result == RequestParser::Indeterminate) {
      // A run of 0 hands the byte to Consume, so each pass advances by at least one. For "GET /",
      // 'G' goes to Consume, "ET" is a run of 2, the blank goes to Consume and "/" is a run of 1.
      const size_t run = parser.ConsumeRun(request, data + i, n - i);
      if (run == 0) {
         result = parser.Consume(request, data[i]);
         i++;
      } else {
         i += run;
      }
      // This count adds up over calls, while position starts again with each data block; after
      // Good, the bytes from position on are no longer part of the head.
      parser.consumed += run == 0 ? 1 : run;
      parser.position = i;
   }
   return result;
}

namespace {

// strtol of text in base 10, or nothing when the value does not fit a signed 32-bit one.
std::optional<int32_t> DecimalInt32Of(const std::string &text)
{
   // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
   // number. Where long has 64 bits, 3000000000 raises no ERANGE and the comparisons catch it.
   errno = 0;
   const long value = strtol(text.c_str(), nullptr, 10);
   if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      return std::nullopt;
   }
   return static_cast<int32_t>(value);
}

} // namespace

uint64_t ContentLengthOf(const std::string &text)
{
   const std::optional<int32_t> value = DecimalInt32Of(text);
   // Sign extension makes a negative length huge: -5 becomes 18446744073709551611. 4294967297,
   // whose low 32 bits are 1, becomes UINT64_MAX.
   return value ? static_cast<uint64_t>(static_cast<int64_t>(*value)) : UINT64_MAX;
}

int32_t WebSocketVersionOf(const std::string &text)
{
   // 4294967309 answers -1 rather than 13, its low 32 bits.
   return DecimalInt32Of(text).value_or(-1);
}

} // namespace http2
