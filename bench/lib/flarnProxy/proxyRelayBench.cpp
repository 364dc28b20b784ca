// The proxy's WebSocket relay beside nginx 1.22 proxying the same WebSocket traffic (same
// certificate, TLS 1.3, four workers each), in a private mount and network namespace (run as
// root). A Boost.Beast display server on loopback echoes every message; Boost.Beast wss clients
// connect through either server.
// - Throughput/N: N streams carry 256 MiB in all each way (64 KiB messages, echoed);
//   counters proxy_MiBps, nginx_MiBps (each way) and ratio = proxy / nginx, goal 1 or more.
// - IdlePairs: K connections opened and left idle; per pair the server's resident memory
//   (proxy: its process; nginx: master and workers), descriptors, and the CPU it used over 5 s
//   while idle; ratio_rss = proxy / nginx per pair, goal 1 or less. K is 4000: the runtime's
//   poll loop serves at most 4095 descriptors per class, one per loopback socket.
// A connection that fails, a stream that ends early and a run past kRunLimit end the row with
// the error (no numbers) instead of aborting the program or counting as done.

#include "proxyBenchRig.h"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kServerPort = 5901;
constexpr int kProxyPort = 22443;
constexpr int kNginxPort = 8443;
constexpr int kWorkers = 4;
constexpr size_t kMessage = 65536;
constexpr size_t kTotalEachWay = 256u << 20;
constexpr int kIdlePairs = 4000;
const char kTarget[] = "/d/r1/?vauth=benchTok01";
constexpr std::chrono::seconds kRunLimit{120};

// The display server: accepts with a session cookie and the "binary" subprotocol, echoes.
class EchoServer {
 public:
   EchoServer() : acceptor_(io_)
   {
      const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), kServerPort);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(tcp::acceptor::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen();
      accept();
      for (int i = 0; i < kWorkers; i++) {
         threads_.emplace_back([this] { io_.run(); });
      }
   }
   ~EchoServer()
   {
      io_.stop();
      for (std::thread &t : threads_) {
         t.join();
      }
   }

 private:
   struct Session : std::enable_shared_from_this<Session> {
      explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
      websocket::stream<tcp::socket> ws;
      beast::flat_buffer buffer;
      void start()
      {
         ws.set_option(websocket::stream_base::decorator([](websocket::response_type &res) {
            res.set(beast::http::field::set_cookie, "session=benchCookie; Path=/");
            res.set(beast::http::field::sec_websocket_protocol, "binary");
         }));
         ws.async_accept([self = shared_from_this()](beast::error_code e) {
            if (!e) {
               self->read();
            }
         });
      }
      void read()
      {
         ws.async_read(buffer, [self = shared_from_this()](beast::error_code e, size_t) {
            if (e) {
               return;
            }
            self->ws.binary(true);
            self->ws.async_write(self->buffer.data(), [self](beast::error_code we, size_t) {
               self->buffer.consume(self->buffer.size());
               if (!we) {
                  self->read();
               }
            });
         });
      }
   };

   void accept()
   {
      acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code e, tcp::socket s) {
         if (!e) {
            std::make_shared<Session>(std::move(s))->start();
         }
         accept();
      });
   }

   asio::io_context io_;
   tcp::acceptor acceptor_;
   std::vector<std::thread> threads_;
};

using Wss = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Throws std::exception (the step and the reason) when the connection or its upgrade fails.
std::unique_ptr<Wss> Connect(asio::io_context &io, asio::ssl::context &tls, int port)
{
   auto ws = std::make_unique<Wss>(asio::make_strand(io), tls);
   tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
   const char *step = "connect";
   try {
      beast::get_lowest_layer(*ws).connect(endpoint);
      step = "TLS handshake";
      ws->next_layer().handshake(asio::ssl::stream_base::client);
      ws->set_option(websocket::stream_base::decorator([](websocket::request_type &req) {
         req.set(beast::http::field::sec_websocket_protocol, "binary");
      }));
      step = "WebSocket upgrade";
      ws->handshake("127.0.0.1", kTarget);
   } catch (const boost::system::system_error &e) {
      throw std::runtime_error(std::string(step) + " to port " + std::to_string(port) +
                               " failed: " + e.code().message());
   }
   ws->binary(true);
   return ws;
}

// One stream: sends its share in messages and reads the echo back, both at once. done gets
// an empty text once all came back, else what ended the stream.
struct Stream {
   std::unique_ptr<Wss> ws;
   std::vector<uint8_t> out = std::vector<uint8_t>(kMessage, 0x5a);
   beast::flat_buffer in;
   size_t toSend = 0;
   size_t toReceive = 0;
   std::function<void(const std::string &)> done;

