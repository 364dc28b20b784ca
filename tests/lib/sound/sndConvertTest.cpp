// SndConvert against its formulas: width and channel conversions, IMA ADPCM vectors worked out
// by hand, the per-stream dither, dB factors and the per-channel scaling of every format.

#include "sndConvert.h"
#include "random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// Unsigned 8-bit samples are centred on 128, so the result is (in - 128) * 256: 129 gives 256, and
// 255 gives 32512, so the top of the 16-bit range is not reached.
TEST(SndConvertWidth, EightBitToSixteen)
{
   const uint8_t in[] = {0, 1, 127, 128, 129, 255};
   const int16_t want[] = {-32768, -32512, -256, 0, 256, 32512};
   int16_t out[6] = {};
   SndConvert_8BitTo16Bit(out, in, 6);
   EXPECT_EQ(0, memcmp(out, want, sizeof want));
}

TEST(SndConvertWidth, ThirtyTwoBitKeepsTheUpperHalfWithoutRounding)
{
   struct Case {
      int32_t in;
      int16_t out;
   };
   // The result is the input shifted right by 16, which rounds towards minus infinity: -65537 is
   // 0xFFFEFFFF, whose upper half 0xFFFE is -2. A 24-bit sample sits in the upper three bytes of
   // its container and loses its lowest byte.
   const Case cases[] = {
       {0, 0},
       {0x0000FFFF, 0}, // the lower half never rounds up
       {0x7FFFFFFF, 32767},
       {INT32_MIN, -32768},
       {-1, -1}, // arithmetic shift
       {-65536, -1},
       {-65537, -2},
       {0x12345600, 0x1234},                    // 24-bit 0x123456 in a 32-bit container
       {static_cast<int32_t>(0xFFF00000), -16}, // 24-bit -4096 in a 32-bit container
   };
   for (const Case &c : cases) {
      // 99 is not among the wanted values, so an output that was never written shows up.
      int16_t out = 99;
      SndConvert_32BitTo16Bit(&out, &c.in, 1);
      EXPECT_EQ(out, c.out) << std::hex << c.in;
   }
}

TEST(SndConvertChannels, StereoToMonoAveragesTowardsZero)
{
   // The two samples of a frame are summed in more than 16 bits, so 32767 + 32767 does not wrap.
   // -2 and 1 give -0.5, which becomes 0, and -3 and -4 give -3.5, which becomes -3.
   const int16_t in[] = {-2, 1, 3, 4, -3, -4, 32767, 32767, -32768, -32768, 7};
   int16_t out[6] = {11, 11, 11, 11, 11, 11};
   SndConvert_StereoToMono(out, in, sizeof in); // 22 bytes: 5 frames and half a frame
   // The size is in bytes and a frame takes 4, so the lone 7 is ignored and the sixth output keeps
   // its 11.
   const int16_t want[] = {0, 3, -3, 32767, -32768, 11};
   EXPECT_EQ(0, memcmp(out, want, sizeof want));
}

TEST(SndConvertChannels, MonoToStereoDuplicatesWholeSamples)
{
   const int16_t in[] = {5, -6, 7};
   int16_t out[8] = {42, 42, 42, 42, 42, 42, 42, 42};
   // The size counts input bytes: 5 bytes hold two samples, which fill four outputs. The 7 is not
   // converted and the rest keeps its 42.
   SndConvert_MonoToStereo(out, in, 5); // two whole samples
   const int16_t want[] = {5, 5, -6, -6, 42, 42, 42, 42};
   EXPECT_EQ(0, memcmp(out, want, sizeof want));
}

// Codes and states worked out from the step table and the coding formulas.
TEST(SndConvertAdpcm, HandWorkedVector)
{
   // A code c moves the predictor by (2c + 1) * step / 8. Index 0 has step 7: the difference 100
   // gives code 7, predictor 13, index 8. Step 16 gives code 7, predictor 43, index 16. Step 34
   // gives code 6, predictor 98, index 22. Step 60 gives code 0, which still adds 7, for predictor
   // 105 and index 21.
   const int16_t in[] = {100, 100, 100, 100};
   uint8_t out[2] = {0xAA, 0xAA};
   SndConvertADPCMState st = {0, 0};
   SndConvert_PCMToADPCM(out, in, 1, 4, &st);
   // The first code of a pair goes into the low nibble, so the codes 7, 7, 6, 0 pack into 0x77 and
   // 0x06.
   EXPECT_EQ(out[0], 0x77);
   EXPECT_EQ(out[1], 0x06);
   EXPECT_EQ(st.predictor, 105);
   EXPECT_EQ(st.stepIndex, 21);

   int16_t back[4] = {};
   SndConvertADPCMState dec = {0, 0};
   // The encoder's count is in samples, 4, but the decoder's is in bytes, 2, and each byte yields
   // two samples.
   SndConvert_ADPCMToPCM(back, out, 1, 2, &dec);
   const int16_t want[] = {13, 43, 98, 105};
   EXPECT_EQ(0, memcmp(back, want, sizeof want));
   EXPECT_EQ(dec.predictor, 105);
   EXPECT_EQ(dec.stepIndex, 21);
}

