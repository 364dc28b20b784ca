// The Str_ formatting operations against glibc's snprintf, the engine's documented departures
// from it, truncation on UTF-8 boundaries and the grow mode.

#include "glibcCompare.h"
#include "str.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Some cases overflow INT_MAX or print null strings on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif

namespace {

TEST(StrFormatGlibc, Integers)
{
   // INT32_MIN has no positive int counterpart, so negating it as an int to get its digits would
   // overflow.
   EXPECT_LIKE_GLIBC("%d %i %d %d", 0, 42, -42, INT32_MIN);
   // Zero padding goes between the sign and the digits, and the sign counts towards the width:
   // "%05d" of -42 is "-0042".
   EXPECT_LIKE_GLIBC("[%5d] [%-5d] [%05d] [%+d] [% d]", 42, 42, -42, 42, 42);
   // "+" overrides the space and "-" overrides "0". A precision also switches "0" off, so "%08.3d"
   // of 7 is five spaces and "007".
   EXPECT_LIKE_GLIBC_UNCHECKED("[%+ d] [% +d] [%-05d] [%08.3d] [%-08.3d]", 42, 42, 42, 7, 7);
   // A zero value with zero precision has no digits at all: "%.0d" prints nothing, "%5.0d" five
   // spaces and "%+.0d" just the sign.
   EXPECT_LIKE_GLIBC("[%.3d] [%5.3d] [%-+8.3d] [%.0d] [%5.0d] [%+.0d]", 7, -7, 7, 0, 0, 0);
   EXPECT_LIKE_GLIBC("[%u] [%10u] [%-10u] [%010u] [%.12u]", 4000000000u, 1u, 2u, 3u, 4u);
   // "#" adds no prefix to zero, and a prefix counts towards the width but not the precision:
   // "%#010x" of 255 is "0x000000ff", "%#.5x" of 1 is "0x00001".
   EXPECT_LIKE_GLIBC("[%x] [%X] [%#x] [%#X] [%#x] [%#10x] [%#010x] [%-#10X] [%#.5x]", 255, 255, 255,
                     255, 0, 255, 255, 255, 1);
   // For octal, "#" adds a leading zero just where one is lacking: 8 gives "010", "%#.5o" of 8
   // stays "00010", and "%#.0o" of 0 gives "0" where "%.0o" gives nothing.
   EXPECT_LIKE_GLIBC("[%o] [%#o] [%#o] [%#.0o] [%.0o] [%#5o] [%#.5o] [%#05o]", 8, 8, 0, 0, 0, 8, 8,
                     8);
   // The sign flags mean nothing to unsigned conversions, so "%+u" of 5 is plain "5".
   EXPECT_LIKE_GLIBC_UNCHECKED("[%+u] [% x] [%+o] [%08.3x] [%-#08x]", 5u, 5u, 5u, 5u, 5u);
}

TEST(StrFormatGlibc, LengthModifiers)
{
   EXPECT_LIKE_GLIBC_UNCHECKED("%hhd %hhd %hhu %hhx", 300, -129, 300, 511);
   // Likewise for 16 bits: 70000 becomes 4464, or 1170 in hex, and -32769 becomes 32767.
   EXPECT_LIKE_GLIBC_UNCHECKED("%hd %hd %hu %hx", 70000, -32769, 70000, 70000);
   EXPECT_LIKE_GLIBC("%ld %lu %lx %lo", LONG_MIN, ULONG_MAX, ULONG_MAX, ULONG_MAX);
   // "L" and "q" before an integer conversion are glibc's other spellings of "ll".
   EXPECT_LIKE_GLIBC("%lld %llu %llx %Ld %qd", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL, -5LL,
                     6LL);
   EXPECT_LIKE_GLIBC("%jd %ju %zd %zu %zx %td %tx", INTMAX_MIN, UINTMAX_MAX, (ssize_t)-3, SIZE_MAX,
                     SIZE_MAX, (ptrdiff_t)-2, (ptrdiff_t)255);
   EXPECT_LIKE_GLIBC_UNCHECKED("%Zd %Zu", (ssize_t)-9, (size_t)9);
}

TEST(StrFormatGlibc, StringsAndCharacters)
{
   EXPECT_LIKE_GLIBC("[%s] [%10s] [%-10s] [%.2s] [%.0s] [%10.2s] [%-10.2s] [%s]", "abc", "abc",
                     "abc", "abc", "abc", "abc", "abc", "");
   EXPECT_LIKE_GLIBC("[%c] [%5c] [%-3c] [%c]", 'x', 'y', 'z', 0x141); // the low byte
   // A negative "*" width means left-justify in its absolute value, so -6 pads on the right to 6.
   // A negative "*" precision counts as none, so the last "ab" prints whole.
   EXPECT_LIKE_GLIBC("[%*s] [%-*s] [%*s] [%.*s] [%.*s]", 6, "ab", 6, "ab", -6, "ab", 1, "ab", -1,
                     "ab");
   EXPECT_LIKE_GLIBC("[%s]", "caf\xc3\xa9 \xe2\x82\xac");
   // Precision counts bytes: 3 ends before the two-byte é and 5 after it. A 4 would split it, and
   // there the two formatters differ.
   EXPECT_LIKE_GLIBC("[%.5s] [%.3s]", "caf\xc3\xa9", "caf\xc3\xa9"); // cut after whole characters
}

TEST(StrFormatGlibc, FixedPoint)
{
   EXPECT_LIKE_GLIBC("%f %f %f %f %f", 0.0, -0.0, 1.0, -1.5, 3.14159265358979);
   // Exact ties go to the even digit: 0.5 gives "0", 1.5 and 2.5 both give "2". -0.4 keeps its
   // sign as "-0". 0.05 and 0.005 are stored slightly above their decimal values, so they round
   // up.
   EXPECT_LIKE_GLIBC("%.0f %.0f %.0f %.0f %#.0f %.1f %.2f", 0.5, 1.5, 2.5, -0.4, 2.0, 0.05, 0.005);
   EXPECT_LIKE_GLIBC("[%10.3f] [%-10.3f] [%+010.3f] [% f] [%010f]", -3.14159, 3.14159, 3.14159, 1.0,
                     -2.5);
   EXPECT_LIKE_GLIBC_UNCHECKED("[%-010.1f] [%+ f] [%-012e]", 2.5, 2.5, 2.5);
   EXPECT_LIKE_GLIBC("%f %f %.3f %.10f", 1e-7, 123456789.125, 0.0006, 1.0 / 3);
   // 1e300 prints 301 integer digits, a point and six decimals, 308 bytes in all.
   EXPECT_LIKE_GLIBC("%f %.2f", 1e300, 1e22);
   EXPECT_LIKE_GLIBC("%.15f %.17f", 0.1, 2.0 / 3);
   EXPECT_LIKE_GLIBC("%F %Lf %Lf", 12.5, 1.5L, -2.25L);
   EXPECT_LIKE_GLIBC("%.*f %*.*f", 2, 3.14159, 8, 1, 2.25);
}

TEST(StrFormatGlibc, ExponentAndGeneral)
{
   EXPECT_LIKE_GLIBC("%e %E %e %e %e", 3.14159, 0.000123, 0.0, -0.0, 1e300);
   // Rounding can carry into a new leading digit: 9.9996 at three decimals becomes "1.000e+01", so
   // the exponent has to follow the rounding.
   EXPECT_LIKE_GLIBC("%.0e %#.0e %.3e %.10e %e %e", 2.5, 2.5, 9.9996, 1.0 / 3, 1e-300, 1e100);
   EXPECT_LIKE_GLIBC("[%12.3e] [%-12.3e] [%+012.3e] [% e] [%012.2E]", -31.4, 31.4, 31.4, 1.0,
                     12345.678);
   // "%g" takes the exponent form when the exponent is below -4 or not below the precision, 6 by
   // default: 100000 stays plain, 1000000 gives "1e+06", 0.0001 stays plain and 0.00001 gives
   // "1e-05".
   EXPECT_LIKE_GLIBC("%g %g %g %g %g %g %g", 0.0, -0.0, 1.0, 100000.0, 1000000.0, 0.0001, 0.00001);
   EXPECT_LIKE_GLIBC("%g %g %g %G %G", 123456.0, 1234567.0, 3.14159, 1e-10, 1e20);
   // Precision 0 counts as 1 here. "#" keeps the trailing zeros and the point: 1.0 gives "1.00"
   // under "%#.3g" and 123456 gives "123456." under "%#g".
   EXPECT_LIKE_GLIBC("%.3g %.3g %.0g %.1g %#.3g %#g %#g %#.0g", 0.0001234, 1234.5, 2.5, 0.96, 1.0,
                     0.0, 123456.0, 3.0);
   EXPECT_LIKE_GLIBC("[%10.4g] [%-10.4g] [%+010.4g] [%.10g] [%.15g]", 3.14159, 3.14159, -3.14159,
                     1.0 / 3, 0.1);
   // The choice of form depends on the exponent after rounding: 999999.5 rounds to 1000000 and
   // prints "1e+06", while 99999.96 rounds to "100000" and 0.000099999996 to "0.0001".
   EXPECT_LIKE_GLIBC("%g %g %g %g", 9.9999995, 99999.96, 999999.5, 0.000099999996);
   EXPECT_LIKE_GLIBC("%Le %Lg %LG", 2.5L, 0.5L, 1e-20L);
}

TEST(StrFormatGlibc, InfinityAndNan)
{
   EXPECT_LIKE_GLIBC("%f %F %e %E %g %G", INFINITY, INFINITY, INFINITY, INFINITY, INFINITY,
                     INFINITY);
   EXPECT_LIKE_GLIBC("%f %F %e %G", -INFINITY, -INFINITY, -INFINITY, -INFINITY);
   EXPECT_LIKE_GLIBC("%f %F %e %G %f", NAN, NAN, NAN, NAN, -NAN);
   // No "0" flag in this row, because the engine pads these texts with zeros and glibc does not.
   EXPECT_LIKE_GLIBC("[%8f] [%-8F] [%+f] [% f] [%.3f]", INFINITY, INFINITY, INFINITY, INFINITY,
                     NAN);
}

TEST(StrFormatGlibc, PositionalArguments)
{
   EXPECT_LIKE_GLIBC("%2$s %1$s", "world", "hello");
   // Variadic arguments can be read only in order and with known types, so the types of 1 and 2
   // must be worked out before 3, the first one printed, can be fetched.
   EXPECT_LIKE_GLIBC("%3$d %1$d %2$d %1$d", 1, 2, 3);
   // Argument 2 serves twice as a width and once as a precision, giving "[    42] [42    ]
   // [3.141590]".
   EXPECT_LIKE_GLIBC("[%1$*2$d] [%1$-*2$d] [%3$.*2$f]", 42, 6, 3.14159);
   EXPECT_LIKE_GLIBC_UNCHECKED("%2$lld %1$hhd %3$s %4$c %5$g %6$zu %7$x %8$lu", 300, -5LL, "s", 'c',
                               2.5, (size_t)6, 7u, 8UL);
   // Needs two-digit positions, and the long double sits behind nine ints that have to be stepped
   // over with the right types.
   EXPECT_LIKE_GLIBC("%9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$d %10$Lf", 1, 2, 3, 4, 5, 6, 7, 8,
                     9, 10.5L);
}

TEST(StrFormatGlibc, LiteralsAndPercent)
{
   EXPECT_LIKE_GLIBC_UNCHECKED("");
   EXPECT_LIKE_GLIBC("plain text");
   EXPECT_LIKE_GLIBC("100%% sure, %d%%", 5);
   // Longer than the macros' 2048-byte buffers, so this case brings its own. The length is 3000 +
   // 1 + 1.
   std::string longText(3000, 'y');
   char buf[4096];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s|%s", longText.c_str(), "z"), 3002);
   EXPECT_EQ(std::string(buf), longText + "|z");
}

// Every combination of flags, width and precision for each conversion, with a few values each,
// formatted from generated (so unchecked) formats.
TEST(StrFormatGlibc, FlagWidthPrecisionMatrix)
{
   const char *const flagSets[] = {"",   "-",  "+",  " ",  "#",  "0",  "-0",
                                   "+0", " 0", "#0", "-#", "+ ", "-+", "#-0+ "};
   const char *const widths[] = {"", "1", "7", "24"};
   // A lone "." is a precision of zero, the same as ".0".
   const char *const precisions[] = {"", ".", ".0", ".1", ".3", ".12"};
   const int ints[] = {0, 1, -1, 42, -1234567, INT32_MIN, INT32_MAX};
   const unsigned uints[] = {0u, 1u, 8u, 255u, 4000000000u};
   // Values whose digits sit far from a rounding halfway point at these precisions.
   const double doubles[] = {0.0, -0.0, 1.25, -3.0, 123456.789, 0.000123456, 1e20, 6.02e23, 0.2};
   int compared = 0;
   for (const char *conv : {"d", "i", "u", "o", "x",  "X",  "e",  "E",   "f",   "F",
                            "g", "G", "s", "c", "ld", "lx", "hd", "hhu", "lld", "zu"}) {
      for (const char *flags : flagSets) {
         const bool stringLike = conv[0] == 's' || conv[0] == 'c';
         if (stringLike && strchr(flags, '0') != nullptr) {
            continue; // "0" pads strings and characters here, unlike glibc
         }
         for (const char *width : widths) {
            for (const char *prec : precisions) {
               const std::string fmt = std::string("[%") + flags + width + prec + conv + "]";
               // Counts comparisons and names the generated format in a failure, since the source
               // line alone would not identify it.
               auto compare = [&](const FormattedBoth &b) {
                  EXPECT_EQ(b.ours, b.glibc) << "format " << fmt;
                  EXPECT_EQ(b.oursLen, b.glibcLen) << "format " << fmt;
                  EXPECT_EQ(b.grown, b.glibc) << "format " << fmt;
                  compared++;
               };
               // Points into fmt, so it is valid for this pass of the innermost format loop.
               const char *f = fmt.c_str();
               // Switches on the last character, so length modifiers drop out: "hhu" lands with
               // "u" and "lld" with "d".
               switch (conv[strlen(conv) - 1]) {
               case 'd':
               case 'i':
                  for (int v : ints) {
                     if (strcmp(conv, "ld") == 0 || strcmp(conv, "lld") == 0) {
                        // "%ld" gets a long long too, which relies on both types having the same
                        // size. The factor 3 pushes INT32_MIN to -6442450944, so a 32-bit read
                        // would show.
                        compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,
                                            uncheckedSnprintf, f, static_cast<long long>(v) * 3));
                     } else {
                        // "%hd" also comes here and narrows the int itself: INT32_MAX prints as
                        // -1.
                        compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,
                                            uncheckedSnprintf, f, v));
                     }
                  }
                  break;
               case 'u':
               case 'o':
               case 'x':
               case 'X':
                  for (unsigned v : uints) {
                     if (conv[0] == 'l' || conv[0] == 'z') {
                        // The shift takes 4000000000 to 4194304000000000, well past 32 bits. "%lx"
                        // and "%zu" share the size_t argument.
                        compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,
                                            uncheckedSnprintf, f, static_cast<size_t>(v) << 20));
                     } else {
                        compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,
                                            uncheckedSnprintf, f, v));
                     }
                  }
                  break;
               case 's':
                  for (const char *v : {"", "x", "hello world"}) {
                     compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,
                                         uncheckedSnprintf, f, v));
                  }
                  break;
               case 'c':
                  compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf, uncheckedSnprintf,
                                      f, 'q'));
                  break;
               // The e, f and g conversions in both cases.
               default:
                  for (double v : doubles) {
                     compare(FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,
                                         uncheckedSnprintf, f, v));
                  }
                  break;
               }
            }
         }
      }
   }
   // Catches loops that skip most of their work and so pass without testing much. The lists above
   // make 42432 comparisons.
   EXPECT_GT(compared, 5000);
}

