// The IPC client beside a bare OpenSSL client, both against one in-process OpenSSL echo server
// that speaks the IPC server's handshake, on loopback, in a private mount namespace (needs
// root). Frames: 1000 frames of 1 KiB per iteration, queued and echoed; compare
// items_per_second Ours/Bare, goal 0.8 or more. RoundTrip: one 1 KiB frame out and its echo
// back; the p50_us and p99_us counters give the hand-off latency, goal under 1 ms added.

#include "ipcClient.h"

#include "privateSystemDirs.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrameBytes = 1024;
constexpr int kFramesPerIteration = 1000;
const std::string kMagic(40, 'b');

std::string Frame(uint32_t type, const std::string &payload, bool network)
{
   const uint32_t header[2] = {network ? htonl(type) : type,
                               network ? htonl(uint32_t(payload.size()))
                                       : uint32_t(payload.size())};
   return std::string(reinterpret_cast<const char *>(header), sizeof header) + payload;
}

bool ReadAll(SSL *ssl, void *buffer, size_t length)
{
   size_t done = 0;
   while (done < length) {
      const int n = SSL_read(ssl, static_cast<char *>(buffer) + done, int(length - done));
      if (n <= 0) {
         return false;
      }
      done += size_t(n);
   }
   return true;
}

bool WriteAll(SSL *ssl, const std::string &bytes)
{
   return SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
}

// The echo server: the handshake of the IPC server, then every data frame sent back.
class EchoServer {
 public:
   bool start()
   {
      key_ = EVP_RSA_gen(2048);
      X509 *cert = X509_new();
      X509_set_version(cert, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
      X509_set_pubkey(cert, key_);
      X509_NAME *name = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
      X509_set_issuer_name(cert, name);
      X509_sign(cert, key_, EVP_sha256());
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key_);
      X509_free(cert);

      FILE *pub = fopen("/usr/share/velkor/rui.pub", "w");
      if (pub == nullptr) {
         return false;
      }
      PEM_write_PUBKEY(pub, key_);
      fclose(pub);
      const std::string hash(32, '\x42');
      EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(key_, nullptr);
      EVP_PKEY_sign_init(sign);
      EVP_PKEY_CTX_set_rsa_padding(sign, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(sign, EVP_sha256());
      std::string signature(256, '\0');
      size_t length = signature.size();
      EVP_PKEY_sign(sign, reinterpret_cast<unsigned char *>(&signature[0]), &length,
                    reinterpret_cast<const unsigned char *>(hash.data()), hash.size());
      EVP_PKEY_CTX_free(sign);
      proof_ = Frame(2, hash, true) + Frame(3, signature, true);

      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(listener_, 8) != 0 ||
          getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
         return false;
      }
      std::ofstream("/var/velkor/ipc.port") << ntohs(addr.sin_port);
      std::thread([this] { acceptLoop(); }).detach();
      return true;
   }

 private:
   void acceptLoop()
   {
      for (;;) {
         const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            return;
         }
         std::thread([this, fd] { serve(fd); }).detach();
      }
   }
   void serve(int fd)
   {
      SSL *ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      char info[8 + 92];
      char ready[12] = {0, 0, 0, 7, 0, 0, 0, 4};
      if (SSL_accept(ssl) == 1 && WriteAll(ssl, proof_) && ReadAll(ssl, info, sizeof info) &&
          WriteAll(ssl, std::string(ready, sizeof ready))) {
         std::string payload;
         uint32_t header[2];
         while (ReadAll(ssl, header, sizeof header)) {
            payload.resize(header[1]);
            if (header[1] > 0 && !ReadAll(ssl, &payload[0], header[1])) {
               break;
            }
            if (header[0] == 4 && !WriteAll(ssl, Frame(4, payload, true))) {
               break;
            }
         }
      }
      SSL_free(ssl);
      close(fd);
   }

   EVP_PKEY *key_ = nullptr;
   SSL_CTX *ctx_ = nullptr;
   int listener_ = -1;
   std::string proof_;
};

EchoServer *Server()
{
   static EchoServer *server = [] {
      std::string why;
      if (!EnterPrivateSystemDirs({"/var", "/usr/share"}, &why)) {
         return static_cast<EchoServer *>(nullptr);
      }
      system("mkdir -p /var/velkor/orbagent /usr/share/velkor");
      auto *s = new EchoServer;
      return s->start() ? s : nullptr;
   }();
   return server;
}