TEST(SndConvertAdpcm, NegativeDifferenceSetsTheSignBit)
{
   // The same first step as for +100 with the sign bit 8 added: code 15, and the predictor goes to
   // -13 instead of 13. The output starts at 0xFF, so a high nibble left unwritten would show.
   const int16_t in[] = {-100};
   uint8_t out[1] = {0xFF};
   SndConvertADPCMState st = {0, 0};
   SndConvert_PCMToADPCM(out, in, 1, 1, &st);
   EXPECT_EQ(out[0], 0x0F) << "odd sample counts leave the high nibble zero";
   EXPECT_EQ(st.predictor, -13);
   EXPECT_EQ(st.stepIndex, 8);
}

TEST(SndConvertAdpcm, ZeroSignalStaysAtCodeAndIndexZero)
{
   // Code 0 at step 7 moves the predictor by 7 / 8, which truncates to 0. The index would drop by
   // one each time and is held at 0.
   std::vector<int16_t> in(64, 0);
   std::vector<uint8_t> out(32, 0x55);
   SndConvertADPCMState st = {0, 0};
   SndConvert_PCMToADPCM(out.data(), in.data(), 1, 64, &st);
   EXPECT_EQ(out, std::vector<uint8_t>(32, 0));
   EXPECT_EQ(st.stepIndex, 0);
   EXPECT_EQ(st.predictor, 0);
}