// Where the engine departs from glibc on purpose.
TEST(StrFormatDepartures, DocumentedDifferences)
{
   // got owns its text because all the calls write to the same buf.
   struct Case {
      std::string got;
      const char *expected;
   };
   char buf[256];
   // Runs after the formatting call that supplies len and copies buf at once. The elements of a
   // braced list are evaluated in order, so each copy is taken before the next call overwrites
   // buf.
   auto fmt = [&](int len) {
      EXPECT_GE(len, 0);
      return std::string(buf);
   };
   const Case cases[] = {
       // %p: upper-case hex digits, no "0x", "#" adds nothing.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%p", reinterpret_cast<void *>(0xabcdef12))),
        "ABCDEF12"},
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%#p", reinterpret_cast<void *>(0xff))), "FF"},
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "[%8p]", reinterpret_cast<void *>(0x1f))),
        "[      1F]"},
       // "0" pads strings, characters and the infinity and NaN texts.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%05s", "ab")), "000ab"},
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%03c", 'x')), "00x"},
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%06f|%-06F", INFINITY, -INFINITY)),
        "000inf|-INF  "},
       // a, A and m are no conversions and read no argument.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%a %A %m %d", 7)), "a A m 7"},
       // A precision shorter than "(null)" keeps its first bytes.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%.3s|%s", static_cast<char *>(nullptr),
                                 static_cast<char *>(nullptr))),
        "(nu|(null)"},
       // Any other byte prints as itself, with the directive's width.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "[%5%] [%-3%] [%y]")), "[    %] [%  ] [y]"},
       // The upper-case forms of the integer conversions read longs.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%D %U %O", -1L, ULONG_MAX, 8L)),
        "-1 18446744073709551615 10"},
       // Other length spellings.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%I64d %Id %I32d %I64x", INT64_MIN,
                                 (size_t)SIZE_MAX, -5, (uint64_t)0xabcdef0123ULL)),
        "-9223372036854775808 -1 -5 abcdef0123"},
       // Wide strings become UTF-8 whatever the locale.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "%ls|%S|%ls", L"caf\u00e9", L"\u20ac",
                                 static_cast<wchar_t *>(nullptr))),
        "caf\xc3\xa9|\xe2\x82\xac|(null)"},
       // A format ending inside a directive prints nothing for it.
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "abc%")), "abc"},
       {fmt(uncheckedStrSnprintf(buf, sizeof buf, "abc%-5")), "abc"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.got, c.expected);
   }
}

