/*
 * Relays the payload between a WebSocket client and a second socket, the redirect, one chunk at a
 * time in each direction. A read runs from DoReadData through RecvPartial, DoRead, OnRead and
 * DecodeMore to NotifyReadDataReady, which hands the decoded bytes to the redirect; a finished
 * write asks the redirect for its next chunk. Socket handlers and timers run on the strand, the
 * shared state is guarded by the recursive mutex_, and read and write callbacks are called with no
 * lock taken here. A close goes through Close, DoClose and OnClose to FinishClose, which broken
 * streams reach directly.
 */
#include "WebSocket.h"

#include "Connection.h"
#include "IConnectionCtrl.h"
#include "agentLog.h"
#include "logPointer.h"
#include "logThrottle.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>

namespace http2 {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One value for all sockets, used for the write and the forward deadline alike. It is read when a
// deadline is armed, so a change leaves the deadlines already running as they are.
std::atomic<int> gWriteSeconds{WebSocket::kDefaultWriteSeconds};

constexpr int kNormalClose = 1000;
constexpr int kProtocolError = 1002;
// Used here only as a local error value for callbacks; the close frames built in this code do not
// carry it.
constexpr int kAbnormalClose = 1006;

// Lets close statuses travel as error_code, so that the callbacks take socket errors and WebSocket
// endings through one parameter.
class WebSocketErrorCategory : public boost::system::error_category {
 public:
   const char *name() const noexcept override { return "WebSocket"; }
   std::string message(int code) const override
   {
      switch (code) {
      case 1000:
         return "Normal close message received from peer";
      case 1001:
         return "Going away message received from peer";
      case 1002:
         return "Protocol error";
      case 1003:
         return "Unacceptable data";
      case 1005:
         return "No status code present";
      case 1006:
         return "Connection closed abnormally";
      case 1007:
         return "Data not consistent with message type";
      case 1008:
         return "Message violated policy";
      case 1009:
         return "Message too big";
      case 1010:
         return "Unsupported extensions";
      case 1015:
         return "TLS Handshake Error";
      default:
         return "Unknown error";
      }
   }
};

const char *yesNo(bool value)
{
   return value ? "True" : "False";
}

// A TLS stream that ended without its close notification still delivered its bytes.
bool isShortRead(const error_code &error)
{
   // The number 1 alone would also match errors of other categories, so the second test asks for
   // the category name too.
   return error == asio::ssl::error::stream_truncated ||
          (error.value() == 1 && strcmp(error.category().name(), "asio.ssl") == 0);
}

} // namespace

const boost::system::error_category &WebSocket::ErrorCategory()
{
   // An error_code refers to its category by address, so there has to be a single instance that
   // lives on; it is made on first use.
   static const WebSocketErrorCategory category;
   return category;
}

void WebSocket::SetWriteTimeout(int32_t seconds)
{
   gWriteSeconds = seconds < 1 ? kDefaultWriteSeconds : seconds;
}

// The subprotocol is kept as a bare pointer and used again in Send, so it has to outlive this
// object.
WebSocket::WebSocket(ISubprotocol *subprotocol, std::shared_ptr<Connection> connection,
                     asio::io_context *ioContext, bool isSSL)
    : subprotocol_(subprotocol), connection_(std::move(connection)), decoder_(subprotocol),
      delivery_(BufferPool::chunks()), strand_(asio::make_strand(*ioContext)),
      closeTimer_(*ioContext), writeTimer_(*ioContext), forwardTimer_(*ioContext), isSSL_(isSSL)
{
}

// Handlers hold the object through self(), so this runs only after the last of them is gone.
// FinishClose asks for the same lingering close; asking here as well covers a socket that is
// dropped without having got that far.
WebSocket::~WebSocket()
{
   static const char *const op = "~WebSocket";
   LogDebug("WebSocket->%s: WebSocket %p.", op, LogPtr(this));
   LogInfo("WebSocket->%s: WebSocket %p: Socket shutdown completed. Starting connection close.", op,
           LogPtr(this));
   // Not a close at once: one with the client's unread bytes resets the connection and can
   // discard the last frames (a 1002 close among them) before the client has read them.
   connection_->LingerAndClose();
   LogInfo("WebSocket->%s: WebSocket %p: Destroyed.", op, LogPtr(this));
}

// Handlers capture this pointer to keep the object alive until they have run. It needs an existing
// shared owner, so neither the constructor nor the destructor can use it.
boost::shared_ptr<WebSocket> WebSocket::self()
{
   return boost::static_pointer_cast<WebSocket>(shared_from_this());
}

std::string WebSocket::GetSubProtocolName()
{
   return connection_->GetChosenSubprotocol();
}

std::string WebSocket::GetVAuth()
{
   return connection_->GetVAuth();
}

void WebSocket::DoInit()
{
   LogDebug("WebSocket->%s: Do Init.", "DoInit");
}

