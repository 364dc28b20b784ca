// The proxy's HTTP server as FlarnProxy_Start drives it: start the worker threads, listen on
// an endpoint, shut down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace http2 {

class IHttpServer {
 public:
   virtual ~IHttpServer() = default;
   // Opens one listening endpoint (an empty address is the IPv4 any-address); true when it
   // listens, or listened already.
   virtual bool Listen(const std::string &address, uint32_t port) = 0;
   // Starts the worker threads that run every network handler.
   virtual bool Start(size_t threadCount) = 0;
   // Stops every handler and joins the threads; idempotent.
   virtual void Shutdown() = 0;
};

} // namespace http2