// The precision of a wide string limits its UTF-8 bytes, not its wide characters. é takes 2 and
// the euro sign 3, so a precision of 4 still yields just é.
TEST(StrFormat, WideStringPrecisionCutsWholeCharacters)
{
   char buf[64];
   struct Case {
      int prec;
      const char *expected;
   } const cases[] = {
       {0, ""},         {1, ""},         {2, "\xc3\xa9"},
       {3, "\xc3\xa9"}, {4, "\xc3\xa9"}, {5, "\xc3\xa9\xe2\x82\xac"},
   };
   for (const Case &c : cases) {
      EXPECT_GE(Str_Snprintf(buf, sizeof buf, "%.*ls", c.prec, L"\u00e9\u20ac"), 0);
      EXPECT_STREQ(buf, c.expected) << "precision " << c.prec;
   }
   // Surrogate values are encoded as they are, values above U+10FFFF become U+FFFD.
   const wchar_t odd[] = {0xD800, 0x110000, 0};
   // Three bytes for the surrogate and three for U+FFFD.
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%ls", odd), 6);
   EXPECT_STREQ(buf, "\xed\xa0\x80\xef\xbf\xbd");
}

TEST(StrFormat, StringPrecisionNeverSplitsACharacter)
{
   char buf[64];
   // "é€" is C3 A9 E2 82 AC.
   struct Case {
      int prec;
      const char *expected;
   } const cases[] = {
       {1, ""}, {2, "\xc3\xa9"}, {3, "\xc3\xa9"}, {4, "\xc3\xa9"}, {5, "\xc3\xa9\xe2\x82\xac"},
   };
   for (const Case &c : cases) {
      // The closing bracket shows that formatting goes on right after the shortened string.
      EXPECT_GE(Str_Snprintf(buf, sizeof buf, "[%.*s]", c.prec, "\xc3\xa9\xe2\x82\xac"), 0);
      EXPECT_EQ(std::string(buf), std::string("[") + c.expected + "]") << "precision " << c.prec;
   }
}

