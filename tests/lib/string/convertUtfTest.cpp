// The UTF converters against Python's strict codecs, plus the lenient and target-exhaustion
// behaviour that the codecs have no counterpart for.

#include "convertUtf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(const void *data, size_t len)
{
   static const char digits[] = "0123456789abcdef";
   const unsigned char *p = static_cast<const unsigned char *>(data);
   std::string out;
   for (size_t i = 0; i < len; i++) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
   }
   return out.empty() ? "-" : out;
}

template <typename T> std::string hexOf(const std::vector<T> &v)
{
   return hex(v.data(), v.size() * sizeof(T));
}

// One oracle answer.
struct Answer {
   bool ok = false;
   size_t badUnit = 0;
   bool endsInside = false;
   std::string utf8, utf16, utf32;
};

// Runs the oracle over lines "<kind> <hex>".
std::vector<Answer> askPython(const std::vector<std::string> &lines)
{
   char inPath[] = "/tmp/convertUtfTest.in.XXXXXX";
   int fd = mkstemp(inPath);
   EXPECT_GE(fd, 0);
   close(fd);
   {
      std::ofstream in(inPath);
      for (const std::string &l : lines) {
         in << l << "\n";
      }
   }
   std::string outPath = std::string(inPath) + ".out";
   std::string cmd = std::string("/usr/bin/python3 ") + VLK_SOURCE_DIR +
                     "/tests/lib/string/utfOracle.py < " + inPath + " > " + outPath;
   EXPECT_EQ(system(cmd.c_str()), 0);
   std::vector<Answer> answers;
   std::ifstream out(outPath);
   std::string line;
   while (std::getline(out, line)) {
      std::istringstream words(line);
      Answer a;
      std::string status;
      words >> status;
      a.ok = status == "ok";
      if (!a.ok) {
         std::string why;
         words >> a.badUnit >> why;
         a.endsInside = why == "end";
      }
      words >> a.utf8 >> a.utf16 >> a.utf32;
      answers.push_back(a);
   }
   unlink(inPath);
   unlink(outPath.c_str());
   EXPECT_EQ(answers.size(), lines.size());
   return answers;
}

// Runs one converter in strict mode with room to spare; returns the result, the units read
// and the output.
template <typename From, typename To, typename Fn>
ConversionResult convert(Fn fn, const std::vector<From> &in, size_t *read, std::vector<To> *out)
{
   out->assign(in.size() * 4 + 4, 0);
   const From *src = in.data();
   To *dst = out->data();
   ConversionResult r =
       fn(&src, in.data() + in.size(), &dst, out->data() + out->size(), strictConversion);
   *read = static_cast<size_t>(src - in.data());
   out->resize(static_cast<size_t>(dst - out->data()));
   return r;
}

// Random UTF-8-ish bytes: valid characters of every length mixed with the bytes that break
// them (stray continuations, overlong leads, surrogates, values past U+10FFFF, cut sequences).
std::vector<UTF8> randomUtf8(std::mt19937 &rng)
{
   static const std::vector<std::vector<UTF8>> pieces = {
       {'a'},
       {0x7f},
       {0xc3, 0xa9},
       {0xdf, 0xbf},
       {0xe2, 0x82, 0xac},
       {0xef, 0xbf, 0xbf},
       {0xf0, 0x9f, 0x98, 0x80},
       {0xf4, 0x8f, 0xbf, 0xbf},
       {0x80},
       {0xbf},
       {0xc0, 0x80},
       {0xc1, 0xbf},
       {0xe0, 0x80, 0x80},
       {0xe0, 0x9f, 0xbf},
       {0xed, 0xa0, 0x80},
       {0xed, 0xbf, 0xbf},
       {0xf0, 0x80, 0x80, 0x80},
       {0xf4, 0x90, 0x80, 0x80},
       {0xf5, 0x80, 0x80, 0x80},
       {0xf8},
       {0xfc},
       {0xfe},
       {0xff},
       {0xc3},
       {0xe2, 0x82},
       {0xf0, 0x9f, 0x98},
       {0xe2, 'a'},
       {0x00},
   };
   std::vector<UTF8> out;
   int n = std::uniform_int_distribution<int>(0, 6)(rng);
   for (int i = 0; i < n; i++) {
      // Mostly valid pieces, so that errors come after some converted text.
      int pick =
          std::uniform_int_distribution<int>(0, 3)(rng) != 0
              ? std::uniform_int_distribution<int>(0, 7)(rng)
              : std::uniform_int_distribution<int>(0, static_cast<int>(pieces.size()) - 1)(rng);
      out.insert(out.end(), pieces[pick].begin(), pieces[pick].end());
   }
   return out;
}

