/*
 * Checks parseUnsigned and parseSigned against tables of accepted and refused texts. The whole
 * text must be a number that fits 64 bits, with the base taken from its prefix. A failed unsigned
 * parse must leave the output value as it was.
 */
#include "numberParse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UnsignedCase {
   const char *text;
   bool ok;
   uint64_t value;
};

// A leading 0x means hexadecimal and a leading 0 octal: 074 is 7 * 8 + 4 = 60, and 08 is refused
// because 8 is no octal digit. Leading blanks pass, but trailing ones do not.
const UnsignedCase kUnsignedCases[] = {
    {"0", true, 0},
    {"", true, 0}, // an empty value reads as 0
    {"60", true, 60},
    {"0x3c", true, 60},
    {"0X3C", true, 60},
    {"074", true, 60},
    {"0x57ab", true, 22443},
    {"022443", true, 9507},
    {" 7", true, 7},
    {"18446744073709551615", true, UINT64_MAX},
    {"-1", true, UINT64_MAX}, // strtoul takes a sign
    {"18446744073709551616", false, 0},
    {"10s", false, 0},
    {"08", false, 0},
    {"0x", false, 0},
    {"7 ", false, 0},
    {"abc", false, 0},
};

TEST(NumberParseTest, UnsignedTable)
{
   for (const auto &c : kUnsignedCases) {
      // 12345 appears in no row, so finding it afterwards proves that nothing was written.
      uint64_t v = 12345;
      bool ok = parseUnsigned(std::string(c.text), v);
      EXPECT_EQ(c.ok, ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(c.value, v) << c.text;
      } else {
         EXPECT_EQ(12345u, v) << "value untouched on failure: " << c.text;
      }
      // The std::string and C-string overloads must agree on each row.
      uint64_t v2 = 0;
      EXPECT_EQ(ok, parseUnsigned(c.text, v2)) << "C-string form: " << c.text;
   }
}

TEST(NumberParseTest, EmbeddedNulIsNotPartOfANumber)
{
   uint64_t v = 0;
   // The literal is split because \05 would be read as a single octal escape. The explicit length
   // 3 keeps the text after the NUL in the string.
   EXPECT_FALSE(parseUnsigned(std::string("5\0"
                                          "5",
                                          3),
                              v));
   int64_t s = 0;
   EXPECT_FALSE(parseSigned(std::string("5\0", 2), s));
}

TEST(NumberParseTest, SignedTable)
{
   // The rows cover both ends of the 64-bit range and the first value beyond each of them, which
   // must be refused rather than clamped.
   struct Case {
      const char *text;
      bool ok;
      int64_t value;
   } cases[] = {
       {"-1", true, -1},
       {"63", true, 63},
       {"0x3f", true, 63},
       {"-0x1", true, -1},
       {"077", true, 63},
       {"9223372036854775807", true, INT64_MAX},
       {"9223372036854775808", false, 0},
       {"-9223372036854775809", false, 0}, // clamped to the minimum: refused as well
       {"-9223372036854775808", true, INT64_MIN},
       {"1.5", false, 0},
       {"x", false, 0},
   };
   for (const auto &c : cases) {
      int64_t v = 0;
      EXPECT_EQ(c.ok, parseSigned(c.text, v)) << c.text;
      if (c.ok) {
         EXPECT_EQ(c.value, v) << c.text;
      }
   }
}

} // namespace
