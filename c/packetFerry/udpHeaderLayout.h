// Per-version description of the relay's datagram header, and the operations that read the
// header and check or write its label and HMAC in place.
#pragma once

#include "flowDesc.h"

#include <cstdint>

struct UdpHeaderLayout {
   uint32_t version;
   uint32_t hmacOffset;
   uint32_t hmacLength;
   uint32_t lengthOffset;
   uint32_t lengthSize;
   uint32_t labelOffset;
   uint32_t labelSize;
   uint32_t headerSize;

   // The layout of version 1; any other value gives the version 2 layout.
   static constexpr UdpHeaderLayout forVersion(uint32_t v)
   {
      return v == 1 ? UdpHeaderLayout{1, 0, 32, 32, 2, 34, 4, 38}
                    : UdpHeaderLayout{2, 0, 16, 16, 0, 16, 4, 20};
   }

   // True when the header of the datagram is acceptable; then label and payloadOffset are set.
   bool parseHeader(const uint8_t *dgram, uint32_t dgramLen, uint32_t &label,
                    uint16_t &payloadOffset) const;
   // Stores label big-endian at labelOffset.
   void writeLabel(uint32_t label, uint8_t *dgram) const;
   // HMAC of the covered bytes, fitted to outLen bytes of out.
   bool computeHmac(uint16_t payloadOffset, uint32_t dgramLen, const uint8_t *dgram,
                    uint32_t outLen, uint8_t *out, HmacInfo &hmac) const;
   // computeHmac into the datagram's own HMAC field.
   bool writeHmac(uint16_t payloadOffset, uint32_t dgramLen, uint8_t *dgram, HmacInfo &hmac) const;
   // True when the datagram's HMAC field is right for the key.
   bool checkHmac(HmacInfo &hmac, uint16_t payloadOffset, uint32_t dgramLen,
                  const uint8_t *dgram) const;
};