std::vector<UTF16> randomUtf16(std::mt19937 &rng)
{
   static const UTF16 units[] = {'a',    0x00e9, 0x20ac, 0xffff, 0xd83d, 0xde00,
                                 0xdbff, 0xdfff, 0xd800, 0xdc00, 0x0000, 0xfffd};
   std::vector<UTF16> out;
   int n = std::uniform_int_distribution<int>(0, 6)(rng);
   for (int i = 0; i < n; i++) {
      out.push_back(units[std::uniform_int_distribution<int>(0, VLK_ARRAYSIZE(units) - 1)(rng)]);
   }
   return out;
}

std::vector<UTF32> randomUtf32(std::mt19937 &rng)
{
   static const UTF32 points[] = {'a',     0x7f,     0x80,   0x7ff,  0x800,    0xffff,     0x10000,
                                  0x1f600, 0x10ffff, 0xd800, 0xdfff, 0x110000, 0xffffffff, 0};
   std::vector<UTF32> out;
   int n = std::uniform_int_distribution<int>(0, 6)(rng);
   for (int i = 0; i < n; i++) {
      // Mostly legal values.
      int last = std::uniform_int_distribution<int>(0, 2)(rng) != 0 ? 8 : VLK_ARRAYSIZE(points) - 1;
      out.push_back(points[std::uniform_int_distribution<int>(0, last)(rng)]);
   }
   return out;
}

constexpr int kRandomInputs = 600;

TEST(ConvertUtfPython, FromUtf8)
{
   std::mt19937 rng(1);
   std::vector<std::vector<UTF8>> inputs;
   std::vector<std::string> lines;
   for (int i = 0; i < kRandomInputs; i++) {
      inputs.push_back(randomUtf8(rng));
      lines.push_back("utf8 " + (inputs.back().empty() ? std::string() : hexOf(inputs.back())));
   }
   std::vector<Answer> answers = askPython(lines);
   ASSERT_EQ(answers.size(), inputs.size());
   for (size_t i = 0; i < inputs.size(); i++) {
      const Answer &a = answers[i];
      size_t read16;
      size_t read32;
      std::vector<UTF16> out16;
      std::vector<UTF32> out32;
      ConversionResult r16 = convert<UTF8, UTF16>(ConvertUTF8toUTF16, inputs[i], &read16, &out16);
      ConversionResult r32 = convert<UTF8, UTF32>(ConvertUTF8toUTF32, inputs[i], &read32, &out32);
      SCOPED_TRACE("input " + lines[i]);
      EXPECT_EQ(hexOf(out16), a.utf16);
      EXPECT_EQ(hexOf(out32), a.utf32);
      if (a.ok) {
         EXPECT_EQ(r16, conversionOK);
         EXPECT_EQ(r32, conversionOK);
         EXPECT_EQ(read16, inputs[i].size());
      } else {
         // A sequence cut by the end may also be ill-formed already; either report fits then.
         EXPECT_TRUE(r16 == sourceIllegal || r16 == sourceExhausted) << r16;
         if (a.endsInside) {
            EXPECT_EQ(r16, sourceExhausted);
         }
         EXPECT_EQ(r32, r16);
         EXPECT_EQ(read16, a.badUnit);
         EXPECT_EQ(read32, a.badUnit);
      }
      // The sequence check of the first character agrees with the converter.
      if (!inputs[i].empty()) {
         const std::vector<UTF8> &first = inputs[i];
         const UTF8 *src = first.data();
         UTF32 one;
         UTF32 *dst = &one;
         ConvertUTF8toUTF32(&src, first.data() + first.size(), &dst, &one + 1, strictConversion);
         const bool converted = dst == &one + 1;
         EXPECT_EQ(isLegalUTF8Sequence(first.data(), first.data() + first.size()), converted);
      }
   }
}