void WebSocket::SetConnectionCtrl(const boost::shared_ptr<IConnectionCtrl> &ctrl)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   connectionCtrl_ = ctrl;
}

// Two sockets that redirect to each other also keep each other alive, until FinishClose swaps the
// pointer out.
void WebSocket::SetRedirectWebSocket(const boost::shared_ptr<IWebSocket> &redirect)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   redirect_ = redirect;
}

void WebSocket::SetClientFacing(bool clientFacing)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   clientFacing_ = clientFacing;
}

bool WebSocket::IsClientFacing()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return clientFacing_;
}

// A close that still waits for a running write (closeOnWrite_) does not count as closing yet.
bool WebSocket::IsClosing()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return isClosing_ || closed_;
}

// The redirect calls this when it has taken the previous chunk, which is why the forward deadline
// ends here. The call may come from another thread.
void WebSocket::DoReadData()
{
   LogDebug("WebSocket->%s: Request an async read.", "DoReadData");
   // The decoder is the strand's alone: the read request goes there.
   asio::post(strand_, [s = self()] {
      s->liftForwardDeadline();
      s->RecvPartial(
          [s](const error_code &error, size_t bytes) { s->NotifyReadDataReady(error, bytes); });
   });
}

// Takes in bytes that reached the server before the first read of this object, at most as many as
// the decoder has room for. preloaded_ keeps their number, because Decode has to be told later how
// many bytes are new.
void WebSocket::Preload(const std::string &bytes)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   const size_t n = std::min(bytes.size(), decoder_.ReadRoom());
   decoder_.Append(reinterpret_cast<const uint8_t *>(bytes.data()), n);
   preloaded_ += n;
}

// Picks the source of the next chunk in a fixed order: a close frame held back earlier, preloaded
// bytes, bytes left in the decoder, and only then the client. Asking the client first could wait
// forever, as it may send nothing more until what it already sent is answered.
void WebSocket::RecvPartial(ReadCallback callback)
{
   static const char *const op = "RecvPartial";
   bool closeNow = false;
   bool buffered = false;
   int16_t status = 0;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      // Checked before the callback is stored, so a refused call leaves the callback of the
      // pending read in place.
      if (isClosing_ || readInProgress_) {
         LogDebug("WebSocket->%s: WebSocket %p: Skipping due to isClosing:%s or "
                  "readInProgress:%s.",
                  op, LogPtr(this), yesNo(isClosing_), yesNo(readInProgress_));
         return;
      }
      partialRead_ = true;
      readCallback_ = std::move(callback);
      // The previous chunk has been sent: its delivery buffer goes back.
      delivery_.release();
      // DecodeMore found this close frame behind payload. That payload has been delivered by now,
      // so the close can be handled.
      if (pendingClose_) {
         pendingClose_ = false;
         closeNow = true;
         status = pendingStatus_;
      } else if (preloaded_ > 0) {
         buffered = true;
      } else if (decoder_.offset() < decoder_.filled()) {
         buffered = true;
      } else if (answerWaiting()) {
         // The read is only put off: its callback stays stored, and OnWrite calls RecvPartial
         // again once no pong is waiting.
         readPaused_ = true;
         decoder_.ReleaseIdleBuffer();
         return;
      } else {
         // Nothing buffered: wait for the client without holding a read or delivery buffer.
         decoder_.ReleaseIdleBuffer();
         readInProgress_ = true;
      }
   }
   if (closeNow) {
      handleClose(status, false);
   } else if (buffered) {
      size_t fresh;
      {
         // Taken and zeroed in one step, so that the preloaded bytes are announced to the decoder
         // once. Bytes left over from an earlier decode are not new and go in with a count of 0.
         std::lock_guard<std::recursive_mutex> hold(mutex_);
         fresh = preloaded_;
         preloaded_ = 0;
      }
      DecodeMore(fresh, false);
   } else {
      DoRead();
   }
}

