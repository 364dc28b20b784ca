#include "agentIpcServer.h"

#include "demoCertificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace demo {

namespace {

// Frame types of the link.
constexpr uint32_t kClientInfo = 1;
constexpr uint32_t kServerHash = 2;
constexpr uint32_t kServerSignature = 3;
constexpr uint32_t kData = 4;
constexpr uint32_t kReady = 7;

constexpr size_t kMagicBytes = 40;
constexpr size_t kNameBytes = 40;
constexpr size_t kClientInfoBytes = kMagicBytes + kNameBytes + 8 + 4;
constexpr size_t kHashBytes = 32;
constexpr int kPollMs = 200;
constexpr int kHandshakeMs = 30000;

struct KeyFree {
   void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// The folders of path, made as needed (0755).
bool makeParents(const std::string &path)
{
   for (size_t slash = path.find('/', 1); slash != std::string::npos;
        slash = path.find('/', slash + 1)) {
      if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
         return false;
      }
   }
   return true;
}

// Replaces path with data, mode as given whatever the umask.
bool writeFile(const std::string &path, const std::string &data, mode_t mode)
{
   if (!makeParents(path)) {
      return false;
   }
   const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
   if (fd < 0) {
      return false;
   }
   bool ok = fchmod(fd, mode) == 0 &&
             write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
   return close(fd) == 0 && ok;
}

// 40 letters and digits drawn without bias.
bool makeMagic(std::string *magic)
{
   static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
   const unsigned kSize = sizeof kAlphabet - 1;
   magic->clear();
   while (magic->size() < kMagicBytes) {
      unsigned char byte;
      if (RAND_bytes(&byte, 1) != 1) {
         return false;
      }
      if (byte < 256 - 256 % kSize) {
         magic->push_back(kAlphabet[byte % kSize]);
      }
   }
   return true;
}

std::string publicKeyPem(EVP_PKEY *key)
{
   std::string pem;
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
      char *data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
   }
   BIO_free(bio);
   return pem;
}

std::string header(uint32_t type, uint32_t length)
{
   const uint32_t words[2] = {htonl(type), htonl(length)};
   return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

} // namespace

// One client's TLS link: reads on its own thread, writes from any thread, one TLS call at a time.
struct Link {
   SSL *ssl = nullptr;
   int fd = -1;
   IpcClient client;
   bool ready = false;
   std::mutex lock;

   ~Link()
   {
      SSL_free(ssl);
      if (fd >= 0) {
         close(fd);
      }
   }

   // Waits for the socket (reading or writing) up to kPollMs; false when stop came.
   static bool wait(int fd, short events, const std::atomic<bool> &stop)
   {
      struct pollfd p = {fd, events, 0};
      poll(&p, 1, kPollMs);
      return !stop;
   }

   // Reads exactly n bytes; false at the end of the link, on an error, at stop or after deadline
   // (a negative deadline waits for ever).
   bool readExact(void *buffer, size_t n, const std::atomic<bool> &stop, int deadlineMs)
   {
      auto *out = static_cast<unsigned char *>(buffer);
      int waitedMs = 0;
      while (n > 0) {
         int r;
         int code;
         {
            std::lock_guard<std::mutex> hold(lock);
            r = SSL_read(ssl, out, static_cast<int>(n));
            code = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
         }
         if (r > 0) {
            out += r;
            n -= static_cast<size_t>(r);
         } else if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (!wait(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop) ||
                (deadlineMs >= 0 && (waitedMs += kPollMs) > deadlineMs)) {
               return false;
            }
         } else {
            return false;
         }
      }
      return true;
   }

   bool writeAll(const std::string &bytes, const std::atomic<bool> &stop)
   {
      std::lock_guard<std::mutex> hold(lock);
      size_t done = 0;
      while (done < bytes.size()) {
         const int r = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
         if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
         }
         const int code = SSL_get_error(ssl, r);
         if ((code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) ||
             !wait(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop)) {
            return false;
         }
      }
      return true;
   }
};