TEST(StrFormat, CountStoresBytesSoFar)
{
   char buf[64];
   // The starting values differ from the expected counts, so a store that does not happen is
   // noticed.
   int n = -1;
   signed char hh = -1;
   short h = -1;
   long l = -1;
   long long ll = -1;
   size_t z = 0;
   intmax_t j = -1;
   ptrdiff_t t = -1;
   // The counts are 2 after "ab", 4 after "cd" and 5 after "e"; the final "f" makes the return
   // value 6. Each pointer has its own width, so the store must match the length modifier.
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "ab%ncd%hhn%hne%ln%lln%zn%jn%tnf", &n, &hh, &h, &l, &ll,
                          &z, &j, &t),
             6);
   EXPECT_STREQ(buf, "abcdef");
   EXPECT_EQ(n, 2);
   EXPECT_EQ(hh, 4);
   EXPECT_EQ(h, 4);
   EXPECT_EQ(l, 5);
   EXPECT_EQ(ll, 5);
   EXPECT_EQ(z, 5u);
   EXPECT_EQ(j, 5);
   EXPECT_EQ(t, 5);
   // The count is of the whole output, also past a small buffer.
   char small[3];
   // The call reports truncation with -1 but still works through the whole format, or n would keep
   // its 2.
   EXPECT_EQ(Str_Snprintf(small, sizeof small, "abcdef%n", &n), -1);
   EXPECT_EQ(n, 6);
}