// Decodes what is buffered and chooses a single next step under the lock, then carries it out
// after the lock is released, because delivering and closing call into other objects.
// fromReadCompletion says that the caller already runs on the strand as a completion and may start
// the read directly.
void WebSocket::DecodeMore(size_t newBytes, bool fromReadCompletion)
{
   static const char *const op = "DecodeMore";
   enum class Next { Deliver, Close, Error, Read, Nothing } next = Next::Nothing;
   size_t count = 0;
   bool decodeError = false;
   int16_t closeStatus = 0;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      // A buffer already held may contain bytes counted in decodedTotal_; setting the output anew
      // would start over on top of them.
      if (!delivery_.held()) {
         decoder_.SetOutput(delivery_.get(), kDeliveryBytes);
      }
      // Only the change from not seen to seen counts, so a close frame is acted on once even if
      // DecodeMore runs again.
      const bool closeBefore = decoder_.CloseSeen();
      const size_t produced = decoder_.Decode(newBytes, &decodeError, &closeStatus);
      decodedTotal_ += produced;
      std::string ping;
      if (decoder_.TakePing(ping)) {
         queuePong(ping);
      }
      if (!closeBefore && decoder_.CloseSeen()) {
         // With 300 payload bytes followed by a close frame, this call delivers the 300 and notes
         // the close; the next RecvPartial, made when the redirect wants more, then handles it.
         if (decodedTotal_ > 0) {
            // The bytes before the close frame go to the display server first.
            pendingClose_ = true;
            pendingStatus_ = closeStatus;
            next = Next::Deliver;
         } else {
            next = Next::Close;
         }
      } else if (decodeError) {
         // The client broke the protocol: the connection fails with 1002.
         protocolFailed_ = true;
         // The 1002 goes to the read callback, which reports it to the connection control.
         // protocolFailed_ later makes DoClose send 1002 and OnClose end without waiting for the
         // client.
         next = Next::Error;
      } else if (decodedTotal_ > 0 && partialRead_) {
         next = Next::Deliver;
      } else if (decoder_.NeedMore() && answerWaiting()) {
         // A client that sends faster than it takes its answers is read again once they went.
         readPaused_ = true;
      } else if (decoder_.NeedMore()) {
         // Set under the lock, before DoRead runs, so that a RecvPartial in between does not start
         // a second read.
         readInProgress_ = true;
         next = Next::Read;
      }
      // The count is saved before the total is reset, because the delivery below happens without
      // the lock.
      count = decodedTotal_;
      if (next == Next::Deliver) {
         decodedTotal_ = 0;
      }
   }
   switch (next) {
   case Next::Deliver:
      callReadCallback(error_code(), count);
      break;
   case Next::Close:
      handleClose(closeStatus, decodeError);
      break;
   case Next::Error:
      callReadCallback(error_code(kProtocolError, ErrorCategory()), count);
      break;
   case Next::Read:
      if (fromReadCompletion) {
         DoRead();
      } else {
         asio::post(strand_, [s = self()] { s->DoRead(); });
      }
      break;
   case Next::Nothing:
      LogDebug("WebSocket->%s: WebSocket %p: nothing to deliver.", op, LogPtr(this));
      break;
   }
}

// A close frame means one of two things. If this side has already begun closing, it is the
// client's acknowledgement and the socket is finished; otherwise the client closes first and Close
// sends the answer. A close of ours still waiting for a write counts as the second case, and Close
// then simply waits for that write again.
void WebSocket::handleClose(int16_t status, bool decodeError)
{
   static const char *const op = "DecodeMore";
   bool weClosedFirst;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      weClosedFirst = isClosing_;
      if (!weClosedFirst) {
         // OnClose reads both: the flag spares it the wait for another close frame, and the status
         // becomes the reported ending.
         peerInitiatedClose_ = true;
         closeStatus_ = status;
      }
   }
   LogInfo("WebSocket->%s: WebSocket %p: CloseStatus:%hd, closing:%s.", op, LogPtr(this), status,
           yesNo(weClosedFirst));
   if (decodeError) {
      LogWarn("WebSocket->%s: WebSocket %p: Decoding error while closing in progress.", op,
              LogPtr(this));
   }
   if (weClosedFirst) {
      LogInfo("WebSocket->%s: WebSocket %p: Previously initiated close process, received "
              "acknowledgement from client, continue finishing the close process.",
              op, LogPtr(this));
      FinishClose(error_code(kNormalClose, ErrorCategory()), true);
      return;
   }
   LogInfo("WebSocket->%s: WebSocket %p: Peer initiated close process, peer expecting "
           "acknowledgement, sending acknowledgement.",
           op, LogPtr(this));
   LogInfo("WebSocket->%s: WebSocket %p: Calling close due CloseStatus:%hd.", op, LogPtr(this),
           status);
   Close();
}

void WebSocket::callReadCallback(const error_code &error, size_t bytes)
{
   ReadCallback callback;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      // Copied and not moved out, as the same callback may be needed again, for instance by
      // FinishClose. It is called without the lock because it works with the redirect, which can
      // call back into this object.
      callback = readCallback_;
   }
   if (!callback) {
      LogWarn("WebSocket->%s: WebSocket %p: ReadCallback is NULL.", "DecodeMore", LogPtr(this));
      return;
   }
   callback(error, bytes);
}

void WebSocket::DoRead()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   // A client that sent little last time is read with the small probe: an idle one then holds
   // no read buffer.
   const bool probe = decoder_.offset() == decoder_.filled() && lastReadBytes_ < kProbeBytes;
   asio::mutable_buffer target;
   // A probe read lands in probe_, and OnRead appends it to the decoder; other reads go straight
   // into the decoder's buffer. Limiting the probe to ReadRoom() ensures that the bytes fit when
   // they are appended.
   if (probe) {
      decoder_.ReleaseIdleBuffer();
      target = asio::buffer(probe_, std::min(kProbeBytes, decoder_.ReadRoom()));
   } else {
      target = asio::buffer(decoder_.ReadTarget(), decoder_.ReadRoom());
   }
   auto handler =
       asio::bind_executor(strand_, [s = self(), probe](const error_code &error, size_t bytes) {
          s->OnRead(error, bytes, probe);
       });
   if (isSSL_) {
      LogDebug("WebSocket->%s: Do read using ssl.", "DoRead");
      connection_->GetSslStream().async_read_some(target, std::move(handler));
   } else {
      LogDebug("WebSocket->%s: Do read without ssl.", "DoRead");
      connection_->GetSocket().async_read_some(target, std::move(handler));
   }
}

