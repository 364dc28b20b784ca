/*
 * The proxy socket's reading of the primary's upgrade answer: whether the server took the Tolm
 * secondary, where it listens, how it is verified and keyed, and the auxiliary-flow record; the
 * hexadecimal decoding of keys and labels; URL masking for log lines.
 */

#include "proxySocketInt.h"

#include "flarnNegotiation.h"
#include "log.h"
#include "str.h"
#include "webSocket.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr size_t kMaxThumbprintChars = 192;
constexpr size_t kMaxAlgoChars = 32;

struct Text {
   char *p = nullptr;
   Text() = default;
   explicit Text(char *q) : p(q) {}
   Text(const Text &) = delete;
   Text &operator=(const Text &) = delete;
   Text(Text &&o) noexcept : p(o.p) { o.p = nullptr; }
   Text &operator=(Text &&o) noexcept
   {
      std::swap(p, o.p);
      return *this;
   }
   ~Text() { free(p); }
   explicit operator bool() const { return p != nullptr; }
   const char *c_str() const { return p; }
};

Text item(const char *value, const char *key)
{
   return Text(FlarnSocket_GetHeaderItem(value, key, true));
}

/* A decimal port 1..65535 made of digits only. */
bool parsePort(const char *text, uint16_t *port)
{
   if (text == nullptr || *text == '\0' || strlen(text) > 5) {
      return false;
   }
   unsigned v = 0;
   for (const char *c = text; *c != '\0'; c++) {
      if (!isdigit(static_cast<unsigned char>(*c))) {
         return false;
      }
      v = v * 10 + static_cast<unsigned>(*c - '0');
   }
   if (v == 0 || v > 65535) {
      return false;
   }
   *port = static_cast<uint16_t>(v);
   return true;
}

bool algoAllowed(const char *algo)
{
   return strcmp(algo, "sha1") == 0 || strcmp(algo, "sha256") == 0;
}

uint32_t bigEndian32(const uint8_t b[4])
{
   return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
          static_cast<uint32_t>(b[2]) << 8 | b[3];
}

/* The auxiliary-flow record; never fails the secondary. */
void readAuxFlow(int id, int fd, const char *hop, ProxySocketSecondary *out)
{
   AsyncProxySocketAuxFlowInfo &af = out->af;
   af = AsyncProxySocketAuxFlowInfo{};
   bool available = !out->host.empty() && out->host.size() < sizeof af.ip;
   if (available) {
      Str_Strcpy(af.ip, out->host.c_str(), sizeof af.ip);
   } else {
      Log("SOCKET %d (%d) AF IP unspecified.\n", id, fd);
   }
   Text aflabel = item(hop, "aflabel=");
   if (aflabel) {
      uint8_t b[4];
      size_t n = 0;
      if (ProxySocketHexDecode(aflabel.c_str(), b, sizeof b, &n)) {
         af.aflabel = bigEndian32(b);
      } else {
         Log("SOCKET %d (%d) AF label bad value '%.16s'.\n", id, fd, aflabel.c_str());
         available = false;
      }
   }
   Text afport = item(hop, "afport=");
   const char *portText = afport ? afport.c_str() : out->port.c_str();
   if (*portText == '\0') {
      Log("SOCKET %d (%d) AF port value unspecified.\n", id, fd);
      available = false;
   } else if (!parsePort(portText, &af.port)) {
      Log("SOCKET %d (%d) AF port bad value '%.16s'.\n", id, fd, portText);
      available = false;
   }
   Text afakey = item(hop, "afakey=");
   const char *keyText = afakey ? afakey.c_str() : out->akey.c_str();
   if (*keyText != '\0') {
      size_t n = 0;
      if (ProxySocketHexDecode(keyText, af.key, sizeof af.key, &n)) {
         af.keyLength = static_cast<uint32_t>(n);
      } else {
         /* Never the key itself in the log. */
         Log("SOCKET %d (%d) AF HMAC key bad value '%s'.\n", id, fd, "***");
         af.keyLength = 0;
         available = false;
      }
   }
   Text afalgo = item(hop, "afalgo=");
   const char *algo = afalgo ? afalgo.c_str() : !out->algo.empty() ? out->algo.c_str() : "sha1";
   if (!algoAllowed(algo)) {
      Log("SOCKET %d (%d) AF HMAC algo unknown value '%.40s'.\n", id, fd, algo);
      available = false;
   } else if (strlen(algo) > kMaxAlgoChars) {
      Log("SOCKET %d (%d) AF HMAC algo bad value '%.40s'.\n", id, fd, algo);
      available = false;
   } else {
      Str_Strcpy(af.algo, algo, sizeof af.algo);
   }
   out->afAvailable = available;
   if (available) {
      Log("SOCKET %d (%d) AF is available.\n", id, fd);
   }
}