TEST(StrFormat, TruncationCutsOnCharacterBoundary)
{
   // The euro sign E2 82 AC and an x.
   const char *text = "\xe2\x82\xac"
                      "x";
   char buf[8];
   // Leaves no NUL in the buffer, so a terminator found later was written by the call.
   memset(buf, '#', sizeof buf);
   // Size 4 holds the three-byte euro sign and the terminator; the x is lost.
   EXPECT_EQ(Str_Snprintf(buf, 4, "%s", text), -1);
   EXPECT_STREQ(buf, "\xe2\x82\xac");
   // Two bytes of room would split the euro sign, so it is dropped whole and the result is empty.
   EXPECT_EQ(Str_Snprintf(buf, 3, "%s", text), -1);
   EXPECT_STREQ(buf, "");
   // An exact fit, four bytes and the terminator, is no truncation.
   EXPECT_EQ(Str_Snprintf(buf, 5, "%s", text), 4);
   EXPECT_STREQ(buf, text);
   // Plain ASCII keeps every byte that fits.
   EXPECT_EQ(Str_Snprintf(buf, 4, "%d", 123456), -1);
   EXPECT_STREQ(buf, "123");
}

int vsnprintfWrapper(char *buf, size_t size, const char *fmt, ...) VLK_PRINTF(3, 4);
// Turns variadic arguments into a va_list to reach Str_Vsnprintf. The length is kept in a variable
// so that va_end runs before the return.
int vsnprintfWrapper(char *buf, size_t size, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   int len = Str_Vsnprintf(buf, size, fmt, ap);
   va_end(ap);
   return len;
}

