// OpenSSL error reporting of the TLS wrapper.
#include "sslSockInt.h"

#include "log.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

namespace {

// Empties OpenSSL's error queue into the log and turns the result of a TLS call into an error
// class, setting errno where a caller would expect it from a plain socket.
constexpr size_t kErrorTextBytes = 256;

} // namespace

void SSLLogErrorQueue(bool warn)
{
   unsigned long code;
   while ((code = ERR_get_error()) != 0) {
      char text[kErrorTextBytes];
      ERR_error_string_n(code, text, sizeof text);
      if (warn) {
         Warning("SSL Error: %s\n", text);
      } else {
         Log("SSL Error: %s\n", text);
      }
   }
}

int SSLHandleError(SSLSock sock, int ret)
{
   int errorClass = SSL_get_error(sock->ssl, ret);
   switch (errorClass) {
   case SSL_ERROR_SSL:
      Warning("SSL: Unknown SSL Error\n");
      SSLLogErrorQueue(true);
      break;
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
      // The call has to be repeated later, which a non-blocking socket reports as EAGAIN.
      errno = EAGAIN;
      break;
   case SSL_ERROR_SYSCALL: {
      // Saved first because logging may change errno; it is restored for the caller afterwards.
      int savedErrno = errno;
      SSLLogErrorQueue(true);
      if (ret != 0) {
         Warning("SSL: syscall error %d: %s\n", savedErrno, strerror(savedErrno));
      } else {
         Warning("SSL: EOF in violation of protocol\n");
      }
      errno = savedErrno;
      break;
   }
   default:
      break;
   }
   return errorClass;
}
