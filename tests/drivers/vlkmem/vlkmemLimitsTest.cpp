// Framebuffer layout and "MaxX"/"MaxY" parsing of the vlkmem driver.
#include "vlkmemLimits.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

struct LayoutCase {
   int width;
   int height;
   int bitsPerPixel;
   bool accepted;
   size_t pitch;
   size_t total;
};

TEST(VlkmemFramebufferLayout, SizesPitchesAndRefusals)
{
   const LayoutCase cases[] = {
       {1920, 1080, 32, true, 7680, 7680u * 1080},
       {1, 1, 32, true, 4, 4},
       {1001, 777, 32, true, 4004, 4004u * 777},
       // 24-bit rows are padded to 32 bits.
       {1001, 3, 24, true, 3004, 3004u * 3},
       {3, 2, 8, true, 4, 8},
       {16384, 16384, 32, true, 65536, size_t{1} << 30},
       // One row past the byte bound.
       {16384, 16385, 32, false, 0, 0},
       {32767, 32767, 32, false, 0, 0},
       {32768, 1, 32, false, 0, 0},
       {0, 768, 32, false, 0, 0},
       {1024, 0, 32, false, 0, 0},
       {-1, 768, 32, false, 0, 0},
       {1024, -768, 32, false, 0, 0},
       {1024, 768, 0, false, 0, 0},
       {1024, 768, 15, false, 0, 0},
       {1024, 768, 64, false, 0, 0},
   };
   for (const LayoutCase &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.bitsPerPixel);
      size_t pitch = 99;
      size_t total = 99;
      ASSERT_EQ(VlkmemFramebufferLayout(c.width, c.height, c.bitsPerPixel, &pitch, &total),
                c.accepted);
      if (c.accepted) {
         EXPECT_EQ(pitch, c.pitch);
         EXPECT_EQ(total, c.total);
      } else {
         EXPECT_EQ(pitch, 99u);
         EXPECT_EQ(total, 99u);
      }
   }
}

TEST(VlkmemParseDimension, AcceptsOnlyWholeNumbersInRange)
{
   const struct {
      const char *text;
      bool accepted;
      int value;
   } cases[] = {
       {"3840", true, 3840},
       {"256", true, 256},
       {"32767", true, 32767},
       {" 2160 ", true, 2160},
       {"0016384", true, 16384},
       {"255", false, 0},
       {"32768", false, 0},
       {"0", false, 0},
       {"-5", false, 0},
       {"+3840", false, 0},
       {"abc", false, 0},
       {"3840x", false, 0},
       {"38 40", false, 0},
       {"0x1000", false, 0},
       {"", false, 0},
       {"   ", false, 0},
       // Would wrap to 1000 in a 32-bit int.
       {"4294968296", false, 0},
       {"99999999999999999999999", false, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      int value = -7;
      ASSERT_EQ(VlkmemParseDimension(c.text, &value), c.accepted);
      EXPECT_EQ(value, c.accepted ? c.value : -7);
   }
   int value = -7;
   EXPECT_FALSE(VlkmemParseDimension(nullptr, &value));
   EXPECT_EQ(value, -7);
}

} // namespace
