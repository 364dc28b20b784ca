// Page content classes. Words are loaded with memcpy so any page alignment is accepted.

#include "pageUtil.h"

#include "vlkAssert.h"

#include <cstring>

namespace {

constexpr size_t kQwords = PAGE_UTIL_PAGE_SIZE / 8;
constexpr size_t kBlockQwords = 32; // 256 bytes tested per early exit

uint64_t qword(const void *page, size_t index)
{
   uint64_t v;
   memcpy(&v, static_cast<const uint8_t *>(page) + index * 8, sizeof v);
   return v;
}

uint32_t dword(const void *page, size_t byteOffset)
{
   uint32_t v;
   memcpy(&v, static_cast<const uint8_t *>(page) + byteOffset, sizeof v);
   return v;
}

// True when the 64-bit words [from, to) are all zero.
bool zeroRange(const void *page, size_t from, size_t to)
{
   for (size_t i = from; i < to;) {
      uint64_t acc = 0;
      const size_t end = i + kBlockQwords < to ? i + kBlockQwords : to;
      for (; i < end; i++) {
         acc |= qword(page, i);
      }
      if (acc != 0) {
         return false;
      }
   }
   return true;
}

} // namespace

// A page whose first word is zero and that equals itself shifted by one word is all zero; the
// library's memcmp then scans one buffer at full speed.
bool PageUtil_IsZeroPage(const void *page)
{
   const auto *bytes = static_cast<const uint8_t *>(page);
   return qword(page, 0) == 0 && memcmp(bytes, bytes + 8, PAGE_UTIL_PAGE_SIZE - 8) == 0;
}

PageUtilClass PageUtil_GetPageClass(const void *page)
{
   if (PageUtil_IsZeroPage(page)) {
      return PAGE_CLASS_ZERO;
   }
   const uint64_t w0 = qword(page, 0);
   const uint64_t w1 = qword(page, 1);
   if (w0 == 0 && w1 == 0) {
      if (dword(page, 20) != 0 || qword(page, 3) != 0) {
         return PAGE_CLASS_OTHER;
      }
      const bool word16 = dword(page, 16) != 0;
      const bool qword32 = qword(page, 4) != 0;
      if (word16 && qword32) {
         return PAGE_CLASS_OTHER;
      }
      if (word16 || qword32) {
         if (!zeroRange(page, 5, kQwords)) {
            return PAGE_CLASS_OTHER;
         }
         return word16 ? PAGE_CLASS_WORD16 : PAGE_CLASS_QWORD32;
      }
      // Nothing below index 5 is set, so the page holds something from there on.
      return zeroRange(page, 5, kQwords - 1) ? PAGE_CLASS_LAST_QWORD : PAGE_CLASS_OTHER;
   }
   // Every word equals the one two places before it: the page equals itself shifted by 16.
   const auto *bytes = static_cast<const uint8_t *>(page);
   if (memcmp(bytes, bytes + 16, PAGE_UTIL_PAGE_SIZE - 16) != 0) {
      return PAGE_CLASS_OTHER;
   }
   if (w0 == w1) {
      return static_cast<uint32_t>(w0) == static_cast<uint32_t>(w0 >> 32) ? PAGE_CLASS_REPEAT32
                                                                          : PAGE_CLASS_REPEAT64;
   }
   return w1 == 0 ? PAGE_CLASS_EVEN_QWORDS : PAGE_CLASS_OTHER;
}

uint64_t PageUtil_GetCanonicalData(const void *page, PageUtilClass pageClass)
{
   switch (pageClass) {
   case PAGE_CLASS_ZERO:
   case PAGE_CLASS_OTHER:
      return 0;
   case PAGE_CLASS_WORD16:
      return qword(page, 2);
   case PAGE_CLASS_QWORD32:
      return qword(page, 4);
   case PAGE_CLASS_LAST_QWORD:
      return qword(page, kQwords - 1);
   case PAGE_CLASS_REPEAT32:
      return dword(page, 0);
   case PAGE_CLASS_REPEAT64:
   case PAGE_CLASS_EVEN_QWORDS:
      return qword(page, 0);
   }
   NOT_IMPLEMENTED();
}

bool PageUtil_ArePagesEqual(const void *a, const void *b)
{
   return memcmp(a, b, PAGE_UTIL_PAGE_SIZE) == 0;
}
