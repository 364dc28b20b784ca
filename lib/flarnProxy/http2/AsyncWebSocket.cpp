#include "AsyncWebSocket.h"

#include "IConnectionCtrl.h"
#include "LoggerWrapper.h"
#include "agentLog.h"
#include "logPointer.h"

#include "panic.h"
#include "vlkPoll.h"

namespace http2 {

namespace {

constexpr int32_t kMaskedChars = 6;

// Holds the socket's lock. It is always taken before this object's mutex: the socket's callbacks
// run holding it (the runtime may hold it more than once) and come to this object.
class SocketLock {
 public:
   explicit SocketLock(MXUserRecLock *lock) : lock_(lock) { MXUser_AcquireRecLock(lock_); }
   ~SocketLock() { MXUser_ReleaseRecLock(lock_); }
   SocketLock(const SocketLock &) = delete;
   SocketLock &operator=(const SocketLock &) = delete;

 private:
   MXUserRecLock *lock_;
};

// Runs body with the socket's lock released, as the socket callbacks must.
template <typename Body> void withoutSocketLock(MXUserRecLock *lock, Body body)
{
   MXUser_ReleaseRecLock(lock);
   body();
   MXUser_AcquireRecLock(lock);
}

} // namespace

AsyncWebSocket::AsyncWebSocket(const std::string &vauth, const std::string &subprotocol, bool isSSL,
                               AsyncSocket *asock, MXUserRecLock *asockLock)
    : vauth_(vauth), subprotocol_(subprotocol), isSSL_(isSSL), asock_(asock), asockLock_(asockLock),
      readBuffer_(BufferPool::chunks()), probing_(true)
{
   LogDebug("AsyncWebSocket->%s: Construct AsyncWebSocket.", "AsyncWebSocket");
}

AsyncWebSocket::~AsyncWebSocket()
{
   if (asock_ != nullptr) {
      // Never left closed: no callback may reach this object any more.
      AsyncSocket_Close(asock_);
   }
   if (asockLock_ != nullptr) {
      MXUser_DestroyRecLock(asockLock_);
   }
   LogInfo("AsyncWebSocket->%s: AsyncWebSocket %p: Destroyed.", "~AsyncWebSocket", LogPtr(this));
}

void AsyncWebSocket::CreateLoopbackWebSocket()
{
   LogError("AsyncWebSocket->%s: CreateLoopbackWebSocket not implemented.",
            "CreateLoopbackWebSocket");
   Panic("NOT_REACHED %s:%d\n", "lib/flarnProxy/http2/AsyncWebSocket", __LINE__);
}

boost::shared_ptr<AsyncWebSocket> AsyncWebSocket::hold(void *clientData)
{
   auto *object = static_cast<AsyncWebSocket *>(clientData);
   return boost::static_pointer_cast<AsyncWebSocket>(object->weak_from_this().lock());
}

void AsyncWebSocket::DoInit()
{
   static const char *const op = "DoInit";
   SocketLock socketLock(asockLock_);
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   if (asock_ == nullptr) {
      LogError("AsyncWebSocket->%s: NULL AsyncSocket. Failed to do initialization.", op);
      return;
   }
   if (AsyncSocket_SetErrorFn(asock_, HandleAsyncWebSocketError, this) == ASOCKERR_SUCCESS) {
      LogInfo("AsyncWebSocket->%s: Successfully set error handler for asock: %p", op,
              LogPtr(asock_));
   } else {
      LogError("AsyncWebSocket->%s: Failed to set error handler for asock: %p", op, LogPtr(asock_));
   }
}

std::string AsyncWebSocket::GetVAuth()
{
   LogDebug("AsyncWebSocket->%s: The vauth is %s.", "GetVAuth",
            Log_Mask(vauth_, kMaskedChars).c_str());
   return vauth_;
}

std::string AsyncWebSocket::GetSubProtocolName()
{
   return subprotocol_;
}

bool AsyncWebSocket::IsSSL()
{
   LogDebug("AsyncWebSocket->%s: The AsyncWebSocket %s connection.", "IsSSL",
            isSSL_ ? "ssl" : "non-ssl");
   return isSSL_;
}

void AsyncWebSocket::SetClientFacing(bool clientFacing)
{
   LogDebug("AsyncWebSocket->%s: Set client facing flag(%s).", "SetClientFacing",
            clientFacing ? "Yes" : "No");
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   clientFacing_ = clientFacing;
}

bool AsyncWebSocket::IsClientFacing()
{
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   return clientFacing_;
}

bool AsyncWebSocket::IsClosing()
{
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   return isClosing_ || closed_;
}

void AsyncWebSocket::SetRedirectWebSocket(const boost::shared_ptr<IWebSocket> &redirect)
{
   LogDebug("AsyncWebSocket->%s: Set redirect web socket.", "SetRedirectWebSocket");
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   redirect_ = redirect;
}

void AsyncWebSocket::SetConnectionCtrl(const boost::shared_ptr<IConnectionCtrl> &ctrl)
{
   LogDebug("AsyncWebSocket->%s: Set connection control.", "SetConnectionCtrl");
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   connectionCtrl_ = ctrl;
}

void AsyncWebSocket::DoReadData()
{
   // The receive is armed on the poll thread: another thread arming it while a callback of the
   // socket runs (with its lock released) would race the socket's own delivery.
   const boost::shared_ptr<AsyncWebSocket> self =
       boost::static_pointer_cast<AsyncWebSocket>(weak_from_this().lock());
   if (self == nullptr) {
      return;
   }
   auto *keep = new boost::shared_ptr<AsyncWebSocket>(self);
   if (Poll_Callback(POLL_CS_MAIN, 0, armReceive, keep, POLL_REALTIME, 0, nullptr) !=
       POLL_STATUS_OK) {
      Panic("VERIFY %s:%d\n", "lib/flarnProxy/http2/AsyncWebSocket", __LINE__);
   }
}

void AsyncWebSocket::armReceive(void *clientData)
{
   std::unique_ptr<boost::shared_ptr<AsyncWebSocket>> keep(
       static_cast<boost::shared_ptr<AsyncWebSocket> *>(clientData));
   (*keep)->armReceiveNow();
}

void AsyncWebSocket::armReceiveNow()
{
   static const char *const op = "DoReadData";
   SocketLock socketLock(asockLock_);
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   if (asock_ == nullptr) {
      LogError("AsyncWebSocket->%s: NULL AsyncSocket. Failed to read data.", op);
      return;
   }
   if (errorHandled_) {
      LogError("AsyncWebSocket->Errored AsyncSocket %p. Failed to read data.", LogPtr(asock_));
      return;
   }
   uint8_t *target = probing_ ? probe_ : readBuffer_.get();
   const int room = static_cast<int>(probing_ ? kProbeBytes : kReadBytes);
   const int result =
       AsyncSocket_RecvPartial(asock_, target, room, NotifyReadDataReadyAsyncWebsocket, this);
   if (result != ASOCKERR_SUCCESS) {
      LogError("AsyncWebSocket->%s: AsyncSocket_RecvPartial failed. error code (%d)", op, result);
   }
}

void AsyncWebSocket::NotifyReadDataReadyAsyncWebsocket(void *buffer, int length, AsyncSocket *asock,
                                                       void *clientData)
{
   const boost::shared_ptr<AsyncWebSocket> self = hold(clientData);
   if (self == nullptr) {
      return;
   }
   // A receive stays armed after its callback: one chunk at a time means it ends here, and
   // DoReadData arms the next once the client-facing side has written this one.
   AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, false);
   withoutSocketLock(self->asockLock_, [&] {
      LogDebug("AsyncWebSocket->%s: We have %d bytes to read.", "NotifyReadDataReadyAsyncWebsocket",
               length);
      self->NotifyReadDataReady(static_cast<const uint8_t *>(buffer), length);
   });
}

