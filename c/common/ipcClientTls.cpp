// The IPC client's TLS link: the client handshake on the non-blocking socket, reads and writes
// that each run alone under the session lock and wait outside it, and the check of the server's
// signature with the installed public key, and the check that the TLS peer's key is that key
// wherever the machine's certificate carries it.

#include "ipcClientInt.h"

#include "agentLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <glib.h>
#include <memory>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// How long one wait lasts before the stop flag and the deadline are looked at again.
constexpr int kWaitSliceMs = 500;

int64_t gReadDeadlineMs = 0;

struct PkeyDeleter {
   void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Waits until the socket is ready for what the session wants. False when the deadline passed
// (*timedOut set), the link stopped or the wait failed.
bool WaitForSession(int sslError, int64_t deadlineMs, bool *timedOut)
{
   int slice = kWaitSliceMs;
   if (deadlineMs != 0) {
      const int64_t left = deadlineMs - ipc::NowMs();
      if (left <= 0) {
         *timedOut = true;
         return false;
      }
      slice = int(std::min<int64_t>(slice, left));
   }
   struct pollfd p = {g_ipcData.sock, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN),
                      0};
   if (poll(&p, 1, slice) < 0 && errno != EINTR) {
      return false;
   }
   return !ipc::Stopped();
}

// One TLS call under the session lock, with its error code taken before the lock goes.
template <typename Call>
int SessionCall(Call call, int *sslError)
{
   pthread_mutex_lock(&g_ipcData.sslLock);
   ERR_clear_error();
   const int n = call(g_ipcData.ssl);
   *sslError = n > 0 ? SSL_ERROR_NONE : SSL_get_error(g_ipcData.ssl, n);
   pthread_mutex_unlock(&g_ipcData.sslLock);
   return n;
}

// The socket BIO with one change: writes use send(MSG_NOSIGNAL), so a peer that has gone makes
// a write fail with EPIPE instead of raising SIGPIPE.
int NoSignalWrite(BIO *bio, const char *data, int length)
{
   int fd = -1;
   BIO_get_fd(bio, &fd);
   errno = 0;
   const int n = int(send(fd, data, size_t(length), MSG_NOSIGNAL));
   BIO_clear_retry_flags(bio);
   if (n <= 0 && BIO_sock_should_retry(n)) {
      BIO_set_retry_write(bio);
   }
   return n;
}

const BIO_METHOD *NoSignalSocketMethod()
{
   static const BIO_METHOD *method = [] {
      const BIO_METHOD *socketMethod = BIO_s_socket();
      BIO_METHOD *m =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                       "ipc socket");
      if (m != nullptr) {
         BIO_meth_set_write(m, NoSignalWrite);
         BIO_meth_set_read(m, BIO_meth_get_read(socketMethod));
         BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socketMethod));
         BIO_meth_set_create(m, BIO_meth_get_create(socketMethod));
         BIO_meth_set_destroy(m, BIO_meth_get_destroy(socketMethod));
      }
      return static_cast<const BIO_METHOD *>(m);
   }();
   return method;
}

// Puts the session on the socket through the no-signal BIO.
bool AttachSocket(SSL *ssl, int fd)
{
   const BIO_METHOD *method = NoSignalSocketMethod();
   BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
   if (bio == nullptr) {
      return false;
   }
   BIO_set_fd(bio, fd, BIO_NOCLOSE);
   SSL_set_bio(ssl, bio, bio);
   return true;
}

