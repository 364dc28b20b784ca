// The loopback side of a pair: the WebSocket the proxy opened, as a client, to the display
// server of the client's token, over the runtime's asynchronous sockets. Its callbacks run on
// the runtime poll thread; each releases the socket's lock once while it calls into the other
// side. The socket's lock is taken before this object's mutex, and neither is held by this
// object while it calls into the client-facing side. Its receive is armed on the poll thread,
// one chunk at a time (the socket's receive stays armed after a callback, so each callback
// cancels it), into a pooled 32768-byte buffer, or a 1 KiB probe while the display server sends
// little, so that an idle pair holds no large buffer. Each chunk of client bytes goes out as one
// frame. The first socket error is reported to the pair's control (one before the push by
// CompletePush); Close closes the socket and the final clean-up runs on the next poll-loop turn.
#pragma once

#include "IWebSocket.h"
#include "common/http2/BufferPool.h"

#include "asyncsocket.h"
#include "userlock.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace http2 {

class AsyncWebSocket : public IWebSocket {
 public:
   static constexpr size_t kReadBytes = 32768;
   static constexpr size_t kProbeBytes = 1024;

   // Takes the connected socket and its lock over.
   AsyncWebSocket(const std::string &vauth, const std::string &subprotocol, bool isSSL,
                  AsyncSocket *asock, MXUserRecLock *asockLock);
   ~AsyncWebSocket() override;

   std::string GetSubProtocolName() override;
   void Close() override;
   // Installs this object's error handler on the socket.
   void DoInit() override;
   bool IsSSL() override;
   void DoReadData() override;
   bool SendData(const char *data, size_t size) override;
   void SetConnectionCtrl(const boost::shared_ptr<IConnectionCtrl> &ctrl) override;
   void SetRedirectWebSocket(const boost::shared_ptr<IWebSocket> &redirect) override;
   void SetClientFacing(bool clientFacing) override;
   bool IsClientFacing() override;
   std::string GetVAuth() override;
   bool IsClosing() override;
   // A placeholder: logs that it is not implemented and stops the process.
   [[noreturn]] virtual void CreateLoopbackWebSocket();

   // After the control's Push: with true, an error recorded before is reported now (false);
   // with false, the socket is closed and the answer is whether an error had been recorded.
   bool CompletePush(bool pushed);

 private:
   static void NotifyReadDataReadyAsyncWebsocket(void *buffer, int length, AsyncSocket *asock,
                                                 void *clientData);
   static void NotifyBufferSentAsyncWebsocket(void *buffer, int length, AsyncSocket *asock,
                                              void *clientData);
   static void HandleAsyncWebSocketError(int error, AsyncSocket *asock, void *clientData);
   static void NotifyFinishClose(void *clientData);
   static void armReceive(void *clientData);
   void armReceiveNow();

   // The object of a callback's client data, held while the callback runs; null once gone.
   static boost::shared_ptr<AsyncWebSocket> hold(void *clientData);
   void NotifyReadDataReady(const uint8_t *data, int length);
   void NotifyBufferSent(int length);
   bool HandleConnectionError(int error, AsyncSocket *asock);
   bool ReportConnectionError();
   void FinishClose();

   std::string vauth_;
   std::string subprotocol_;
   bool pushed_ = false;
   bool isClosing_ = false;
   bool closed_ = false;
   bool isSSL_;
   AsyncSocket *asock_;
   MXUserRecLock *asockLock_;
   boost::shared_ptr<IWebSocket> redirect_;
   boost::shared_ptr<IWebSocket> selfWhileClosing_;
   bool clientFacing_ = false;
   boost::shared_ptr<IConnectionCtrl> connectionCtrl_;
   PooledBuffer readBuffer_;
   uint8_t probe_[kProbeBytes];
   bool probing_ = false;
   std::recursive_mutex mutex_;
   bool errorHandled_ = false;
};

} // namespace http2
