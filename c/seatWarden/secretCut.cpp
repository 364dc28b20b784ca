#include "secretCut.h"

#include <strings.h>

namespace {

constexpr const char kName[] = "password";
constexpr size_t kNameLength = sizeof kName - 1;

bool isBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// What may precede a name inside a tag: the tag's '<', a namespace's ':', the blank before an
// attribute, or the '/' of a closing tag.
bool startsXmlName(char c)
{
   return c == '<' || c == ':' || c == '/' || isBlank(c);
}

// What may follow an element's or an attribute's name.
bool endsXmlName(const std::string &text, size_t at)
{
   if (at >= text.size()) {
      return true;
   }
   return text[at] == '>' || text[at] == '/' || text[at] == '=' || isBlank(text[at]);
}

// A JSON key: the name closes its string, then blanks and a colon.
bool isJsonKey(const std::string &text, size_t at)
{
   if (at >= text.size() || text[at] != '"') {
      return false;
   }
   for (size_t i = at + 1; i < text.size(); i++) {
      if (text[i] == ':') {
         return true;
      }
      if (!isBlank(text[i])) {
         return false;
      }
   }
   return false;
}

} // namespace

size_t secretCutOffset(const std::string &text)
{
   const size_t first = text.find_first_not_of(" \t\r\n");
   const bool json = first != std::string::npos && (text[first] == '{' || text[first] == '[');
   for (size_t at = 0; at + kNameLength <= text.size(); at++) {
      if (strncasecmp(text.c_str() + at, kName, kNameLength) != 0 || at == 0) {
         continue;
      }
      const char before = text[at - 1];
      const size_t after = at + kNameLength;
      if (before == '"' && isJsonKey(text, after)) {
         return at - 1;
      }
      if (!json && startsXmlName(before) && endsXmlName(text, after)) {
         // Inside a tag: the whole tag goes, its other attributes included.
         const size_t tag = text.rfind('<', at);
         if (tag == std::string::npos) {
            return at; // no markup before it: not a document, cut all the same
         }
         const size_t closed = text.find('>', tag);
         if (closed == std::string::npos || closed > at) {
            return tag;
         }
      }
   }
   return std::string::npos;
}

std::string textForLog(const std::string &text)
{
   const size_t cut = secretCutOffset(text);
   return cut == std::string::npos ? text : text.substr(0, cut) + "......";
}
