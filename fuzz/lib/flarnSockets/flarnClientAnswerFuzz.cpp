// The Flarn client's reading of an upgrade answer (Flarn headers, thumbprint, hex keys, labels,
// alternate-forwarding keys, ports), the cookie item of a Set-Cookie value and the URL port
// reader, on any text. Whatever is accepted must hold the parser's promises.
#include "flarnClientInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Hands one text to each parser in turn and aborts when a result breaks a rule. A refusal is a
// normal outcome, so most checks apply only once a parser reports success.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string in(reinterpret_cast<const char *>(data), size);
   // Cutting at the first NUL makes text.size() equal the length the C-string parsers see. The hex
   // check below relies on it: "ab\0cd" becomes "ab", where 1 decoded byte matches 2 characters.
   const std::string text = in.substr(0, strlen(in.c_str()));
   for (int flags = 0; flags < 4; flags++) {
      const FlarnClientAnswer a =
          FlarnClientParseAnswer(text.c_str(), (flags & 1) != 0, (flags & 2) != 0, "192.0.2.7");
      if (a.udpOk) {
         if (a.port == 0 || a.thumbprint.size() >= kFlarnClientThumbprintChars ||
             ((flags & 1) != 0 && a.thumbprint.empty()) ||
             (a.algo != "sha1" && a.algo != "sha256")) {
            abort();
         }
         for (char c : a.thumbprint) {
            if (c == ' ' || (c >= 'a' && c <= 'z')) {
               abort();
            }
         }
      }
      // strnlen returns the full array size when it finds no NUL, so the last test catches an
      // unterminated algorithm name.
      if (a.afAvailable &&
          (a.af.destinationPort == 0 || a.af.hmacKeyLength > kFlarnClientHmacKeyBytes ||
           strcmp(a.af.destination, "192.0.2.7") != 0 ||
           strnlen(a.af.hmacAlgorithm, sizeof a.af.hmacAlgorithm) >= sizeof a.af.hmacAlgorithm)) {
         abort();
      }
      for (int i = 0; i < 4; i++) {
         if (a.dscp[i] < -1 || a.dscp[i] > 63) {
            abort();
         }
      }
      if ((flags & 2) == 0 && !a.replacementRoute.empty()) {
         abort();
      }
   }
   uint8_t key[kFlarnClientHmacKeyBytes];
   const int n = FlarnClientDecodeHex(text.c_str(), key, sizeof key);
   // A negative n is a refusal. Otherwise each byte must account for exactly two characters, so
   // odd-length text may not be accepted.
   if (n > static_cast<int>(sizeof key) || (n >= 0 && text.size() != static_cast<size_t>(2 * n))) {
      abort();
   }
   const std::string cookie = FlarnClientCookieItem(text.c_str());
   if (cookie.find(';') != std::string::npos ||
       (FlarnClientCookieItemIsUrlSafe(cookie) &&
        cookie.find_first_of("&?# \r\n%") != std::string::npos)) {
      abort();
   }
   if (FlarnSocketClientGetTCPRemotePortFromURL(text.c_str()) > 65535) {
      abort();
   }
   // The result is not compared with anything; the call only has to return.
   const std::string masked = FlarnClientMaskUrl(text);
   (void)masked;
   return 0;
}
