// The file back end's WAV header: one writer, and a reader that accepts only what it writes.

#include "soundWav.h"

#include <cstring>

namespace soundlib {

namespace {

constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kFormatChunkBytes = 40;
constexpr uint16_t kExtensionBytes = 22;
constexpr uint32_t kChannelMaskAll = 0xFFFFFFFF;
// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71, in its stored byte order.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put16(uint8_t *p, uint32_t v)
{
   p[0] = static_cast<uint8_t>(v);
   p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
   put16(p, v);
   put16(p + 2, v >> 16);
}

uint32_t get32(const uint8_t *p)
{
   return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

bool wavFormatFits(const SoundStreamParams &params)
{
   const uint64_t blockAlign = static_cast<uint64_t>(params.channels) * params.containerSize / 8;
   return params.channels <= 0xFFFF && params.containerSize <= 0xFFFF &&
          params.sampleSize <= 0xFFFF && blockAlign <= 0xFFFF &&
          blockAlign * params.rate <= 0xFFFFFFFF;
}

void wavBuildHeader(const SoundStreamParams &params, uint32_t dataBytes,
                    uint8_t header[kWavHeaderBytes])
{
   const uint32_t blockAlign = params.channels * params.containerSize / 8;
   memcpy(header, "RIFF", 4);
   put32(header + 4, dataBytes + 60);
   memcpy(header + 8, "WAVEfmt ", 8);
   put32(header + 16, kFormatChunkBytes);
   put16(header + 20, kFormatExtensible);
   put16(header + 22, params.channels);
   put32(header + 24, params.rate);
   put32(header + 28, params.rate * blockAlign);
   put16(header + 32, blockAlign);
   put16(header + 34, params.containerSize);
   put16(header + 36, kExtensionBytes);
   put16(header + 38, params.sampleSize);
   put32(header + 40, kChannelMaskAll);
   memcpy(header + 44, kPcmSubFormat, sizeof kPcmSubFormat);
   memcpy(header + 60, "data", 4);
   put32(header + 64, dataBytes);
}

bool wavHeaderMatches(const uint8_t *bytes, size_t length, const SoundStreamParams &params,
                      uint32_t *dataBytes)
{
   if (length < kWavHeaderBytes || !wavFormatFits(params)) {
      return false;
   }
   const uint32_t size = get32(bytes + 64);
   if (size > kWavMaxDataBytes) {
      return false;
   }
   uint8_t expected[kWavHeaderBytes];
   wavBuildHeader(params, size, expected);
   if (memcmp(bytes, expected, kWavHeaderBytes) != 0) {
      return false;
   }
   *dataBytes = size;
   return true;
}

} // namespace soundlib
