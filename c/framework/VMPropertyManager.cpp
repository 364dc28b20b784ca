// The property store and its escaped text form.

#include "VMPropertyManager.h"

#include "StringUtils.h"

#include <vector>

namespace {

// Appends to out, so Serialize can build a whole text in one string. The ranges are spelled out so
// that the locale plays no part, and since "," and "/" are escaped too ("," is 0x2C and gives
// /2C), a comma in the result is always a separator.
void EscapeInto(const std::string &text, std::string &out)
{
   static const char kHex[] = "0123456789ABCDEF";
   // Unsigned, so that a byte from 0x80 up gives an index of 8 to 15 from c >> 4, not a negative
   // one.
   for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
         out += char(c);
      } else {
         out += '/';
         out += kHex[c >> 4];
         out += kHex[c & 0xF];
      }
   }
}

} // namespace

void VMPropertyManager::SetProperty(const std::string &name, const std::string &value)
{
   properties_[name] = value;
}

bool VMPropertyManager::GetProperty(const std::string &name, std::string *value) const
{
   auto it = properties_.find(name);
   if (it == properties_.end()) {
      return false;
   }
   if (value != nullptr) {
      *value = it->second;
   }
   return true;
}

bool VMPropertyManager::RemoveProperty(const std::string &name)
{
   return properties_.erase(name) > 0;
}

std::string VMPropertyManager::Serialize() const
{
   std::string text;
   for (const auto &entry : properties_) {
      // Works even after an entry with an empty name and value, which has already written its own
      // ",".
      if (!text.empty()) {
         text += ',';
      }
      EscapeInto(entry.first, text);
      text += ',';
      EscapeInto(entry.second, text);
   }
   return text;
}

bool VMPropertyManager::Deserialize(const std::string &text)
{
   if (text.empty()) {
      return true;
   }
   std::vector<std::string> fields;
   StringUtils::Split(text, ',', fields);
   bool ok = fields.size() % 2 == 0;
   std::string name, value;
   for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      // Both halves are decoded before anything is stored, so a bad value never leaves its name
      // behind.
      if (!StringUtils::DecodeHexEscapes(fields[i], '/', name) ||
          !StringUtils::DecodeHexEscapes(fields[i + 1], '/', value)) {
         return false;
      }
      // Merges into the store: names already there are replaced, others stay.
      SetProperty(name, value);
   }
   return ok;
}

bool VMPropertyManager::Deserialize(const char *text)
{
   return Deserialize(std::string(text != nullptr ? text : ""));
}