// Counts empty reads in a row and returns true once emptyReadLimit_ is reached. With a limit of 3,
// reads of 0, 0 and 5 bytes reset the count, and three further empty reads are needed to end the
// socket.
bool WebSocket::IsRepeatedEmptyRead(size_t bytes)
{
   static const char *const op = "IsRepeatedEmptyRead";
   if (bytes > 0) {
      if (emptyReadCount_ > 0) {
         LogWarn("WebSocket->%s: Websocket %p: read %zu bytes after %d empty reads.", op,
                 LogPtr(this), bytes, emptyReadCount_);
      }
      emptyReadCount_ = 0;
      return false;
   }
   emptyReadCount_++;
   LogTrace("WebSocket->%s: WebSocket %p: empty read %d.", op, LogPtr(this), emptyReadCount_);
   return emptyReadCount_ >= emptyReadLimit_;
}

// Sorts a finished read into three outcomes: a real error finishes the socket, an empty read
// beyond the limit finishes it as abnormal, and the rest is decoded.
void WebSocket::OnRead(const error_code &error, size_t bytes, bool probe)
{
   static const char *const op = "OnRead";
   error_code ending;
   bool finish = false;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      readInProgress_ = false;
      // Only closed_ stops here. While isClosing_ alone is set the bytes are still decoded, since
      // the client's close frame may be among them.
      if (closed_) {
         LogDebug("WebSocket->%s: WebSocket %p: Closed status, nothing to do.", op, LogPtr(this));
         return;
      }
      // A short read goes on like a successful one, so its bytes are decoded. If nothing but empty
      // short reads follows, the empty-read limit ends the socket.
      const bool shortRead = error && isShortRead(error);
      if (shortRead) {
         LogWarn("WebSocket->%s: Websocket %p: SSL short read seen, bytesRead=%zu", op,
                 LogPtr(this), bytes);
      }
      if (error && !shortRead) {
         LogWarn("WebSocket->%s: WebSocket %p: Error reading, code:%d [%s: %s]. Finishing "
                 "websocket close. %zu bytes read.",
                 op, LogPtr(this), error.value(), error.category().name(), error.message().c_str(),
                 bytes);
         if (IsRepeatedEmptyRead(bytes)) {
            LogInfo("WebSocket->%s: Websocket %p: No more data left to read, closing", op,
                    LogPtr(this));
         }
         // The stream is broken, so no close frame is tried: with this set, a later Close returns
         // at once and Send refuses data.
         isClosing_ = true;
         finish = true;
         ending = error;
      } else if (IsRepeatedEmptyRead(bytes)) {
         LogInfo("WebSocket->%s: Websocket %p: No more data left to read, closing", op,
                 LogPtr(this));
         isClosing_ = true;
         finish = true;
         // A stream that ends without a close frame is a failure of the pair, not a quiet end.
         ending = error_code(kAbnormalClose, ErrorCategory());
      } else {
         LogDebug("WebSocket->%s: Try to decode the new bytes.", op);
         lastReadBytes_ = bytes;
         if (probe) {
            decoder_.Append(probe_, bytes);
         }
      }
   }
   if (finish) {
      FinishClose(ending, true);
   } else {
      DecodeMore(bytes, true);
   }
}

// The read callback set by DoReadData and OnWrite: it passes a chunk on, or reports the error with
// which reading ended.
void WebSocket::NotifyReadDataReady(const error_code &error, size_t bytes)
{
   static const char *const op = "NotifyReadDataReady";
   if (error) {
      LogWarn("WebSocket->%s: WebSocket %p: Error reading, code: %d [%s: %s].", op, LogPtr(this),
              error.value(), error.category().name(), error.message().c_str());
      HandleConnectionError();
      return;
   }
   boost::shared_ptr<IWebSocket> redirect;
   const char *data;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      redirect = redirect_;
      // The bytes stay in this socket's delivery buffer, which the next RecvPartial or FinishClose
      // releases. The redirect must therefore be done with them before it asks for more.
      data = reinterpret_cast<const char *>(delivery_.get());
   }
   if (redirect == nullptr) {
      LogError("WebSocket->%s: WebSocket %p: Invalid redirect websocket.", op, LogPtr(this));
      return;
   }
   LogDebug("WebSocket->%s: Data received, now forward it to the other WebSocket.", op);
   // No lock of this object is held while the other side works: its callbacks come back here.
   armForwardDeadline();
   if (!redirect->SendData(data, bytes)) {
      LogError("WebSocket->%s: WebSocket %p: Forwarding (%zu bytes of buffer %p) to redirect "
               "websocket %p failed.",
               op, LogPtr(this), bytes, LogPtr(data), LogPtr(redirect.get()));
      HandleConnectionError();
      bool closing;
      {
         std::lock_guard<std::recursive_mutex> hold(mutex_);
         closing = isClosing_;
      }
      // No close frame exchange will finish a socket that is already closing and cannot forward,
      // so it ends here. The read callback is not called again, as this code is itself running
      // inside it.
      if (closing) {
         FinishClose(error_code(kAbnormalClose, ErrorCategory()), false);
      }
   }
}