   void send()
   {
      if (toSend == 0) {
         return;
      }
      const size_t n = std::min(toSend, kMessage);
      toSend -= n;
      ws->async_write(asio::buffer(out.data(), n), [this](beast::error_code e, size_t) {
         if (e) {
            done("write: " + e.message());
         } else {
            send();
         }
      });
   }
   void receive()
   {
      ws->async_read_some(in.prepare(kMessage), [this](beast::error_code e, size_t n) {
         if (e) {
            done("read with " + std::to_string(toReceive) + " bytes to come: " + e.message());
            return;
         }
         in.commit(n);
         in.consume(n);
         toReceive = n >= toReceive ? 0 : toReceive - n;
         if (toReceive == 0) {
            done("");
         } else {
            receive();
         }
      });
   }
};

// MiB/s each way; throws std::exception with the first failure.
double Throughput(int port, int streams)
{
   asio::io_context io;
   asio::ssl::context tls(asio::ssl::context::tls_client);
   tls.set_verify_mode(asio::ssl::verify_none);
   std::vector<std::unique_ptr<Stream>> all;
   for (int i = 0; i < streams; i++) {
      auto s = std::make_unique<Stream>();
      s->ws = Connect(io, tls, port);
      s->toSend = s->toReceive = kTotalEachWay / size_t(streams);
      all.push_back(std::move(s));
   }
   std::atomic<int> left{streams};
   std::mutex failureMutex;
   std::string failure;
   auto fail = [&](const std::string &why) {
      {
         std::lock_guard<std::mutex> hold(failureMutex);
         if (failure.empty()) {
            failure = why;
         }
      }
      io.stop();
   };
   asio::steady_timer limit(io, kRunLimit);
   limit.async_wait([&](beast::error_code e) {
      if (!e) {
         fail("not done within " + std::to_string(kRunLimit.count()) + " s");
      }
   });
   const auto start = std::chrono::steady_clock::now();
   for (size_t i = 0; i < all.size(); i++) {
      Stream &s = *all[i];
      s.done = [&, i](const std::string &why) {
         if (!why.empty()) {
            fail("stream " + std::to_string(i) + ": " + why);
         } else if (--left == 0) {
            io.stop();
         }
      };
      asio::post(s.ws->get_executor(), [p = &s] {
         p->send();
         p->receive();
      });
   }
   std::vector<std::thread> threads;
   for (int i = 0; i < kWorkers; i++) {
      threads.emplace_back([&io] { io.run(); });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   const double seconds =
       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   if (!failure.empty()) {
      throw std::runtime_error(failure);
   }
   return double(kTotalEachWay) / double(1 << 20) / seconds;
}

struct Usage {
   double rssKiB = 0;
   double fds = 0;
   double cpuTicks = 0;
};

Usage Measure(const std::vector<pid_t> &pids)
{
   Usage u;
   for (pid_t pid : pids) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
         if (line.rfind("VmRSS:", 0) == 0) {
            u.rssKiB += std::stod(line.substr(6));
         }
      }
      DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
      if (d != nullptr) {
         while (readdir(d) != nullptr) {
            u.fds++;
         }
         closedir(d);
      }
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::istringstream fields(text.substr(text.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 15 && fields >> field; i++) {
         if (i == 14 || i == 15) {
            u.cpuTicks += std::stod(field);
         }
      }
   }
   return u;
}