TEST(SndConvertAdpcm, StridedRoundTripTracksTheSignalAndEndsInTheEncodersState)
{
   // A stereo buffer; only the left channel is coded.
   const uint32_t frames = 4000;
   std::vector<int16_t> stereo(2 * frames);
   for (uint32_t i = 0; i < frames; i++) {
      stereo[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
      // A loud constant on the right channel: reading it by mistake would ruin the left channel's
      // result.
      stereo[2 * i + 1] = 31000;
   }
   std::vector<uint8_t> codes(frames / 2);
   SndConvertADPCMState enc = {0, 0};
   // The stride of 2 steps over the right channel in both directions, and two frames share one
   // code byte.
   SndConvert_PCMToADPCM(codes.data(), stereo.data(), 2, frames, &enc);
   std::vector<int16_t> decoded(2 * frames, 77);
   SndConvertADPCMState dec = {0, 0};
   SndConvert_ADPCMToPCM(decoded.data(), codes.data(), 2, frames / 2, &dec);
   // The encoder has to predict from what the decoder will rebuild, not from its own input, or the
   // two would drift apart. Equal final states show that they kept in step.
   EXPECT_EQ(dec.predictor, enc.predictor);
   EXPECT_EQ(dec.stepIndex, enc.stepIndex);
   double signal = 0;
   double noise = 0;
   for (uint32_t i = 0; i < frames; i++) {
      signal += double(stereo[2 * i]) * stereo[2 * i];
      double e = double(decoded[2 * i]) - stereo[2 * i];
      noise += e * e;
      ASSERT_EQ(decoded[2 * i + 1], 77) << "the other channel is left alone";
   }
   // 20 dB means that the signal has more than 100 times the power of the error.
   EXPECT_GT(10 * std::log10(signal / noise), 20.0);
}

TEST(SndConvertAdpcm, InterleaveAlternatesFourByteBlocks)
{
   const uint8_t left[] = {1, 2, 3, 4, 5, 6};
   const uint8_t right[] = {11, 12, 13, 14, 15, 16};
   // Two channels of 6 bytes fill 12; the thirteenth byte is a guard that must keep 0xEE. The last
   // block holds just the 2 bytes left from each channel.
   uint8_t out[13];
   memset(out, 0xEE, sizeof out);
   SndConvert_InterleaveADPCM(out, left, right, 6);
   const uint8_t want[] = {1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 15, 16, 0xEE};
   EXPECT_EQ(0, memcmp(out, want, sizeof want));
}

// The dither of one sample: the wrapped 32-bit sum 6 new1 + 8 new2 - 6 prev1 - 8 prev2 divided
// by 2^31 - 1, the numbers drawn from the state's Park-Miller generator.
TEST(SndConvertDither, FollowsTheFormulaAndSaturates)
{
   struct Case {
      int16_t sample;
      bool hitMinimum; // previous numbers chosen so that the sum is -2^31
      int16_t want;
   };
   // The quotient lies around -1 to 1, and an ordinary sum leaves these samples as they were. A
   // sum of -2^31 takes one off: 1000 becomes 999, while -32768 has to stay put and not wrap to
   // 32767.
   const Case cases[] = {
       {1000, false, 1000},
       {1000, true, 999},
       {-32768, true, -32768},
       {32767, false, 32767},
   };
   for (const Case &c : cases) {
      SndConvertDither d;
      SndConvert_DitherInit(&d, 4242);
      const int32_t seed = d.seed;
      // The two numbers the call will draw are worked out beforehand: the first from the seed, the
      // second from the first.
      const uint32_t n1 = static_cast<uint32_t>(Random_Simple(seed));
      const uint32_t n2 = static_cast<uint32_t>(Random_Simple(static_cast<int32_t>(n1)));
      if (c.hitMinimum) {
         // 6 p1 = 6 n1 + 8 n2 - 2^31 (mod 2^32) with p2 = 0: p1 = x / 2 * 3^-1 (mod 2^31).
         const uint32_t x = 6 * n1 + 8 * n2 - 0x80000000u;
         // x is even, so halving it leaves 3 * p1 = x / 2 modulo 2^31. 0xAAAAAAAB is the inverse
         // of 3, since 3 * 0xAAAAAAAB = 0x200000001, which is 1 modulo 2^32. The mask keeps the
         // result within 31 bits and so non-negative.
         d.previous[0] = static_cast<int32_t>((x / 2 * 0xAAAAAAABu) & 0x7FFFFFFF);
         d.previous[1] = 0;
      }
      // Computed in unsigned arithmetic, where wrapping is defined; the same sum in int32_t could
      // overflow.
      const uint32_t sum = 6 * n1 + 8 * n2 - 6 * static_cast<uint32_t>(d.previous[0]) -
                           8 * static_cast<uint32_t>(d.previous[1]);
      ASSERT_EQ(sum == 0x80000000u, c.hitMinimum);
      int16_t s[2] = {c.sample, 77};
      SndConvert_Dither16Bit(&d, s, 2, 1);
      EXPECT_EQ(s[0], c.want) << c.sample;
      EXPECT_EQ(s[1], 77) << "only every stride-th sample";
      EXPECT_EQ(d.previous[0], static_cast<int32_t>(n1)) << "the new pair becomes the previous";
      EXPECT_EQ(d.previous[1], static_cast<int32_t>(n2));
      // The next call continues from the second number, so the sequence runs on across buffers.
      EXPECT_EQ(d.seed, static_cast<int32_t>(n2));
   }
}

// Each stream's generator depends on its own state only, whatever other threads do.
TEST(SndConvertDither, StreamsShareNoState)
{
   // Streams a and alone share the seed 99, but a runs while b draws with seed 5. Any generator
   // state shared between threads would mix b's draws into a and make it differ from alone.
   auto run = [](uint32_t seed, SndConvertDither *d) {
      SndConvert_DitherInit(d, seed);
      std::vector<int16_t> buf(1000, 0);
      for (int i = 0; i < 200; i++) {
         SndConvert_Dither16Bit(d, buf.data(), 1, 1000);
      }
   };
   SndConvertDither alone, a, b;
   run(99, &alone);
   std::thread t1(run, 99, &a);
   std::thread t2(run, 5, &b);
   t1.join();
   t2.join();
   EXPECT_EQ(0, memcmp(&a, &alone, sizeof a));
   EXPECT_NE(0, memcmp(&b, &alone, sizeof b));
}

TEST(SndConvertVolume, DecibelsToFactors)
{
   // Volumes are in 1/65536 dB, so -393216 is -6 dB and gives 10^(-6/20) = 0.501. The plain
   // function caps gains at 1.0; the unclamped one returns 1.995 for +6 dB.
   EXPECT_DOUBLE_EQ(SndConvert_VolumeToScaleFactor(0), 1.0);
   EXPECT_NEAR(SndConvert_VolumeToScaleFactor(-393216), 0.501, 1e-3);
   EXPECT_NEAR(SndConvert_VolumeToScaleFactorUnclamped(393216), 1.995, 1e-3);
   EXPECT_DOUBLE_EQ(SndConvert_VolumeToScaleFactor(393216), 1.0);
   EXPECT_NEAR(SndConvert_VolumeToScaleFactor(-20 * 65536), 0.1, 1e-12);
}

// The scaling formula of one sample, written out independently of the library.
int64_t expectedSample(uint32_t format, int64_t s, double f, bool amplify)
{
   // NaN compares false with everything, so it needs its own test to end up as silence too.
   if (f < 0 || std::isnan(f)) {
      f = 0;
   }
   if (!amplify && f > 1) {
      f = 1;
   }
   // Adding 0.5 and taking the floor rounds halves upwards: -3 * 0.5 = -1.5 gives -1. 8-bit
   // samples are scaled around their midpoint: 0 at factor 0.5 gives -64 + 128 = 64.
   double v = std::floor(format == 8 ? (s - 128) * f + 0.5 + 128 : s * f + 0.5);
   // A factor of at most 1 cannot leave the range, so limiting is needed only with amplification.
   // 8-bit 200 at factor 3 gives 344 and is held at 255.
   if (amplify) {
      const double lo = format == 8 ? 0 : -std::ldexp(1.0, int(format) - 1);
      const double hi = format == 8 ? 255 : std::ldexp(1.0, int(format) - 1) - 1;
      v = std::min(hi, std::max(lo, v));
   }
   return static_cast<int64_t>(v);
}

// Copies the bytes out because p may be at an odd address, where reading through a wider pointer
// type would be undefined.
int64_t readSample(const uint8_t *p, uint32_t format)
{
   switch (format) {
   case 8:
      return p[0];
   case 16: {
      int16_t v;
      memcpy(&v, p, 2);
      return v;
   }
   default: {
      int32_t v;
      memcpy(&v, p, 4);
      return v;
   }
   }
}

// factors needs one entry per channel, as the test indexes it with the sample number modulo
// channels.
struct ScaleCase {
   uint32_t format;
   uint32_t channels;
   bool amplify;
   std::vector<double> factors;
};

class SndConvertScaleFormula : public ::testing::TestWithParam<ScaleCase> {};

// Random buffers at an odd address with a trailing partial sample, against the formula.
TEST_P(SndConvertScaleFormula, EverySampleFollowsTheFormula)
{
   const ScaleCase &c = GetParam();
   const uint32_t sampleBytes = c.format / 8;
   // Formats wider than a byte get one extra byte, an incomplete sample at the end.
   const uint32_t bytes = 1000 * sampleBytes + (sampleBytes > 1 ? 1 : 0);
   // Seeded from the case itself, so a failing case gives the same data on every run.
   std::mt19937 rng(c.format * 31 + c.channels);
   std::vector<uint8_t> inStore(bytes + 1), outStore(bytes + 1, 0xCD);
   for (auto &b : inStore) {
      b = static_cast<uint8_t>(rng());
   }
   // Vector storage is aligned, so starting one byte in makes both addresses odd. Byte 0 of the
   // output serves as a guard in front of the buffer.
   const uint8_t *in = inStore.data() + 1;
   uint8_t *out = outStore.data() + 1;
   auto fn = c.amplify ? SndConvert_ScaleDataAllowAmplification : SndConvert_ScaleData;
   ASSERT_TRUE(fn(out, in, bytes, c.channels, c.format, c.factors.data(), false));
   for (uint32_t k = 0; k < bytes / sampleBytes; k++) {
      const int64_t s = readSample(in + k * sampleBytes, c.format);
      ASSERT_EQ(readSample(out + k * sampleBytes, c.format),
                expectedSample(c.format, s, c.factors[k % c.channels], c.amplify))
          << "sample " << k << " in " << s;
   }
   if (sampleBytes > 1) {
      EXPECT_EQ(out[bytes - 1], in[bytes - 1]) << "a trailing partial sample is copied";
   }
   EXPECT_EQ(outStore[0], 0xCD);
}

// The values include a negative factor, a gain without amplification and NaN, which must act as 0,
// 1 and 0, and ten channels with a different factor each.
INSTANTIATE_TEST_SUITE_P(
    Formats, SndConvertScaleFormula,
    ::testing::Values(ScaleCase{8, 2, false, {0.5, 0.25}}, ScaleCase{8, 1, true, {3.0}},
                      ScaleCase{16, 2, false, {0.5, 1.0}}, ScaleCase{16, 2, true, {2.5, 0.3}},
                      ScaleCase{16, 3, false, {0.9, -1.0, 2.0}},
                      ScaleCase{32, 2, false, {0.7, 0.1}}, ScaleCase{32, 1, true, {1.7}},
                      ScaleCase{16, 10, true, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.5}},
                      ScaleCase{16, 2, false, {NAN, 0.5}}));