bool readAnswer(int id, int fd, const char *answer, const char *remoteIp, ProxySocketSecondary *out)
{
   Text e2e(AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_UDP_E2E_RSP));
   if (!e2e) {
      Log("SOCKET %d (%d) Failed to parse %s\n.", id, fd, FLARN_HDR_UDP_E2E_RSP);
      return false;
   }
   Text hop(AsyncSocket_WebSocketGetHttpHeader(answer, FLARN_HDR_UDP_HOP_RSP));
   if (!hop) {
      Log("SOCKET %d (%d) Failed to parse %s\n.", id, fd, FLARN_HDR_UDP_HOP_RSP);
      return false;
   }
   Text status = item(e2e.c_str(), "status=");
   if (!status) {
      Log("SOCKET %d (%d) Failed to parse %s\n.", id, fd, "status=");
      return false;
   }
   if (strcmp(status.c_str(), "0") != 0) {
      Log("SOCKET %d (%d) Server returned error code = %.16s\n", id, fd, status.c_str());
      return false;
   }
   Text sub = item(e2e.c_str(), "secondarysubprotocol=");
   if (!sub || strcmp(sub.c_str(), FLARN_SECONDARY_SUBPROTOCOL) != 0) {
      Log("SOCKET %d (%d) Secondary subprotocol negotiation failed.\n", id, fd);
      return false;
   }
   Text thumb = item(e2e.c_str(), "thumbprint256=");
   out->thumbprintType = SSL_THUMBPRINT_SHA256;
   if (!thumb) {
      Log("SOCKET %d (%d) Failed to parse %s, parsing %s instead.\n", id, fd,
          "thumbprint256=", "thumbprint=");
      thumb = item(e2e.c_str(), "thumbprint=");
      out->thumbprintType = SSL_THUMBPRINT_SHA1;
   }
   if (!thumb || *thumb.c_str() == '\0') {
      Log("SOCKET %d (%d) Failed to parse %s\n.", id, fd, "thumbprint=");
      return false;
   }
   Text enable = item(hop.c_str(), "enable=");
   if (!enable || !FlarnSocket_HeaderFlagIsSet(enable.c_str())) {
      Log("SOCKET %d (%d) Enable value mismatch. Received - %.16s\n", id, fd,
          enable ? enable.c_str() : "<none>");
      return false;
   }
   if (out->host.empty()) {
      if (remoteIp == nullptr || *remoteIp == '\0') {
         Log("SOCKET %d (%d) Failed to get remote IPStr from primary socket\n", id, fd);
         return false;
      }
      out->host = remoteIp;
   }
   Text port = item(hop.c_str(), "port=");
   if (!port) {
      Log("SOCKET %d (%d) Failed to parse %s in %s\n.", id, fd, "port=", FLARN_HDR_UDP_HOP_RSP);
      out->host.clear();
      return false;
   }
   uint16_t portValue = 0;
   if (!parsePort(port.c_str(), &portValue)) {
      Log("SOCKET %d (%d) secondaryPort value invalid. Value = %.16s.\n", id, fd, port.c_str());
      out->host.clear();
      return false;
   }
   out->port = port.c_str();
   Text akey = item(hop.c_str(), "akey=");
   out->akey = akey ? akey.c_str() : "";
   out->algo.clear();
   if (akey) {
      Text algo = item(hop.c_str(), "algo=");
      out->algo = algo ? algo.c_str() : "sha1";
      if (!algoAllowed(out->algo.c_str())) {
         Log("SOCKET %d (%d) algo value not supported. Value = %.40s.\n", id, fd,
             out->algo.c_str());
         out->host.clear();
         return false;
      }
   }
   Text label = item(hop.c_str(), "label=");
   out->label = label ? label.c_str() : "";
   readAuxFlow(id, fd, hop.c_str(), out);

   std::string tp(thumb.c_str());
   for (char &c : tp) {
      c = c == ' ' ? ':' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
   }
   if (tp.size() >= kMaxThumbprintChars) {
      tp.resize(kMaxThumbprintChars - 1);
   }
   out->thumbprint = tp;
   Log("SOCKET %d (%d) [TOLM] %s thumbprint = %s, status = %s, subprotocol = %s\n", id, fd,
       FLARN_HDR_UDP_E2E_RSP, out->thumbprint.c_str(), status.c_str(), sub.c_str());
   Log("SOCKET %d (%d) [TOLM] %s enable = %s, label = %s, secondaryIP = %s, secondaryPort = %s, "
       "key = %s, algo = %s.\n",
       id, fd, FLARN_HDR_UDP_HOP_RSP, enable.c_str(), out->label.c_str(), out->host.c_str(),
       out->port.c_str(), out->akey.empty() ? "<none>" : "***",
       out->algo.empty() ? "<none>" : out->algo.c_str());
   return true;
}

int hexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

} // namespace

bool ProxySocketReadAnswer(int id, int fd, const char *answer, const char *remoteIp,
                           ProxySocketSecondary *out)
{
   if (answer == nullptr || out == nullptr) {
      return false;
   }
   out->afAvailable = false;
   return readAnswer(id, fd, answer, remoteIp, out);
}

bool ProxySocketHexDecode(const char *text, uint8_t *dst, size_t dstSize, size_t *outLen)
{
   *outLen = 0;
   if (dst == nullptr) {
      return false;
   }
   memset(dst, 0, dstSize);
   if (text == nullptr) {
      return false;
   }
   const size_t len = strlen(text);
   if (len == 0 || len % 2 != 0 || len > 2 * dstSize) {
      return false;
   }
   for (size_t i = 0; i < len; i += 2) {
      const int hi = hexDigit(text[i]);
      const int lo = hexDigit(text[i + 1]);
      if (hi < 0 || lo < 0) {
         memset(dst, 0, dstSize);
         return false;
      }
      dst[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
   }
   *outLen = len / 2;
   return true;
}

std::string ProxySocketMaskUrl(const char *url)
{
   if (url == nullptr) {
      return "(null)";
   }
   std::string in(url);
   const size_t q = in.find('?');
   if (q == std::string::npos) {
      return in;
   }
   std::string out = in.substr(0, q + 1);
   size_t pos = q + 1;
   while (pos <= in.size()) {
      size_t end = in.find('&', pos);
      if (end == std::string::npos) {
         end = in.size();
      }
      const std::string part = in.substr(pos, end - pos);
      const size_t eq = part.find('=');
      if (eq == std::string::npos) {
         out += part;
      } else {
         out += part.substr(0, eq + 1) + part.substr(eq + 1, 6) + "*****";
      }
      if (end < in.size()) {
         out += '&';
      }
      pos = end + 1;
   }
   return out;
}
