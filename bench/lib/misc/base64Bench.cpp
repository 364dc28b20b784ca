// Base64 encoding and decoding against OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock.
// Compare the bytes_per_second of each pair: Ours/OpenSsl.

#include "base64.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs both libraries over one fixed 1 MiB pseudo-random input, so a pair differs in the codec
// called and not in the data. The bytes are built on the first call of data(), and encoded() turns
// them into text with our encoder; both decoders then read that same text. Encode rates count raw
// bytes and decode rates count text characters, so figures compare within a direction, not across
// the two.
constexpr size_t kDataBytes = 1 << 20;

const std::vector<uint8_t> &data()
{
   static const std::vector<uint8_t> bytes = [] {
      std::mt19937 rng(5);
      std::vector<uint8_t> v(kDataBytes);
      for (uint8_t &b : v) {
         b = static_cast<uint8_t>(rng());
      }
      return v;
   }();
   return bytes;
}

const std::string &encoded()
{
   static const std::string text = [] {
      std::string t(Base64_EncodedLength(nullptr, data().size()), '\0');
      size_t len;
      Base64_Encode(data().data(), data().size(), &t[0], t.size(), &len);
      // The buffer is sized before encoding; cutting it to len leaves just the characters written,
      // which matters because EVP_DecodeBlock takes its length from size().
      t.resize(len);
      return t;
   }();
   return text;
}

void BM_Base64Encode_Ours(benchmark::State &state)
{
   std::string out(Base64_EncodedLength(nullptr, data().size()), '\0');
   for (auto _ : state) {
      size_t len;
      benchmark::DoNotOptimize(
          Base64_Encode(data().data(), data().size(), &out[0], out.size(), &len));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

void BM_Base64Encode_OpenSsl(benchmark::State &state)
{
   std::vector<unsigned char> out(Base64_EncodedLength(nullptr, data().size()));
   for (auto _ : state) {
      benchmark::DoNotOptimize(
          EVP_EncodeBlock(out.data(), data().data(), static_cast<int>(data().size())));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

void BM_Base64Decode_Ours(benchmark::State &state)
{
   std::vector<uint8_t> out(data().size());
   for (auto _ : state) {
      size_t len;
      benchmark::DoNotOptimize(Base64_Decode(encoded().c_str(), out.data(), out.size(), &len));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded().size()));
}

void BM_Base64Decode_OpenSsl(benchmark::State &state)
{
   // EVP_DecodeBlock writes three bytes for each four characters and turns padding into zero
   // bytes: 1048576 data bytes make 349526 groups, so 1048578 bytes come out, two more than the
   // data. The 4 spare bytes hold them.
   std::vector<unsigned char> out(data().size() + 4);
   for (auto _ : state) {
      benchmark::DoNotOptimize(
          EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(encoded().data()),
                          static_cast<int>(encoded().size())));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded().size()));
}

} // namespace

BENCHMARK(BM_Base64Encode_Ours);
BENCHMARK(BM_Base64Encode_OpenSsl);
BENCHMARK(BM_Base64Decode_Ours);
BENCHMARK(BM_Base64Decode_OpenSsl);
