// The engine's building blocks: integer digits with grouping, exponents, floating digits, the
// sink's growth and the wide-character helpers.

#include "bsdFmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string ujtoa(uint64_t value, int base, bool octzero, bool group, const char *grouping)
{
   char buf[100];
   char *end = buf + sizeof buf;
   char *start = BSDFmt_UJToA(value, end, base, octzero, "0123456789abcdef", group, '.', grouping);
   return std::string(start, end);
}

TEST(BsdFmtNumber, DigitsAndGroupingRules)
{
   struct Case {
      uint64_t value;
      int base;
      bool octzero;
      bool group;
      const char *grouping;
      const char *expected;
   } const cases[] = {
       {0, 10, false, false, nullptr, "0"},
       {UINT64_MAX, 10, false, false, nullptr, "18446744073709551615"},
       {UINT64_MAX, 16, false, false, nullptr, "ffffffffffffffff"},
       {UINT64_MAX, 8, true, false, nullptr, "01777777777777777777777"},
       {8, 8, true, false, nullptr, "010"},
       {0, 8, true, false, nullptr, "0"},
       {1234567, 10, false, true, "\3", "1.234.567"},
       {1234567, 10, false, true, "\3\3", "1.234.567"},
       {123456789, 10, false, true, "\3\2", "12.34.56.789"}, // the last size repeats
       {123456789, 10, false, true, "\3\177", "123456.789"}, // 127 ends grouping
       {123456789, 10, false, true, "", "123456789"},        // empty: no grouping
       {123456789, 10, false, true, "\177", "123456789"},
       {123, 10, false, true, "\3", "123"},
       {1234, 10, false, true, "\1", "1.2.3.4"},
       {UINT64_MAX, 10, false, true, "\3", "18.446.744.073.709.551.615"},
       {1234567, 10, false, false, "\3", "1234567"}, // flag off
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ujtoa(c.value, c.base, c.octzero, c.group, c.grouping), c.expected)
          << c.value << " base " << c.base;
   }
}

TEST(BsdFmtNumber, ExponentHasSignAndTwoDigits)
{
   struct Case {
      int exponent;
      int letter;
      const char *expected;
   } const cases[] = {
       {0, 'e', "e+00"},
       {5, 'E', "E+05"},
       {-7, 'e', "e-07"},
       {42, 'e', "e+42"},
       {308, 'e', "e+308"},
       {-324, 'E', "E-324"},
       {INT32_MIN, 'e', "e-2147483648"},
   };
   for (const Case &c : cases) {
      char buf[16];
      int len = BSDFmt_Exponent(buf, c.exponent, c.letter);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), c.expected);
   }
}

struct Digits {
   std::string digits;
   std::string significant;
   int decpt;
   int sign;
};

Digits digitsOf(double d, int mode, int ndigits)
{
   Digits out;
   char *end = nullptr;
   char *s = dtoa(d, mode, ndigits, &out.decpt, &out.sign, &end);
   EXPECT_NE(s, nullptr);
   out.digits = s;
   out.significant = std::string(s, end);
   freedtoa(s);
   return out;
}

TEST(BsdFmtDtoa, ModesAndTrailingZeros)
{
   Digits d = digitsOf(123.456, 2, 6);
   EXPECT_EQ(d.significant, "123456");
   EXPECT_EQ(d.decpt, 3);
   d = digitsOf(1.5, 2, 6);
   EXPECT_EQ(d.digits, "150000");
   EXPECT_EQ(d.significant, "15");
   d = digitsOf(0.0, 2, 6);
   EXPECT_EQ(d.significant, "0"); // never past the first digit
   EXPECT_EQ(d.decpt, 1);
   d = digitsOf(-0.0, 3, 2);
   EXPECT_EQ(d.sign, 1);
   d = digitsOf(0.001, 3, 2); // rounds to zero in two places
   EXPECT_EQ(d.significant, "");
   d = digitsOf(9.9999, 2, 3); // rounding up adds no digit
   EXPECT_EQ(d.digits, "100");
   EXPECT_EQ(d.decpt, 2);
   d = digitsOf(INFINITY, 2, 6);
   EXPECT_EQ(d.digits, "inf");
   EXPECT_EQ(d.decpt, 9999);
   d = digitsOf(-INFINITY, 3, 6);
   EXPECT_EQ(d.digits, "-inf");
   // 309 integer digits and 40 asked for after the point exceed a fixed 349-byte buffer; the C
   // library computes at most 17 of them.
   d = digitsOf(1e308, 3, 40);
   EXPECT_EQ(d.decpt, 309);
   EXPECT_EQ(d.digits.size(), 309u + 17u);
}

