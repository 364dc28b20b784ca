#include "relayKey.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kShownKeyChars = 6;
const char *const kDroppedItems[] = {"akey=", "algo=", "afakey=", "afalgo="};

bool startsWith(const std::string &text, const char *prefix)
{
   return text.compare(0, strlen(prefix), prefix) == 0;
}

std::vector<std::string> split(const std::string &text, char separator)
{
   std::vector<std::string> pieces;
   size_t start = 0;
   for (;;) {
      const size_t end = text.find(separator, start);
      pieces.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) {
         return pieces;
      }
      start = end + 1;
   }
}

} // namespace

std::string RelayKey_New()
{
   uint8_t bytes[kRelayKeyBytes];
   if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return std::string();
   }
   static const char kDigits[] = "0123456789abcdef";
   std::string text;
   text.reserve(2 * sizeof bytes);
   for (uint8_t b : bytes) {
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 15]);
   }
   OPENSSL_cleanse(bytes, sizeof bytes);
   return text;
}

std::string RelayKey_LabelAttributes(const std::string &keyHex)
{
   return std::string("down_in_key ") + keyHex + " down_in_algo " + kRelayKeyAlgo +
          " down_out_key " + keyHex + " down_out_algo " + kRelayKeyAlgo;
}

std::string RelayKey_HopAnswer(const std::string &hopAnswer, const std::string &keyHex)
{
   std::string kept;
   bool enabled = false;
   for (const std::string &piece : split(hopAnswer, ',')) {
      if (piece == "enable=1") {
         enabled = true;
      }
      bool dropped = false;
      for (const char *name : kDroppedItems) {
         dropped = dropped || startsWith(piece, name);
      }
      if (!dropped && !piece.empty()) {
         kept += (kept.empty() ? "" : ",") + piece;
      }
   }
   if (!enabled) {
      return hopAnswer;
   }
   return kept + (kept.empty() ? "" : ",") + "akey=" + keyHex + ",algo=" + kRelayKeyAlgo;
}

std::string RelayKey_MaskCommand(const std::string &text)
{
   std::string masked;
   bool maskNext = false;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      std::string word = text.substr(start, end - start);
      if (maskNext) {
         word = word.substr(0, kShownKeyChars) + "*****";
      }
      maskNext = word.size() > 4 && word.compare(word.size() - 4, 4, "_key") == 0;
      masked += word;
      if (end < text.size()) {
         masked += text[end];
      }
      start = end + 1;
   }
   return masked;
}