bool Retryable(int sslError)
{
   return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

class TlsLink : public ipc::Link {
 public:
   long readSome(void *buffer, size_t length, int64_t deadlineMs) override
   {
      if (g_ipcData.ssl == nullptr) {
         return 0;
      }
      const int want = int(std::min<size_t>(length, INT32_MAX));
      for (;;) {
         int sslError;
         const int n = SessionCall([&](SSL *ssl) { return SSL_read(ssl, buffer, want); }, &sslError);
         if (n > 0) {
            return n;
         }
         bool timedOut = false;
         if (!Retryable(sslError) || !WaitForSession(sslError, deadlineMs, &timedOut)) {
            return timedOut ? -1 : 0;
         }
      }
   }

   bool writeAll(const void *data, size_t length) override
   {
      if (g_ipcData.ssl == nullptr) {
         return false;
      }
      const auto *p = static_cast<const char *>(data);
      while (length > 0) {
         const int want = int(std::min<size_t>(length, INT32_MAX));
         int sslError;
         const int n = SessionCall([&](SSL *ssl) { return SSL_write(ssl, p, want); }, &sslError);
         if (n > 0) {
            p += n;
            length -= size_t(n);
            continue;
         }
         bool timedOut = false;
         if (!Retryable(sslError) || !WaitForSession(sslError, 0, &timedOut)) {
            return false;
         }
      }
      return true;
   }
};

TlsLink gTlsLink;
#ifdef VLK_IPC_TEST_BUILD
ipc::Link *gLinkOverride = nullptr;
#endif

// The installed public key: PEM SubjectPublicKeyInfo, else PEM PKCS#1 RSAPublicKey. Failures are
// logged unless quiet.
Pkey LoadPublicKey(bool quiet = false)
{
   gchar *text = nullptr;
   gsize length = 0;
   if (!g_file_get_contents(ipc::CurrentPaths().publicKeyFile, &text, &length, nullptr)) {
      if (!quiet) {
         LogError("Failed to load public key\n");
      }
      return nullptr;
   }
   BIO *reader = BIO_new_mem_buf(text, int(std::min<gsize>(length, INT32_MAX)));
   if (reader == nullptr) {
      if (!quiet) {
         LogError("Failed to create BIO mem\n");
      }
      g_free(text);
      return nullptr;
   }
   Pkey key(PEM_read_bio_PUBKEY(reader, nullptr, nullptr, nullptr));
   if (key == nullptr) {
      BIO_reset(reader);
      EVP_PKEY *pkcs1 = nullptr;
      OSSL_DECODER_CTX *decoder = OSSL_DECODER_CTX_new_for_pkey(
          &pkcs1, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
      if (decoder != nullptr && OSSL_DECODER_from_bio(decoder, reader) == 1) {
         key.reset(pkcs1);
      }
      OSSL_DECODER_CTX_free(decoder);
   }
   BIO_free(reader);
   g_free(text);
   if (key == nullptr || !EVP_PKEY_is_a(key.get(), "RSA")) {
      if (!quiet) {
         LogError("Failed to read public key\n");
      }
      return nullptr;
   }
   return key;
}

// The key of the machine's certificate, or null when there is none (or it cannot be read).
Pkey LoadCertificateKey()
{
   const char *path = ipc::CurrentPaths().certificateFile;
   BIO *reader = path != nullptr ? BIO_new_file(path, "r") : nullptr;
   if (reader == nullptr) {
      ERR_clear_error();
      return nullptr;
   }
   X509 *cert = PEM_read_bio_X509(reader, nullptr, nullptr, nullptr);
   BIO_free(reader);
   Pkey key(cert != nullptr ? X509_get_pubkey(cert) : nullptr);
   X509_free(cert);
   ERR_clear_error();
   return key;
}

void FreeSession()
{
   if (g_ipcData.ssl != nullptr) {
      int sslError;
      SessionCall([](SSL *ssl) { return SSL_shutdown(ssl); }, &sslError);
      SSL_free(g_ipcData.ssl);
      g_ipcData.ssl = nullptr;
   }
   SSL_CTX_free(g_ipcData.sslCtx);
   g_ipcData.sslCtx = nullptr;
}

} // namespace

ipc::Link &ipc::CurrentLink()
{
#ifdef VLK_IPC_TEST_BUILD
   if (gLinkOverride != nullptr) {
      return *gLinkOverride;
   }
#endif
   return gTlsLink;
}

#ifdef VLK_IPC_TEST_BUILD
void ipc::TestSetLink(Link *link)
{
   gLinkOverride = link;
}
#endif

void ipc::SetReadDeadline(int64_t deadlineMs)
{
   gReadDeadlineMs = deadlineMs;
}

unsigned int ipc::PublicKeyModulusBytes()
{
   Pkey key = LoadPublicKey();
   return key != nullptr ? unsigned(EVP_PKEY_get_size(key.get())) : 0;
}

bool ipc::ServerKeyAccepted(SSL *ssl)
{
   // Without a key the signature check refuses the server, with its own message.
   Pkey installed = LoadPublicKey(true);
   if (installed == nullptr) {
      return true;
   }
   X509 *peer = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
   EVP_PKEY *peerKey = peer != nullptr ? X509_get0_pubkey(peer) : nullptr;
   if (peerKey != nullptr && EVP_PKEY_eq(peerKey, installed.get()) == 1) {
      return true;
   }
   // The agent speaks TLS with the machine's certificate: when that carries the signing key, a
   // server with another TLS key is not the agent, whatever proof it later shows.
   Pkey machine = LoadCertificateKey();
   if (machine != nullptr && EVP_PKEY_eq(machine.get(), installed.get()) == 1) {
      LogError("The server's TLS key is not the agent's signing key: refused\n");
      return false;
   }
   return true;
}

bool establishSslConnection(void)
{
   LogInfo("Init SSL connection\n");
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
   g_ipcData.sslCtx = SSL_CTX_new(TLS_client_method());
   if (g_ipcData.sslCtx == nullptr) {
      LogError("Failed to init SSL context\n");
      return false;
   }
   if (SSL_CTX_set_min_proto_version(g_ipcData.sslCtx, TLS1_2_VERSION) != 1) {
      LogError("Failed to set minimum protocol version\n");
      FreeSession();
      return false;
   }
   g_ipcData.ssl = SSL_new(g_ipcData.sslCtx);
   if (g_ipcData.ssl == nullptr || !AttachSocket(g_ipcData.ssl, g_ipcData.sock)) {
      LogError("Failed to init SSL\n");
      FreeSession();
      return false;
   }
   SSL_set_mode(g_ipcData.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   const int64_t deadline = ipc::NowMs() + ipc::HandshakeTimeoutMs();
   for (;;) {
      int sslError;
      if (SessionCall([](SSL *ssl) { return SSL_connect(ssl); }, &sslError) == 1) {
         break;
      }
      bool timedOut = false;
      if (!Retryable(sslError) || !WaitForSession(sslError, deadline, &timedOut)) {
         if (timedOut) {
            LogError("Timed out after %d ms waiting for the server\n", ipc::HandshakeTimeoutMs());
         }
         LogError("Failed to establish SSL connection\n");
         FreeSession();
         return false;
      }
   }
   if (!ipc::ServerKeyAccepted(g_ipcData.ssl)) {
      LogError("Failed to establish SSL connection\n");
      FreeSession();
      return false;
   }
   LogInfo("SSL connection established\n");
   return true;
}

void cleanupSslResource(void)
{
   LogInfo("Cleanup SSL Resource\n");
   FreeSession();
   pthread_mutex_destroy(&g_ipcData.sslLock);
}

bool verifyServerSignature(const unsigned char *hash, unsigned int hashLength,
                           const unsigned char *signature, unsigned int signatureLength)
{
   LogInfo("Verify server signature\n");
   Pkey key = LoadPublicKey();
   if (key == nullptr || hash == nullptr || signature == nullptr) {
      return false;
   }
   EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
   const bool verified =
       ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
       EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
       EVP_PKEY_verify(ctx, signature, signatureLength, hash, hashLength) == 1;
   EVP_PKEY_CTX_free(ctx);
   return verified;
}

bool sendData(const void *data, unsigned int length)
{
   if (data == nullptr || length == 0) {
      LogError("Invalid buffer %p with length %d to send to server\n", data, int(length));
      return false;
   }
   pthread_mutex_lock(&g_ipcData.writeLock);
   const bool written = ipc::CurrentLink().writeAll(data, length);
   pthread_mutex_unlock(&g_ipcData.writeLock);
   if (!written) {
      LogError("Failed to write to ssl connection\n");
      ipc::SetStopped();
   }
   return written;
}

bool recvData(void *buffer, unsigned int length)
{
   if (buffer == nullptr || length == 0) {
      LogError("Invalid buffer %p with length %d to wait from server\n", buffer, int(length));
      return false;
   }
   auto *p = static_cast<char *>(buffer);
   size_t done = 0;
   while (done < length) {
      const long n = ipc::CurrentLink().readSome(p + done, length - done, gReadDeadlineMs);
      if (n <= 0) {
         if (n < 0) {
            LogError("Timed out after %d ms waiting for the server\n", ipc::HandshakeTimeoutMs());
         }
         LogError("Failed to read from ssl connection\n");
         ipc::SetStopped();
         return false;
      }
      done += size_t(n);
   }
   return true;
}
