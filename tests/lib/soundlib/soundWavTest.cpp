// The file back end's 68-byte WAV header: the exact bytes written, and a reader that accepts
// only those bytes.

#include "soundWav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using soundlib::kWavHeaderBytes;

// Checks the WAV header builder and its matching reader byte by byte, then the limits of the
// format. Headers are built from stream parameters and a data size, and are then read back whole,
// shortened, altered or against other parameters. The constant below is the common 16-bit stereo
// format that most tests start from.
const SoundStreamParams kStereo16 = {48000, 16, 16, 2, SOUNDLIB_MODE_PLAY, 3, 0};

TEST(SoundWav, HeaderBytes)
{
   // The RIFF size leaves out its own first 8 bytes: 68 - 8 = 60 = 0x3C, plus 100 bytes of data.
   const uint8_t want[kWavHeaderBytes] = {
       'R',  'I',  'F',  'F',  0x3C + 100, 0,    0,    0,    'W',  'A',  'V',  'E',
       'f',  'm',  't',  ' ',  40,         0,    0,    0,    0xFE, 0xFF, 2,    0,
       0x80, 0xBB, 0,    0,    0x00,       0xEE, 0x02, 0, // 192000 B/s
       4,    0,    16,   0,    22,         0,    16,   0,    0xFF, 0xFF, 0xFF, 0xFF,
       0x01, 0x00, 0x00, 0x00, 0x00,       0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
       0x00, 0x38, 0x9B, 0x71, 'd',        'a',  't',  'a',  100,  0,    0,    0,
   };
   uint8_t got[kWavHeaderBytes];
   soundlib::wavBuildHeader(kStereo16, 100, got);
   EXPECT_EQ(0, memcmp(got, want, kWavHeaderBytes));
}

TEST(SoundWav, ReaderAcceptsExactlyWhatIsWritten)
{
   const SoundStreamParams formats[] = {
       kStereo16,
       {44100, 24, 32, 6, SOUNDLIB_MODE_RECORD, 3, 0},
       {8000, 8, 8, 1, SOUNDLIB_MODE_RECORD, 1, 1},
   };
   for (const SoundStreamParams &p : formats) {
      // Four bytes more than a header: a longer buffer is accepted, while one of 67 bytes is
      // refused below.
      uint8_t header[kWavHeaderBytes + 4];
      soundlib::wavBuildHeader(p, 123456, header);
      uint32_t size = 0;
      ASSERT_TRUE(soundlib::wavHeaderMatches(header, sizeof header, p, &size));
      EXPECT_EQ(size, 123456u);
      EXPECT_FALSE(soundlib::wavHeaderMatches(header, kWavHeaderBytes - 1, p, &size));

      // Every changed byte is refused: the two size fields must agree.
      for (size_t off = 0; off < kWavHeaderBytes; off++) {
         uint8_t changed[kWavHeaderBytes];
         memcpy(changed, header, kWavHeaderBytes);
         // Flipping one bit always gives a different byte, whatever the header holds at that
         // offset.
         changed[off] ^= 0x01;
         EXPECT_FALSE(soundlib::wavHeaderMatches(changed, kWavHeaderBytes, p, &size))
             << "offset " << off;
      }
   }
}

TEST(SoundWav, FormatMustMatchTheStream)
{
   uint8_t header[kWavHeaderBytes];
   soundlib::wavBuildHeader(kStereo16, 0, header);
   struct Case {
      const char *name;
      SoundStreamParams p;
   };
   // Each row departs from kStereo16 in one format field, so a refusal can be put down to that
   // field. In the last row 65538 = 0x10002, whose low 16 bits are 2.
   const Case cases[] = {
       {"rate", {44100, 16, 16, 2, 2, 3, 0}},
       {"channels", {48000, 16, 16, 1, 2, 3, 0}},
       {"container", {48000, 16, 24, 2, 2, 3, 0}},
       {"valid bits", {48000, 12, 16, 2, 2, 3, 0}},
       // 65538 channels would alias 2 in the header's 16-bit field.
       {"wide channel count", {48000, 16, 16, 65538, 2, 3, 0}},
   };
   for (const Case &c : cases) {
      uint32_t size;
      EXPECT_FALSE(soundlib::wavHeaderMatches(header, sizeof header, c.p, &size)) << c.name;
   }
   SoundStreamParams other = kStereo16;
   other.mode = SOUNDLIB_MODE_RECORD;
   other.extra1 = 7;
   uint32_t size;
   EXPECT_TRUE(soundlib::wavHeaderMatches(header, sizeof header, other, &size))
       << "mode and the further values are not in the header";
}

TEST(SoundWav, SizesBeyondTheRiffLimitAreRefused)
{
   uint8_t header[kWavHeaderBytes];
   // The largest size still accepted: with the 60 further bytes the RIFF size just fits 32 bits.
   soundlib::wavBuildHeader(kStereo16, soundlib::kWavMaxDataBytes, header);
   uint32_t size;
   EXPECT_TRUE(soundlib::wavHeaderMatches(header, sizeof header, kStereo16, &size));
   const uint32_t wraps = soundlib::kWavMaxDataBytes + 1; // RIFF size wraps to 0
   // The builder is bypassed and both size fields are patched by hand, the data size in
   // little-endian order. They agree modulo 2^32, so only the limit check can refuse this header.
   header[64] = static_cast<uint8_t>(wraps);
   header[65] = static_cast<uint8_t>(wraps >> 8);
   header[66] = static_cast<uint8_t>(wraps >> 16);
   header[67] = static_cast<uint8_t>(wraps >> 24);
   memset(header + 4, 0, 4);
   EXPECT_FALSE(soundlib::wavHeaderMatches(header, sizeof header, kStereo16, &size));
   // 2^28 frames of 32 channels with 2 bytes each give 2^34 bytes a second. The format accepted
   // below needs only 192000 * 8 * 4 = 6144000.
   EXPECT_FALSE(soundlib::wavFormatFits({0x10000000, 16, 16, 32, 1, 1, 0}))
       << "the byte rate does not fit 32 bits";
   EXPECT_TRUE(soundlib::wavFormatFits({192000, 32, 32, 8, 1, 1, 0}));
}

} // namespace