// True means the frame was queued, not that it was written; the outcome arrives in
// NotifyBufferSent.
bool WebSocket::SendData(const char *data, size_t size)
{
   LogDebug("WebSocket->%s: Send %zu bytes over the WebSocket.", "SendData", size);
   return Send(data, size, [s = self()](const error_code &error, size_t bytes, const char *buffer) {
      s->NotifyBufferSent(error, bytes, buffer);
   });
}

bool WebSocket::Send(const char *data, size_t size, WriteCallback callback)
{
   static const char *const op = "Send";
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   // Nothing is accepted once a close is under way or waiting for a write, so that no data frame
   // follows the close frame.
   if (isClosing_ || closeOnWrite_) {
      LogError("WebSocket->%s: WebSocket %p: Sending data failed due to websocket isClosing:%s or "
               "closeOnWrite:%s.",
               op, LogPtr(this), yesNo(isClosing_), yesNo(closeOnWrite_));
      return false;
   }
   // The payload is encoded before Send returns, and the entry owns the frame. The data pointer is
   // kept only to be handed back to the callback.
   writeQueue_.push_back(WriteEntry{
       data, size, EncodeFrame(reinterpret_cast<const uint8_t *>(data), size, *subprotocol_),
       std::move(callback), false, false});
   // A length of 1 means the queue was empty and no write is running, so one is started; otherwise
   // OnWrite reaches the entry in turn. This keeps a single write on the stream, as two at once
   // could mix their frames. The entry is marked now, not in DoWrite, so that Close and queuePong
   // already treat it as started.
   if (writeQueue_.size() == 1) {
      writeQueue_.front().inProgress = true;
      LogDebug("WebSocket->%s: Send %zu bytes to the other end of the WebSocket.", op, size);
      asio::post(strand_, [s = self()] { s->DoWrite(); });
   }
   return true;
}

// The caller holds mutex_.
void WebSocket::queuePong(const std::string &payload)
{
   if (isClosing_ || closeOnWrite_) {
      return;
   }
   // While a pong waits, a newer ping replaces what it answers: the queue never grows with
   // the pings of a client that does not read.
   for (WriteEntry &entry : writeQueue_) {
      // A started frame is being read by the write and must not change. If pings A, B and C arrive
      // during a long data write, one pong entry is queued and ends up answering C.
      if (entry.pong && !entry.inProgress) {
         entry.frame = EncodePong(payload);
         return;
      }
   }
   LogDebug("WebSocket->%s: WebSocket %p: Answering a ping of %zu bytes.", "DecodeMore",
            LogPtr(this), payload.size());
   // A pong has no callback, so its completion does not ask the redirect for more data.
   writeQueue_.push_back(WriteEntry{nullptr, 0, EncodePong(payload), WriteCallback(), false, true});
   if (writeQueue_.size() == 1) {
      writeQueue_.front().inProgress = true;
      asio::post(strand_, [s = self()] { s->DoWrite(); });
   }
}

// True while a pong has not started writing, which holds back further reads from the client. A
// pong already being written does not count. The caller holds mutex_.
bool WebSocket::answerWaiting() const
{
   for (const WriteEntry &entry : writeQueue_) {
      if (entry.pong && !entry.inProgress) {
         return true;
      }
   }
   return false;
}

// Gives the coming write, a whole frame and not each part of it, a time limit. The caller holds
// mutex_.
void WebSocket::armWriteDeadline()
{
   const int seconds = gWriteSeconds;
   const uint64_t generation = ++writeGeneration_;
   writeTimer_.expires_after(std::chrono::seconds(seconds));
   writeTimer_.async_wait(
       asio::bind_executor(strand_, [s = self(), generation, seconds](const error_code &error) {
          {
             std::lock_guard<std::recursive_mutex> hold(s->mutex_);
             // Cancelling cannot recall a timer handler that is already queued without an error.
             // The generation catches it: armed as 7 and lifted to 8, the late handler still
             // carries 7 and returns.
             if (error || generation != s->writeGeneration_ || s->closed_) {
                return;
             }
          }
          FLARN_THROTTLED(LogWarn,
                          "WebSocket->%s: WebSocket %p: A write to the client has not completed "
                          "within %d s. Dropping the client.",
                          "OnWriteTimer", LogPtr(s.get()), seconds);
          // The write in progress then completes with an error and finishes the close.
          s->connection_->Close();
       }));
}

