/*
 * The reachability probe: a TLS 1.2 ClientHello record of exactly 212 bytes offering "http/1.1"
 * by ALPN, with sixteen common cipher suites, the P-256 and X25519 groups and a padding
 * extension that brings it to size. A fixed random: the peer is not meant to answer it.
 */

#include "udpProxyInt.h"

#include <array>
#include <vector>

namespace {

std::vector<uint8_t> build()
{
   static const uint16_t kSuites[] = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                      0x009e, 0x009f, 0xc009, 0xc013, 0xc00a, 0xc014,
                                      0x009c, 0x009d, 0x002f, 0x0035};
   std::vector<uint8_t> body = {0x03, 0x03};
   for (int i = 0; i < 32; i++) {
      body.push_back(static_cast<uint8_t>(0x5a ^ (i * 7)));
   }
   body.push_back(0); /* no session id */
   body.push_back(0);
   body.push_back(sizeof kSuites);
   for (uint16_t s : kSuites) {
      body.push_back(static_cast<uint8_t>(s >> 8));
      body.push_back(static_cast<uint8_t>(s));
   }
   body.insert(body.end(), {1, 0}); /* null compression */
   const std::vector<uint8_t> known = {
       0x00, 0x10, 0x00, 0x0b, 0x00, 0x09, 0x08, 'h',  't',  't',  'p',  '/',  '1',  '.',
       '1',                                                        /* ALPN */
       0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x1d, /* groups */
       0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                         /* point formats */
       0x00, 0x0d, 0x00, 0x0a, 0x00, 0x08, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x01,
   };
   /* Record header 5, handshake header 4, the body so far, extensions length 2, padding 4. */
   const size_t padding = kUDPProxyProbeBytes - 5 - 4 - body.size() - 2 - known.size() - 4;
   std::vector<uint8_t> ext = known;
   ext.insert(ext.end(), {0x00, 0x15, 0x00, static_cast<uint8_t>(padding)});
   ext.insert(ext.end(), padding, 0);
   body.push_back(static_cast<uint8_t>(ext.size() >> 8));
   body.push_back(static_cast<uint8_t>(ext.size()));
   body.insert(body.end(), ext.begin(), ext.end());
   std::vector<uint8_t> out = {0x16,
                               0x03,
                               0x01,
                               static_cast<uint8_t>((body.size() + 4) >> 8),
                               static_cast<uint8_t>(body.size() + 4),
                               0x01,
                               0x00,
                               static_cast<uint8_t>(body.size() >> 8),
                               static_cast<uint8_t>(body.size())};
   out.insert(out.end(), body.begin(), body.end());
   return out;
}

} // namespace

const uint8_t *UDPProxyProbe(void)
{
   static const std::vector<uint8_t> probe = build();
   return probe.data();
}