void AsyncWebSocket::NotifyReadDataReady(const uint8_t *data, int length)
{
   static const char *const op = "NotifyReadDataReady";
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      redirect = redirect_;
   }
   if (redirect == nullptr) {
      LogError("AsyncWebSocket->%s: AsyncWebSocket %p: Invalid redirect websocket.", op,
               LogPtr(this));
      return;
   }
   const bool sent = redirect->SendData(reinterpret_cast<const char *>(data), size_t(length));
   {
      // The other side copied the bytes: the next receive may use either buffer. A display
      // server that sends little is read with the probe, and the large buffer goes back.
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      probing_ = size_t(length) < kProbeBytes;
      if (probing_) {
         readBuffer_.release();
      }
   }
   if (!sent) {
      LogError("AsyncWebSocket->%s: AsyncWebSocket %p: Forwarding to Client(%u bytes of buffer "
               "%p) to redirect websocket %p failed.",
               op, LogPtr(this), static_cast<unsigned>(length), LogPtr(data),
               LogPtr(redirect.get()));
      AsyncSocket *asock;
      {
         std::lock_guard<std::recursive_mutex> guard(mutex_);
         asock = asock_;
      }
      HandleConnectionError(ASOCKERR_GENERIC, asock);
   }
}

bool AsyncWebSocket::SendData(const char *data, size_t size)
{
   static const char *const op = "SendData";
   SocketLock socketLock(asockLock_);
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   if (asock_ == nullptr) {
      LogError("AsyncWebSocket->%s: NULL AsyncSocket. Failed to send data.", op);
      return false;
   }
   const int result = AsyncSocket_Send(asock_, const_cast<char *>(data), static_cast<int>(size),
                                       NotifyBufferSentAsyncWebsocket, this);
   if (result != ASOCKERR_SUCCESS) {
      LogError("AsyncWebSocket->%s: AsyncSocket_Send failed, error code (%d)", op, result);
      return false;
   }
   return true;
}

