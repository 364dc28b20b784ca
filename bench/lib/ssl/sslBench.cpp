// TLS handshakes per second and bulk throughput of the wrapper over a socket pair, with the
// peers' figures beside them: openssl s_time -new against s_server with the same certificate,
// and openssl speed -evp aes-128-gcm as the ceiling of bulk encryption.
#include "sslConnect.h"
#include "sslInt.h"
#include "sslState.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

void BM_Bulk(benchmark::State &state)
{
   GetWorld();
   SSLSock client, server;
   SSLVerifyParam params;
   if (!Handshake(&client, &server, &params)) {
      state.SkipWithError("handshake failed");
      return;
   }
   const size_t chunk = static_cast<size_t>(state.range(0));
   std::string data(chunk, 'x');
   std::string sink(chunk, '\0');
   for (auto _ : state) {
      size_t sent = 0, got = 0;
      while (got < chunk) {
         if (sent < chunk) {
            ssize_t n = SSL_Write(client, data.data() + sent, chunk - sent);
            sent += n > 0 ? static_cast<size_t>(n) : 0;
         }
         ssize_t n = SSL_Read(server, sink.data(), chunk);
         got += n > 0 ? static_cast<size_t>(n) : 0;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
   static double ceiling = -1;
   if (ceiling < 0) {
      // "AES-128-GCM ... <rate>k" in thousands of bytes per second for 16384-byte blocks.
      std::string out = RunCapture("openssl speed -evp aes-128-gcm -seconds 1 -bytes 16384 "
                                   "2>/dev/null | tail -1");
      size_t pos = out.find_last_of(' ', out.find_last_not_of(" \nk"));
      ceiling = pos == std::string::npos ? 0 : atof(out.c_str() + pos) * 1000.0;
   }
   state.counters["speed_aes128gcm_bytes_per_s"] = ceiling;
   SSL_Shutdown(client);
   SSL_Shutdown(server);
}
BENCHMARK(BM_Bulk)->Arg(16384)->Arg(262144);

} // namespace