TEST(StrFormat, TinyBuffers)
{
   char buf[4] = {'#', '#', '#', '#'};
   // With size 0 not even a terminator may be written, so the call fails and buf keeps its "#".
   EXPECT_EQ(vsnprintfWrapper(buf, 0, "%s", "abc"), -1);
   EXPECT_EQ(buf[0], '#');
   const SnprintfFn uncheckedWrapper = vsnprintfWrapper;
   // Even empty output fails at size 0, because the terminator has no room; at size 1 it succeeds
   // with length 0.
   EXPECT_EQ(uncheckedWrapper(buf, 0, ""), -1);
   EXPECT_EQ(vsnprintfWrapper(buf, 1, "%s", "abc"), -1);
   EXPECT_STREQ(buf, "");
   EXPECT_EQ(buf[1], '#');
   EXPECT_EQ(uncheckedWrapper(buf, 1, ""), 0);
   EXPECT_EQ(vsnprintfWrapper(buf, 4, "abc"), 3);
   EXPECT_EQ(vsnprintfWrapper(buf, 3, "abc"), -1);
   EXPECT_STREQ(buf, "ab");
}

TEST(StrFormat, SprintfReturnsLength)
{
   char buf[8];
   // Seven characters and the terminator fill the buffer exactly.
   EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d-%s", 12, "abcd"), 7);
   EXPECT_STREQ(buf, "12-abcd");
}

