// One pair's control: it owns both WebSockets, tells each about the other, starts reading on
// both and closes both on the first failure either reports.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

class IWorkerSessionMgr;

namespace http2 {
class IWebSocket;
}

class IConnectionCtrl : public boost::enable_shared_from_this<IConnectionCtrl> {
 public:
   virtual ~IConnectionCtrl() = default;
   virtual bool Initialize(IWorkerSessionMgr *workerSessionMgr) = 0;
   virtual void Release() = 0;
   // Takes the pair over (the control then holds both) and starts it.
   virtual bool OnClientConnectCompleted(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
                                         const boost::shared_ptr<http2::IWebSocket> &loopback) = 0;
   // Closes the pair on the first call; later calls only log. Always true.
   virtual bool OnConnectionError(const std::string &vauth) = 0;
};
