// The public TCP port: a pool of worker threads running one I/O context, and per listening
// endpoint one accept pending at a time. Each accepted socket becomes an http2::Connection,
// which from its Start on keeps itself alive. IPv6 endpoints accept IPv6 clients only.
//
// When accepting fails for lack of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), the
// endpoint waits 100 ms before it accepts again and logs one line per burst of such failures.
// Every few seconds the listener has the memory of many ended connections given back
// (Connection::GiveMemoryBackAfterChurn).
#pragma once

#include "IHttpServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

class IRequestDispatcher;
struct FlarnProxyInstance;

namespace http2 {

class Connection;

class ProxyServerListener : public IHttpServer, private boost::noncopyable {
 public:
   ProxyServerListener(IRequestDispatcher *dispatcher, boost::asio::ssl::context *tlsContext,
                       FlarnProxyInstance *proxy);
   // Shuts down unless Shutdown ran already, then releases the endpoints and the I/O context.
   ~ProxyServerListener() override;

   // Fails with an error line for an address that is not an IP address text, a port above
   // 65535, or a socket, option, bind or listen failure.
   bool Listen(const std::string &address, uint32_t port) override;
   bool Start(size_t threadCount) override;
   void Shutdown() override;

 private:
   struct Endpoint {
      std::shared_ptr<Connection> pending;
      std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
      std::unique_ptr<boost::asio::steady_timer> pause;
      bool starved = false;
   };

   bool InitializeUDP();
   void AcceptNewConnection(const std::shared_ptr<Endpoint> &endpoint);
   void OnAccept(const boost::system::error_code &error, const std::shared_ptr<Endpoint> &endpoint);
   void Run();
   void armMemoryCheck();

   size_t threadCount_ = 0;
   std::unique_ptr<std::thread> serverThread_;
   bool udpInitialized_ = false;
   boost::asio::io_context ioContext_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::shared_ptr<Endpoint>> acceptors_;
   IRequestDispatcher *requestDispatcher_;
   bool plainHttp_ = false;
   boost::asio::ssl::context *tlsContext_;
   bool udpSupport_ = false;
   std::string udpAddress4_;
   std::string udpAddress6_;
   int32_t udpPort_ = 0;
   FlarnProxyInstance *proxy_;
   boost::asio::steady_timer memoryCheck_{ioContext_};
};

} // namespace http2
