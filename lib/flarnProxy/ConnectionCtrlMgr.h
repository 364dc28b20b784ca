// The process-wide entry of the connection pairing: resolves a token into its display server's
// loopback address through the worker session manager, and pairs WebSockets (keeping no list:
// each pair owns itself). It keeps no mutable state after
// start-up and takes no lock.
#pragma once

#include "IConnectionCtrlMgr.h"

#include <atomic>

class ConnectionCtrlMgr : public IConnectionCtrlMgr {
 public:
   // The process-wide manager, created on the first call and never destroyed.
   static ConnectionCtrlMgr *CreateInstance();

   bool Initialize(IWorkerSessionMgr *workerSessionMgr) override;
   void Release() override;
   bool Push(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
             const boost::shared_ptr<http2::IWebSocket> &loopback) override;
   // False, with the token masked in the log line, for an empty or unknown token.
   bool GetWorkerIpAndPort(const std::string &vauth, std::string &ip, std::string &port) override;
   bool GetRelayKey(const std::string &vauth, std::string &keyHex) override;

 private:
   std::atomic<IWorkerSessionMgr *> workerSessionMgr_{nullptr};
};
