// Per-datagram cost of the relay's header work (parse, HMAC check, label and HMAC rewrite) for
// 64, 1200 and 2048 bytes, against libcrypto's bare HMAC-SHA-256 over the same bytes (what
// "openssl speed -hmac sha256" measures) as the floor.

#include "udpHeaderLayout.h"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

namespace {

HmacInfo sha256Key(uint8_t seed)
{
   uint8_t key[32];
   for (size_t i = 0; i < sizeof key; i++) {
      key[i] = static_cast<uint8_t>(seed + i);
   }
   HmacInfo info;
   info.key.assign(key, sizeof key);
   info.algofunc = HmacDigest::Sha256;
   info.algo = "sha256";
   return info;
}

void BM_ParseCheckSign(benchmark::State &state)
{
   const UdpHeaderLayout layout = UdpHeaderLayout::forVersion(2);
   const uint32_t len = static_cast<uint32_t>(state.range(0));
   HmacInfo in = sha256Key(1);
   HmacInfo out = sha256Key(2);
   std::vector<uint8_t> signedDgram(len, 0x33);
   layout.writeLabel(0x1f40, signedDgram.data());
   layout.writeHmac(20, len, signedDgram.data(), in);
   std::vector<uint8_t> dgram(len);
   for (auto _ : state) {
      // Each datagram arrives signed by the client; the rewrite makes the next one differ.
      memcpy(dgram.data(), signedDgram.data(), len);
      uint32_t label = 0;
      uint16_t payloadOffset = 0;
      bool ok = layout.parseHeader(dgram.data(), len, label, payloadOffset) &&
                layout.checkHmac(in, payloadOffset, len, dgram.data());
      layout.writeLabel(0, dgram.data());
      ok = ok && layout.writeHmac(payloadOffset, len, dgram.data(), out);
      if (!ok) {
         state.SkipWithError("datagram refused");
         break;
      }
      benchmark::DoNotOptimize(dgram.data());
   }
   state.SetItemsProcessed(state.iterations());
   state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_ParseCheckSign)->Arg(64)->Arg(1200)->Arg(2048);

// The floor: one HMAC-SHA-256 per datagram over the same bytes; the relay's work is about two.
void BM_OpensslHmacSha256(benchmark::State &state)
{
   const size_t len = static_cast<size_t>(state.range(0));
   std::vector<uint8_t> data(len, 0x33);
   uint8_t key[32] = {1};
   EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
   char digest[] = "SHA256";
   OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                          OSSL_PARAM_construct_end()};
   EVP_MAC_init(ctx, key, sizeof key, params);
   uint8_t outBytes[EVP_MAX_MD_SIZE];
   for (auto _ : state) {
      size_t outLen = 0;
      EVP_MAC_init(ctx, nullptr, 0, nullptr);
      EVP_MAC_update(ctx, data.data(), len);
      EVP_MAC_final(ctx, outBytes, &outLen, sizeof outBytes);
      benchmark::DoNotOptimize(outBytes);
   }
   EVP_MAC_CTX_free(ctx);
   EVP_MAC_free(mac);
   state.SetItemsProcessed(state.iterations());
   state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_OpensslHmacSha256)->Arg(64)->Arg(1200)->Arg(2048);

} // namespace
