#include "ipcXmlText.h"

#include "CommonUtils.h"
#include "LoggerWrapper.h"

#include <json/json.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr int kVAuthKeptChars = 6;

bool IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The digits of text between its surrounding white space, with the sign taken off; false when
// anything but one optional sign and at least one digit is there.
bool SplitNumber(const std::string &text, bool &negative, std::string &digits)
{
   size_t begin = 0;
   size_t end = text.size();
   while (begin < end && IsSpace(text[begin])) {
      begin++;
   }
   while (end > begin && IsSpace(text[end - 1])) {
      end--;
   }
   negative = false;
   if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
      negative = text[begin] == '-';
      begin++;
   }
   if (begin == end) {
      return false;
   }
   for (size_t i = begin; i < end; i++) {
      if (text[i] < '0' || text[i] > '9') {
         return false;
      }
   }
   digits.assign(text, begin, end - begin);
   return true;
}

// The magnitude of the digits, false above limit.
bool Magnitude(const std::string &digits, uint64_t limit, uint64_t &value)
{
   value = 0;
   for (char c : digits) {
      const uint64_t d = uint64_t(c - '0');
      if (value > (limit - d) / 10) {
         return false;
      }
      value = value * 10 + d;
   }
   return true;
}

bool ParseUnsigned(const std::string &text, uint64_t limit, uint64_t &value)
{
   bool negative;
   std::string digits;
   if (!SplitNumber(text, negative, digits) || negative) {
      return false;
   }
   return Magnitude(digits, limit, value);
}

bool StartsWith(const std::string &text, size_t at, const char *prefix)
{
   return text.compare(at, strlen(prefix), prefix) == 0;
}

// The index just past the terminator, or the end of the text.
size_t Past(const std::string &text, size_t from, const char *terminator)
{
   const size_t at = text.find(terminator, from);
   return at == std::string::npos ? text.size() : at + strlen(terminator);
}

// "<!" markup other than comments and CDATA: up to its ">" outside brackets and quotes.
size_t PastDeclaration(const std::string &text, size_t at)
{
   int brackets = 0;
   char quote = 0;
   for (size_t i = at; i < text.size(); i++) {
      const char c = text[i];
      if (quote != 0) {
         quote = c == quote ? 0 : quote;
      } else if (c == '"' || c == '\'') {
         quote = c;
      } else if (c == '[') {
         brackets++;
      } else if (c == ']') {
         brackets--;
      } else if (c == '>' && brackets <= 0) {
         return i + 1;
      }
   }
   return text.size();
}

std::string ReplaceAll(const std::string &text, const std::string &from, const std::string &to)
{
   std::string out;
   out.reserve(text.size());
   size_t pos = 0;
   size_t hit;
   while ((hit = text.find(from, pos)) != std::string::npos) {
      out.append(text, pos, hit - pos);
      out += to;
      pos = hit + from.size();
   }
   out.append(text, pos, std::string::npos);
   return out;
}

// Rewrites the value of every attribute of that name (preceded by white space, "=" with
// optional white space, a quoted value).
template <typename Rewrite>
std::string RewriteAttribute(const std::string &doc, const std::string &name, Rewrite rewrite)
{
   std::string out;
   size_t pos = 0;
   size_t hit = 0;
   while ((hit = doc.find(name, hit)) != std::string::npos) {
      size_t i = hit + name.size();
      if (hit == 0 || !IsSpace(doc[hit - 1])) {
         hit = i;
         continue;
      }
      while (i < doc.size() && IsSpace(doc[i])) {
         i++;
      }
      if (i >= doc.size() || doc[i] != '=') {
         hit = i;
         continue;
      }
      i++;
      while (i < doc.size() && IsSpace(doc[i])) {
         i++;
      }
      if (i >= doc.size() || (doc[i] != '"' && doc[i] != '\'')) {
         hit = i;
         continue;
      }
      const char quote = doc[i];
      const size_t valueStart = i + 1;
      size_t valueEnd = doc.find(quote, valueStart);
      if (valueEnd == std::string::npos) {
         valueEnd = doc.size();
      }
      out.append(doc, pos, valueStart - pos);
      out += rewrite(doc.substr(valueStart, valueEnd - valueStart));
      pos = valueEnd;
      hit = valueEnd;
   }
   out.append(doc, pos, std::string::npos);
   return out;
}

} // namespace

bool ipcxml::ParseUint32(const std::string &text, uint32_t &value)
{
   uint64_t v;
   if (!ParseUnsigned(text, UINT32_MAX, v)) {
      return false;
   }
   value = uint32_t(v);
   return true;
}

