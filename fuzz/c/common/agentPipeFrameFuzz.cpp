// PipeConnection::recvMsg over bytes served through a PosixApiHelper replacement, in reads of a
// size the first input byte picks. Every frame either arrives as text of at most 8192 bytes
// without a NUL (empty when the text begins with one), or ends the stream with a PipeException;
// nothing is read past the input.

#include "PipeConnection.h"
#include "PosixApiHelper.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

class InputApi : public PosixApiHelper {
 public:
   InputApi(const uint8_t *data, size_t size, size_t chunk)
       : data_(data), size_(size), chunk_(chunk)
   {
   }
   ssize_t read(int, void *buffer, size_t length) override
   {
      const size_t n = std::min({length, chunk_, size_ - pos_});
      memcpy(buffer, data_ + pos_, n);
      pos_ += n;
      errno = 0;
      return ssize_t(n);
   }

 private:
   const uint8_t *data_;
   size_t size_;
   size_t chunk_;
   size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   InputApi api(data + 1, size - 1, size_t(data[0] % 64) + 1);
   PosixApiHelper *previous = PosixApiHelper::SetInstance(&api);
   {
      // A real descriptor that the connection owns and closes; reads never reach it.
      PipeConnection conn(open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
      for (;;) {
         try {
            const std::string text = conn.recvMsg();
            if (text.size() > size_t(PipeConnection::kMaxMessageBytes) ||
                text.find('\0') != std::string::npos) {
               abort();
            }
         } catch (const PipeException &) {
            break;
         }
      }
   }
   PosixApiHelper::SetInstance(previous);
   return 0;
}
