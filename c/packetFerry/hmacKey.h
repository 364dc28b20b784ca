// Raw HMAC key bytes kept out of core files: each key that holds bytes lives on its own
// anonymous page marked MADV_DONTDUMP and is wiped before the page is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class HmacKey {
 public:
   static constexpr size_t kMaxBytes = 128;

   HmacKey() = default;
   HmacKey(const HmacKey &other);
   HmacKey &operator=(const HmacKey &other);
   HmacKey(HmacKey &&) noexcept = default;
   HmacKey &operator=(HmacKey &&) noexcept = default;
   ~HmacKey() = default;

   // Byte count, 0..kMaxBytes; 0 means no key.
   uint64_t size() const { return storage ? storage->count : 0; }
   // The key bytes, or null when there is no key.
   const uint8_t *data() const { return storage ? storage->bytes : nullptr; }
   // Replaces the key with n bytes (n <= kMaxBytes; 0 clears it). Throws std::bad_alloc when
   // no page can be mapped.
   void assign(const uint8_t *bytes, size_t n);
   bool operator==(const HmacKey &other) const;

 private:
   struct Storage {
      uint64_t count;
      uint8_t bytes[kMaxBytes];
   };
   struct Unmap {
      void operator()(Storage *s) const;
   };
   std::unique_ptr<Storage, Unmap> storage;
};
