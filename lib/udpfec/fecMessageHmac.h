// The keyed-hash trailer of Tolm datagrams: the first 16 bytes of an HMAC over the 28 header bytes
// followed by the payload, or 16 zero bytes for a socket without a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t kFECMaxKeyBytes = 32;

// hmacAlgo option values.
enum FECHmacAlgo : uint32_t {
   FEC_HMAC_SHA1 = 0,
   FEC_HMAC_SHA224 = 1,
   FEC_HMAC_SHA256 = 2,
   FEC_HMAC_SHA384 = 3,
   FEC_HMAC_SHA512 = 4,
};
constexpr uint32_t kFECHmacAlgoCount = 5;

// A socket's keyed-hash state: its key (none when empty) and one HMAC context set up once with
// the key and digest. Not thread-safe: the owning socket's lock serialises use.
class FECHmacState {
 public:
   // A state without a key.
   FECHmacState();
   ~FECHmacState();
   FECHmacState(const FECHmacState &) = delete;
   FECHmacState &operator=(const FECHmacState &) = delete;

   // Takes keyLength bytes of key (at most kFECMaxKeyBytes; 0 for none) and the digest of algo.
   // False (and no key) when the key is too long, algo is unknown or the context cannot be made.
   bool setKey(const uint8_t *key, size_t keyLength, uint32_t algo);
   bool hasKey() const { return keyLength != 0; }

 private:
   friend void FECMessageData_ConstructHMAC(FECHmacState *, const uint8_t *, size_t,
                                            const uint8_t *, size_t, uint8_t *, size_t *);
   friend bool FECMessageData_ValidateHMAC(FECHmacState *, const uint8_t *, size_t);
   struct Context;
   uint8_t key[kFECMaxKeyBytes] = {};
   size_t keyLength = 0;
   std::unique_ptr<Context> context;
};

// Writes the trailer for header (headerLength bytes) and payload (payloadLength bytes, may be
// null) to out, which has room for at least 64 bytes, and sets *outLength to 16.
void FECMessageData_ConstructHMAC(FECHmacState *state, const uint8_t *header, size_t headerLength,
                                  const uint8_t *payload, size_t payloadLength, uint8_t *out,
                                  size_t *outLength);

// Whether a received datagram (length bytes from its first trailer byte) may be processed: always
// true for a state without a key; with a key, true only when the trailer equals the one computed
// over bytes 16 to length (compared in constant time). Datagrams shorter than the trailer plus
// header are refused.
bool FECMessageData_ValidateHMAC(FECHmacState *state, const uint8_t *datagram, size_t length);