TEST(ConvertUtfPython, FromUtf16)
{
   std::mt19937 rng(2);
   std::vector<std::vector<UTF16>> inputs;
   std::vector<std::string> lines;
   for (int i = 0; i < kRandomInputs; i++) {
      inputs.push_back(randomUtf16(rng));
      lines.push_back("utf16 " + (inputs.back().empty() ? std::string() : hexOf(inputs.back())));
   }
   std::vector<Answer> answers = askPython(lines);
   ASSERT_EQ(answers.size(), inputs.size());
   for (size_t i = 0; i < inputs.size(); i++) {
      const Answer &a = answers[i];
      size_t read8;
      size_t read32;
      std::vector<UTF8> out8;
      std::vector<UTF32> out32;
      ConversionResult r8 = convert<UTF16, UTF8>(ConvertUTF16toUTF8, inputs[i], &read8, &out8);
      ConversionResult r32 = convert<UTF16, UTF32>(ConvertUTF16toUTF32, inputs[i], &read32, &out32);
      SCOPED_TRACE("input " + lines[i]);
      EXPECT_EQ(hexOf(out8), a.utf8);
      EXPECT_EQ(hexOf(out32), a.utf32);
      EXPECT_EQ(r8, a.ok ? conversionOK : a.endsInside ? sourceExhausted : sourceIllegal);
      EXPECT_EQ(r32, r8);
      EXPECT_EQ(read8, a.ok ? inputs[i].size() : a.badUnit);
      EXPECT_EQ(read32, read8);
   }
}

TEST(ConvertUtfPython, FromUtf32)
{
   std::mt19937 rng(3);
   std::vector<std::vector<UTF32>> inputs;
   std::vector<std::string> lines;
   for (int i = 0; i < kRandomInputs; i++) {
      inputs.push_back(randomUtf32(rng));
      lines.push_back("utf32 " + (inputs.back().empty() ? std::string() : hexOf(inputs.back())));
   }
   std::vector<Answer> answers = askPython(lines);
   ASSERT_EQ(answers.size(), inputs.size());
   for (size_t i = 0; i < inputs.size(); i++) {
      const Answer &a = answers[i];
      size_t read8;
      size_t read16;
      std::vector<UTF8> out8;
      std::vector<UTF16> out16;
      ConversionResult r8 = convert<UTF32, UTF8>(ConvertUTF32toUTF8, inputs[i], &read8, &out8);
      ConversionResult r16 = convert<UTF32, UTF16>(ConvertUTF32toUTF16, inputs[i], &read16, &out16);
      SCOPED_TRACE("input " + lines[i]);
      if (a.ok) {
         EXPECT_EQ(r8, conversionOK);
         EXPECT_EQ(r16, conversionOK);
         EXPECT_EQ(hexOf(out8), a.utf8);
         EXPECT_EQ(hexOf(out16), a.utf16);
         EXPECT_EQ(read8, inputs[i].size());
         continue;
      }
      EXPECT_EQ(r8, sourceIllegal);
      EXPECT_EQ(r16, sourceIllegal);
      const UTF32 bad = inputs[i][a.badUnit];
      if (bad >= 0xd800 && bad <= 0xdfff) {
         // Surrogates stop a strict conversion at themselves.
         EXPECT_EQ(hexOf(out8), a.utf8);
         EXPECT_EQ(hexOf(out16), a.utf16);
         EXPECT_EQ(read8, a.badUnit);
         EXPECT_EQ(read16, a.badUnit);
      } else {
         // Values past U+10FFFF do not stop it: U+FFFD in UTF-8, nothing in UTF-16.
         const size_t prefixLen = a.utf8 == "-" ? 0 : a.utf8.size() / 2;
         ASSERT_GE(out8.size(), prefixLen + 3);
         EXPECT_EQ(hex(out8.data(), prefixLen), a.utf8);
         EXPECT_EQ(hex(out8.data() + prefixLen, 3), "efbfbd");
         EXPECT_GT(read8, a.badUnit);
      }
   }
}