void WebSocket::liftWriteDeadline()
{
   ++writeGeneration_;
   writeTimer_.cancel();
}

// Works like the write deadline, but its generation and timer are touched only on the strand and
// so need no lock. It runs from handing over a chunk until the redirect calls DoReadData.
void WebSocket::armForwardDeadline()
{
   const int seconds = gWriteSeconds;
   const uint64_t generation = ++forwardGeneration_;
   forwardTimer_.expires_after(std::chrono::seconds(seconds));
   forwardTimer_.async_wait(
       asio::bind_executor(strand_, [s = self(), generation, seconds](const error_code &error) {
          if (error || generation != s->forwardGeneration_ || s->IsClosing()) {
             return;
          }
          FLARN_THROTTLED(LogWarn,
                          "WebSocket->%s: WebSocket %p: The display server has not taken the "
                          "client's bytes within %d s. Closing both sides.",
                          "OnForwardTimer", LogPtr(s.get()), seconds);
          s->HandleConnectionError();
       }));
}

void WebSocket::liftForwardDeadline()
{
   ++forwardGeneration_;
   forwardTimer_.cancel();
}

void WebSocket::DoWrite()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (writeQueue_.empty()) {
      return;
   }
   armWriteDeadline();
   // The write reads the frame in place, so the front entry has to stay in the queue until
   // OnWrite. That is why FinishClose leaves a started entry there.
   const std::vector<uint8_t> &frame = writeQueue_.front().frame;
   auto handler = asio::bind_executor(
       strand_, [s = self()](const error_code &e, size_t n) { s->OnWrite(e, n); });
   if (isSSL_) {
      LogDebug("WebSocket->%s: do write using ssl.", "DoWrite");
      asio::async_write(connection_->GetSslStream(), asio::buffer(frame), std::move(handler));
   } else {
      LogDebug("WebSocket->%s: do wirte without ssl.", "DoWrite");
      asio::async_write(connection_->GetSocket(), asio::buffer(frame), std::move(handler));
   }
}

// Ends the current write and decides under the lock what follows: the delayed close, the next
// frame, a read that was held back, or the end after an error. The entry is moved out first, so
// its callback can run without the lock.
void WebSocket::OnWrite(const error_code &error, size_t)
{
   static const char *const op = "OnWrite";
   WriteEntry entry;
   bool closeNow = false;
   bool writeNext = false;
   bool readAgain = false;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      liftWriteDeadline();
      if (writeQueue_.empty()) {
         return;
      }
      entry = std::move(writeQueue_.front());
      writeQueue_.pop_front();
      if (error) {
         isClosing_ = true;
      } else {
         // With a close waiting, the next entry is not started, since the close frame goes out
         // instead. The entries left behind stay queued until FinishClose reports them as failed.
         closeNow = closeOnWrite_;
         closeOnWrite_ = false;
         if (!writeQueue_.empty() && !isClosing_ && !closeNow) {
            writeQueue_.front().inProgress = true;
            writeNext = true;
         }
         if (readPaused_ && !answerWaiting() && !isClosing_ && !closeNow) {
            readPaused_ = false;
            readAgain = true;
         }
      }
   }
   entry.frame.clear();
   if (error) {
      LogWarn("WebSocket->%s: WebSocket %p: Error writing, code:%d [%s: %s].Continue finishing "
              "websocket close.",
              op, LogPtr(this), error.value(), error.category().name(), error.message().c_str());
      // The callback comes before FinishClose: NotifyBufferSent reports through the connection
      // control, which FinishClose gives up.
      if (entry.callback) {
         entry.callback(error, 0, entry.data);
      }
      FinishClose(error, false);
      return;
   }
   // Close comes before the callback, so that NotifyBufferSent finds the socket closing and does
   // not ask the redirect for data that could no longer be sent.
   if (closeNow) {
      LogInfo("WebSocket->%s: WebSocket %p: Calling close due to CloseOnWrite.", op, LogPtr(this));
      Close();
   }
   if (entry.callback) {
      LogDebug("WebSocket->%s: Call the write callback.", op);
      entry.callback(error_code(), entry.size, entry.data);
   }
   if (writeNext) {
      DoWrite();
   }
   if (readAgain) {
      // What the held-back read would have decoded: buffered bytes first, then the client.
      RecvPartial(
          [s = self()](const error_code &e, size_t bytes) { s->NotifyReadDataReady(e, bytes); });
   }
}

// This is the flow control of the relay: the redirect reads on only after the client's stream has
// taken the previous chunk, so a slow client slows the redirect down.
void WebSocket::NotifyBufferSent(const error_code &error, size_t, const char *)
{
   static const char *const op = "NotifyBufferSent";
   if (error) {
      LogWarn("WebSocket->%s: WebSocket %p: Error writing, code: %d [%s: %s].", op, LogPtr(this),
              error.value(), error.category().name(), error.message().c_str());
      HandleConnectionError();
      return;
   }
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (isClosing_ || closed_) {
         return;
      }
      redirect = redirect_;
   }
   if (redirect != nullptr) {
      redirect->DoReadData();
   }
}