TEST(StrFormat, CLocaleVariantIgnoresGroupingFlag)
{
   char buf[64];
   // 7 + 1 + 10 + 1 + 3 characters. 0.25 is an exact tie and rounds to the even "0.2".
   EXPECT_EQ(Str_Sprintf_C_Locale(buf, sizeof buf, "%'d %'.2f %.1f", 1234567, 1234567.891, 0.25),
             22);
   EXPECT_STREQ(buf, "1234567 1234567.89 0.2");
}

TEST(StrFormat, AsprintfLengthAndEmptyFormat)
{
   // A value no call here produces, so the 0 below must have been stored.
   size_t len = 99;
   // Empty output is still an allocated string that the caller frees, distinct from the null of a
   // failure.
   char *s = uncheckedStrAsprintf(&len, "");
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "");
   EXPECT_EQ(len, 0u);
   free(s);
   s = Str_Asprintf(nullptr, "%s=%d", "key", 7);
   EXPECT_STREQ(s, "key=7");
   free(s);
   // Output far beyond the first buffer grows it as often as needed.
   std::string big(100000, 'q');
   s = Str_SafeAsprintf(&len, "<%s>%0300d", big.c_str(), 1);
   // The two angle brackets and the 300 columns of the number come on top of big.
   EXPECT_EQ(len, big.size() + 302);
   EXPECT_EQ(std::string(s, len), "<" + big + ">" + std::string(299, '0') + "1");
   free(s);
}

TEST(StrFormat, AsprintfFailureLeavesLengthUntouched)
{
   size_t len = 99;
   // The output would exceed INT_MAX bytes.
   EXPECT_EQ(uncheckedStrAsprintf(&len, "x%*d", INT32_MAX, 1), nullptr);
   EXPECT_EQ(len, 99u);
   // "x" and a width of 2147483647 make 2147483648 bytes, one more than an int can count. errno
   // has to be read before later calls can change it.
   EXPECT_EQ(errno, EOVERFLOW);
   // Fixed and exponent output holds at least the precision's digits.
   EXPECT_EQ(Str_Asprintf(&len, "%.*f", INT32_MAX, 1.0), nullptr);
   // The precision alone fits an int, but the leading digit, the point and "e+00" add six more
   // bytes and pass the limit.
   EXPECT_EQ(Str_Asprintf(&len, "%.*e", INT32_MAX - 1, 1.0), nullptr);
   EXPECT_EQ(len, 99u);
   // An unconvertible wide character fails the whole call (the C locale has no é).
   EXPECT_EQ(Str_Asprintf(&len, "%lc", static_cast<wint_t>(0xe9)), nullptr);
   char buf[16];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "ab%lc", static_cast<wint_t>(0xe9)), -1);
   // Text formatted before the failing conversion stays in the buffer, terminated.
   EXPECT_STREQ(buf, "ab");
   // What a failed call leaves is still cut on a character boundary.
   EXPECT_EQ(Str_Snprintf(buf, 3, "\xe2\x82\xac%lc", static_cast<wint_t>(0xe9)), -1);
   EXPECT_STREQ(buf, "");
}