// nginx's master and its workers (waited for: they start after the master listens).
std::vector<pid_t> Family(pid_t master)
{
   std::vector<pid_t> pids;
   for (int attempt = 0; attempt < 50 && pids.size() < size_t(kWorkers) + 1; attempt++) {
      pids = {master};
      const std::string out =
          proxyBench::Output("pgrep -P " + std::to_string(master) + " 2>/dev/null");
      std::istringstream in(out);
      pid_t child;
      while (in >> child) {
         pids.push_back(child);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
   }
   return pids;
}

// Per pair: resident KiB, descriptors and CPU ticks over 5 idle seconds.
Usage IdleCost(int port, const std::vector<pid_t> &pids)
{
   asio::io_context io;
   asio::ssl::context tls(asio::ssl::context::tls_client);
   tls.set_verify_mode(asio::ssl::verify_none);
   const Usage before = Measure(pids);
   std::vector<std::unique_ptr<Wss>> pairs;
   for (int i = 0; i < kIdlePairs; i++) {
      pairs.push_back(Connect(io, tls, port));
   }
   std::this_thread::sleep_for(std::chrono::seconds(1));
   const Usage loaded = Measure(pids);
   std::this_thread::sleep_for(std::chrono::seconds(5));
   const Usage after = Measure(pids);
   Usage per;
   per.rssKiB = (loaded.rssKiB - before.rssKiB) / kIdlePairs;
   per.fds = (loaded.fds - before.fds) / kIdlePairs;
   per.cpuTicks = after.cpuTicks - loaded.cpuTicks;
   return per;
}

void RaiseDescriptors()
{
   const rlimit limit{65536, 65536};
   setrlimit(RLIMIT_NOFILE, &limit);
}

// Enters the namespace and starts the display server, once for the program.
bool Enter(benchmark::State &state)
{
   std::string why;
   if (!proxyBench::EnterNamespace(&why)) {
      state.SkipWithError(why.c_str());
      return false;
   }
   RaiseDescriptors();
   static EchoServer *echo = new EchoServer();
   (void)echo;
   return true;
}

// Runs measure; on an exception ends the row with the server's name and its message.
template <typename Measure>
bool Measured(benchmark::State &state, const char *server, Measure measure)
{
   try {
      measure();
      return true;
   } catch (const std::exception &e) {
      state.SkipWithError((std::string(server) + ": " + e.what()).c_str());
      return false;
   }
}

std::unique_ptr<proxyBench::Proxy> StartProxy()
{
   auto proxy = std::make_unique<proxyBench::Proxy>(
       kProxyPort, "FlarnProxy.NumHttpThreads = \"4\"\nFlarnProxy.MaxConnections = \"20000\"\n");
   proxy->request("<Request name=\"AddConnectionEntry\" vauth=\"benchTok01\" tcpport=\"5901\" "
                  "udpport=\"6001\" sessionid=\"1\"/>");
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   return proxy;
}

std::unique_ptr<proxyBench::Nginx> StartNginx()
{
   return std::make_unique<proxyBench::Nginx>(
       kNginxPort,
       "server {\n" + proxyBench::NginxTls(kNginxPort) +
           "location / {\nproxy_pass http://127.0.0.1:5901;\nproxy_http_version 1.1;\n"
           "proxy_set_header Upgrade $http_upgrade;\nproxy_set_header Connection \"upgrade\";\n"
           "proxy_buffering off;\nproxy_read_timeout 3600s;\n}\n}",
       kWorkers);
}

void BM_Throughput(benchmark::State &state)
{
   if (!Enter(state)) {
      return;
   }
   const int streams = static_cast<int>(state.range(0));
   for (auto _ : state) {
      double proxyRate = 0;
      double nginxRate = 0;
      {
         auto proxy = StartProxy();
         if (!proxy->ready()) {
            state.SkipWithError("the proxy did not start");
            return;
         }
         if (!Measured(state, "proxy", [&] { proxyRate = Throughput(kProxyPort, streams); })) {
            return;
         }
      }
      {
         auto nginx = StartNginx();
         if (!nginx->ready()) {
            state.SkipWithError("nginx did not start");
            return;
         }
         if (!Measured(state, "nginx", [&] { nginxRate = Throughput(kNginxPort, streams); })) {
            return;
         }
      }
      state.counters["proxy_MiBps"] = proxyRate;
      state.counters["nginx_MiBps"] = nginxRate;
      state.counters["ratio"] = nginxRate > 0 ? proxyRate / nginxRate : 0;
   }
}

void BM_IdlePairs(benchmark::State &state)
{
   if (!Enter(state)) {
      return;
   }
   for (auto _ : state) {
      Usage proxyCost;
      Usage nginxCost;
      {
         auto proxy = StartProxy();
         if (!proxy->ready()) {
            state.SkipWithError("the proxy did not start");
            return;
         }
         if (!Measured(state, "proxy", [&] { proxyCost = IdleCost(kProxyPort, {proxy->pid()}); })) {
            return;
         }
      }
      {
         auto nginx = StartNginx();
         if (!nginx->ready()) {
            state.SkipWithError("nginx did not start");
            return;
         }
         const std::vector<pid_t> family = Family(nginx->pid());
         state.counters["nginx_processes"] = double(family.size());
         if (!Measured(state, "nginx", [&] { nginxCost = IdleCost(kNginxPort, family); })) {
            return;
         }
      }
      state.counters["proxy_KiB_per_pair"] = proxyCost.rssKiB;
      state.counters["nginx_KiB_per_pair"] = nginxCost.rssKiB;
      state.counters["ratio_rss"] = nginxCost.rssKiB > 0 ? proxyCost.rssKiB / nginxCost.rssKiB : 0;
      state.counters["proxy_fds_per_pair"] = proxyCost.fds;
      state.counters["nginx_fds_per_pair"] = nginxCost.fds;
      state.counters["proxy_idle_ticks"] = proxyCost.cpuTicks;
      state.counters["nginx_idle_ticks"] = nginxCost.cpuTicks;
   }
}

BENCHMARK(BM_Throughput)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdlePairs)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
