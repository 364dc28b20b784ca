// SSLSock: plain and TLS reads and writes over one descriptor.
#include "sslSockInt.h"

#include "util.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Room for one SCM_RIGHTS message carrying one descriptor, aligned as cmsg needs.
constexpr size_t kControlBytes = 24;
static_assert(CMSG_SPACE(sizeof(int)) <= kControlBytes, "control buffer holds one descriptor");
// The TLS read buffer: four full records.
constexpr size_t kReadAheadBytes = 4 * (16384 + 2048);

// Blocks SIGPIPE on this thread while a write goes to a descriptor that is not a socket (and
// so cannot take MSG_NOSIGNAL): a peer that has gone makes the write fail with EPIPE instead of
// ending the process. A SIGPIPE the call left pending is taken before the mask is restored.
class NoSigpipe {
 public:
   NoSigpipe()
   {
      sigset_t set = pipeSet();
      pthread_sigmask(SIG_BLOCK, &set, &old_);
      alreadyBlocked_ = sigismember(&old_, SIGPIPE) == 1;
   }
   ~NoSigpipe()
   {
      if (alreadyBlocked_) {
         return;
      }
      const int savedErrno = errno;
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
         sigset_t set = pipeSet();
         const struct timespec zero = {0, 0};
         while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
         }
      }
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      errno = savedErrno;
   }
   NoSigpipe(const NoSigpipe &) = delete;
   NoSigpipe &operator=(const NoSigpipe &) = delete;

 private:
   static sigset_t pipeSet()
   {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      return set;
   }
   sigset_t old_;
   bool alreadyBlocked_ = false;
};

// Writes of the TLS socket BIO: send with MSG_NOSIGNAL, so a peer that has gone gives EPIPE
// without a signal and without the signal mask calls a guard costs on every read and write. A
// descriptor that is not a socket is written under the guard.
int SocketBioWrite(BIO *bio, const char *data, int length)
{
   const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
   ssize_t ret = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
   if (ret < 0 && errno == ENOTSOCK) {
      NoSigpipe guard;
      ret = write(fd, data, static_cast<size_t>(length));
   }
   BIO_clear_retry_flags(bio);
   if (ret <= 0 && BIO_sock_should_retry(static_cast<int>(ret))) {
      BIO_set_retry_write(bio);
   }
   return static_cast<int>(ret);
}

// OpenSSL's socket BIO with the write above: reads, controls (descriptor, close flag, EOF) and
// life cycle are the stock ones. Made once, kept for the process.
const BIO_METHOD *SocketBioMethod()
{
   static BIO_METHOD *const method = [] {
      const BIO_METHOD *stock = BIO_s_socket();
      BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "socket without SIGPIPE");
      if (m != nullptr && (BIO_meth_set_write(m, SocketBioWrite) != 1 ||
                           BIO_meth_set_read(m, BIO_meth_get_read(stock)) != 1 ||
                           BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(stock)) != 1 ||
                           BIO_meth_set_create(m, BIO_meth_get_create(stock)) != 1 ||
                           BIO_meth_set_destroy(m, BIO_meth_get_destroy(stock)) != 1)) {
         BIO_meth_free(m);
         m = nullptr;
      }
      return m;
   }();
   return method;
}

// Shared tail of SSL_Read and SSL_Write over TLS: a positive count is returned as it is, the
// rest goes through the error handler.
ssize_t SSLFinishIo(SSLSock sock, int ret, size_t done)
{
   if (ret > 0) {
      sock->lastError = SSL_ERROR_NONE;
      return static_cast<ssize_t>(done);
   }
   sock->lastError = SSLHandleError(sock, ret);
   if (sock->lastError == SSL_ERROR_ZERO_RETURN) {
      // An orderly TLS close reads as the end of the stream, not as a failure.
      return 0;
   }
   if (sock->lastError != SSL_ERROR_WANT_READ && sock->lastError != SSL_ERROR_WANT_WRITE) {
      sock->failed = true;
   }
   return -1;
}

} // namespace

SSLSock SSL_New(int fd, bool closeOnShutdown)
{
   auto *sock = static_cast<SSLSock>(Util_SafeCalloc(1, sizeof(struct SSLSockStruct)));
   sock->fd = fd;
   sock->closeOnShutdown = closeOnShutdown;
   return sock;
}

