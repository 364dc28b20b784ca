// The addresses of an accepted connection's socket, read under the connection's mutex.

#include "Connection.h"

#include "agentLog.h"

namespace http2 {

namespace {

uint32_t ipv4Value(const boost::asio::ip::address &address)
{
   return address.is_v4() ? address.to_v4().to_uint() : 0;
}

} // namespace

uint16_t Connection::GetRemotePort()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   const uint16_t port = GetSocket().remote_endpoint().port();
   LogDebug("Connection->%s: Get the remote port %u\n", "GetRemotePort",
            static_cast<unsigned>(port));
   return port;
}

std::string Connection::GetRemoteAddrString()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   const std::string address = GetSocket().remote_endpoint().address().to_string();
   LogDebug("Connection->%s: Get the remote address %s.\n", "GetRemoteAddrString", address.c_str());
   return address;
}

uint32_t Connection::GetRemoteAddr()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return ipv4Value(GetSocket().remote_endpoint().address());
}

uint32_t Connection::GetLocalAddr()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   const uint32_t address = ipv4Value(GetSocket().local_endpoint().address());
   LogDebug("Connection->%s: Get local address %lu\n", "GetLocalAddr",
            static_cast<unsigned long>(address));
   return address;
}

uint16_t Connection::GetLocalPort()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   const uint16_t port = GetSocket().local_endpoint().port();
   LogDebug("Connection->%s: Get local port %u\n", "GetLocalPort", static_cast<unsigned>(port));
   return port;
}

std::string Connection::GetLocalAddrString()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   const std::string address = GetSocket().local_endpoint().address().to_string();
   LogDebug("Connection->%s: Get local address %s\n", "GetLocalAddrString", address.c_str());
   return address;
}

} // namespace http2
