#include "udpHeaderLayout.h"

#include "ferryLog.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kV1HeaderLengthOffset = 32;
constexpr uint32_t kV2LabelOffset = 16;
// A version 2 datagram whose bytes 20..31 are zero has the shape of a version 1 datagram
// without HMAC.
constexpr uint32_t kV1ShapeEnd = 32;
constexpr size_t kLargestHmacBytes = 32;

uint32_t readBe32(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
          static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The HMAC implementation, fetched once for the process (after any FIPS switch in main).
EVP_MAC *hmacMethod()
{
   static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   return mac;
}

const char *digestName(HmacDigest digest)
{
   return digest == HmacDigest::Sha256 ? "SHA256" : "SHA1";
}

// Starts a new message on the key's context, making the context on first use.
bool startMessage(HmacInfo &hmac)
{
   if (!hmac.ctx) {
      EVP_MAC *mac = hmacMethod();
      EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
      if (ctx == nullptr) {
         FERRY_LOG(kLogWarn, "Failed to create an HMAC context");
         return false;
      }
      hmac.ctx.reset(ctx);
      char *digest = const_cast<char *>(digestName(hmac.algofunc));
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end(),
      };
      if (EVP_MAC_init(ctx, hmac.key.data(), hmac.key.size(), params) != 1) {
         hmac.ctx.reset();
         FERRY_LOG(kLogWarn, "Failed to create an HMAC context");
         return false;
      }
      return true;
   }
   // Without a key the context restarts with the key it was made with.
   return EVP_MAC_init(hmac.ctx.get(), nullptr, 0, nullptr) == 1;
}

} // namespace

bool UdpHeaderLayout::parseHeader(const uint8_t *dgram, uint32_t dgramLen, uint32_t &label,
                                  uint16_t &payloadOffset) const
{
   if (dgramLen < headerSize) {
      return false;
   }
   if (version == 1) {
      uint32_t h = static_cast<uint32_t>(dgram[lengthOffset]) << 8 | dgram[lengthOffset + 1];
      if (h < headerSize || h >= dgramLen) {
         return false;
      }
      payloadOffset = static_cast<uint16_t>(h);
   } else {
      payloadOffset = static_cast<uint16_t>(headerSize);
      if (dgramLen >= kV1ShapeEnd &&
          std::all_of(dgram + headerSize, dgram + kV1ShapeEnd, [](uint8_t b) { return b == 0; })) {
         FERRY_LOG(kLogTrace, "Dropping UDPv1 packet!");
      }
   }
   label = readBe32(dgram + labelOffset);
   return true;
}

void UdpHeaderLayout::writeLabel(uint32_t label, uint8_t *dgram) const
{
   dgram[labelOffset] = static_cast<uint8_t>(label >> 24);
   dgram[labelOffset + 1] = static_cast<uint8_t>(label >> 16);
   dgram[labelOffset + 2] = static_cast<uint8_t>(label >> 8);
   dgram[labelOffset + 3] = static_cast<uint8_t>(label);
}

bool UdpHeaderLayout::computeHmac(uint16_t payloadOffset, uint32_t dgramLen, const uint8_t *dgram,
                                  uint32_t outLen, uint8_t *out, HmacInfo &hmac) const
{
   if (hmac.key.size() == 0) {
      memset(out, 0, outLen);
      return true;
   }
   // Refuse offsets that parseHeader cannot have produced rather than read outside the datagram.
   uint32_t coveredStart = version == 1 ? kV1HeaderLengthOffset : kV2LabelOffset;
   if (dgramLen < headerSize || payloadOffset < headerSize || payloadOffset > dgramLen) {
      return false;
   }
   if (!startMessage(hmac)) {
      return false;
   }
   EVP_MAC_CTX *ctx = hmac.ctx.get();
   bool ok;
   if (version == 1) {
      ok = EVP_MAC_update(ctx, dgram + payloadOffset, dgramLen - payloadOffset) == 1 &&
           EVP_MAC_update(ctx, dgram + coveredStart, payloadOffset - coveredStart) == 1;
   } else {
      ok = EVP_MAC_update(ctx, dgram + coveredStart, dgramLen - coveredStart) == 1;
   }
   uint8_t digest[EVP_MAX_MD_SIZE];
   size_t digestLen = 0;
   if (!ok || EVP_MAC_final(ctx, digest, &digestLen, sizeof digest) != 1) {
      return false;
   }
   if (digestLen < outLen) {
      memcpy(out, digest, digestLen);
      memset(out + digestLen, 0, outLen - digestLen);
   } else {
      memcpy(out, digest, outLen);
   }
   return true;
}

bool UdpHeaderLayout::writeHmac(uint16_t payloadOffset, uint32_t dgramLen, uint8_t *dgram,
                                HmacInfo &hmac) const
{
   // Computed aside so that a failure leaves the field as it was.
   uint8_t field[kLargestHmacBytes];
   if (!computeHmac(payloadOffset, dgramLen, dgram, hmacLength, field, hmac)) {
      return false;
   }
   memcpy(dgram + hmacOffset, field, hmacLength);
   return true;
}

bool UdpHeaderLayout::checkHmac(HmacInfo &hmac, uint16_t payloadOffset, uint32_t dgramLen,
                                const uint8_t *dgram) const
{
   uint8_t expected[kLargestHmacBytes] = {};
   if (hmac.key.size() != 0 &&
       !computeHmac(payloadOffset, dgramLen, dgram, hmacLength, expected, hmac)) {
      return false;
   }
   // Without a key the expected field is all zero.
   return CRYPTO_memcmp(expected, dgram + hmacOffset, hmacLength) == 0;
}
