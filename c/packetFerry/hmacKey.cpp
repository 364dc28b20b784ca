/*
 * Each key that holds bytes owns a private anonymous page through a unique_ptr whose deleter wipes
 * and unmaps it. Copies go through assign and so get a page of their own, while a move only hands
 * the pointer over.
 */
#include "hmacKey.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

void *mapKeyPage()
{
   void *page = mmap(nullptr, sizeof(uint64_t) + HmacKey::kMaxBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (page == MAP_FAILED) {
      throw std::bad_alloc();
   }
   // A core file must not carry the key; the page is still usable when the advice is refused.
   (void)madvise(page, sizeof(uint64_t) + HmacKey::kMaxBytes, MADV_DONTDUMP);
   return page;
}

} // namespace

void HmacKey::Unmap::operator()(Storage *s) const
{
   OPENSSL_cleanse(s, sizeof *s);
   munmap(s, sizeof *s);
}

HmacKey::HmacKey(const HmacKey &other)
{
   assign(other.data(), other.size());
}

HmacKey &HmacKey::operator=(const HmacKey &other)
{
   if (this != &other) {
      assign(other.data(), other.size());
   }
   return *this;
}

void HmacKey::assign(const uint8_t *bytes, size_t n)
{
   if (n == 0 || n > kMaxBytes) {
      storage.reset();
      return;
   }
   // A page already held is reused, so replacing a key maps nothing new.
   if (!storage) {
      storage.reset(new (mapKeyPage()) Storage{});
   }
   // memmove, because bytes may point into this same page.
   memmove(storage->bytes, bytes, n);
   // Wipes the tail of a longer earlier key: going from 32 to 20 bytes clears bytes 20 to 127.
   if (n < kMaxBytes) {
      OPENSSL_cleanse(storage->bytes + n, kMaxBytes - n);
   }
   storage->count = n;
}

bool HmacKey::operator==(const HmacKey &other) const
{
   return size() == other.size() && (size() == 0 || memcmp(data(), other.data(), size()) == 0);
}