struct IpcServer::Impl {
   IpcServer *owner;
   Certificate cert;
   std::unique_ptr<EVP_PKEY, KeyFree> key;
   std::string magic;
   int listener = -1;
   uint16_t port = 0;
   std::atomic<bool> stop{false};
   std::thread acceptor;
   std::mutex linksLock;
   std::list<std::shared_ptr<Link>> links;
   std::vector<std::thread> readers;

   void say(const std::string &line) const
   {
      if (owner->notice) {
         owner->notice(line);
      }
   }

   bool sign(const unsigned char *digest, std::string *signature) const
   {
      EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
      size_t length = 0;
      bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                EVP_PKEY_sign(ctx, nullptr, &length, digest, kHashBytes) == 1;
      if (ok) {
         signature->resize(length);
         ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(&(*signature)[0]), &length,
                            digest, kHashBytes) == 1;
         signature->resize(length);
      }
      EVP_PKEY_CTX_free(ctx);
      return ok;
   }

   void acceptLoop()
   {
      while (!stop) {
         struct pollfd p = {listener, POLLIN, 0};
         if (poll(&p, 1, kPollMs) <= 0) {
            continue;
         }
         const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
         if (fd < 0) {
            continue;
         }
         auto link = std::make_shared<Link>();
         link->fd = fd;
         link->ssl = SSL_new(cert.Context());
         if (link->ssl == nullptr || SSL_set_fd(link->ssl, fd) != 1) {
            continue;
         }
         std::lock_guard<std::mutex> hold(linksLock);
         links.push_back(link);
         readers.emplace_back([this, link] { serve(*link); });
      }
   }

   bool handshake(Link &link)
   {
      int waitedMs = 0;
      for (;;) {
         const int r = SSL_accept(link.ssl);
         if (r == 1) {
            break;
         }
         const int code = SSL_get_error(link.ssl, r);
         if ((code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) ||
             !Link::wait(link.fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop) ||
             (waitedMs += kPollMs) > kHandshakeMs) {
            say("ipc: a client failed the TLS handshake");
            return false;
         }
      }
      unsigned char nonce[kHashBytes];
      unsigned char digest[kHashBytes];
      std::string signature;
      if (RAND_bytes(nonce, sizeof nonce) != 1 ||
          EVP_Digest(nonce, sizeof nonce, digest, nullptr, EVP_sha256(), nullptr) != 1 ||
          !sign(digest, &signature)) {
         say("ipc: the server proof could not be made");
         return false;
      }
      const std::string proof = header(kServerHash, kHashBytes) +
                                std::string(reinterpret_cast<const char *>(digest), kHashBytes) +
                                header(kServerSignature, static_cast<uint32_t>(signature.size())) +
                                signature;
      uint32_t words[2];
      unsigned char info[kClientInfoBytes];
      if (!link.writeAll(proof, stop) || !link.readExact(words, sizeof words, stop, kHandshakeMs)) {
         say("ipc: a client left during the handshake");
         return false;
      }
      // The client writes its header words in its own (this host's) order.
      if (words[0] != kClientInfo || words[1] != kClientInfoBytes ||
          !link.readExact(info, sizeof info, stop, kHandshakeMs)) {
         say("ipc: a client sent no client information");
         return false;
      }
      if (CRYPTO_memcmp(info, magic.data(), kMagicBytes) != 0) {
         say("ipc: a client with a wrong magic was refused");
         return false;
      }
      const char *name = reinterpret_cast<const char *>(info + kMagicBytes);
      link.client.name.assign(name, strnlen(name, kNameBytes));
      memcpy(&link.client.id, info + kMagicBytes + kNameBytes, 8);
      memcpy(&link.client.heartbeatS, info + kMagicBytes + kNameBytes + 8, 4);
      return link.writeAll(header(kReady, 4) + std::string(4, '\0'), stop);
   }

   void serve(Link &link)
   {
      if (!handshake(link)) {
         drop(link);
         return;
      }
      link.ready = true;
      say("ipc: client " + link.client.name + " (" + std::to_string(link.client.id) +
          ") connected");
      if (owner->connected) {
         owner->connected(link.client);
      }
      for (;;) {
         uint32_t words[2];
         if (!link.readExact(words, sizeof words, stop, -1)) {
            break;
         }
         if (words[1] > kMaxPayload) {
            say("ipc: client " + link.client.name + " sent a frame of " + std::to_string(words[1]) +
                " bytes; dropped");
            break;
         }
         std::string payload(words[1], '\0');
         if (words[1] > 0 && !link.readExact(&payload[0], words[1], stop, -1)) {
            break;
         }
         if (words[0] == kData && owner->message) {
            owner->message(link.client, payload);
         }
      }
      say("ipc: client " + link.client.name + " left");
      if (owner->gone) {
         owner->gone(link.client);
      }
      drop(link);
   }

   void drop(Link &link)
   {
      std::lock_guard<std::mutex> hold(linksLock);
      for (auto it = links.begin(); it != links.end(); ++it) {
         if (it->get() == &link) {
            link.ready = false;
            shutdown(link.fd, SHUT_RDWR);
            links.erase(it);
            return;
         }
      }
   }
};

