// Relay datagram headers of both versions, with and without keys: parse, check the HMAC,
// write the outgoing label and HMAC in place, as the forwarding path does. The first input
// byte picks version, keys and algorithms; the rest (at most 2048 bytes) is the datagram,
// copied into a buffer of exactly its size so that any access outside it is caught.

#include "udpHeaderLayout.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kLargestDatagramBytes = 2048;

HmacInfo keyFor(uint8_t choice, uint8_t seed)
{
   HmacInfo info;
   if (choice == 0) {
      return info;
   }
   uint8_t key[64];
   for (size_t i = 0; i < sizeof key; i++) {
      key[i] = static_cast<uint8_t>(seed + i);
   }
   info.key.assign(key, choice == 1 ? 20 : 64);
   info.algofunc = choice == 2 ? HmacDigest::Sha256 : HmacDigest::Sha1;
   info.algo = choice == 2 ? "sha256" : "sha1";
   return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   uint8_t mode = data[0];
   size_t len = size - 1 > kLargestDatagramBytes ? kLargestDatagramBytes : size - 1;
   std::unique_ptr<uint8_t[]> dgram(new uint8_t[len > 0 ? len : 1]);
   memcpy(dgram.get(), data + 1, len);

   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion((mode & 1) != 0 ? 1 : 2);
   HmacInfo in = keyFor(static_cast<uint8_t>((mode >> 1) % 3), mode);
   HmacInfo out = keyFor(static_cast<uint8_t>((mode >> 3) % 3), static_cast<uint8_t>(~mode));
   uint32_t label = 0;
   uint16_t payloadOffset = 0;
   uint32_t n = static_cast<uint32_t>(len);
   if (layout.parseHeader(dgram.get(), n, label, payloadOffset)) {
      layout.checkHmac(in, payloadOffset, n, dgram.get());
      layout.writeLabel(label ^ 0x5a5a5a5au, dgram.get());
      layout.writeHmac(payloadOffset, n, dgram.get(), out);
      // A second pass through the same contexts, as for the next datagram of a flow.
      layout.checkHmac(out, payloadOffset, n, dgram.get());
   }
   // Offsets that parsing never gives must be refused, never followed.
   uint8_t field[32];
   uint16_t wild = static_cast<uint16_t>(mode * 9);
   layout.computeHmac(wild, n, dgram.get(), layout.hmacLength, field, in);
   return 0;
}
