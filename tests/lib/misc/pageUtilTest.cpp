// Page classes and canonical values.

#include "pageUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks how a 4096-byte page is sorted into a class and which value then stands for it. The table
// test zeroes a page, lets a case fill it, classifies it, and passes the resulting class back in
// to fetch the canonical value. The other tests probe single changed bytes, an unaligned page and
// a class value out of range.
struct Page {
   alignas(64) uint8_t bytes[PAGE_UTIL_PAGE_SIZE];

   Page() { memset(bytes, 0, sizeof bytes); }
   // memcpy stores the value in host byte order at an offset of any alignment; byte + 8 must not
   // pass the page end, so 4088 is the last usable offset.
   void put64(size_t byte, uint64_t v) { memcpy(bytes + byte, &v, 8); }
   void put32(size_t byte, uint32_t v) { memcpy(bytes + byte, &v, 4); }
};

struct ClassCase {
   const char *what;
   void (*fill)(Page &);
   PageUtilClass cls;
   // 0 for the zero class and for PAGE_CLASS_OTHER alike, so this value alone does not tell the
   // two apart.
   uint64_t canonical;
};

const ClassCase kCases[] = {
    {"zero", [](Page &) {}, PAGE_CLASS_ZERO, 0},
    {"word at 16", [](Page &p) { p.put32(16, 0xDEADBEEF); }, PAGE_CLASS_WORD16, 0xDEADBEEF},
    {"qword at 32", [](Page &p) { p.put64(32, 0x1122334455667788); }, PAGE_CLASS_QWORD32,
     0x1122334455667788},
    {"last byte", [](Page &p) { p.bytes[4095] = 1; }, PAGE_CLASS_LAST_QWORD, uint64_t{1} << 56},
    {"filled AB", [](Page &p) { memset(p.bytes, 0xAB, sizeof p.bytes); }, PAGE_CLASS_REPEAT32,
     0xABABABAB},
    {"repeat64",
     [](Page &p) {
        for (size_t i = 0; i < 4096; i += 8) {
           // The two halves, 1 and 2, differ, so the page repeats by 8 bytes but not by 4.
           p.put64(i, 0x0000000100000002);
        }
     },
     PAGE_CLASS_REPEAT64, 0x0000000100000002},
    {"even qwords",
     [](Page &p) {
        for (size_t i = 0; i < 4096; i += 16) {
           p.put64(i, 77);
        }
     },
     PAGE_CLASS_EVEN_QWORDS, 77},
    {"alternating non-zero",
     [](Page &p) {
        for (size_t i = 0; i < 4096; i += 16) {
           p.put64(i, 1);
           // A non-zero qword at offset 8 rules out the even-qword class, and 1 next to 2 rules
           // out a repeat.
           p.put64(i + 8, 2);
        }
     },
     PAGE_CLASS_OTHER, 0},
    {"word at 20", [](Page &p) { p.put32(20, 1); }, PAGE_CLASS_OTHER, 0},
    {"qword at 24", [](Page &p) { p.put64(24, 1); }, PAGE_CLASS_OTHER, 0},
    {"16 and 32",
     [](Page &p) {
        p.put32(16, 1);
        p.put64(32, 1);
     },
     PAGE_CLASS_OTHER, 0},
    {"16 and last",
     [](Page &p) {
        p.put32(16, 1);
        p.put64(4088, 1);
     },
     PAGE_CLASS_OTHER, 0},
    {"middle qword", [](Page &p) { p.put64(2048, 1); }, PAGE_CLASS_OTHER, 0},
    {"middle and last",
     [](Page &p) {
        p.put64(2048, 1);
        p.put64(4088, 1);
     },
     PAGE_CLASS_OTHER, 0},
    {"repeat broken at end",
     [](Page &p) {
        memset(p.bytes, 0xAB, sizeof p.bytes);
        // Only the last byte differs, which a comparison that stops early would miss.
        p.bytes[4095] = 0;
     },
     PAGE_CLASS_OTHER, 0},
    {"first byte", [](Page &p) { p.bytes[0] = 1; }, PAGE_CLASS_OTHER, 0},
};

TEST(PageUtilTest, ClassTable)
{
   for (const ClassCase &c : kCases) {
      Page p;
      c.fill(p);
      const PageUtilClass cls = PageUtil_GetPageClass(p.bytes);
      EXPECT_EQ(c.cls, cls) << c.what;
      EXPECT_EQ(c.canonical, PageUtil_GetCanonicalData(p.bytes, cls)) << c.what;
      EXPECT_EQ(c.cls == PAGE_CLASS_ZERO, PageUtil_IsZeroPage(p.bytes)) << c.what;
   }
}

TEST(PageUtilTest, ZeroAndEqualSeeEveryByte)
{
   Page a;
   Page b;
   // 511 is 8 * 64 - 1, so the offset within a qword drops by one per step: 0, 511 and 1022 hit
   // bytes 0, 7 and 6, and the last offset is 4088.
   for (size_t i = 0; i < PAGE_UTIL_PAGE_SIZE; i += 511) {
      a.bytes[i] = 1;
      EXPECT_FALSE(PageUtil_IsZeroPage(a.bytes)) << i;
      EXPECT_FALSE(PageUtil_ArePagesEqual(a.bytes, b.bytes)) << i;
      b.bytes[i] = 1;
      EXPECT_TRUE(PageUtil_ArePagesEqual(a.bytes, b.bytes)) << i;
      a.bytes[i] = b.bytes[i] = 0;
   }
   // An unaligned page is accepted.
   static uint8_t raw[PAGE_UTIL_PAGE_SIZE + 1];
   EXPECT_TRUE(PageUtil_IsZeroPage(raw + 1));
}

TEST(PageUtilDeathTest, ClassAboveSeven)
{
   Page p;
   EXPECT_DEATH(PageUtil_GetCanonicalData(p.bytes, static_cast<PageUtilClass>(8)),
                "NOT_IMPLEMENTED lib/misc/pageUtil.cpp");
}

} // namespace
