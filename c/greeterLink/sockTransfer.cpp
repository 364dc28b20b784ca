// Whole-buffer TLS writes and reads and the reading of one frame.

#include "sockLink.h"

#include "agentLog.h"
#include "sigpipeBlock.h"

#include <cerrno>

#include <cstring>
#include <vector>

namespace {

// A TLS read may write (alerts, key updates): a peer that is gone must not end the process.
int sslRead(void *source, uint8_t *buf, int n)
{
   SigpipeBlock noSigpipe;
   const int got = SSL_read(static_cast<SSL *>(source), buf, n);
   if (got <= 0) {
      noSigpipe.raised(errno);
   }
   return got > 0 ? got : (got == 0 ? 0 : -1);
}

// Reads exactly n bytes into buf through read.
bool readExactly(SockReadFn read, void *source, uint8_t *buf, int n)
{
   for (int have = 0; have < n;) {
      const int got = read(source, buf + have, n - have);
      if (got <= 0) {
         return false;
      }
      have += got;
   }
   return true;
}

} // namespace

int sockWriteAll(SSL *ssl, const void *buf, uint16_t n)
{
   const uint8_t *bytes = static_cast<const uint8_t *>(buf);
   SigpipeBlock noSigpipe;
   for (int done = 0; done < n;) {
      const int wrote = SSL_write(ssl, bytes + done, n - done);
      if (wrote <= 0) {
         noSigpipe.raised(errno);
         return -1;
      }
      done += wrote;
   }
   return n;
}

int sockWriteFramed(SSL *ssl, const void *payload, uint16_t n)
{
   if (n > SOCK_MAX_FRAME - 2) {
      return -1;
   }
   std::vector<uint8_t> frame(static_cast<size_t>(n) + 2);
   const uint16_t total = static_cast<uint16_t>(n + 2);
   frame[0] = static_cast<uint8_t>(total >> 8);
   frame[1] = static_cast<uint8_t>(total & 0xff);
   if (n > 0) {
      memcpy(frame.data() + 2, payload, n);
   }
   return sockWriteAll(ssl, frame.data(), total);
}

int sockReadAll(SSL *ssl, uint8_t **buf, uint16_t n)
{
   if (buf == nullptr || *buf == nullptr) {
      return -1;
   }
   return readExactly(sslRead, ssl, *buf, n) ? n : -1;
}

int sockReadMsgFrom(SockReadFn read, void *source, uint8_t *buf)
{
   if (buf == nullptr || !readExactly(read, source, buf, 2)) {
      return -1;
   }
   const int total = (buf[0] << 8) | buf[1];
   // A total counts its own two bytes: anything shorter is no frame.
   if (total < 2) {
      LogError("Frame length %d is below its header.\n", total);
      return -1;
   }
   const int body = total - 2;
   return readExactly(read, source, buf, body) ? body : -1;
}

int sockReadMsg(SSL *ssl, uint8_t **buf)
{
   if (buf == nullptr) {
      return -1;
   }
   return sockReadMsgFrom(sslRead, ssl, *buf);
}

int sockPeekAll(SSL *ssl, uint8_t **buf, uint16_t n)
{
   if (buf == nullptr || *buf == nullptr) {
      return -1;
   }
   SigpipeBlock noSigpipe;
   for (int seen = 0; seen < n;) {
      const int got = SSL_peek(ssl, *buf, n);
      if (got <= 0) {
         noSigpipe.raised(errno);
         return -1;
      }
      seen = got;
   }
   return n;
}