// Starts the closing handshake and returns without waiting for it. Repeated calls do nothing once
// it has begun.
void WebSocket::Close()
{
   static const char *const op = "Close";
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   LogDebug("WebSocket->%s: WebSocket %p", op, LogPtr(this));
   if (isClosing_) {
      LogInfo("WebSocket->%s: WebSocket %p is already closing, nothing to do.", op, LogPtr(this));
      return;
   }
   LogInfo("WebSocket->%s: WebSocket %p is closing.", op, LogPtr(this));
   // A close frame cannot go into the middle of a frame being written. isClosing_ stays false
   // here, so that the Close made from OnWrite is not turned away as a repeat.
   if (!writeQueue_.empty() && writeQueue_.front().inProgress) {
      LogInfo("WebSocket->%s: WebSocket %p: Writing is in progress. Will retry sending close frame "
              "after current writing completed.",
              op, LogPtr(this));
      closeOnWrite_ = true;
      return;
   }
   isClosing_ = true;
   LogDebug("WebSocket->%s: Performs the close frame write via the strand context.", op);
   asio::post(strand_, [s = self()] { s->DoClose(); });
}

void WebSocket::DoClose()
{
   LogInfo("WebSocket->%s: WebSocket %p: Sending websocket close frame.", "DoClose", LogPtr(this));
   size_t length = 0;
   const uint8_t *frame = GetCloseFrame(&length);
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      armWriteDeadline();
      if (protocolFailed_) {
         // Stored in a member because the asynchronous write needs the bytes after this function
         // has returned.
         closeFrame_ = EncodeCloseFrame(kProtocolError);
         frame = closeFrame_.data();
         length = closeFrame_.size();
      }
      // Once the close frame is on its way, what the client still sends is read past until its
      // own close frame.
      decoder_.DiscardData();
   }
   auto handler = asio::bind_executor(
       strand_, [s = self()](const error_code &e, size_t n) { s->OnClose(e, n); });
   if (isSSL_) {
      LogDebug("WebSocket->%s: Do close using ssl.", "DoClose");
      asio::async_write(connection_->GetSslStream(), asio::buffer(frame, length),
                        std::move(handler));
   } else {
      LogDebug("WebSocket->%s: Do close without ssl.", "DoClose");
      asio::async_write(connection_->GetSocket(), asio::buffer(frame, length), std::move(handler));
   }
}

void WebSocket::OnClose(const error_code &error, size_t)
{
   static const char *const op = "OnClose";
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      liftWriteDeadline();
   }
   if (error) {
      LogError("WebSocket->%s: WebSocket %p: Error sending close frame: %d [%s: %s]", op,
               LogPtr(this), error.value(), error.category().name(), error.message().c_str());
   } else {
      LogInfo("WebSocket->%s: WebSocket %p: Sending close frame succeeded.", op, LogPtr(this));
   }
   // Decides whether the client still owes its own close frame. If it closed first, if writing
   // failed, or if it broke the protocol, there is nothing to wait for.
   bool waitForPeer;
   bool reading = false;
   int16_t status;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      // After a protocol error nothing more of the client is read: the connection ends.
      waitForPeer = !peerInitiatedClose_ && !error && !protocolFailed_;
      reading = readInProgress_;
      status = protocolFailed_ ? static_cast<int16_t>(kProtocolError) : closeStatus_;
      if (waitForPeer) {
         startCloseTimer();
      }
   }
   if (waitForPeer) {
      // A pending read will bring the acknowledgement through OnRead. Without one, DecodeMore
      // first looks through the bytes already buffered and reads from the client if they are not
      // enough.
      if (reading) {
         LogInfo("WebSocket->%s: WebSocket %p: We initiated the close while read is in progress.",
                 op, LogPtr(this));
      } else {
         LogInfo("WebSocket->%s: WebSocket %p: We initiated the close, now waiting for (or "
                 "decode) close frame acknowledgement from peer.",
                 op, LogPtr(this));
         DecodeMore(0, true);
      }
      return;
   }
   LogInfo("WebSocket->%s: WebSocket %p: Peer's initiated close request. Acknowledgement (close "
           "frame) sent or error while sending it. Finishing websocket close.",
           op, LogPtr(this));
   FinishClose(error_code(status, ErrorCategory()), true);
}

// Limits the wait for the client's close frame, as a client that stays silent would otherwise hold
// the socket open.
void WebSocket::startCloseTimer()
{
   closeTimer_.expires_after(std::chrono::seconds(kCloseHandshakeSeconds));
   closeTimer_.async_wait(asio::bind_executor(strand_, [s = self()](const error_code &error) {
      {
         std::lock_guard<std::recursive_mutex> hold(s->mutex_);
         // closed_ covers a handler that was already queued when FinishClose cancelled the timer.
         if (error || s->closed_) {
            return;
         }
      }
      LogWarn("WebSocket->%s: WebSocket %p: No close frame from the client within %d s. "
              "Dropping it.",
              "OnCloseTimer", LogPtr(s.get()), kCloseHandshakeSeconds);
      s->FinishClose(error_code(kAbnormalClose, ErrorCategory()), true);
   }));
}