void AsyncWebSocket::NotifyBufferSentAsyncWebsocket(void *, int length, AsyncSocket *,
                                                    void *clientData)
{
   const boost::shared_ptr<AsyncWebSocket> self = hold(clientData);
   if (self == nullptr) {
      return;
   }
   withoutSocketLock(self->asockLock_, [&] {
      LogDebug("AsyncWebSocket->%s: %d bytes are sent.", "NotifyBufferSentAsyncWebsocket", length);
      self->NotifyBufferSent(length);
   });
}

void AsyncWebSocket::NotifyBufferSent(int length)
{
   LogDebug("AsyncWebSocket->%s: %d bytes are sent done.", "NotifyBufferSent", length);
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      redirect = redirect_;
   }
   if (redirect != nullptr) {
      redirect->DoReadData();
   }
}

void AsyncWebSocket::HandleAsyncWebSocketError(int error, AsyncSocket *asock, void *clientData)
{
   const boost::shared_ptr<AsyncWebSocket> self = hold(clientData);
   if (self == nullptr) {
      return;
   }
   withoutSocketLock(self->asockLock_, [&] {
      LogError("AsyncWebSocket->%s: Socket error occurs with error code %d.",
               "HandleAsyncWebSocketError", error);
      self->HandleConnectionError(error, asock);
   });
}

bool AsyncWebSocket::HandleConnectionError(int error, AsyncSocket *asock)
{
   static const char *const op = "HandleConnectionError";
   // Read before this object's lock: the socket's lock comes first (DoInit takes both).
   const int genericErrno =
       error == ASOCKERR_GENERIC && asock != nullptr ? AsyncSocket_GetGenericErrno(asock) : 0;
   {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      if (errorHandled_) {
         LogInfo("AsyncWebSocket->%s: Error already handled for AsyncSocket %p, nothing to do.", op,
                 LogPtr(asock));
         return false;
      }
      errorHandled_ = true;
      if (asock_ != nullptr) {
         LogError("AsyncWebSocket->%s: Error %d on AsyncSocket %p", op, error, LogPtr(asock_));
         if (error == ASOCKERR_GENERIC) {
            LogError("AsyncWebSocket->%s: ASOCKERR_GENERIC, error:%d.", op, genericErrno);
         }
      }
      if (!pushed_) {
         LogDebug("AsyncWebSocket->AsyncSocket %p error on unpushed AsyncWebSocket %p",
                  LogPtr(asock), LogPtr(this));
         return false;
      }
   }
   // Reported without this object's lock: the control closes the client-facing side, whose lock
   // comes before this one.
   return ReportConnectionError();
}

