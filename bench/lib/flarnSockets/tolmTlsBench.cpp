// Throughput of TLS over Tolm against plain Tolm on loopback (one direction, one poll loop in
// this process, the FEC host thread beside it) and against AES-128-GCM through EVP on 16 KiB
// records, the crypto ceiling. The goal: TLS costs under 20 % of the plain Tolm throughput; the
// Tls row runs right after the Plain row and carries vs_plain (bytes per second).
#include "fecAsyncSocket.h"
#include "sslInt.h"
#include "sslState.h"
#include "sslVerify.h"
#include "str.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 32 MiB, which is 2048 sends of the 16 KiB buffer in Flow.
constexpr uint64_t kBytesPerIteration = 32ull << 20;

// Bytes per second of the last Plain run. It stays 0 until that row has run, and Tls then leaves
// out its ratios.
double gPlainRate = 0;

// Keeps the sender's queue topped up while the socket says it has room; the receiver counts.
struct Flow {
   // The run closes both sockets; Flow only borrows them.
   AsyncSocket *tx = nullptr;
   AsyncSocket *rx = nullptr;
   // Every queued send points at this one buffer. That works because its bytes never change, but
   // it must not be resized or freed while sends are pending.
   std::vector<uint8_t> out = std::vector<uint8_t>(16384, 0x5a);
   std::vector<uint8_t> in = std::vector<uint8_t>(65536);
   int inFlight = 0;
   bool inTopUp = false;
   uint64_t received = 0;
   bool failed = false;

   static void sent(void *, int, AsyncSocket *, void *cd) { static_cast<Flow *>(cd)->inFlight--; }
   static void got(void *, int len, AsyncSocket *, void *cd)
   {
      static_cast<Flow *>(cd)->received += static_cast<uint64_t>(len);
   }
   // An error on either socket ends both the top-up and the wait loop in run, so a broken
   // connection does not have to sit out the time limit.
   static void error(int, AsyncSocket *, void *cd) { static_cast<Flow *>(cd)->failed = true; }
   void topUp()
   {
      if (inTopUp) {
         return;
      }
      inTopUp = true;
      // At most 8 sends of 16 KiB are pending, so 128 KiB at a time, and fewer if the socket
      // reports a full send buffer first.
      while (inFlight < 8 && !failed && AsyncSocket_IsSendBufferFull(tx) == 0) {
         // Counted before the call, so that a completion running inside AsyncSocket_Send would
         // find its send already counted. A refused send is taken back below.
         inFlight++;
         if (AsyncSocket_Send(tx, out.data(), static_cast<int>(out.size()), sent, this) != 0) {
            inFlight--;
            failed = true;
         }
      }
      inTopUp = false;
   }
};

// Certificate, key and TLS contexts shared by the runs. If a setup step fails, ok stays false and
// only the TLS run is skipped.
struct World {
   std::string dir;
   SSL_CTX *serverCtx = nullptr;
   SSL_CTX *clientCtx = nullptr;
   SSLVerifyParam verify{};
   bool ok = false;

   World()
   {
      // A writable array, because mkdtemp replaces the X characters in place. dir is set only on
      // success, so the destructor removes nothing otherwise.
      char tmpl[] = "/tmp/tolmTlsBench.XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir = tmpl;
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                              " -addext subjectAltName=DNS:localhost -keyout '" +
                              dir + "/k.pem' -out '" + dir + "/c.pem' >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
         return;
      }
      SSLSetSystemRoot(dir.c_str()); // nothing of the machine's own settings
      SSL_Init();
      serverCtx = SSL_NewServerContext();
      clientCtx = SSL_NewClientContext();
      // The checks short-circuit, so no file is loaded into a null context. The self-signed c.pem
      // serves twice: as the server's certificate and as the client's trust anchor.
      ok = serverCtx != nullptr && clientCtx != nullptr &&
           SSL_CTX_use_certificate_file(serverCtx, (dir + "/c.pem").c_str(), SSL_FILETYPE_PEM) ==
               1 &&
           SSL_CTX_use_PrivateKey_file(serverCtx, (dir + "/k.pem").c_str(), SSL_FILETYPE_PEM) ==
               1 &&
           SSL_SetVerifyLocations(clientCtx, (dir + "/c.pem").c_str(), nullptr) == 1;
      verify.verifyMode = SSL_VERIFY_CERT;
      Str_Strcpy(verify.hostName, "localhost", sizeof verify.hostName);
   }
   ~World()
   {
      SSL_CTX_free(serverCtx);
      SSL_CTX_free(clientCtx);
      SSL_Exit();
      SSLSetSystemRoot(nullptr);
      if (!dir.empty()) {
         system(("rm -rf '" + dir + "'").c_str());
      }
   }
};

World &world()
{
   // Built on the first call, which run makes before its timed loop, so key generation is not
   // measured.
   static World w;
   return w;
}