TEST(ConvertUtf, LenientModes)
{
   // UTF-32 to UTF-8 encodes surrogates as they are; past U+10FFFF is U+FFFD with result 3.
   const UTF32 in32[] = {0xd800, 'a', 0x110000, 'b'};
   UTF8 out8[16];
   const UTF32 *s32 = in32;
   UTF8 *d8 = out8;
   EXPECT_EQ(ConvertUTF32toUTF8(&s32, in32 + 4, &d8, out8 + 16, lenientConversion), sourceIllegal);
   EXPECT_EQ(s32, in32 + 4);
   EXPECT_EQ(hex(out8, static_cast<size_t>(d8 - out8)), "eda08061efbfbd62");

   // UTF-32 to UTF-16 writes U+FFFD for both.
   UTF16 out16[8];
   s32 = in32;
   UTF16 *d16 = out16;
   EXPECT_EQ(ConvertUTF32toUTF16(&s32, in32 + 4, &d16, out16 + 8, lenientConversion), conversionOK);
   EXPECT_EQ(std::vector<UTF16>(out16, d16), (std::vector<UTF16>{0xfffd, 'a', 0xfffd, 'b'}));

   // UTF-16 lone surrogates pass through as their own values.
   const UTF16 in16[] = {0xdc00, 'a', 0xd800, 'b'};
   UTF32 out32[8];
   const UTF16 *s16 = in16;
   UTF32 *d32 = out32;
   EXPECT_EQ(ConvertUTF16toUTF32(&s16, in16 + 4, &d32, out32 + 8, lenientConversion), conversionOK);
   EXPECT_EQ(std::vector<UTF32>(out32, d32), (std::vector<UTF32>{0xdc00, 'a', 0xd800, 'b'}));
   s16 = in16;
   d8 = out8;
   EXPECT_EQ(ConvertUTF16toUTF8(&s16, in16 + 4, &d8, out8 + 16, lenientConversion), conversionOK);
   EXPECT_EQ(hex(out8, static_cast<size_t>(d8 - out8)), "edb08061eda08062");

   // A high surrogate at the very end is an incomplete sequence in either mode.
   const UTF16 cut[] = {'a', 0xd83d};
   s16 = cut;
   d32 = out32;
   EXPECT_EQ(ConvertUTF16toUTF32(&s16, cut + 2, &d32, out32 + 8, lenientConversion),
             sourceExhausted);
   EXPECT_EQ(s16, cut + 1);
}

TEST(ConvertUtf, TargetExhaustionStopsBeforeTheCharacter)
{
   // "a€" into 3 bytes: the euro sign needs 3 of its own.
   const UTF32 in32[] = {'a', 0x20ac};
   UTF8 out8[3];
   const UTF32 *s32 = in32;
   UTF8 *d8 = out8;
   EXPECT_EQ(ConvertUTF32toUTF8(&s32, in32 + 2, &d8, out8 + 3, strictConversion), targetExhausted);
   EXPECT_EQ(s32, in32 + 1);
   EXPECT_EQ(d8, out8 + 1);

   // A supplementary character needs both UTF-16 units.
   const UTF8 in8[] = {'a', 0xf0, 0x9f, 0x98, 0x80};
   UTF16 out16[2];
   const UTF8 *s8 = in8;
   UTF16 *d16 = out16;
   EXPECT_EQ(ConvertUTF8toUTF16(&s8, in8 + 5, &d16, out16 + 2, strictConversion), targetExhausted);
   EXPECT_EQ(s8, in8 + 1);
   EXPECT_EQ(d16, out16 + 1);

   const UTF16 in16[] = {0xd83d, 0xde00};
   UTF32 none[1];
   const UTF16 *s16 = in16;
   UTF32 *d32 = none;
   EXPECT_EQ(ConvertUTF16toUTF32(&s16, in16 + 2, &d32, none, strictConversion), targetExhausted);
   EXPECT_EQ(s16, in16);

   s32 = in32;
   d16 = out16;
   EXPECT_EQ(ConvertUTF32toUTF16(&s32, in32 + 2, &d16, out16 + 1, strictConversion),
             targetExhausted);
   EXPECT_EQ(s32, in32 + 1);
}

TEST(ConvertUtf, LegalSequenceNeedsItsWholeLength)
{
   const UTF8 euro[] = {0xe2, 0x82, 0xac};
   EXPECT_TRUE(isLegalUTF8Sequence(euro, euro + 3));
   EXPECT_FALSE(isLegalUTF8Sequence(euro, euro + 2));
   EXPECT_FALSE(isLegalUTF8Sequence(euro, euro));
   EXPECT_FALSE(isLegalUTF8Sequence(euro + 1, euro + 3));
}

} // namespace
