/*
 * The client's reading of what the server sends in the upgrade answer: the Flarn response
 * headers, the cookie item, hex texts, and URL helpers. Everything here is outside input and is
 * bounded: a value that does not parse is recorded as absent or bad, never trusted.
 */

#include "flarnClientInt.h"

#include "flarnNegotiation.h"
#include "webSocket.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The header helpers' results are released with free() rather than delete, so each one goes
// straight into a Text and every early return below releases it.
struct FreeText {
   void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

/* The item's value as a client reads it (null when absent). */
Text item(const char *value, const char *key)
{
   return Text(FlarnSocket_GetHeaderItem(value, key, true));
}

/* A whole decimal number in [lo, hi]. */
bool parseInt(const char *text, long lo, long hi, long *out)
{
   // An empty text has to be refused here, because strtol would stop at its end and report 0 as if
   // a number had been read. The length limit drops oversized input before it is converted.
   if (text == nullptr || *text == '\0' || strlen(text) > 20) {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   long v = strtol(text, &end, 10);
   // strtol skips leading white space by itself, so " 5" is refused by the isspace test, while
   // "5x" fails because end stops at the 'x'. On failure *out is not written, and callers keep
   // their default.
   if (errno != 0 || *end != '\0' || v < lo || v > hi ||
       isspace(static_cast<unsigned char>(*text))) {
      return false;
   }
   *out = v;
   return true;
}

bool isHex(char c)
{
   return isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hexValue(char c)
{
   // Valid only for characters that passed isHex. Digits sort below letters, so one comparison
   // separates them: 'b' gives 1 + 10 = 11.
   return c <= '9' ? c - '0' : (tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

void readE2E(const char *v, FlarnClientAnswer *a)
{
   // The order of the keys must match the slots of dscp in FlarnClientAnswer, since the index i is
   // shared.
   static const char *const kDscpKeys[4] = {
       "dscpCOutTCPv4=", "dscpCOutUDPv4=", "dscpCOutTCPv6=", "dscpCOutUDPv6="};
   for (int i = 0; i < 4; i++) {
      long n = 0;
      Text t = item(v, kDscpKeys[i]);
      // A DSCP is a six-bit value, hence 63. A sent -1 is accepted and reads the same as an absent
      // key.
      if (t && parseInt(t.get(), -1, 63, &n)) {
         a->dscp[i] = static_cast<int32_t>(n);
      }
   }
   long n = 0;
   Text mpt = item(v, "mptVersion=");
   if (mpt && parseInt(mpt.get(), 0, 255, &n)) {
      a->peerMptVersion = static_cast<uint8_t>(n);
   }
   a->peerDeferredAcks = FlarnSocket_HeaderFlagIsSet(item(v, "klcEnableDeferredAcks=").get());
   // The has flags let a reader tell a sent 0 from a key that was absent or bad, which a bare
   // number could not show.
   struct {
      const char *key;
      bool *has;
      int32_t *value;
   } acks[] = {{"klcMptAckQuietPeriod=", &a->hasQuietPeriod, &a->quietPeriod},
               {"klcMptAckUnackedBytes=", &a->hasUnackedBytes, &a->unackedBytes},
               {"klcMptAckSeqGap=", &a->hasSeqGap, &a->seqGap}};
   for (auto &ack : acks) {
      Text t = item(v, ack.key);
      if (t && parseInt(t.get(), INT32_MIN, INT32_MAX, &n)) {
         *ack.has = true;
         *ack.value = static_cast<int32_t>(n);
      }
   }
}

/* The E2E part of the UDP negotiation; false with a reason. */
bool readUdpE2E(const char *v, bool wantThumbprint, bool routeReplacement, FlarnClientAnswer *a)
{
   Text status = item(v, "status=");
   // A missing status counts as a refusal too; the reason then ends with an empty code.
   if (!status || strcmp(status.get(), "0") != 0) {
      a->udpError = std::string("Server returned error code = ") + (status ? status.get() : "");
      return false;
   }
   Text sub = item(v, "secondarysubprotocol=");
   if (!sub || strcmp(sub.get(), FLARN_SECONDARY_SUBPROTOCOL) != 0) {
      a->udpError = "Secondary subprotocol negotiation failed.";
      return false;
   }
   if (wantThumbprint) {
      Text tp = item(v, "thumbprint256=");
      a->thumbprintType = SSL_THUMBPRINT_SHA256;
      // The SHA-1 key is tried only when the SHA-256 key is absent. An empty "thumbprint256=" does
      // not fall back: it is refused just below.
      if (!tp) {
         tp = item(v, "thumbprint=");
         a->thumbprintType = SSL_THUMBPRINT_SHA1;
      }
      if (!tp || *tp.get() == '\0') {
         a->udpError = "No thumbprint in the UDP answer.";
         return false;
      }
      // With the limit at 192, a text of 191 characters is the longest that passes.
      if (strlen(tp.get()) >= kFlarnClientThumbprintChars) {
         a->udpError = "Thumbprint too long.";
         return false;
      }
      std::string t = tp.get();
      for (char &c : t) {
         // Brings the text to one form, so "ab cd" is stored as "AB:CD".
         c = c == ' ' ? ':' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
      a->thumbprint = t;
   }
   a->koruv = FlarnSocket_HeaderFlagIsSet(item(v, "koruv=").get());
   if (routeReplacement) {
      Text rid = item(v, "rid=");
      if (rid && *rid.get() != '\0') {
         a->replacementRoute = rid.get();
      }
   }
   return true;
}

bool knownHopAlgo(const char *algo)
{
   return strcmp(algo, "sha1") == 0 || strcmp(algo, "sha256") == 0;
}

/* The alternate-forwarding keys; a failure clears the record's flag and stops reading. */
void readAf(const char *v, const char *address, FlarnClientAnswer *a)
{
   FlarnAuxFlowInfo &af = a->af;
   af = FlarnAuxFlowInfo{};
   // Set to true only as the last step. Each early return may leave af partly filled, so af is
   // meaningful only while this flag is true.
   a->afAvailable = false;
   // Equality is refused as well, because the copy below needs one more byte for the terminator.
   if (address == nullptr || *address == '\0' || strlen(address) >= sizeof af.destination) {
      return; /* "AF IP unspecified." */
   }
   memcpy(af.destination, address, strlen(address) + 1);
   Text label = item(v, "aflabel=");
   if (label) {
      uint8_t bytes[4];
      if (FlarnClientDecodeHex(label.get(), bytes, sizeof bytes) < 0) {
         return;
      }
      // The first byte is the most significant. The decoder zeroes unused bytes, so a short label
      // fills from the top: "0102" becomes 0x01020000.
      af.flowParameter =
          static_cast<int32_t>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                               (uint32_t{bytes[2]} << 8) | bytes[3]);
   }
   Text afport = item(v, "afport=");
   // Without "afport=" the hop port is used, so a->port must be stored before this runs.
   long port = a->port;
   if (afport && !parseInt(afport.get(), 1, 65535, &port)) {
      return;
   }
   if (port < 1 || port > 65535) {
      return;
   }
   af.destinationPort = static_cast<uint16_t>(port);
   Text afkey = item(v, "afakey=");
   // The record's own key wins, then the hop key. With neither, the length stays 0 and the record
   // is still made available. A hop key that is not valid hex ends the reading here, though the
   // hop part itself accepted it as text.
   const char *key = afkey ? afkey.get() : (a->hasAkey ? a->akey.c_str() : nullptr);
   if (key != nullptr) {
      int n = FlarnClientDecodeHex(key, af.hmacKey, kFlarnClientHmacKeyBytes);
      if (n < 0) {
         return;
      }
      af.hmacKeyLength = static_cast<uint32_t>(n);
   }
   Text afalgo = item(v, "afalgo=");
   // The algorithm falls back separately from the key: an "afakey=" without "afalgo=" takes the
   // hop algorithm if a hop key came, else sha1.
   std::string algo = afalgo ? afalgo.get() : (a->hasAkey ? a->algo : "sha1");
   if (!knownHopAlgo(algo.c_str()) || algo.size() >= sizeof af.hmacAlgorithm) {
      return;
   }
   memcpy(af.hmacAlgorithm, algo.c_str(), algo.size() + 1);
   a->afAvailable = true;
}

/* The hop part; false with a reason. */
bool readUdpHop(const char *v, const char *address, FlarnClientAnswer *a)
{
   Text enable = item(v, "enable=");
   if (!enable || strcmp(enable.get(), "1") != 0) {
      a->udpError =
          std::string("Enable value mismatch. Received - ") + (enable ? enable.get() : "");
      return false;
   }
   long port = 0;
   Text p = item(v, "port=");
   if (!p || !parseInt(p.get(), 1, 65535, &port)) {
      a->udpError = "secondaryPort value invalid.";
      return false;
   }
   a->port = static_cast<uint16_t>(port);
   Text akey = item(v, "akey=");
   // The algorithm is read and checked only when a key came. A key without "algo=" keeps the
   // default "sha1".
   if (akey) {
      a->hasAkey = true;
      a->akey = akey.get();
      Text algo = item(v, "algo=");
      if (algo) {
         a->algo = algo.get();
      }
      if (!knownHopAlgo(a->algo.c_str())) {
         a->udpError = "HMAC Algo value not supported. Value = " + a->algo.substr(0, 32) + ".";
         return false;
      }
   }
   Text label = item(v, "label=");
   if (label) {
      a->label = label.get();
   }
   // Runs last because it falls back on the port, key and algorithm stored above. Its failure
   // shows only in afAvailable and does not fail the hop part.
   readAf(v, address, a);
   return true;
}

} // namespace

int FlarnClientDecodeHex(const char *text, uint8_t *out, size_t room)
{
   // Clearing comes before any check, so a caller sees zeros after a failure and in the bytes
   // beyond a short text. out must have room bytes even when text is null.
   memset(out, 0, room);
   if (text == nullptr) {
      return -1;
   }
   const size_t len = strlen(text);
   if (len == 0 || len % 2 != 0 || len > 2 * room) {
      return -1;
   }
   // The whole text is checked before the first byte is written, so no partial result is left
   // behind.
   for (size_t i = 0; i < len; i++) {
      if (!isHex(text[i])) {
         memset(out, 0, room);
         return -1;
      }
   }
   for (size_t i = 0; i < len / 2; i++) {
      // The first digit is the high half: "1F" gives 1 << 4 | 15 = 31.
      out[i] = static_cast<uint8_t>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
   }
   return static_cast<int>(len / 2);
}

FlarnClientAnswer FlarnClientParseAnswer(const char *answer, bool wantThumbprint,
                                         bool routeReplacement, const char *secondaryAddress)
{
   FlarnClientAnswer a;
   if (answer == nullptr) {
      a.udpError = "No answer.";
      return a;
   }
   Text e2e(AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_E2E_RSP));
   if (e2e) {
      a.e2ePresent = true;
      readE2E(e2e.get(), &a);
   }
   Text udpE2E(AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_UDP_E2E_RSP));
   Text udpHop(AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_UDP_HOP_RSP));
   if (!udpE2E || !udpHop) {
      a.udpError = "Failed to parse UDP response headers.";
      return a;
   }
   // The hop part is read only if the end-to-end part passed, so udpError keeps the first reason.
   // Fields read before a failure stay filled, which is why udpOk has to be checked before they
   // are used.
   a.udpOk = readUdpE2E(udpE2E.get(), wantThumbprint, routeReplacement, &a) &&
             readUdpHop(udpHop.get(), secondaryAddress, &a);
   return a;
}

std::string FlarnClientCookieItem(const char *setCookie)
{
   if (setCookie == nullptr) {
      return "";
   }
   while (*setCookie == ';') {
      setCookie++;
   }
   // ";session=ab; Path=/" gives "session=ab"; without a later ';' the rest of the text is taken.
   return std::string(setCookie, strcspn(setCookie, ";"));
}

bool FlarnClientCookieItemIsUrlSafe(const std::string &cookieItem)
{
   static const char kPrefix[] = "session=";
   const size_t prefix = sizeof kPrefix - 1;
   // A bare "session=" with no value is refused as well.
   if (cookieItem.compare(0, prefix, kPrefix) != 0 || cookieItem.size() == prefix) {
      return false;
   }
   for (size_t i = prefix; i < cookieItem.size(); i++) {
      const unsigned char c = static_cast<unsigned char>(cookieItem[i]);
      if (isalnum(c) == 0 && c != '-' && c != '_' && c != '.' && c != '~') {
         return false;
      }
   }
   return true;
}

// The key must include its '=', because the match is a plain prefix test: "session" alone would
// also match "sessions=1". The first matching item wins, and an item with an empty value looks the
// same as an absent one.
std::string FlarnClientQueryValue(const std::string &text, const std::string &key)
{
   const size_t q = text.find('?');
   // A text without '?' is taken as a query from its first character.
   size_t at = q == std::string::npos ? 0 : q;
   while (at < text.size()) {
      while (at < text.size() && (text[at] == '?' || text[at] == '&')) {
         at++;
      }
      const size_t end = text.find('&', at);
      const std::string item = text.substr(at, end == std::string::npos ? end : end - at);
      if (item.compare(0, key.size(), key) == 0) {
         return item.substr(key.size());
      }
      if (end == std::string::npos) {
         break;
      }
      // Leaves at on the '&', which the inner loop skips on the next pass, along with any repeated
      // separators.
      at = end;
   }
   return "";
}

std::string FlarnClientUrlWithCookie(const std::string &url, const std::string &cookieItem)
{
   if (!FlarnClientCookieItemIsUrlSafe(cookieItem) ||
       !FlarnClientQueryValue(url, "session=").empty()) {
      return url;
   }
   return url + "&" + cookieItem;
}

uint32_t FlarnSocketClientGetTCPRemotePortFromURL(const char *url)
{
   if (url == nullptr) {
      return 0;
   }
   const char *first = strchr(url, ':');
   const char *second = first != nullptr ? strchr(first + 1, ':') : nullptr;
   if (second == nullptr) {
      return 0; /* "Invalid URL - no IP Address found." */
   }
   const char *digits = second + 1;
   const size_t n = strcspn(digits, "/");
   // Five digits at most keep the sum at 99999 or less, so it cannot overflow; the range check at
   // the end then turns 70000 into 0.
   if (n == 0 || n > 5 || digits[n] == '\0') {
      return 0; /* no port, or nothing after it */
   }
   uint32_t port = 0;
   for (size_t i = 0; i < n; i++) {
      if (!isdigit(static_cast<unsigned char>(digits[i]))) {
         return 0;
      }
      port = port * 10 + static_cast<uint32_t>(digits[i] - '0');
   }
   return port <= 65535 ? port : 0;
}

std::string FlarnClientMaskUrl(const std::string &url)
{
   std::string out = url;
   for (const char *key : {"vauth=", "session="}) {
      size_t at = 0;
      const size_t keyLen = strlen(key);
      while ((at = out.find(key, at)) != std::string::npos) {
         const size_t begin = at + keyLen;
         const size_t end = out.find_first_of("&;#", begin);
         const size_t len = (end == std::string::npos ? out.size() : end) - begin;
         // A value shorter than six characters is kept whole and still gets the stars;
         // "vauth=abcdefgh&x=1" becomes "vauth=abcdef*****&x=1".
         const size_t keep = len < 6 ? len : 6;
         out.replace(begin, len, out.substr(begin, keep) + "*****");
         // Continues after the kept characters and the five stars, so a value that itself contains
         // the key is not masked again and the loop always moves forward.
         at = begin + keep + 5;
      }
   }
   return out;
}
