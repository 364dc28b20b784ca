// TLS handshakes per second and bulk throughput of the wrapper over a socket pair, with the
// peers' figures beside them: openssl s_time -new against s_server with the same certificate,
// and as the ceiling of bulk transfer one thread sealing and opening AES-256-GCM records with
// libcrypto (bulk / ceiling is the figure that counts).
#include "sslConnect.h"
#include "sslInt.h"
#include "sslState.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

namespace {

std::string RunCapture(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[512];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   pclose(p);
   return out;
}

// A scratch root holding the default certificate and key, with SSL_Init run on it.
struct World {
   std::string root;
   std::string thumbprint;
   World()
   {
      char tmpl[] = "/tmp/vlkSslBenchXXXXXX";
      root = mkdtemp(tmpl);
      std::string dir = root + "/etc/velkor/ssl";
      RunCapture("mkdir -p '" + dir +
                 "' && openssl req -x509 -newkey ec -pkeyopt "
                 "ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                 dir + "/rui.key' -out '" + dir + "/rui.crt' -subj /CN=localhost -days 2 2>&1");
      SSLSetSystemRoot(root.c_str());
      SSL_Init();
      char tp[SSL_VERIFY_THUMBPRINT_BYTES];
      std::string pem = RunCapture("cat '" + dir + "/rui.crt'");
      SSL_GetCertThumbprintByNameFromPEM(pem.c_str(), "sha256", tp, sizeof tp);
      thumbprint = tp;
   }
   ~World() { RunCapture("rm -rf '" + root + "'"); }
};

World &GetWorld()
{
   static World world;
   return world;
}

// One handshake over a non-blocking socket pair driven from this thread.
bool Handshake(SSLSock *client, SSLSock *server, SSLVerifyParam *params)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
      return false;
   }
   *client = SSL_New(fds[0], true);
   *server = SSL_New(fds[1], true);
   *params = {};
   params->verifyMode = SSL_VERIFY_THUMBPRINT;
   strcpy(params->thumbprint, GetWorld().thumbprint.c_str());
   if (!SSL_SetupConnectAndVerifyWithContext(*client, params, "localhost",
                                             SSL_DefaultClientContext()) ||
       !SSL_AcceptWithContext(*server, SSL_DefaultServerContext())) {
      return false;
   }
   int c = 0, s = 0;
   for (int i = 0; i < 100 && (c != 1 || s != 1); i++) {
      if (c != 1 && (c = SSL_TryCompleteConnect(*client)) < 0) {
         return false;
      }
      if (s != 1 && (s = SSL_TryCompleteAccept(*server)) < 0) {
         return false;
      }
   }
   return c == 1 && s == 1;
}

void BM_Handshake(benchmark::State &state)
{
   GetWorld();
   for (auto _ : state) {
      SSLSock client, server;
      SSLVerifyParam params;
      if (!Handshake(&client, &server, &params)) {
         state.SkipWithError("handshake failed");
      }
      SSL_Shutdown(client);
      SSL_Shutdown(server);
   }
   state.counters["handshakes_per_s"] =
       benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

   // The peer: s_time opening new connections to s_server with the same certificate for 1 s.
   static double peerRate = -1;
   if (peerRate < 0) {
      std::string dir = GetWorld().root + "/etc/velkor/ssl";
      std::string out = RunCapture(
          "(sleep 3 | timeout 5 openssl s_server -accept 127.0.0.1:0 -cert '" + dir +
          "/rui.crt' -key '" + dir + "/rui.key' -tls1_2 > '" + GetWorld().root +
          "/s_server.out' 2>&1 &) ; sleep 0.3; port=$(grep -o 'ACCEPT 127.0.0.1:[0-9]*' '" +
          GetWorld().root +
          "/s_server.out' | cut -d: -f2); timeout 4 openssl s_time -connect "
          "127.0.0.1:$port -new -time 1 2>/dev/null | grep 'connections/user sec'");
      peerRate = out.empty() ? 0 : atof(out.c_str() + out.find(';') + 1);
   }
   state.counters["s_time_new_per_user_s"] = peerRate;
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// Bulk transfer through the wrapper over a socket pair, one thread writing on one side and
// reading on the other: range(0) bytes per write, range(1) 0 from the client, 1 from the server.
// The label names the negotiated cipher.
void BM_Bulk(benchmark::State &state)
{
   GetWorld();
   SSLSock client, server;
   SSLVerifyParam params;
   if (!Handshake(&client, &server, &params)) {
      state.SkipWithError("handshake failed");
      return;
   }
   SSLSock writer = state.range(1) == 0 ? client : server;
   SSLSock reader = state.range(1) == 0 ? server : client;
   const size_t chunk = static_cast<size_t>(state.range(0));
   std::string data(chunk, 'x');
   std::string sink(chunk, '\0');
   for (auto _ : state) {
      size_t sent = 0, got = 0;
      while (got < chunk) {
         if (sent < chunk) {
            ssize_t n = SSL_Write(writer, data.data() + sent, chunk - sent);
            sent += n > 0 ? static_cast<size_t>(n) : 0;
         }
         ssize_t n = SSL_Read(reader, sink.data(), chunk);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
   state.SetLabel(SSL_get_cipher_name(client->ssl));
   SSL_Shutdown(client);
   SSL_Shutdown(server);
}
BENCHMARK(BM_Bulk)
    ->Args({16384, 0})
    ->Args({16384, 1})
    ->Args({262144, 0})
    ->Args({262144, 1})
    ->ArgNames({"bytes", "fromServer"});

// The ceiling of the same work on one thread: AES-256-GCM (the cipher the wrapper's default
// contexts negotiate here) sealing and opening each 16 KiB record with its 13 bytes of
// additional data, as TLS 1.2 does, through libcrypto's EVP interface (what openssl speed -evp
// aes-256-gcm runs, both ways).
class Aes256GcmRecords {
 public:
   static constexpr size_t kRecord = 16384;
   Aes256GcmRecords()
       : plain_(kRecord, 'x'), sealed_(kRecord, '\0'), opened_(kRecord, '\0'),
         enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new())
   {
      EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, key_, iv_);
      EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, key_, iv_);
   }
   ~Aes256GcmRecords()
   {
      EVP_CIPHER_CTX_free(enc_);
      EVP_CIPHER_CTX_free(dec_);
   }
   Aes256GcmRecords(const Aes256GcmRecords &) = delete;
   Aes256GcmRecords &operator=(const Aes256GcmRecords &) = delete;

   // Seals one record and opens it again; false when the tag does not match.
   bool SealAndOpen()
   {
      int n = 0;
      EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv_);
      EVP_EncryptUpdate(enc_, nullptr, &n, aad_, sizeof aad_);
      EVP_EncryptUpdate(enc_, reinterpret_cast<unsigned char *>(sealed_.data()), &n,
                        reinterpret_cast<const unsigned char *>(plain_.data()), kRecord);
      EVP_EncryptFinal_ex(enc_, nullptr, &n);
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, sizeof tag_, tag_);
      EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv_);
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, sizeof tag_, tag_);
      EVP_DecryptUpdate(dec_, nullptr, &n, aad_, sizeof aad_);
      EVP_DecryptUpdate(dec_, reinterpret_cast<unsigned char *>(opened_.data()), &n,
                        reinterpret_cast<const unsigned char *>(sealed_.data()), kRecord);
      return EVP_DecryptFinal_ex(dec_, nullptr, &n) == 1;
   }

 private:
   unsigned char key_[32] = {1}, iv_[12] = {2}, aad_[13] = {3}, tag_[16] = {};
   std::string plain_, sealed_, opened_;
   EVP_CIPHER_CTX *enc_;
   EVP_CIPHER_CTX *dec_;
};

