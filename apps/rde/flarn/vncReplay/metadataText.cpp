// White space, options and frame file names of replay metadata. The rules are those of the
// patterns "(\w+)=(\w+)" and "frame(\d+)(?:_screen(\d+))?(?:_timestamp(\d+))?\.png", matched
// by hand in one pass so that long lines cost linear time and no recursion.

#include "metadataText.h"

#include <cctype>

namespace vncr {

namespace {

bool isWordChar(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c)
{
   return c >= '0' && c <= '9';
}

size_t endOfWord(const std::string &s, size_t pos)
{
   while (pos < s.size() && isWordChar(s[pos])) {
      pos++;
   }
   return pos;
}

// The digits at pos (at least one); moves pos past them.
bool takeDigits(std::string_view s, size_t &pos, std::string &digits)
{
   size_t start = pos;
   while (pos < s.size() && isDigit(s[pos])) {
      pos++;
   }
   digits.assign(s.substr(start, pos - start));
   return pos > start;
}

// literal followed by at least one digit at pos.
bool takeTaggedDigits(std::string_view s, size_t &pos, std::string_view literal,
                      std::string &digits)
{
   if (s.substr(pos, literal.size()) != literal) {
      return false;
   }
   size_t p = pos + literal.size();
   if (!takeDigits(s, p, digits)) {
      digits.clear();
      return false;
   }
   pos = p;
   return true;
}

} // namespace

bool IsMetadataSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimMetadataSpace(std::string_view text)
{
   size_t begin = 0;
   size_t end = text.size();
   while (begin < end && IsMetadataSpace(text[begin])) {
      begin++;
   }
   while (end > begin && IsMetadataSpace(text[end - 1])) {
      end--;
   }
   return text.substr(begin, end - begin);
}

void ExtractMetadataOptions(std::string &value,
                            std::vector<std::pair<std::string, std::string>> &options)
{
   // The leftmost match starts where a word run does; the character before pos is never a word
   // character, so removing a match cannot make a new one to the left of it.
   size_t pos = 0;
   while (pos < value.size()) {
      if (!isWordChar(value[pos])) {
         pos++;
         continue;
      }
      size_t nameEnd = endOfWord(value, pos);
      if (nameEnd + 1 < value.size() && value[nameEnd] == '=' && isWordChar(value[nameEnd + 1])) {
         size_t valueEnd = endOfWord(value, nameEnd + 1);
         options.emplace_back(value.substr(pos, nameEnd - pos),
                              value.substr(nameEnd + 1, valueEnd - nameEnd - 1));
         value.erase(pos, valueEnd - pos);
      } else {
         pos = nameEnd;
      }
   }
   value = std::string(TrimMetadataSpace(value));
}

bool MatchFrameFileName(std::string_view name, FrameFileName &parts)
{
   size_t pos = 0;
   parts = FrameFileName();
   if (name.substr(0, 5) != "frame") {
      return false;
   }
   pos = 5;
   if (!takeDigits(name, pos, parts.frame)) {
      return false;
   }
   takeTaggedDigits(name, pos, "_screen", parts.screen);
   takeTaggedDigits(name, pos, "_timestamp", parts.timestamp);
   return name.substr(pos) == ".png";
}

bool ParseBoundedDecimal(std::string_view digits, uint64_t limit, uint64_t &value)
{
   if (digits.empty()) {
      return false;
   }
   uint64_t v = 0;
   for (char c : digits) {
      if (!isDigit(c)) {
         return false;
      }
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (limit - d) / 10) {
         return false;
      }
      v = v * 10 + d;
   }
   value = v;
   return true;
}

Metadata ParseMetadataStream(std::istream &in, const std::string &directory)
{
   Metadata md;
   md.directory = directory;
   bool implicitList = false;
   std::string raw;
   while (std::getline(in, raw)) {
      std::string_view line(raw);
      size_t hash = line.find('#');
      if (hash != std::string_view::npos) {
         line = line.substr(0, hash);
      }
      line = TrimMetadataSpace(line);
      if (line.empty()) {
         continue;
      }
      size_t wordEnd = 0;
      while (wordEnd < line.size() && !IsMetadataSpace(line[wordEnd])) {
         wordEnd++;
      }
      std::string_view rest = line.substr(wordEnd);
      size_t restStart = 0;
      while (restStart < rest.size() && IsMetadataSpace(rest[restStart])) {
         restStart++;
      }
      rest = rest.substr(restStart);

      if (md.sourceType.empty()) {
         if (line.substr(0, 6) == "source") {
            md.sourceType = std::string(rest);
            continue;
         }
         md.sourceType = "unpackaged";
         implicitList = true;
      }
      Metadata::Item item;
      item.type = std::string(line.substr(0, wordEnd));
      item.value = std::string(rest);
      if (implicitList) {
         if (item.type == "topologyChange") {
            item.type = "topology";
         } else {
            item.type = "image";
            item.value = std::string(line);
         }
      }
      ExtractMetadataOptions(item.value, item.options);
      md.items.push_back(std::move(item));
   }
   return md;
}

} // namespace vncr
