/*
 * Computes and checks datagram trailers with OpenSSL's EVP_MAC interface. setKey prepares one HMAC
 * context for the key and digest, and computeTrailer restarts that context for each datagram.
 * Sending writes the result out; receiving recomputes it and compares. Both sides share the one
 * context, so calls on a state must not overlap.
 */
#include "fecMessageHmac.h"

#include "fecMessageHeader.h"

#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

struct FECHmacState::Context {
   EVP_MAC_CTX *ctx = nullptr;
   ~Context() { EVP_MAC_CTX_free(ctx); }
};

namespace {

// Indexed by FECHmacAlgo, so the order must follow the enum.
const char *const kDigestNames[kFECHmacAlgoCount] = {"SHA1", "SHA224", "SHA256", "SHA384",
                                                     "SHA512"};

} // namespace

FECHmacState::FECHmacState() = default;

// Defined here because destroying the unique_ptr needs the complete Context type. OPENSSL_cleanse
// is not optimised away as a plain memset could be.
FECHmacState::~FECHmacState()
{
   OPENSSL_cleanse(key, sizeof key);
}

// The old key goes first, so a failed call leaves the state without a key rather than with the
// former one. Construct and Validate then work as for a socket with no key, so callers must check
// the result.
bool FECHmacState::setKey(const uint8_t *newKey, size_t newLength, uint32_t algo)
{
   context.reset();
   OPENSSL_cleanse(key, sizeof key);
   keyLength = 0;
   if (newLength > kFECMaxKeyBytes || algo >= kFECHmacAlgoCount) {
      return false;
   }
   if (newLength == 0) {
      return true;
   }
   EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   if (mac == nullptr) {
      return false;
   }
   auto made = std::make_unique<Context>();
   // The context takes its own reference to the algorithm, so mac can be released right away.
   made->ctx = EVP_MAC_CTX_new(mac);
   EVP_MAC_free(mac);
   if (made->ctx == nullptr) {
      return false;
   }
   // The parameter constructor wants a writable string. The longest name has six characters and
   // fits with its terminator.
   char digest[8];
   strcpy(digest, kDigestNames[algo]);
   OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                          OSSL_PARAM_construct_end()};
   if (EVP_MAC_init(made->ctx, newKey, newLength, params) != 1) {
      return false;
   }
   // Key and length are stored only after initialisation succeeded, so hasKey() implies a usable
   // context.
   memcpy(key, newKey, newLength);
   keyLength = newLength;
   context = std::move(made);
   return true;
}

namespace {

// The trailer of header and payload under the state's key; false when the MAC cannot be computed.
bool computeTrailer(EVP_MAC_CTX *ctx, const uint8_t *header, size_t headerLength,
                    const uint8_t *payload, size_t payloadLength, uint8_t *out)
{
   uint8_t digest[EVP_MAX_MD_SIZE];
   size_t digestLength = 0;
   // A null key restarts the context with the key it was set up with.
   const bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
                   EVP_MAC_update(ctx, header, headerLength) == 1 &&
                   (payload == nullptr || payloadLength == 0 ||
                    EVP_MAC_update(ctx, payload, payloadLength) == 1) &&
                   EVP_MAC_final(ctx, digest, &digestLength, sizeof digest) == 1;
   if (ok) {
      // Even the shortest digest, SHA1 with 20 bytes, is cut to the 16-byte trailer.
      memcpy(out, digest, digestLength < kFECTrailerBytes ? digestLength : kFECTrailerBytes);
   }
   OPENSSL_cleanse(digest, sizeof digest);
   return ok;
}

} // namespace

void FECMessageData_ConstructHMAC(FECHmacState *state, const uint8_t *header, size_t headerLength,
                                  const uint8_t *payload, size_t payloadLength, uint8_t *out,
                                  size_t *outLength)
{
   *outLength = kFECTrailerBytes;
   memset(out, 0, kFECTrailerBytes);
   if (state == nullptr || !state->hasKey()) {
      return;
   }
   if (!computeTrailer(state->context->ctx, header, headerLength, payload, payloadLength, out)) {
      // A trailer that no key produces: the peer drops the datagram like a loss.
      memset(out, 0xff, kFECTrailerBytes);
   }
}

bool FECMessageData_ValidateHMAC(FECHmacState *state, const uint8_t *datagram, size_t length)
{
   // This test comes before the key test, so it binds keyless sockets too, and it keeps the
   // payload length below from wrapping under zero.
   if (length < kFECDatagramOverhead) {
      return false;
   }
   if (state == nullptr || !state->hasKey()) {
      return true;
   }
   uint8_t expected[kFECTrailerBytes] = {};
   if (!computeTrailer(state->context->ctx, datagram + kFECTrailerBytes, kFECHeaderBytes,
                       datagram + kFECDatagramOverhead, length - kFECDatagramOverhead, expected)) {
      return false;
   }
   return CRYPTO_memcmp(expected, datagram, kFECTrailerBytes) == 0;
}
