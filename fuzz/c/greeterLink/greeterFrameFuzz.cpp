// The greeter link's frames from any bytes read through a memory BIO: sockReadMsgFrom never
// reports more than it read, and each body unpacks as either layout (or fails) without reading
// past it or keeping a string after a failure.

#include "sockLink.h"

#include <openssl/bio.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

int readBio(void *source, uint8_t *buf, int n)
{
   const int got = BIO_read(static_cast<BIO *>(source), buf, n);
   return got > 0 ? got : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   BIO *bio = BIO_new_mem_buf(data, static_cast<int>(size));
   std::vector<uint8_t> buf(SOCK_MAX_FRAME);
   for (int frames = 0; frames < 64; frames++) {
      const int body = sockReadMsgFrom(readBio, bio, buf.data());
      if (body < 0) {
         break;
      }
      if (static_cast<size_t>(body) + 2 > size) {
         abort();
      }
      // Copied to a buffer of exactly the body, so that an over-read is seen.
      std::vector<uint8_t> exact(buf.begin(), buf.begin() + body);
      uint8_t type;
      uint16_t n1 = 0;
      uint16_t n2 = 0;
      char *s1 = nullptr;
      char *s2 = nullptr;
      uint32_t uid;
      uint32_t gid;
      const int used = sockUnpack(exact.data(), exact.size(), "!BLSLSDD", &type, &n1, &s1, &n2,
                                  &s2, &uid, &gid);
      if (used < 0 ? (s1 != nullptr || s2 != nullptr) : used > body) {
         abort();
      }
      free(s1);
      free(s2);
      s1 = nullptr;
      if (sockUnpack(exact.data(), exact.size(), "!BLS", &type, &n1, &s1) >= 0) {
         free(s1);
      }
   }
   BIO_free(bio);
   return 0;
}