// Counts the echoes that the client's message callback receives.
struct Echoes {
   std::mutex lock;
   std::condition_variable changed;
   uint64_t count = 0;
   static void OnMessage(char *, unsigned int, void *arg)
   {
      auto *self = static_cast<Echoes *>(arg);
      std::lock_guard<std::mutex> hold(self->lock);
      self->count++;
      self->changed.notify_all();
   }
   void waitFor(uint64_t n)
   {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return count >= n; });
   }
};

// A bare OpenSSL client that has done the IPC handshake.
struct BareClient {
   SSL_CTX *ctx = nullptr;
   SSL *ssl = nullptr;
   int fd = -1;
   bool connect()
   {
      std::ifstream in("/var/velkor/ipc.port");
      int port = 0;
      in >> port;
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(uint16_t(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
         return false;
      }
      ctx = SSL_CTX_new(TLS_client_method());
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      char proof[8 + 32 + 8 + 256];
      char ready[12];
      return SSL_connect(ssl) == 1 && ReadAll(ssl, proof, sizeof proof) &&
             WriteAll(ssl, Frame(1, std::string(92, '\0'), false)) &&
             ReadAll(ssl, ready, sizeof ready);
   }
   ~BareClient()
   {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      close(fd);
   }
};

void Percentiles(benchmark::State &state, std::vector<double> &us)
{
   std::sort(us.begin(), us.end());
   if (!us.empty()) {
      state.counters["p50_us"] = us[us.size() / 2];
      state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
   }
}

void BM_Frames_Ours(benchmark::State &state)
{
   if (Server() == nullptr) {
      state.SkipWithError("needs root for a private mount namespace");
      return;
   }
   Echoes echoes;
   if (!connectIpcServer(0, nullptr, &Echoes::OnMessage, kMagic.c_str(), "Bench", 0, &echoes)) {
      state.SkipWithError("connect failed");
      return;
   }
   const std::string payload(kFrameBytes, 'f');
   uint64_t sent = 0;
   for (auto _ : state) {
      for (int i = 0; i < kFramesPerIteration; i++) {
         invokeMsg(payload.data(), unsigned(payload.size()), 0, nullptr, nullptr, 0);
      }
      sent += kFramesPerIteration;
      echoes.waitFor(sent);
   }
   state.SetItemsProcessed(int64_t(sent));
   unregisterIpcService();
   waitServiceTerminate();
}

void BM_Frames_Bare(benchmark::State &state)
{
   if (Server() == nullptr) {
      state.SkipWithError("needs root for a private mount namespace");
      return;
   }
   BareClient client;
   if (!client.connect()) {
      state.SkipWithError("connect failed");
      return;
   }
   const std::string frame = Frame(4, std::string(kFrameBytes, 'f'), false);
   std::string echo(frame.size(), '\0');
   uint64_t sent = 0;
   for (auto _ : state) {
      // A writer thread and this reader, as the client's poller and receive loop.
      std::thread writer([&] {
         for (int i = 0; i < kFramesPerIteration; i++) {
            WriteAll(client.ssl, frame);
         }
      });
      for (int i = 0; i < kFramesPerIteration; i++) {
         ReadAll(client.ssl, &echo[0], echo.size());
      }
      writer.join();
      sent += kFramesPerIteration;
   }
   state.SetItemsProcessed(int64_t(sent));
}

void BM_RoundTrip_Ours(benchmark::State &state)
{
   if (Server() == nullptr) {
      state.SkipWithError("needs root for a private mount namespace");
      return;
   }
   Echoes echoes;
   if (!connectIpcServer(0, nullptr, &Echoes::OnMessage, kMagic.c_str(), "Bench", 0, &echoes)) {
      state.SkipWithError("connect failed");
      return;
   }
   const std::string payload(kFrameBytes, 'r');
   std::vector<double> us;
   uint64_t sent = 0;
   for (auto _ : state) {
      const auto started = Clock::now();
      invokeMsg(payload.data(), unsigned(payload.size()), 0, nullptr, nullptr, 0);
      echoes.waitFor(++sent);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
   }
   Percentiles(state, us);
   unregisterIpcService();
   waitServiceTerminate();
}

void BM_RoundTrip_Bare(benchmark::State &state)
{
   if (Server() == nullptr) {
      state.SkipWithError("needs root for a private mount namespace");
      return;
   }
   BareClient client;
   if (!client.connect()) {
      state.SkipWithError("connect failed");
      return;
   }
   const std::string frame = Frame(4, std::string(kFrameBytes, 'r'), false);
   std::string echo(frame.size(), '\0');
   std::vector<double> us;
   for (auto _ : state) {
      const auto started = Clock::now();
      WriteAll(client.ssl, frame);
      ReadAll(client.ssl, &echo[0], echo.size());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
   }
   Percentiles(state, us);
}

BENCHMARK(BM_Frames_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_Bare)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
