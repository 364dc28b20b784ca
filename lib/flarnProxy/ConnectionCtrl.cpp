/*
 * Ties a client-facing and a loopback WebSocket together so that they start and end as a pair.
 * OnClientConnectCompleted stores both, links them to the control and to each other, and starts
 * reading; OnConnectionError later closes both. One mutex guards the stored pointers and the error
 * flag, and it is released before any call into a socket, so a socket may call back into the
 * control. The object must already be held by a boost::shared_ptr when either of those two methods
 * runs.
 */
#include "ConnectionCtrl.h"

#include "agentLog.h"
#include "http2/IWebSocket.h"

// Returns a raw pointer that the caller must put into a boost::shared_ptr before pairing, because
// shared_from_this throws without an owner.
ConnectionCtrl *ConnectionCtrl::CreateInstance()
{
   LogDebug("%s: Create ConnectionCtrl instance.", "CreateInstance");
   return new ConnectionCtrl();
}

bool ConnectionCtrl::Initialize(IWorkerSessionMgr *workerSessionMgr)
{
   if (workerSessionMgr == nullptr) {
      LogError("ConnectionCtrl->%s: NULL WorkerIPC interface pointer.", "Initialize");
      return false;
   }
   LogDebug("ConnectionCtrl->%s: Initialize ConnectionCtrl.", "Initialize");
   std::lock_guard<std::mutex> hold(mutex_);
   workerSessionMgr_ = workerSessionMgr;
   return true;
}

void ConnectionCtrl::Release()
{
   // Forgets only the borrowed manager pointer; stored WebSockets stay as they are and are not
   // closed.
   LogDebug("ConnectionCtrl->%s: Release ConnectionCtrl.", "Release");
   std::lock_guard<std::mutex> hold(mutex_);
   workerSessionMgr_ = nullptr;
}

bool ConnectionCtrl::OnClientConnectCompleted(
    const boost::shared_ptr<http2::IWebSocket> &clientFacing,
    const boost::shared_ptr<http2::IWebSocket> &loopback)
{
   static const char *const op = "OnClientConnectCompleted";
   if (clientFacing == nullptr) {
      LogError("ConnectionCtrl->%s: ClientFacing IWebSocket object was NULL.", op);
      return false;
   }
   if (loopback == nullptr) {
      LogError("ConnectionCtrl->%s: Loopback IWebSocket object was NULL.", op);
      return false;
   }
   LogDebug("ConnectionCtrl->%s: Client facing IWebSocket %p, Loopback IWebSocket %p", op,
            static_cast<void *>(clientFacing.get()), static_cast<void *>(loopback.get()));
   const boost::shared_ptr<IConnectionCtrl> self = shared_from_this();
   {
      // Stored before either socket learns of the control, so an error reported during the wiring
      // below already finds both sides to close.
      std::lock_guard<std::mutex> hold(mutex_);
      clientFacingWS_ = clientFacing;
      loopbackWS_ = loopback;
   }
   clientFacing->SetClientFacing(true);
   clientFacing->SetConnectionCtrl(self);
   loopback->SetClientFacing(false);
   loopback->SetConnectionCtrl(self);
   clientFacing->SetRedirectWebSocket(loopback);
   loopback->SetRedirectWebSocket(clientFacing);
   // Reading starts last: from here on a side may report an error or need its counterpart, so the
   // control and both redirects have to be set.
   clientFacing->DoReadData();
   loopback->DoReadData();
   return true;
}

bool ConnectionCtrl::OnConnectionError(const std::string &)
{
   static const char *const op = "OnConnectionError";
   // Holds the control alive to the end of this method, since the sockets may drop their
   // references to it while they close.
   const boost::shared_ptr<IConnectionCtrl> self = shared_from_this();
   LogDebug("ConnectionCtrl->%s: Wait to acquire lock for ConnCtrl %p", op,
            static_cast<void *>(this));
   {
      std::lock_guard<std::mutex> hold(mutex_);
      // Test and set happen under one lock, so when both sides fail at the same moment on
      // different threads, exactly one caller goes on to close.
      if (errorHandled_) {
         LogInfo("ConnectionCtrl->%s: ConnCtrl %p error already handled. Nothing to do.", op,
                 static_cast<void *>(this));
         return true;
      }
      errorHandled_ = true;
   }
   LogInfo("ConnectionCtrl->%s: Closing ConnCtrl %p, Loopback and ClientFacing websockets", op,
           static_cast<void *>(this));
   // The flag is already set and the lock is free, so a Close that reports an error back returns
   // early above instead of recursing or deadlocking.
   CloseClientFacingWebSocket();
   CloseLoopbackWebSocket();
   LogInfo("ConnectionCtrl->%s: Closed ConnCtrl %p Loopback and ClientFacing websockets", op,
           static_cast<void *>(this));
   return true;
}

void ConnectionCtrl::CloseClientFacingWebSocket()
{
   static const char *const op = "CloseClientFacingWebSocket";
   boost::shared_ptr<http2::IWebSocket> side;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      // Swapping empties the member and moves the reference to the local, so a second caller finds
      // null while this socket stays alive until its Close returns.
      side.swap(clientFacingWS_);
   }
   if (side == nullptr) {
      LogWarn("ConnectionCtrl->%s: Client facing websocket already closed, nothing to do.", op);
      return;
   }
   LogInfo("ConnectionCtrl->%s: Close and reset Client facing websocket %p", op,
           static_cast<void *>(side.get()));
   side->Close();
}

void ConnectionCtrl::CloseLoopbackWebSocket()
{
   static const char *const op = "CloseLoopbackWebSocket";
   boost::shared_ptr<http2::IWebSocket> side;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      // Taken separately from the client-facing side, so either close method also works alone or
      // in the other order.
      side.swap(loopbackWS_);
   }
   if (side == nullptr) {
      LogInfo("ConnectionCtrl->%s: Loopback websocket already closed, nothing to do.", op);
      return;
   }
   LogInfo("ConnectionCtrl->%s: Close and reset loopback websocket %p.", op,
           static_cast<void *>(side.get()));
   side->Close();
}