bool ipcxml::ParseUint64(const std::string &text, uint64_t &value)
{
   return ParseUnsigned(text, UINT64_MAX, value);
}

bool ipcxml::ParseInt32(const std::string &text, int32_t &value)
{
   bool negative;
   std::string digits;
   uint64_t magnitude;
   if (!SplitNumber(text, negative, digits) ||
       !Magnitude(digits, negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX), magnitude)) {
      return false;
   }
   value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
   return true;
}

std::string ipcxml::RestoreQuotes(const std::string &text)
{
   static constexpr char kEntity[] = "&quot;";
   constexpr size_t kEntityBytes = sizeof kEntity - 1;
   std::string out(text.size(), '\0');
   char *write = &out[0];
   const char *read = text.data();
   const char *const end = read + text.size();
   while (read < end) {
      const auto *amp = static_cast<const char *>(memchr(read, '&', size_t(end - read)));
      const char *const copyEnd = amp != nullptr ? amp : end;
      memcpy(write, read, size_t(copyEnd - read));
      write += copyEnd - read;
      if (amp == nullptr) {
         break;
      }
      const bool entity =
          size_t(end - amp) >= kEntityBytes && memcmp(amp, kEntity, kEntityBytes) == 0;
      *write++ = entity ? '"' : '&';
      read = amp + (entity ? kEntityBytes : 1);
   }
   out.resize(size_t(write - out.data()));
   return out;
}

bool ipcxml::NestingWithin(const std::string &doc, int maxDepth)
{
   int depth = 0;
   size_t i = 0;
   while ((i = doc.find('<', i)) != std::string::npos) {
      const char next = i + 1 < doc.size() ? doc[i + 1] : '\0';
      if (next == '!' && StartsWith(doc, i, "<!--")) {
         i = Past(doc, i + 4, "-->");
      } else if (next == '!' && StartsWith(doc, i, "<![CDATA[")) {
         i = Past(doc, i + 9, "]]>");
      } else if (next == '?') {
         i = Past(doc, i + 2, "?>");
      } else if (next == '!') {
         i = PastDeclaration(doc, i + 2);
      } else if (next == '/') {
         depth = depth > 0 ? depth - 1 : 0;
         i = Past(doc, i + 2, ">");
      } else {
         if (++depth > maxDepth) {
            return false;
         }
         // The tag's end, skipping quoted attribute values; "/>" closes it at once.
         char last = 0;
         for (i++; i < doc.size();) {
            const size_t stop = doc.find_first_of("\"'>", i);
            const size_t end = stop == std::string::npos ? doc.size() : stop;
            for (size_t j = end; j > i; j--) {
               if (!IsSpace(doc[j - 1])) {
                  last = doc[j - 1];
                  break;
               }
            }
            if (stop == std::string::npos || doc[stop] == '>') {
               i = end;
               break;
            }
            // A quoted value: up to its closing quote.
            last = doc[stop];
            const size_t close = doc.find(doc[stop], stop + 1);
            i = close == std::string::npos ? doc.size() : close + 1;
         }
         if (last == '/') {
            depth--;
         }
      }
   }
   return true;
}

namespace {

void RedactValue(Json::Value &value)
{
   if (value.isObject()) {
      for (const std::string &name : value.getMemberNames()) {
         if (name == "password") {
            value[name] = "***";
         } else {
            RedactValue(value[name]);
         }
      }
   } else if (value.isArray()) {
      for (Json::Value &item : value) {
         RedactValue(item);
      }
   }
}

} // namespace

std::string ipcxml::RedactJsonForLog(const std::string &json)
{
   Json::CharReaderBuilder reading;
   const std::unique_ptr<Json::CharReader> reader(reading.newCharReader());
   Json::Value value;
   if (!reader->parse(json.data(), json.data() + json.size(), &value, nullptr)) {
      return CommonUtils::RedactJsonStr(json);
   }
   RedactValue(value);
   Json::StreamWriterBuilder compact;
   compact["indentation"] = "";
   return Json::writeString(compact, value);
}

std::string ipcxml::RedactSessionInfo(const std::string &raw)
{
   const std::string json = ReplaceAll(ReplaceAll(raw, "&amp;quot;", "\""), "&quot;", "\"");
   return ReplaceAll(RedactJsonForLog(json), "\"", "&quot;");
}

std::string ipcxml::MaskForLog(const std::string &document)
{
   const std::string masked = RewriteAttribute(
       document, "vauth", [](const std::string &v) { return Log_Mask(v, kVAuthKeptChars); });
   return RewriteAttribute(masked, "sessioninfo", ipcxml::RedactSessionInfo);
}