TEST(BsdFmtDtoa, UnknownModeFails)
{
   int decpt;
   int sign;
   char *end;
   EXPECT_EQ(dtoa(1.0, 1, 3, &decpt, &sign, &end), nullptr);
}

TEST(BsdFmtDtoa, LongDoubleIsNarrowed)
{
   long double ld = 0.1L;
   int decpt;
   int sign;
   char *end;
   char *s = ldtoa(&ld, 3, 25, &decpt, &sign, &end);
   ASSERT_NE(s, nullptr);
   char *t = dtoa(0.1, 3, 25, &decpt, &sign, &end);
   EXPECT_STREQ(s, t);
   freedtoa(s);
   freedtoa(t);
}

TEST(BsdFmtSink, GrowsByMultiplesAndKeepsRoomForNul)
{
   BSDFmtSink sink = {};
   sink.grow = true;
   sink.size = 64;
   sink.buf = static_cast<char *>(malloc(sink.size));
   BSDFmtBatch batch = {};
   std::string big(150, 'x');
   batch.piece[0] = {big.data(), big.size()};
   batch.count = 1;
   batch.len = big.size();
   EXPECT_EQ(BSDFmt_SPrint(&sink, &batch), 0);
   EXPECT_EQ(sink.size, 192u); // the smallest multiple of 64 holding 151 bytes
   EXPECT_EQ(sink.used, 150u);
   EXPECT_EQ(batch.count, 0);
   EXPECT_EQ(batch.len, 0u);
   // An empty batch moves nothing.
   EXPECT_EQ(BSDFmt_SPrint(&sink, &batch), 0);
   EXPECT_EQ(sink.used, 150u);
   free(sink.buf);

   // Fixed mode copies only as far as size - used - 1.
   char fixed[8];
   BSDFmtSink f = {};
   f.buf = fixed;
   f.size = sizeof fixed;
   BSDFmtBatch two = {};
   two.piece[0] = {"abcde", 5};
   two.piece[1] = {"fghij", 5};
   two.count = 2;
   two.len = 10;
   EXPECT_EQ(BSDFmt_SFVWrite(&f, &two), 0);
   EXPECT_EQ(f.used, 7u);
   EXPECT_EQ(std::string(fixed, f.used), "abcdefg");
}

int growFormat(char **out, const char *fmt, ...) VLK_PRINTF(2, 3);
int growFormat(char **out, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   int len = bsd_vsnprintf(out, 0, fmt, ap);
   va_end(ap);
   return len;
}

TEST(BsdFmtSink, GrowModeAroundBufferMultiples)
{
   // The first buffer of a 2-byte format is 64 bytes; outputs around its multiples.
   for (size_t len : {0, 1, 62, 63, 64, 65, 127, 128, 129, 4096}) {
      const std::string text(len, 'g');
      char *out = nullptr;
      EXPECT_EQ(growFormat(&out, "%s", text.c_str()), static_cast<int>(len));
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out), text);
      free(out);
   }
}

TEST(BsdFmtWide, WideStringToUtf8WithPrecision)
{
   const wchar_t text[] = L"a\u00e9\u20ac\U0001F600";
   struct Case {
      int prec;
      const char *expected;
   } const cases[] = {
       {-1, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
       {0, ""},
       {1, "a"},
       {2, "a"},
       {3, "a\xc3\xa9"},
       {5, "a\xc3\xa9"},
       {6, "a\xc3\xa9\xe2\x82\xac"},
       {9, "a\xc3\xa9\xe2\x82\xac"},
       {10, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
       {1000, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
   };
   for (const Case &c : cases) {
      char *s = BSDFmt_WCharToUTF8(text, c.prec);
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, c.expected) << "precision " << c.prec;
      free(s);
   }
}

TEST(BsdFmtWide, SingleByteInCLocale)
{
   EXPECT_EQ(bsd_btowc('A'), L'A');
   EXPECT_EQ(bsd_btowc(0), 0);
   EXPECT_EQ(bsd_btowc(-1), -1);
   // In the C locale of glibc, bytes above 0x7f are not characters.
   EXPECT_EQ(bsd_btowc(0xe9), -1);
}

} // namespace