void BM_CeilingAes256GcmSealAndOpen(benchmark::State &state)
{
   Aes256GcmRecords records;
   for (auto _ : state) {
      if (!records.SealAndOpen()) {
         state.SkipWithError("tag mismatch");
         break;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Aes256GcmRecords::kRecord));
}
BENCHMARK(BM_CeilingAes256GcmSealAndOpen);

double ThreadCpuSeconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bulk against the ceiling in one run: each iteration moves range(0) bytes through the wrapper
// (as BM_Bulk) and then seals and opens as many bytes of 16 KiB records, each half timed by this
// thread's CPU clock, so that the load of a shared machine weighs on both alike. over_ceiling is
// the bulk rate over the ceiling rate, the figure that counts.
void BM_BulkOverCeiling(benchmark::State &state)
{
   GetWorld();
   SSLSock client, server;
   SSLVerifyParam params;
   if (!Handshake(&client, &server, &params)) {
      state.SkipWithError("handshake failed");
      return;
   }
   SSLSock writer = state.range(1) == 0 ? client : server;
   SSLSock reader = state.range(1) == 0 ? server : client;
   const size_t chunk = static_cast<size_t>(state.range(0));
   std::string data(chunk, 'x');
   std::string sink(chunk, '\0');
   Aes256GcmRecords records;
   double bulkSeconds = 0, ceilingSeconds = 0;
   for (auto _ : state) {
      const double began = ThreadCpuSeconds();
      size_t sent = 0, got = 0;
      while (got < chunk) {
         if (sent < chunk) {
            ssize_t n = SSL_Write(writer, data.data() + sent, chunk - sent);
            sent += n > 0 ? static_cast<size_t>(n) : 0;
         }
         ssize_t n = SSL_Read(reader, sink.data(), chunk);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
      const double moved = ThreadCpuSeconds();
      for (size_t done = 0; done < chunk; done += Aes256GcmRecords::kRecord) {
         if (!records.SealAndOpen()) {
            state.SkipWithError("tag mismatch");
            break;
         }
      }
      bulkSeconds += moved - began;
      ceilingSeconds += ThreadCpuSeconds() - moved;
   }
   state.counters["over_ceiling"] = bulkSeconds > 0 ? ceilingSeconds / bulkSeconds : 0;
   state.SetLabel(SSL_get_cipher_name(client->ssl));
   SSL_Shutdown(client);
   SSL_Shutdown(server);
}
BENCHMARK(BM_BulkOverCeiling)
    ->Args({16384, 0})
    ->Args({16384, 1})
    ->Args({262144, 0})
    ->Args({262144, 1})
    ->ArgNames({"bytes", "fromServer"});

} // namespace
