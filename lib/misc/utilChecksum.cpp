// XOR checksums, the string hash and the table-driven CRC-32.

#include "util.h"

#include <atomic>
#include <cstring>
#include <sys/uio.h>

namespace {

uint32_t rotl32(uint32_t v, unsigned bits)
{
   bits &= 31;
   return bits == 0 ? v : (v << bits) | (v >> (32 - bits));
}

uint32_t crcTable[256];
std::atomic<bool> crcTableBuilt{false};

void buildCrcTable()
{
   for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) {
         c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      crcTable[i] = c;
   }
   // Concurrent builders write identical values; the flag follows the table.
   crcTableBuilt.store(true, std::memory_order_release);
}

} // namespace

extern "C" {

uint32_t Util_Checksum32(const uint32_t *buf, int len)
{
   uint32_t sum = 0;
   if (len <= 0) {
      return 0;
   }
   const auto *bytes = reinterpret_cast<const unsigned char *>(buf);
   for (int i = 0; i + 4 <= len; i += 4) {
      uint32_t w;
      memcpy(&w, bytes + i, sizeof w);
      sum ^= w;
   }
   return sum;
}

uint32_t Util_Checksum(const uint8_t *buf, int len)
{
   if (len <= 0) {
      return 0;
   }
   const int whole = len & ~3;
   uint32_t sum = Util_Checksum32(reinterpret_cast<const uint32_t *>(buf), whole);
   unsigned shift = 0;
   for (int i = whole; i < len; i++, shift += 8) {
      sum ^= static_cast<uint32_t>(buf[i]) << shift;
   }
   return sum;
}

uint32_t Util_Checksumv(const struct iovec *iov, int numEntries)
{
   uint32_t sum = 0;
   uint64_t total = 0;
   for (int i = 0; i < numEntries; i++) {
      const uint32_t part =
         Util_Checksum(static_cast<const uint8_t *>(iov[i].iov_base), static_cast<int>(iov[i].iov_len));
      sum ^= rotl32(part, static_cast<unsigned>(8 * (total % 4)));
      total += iov[i].iov_len;
   }
   return sum;
}

uint32_t Util_HashString(const char *str)
{
   uint32_t hash = 5381;
   for (const char *p = str; *p != '\0'; p++) {
      hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
   }
   return hash;
}

uint32_t CRC_Compute(const uint8_t *buf, int len)
{
   if (len <= 0) {
      return 0;
   }
   if (!crcTableBuilt.load(std::memory_order_acquire)) {
      buildCrcTable();
   }
   uint32_t crc = 0xFFFFFFFFu;
   for (int i = 0; i < len; i++) {
      crc = crcTable[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
   }
   return crc ^ 0xFFFFFFFFu;
}

} // extern "C"
