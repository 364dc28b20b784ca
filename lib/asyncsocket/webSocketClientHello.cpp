/*
 * ClientHello walk for ALPN hand-off.
 */

#include "webSocketClientHello.h"

#include <cstring>

#include "log.h"

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kHandshakeHeaderBytes = 4;
/* Client version (2) and random (32) ahead of the session id. */
constexpr size_t kVersionAndRandomBytes = 34;
constexpr uint16_t kExtensionAlpn = 16;

uint16_t be16(const uint8_t *p)
{
   return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

/* A cursor that never moves past end; pos <= end always holds. */
struct Reader {
   const uint8_t *p;
   size_t pos;
   size_t end;

   size_t left() const { return end - pos; }
   bool skip(size_t n)
   {
      if (n > left()) {
         return false;
      }
      pos += n;
      return true;
   }
   bool u8(size_t *out)
   {
      if (left() < 1) {
         return false;
      }
      *out = p[pos++];
      return true;
   }
   bool u16(size_t *out)
   {
      if (left() < 2) {
         return false;
      }
      *out = be16(p + pos);
      pos += 2;
      return true;
   }
};

} // namespace

bool WebSocketAlpnPrefixValid(const char *prefix)
{
   if (prefix == nullptr) {
      return false;
   }
   size_t len = strnlen(prefix, kWebSocketAlpnPrefixMaxBytes + 1);
   return len >= 1 && len <= kWebSocketAlpnPrefixMaxBytes &&
          static_cast<unsigned char>(prefix[0]) >= len - 1;
}

size_t WebSocketParseTLSHandShake(const uint8_t *header)
{
   if (header[0] != kRecordHandshake) {
      Log("%s: TLS record type (%d) is not Handshake, abort parsing\n", __func__, header[0]);
      return 0;
   }
   return kWebSocketTlsRecordHeaderBytes + be16(header + 3);
}

bool WebSocketParseTLSClientHello(const uint8_t *record, size_t n, const char *prefix,
                                  size_t *offset)
{
   static constexpr char kFn[] = "WebSocketParseTLSClientHello";

   if (n < kWebSocketTlsRecordHeaderBytes ||
       n != kWebSocketTlsRecordHeaderBytes + be16(record + 3)) {
      Log("%s: Peek returned incomplete TLS packet, abort parsing\n", kFn);
      return false;
   }
   if (n <= kWebSocketTlsRecordHeaderBytes + kHandshakeHeaderBytes) {
      Log("%s: Malformed TLS packet, abort parsing\n", kFn);
      return false;
   }
   if (record[5] != kHandshakeClientHello) {
      Log("%s: HandshakeType (%d) is not ClientHello (1), abort parsing\n", kFn, record[5]);
      return false;
   }
   size_t hsLen =
       static_cast<size_t>(record[6]) << 16 | static_cast<size_t>(record[7]) << 8 | record[8];
   if (hsLen + kWebSocketTlsRecordHeaderBytes + kHandshakeHeaderBytes != n) {
      Log("%s: Malformed TLS packet, abort parsing\n", kFn);
      return false;
   }

   Reader r{record, kWebSocketTlsRecordHeaderBytes + kHandshakeHeaderBytes, n};
   size_t sessionIdLen = 0, cipherLen = 0, compLen = 0, extLen = 0;
   if (!r.skip(kVersionAndRandomBytes) || !r.u8(&sessionIdLen) || !r.skip(sessionIdLen) || !r.u16(&cipherLen) || !r.skip(cipherLen) ||
       !r.u8(&compLen) || !r.skip(compLen) || !r.u16(&extLen) || extLen == 0 || r.left() < 2) {
      Log("%s: Malformed TLS packet, abort parsing\n", kFn);
      return false;
   }
   if (extLen < r.left()) {
      r.end = r.pos + extLen;
   }

   const auto *want = reinterpret_cast<const uint8_t *>(prefix);
   size_t wantRest = strlen(prefix) - 1;
   while (r.left() > 4) {
      size_t type = 0, len = 0;
      r.u16(&type);
      r.u16(&len);
      if (len > r.left()) {
         Log("%s: Malformed TLS extensions, abort parsing\n", kFn);
         return false;
      }
      if (type != kExtensionAlpn) {
         r.skip(len);
         continue;
      }
      Reader list{record, r.pos, r.pos + len};
      size_t listLen = 0;
      if (!list.u16(&listLen) || listLen > list.left()) {
         Log("%s: Malformed ALPN extension, abort parsing\n", kFn);
         return false;
      }
      list.end = list.pos + listLen;
      while (list.left() > 0) {
         size_t nameLen = 0;
         list.u8(&nameLen);
         size_t nameStart = list.pos;
         if (!list.skip(nameLen)) {
            Log("%s: Malformed ALPN extension, abort parsing\n", kFn);
            return false;
         }
         if (nameLen == want[0] && nameLen >= wantRest &&
             memcmp(record + nameStart, want + 1, wantRest) == 0) {
            *offset = nameStart + wantRest;
            return true;
         }
      }
      break;
   }
   Log("%s: No match found for ALPN prefix '%s'\n", kFn, prefix + 1);
   return false;
}
