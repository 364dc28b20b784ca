/*
 * Looks up worker addresses by token and starts new WebSocket pairs. Both lookups go through the
 * borrowed worker session manager, which Initialize stores and Release clears; without it they
 * return false. Push creates a control for each pair, and hands it that same manager before the
 * sockets, so Initialize has to come first here too.
 */
#include "ConnectionCtrlMgr.h"

#include "ConnectionCtrl.h"

#include "IWorkerSessionMgr.h"
#include "LoggerWrapper.h"
#include "agentLog.h"

namespace {

constexpr int32_t kMaskedChars = 6;

} // namespace

ConnectionCtrlMgr *ConnectionCtrlMgr::CreateInstance()
{
   // A function-local static is initialised once even when threads race for the first call, so the
   // log line and the allocation happen a single time.
   static ConnectionCtrlMgr *instance = [] {
      LogDebug("ConnectionCtrlMgr->%s: Create ConnectionCtrlMgr instance.", "CreateInstance");
      return new ConnectionCtrlMgr();
   }();
   return instance;
}

bool ConnectionCtrlMgr::Initialize(IWorkerSessionMgr *workerSessionMgr)
{
   if (workerSessionMgr == nullptr) {
      LogError("ConnectionCtrlMgr->%s: NULL WorkerSessionMgr interface pointer.", "Initialize");
      return false;
   }
   LogDebug("ConnectionCtrlMgr->%s: Initialize ConnectionCtrlMgr.", "Initialize");
   workerSessionMgr_ = workerSessionMgr;
   return true;
}

void ConnectionCtrlMgr::Release()
{
   LogDebug("ConnectionCtrlMgr->%s: Release ConnectionCtrlMgr.", "Release");
   workerSessionMgr_ = nullptr;
}

bool ConnectionCtrlMgr::GetWorkerIpAndPort(const std::string &vauth, std::string &ip,
                                           std::string &port)
{
   static const char *const op = "GetWorkerIpAndPort";
   if (vauth.empty()) {
      LogError("ConnectionCtrlMgr->%s: Empty Vauth. Failed to Get Worker Ip and Port.", op);
      return false;
   }
   // Reads the atomic once into a local: with two reads, a Release in between could turn a pointer
   // that passed the null test into null at the call.
   IWorkerSessionMgr *workers = workerSessionMgr_;
   WorkerAddress address;
   if (workers == nullptr || !workers->GetWorkerLoopbackAddress(vauth, address)) {
      LogError("ConnectionCtrlMgr->%s: Failed to obtain worker data endpoint address for vAuth:%s",
               op, Log_Mask(vauth, kMaskedChars).c_str());
      return false;
   }
   LogInfo("ConnectionCtrlMgr->%s: GetWorkerIpAndPort succeeded, Worker Ip:%s, Port:%d.", op,
           address.address.c_str(), address.tcpPort);
   // The outputs are written only after the lookup succeeded, so a failed call leaves the caller's
   // strings untouched. A tcpPort of 22443 becomes the text "22443".
   ip = address.address;
   port = std::to_string(address.tcpPort);
   return true;
}

bool ConnectionCtrlMgr::GetRelayKey(const std::string &vauth, std::string &keyHex)
{
   IWorkerSessionMgr *workers = workerSessionMgr_;
   WorkerAddress address;
   // The tests run left to right, so the lookup is reached only with a token and a manager. A
   // worker found without a relay key also counts as a failure, and nothing is logged here for any
   // of these cases.
   if (vauth.empty() || workers == nullptr || !workers->GetWorkerLoopbackAddress(vauth, address) ||
       address.relayKey.empty()) {
      return false;
   }
   keyHex = address.relayKey;
   return true;
}

bool ConnectionCtrlMgr::Push(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
                             const boost::shared_ptr<http2::IWebSocket> &loopback)
{
   static const char *const op = "Push";
   if (clientFacing == nullptr || loopback == nullptr) {
      LogError("ConnectionCtrlMgr->%s: NULL websocket.", op);
      return false;
   }
   ConnectionCtrl *created = ConnectionCtrl::CreateInstance();
   if (created == nullptr) {
      LogError("%s: Could not create ConnectionCtrl instance.", op);
      return false;
   }
   // Ownership must begin before OnClientConnectCompleted, which calls shared_from_this. When Push
   // returns, this reference goes away and the ones handed to the two sockets keep the control
   // alive.
   const boost::shared_ptr<ConnectionCtrl> ctrl(created);
   // Fails when this manager has not been initialised or was released; the sockets have not been
   // touched at that point.
   if (!ctrl->Initialize(workerSessionMgr_)) {
      LogError("ConnectionCtrlMgr->%s: Could not initialize ConnectionCtrl.", op);
      // Only clears the control's manager pointer; the control itself is destroyed when ctrl
      // leaves scope.
      ctrl->Release();
      return false;
   }
   if (!ctrl->OnClientConnectCompleted(clientFacing, loopback)) {
      LogError("ConnectionCtrlMgr->%s: OnClientConnectCompleted failed.", op);
      ctrl->Release();
      return false;
   }
   LogInfo("ConnectionCtrlMgr->%s: Push succeeded, connectionCtrl %p, clientFacingWS %p,"
           "loopbackWS %p.",
           op, static_cast<void *>(ctrl.get()), static_cast<void *>(clientFacing.get()),
           static_cast<void *>(loopback.get()));
   return true;
}
