// The proxy's end of an upgraded client connection: decodes the client's frames into bytes for
// the loopback side and frames the loopback side's bytes for the client, one chunk in flight per
// direction. A client that breaks the protocol (HyBi.h) gets a close frame with 1002 and its
// connection ends without waiting for an answer; after the proxy's own close frame the client's
// data is read past until its close frame completes the handshake. Pings are answered with pongs
// and pongs dropped; while an answer waits behind a
// write the client does not take, only the latest ping is answered and the client is not read
// until that answer has gone out. Every write to the client has a deadline (30 s by default):
// one that does not complete in time drops the client, and so does a chunk of the client's
// bytes that the loopback side has not sent on within it. A client's close frame is answered
// (after the data before it has been delivered); a close the proxy starts is given up 10 s
// after its close frame when the client never answers. Every failure is reported to the pair's
// control, which closes both sides.
//
// All handlers run through one strand; the bytes of the loopback side are framed under the
// object's mutex by SendData (on the poll thread). Buffers come from pools: an idle connection
// holds no read or delivery buffer (it waits with a 1 KiB probe read).
#pragma once

#include "IWebSocket.h"
#include "common/http2/BufferPool.h"
#include "common/http2/HyBi.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http2 {

class Connection;

class WebSocket : public IWebSocket {
 public:
   static constexpr size_t kDeliveryBytes = 32768;
   static constexpr size_t kProbeBytes = 1024;
   static constexpr int kCloseHandshakeSeconds = 10;
   static constexpr int kDefaultWriteSeconds = 30;

   using ReadCallback = std::function<void(const boost::system::error_code &, size_t)>;
   using WriteCallback =
       std::function<void(const boost::system::error_code &, size_t, const char *)>;

   // The category of WebSocket close statuses as error codes ("WebSocket").
   static const boost::system::error_category &ErrorCategory();
   // The deadline of every write to a client; below 1 means the default.
   static void SetWriteTimeout(int32_t seconds);

   WebSocket(ISubprotocol *subprotocol, std::shared_ptr<Connection> connection,
             boost::asio::io_context *ioContext, bool isSSL);
   // Ends the connection: its sending side is shut, the client's further bytes are dropped
   // for a moment, then it closes (Connection::LingerAndClose).
   ~WebSocket() override;

   std::string GetSubProtocolName() override;
   void Close() override;
   void DoInit() override;
   bool IsSSL() override { return isSSL_; }
   void DoReadData() override;
   // Bytes the client sent right after its upgrade request, before the first read: they are
   // decoded first (at most HyBi::kReadBufferBytes are kept).
   void Preload(const std::string &bytes);
   bool SendData(const char *data, size_t size) override;
   void SetConnectionCtrl(const boost::shared_ptr<IConnectionCtrl> &ctrl) override;
   void SetRedirectWebSocket(const boost::shared_ptr<IWebSocket> &redirect) override;
   void SetClientFacing(bool clientFacing) override;
   bool IsClientFacing() override;
   std::string GetVAuth() override;
   bool IsClosing() override;

 private:
   struct WriteEntry {
      const char *data;
      size_t size;
      std::vector<uint8_t> frame;
      WriteCallback callback; // empty for a pong
      bool inProgress;
      bool pong;
   };

   boost::shared_ptr<WebSocket> self();
   void RecvPartial(ReadCallback callback);
   void DecodeMore(size_t newBytes, bool fromReadCompletion);
   void handleClose(int16_t status, bool decodeError);
   void DoRead();
   void OnRead(const boost::system::error_code &error, size_t bytes, bool probe);
   bool IsRepeatedEmptyRead(size_t bytes);
   void NotifyReadDataReady(const boost::system::error_code &error, size_t bytes);
   bool Send(const char *data, size_t size, WriteCallback callback);
   void queuePong(const std::string &payload);
   // A pong waits behind the write in progress: the client is not read meanwhile.
   bool answerWaiting() const;
   void DoWrite();
   // Gives the write being started the deadline, or lifts it once the write completed.
   void armWriteDeadline();
   void liftWriteDeadline();
   // The client's bytes handed to the loopback side must be taken within the write deadline
   // too: a display server that stops reading would hold the pair (and the client, which is
   // not read meanwhile, is never seen to leave). Armed and lifted on the strand.
   void armForwardDeadline();
   void liftForwardDeadline();
   void OnWrite(const boost::system::error_code &error, size_t bytes);
   void NotifyBufferSent(const boost::system::error_code &error, size_t bytes, const char *buffer);
   void DoClose();
   void OnClose(const boost::system::error_code &error, size_t bytes);
   void startCloseTimer();
   void FinishClose(const boost::system::error_code &error, bool callReadCb);
   bool HandleConnectionError();
   void callReadCallback(const boost::system::error_code &error, size_t bytes);

   ISubprotocol *subprotocol_;
   std::shared_ptr<Connection> connection_;
   ReadCallback readCallback_;
   size_t decodedTotal_ = 0;
   bool partialRead_ = false;
   HyBi decoder_;
   PooledBuffer delivery_;
   uint8_t probe_[kProbeBytes];
   size_t lastReadBytes_ = 0;
   std::deque<WriteEntry> writeQueue_;
   bool isClosing_ = false;
   bool peerInitiatedClose_ = false;
   int16_t closeStatus_ = 1005;
   bool closed_ = false;
   bool closeOnWrite_ = false;
   bool readInProgress_ = false;
   // Data before a client's close frame went out first; the close follows at the next read.
   bool pendingClose_ = false;
   int16_t pendingStatus_ = 0;
   int32_t emptyReadCount_ = 0;
   int32_t emptyReadLimit_ = 0;
   boost::asio::strand<boost::asio::io_context::executor_type> strand_;
   boost::asio::steady_timer closeTimer_;
   boost::asio::steady_timer writeTimer_;
   uint64_t writeGeneration_ = 0;
   boost::asio::steady_timer forwardTimer_;
   uint64_t forwardGeneration_ = 0;
   // A read was held back while an answer waited; the write that sends it resumes reading.
   bool readPaused_ = false;
   size_t preloaded_ = 0;
   // The client broke the protocol: the close frame says 1002 and no answer is awaited.
   bool protocolFailed_ = false;
   std::vector<uint8_t> closeFrame_;
   bool isSSL_;
   boost::shared_ptr<IWebSocket> redirect_;
   bool clientFacing_ = false;
   boost::shared_ptr<IConnectionCtrl> connectionCtrl_;
   std::recursive_mutex mutex_;
};

} // namespace http2