// Set by the connect callbacks in run, which capture nothing and get no client data, hence
// globals. Each run resets them.
AsyncSocket *gServer = nullptr;
int gConnected = 0;

template <class Pred> bool pollUntil(Pred pred, int maxMs)
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
   while (!pred() && std::chrono::steady_clock::now() < end) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   // Asked once more, so a condition met during the last poll pass still counts when the time is
   // up.
   return pred();
}

// Does the whole transfer for both rows, which differ only in the tls flag. Returns bytes per
// second over all iterations, or 0 if there was no connection.
double run(benchmark::State &state, bool tls)
{
   World &w = world();
   if (tls && !w.ok) {
      state.SkipWithError("no TLS world");
      return 0;
   }
   Poll_InitDefault();
   FECAsyncSocket_Init();
   gServer = nullptr;
   gConnected = 0;
   int err = 0;
   AsyncSocket *listener = FECAsyncSocket_Listen(
       "127.0.0.1", 0, [](AsyncSocket *s, void *) { gServer = s; }, nullptr, nullptr, tls,
       w.serverCtx, nullptr, &err);
   AsyncSocket *client =
       listener == nullptr
           ? nullptr
           : FECAsyncSocket_Connect("localhost", static_cast<unsigned>(AsyncSocket_GetPort(listener)),
                                    [](AsyncSocket *, void *) { gConnected++; }, nullptr, 0,
                                    nullptr, tls, w.clientCtx, &w.verify, 1, nullptr, 0, nullptr,
                                    &err);
   double rate = 0;
   // The callbacks hold this object's address, so it has to outlive the sockets, which are closed
   // further down while it is still in scope.
   Flow f;
   if (client == nullptr || !pollUntil([] { return gServer != nullptr && gConnected == 1; }, 10000)) {
      state.SkipWithError("no connection");
   } else {
      f.tx = client;
      f.rx = gServer;
      AsyncSocket_SetErrorFn(f.tx, Flow::error, &f);
      AsyncSocket_SetErrorFn(f.rx, Flow::error, &f);
      AsyncSocket_RecvPartial(f.rx, f.in.data(), static_cast<int>(f.in.size()), Flow::got, &f);
      const auto begin = std::chrono::steady_clock::now();
      const uint64_t got0 = f.received;
      for (auto _ : state) {
         // Measured from what has arrived so far, so bytes beyond the previous target do not
         // shorten this iteration.
         const uint64_t target = f.received + kBytesPerIteration;
         const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         while (f.received < target && !f.failed && std::chrono::steady_clock::now() < limit) {
            // Refills the slots that completions freed during the previous poll pass.
            f.topUp();
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 200);
         }
      }
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const double bytes = static_cast<double>(f.received - got0);
      state.SetBytesProcessed(static_cast<int64_t>(bytes));
      rate = bytes / took;
      if (f.failed) {
         state.SkipWithError("transfer failed");
      }
   }
   // Closed before the socket layer and the poll loop shut down. After a failed setup some of the
   // three are still null.
   for (AsyncSocket *s : {client, gServer, listener}) {
      if (s != nullptr) {
         AsyncSocket_Close(s);
      }
   }
   FECAsyncSocket_Exit();
   Poll_Exit();
   return rate;
}

void Plain(benchmark::State &state)
{
   gPlainRate = run(state, false);
}

void Tls(benchmark::State &state)
{
   const double rate = run(state, true);
   if (gPlainRate > 0) {
      state.counters["vs_plain"] = rate / gPlainRate;
      // At 850 MB/s against 1000 MB/s plain, vs_plain is 0.85 and tls_cost 0.15.
      state.counters["tls_cost"] = 1 - rate / gPlainRate;
   }
}

// AES-128-GCM sealing of 16 KiB records through EVP.
void AesGcmCeiling(benchmark::State &state)
{
   // The extra 16 bytes hold the GCM tag, written right behind the ciphertext.
   std::vector<uint8_t> in(16384, 0x5a), out(16384 + 16);
   const uint8_t key[16] = {1, 2, 3};
   uint8_t iv[12] = {};
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   for (auto _ : state) {
      iv[0]++;
      int n = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
      // GCM has no padding, so this adds no bytes; it completes the tag, which can only be read
      // afterwards.
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
      benchmark::DoNotOptimize(out.data());
   }
   EVP_CIPHER_CTX_free(ctx);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Initialised before main, so the thread setup is done before a benchmark runs.
const bool kReady = (VThread_Init("main"), true);

} // namespace

// Registered ahead of Tls, which divides by the rate stored here. Real time is used because the
// FEC host thread's work would not show in this thread's CPU time.
BENCHMARK(Plain)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Tls)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AesGcmCeiling)->Unit(benchmark::kMicrosecond);
