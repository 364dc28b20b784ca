/*
 * Accepts TCP connections on one or more endpoints and runs their handlers on a shared pool of
 * threads. Listen opens a socket and queues the first accept; OnAccept starts the connection and
 * queues the next, so an endpoint has one accept or one pause outstanding. Start and Listen may
 * come in either order, since queued work waits in the I/O context until Run's workers pick it up.
 * Listen changes the endpoint list without a lock, so calls to it must not overlap. Shutdown is
 * final: nothing here restarts the context.
 */
#include "ProxyServerListener.h"

#include "Connection.h"
#include "agentLog.h"
#include "flarnProxy.h"
#include "logThrottle.h"

#include "CommonUtils.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>

namespace http2 {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kBacklog = 128;
constexpr uint32_t kLargestPort = 65535;
constexpr auto kStarvedPause = std::chrono::milliseconds(100);
constexpr auto kMemoryCheckInterval = std::chrono::seconds(5);

std::string endpointText(const tcp::endpoint &endpoint)
{
   const std::string address = endpoint.address().to_string();
   const std::string port = std::to_string(endpoint.port());
   return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Accept failures that pass once descriptors or memory are given back.
bool starvation(const boost::system::error_code &error)
{
   // Errno values have their meaning only in the system category; the same number in another
   // category is a different error.
   if (error.category() != boost::system::system_category()) {
      return false;
   }
   const int value = error.value();
   return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

} // namespace

// The work guard keeps run() from returning while no handler is queued, so the workers stay until
// Shutdown. The three pointers are kept but not owned, so what they point to must outlive the
// listener; proxy may be null.
ProxyServerListener::ProxyServerListener(IRequestDispatcher *dispatcher,
                                         asio::ssl::context *tlsContext, FlarnProxyInstance *proxy)
    : work_(asio::make_work_guard(ioContext_)), requestDispatcher_(dispatcher),
      tlsContext_(tlsContext), proxy_(proxy)
{
}

ProxyServerListener::~ProxyServerListener()
{
   if (!ioContext_.stopped()) {
      Shutdown();
   }
}

bool ProxyServerListener::Start(size_t threadCount)
{
   LogInfo("%s: Start proxy server listener.\n", "Start");
   threadCount_ = threadCount;
   armMemoryCheck();
   try {
      serverThread_ = std::make_unique<std::thread>(&ProxyServerListener::Run, this);
   } catch (const std::system_error &e) {
      LogError("%s: Failed to start the server thread: %s\n", "Start", e.what());
      return false;
   }
   return true;
}

// The handler arms the timer again only after its own work is done, so these checks never overlap.
// An error ends the chain.
void ProxyServerListener::armMemoryCheck()
{
   memoryCheck_.expires_after(kMemoryCheckInterval);
   memoryCheck_.async_wait([this](const boost::system::error_code &error) {
      if (!error) {
         Connection::GiveMemoryBackAfterChurn();
         armMemoryCheck();
      }
   });
}

// Runs on the server thread, which only starts the workers and waits for them; joining that thread
// in Shutdown therefore waits for the whole pool.
void ProxyServerListener::Run()
{
   LogInfo("%s: Start Http server with %zd working threads.\n", "Run", threadCount_);
   std::vector<std::thread> workers;
   for (size_t i = 0; i < threadCount_; i++) {
      try {
         workers.emplace_back([this] { ioContext_.run(); });
      } catch (const std::system_error &e) {
         LogError("%s: Failed to start worker thread %zu: %s\n", "Run", i, e.what());
         break;
      }
   }
   for (std::thread &worker : workers) {
      worker.join();
   }
   LogInfo("%s: HTTP Server exit.\n", "Run");
}

bool ProxyServerListener::Listen(const std::string &address, uint32_t port)
{
   boost::system::error_code error;
   // The error stays clear for an empty address. make_address resolves no names, so "localhost" is
   // refused.
   asio::ip::address ip = address.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::make_address(address, error);
   if (error) {
      LogError("%s: Invalid listen address '%s': %s\n", "Listen", address.c_str(),
               error.message().c_str());
      return false;
   }
   // Checked before the cast below, which would turn 65536 into 0, a request for a port of the
   // system's choosing.
   if (port > kLargestPort) {
      LogError("%s: Invalid listen port %u\n", "Listen", port);
      return false;
   }
   const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
   const std::string text = endpointText(endpoint);
   for (const auto &existing : acceptors_) {
      boost::system::error_code ignored;
      // The socket's actual endpoint is compared, so a request for port 0 is not taken for a
      // repeat: a bound socket reports the port it was given.
      if (existing->acceptor->local_endpoint(ignored) == endpoint) {
         LogDebug("%s: Already listening on endpoint %s\n", "Listen", text.c_str());
         return true;
      }
   }

   auto acceptor = std::make_shared<tcp::acceptor>(ioContext_);
   // These calls return the error they set, so a true condition means failure. On an early return
   // the local pointer is the only owner and closes the socket; acceptors_ gets only sockets that
   // listen.
   if (acceptor->open(endpoint.protocol(), error)) {
      LogError("%s: Error opening HTTP port: %d [%s]\n", "Listen", error.value(),
               error.message().c_str());
      return false;
   }
   if (ip.is_v6() && acceptor->set_option(asio::ip::v6_only(true), error)) {
      LogError("%s: Error setting IPV6_V6ONLY on '%s': %d [%s]\n", "Listen", text.c_str(),
               error.value(), error.message().c_str());
      return false;
   }
   // Comes before the first accept, whose Connection is built from the UDP settings.
   if (!InitializeUDP()) {
      LogError("%s: Unable to initialize UDP manager.\n", "Listen");
   }
   if (acceptor->set_option(tcp::acceptor::reuse_address(true), error) ||
       acceptor->set_option(tcp::no_delay(true), error)) {
      LogError("%s: Error setting options on '%s': %d [%s]\n", "Listen", text.c_str(),
               error.value(), error.message().c_str());
      return false;
   }
   if (acceptor->bind(endpoint, error)) {
      LogError("%s: Error binding HTTP port to '%s': %d [%s]\n", "Listen", text.c_str(),
               error.value(), error.message().c_str());
      return false;
   }
   if (acceptor->listen(kBacklog, error)) {
      LogError("%s: Error listening on HTTP port: %d [%s]\n", "Listen", error.value(),
               error.message().c_str());
      return false;
   }
   LogInfo("%s: Listening for connections on '%s', Max_Connections: %d\n", "Listen", text.c_str(),
           kBacklog);
   auto holder = std::make_shared<Endpoint>();
   holder->acceptor = acceptor;
   holder->pause = std::make_unique<asio::steady_timer>(ioContext_);
   acceptors_.push_back(holder);
   AcceptNewConnection(holder);
   return true;
}

bool ProxyServerListener::InitializeUDP()
{
   // The settings are read from proxy_ at the first Listen and kept for later endpoints, until
   // Shutdown clears the flag.
   if (udpInitialized_) {
      LogDebug("%s: UDP is already initialized.\n", "InitializeUDP");
      return true;
   }
   udpSupport_ = proxy_ != nullptr && proxy_->udpSupport;
   udpPort_ = proxy_ != nullptr ? proxy_->port : 0;
   udpInitialized_ = true;
   LogInfo("%s: UDP support is %s\n", "InitializeUDP", udpSupport_ ? "enabled" : "disabled");
   return true;
}

void ProxyServerListener::AcceptNewConnection(const std::shared_ptr<Endpoint> &endpoint)
{
   LogInfo("%s: Accept new connection.\n", "AcceptNewConnection");
   // The accept writes into this connection's socket, so the endpoint must hold the connection
   // until OnAccept. The handler's copy of the shared pointer keeps the endpoint itself alive.
   endpoint->pending =
       std::make_shared<Connection>(ioContext_, *tlsContext_, requestDispatcher_, !plainHttp_,
                                    udpSupport_, udpAddress4_, udpAddress6_, udpPort_);
   endpoint->acceptor->async_accept(
       endpoint->pending->GetSocket(),
       [this, endpoint](const boost::system::error_code &error) { OnAccept(error, endpoint); });
}

void ProxyServerListener::OnAccept(const boost::system::error_code &error,
                                   const std::shared_ptr<Endpoint> &endpoint)
{
   // Moved out so that the endpoint does not keep a started connection alive.
   std::shared_ptr<Connection> connection = std::move(endpoint->pending);
   if (!error) {
      endpoint->starved = false;
      LogInfo("%s: Starting connection...\n", "OnAccept");
      connection->Start();
      AcceptNewConnection(endpoint);
      return;
   }
   connection.reset();
   if (!starvation(error)) {
      FLARN_THROTTLED(LogError, "%s: onAccept Error:%d [%s]\n", "OnAccept", error.value(),
                      error.message().c_str());
      AcceptNewConnection(endpoint);
      return;
   }
   // Accepting again at once would fail again at once: the pending connection stays in the
   // backlog while descriptors or memory are short.
   if (!endpoint->starved) {
      endpoint->starved = true;
      LogError("%s: onAccept Error:%d [%s]; accepting again every %lld ms until it passes\n",
               "OnAccept", error.value(), error.message().c_str(),
               static_cast<long long>(kStarvedPause.count()));
   }
   endpoint->pause->expires_after(kStarvedPause);
   endpoint->pause->async_wait([this, endpoint](const boost::system::error_code &waitError) {
      if (!waitError) {
         AcceptNewConnection(endpoint);
      }
   });
}

// Must not be called from a handler: the worker would wait for itself, because the server thread
// joins every worker. stop() lets running handlers finish and leaves queued ones unrun. Once the
// join returns no handler is running, and a second call finds no thread to join.
void ProxyServerListener::Shutdown()
{
   const int64_t startMs = CommonUtils::GetClock64();
   LogInfo("%s: Shutting down requested.\n", "Shutdown");
   ioContext_.stop();
   LogInfo("%s: IO Service is stopped (%llu ms)", "Shutdown",
           static_cast<unsigned long long>(CommonUtils::GetClock64() - startMs));
   if (serverThread_ != nullptr) {
      serverThread_->join();
      serverThread_.reset();
   }
   udpInitialized_ = false;
   LogInfo("%s: Threads are down (%llu ms)\n", "Shutdown",
           static_cast<unsigned long long>(CommonUtils::GetClock64() - startMs));
}

} // namespace http2