ssize_t SSL_Read(SSLSock sock, char *buf, size_t size)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!sock->encrypted) {
      return read(sock->fd, buf, size);
   }
   ERR_clear_error();
   size_t done = 0;
   const int ret = SSL_read_ex(sock->ssl, buf, size, &done);
   return SSLFinishIo(sock, ret, done);
}

ssize_t SSL_Write(SSLSock sock, const char *buf, size_t length)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!sock->encrypted) {
      return write(sock->fd, buf, length);
   }
   ERR_clear_error();
   size_t done = 0;
   const int ret = SSL_write_ex(sock->ssl, buf, length, &done);
   return SSLFinishIo(sock, ret, done);
}

ssize_t SSL_RecvDataAndFd(SSLSock sock, char *buf, size_t size, int *fd)
{
   *fd = -1;
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (sock->encrypted) {
      return SSL_Read(sock, buf, size);
   }

   alignas(struct cmsghdr) char control[kControlBytes];
   struct iovec iov = {buf, size};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof control;

   ssize_t ret = recvmsg(sock->fd, &msg, MSG_CMSG_CLOEXEC);
   if (ret < 0) {
      return ret;
   }
   for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
         memcpy(fd, CMSG_DATA(c), sizeof(int));
         break;
      }
   }
   return ret;
}

bool SSLSetSocket(SSL *ssl, int fd)
{
   const BIO_METHOD *method = SocketBioMethod();
   BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
   if (bio == nullptr) {
      return false;
   }
   BIO_set_fd(bio, fd, BIO_NOCLOSE);
   SSL_set_bio(ssl, bio, bio);
   return true;
}

void SSLEnableReadAhead(SSL *ssl)
{
   SSL_set_read_ahead(ssl, 1);
   SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
}

int SSL_Pending(SSLSock sock)
{
   if (!sock->encrypted) {
      return 0;
   }
   int pending = SSL_pending(sock->ssl);
   if (pending == 0 && SSL_has_pending(sock->ssl) && !sock->failed) {
      // A read took more than one record: the next one, when it is whole, is decrypted so that
      // its bytes count. A partial one waits for the descriptor (the peek finds it would block).
      unsigned char byte;
      size_t got = 0;
      ERR_clear_error();
      if (SSL_peek_ex(sock->ssl, &byte, 1, &got) == 1) {
         pending = SSL_pending(sock->ssl);
      }
      ERR_clear_error();
   }
   return pending;
}

int SSL_Shutdown(SSLSock sock)
{
   if (sock == nullptr) {
      return 0;
   }
   int ret = 0;
   if (sock->ssl != nullptr) {
      if (sock->encrypted && !sock->failed) {
         ERR_clear_error();
         SSL_shutdown(sock->ssl);
      }
      SSL_free(sock->ssl);
   }
   if (sock->closeOnShutdown) {
      ret = close(sock->fd);
   }
   free(sock->ownParams);
   free(sock);
   ERR_clear_error();
   return ret;
}

void SSL_SetCloseOnShutdownFlag(SSLSock sock)
{
   sock->closeOnShutdown = true;
}

int SSL_GetFd(SSLSock sock)
{
   return sock->fd;
}

bool SSL_IsEncrypted(SSLSock sock)
{
   return sock->encrypted;
}

long SSL_SetMode(SSLSock sock, long mode)
{
   return sock->ssl != nullptr ? static_cast<long>(SSL_set_mode(sock->ssl, mode)) : 0;
}

int SSL_Want(SSLSock sock)
{
   return sock->ssl != nullptr ? SSL_want(sock->ssl) : SSL_WANT_STATE_NOTHING;
}

bool SSL_WantWrite(SSLSock sock)
{
   return SSL_Want(sock) == SSL_WANT_STATE_WRITING;
}

bool SSL_WantRead(SSLSock sock)
{
   return SSL_Want(sock) == SSL_WANT_STATE_READING;
}

bool SSL_IsValidSNIHostname(const char *name)
{
   if (name == nullptr) {
      return false;
   }
   unsigned char addr[sizeof(struct in6_addr)];
   return inet_pton(AF_INET, name, addr) != 1 && inet_pton(AF_INET6, name, addr) != 1;
}
