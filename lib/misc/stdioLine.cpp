// One line of any length from a stdio stream.

#include "stdioLine.h"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr size_t kFirstBufferBytes = 128;

// A growing malloc buffer that frees itself unless released.
class LineBuffer {
 public:
   LineBuffer() = default;
   LineBuffer(const LineBuffer &) = delete;
   LineBuffer &operator=(const LineBuffer &) = delete;
   ~LineBuffer() { free(data_); }

   bool append(char c)
   {
      // Room for c and the final NUL.
      if (len_ + 2 > cap_) {
         size_t cap = cap_ == 0 ? kFirstBufferBytes : cap_ * 2;
         char *grown = static_cast<char *>(realloc(data_, cap));
         if (grown == nullptr) {
            return false;
         }
         data_ = grown;
         cap_ = cap;
      }
      data_[len_++] = c;
      return true;
   }

   size_t length() const { return len_; }

   char *release()
   {
      if (data_ == nullptr && !append('\0')) {
         return nullptr;
      }
      data_[len_] = '\0';
      char *out = data_;
      data_ = nullptr;
      return out;
   }

 private:
   char *data_ = nullptr;
   size_t len_ = 0;
   size_t cap_ = 0;
};

} // namespace

extern "C" {

StdIO_Status StdIO_ReadNextLine(FILE *stream, char **buf, size_t maxBufLength, size_t *count)
{
   LineBuffer line;
   bool sawEnd = false; // a line end was read
   for (;;) {
      errno = 0;
      int c = getc(stream);
      if (c == EOF) {
         if (ferror(stream)) {
            if (errno == 0) {
               errno = EIO;
            }
            return StdIO_Error;
         }
         break;
      }
      if (c == '\n') {
         sawEnd = true;
         break;
      }
      if (c == '\r') {
         sawEnd = true;
         int next = getc(stream);
         if (next == EOF) {
            clearerr(stream);
         } else if (next != '\n' && ungetc(next, stream) == EOF) {
            if (errno == 0) {
               errno = EIO;
            }
            return StdIO_Error;
         }
         break;
      }
      if (maxBufLength != 0 && line.length() + 1 > maxBufLength - 1) {
         errno = E2BIG;
         return StdIO_Error;
      }
      if (!line.append(static_cast<char>(c))) {
         errno = ENOMEM;
         return StdIO_Error;
      }
   }
   if (line.length() == 0 && !sawEnd) {
      return StdIO_EOF;
   }
   size_t len = line.length();
   char *out = line.release();
   if (out == nullptr) {
      errno = ENOMEM;
      return StdIO_Error;
   }
   *buf = out;
   if (count != nullptr) {
      *count = len;
   }
   return StdIO_Success;
}

} // extern "C"