TEST(StrFormat, LargePrecisionOfHugeValue)
{
   // 309 integer digits and 40 after the point: more than a fixed 349-byte digit buffer holds.
   char buf[512];
   // 309 digits, the point and 40 decimals make 350 characters.
   int len = Str_Sprintf(buf, sizeof buf, "%.40f", 1e308);
   char glibc[512];
   EXPECT_EQ(len, snprintf(glibc, sizeof glibc, "%.40f", 1e308));
   EXPECT_STREQ(buf, glibc);
   // Digits past those the C library computes are zeros.
   EXPECT_GT(Str_Sprintf(buf, sizeof buf, "%.30f", 0.5), 0);
   EXPECT_STREQ(buf, "0.500000000000000000000000000000");
}

TEST(StrFormat, ThreadsFormatIndependently)
{
   // The engine keeps no state between calls: concurrent calls give what one call gives alone.
   constexpr int kThreads = 8;
   constexpr int kRounds = 500;
   std::vector<std::thread> threads;
   std::atomic<int> mismatches{0};
   for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop goes on changing it; mismatches is shared by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([t, &mismatches] {
         char expected[128];
         // glibc's text is the reference for both the fixed buffer and the allocated string. Its
         // format is sequential, while Str_Asprintf gets the same output from positions.
         snprintf(expected, sizeof expected, "%d|%-6s|%08.3f|%s|%#x", t, "abc", t * 1.25, "abc", t);
         for (int i = 0; i < kRounds; i++) {
            char buf[128];
            char *grown =
                Str_Asprintf(nullptr, "%1$d|%2$-6s|%3$08.3f|%2$s|%1$#x", t, "abc", t * 1.25);
            Str_Snprintf(buf, sizeof buf, "%d|%-6s|%08.3f|%s|%#x", t, "abc", t * 1.25, "abc", t);
            // grown is tested for null before strcmp reads it.
            if (strcmp(buf, expected) != 0 || grown == nullptr || strcmp(grown, expected) != 0) {
               mismatches++;
            }
            free(grown);
         }
      });
   }
   // Joining comes before the count is read, and a thread still joinable when the vector is
   // destroyed would end the program.
   for (std::thread &th : threads) {
      th.join();
   }
   EXPECT_EQ(mismatches.load(), 0);
}

TEST(StrFormatDeathTest, SprintfBufferTooSmall)
{
   char buf[8];
   // Eight characters need nine bytes with the terminator. EXPECT_DEATH runs the statement in a
   // child process, so the panic does not end the test run.
   EXPECT_DEATH(Str_Sprintf(buf, sizeof buf, "%s", "12345678"),
                "PANIC: lib/string/strFormat\\.cpp:[0-9]+ Buffer too small\n");
   EXPECT_DEATH(Str_Sprintf(buf, 0, "%s", "x"), "Buffer too small");
   // "123456.5" is also eight characters, so the C-locale variant overflows by just the
   // terminator.
   EXPECT_DEATH(Str_Sprintf_C_Locale(buf, sizeof buf, "%.1f", 123456.5), "Buffer too small");
}

TEST(StrFormatDeathTest, SafeAsprintfFailureIsVerify)
{
   using SafeAsprintfFn = char *(*)(size_t *, const char *, ...);
   const SafeAsprintfFn unchecked = Str_SafeAsprintf;
   // The same overlong format that makes Str_Asprintf return null ends the process here, so
   // callers get no null to check for.
   EXPECT_DEATH(unchecked(nullptr, "x%*d", INT32_MAX, 1),
                "PANIC: VERIFY lib/string/strFormat\\.cpp:[0-9]+\n");
}

} // namespace
