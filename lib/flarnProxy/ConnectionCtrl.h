// The control of one pair of WebSockets. The pair owns itself: the control holds both sides and
// each side holds the control and the other side; the first failure either reports closes both
// (once: a second report only logs), and each side then drops its references as it finishes
// closing.
#pragma once

#include "IConnectionCtrl.h"

#include <mutex>

class ConnectionCtrl : public IConnectionCtrl {
 public:
   static ConnectionCtrl *CreateInstance();

   bool Initialize(IWorkerSessionMgr *workerSessionMgr) override;
   void Release() override;
   bool OnClientConnectCompleted(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
                                 const boost::shared_ptr<http2::IWebSocket> &loopback) override;
   bool OnConnectionError(const std::string &vauth) override;

   void CloseClientFacingWebSocket();
   void CloseLoopbackWebSocket();

 private:
   IWorkerSessionMgr *workerSessionMgr_ = nullptr;
   boost::shared_ptr<http2::IWebSocket> clientFacingWS_;
   boost::shared_ptr<http2::IWebSocket> loopbackWS_;
   bool errorHandled_ = false;
   std::mutex mutex_;
};