TEST(SndConvertScale, SaturationCopyAndSilenceShortcuts)
{
   const int16_t in[] = {30000, -30000, 1000, -1000};
   int16_t out[4];
   // Doubling takes 30000 to 60000, which is held at 32767, while 1000 still fits as 2000.
   const double two[] = {2, 2};
   ASSERT_TRUE(SndConvert_ScaleDataAllowAmplification(out, in, sizeof in, 2, 16, two, false));
   EXPECT_EQ(out[0], 32767);
   EXPECT_EQ(out[1], -32768);
   EXPECT_EQ(out[2], 2000);
   ASSERT_TRUE(SndConvert_ScaleData(out, in, sizeof in, 2, 16, two, false));
   EXPECT_EQ(0, memcmp(out, in, sizeof in)) << "without amplification 2 becomes 1: a copy";

   const double zero[] = {0, 0};
   ASSERT_TRUE(SndConvert_ScaleData(out, in, sizeof in, 2, 16, zero, false));
   EXPECT_EQ(out[0], 0);
   EXPECT_EQ(out[3], 0);

   // The first factor applies to samples 0 and 2, the second to samples 1 and 3, which must come
   // through unchanged.
   const double half[] = {0.5, 1};
   ASSERT_TRUE(SndConvert_ScaleData(out, in, sizeof in, 2, 16, half, false));
   EXPECT_EQ(out[0], 15000);
   EXPECT_EQ(out[1], -30000);
   EXPECT_EQ(out[2], 500);
   EXPECT_EQ(out[3], -1000);

   const uint8_t in8[] = {0, 200, 255};
   uint8_t out8[3] = {1, 1, 1};
   ASSERT_TRUE(SndConvert_ScaleData(out8, in8, 3, 1, 8, zero, false));
   EXPECT_EQ(out8[0], 128) << "8-bit silence is 128";
   memset(out8, 1, sizeof out8);
   // Around the midpoint 128, 0 becomes -128 and is held at 0, and 200 becomes 272 and is held at
   // 255.
   ASSERT_TRUE(SndConvert_ScaleDataAllowAmplification(out8, in8, 3, 1, 8, two, false));
   EXPECT_EQ(out8[0], 0);
   EXPECT_EQ(out8[1], 255);
   EXPECT_EQ(out8[2], 255);

   int32_t out32[2] = {5, 5};
   const int32_t in32[] = {INT32_MAX, INT32_MIN};
   ASSERT_TRUE(SndConvert_ScaleData(out32, in32, sizeof in32, 2, 32, half, false));
   // 2147483647 * 0.5 + 0.5 is exactly 1073741824. It has to be computed in double, since float
   // cannot hold every 32-bit value.
   EXPECT_EQ(out32[0], static_cast<int32_t>(INT32_MAX * 0.5 + 0.5));
   ASSERT_TRUE(SndConvert_ScaleDataAllowAmplification(out32, in32, sizeof in32, 2, 32, two, false));
   EXPECT_EQ(out32[0], INT32_MAX);
   EXPECT_EQ(out32[1], INT32_MIN);
}

