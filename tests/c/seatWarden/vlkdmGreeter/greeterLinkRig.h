// Both ends of the greeter link in one process, for the greeter's tests and fuzz targets: the
// machine's key and certificate and the client magic in memory files the code opens by path, the
// greeter's end (greeterServeWorker) on a thread of its own, and the launcher's own code at the
// other end of a real abstract socket. The greeter accepts only its parent running as root: the
// rig makes this process the parent, so it needs root.
#pragma once

#include "GreeterConnectionMgr.h"
#include "greeterLink.h"
#include "greeterState.h"
#include "sockLink.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace greeterRig {

// A file in memory, opened by the code through its /proc path; rewritten at will.
class MemFile {
 public:
   MemFile()
       : fd_(memfd_create("rigFile", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_))
   {
   }
   ~MemFile() { close(fd_); }
   MemFile(const MemFile &) = delete;
   MemFile &operator=(const MemFile &) = delete;
   // False when the text could not be written whole.
   bool Set(const std::string &text)
   {
      return ftruncate(fd_, 0) == 0 &&
             pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
   }
   const char *Path() const { return path_.c_str(); }

 private:
   int fd_;
   std::string path_;
};

inline X509 *SelfSigned(EVP_PKEY *key)
{
   X509 *cert = X509_new();
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert), 0);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                              reinterpret_cast<const unsigned char *>("greeter"), -1, -1, 0);
   X509_set_issuer_name(cert, X509_get_subject_name(cert));
   X509_set_pubkey(cert, key);
   X509_sign(cert, key, EVP_sha256());
   return cert;
}

// The PEM text that write puts into a memory BIO.
template <typename Write> std::string Pem(Write write)
{
   BIO *bio = BIO_new(BIO_s_mem());
   write(bio);
   char *data = nullptr;
   const long n = BIO_get_mem_data(bio, &data);
   std::string text(data, static_cast<size_t>(n));
   BIO_free(bio);
   return text;
}

// One big-endian frame of a "BLS" body.
inline std::string Frame(int type, const std::string &text)
{
   std::string frame(text.size() + 5, '\0');
   const int n = static_cast<int>(text.size());
   sockPack(reinterpret_cast<uint8_t *>(&frame[0]), frame.size(), "WBLS", n + 5, type, n,
            text.data());
   return frame;
}

// The machine: a P-256 key, its certificate, the files of both and of its public key.
struct Machine {
   Machine() : key(EVP_EC_gen("P-256")), cert(SelfSigned(key))
   {
      certFile.Set(Pem([this](BIO *b) { PEM_write_bio_X509(b, cert); }));
      keyFile.Set(Pem([this](BIO *b) {
         PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
      }));
      publicKeyFile.Set(Pem([this](BIO *b) { PEM_write_bio_PUBKEY(b, key); }));
   }
   ~Machine()
   {
      X509_free(cert);
      EVP_PKEY_free(key);
   }
   Machine(const Machine &) = delete;
   Machine &operator=(const Machine &) = delete;

   EVP_PKEY *key;
   X509 *cert;
   MemFile certFile;
   MemFile keyFile;
   MemFile publicKeyFile;
};

// A stream connection to an abstract name ('@' first) once something listens on it; -1 when
// nothing did within about ten seconds.
inline int ConnectAbstract(const std::string &name)
{
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
   const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
   for (int tries = 0; tries < 200000; tries++) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         return -1;
      }
      if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
         return fd;
      }
      const int error = errno;
      close(fd);
      if (error != ECONNREFUSED) {
         return -1;
      }
      usleep(50);
   }
   return -1;
}

// One served link: the greeter's end on a thread with the machine's files and magic, this
// process as its parent; the launcher's end connected, its TLS session up and the greeter's
// proof checked by the launcher's own code. Ends the link (and joins the greeter) when it goes.
class Link {
 public:
   Link(Machine &machine, const std::string &magic, const std::string &name)
   {
      greeter().parentPid = getpid();
      greeterReleaseLinkSecrets();
      if (!greeterMagic_.Set(magic) || !launcherMagic_.Set(magic) ||
          !greeterLoadLinkSecrets(machine.certFile.Path(), machine.keyFile.Path(),
                                  greeterMagic_.Path())) {
         return;
      }
      served_ = std::thread([name] { greeterServeWorker(name); });
      const int fd = ConnectAbstract(name);
      if (fd < 0) {
         abort(); // the greeter would wait for a connection for ever
      }
      ctx_.reset(SSL_CTX_new(TLS_client_method()));
      ssl_ = SSL_new(ctx_.get());
      SockContainer *container = sockContainerNew();
      sockContainerSetFd(container, fd);
      sockContainerGetTls(container)->ssl = ssl_;
      launcher_.adoptContainer(container);
      launcher_.setProofFiles(machine.publicKeyFile.Path(), launcherMagic_.Path());
      proved_ =
          SSL_set_fd(ssl_, fd) == 1 && SSL_connect(ssl_) == 1 && launcher_.checkServerIdentity();
   }
   ~Link() { End(); }
   Link(const Link &) = delete;
   Link &operator=(const Link &) = delete;

   // The greeter's proof passed the launcher's check.
   bool Proved() const { return proved_; }
   GreeterConnectionMgr &Launcher() { return launcher_; }
   // Writes bytes as one TLS record (at most 65535).
   bool Send(const std::string &bytes)
   {
      return bytes.empty() ||
             sockWriteAll(ssl_, bytes.data(), static_cast<uint16_t>(bytes.size())) >= 0;
   }
   // Closes the launcher's end and waits until the greeter's has ended.
   void End()
   {
      launcher_.release();
      if (served_.joinable()) {
         served_.join();
      }
      greeterFreeLink();
   }

 private:
   struct CtxFree {
      void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
   };
   MemFile greeterMagic_;
   MemFile launcherMagic_;
   std::thread served_;
   std::unique_ptr<SSL_CTX, CtxFree> ctx_;
   SSL *ssl_ = nullptr; // the container's
   GreeterConnectionMgr launcher_;
   bool proved_ = false;
};

} // namespace greeterRig