// The common end of all paths, carried out once: closed_ turns away later calls. It fails the
// writes that never started, optionally tells the reader, lets go of control and redirect, and has
// the connection closed. callReadCb is false when the call comes from the read callback itself or
// after a failed write.
void WebSocket::FinishClose(const error_code &error, bool callReadCb)
{
   static const char *const op = "FinishClose";
   LogDebug("WebSocket->%s: WebSocket %p: callReadCb:%s.", op, LogPtr(this), yesNo(callReadCb));
   std::vector<WriteEntry> unstarted;
   ReadCallback readCallback;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (closed_) {
         LogWarn("WebSocket->%s: WebSocket %p: Already closed.", op, LogPtr(this));
         return;
      }
      closed_ = true;
      // Only the front can be in progress, so the loop stops there at the latest. With A started
      // and B and C waiting, C and B are taken, in that order, and A is left for OnWrite.
      while (!writeQueue_.empty() && !writeQueue_.back().inProgress) {
         unstarted.push_back(std::move(writeQueue_.back()));
         writeQueue_.pop_back();
      }
      // The stored callback holds this object through self(); left in the member, it would keep
      // the object alive for good.
      readCallback = std::move(readCallback_);
      readCallback_ = ReadCallback();
      closeTimer_.cancel();
      liftWriteDeadline();
   }
   // The forward deadline is the strand's: lifted there, so that it holds the object no longer.
   asio::post(strand_, [s = self()] { s->liftForwardDeadline(); });
   // The callbacks report to the control, which the object still holds meanwhile.
   for (WriteEntry &entry : unstarted) {
      if (entry.callback) {
         entry.callback(error, 0, entry.data);
      }
   }
   if (callReadCb) {
      if (readCallback) {
         readCallback(error, 0);
      } else {
         LogWarn("WebSocket->%s: WebSocket %p: ReadCallback is NULL.", op, LogPtr(this));
      }
   }
   boost::shared_ptr<IConnectionCtrl> ctrl;
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      // Swapped into locals so that the last references, if these are the last, go away at the end
      // of the function, outside the lock.
      ctrl.swap(connectionCtrl_);
      redirect.swap(redirect_);
      delivery_.release();
   }
   LogDebug("WebSocket->%s: Resetting/releasing connection ctrl %p", op, LogPtr(ctrl.get()));
   LogDebug("WebSocket->%s: WebSocket %p: Resetting/releasing redirect %p", op, LogPtr(this),
            LogPtr(redirect.get()));
   LogInfo("WebSocket->%s: WebSocket %p: Closed.", op, LogPtr(this));
   // The client's connection ends with the pair (pending operations then complete with an
   // error), from a handler of its own: the connection's lock is never taken under this one.
   // What was written still reaches the client (Connection::LingerAndClose).
   asio::post(strand_, [s = self()] { s->connection_->LingerAndClose(); });
}

// Reports a failure to the connection control, which learns through GetVAuth() whose connection it
// is; if this socket has none, the redirect's is used. Returns false without a report when the
// control is gone, as after FinishClose, or when neither side has a value.
bool WebSocket::HandleConnectionError()
{
   static const char *const op = "HandleConnectionError";
   boost::shared_ptr<IConnectionCtrl> ctrl;
   boost::shared_ptr<IWebSocket> redirect;
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      // Copied under the lock and used after it, so the control and the redirect are not called
      // with mutex_ taken here, and both stay alive if FinishClose lets go of them meanwhile.
      ctrl = connectionCtrl_;
      redirect = redirect_;
   }
   if (ctrl == nullptr) {
      LogError("WebSocket->%s: WebSocket %p: ConnectionCtrl interface pointer is NULL.", op,
               LogPtr(this));
      return false;
   }
   std::string vauth = GetVAuth();
   if (vauth.empty()) {
      LogDebug("WebSocket->%s: vAuth of WebSocket %p is empty, retrieving vAuth from redirect "
               "WebSocket %p.",
               op, LogPtr(this), LogPtr(redirect.get()));
      if (redirect != nullptr) {
         vauth = redirect->GetVAuth();
      }
      if (vauth.empty()) {
         LogError("WebSocket->%s: Failed to retrieve vAuth for WebSocket %p.", op, LogPtr(this));
         return false;
      }
   }
   const bool ok = ctrl->OnConnectionError(vauth);
   LogInfo("WebSocket->%s: WebSocket %p: OnConnectionError() %s.", op, LogPtr(this),
           ok ? "succeeded" : "failed");
   return ok;
}

} // namespace http2