TEST(SndConvertScale, MuteAndUnsupportedFormats)
{
   const int16_t in[] = {1, 2, 3};
   int16_t out[3] = {9, 9, 9};
   const double f[] = {0.5};
   // The mute flag wins over the factor 0.5.
   ASSERT_TRUE(SndConvert_ScaleData(out, in, sizeof in, 1, 16, f, true));
   EXPECT_EQ(out[0] | out[1] | out[2], 0);

   uint8_t raw[6] = {7, 7, 7, 7, 7, 7};
   EXPECT_FALSE(SndConvert_ScaleData(raw, in, 6, 1, 24, f, false));
   // An unknown sample width is refused even when muted: without knowing the format, the right
   // silence value is not known either.
   EXPECT_FALSE(SndConvert_ScaleData(raw, in, 6, 1, 24, f, true));
   EXPECT_FALSE(SndConvert_ScaleData(raw, in, 6, 0, 16, f, false));
   EXPECT_EQ(raw[0], 7) << "nothing is written on failure";
}

TEST(SndConvertScale, AttenuateDB)
{
   const int16_t in[] = {1000, 1000, 1000};
   int16_t out[3];
   // Attenuations are plain dB, and positive values make the sound quieter: 20 * log10(2), about
   // 6.02 dB, halves 1000 to 500. The third channel's mute overrides its 6 dB.
   const double att[] = {20 * std::log10(2.0), 0, 6};
   const bool mutes[] = {false, false, true};
   // Here the sample format comes before the channel count, the reverse of SndConvert_ScaleData.
   ASSERT_TRUE(SndConvert_AttenuateDB(out, in, sizeof in, 16, 3, att, mutes, false));
   EXPECT_EQ(out[0], 500);
   EXPECT_EQ(out[1], 1000);
   EXPECT_EQ(out[2], 0);
   std::vector<double> nine(9, 0);
   bool nineMutes[9] = {};
   // Nine channels are refused here, although SndConvert_ScaleData accepts ten.
   EXPECT_FALSE(SndConvert_AttenuateDB(out, in, sizeof in, 16, 9, nine.data(), nineMutes, false));
}

} // namespace

