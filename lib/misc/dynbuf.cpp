// Growable byte buffer on the system allocator.

#include "dynbuf.h"

#include "panic.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMinAllocBytes = 128;
constexpr size_t kLinearGrowthBytes = 256 * 1024;

[[noreturn]] void allocFailure(const char *file, unsigned int lineno)
{
   Panic("Unrecoverable memory allocation failure at %s:%u\n", file, lineno);
}

} // namespace

void DynBuf_Init(DynBuf *b)
{
   b->data = nullptr;
   b->size = 0;
   b->allocated = 0;
}

void DynBuf_InitWithMemory(DynBuf *b, size_t allocated, void *data)
{
   b->data = static_cast<char *>(data);
   b->size = 0;
   b->allocated = allocated;
}

void DynBuf_InitWithString(DynBuf *b, char *str)
{
   if (str == nullptr) {
      DynBuf_Init(b);
      return;
   }
   size_t len = strlen(str);
   b->data = str;
   b->size = len;
   b->allocated = len + 1;
}

void DynBuf_Destroy(DynBuf *b)
{
   free(b->data);
   DynBuf_Init(b);
}

void DynBuf_Attach(DynBuf *b, size_t size, void *data)
{
   free(b->data);
   b->data = static_cast<char *>(data);
   b->size = size;
   b->allocated = size;
}

void *DynBuf_Detach(DynBuf *b)
{
   void *data = b->data;
   b->data = nullptr;
   b->allocated = 0;
   return data;
}

bool DynBuf_Enlarge(DynBuf *b, size_t minSize)
{
   const size_t a = b->allocated;
   size_t newSize;
   if (a == 0) {
      newSize = minSize < kMinAllocBytes ? kMinAllocBytes : minSize;
   } else {
      size_t candidate = a < kLinearGrowthBytes ? 2 * a : a + kLinearGrowthBytes;
      newSize = candidate > minSize ? candidate : minSize;
      if (newSize < a) {
         return false;
      }
   }
   void *p = realloc(b->data, newSize);
   if (p == nullptr) {
      return false;
   }
   b->data = static_cast<char *>(p);
   b->allocated = newSize;
   return true;
}

bool DynBuf_Insert(DynBuf *b, size_t offset, const void *data, size_t len)
{
   if (len == 0) {
      return true;
   }
   const size_t newSize = b->size + len;
   if (newSize < b->size) {
      return false;
   }
   if (b->allocated < newSize && !DynBuf_Enlarge(b, newSize)) {
      return false;
   }
   memmove(b->data + offset + len, b->data + offset, b->size - offset);
   memcpy(b->data + offset, data, len);
   b->size = newSize;
   return true;
}

bool DynBuf_Append(DynBuf *b, const void *data, size_t len)
{
   return DynBuf_Insert(b, b->size, data, len);
}

bool DynBuf_Trim(DynBuf *b)
{
   // realloc to 0 bytes is not portable; an empty buffer gives its memory back outright.
   if (b->size == 0) {
      free(b->data);
      b->data = nullptr;
      b->allocated = 0;
      return true;
   }
   void *p = realloc(b->data, b->size);
   if (p == nullptr) {
      return false;
   }
   b->data = static_cast<char *>(p);
   b->allocated = b->size;
   return true;
}

bool DynBuf_Copy(const DynBuf *src, DynBuf *dest)
{
   dest->size = src->size;
   dest->allocated = src->allocated;
   if (src->allocated == 0) {
      dest->data = nullptr;
      return true;
   }
   dest->data = static_cast<char *>(malloc(src->allocated));
   if (dest->data == nullptr) {
      DynBuf_Init(dest);
      return false;
   }
   if (src->size != 0) {
      memcpy(dest->data, src->data, src->size);
   }
   return true;
}

void DynBuf_SafeInternalEnlarge(DynBuf *b, size_t minSize, const char *file, unsigned int lineno)
{
   if (!DynBuf_Enlarge(b, minSize)) {
      allocFailure(file, lineno);
   }
}

void DynBuf_SafeInternalInsert(DynBuf *b, size_t offset, const void *data, size_t len,
                               const char *file, unsigned int lineno)
{
   if (!DynBuf_Insert(b, offset, data, len)) {
      allocFailure(file, lineno);
   }
}

void DynBuf_SafeInternalAppend(DynBuf *b, const void *data, size_t len, const char *file,
                               unsigned int lineno)
{
   if (!DynBuf_Append(b, data, len)) {
      allocFailure(file, lineno);
   }
}
