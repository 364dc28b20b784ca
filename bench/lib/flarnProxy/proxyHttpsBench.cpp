// The proxy's public port beside nginx 1.22 with the same certificate, TLS 1.3 and four workers
// each (the proxy's FlarnProxy.NumHttpThreads, nginx's worker_processes), in a private mount and
// network namespace (run as root):
// - CertPage: requests per second of `wrk -t4 -c64 -d5s` for certAccept.html, nginx serving the
//   same 699 bytes from a file; counter ratio = proxy / nginx, goal 0.8 or more.
// - NewHandshakes: new TLS connections per second of `openssl s_time -new -time 5`; counter
//   ratio = proxy / nginx, goal 0.9 or more.
// Each row runs both servers one after the other; a row whose servers cannot start is skipped.

#include "RequestHandlers.h"
#include "proxyBenchRig.h"

#include <benchmark/benchmark.h>

#include <regex>

namespace {

constexpr int kProxyPort = 22443;
constexpr int kNginxPort = 8443;
constexpr int kWorkers = 4;

double Number(const std::string &text, const std::string &pattern)
{
   std::smatch m;
   return std::regex_search(text, m, std::regex(pattern)) ? std::stod(m[1]) : 0.0;
}

double WrkRate(int port)
{
   const std::string out = proxyBench::Output(
       "wrk -t4 -c64 -d5s https://127.0.0.1:" + std::to_string(port) + "/certAccept.html 2>&1");
   return Number(out, R"(Requests/sec:\s+([0-9.]+))");
}

double HandshakeRate(int port)
{
   const std::string out = proxyBench::Output(
       "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 5 2>&1");
   const double connections = Number(out, R"(([0-9]+) connections in [0-9.]+s)");
   const double seconds = Number(out, R"([0-9]+ connections in ([0-9.]+)s)");
   return seconds > 0 ? connections / seconds : 0.0;
}

// Both servers for one measurement, or a skip reason.
template <typename Measure> void Compare(benchmark::State &state, Measure measure)
{
   std::string why;
   if (!proxyBench::EnterNamespace(&why)) {
      state.SkipWithError(why.c_str());
      return;
   }
   const std::string dir = std::string(proxyBench::kScratch) + "/pages";
   proxyBench::Run("mkdir -p " + dir);
   proxyBench::WriteFile(dir + "/certAccept.html",
                         std::string(kCertAcceptPage, kCertAcceptPageLength));
   for (auto _ : state) {
      double proxyRate = 0;
      double nginxRate = 0;
      {
         proxyBench::Proxy proxy(kProxyPort, "FlarnProxy.NumHttpThreads = \"" +
                                                 std::to_string(kWorkers) + "\"\n");
         if (!proxy.ready()) {
            state.SkipWithError("the proxy did not start");
            return;
         }
         proxyRate = measure(kProxyPort);
      }
      {
         proxyBench::Nginx nginx(
             kNginxPort, "server {\n" + proxyBench::NginxTls(kNginxPort) + "root " + dir + ";\n}",
             kWorkers);
         if (!nginx.ready()) {
            state.SkipWithError("nginx did not start");
            return;
         }
         nginxRate = measure(kNginxPort);
      }
      state.counters["proxy_per_s"] = proxyRate;
      state.counters["nginx_per_s"] = nginxRate;
      state.counters["ratio"] = nginxRate > 0 ? proxyRate / nginxRate : 0;
   }
}

void BM_CertPage(benchmark::State &state)
{
   Compare(state, WrkRate);
}

void BM_NewHandshakes(benchmark::State &state)
{
   Compare(state, HandshakeRate);
}

BENCHMARK(BM_CertPage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_NewHandshakes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