namespace {

// Empty buffers may be null: nothing is touched (a fuzz finding).
TEST(SndConvertEmpty, NullBuffersOfNoBytes)
{
   // Values within range must survive a call that converts nothing.
   SndConvertADPCMState st = {123, 45};
   SndConvert_PCMToADPCM(nullptr, nullptr, 1, 0, &st);
   SndConvert_ADPCMToPCM(nullptr, nullptr, 1, 0, &st);
   EXPECT_EQ(st.predictor, 123);
   EXPECT_EQ(st.stepIndex, 45);
   // An index out of range comes back clamped from both directions alike.
   SndConvertADPCMState enc = {7, 200}, dec = {7, 200};
   SndConvert_PCMToADPCM(nullptr, nullptr, 1, 0, &enc);
   SndConvert_ADPCMToPCM(nullptr, nullptr, 1, 0, &dec);
   // 88 is the last index of the 89-entry IMA step table. The clamp must happen even when no
   // sample is processed.
   EXPECT_EQ(enc.stepIndex, 88);
   EXPECT_EQ(dec.stepIndex, 88);
   const double f[] = {0.0};
   const double one[] = {1.0};
   // The three calls ask for silence by factor, a plain copy and a muted buffer, so each kind of
   // result is tried with null pointers.
   EXPECT_TRUE(SndConvert_ScaleData(nullptr, nullptr, 0, 1, 16, f, false));
   EXPECT_TRUE(SndConvert_ScaleData(nullptr, nullptr, 0, 1, 16, one, false));
   EXPECT_TRUE(SndConvert_ScaleData(nullptr, nullptr, 0, 1, 8, f, true));
}

// A buffer scaled onto itself, and unaligned buffers, give what separate aligned ones give.
TEST(SndConvertScale, InPlaceAndUnalignedMatchSeparateBuffers)
{
   std::mt19937 rng(9);
   // 3001 samples make 6002 bytes, or 1000 frames of three channels and one sample more, which
   // takes the first channel's factor.
   std::vector<int16_t> in(3001);
   for (int16_t &s : in) {
      s = static_cast<int16_t>(rng());
   }
   const double f[] = {0.3, 0.9, 0.55};
   std::vector<int16_t> want(in.size());
   ASSERT_TRUE(SndConvert_ScaleData(want.data(), in.data(), 6002, 3, 16, f, false));
   std::vector<int16_t> same = in;
   // Each sample must be read before its place is overwritten, since input and output are the same
   // memory.
   ASSERT_TRUE(SndConvert_ScaleData(same.data(), same.data(), 6002, 3, 16, f, false));
   EXPECT_EQ(same, want);
   // One spare byte in front shifts both buffers to odd addresses.
   std::vector<uint8_t> odd(6003), oddOut(6003);
   memcpy(odd.data() + 1, in.data(), 6002);
   ASSERT_TRUE(SndConvert_ScaleData(oddOut.data() + 1, odd.data() + 1, 6002, 3, 16, f, false));
   EXPECT_EQ(0, memcmp(oddOut.data() + 1, want.data(), 6002));
}

} // namespace
