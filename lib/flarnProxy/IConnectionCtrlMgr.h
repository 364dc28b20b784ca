// The pairing side that the dispatcher forwards to: the display server's loopback address of a
// token, and the pairing of a client-facing and a loopback WebSocket.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

class IWorkerSessionMgr;
namespace http2 {
class IWebSocket;
}

class IConnectionCtrlMgr {
 public:
   virtual ~IConnectionCtrlMgr() = default;
   // Keeps the worker session manager (not owned); false for none.
   virtual bool Initialize(IWorkerSessionMgr *workerSessionMgr) = 0;
   // Forgets it; lookups fail afterwards.
   virtual void Release() = 0;
   // Pairs two new WebSockets under a new control; false (the caller keeps them) on failure.
   virtual bool Push(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
                     const boost::shared_ptr<http2::IWebSocket> &loopback) = 0;
   // The loopback address text and the decimal TCP port of the token's display server.
   virtual bool GetWorkerIpAndPort(const std::string &vauth, std::string &ip,
                                   std::string &port) = 0;
   // The key of the relay label of the token's display server (relayKey.h); false without one.
   virtual bool GetRelayKey(const std::string &vauth, std::string &keyHex) = 0;
};