IpcServer::IpcServer() : impl_(new Impl)
{
   impl_->owner = this;
}

IpcServer::~IpcServer()
{
   Stop();
}

bool IpcServer::Start(const IpcFiles &files, std::string *error)
{
   Impl &s = *impl_;
   if (files.privateKeyFile.empty()) {
      s.key.reset(EVP_RSA_gen(2048));
   } else if (FILE *f = fopen(files.privateKeyFile.c_str(), "re")) {
      s.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      fclose(f);
   }
   if (s.key != nullptr && !EVP_PKEY_is_a(s.key.get(), "RSA")) {
      s.key.reset();
   }
   const std::string pem = s.key != nullptr ? publicKeyPem(s.key.get()) : "";
   // The TLS certificate carries the signing key, as clients require of the agent when the
   // machine's certificate carries it.
   if (pem.empty() || !makeMagic(&s.magic) || !s.cert.MakeFor(s.key.get(), 2)) {
      *error = "the server key, magic or certificate could not be made";
      return false;
   }
   s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in address {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   if (s.listener < 0 ||
       bind(s.listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
       listen(s.listener, 16) != 0 ||
       getsockname(s.listener, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
      *error = std::string("cannot listen on 127.0.0.1: ") + strerror(errno);
      return false;
   }
   s.port = ntohs(address.sin_port);
   if (!writeFile(files.publicKeyFile, pem, 0644) || !writeFile(files.magicFile, s.magic, 0600) ||
       !writeFile(files.portFile, std::to_string(s.port), 0644)) {
      *error = std::string("cannot write the server's files: ") + strerror(errno);
      return false;
   }
   s.acceptor = std::thread([&s] { s.acceptLoop(); });
   return true;
}

void IpcServer::Stop()
{
   Impl &s = *impl_;
   s.stop = true;
   if (s.acceptor.joinable()) {
      s.acceptor.join();
   }
   std::vector<std::thread> readers;
   {
      std::lock_guard<std::mutex> hold(s.linksLock);
      readers.swap(s.readers);
   }
   for (std::thread &t : readers) {
      t.join();
   }
   if (s.listener >= 0) {
      close(s.listener);
      s.listener = -1;
   }
}

uint16_t IpcServer::Port() const
{
   return impl_->port;
}

const std::string &IpcServer::Magic() const
{
   return impl_->magic;
}

bool IpcServer::Send(const std::string &clientName, const std::string &payload)
{
   std::vector<std::shared_ptr<Link>> targets;
   {
      std::lock_guard<std::mutex> hold(impl_->linksLock);
      for (const auto &link : impl_->links) {
         if (link->ready && link->client.name == clientName) {
            targets.push_back(link);
         }
      }
   }
   bool sent = false;
   for (const auto &link : targets) {
      sent = link->writeAll(header(kData, static_cast<uint32_t>(payload.size())) + payload,
                            impl_->stop) ||
             sent;
   }
   return sent;
}

} // namespace demo
