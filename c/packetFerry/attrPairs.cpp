#include "attrPairs.h"

#include <cstring>

namespace {

constexpr const char *kSeparators = " \t\n\r";

struct FoldedAddress {
   const char *ipName;
   const char *portName;
   const char *addrInfoName;
};

constexpr FoldedAddress kFoldedAddresses[] = {
    {"down_ip", "down_port", "down_addrinfo"},
    {"up_ip", "up_port", "up_addrinfo"},
};

} // namespace

WordQueue splitWords(const std::string &line)
{
   WordQueue words;
   size_t pos = line.find_first_not_of(kSeparators);
   while (pos != std::string::npos) {
      size_t end = line.find_first_of(kSeparators, pos);
      words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      pos = end == std::string::npos ? end : line.find_first_not_of(kSeparators, end);
   }
   return words;
}

AttrMap parseAttrPairs(WordQueue &words)
{
   AttrMap attrs;
   AttrMap heldBack; // the ip and port names, a later pair replacing an earlier one
   while (words.size() >= 2) {
      std::string name = std::move(words.front());
      words.pop_front();
      std::string value = std::move(words.front());
      words.pop_front();
      bool folded = false;
      for (const FoldedAddress &f : kFoldedAddresses) {
         if (name == f.ipName || name == f.portName) {
            folded = true;
         }
      }
      if (folded) {
         heldBack[name] = std::move(value);
      } else {
         attrs.emplace(std::move(name), std::move(value));
      }
   }
   for (const FoldedAddress &f : kFoldedAddresses) {
      const std::string &ip = heldBack[f.ipName];
      const std::string &port = heldBack[f.portName];
      if (!ip.empty() || !port.empty()) {
         attrs.emplace(f.addrInfoName, ip + "|" + port);
      }
   }
   return attrs;
}
