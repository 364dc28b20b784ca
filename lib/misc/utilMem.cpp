// Allocation that never returns null for a non-zero request, memory copies and constant-time
// comparisons.

#include "util.h"

#include "panic.h"

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void allocFailed(int bugNumber, const char *file, int lineno)
{
   if (file == nullptr) {
      Panic("Unrecoverable memory allocation failure\n");
   }
   if (bugNumber == -1) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", file, lineno);
   }
   Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file, lineno,
         bugNumber);
}

void *safeMalloc(size_t size, int bugNumber, const char *file, int lineno)
{
   void *p = malloc(size);
   if (p == nullptr && size != 0) {
      allocFailed(bugNumber, file, lineno);
   }
   return p;
}

void *safeRealloc(void *ptr, size_t size, int bugNumber, const char *file, int lineno)
{
   void *p = realloc(ptr, size);
   if (p == nullptr && size != 0) {
      allocFailed(bugNumber, file, lineno);
   }
   return p;
}

void *safeCalloc(size_t nmemb, size_t size, int bugNumber, const char *file, int lineno)
{
   void *p = calloc(nmemb, size);
   if (p == nullptr && nmemb != 0 && size != 0) {
      allocFailed(bugNumber, file, lineno);
   }
   return p;
}

char *safeStrdup(const char *s, int bugNumber, const char *file, int lineno)
{
   if (s == nullptr) {
      return nullptr;
   }
   char *p = strdup(s);
   if (p == nullptr) {
      allocFailed(bugNumber, file, lineno);
   }
   return p;
}

char *safeStrndup(const char *s, size_t len, int bugNumber, const char *file, int lineno)
{
   if (s == nullptr) {
      return nullptr;
   }
   const void *nul = memchr(s, '\0', len);
   size_t copyLen;
   if (nul != nullptr) {
      copyLen = static_cast<size_t>(static_cast<const char *>(nul) - s);
   } else if (len == SIZE_MAX) {
      allocFailed(bugNumber, file, lineno); // no room left for the terminator
   } else {
      copyLen = len;
   }
   char *p = static_cast<char *>(malloc(copyLen + 1));
   if (p == nullptr) {
      allocFailed(bugNumber, file, lineno);
   }
   memcpy(p, s, copyLen);
   p[copyLen] = '\0';
   return p;
}

} // namespace

extern "C" {

void *UtilSafeMalloc0(size_t size) { return safeMalloc(size, -1, nullptr, 0); }
void *UtilSafeMalloc1(size_t size, int bugNumber, const char *file, int lineno)
{
   return safeMalloc(size, bugNumber, file, lineno);
}

void *UtilSafeRealloc0(void *ptr, size_t size) { return safeRealloc(ptr, size, -1, nullptr, 0); }
void *UtilSafeRealloc1(void *ptr, size_t size, int bugNumber, const char *file, int lineno)
{
   return safeRealloc(ptr, size, bugNumber, file, lineno);
}

void *UtilSafeCalloc0(size_t nmemb, size_t size) { return safeCalloc(nmemb, size, -1, nullptr, 0); }
void *UtilSafeCalloc1(size_t nmemb, size_t size, int bugNumber, const char *file, int lineno)
{
   return safeCalloc(nmemb, size, bugNumber, file, lineno);
}

char *UtilSafeStrdup0(const char *s) { return safeStrdup(s, -1, nullptr, 0); }
char *UtilSafeStrdup1(const char *s, int bugNumber, const char *file, int lineno)
{
   return safeStrdup(s, bugNumber, file, lineno);
}

char *UtilSafeStrndup0(const char *s, size_t len) { return safeStrndup(s, len, -1, nullptr, 0); }
char *UtilSafeStrndup1(const char *s, size_t len, int bugNumber, const char *file, int lineno)
{
   return safeStrndup(s, len, bugNumber, file, lineno);
}

// The exported function behind the header's inline form (parenthesised past its macro).
void *(Util_Memcpy)(void *dst, const void *src, size_t len)
{
   return UtilMemcpyInline(dst, src, len);
}

void *Util_Memdup(const void *src, size_t size)
{
   if (size == 0) {
      return nullptr;
   }
   void *p = malloc(size);
   return p == nullptr ? nullptr : Util_Memcpy(p, src, size);
}

void Util_Memfree(void *ptr) { free(ptr); }

bool UtilConstTimeMemDiff(const void *a, const void *b, size_t len, size_t *count)
{
   const auto *pa = static_cast<const volatile unsigned char *>(a);
   const auto *pb = static_cast<const volatile unsigned char *>(b);
   size_t diffs = 0;
   for (size_t i = 0; i < len; i++) {
      diffs += static_cast<size_t>(pa[i] != pb[i]);
   }
   if (count != nullptr) {
      *count = diffs;
   }
   return diffs != 0;
}

bool Util_ConstTimeMemDiff(const void *a, const void *b, size_t len)
{
   return UtilConstTimeMemDiff(a, b, len, nullptr);
}

bool UtilConstTimeStrDiff(const char *s1, const char *s2, size_t *count)
{
   const volatile char *p1 = s1;
   const volatile char *p2 = s2;
   size_t diffs = 0;
   for (;;) {
      const char c1 = *p1;
      const char c2 = *p2;
      diffs += static_cast<size_t>(c1 != c2);
      // Past its end the second string keeps offering its NUL.
      p2 += static_cast<size_t>(c2 != '\0');
      if (c1 == '\0') {
         break;
      }
      p1++;
   }
   if (count != nullptr) {
      *count = diffs;
   }
   return diffs != 0;
}

bool Util_ConstTimeStrDiff(const char *s1, const char *s2)
{
   return UtilConstTimeStrDiff(s1, s2, nullptr);
}

} // extern "C"