bool AsyncWebSocket::ReportConnectionError()
{
   boost::shared_ptr<IConnectionCtrl> ctrl;
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      ctrl = connectionCtrl_;
      redirect = redirect_;
   }
   if (ctrl == nullptr) {
      LogError("AsyncWebSocket->AsyncWebSocket %p: ConnectionCtrl interface pointer is NULL.",
               LogPtr(this));
      return false;
   }
   std::string vauth = GetVAuth();
   if (vauth.empty()) {
      LogDebug("AsyncWebSocket->vAuth of AsyncWebSocket %p is empty, retrieving vAuth from "
               "redirect WebSocket %p.",
               LogPtr(this), LogPtr(redirect.get()));
      if (redirect != nullptr) {
         vauth = redirect->GetVAuth();
      }
      if (vauth.empty()) {
         LogError("AsyncWebSocket->Failed to retrieve vAuth for AsyncWebSocket %p.", LogPtr(this));
         return false;
      }
   }
   const bool ok = ctrl->OnConnectionError(vauth);
   LogInfo("AsyncWebSocket->AsyncWebSocket %p: OnConnectionError() %s.", LogPtr(this),
           ok ? "succeeded" : "failed");
   return ok;
}

bool AsyncWebSocket::CompletePush(bool pushed)
{
   bool recorded;
   {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      recorded = errorHandled_;
      if (pushed) {
         pushed_ = true;
         if (!recorded) {
            return true;
         }
      }
   }
   if (pushed) {
      ReportConnectionError();
      return false;
   }
   Close();
   return recorded;
}

void AsyncWebSocket::Close()
{
   static const char *const op = "Close";
   SocketLock socketLock(asockLock_);
   std::lock_guard<std::recursive_mutex> guard(mutex_);
   if (isClosing_) {
      LogInfo("AsyncWebSocket->%s: AsyncWebSocket %p is already closing, nothing to do.", op,
              LogPtr(this));
      return;
   }
   LogInfo("AsyncWebSocket->%s: AsyncWebSocket %p is closing.", op, LogPtr(this));
   isClosing_ = true;
   if (asock_ == nullptr) {
      return;
   }
   AsyncSocket *asock = asock_;
   asock_ = nullptr;
   LogInfo("AsyncWebSocket->%s: About to call asyncsocket close asock: %p", op, LogPtr(asock));
   AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, true);
   AsyncSocket_Close(asock);
   LogInfo("AsyncWebSocket->%s: Asyncsocket_Close done asock: %p", op, LogPtr(asock));
   selfWhileClosing_ = weak_from_this().lock();
   if (Poll_Callback(POLL_CS_MAIN, 0, NotifyFinishClose, this, POLL_REALTIME, 0, nullptr) !=
       POLL_STATUS_OK) {
      Panic("VERIFY %s:%d\n", "lib/flarnProxy/http2/AsyncWebSocket", __LINE__);
   }
}

void AsyncWebSocket::NotifyFinishClose(void *clientData)
{
   auto *self = static_cast<AsyncWebSocket *>(clientData);
   LogDebug("AsyncWebSocket->%s: Now it's ready to do cleanup.", "NotifyFinishClose");
   self->FinishClose();
}

void AsyncWebSocket::FinishClose()
{
   static const char *const op = "FinishClose";
   boost::shared_ptr<IWebSocket> keep;
   boost::shared_ptr<IConnectionCtrl> ctrl;
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> guard(mutex_);
      if (closed_) {
         LogWarn("AsyncWebSocket->%s: AsyncWebSocket %p: Already closed.", op, LogPtr(this));
         return;
      }
      ctrl.swap(connectionCtrl_);
      redirect.swap(redirect_);
      LogDebug("AsyncWebSocket->%s: Resetting/releasing connection ctrl %p", op,
               LogPtr(ctrl.get()));
      LogDebug("AsyncWebSocket->%s: AsyncWebSocket %p: Resetting/releasing redirect %p", op,
               LogPtr(this), LogPtr(redirect.get()));
      closed_ = true;
      readBuffer_.release();
      LogInfo("AsyncWebSocket->%s: AsyncWebSocket %p: Closed.", op, LogPtr(this));
      keep.swap(selfWhileClosing_);
   }
   // keep goes last: it may hold the last reference to this object.
   redirect.reset();
   ctrl.reset();
}

} // namespace http2
