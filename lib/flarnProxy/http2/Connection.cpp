#include "Connection.h"

#include "LoggerWrapper.h"
#include "RequestDispatcher.h"
#include "agentLog.h"
#include "logPointer.h"
#include "logThrottle.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <new>

#include "panic.h"
#include "vlkPoll.h"

namespace http2 {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int32_t kMaskedChars = 6;

std::atomic<int32_t> gConnectionCount{0};
std::atomic<int32_t> gConnectionLimit{Connection::kDefaultConnectionLimit};
std::atomic<int> gFirstRequestSeconds{Connection::kDefaultFirstRequestSeconds};
// Connections ended since the allocator last gave its free memory back.
std::atomic<int32_t> gEndedSinceTrim{0};

std::string endpointText(const tcp::endpoint &endpoint)
{
   const std::string address = endpoint.address().to_string();
   const std::string port = std::to_string(endpoint.port());
   return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

} // namespace

void Connection::SetConnectionLimit(int32_t limit)
{
   gConnectionLimit = limit < 1 ? kDefaultConnectionLimit : limit;
}

int32_t Connection::ConnectionLimit()
{
   return gConnectionLimit;
}

int32_t Connection::ConnectionCount()
{
   return gConnectionCount;
}

bool Connection::GiveMemoryBackAfterChurn()
{
   const int32_t ended = gEndedSinceTrim;
   if (ended < kTrimAfterEnded) {
      return false;
   }
   gEndedSinceTrim -= ended;
   LogInfo("Connection->%s: %d connections ended, %d alive: giving memory back.\n",
           "GiveMemoryBackAfterChurn", ended, gConnectionCount.load());
   malloc_trim(0);
   return true;
}

void Connection::SetFirstRequestTimeout(int32_t seconds)
{
   gFirstRequestSeconds = seconds < 1 ? kDefaultFirstRequestSeconds : seconds;
}

Connection::Connection(asio::io_context &ioContext, asio::ssl::context &tlsContext,
                       IRequestDispatcher *dispatcher, bool useSsl, bool udpEnabled,
                       const std::string &udpAddress4, const std::string &udpAddress6,
                       int32_t udpPort)
    : sslStream_(ioContext, tlsContext), readBuffer_(new char[kReadBufferBytes]),
      request_(std::make_shared<Request>()), dispatcher_(dispatcher), idleTimer_(ioContext),
      ioContext_(ioContext), useSsl_(useSsl), udpEnabled_(udpEnabled),
      serverUdpIpAddr4_(udpAddress4), serverUdpIpAddr6_(udpAddress6),
      serverUdpExternalPort_(udpPort)
{
   LogInfo("Connection->%s: Connection %p (#%d): Created.\n", "Connection", LogPtr(this),
           gConnectionCount.load());
}

Connection::~Connection()
{
   LogDebug("Connection->%s: Connection %p (#%d): Destroying...\n", "~Connection", LogPtr(this),
            gConnectionCount.load());
   destroying_ = true;
   if (!IsClosed()) {
      Close();
   }
   pendingResponse_.reset();
   if (loopbackLock_ != nullptr) {
      MXUser_DestroyRecLock(loopbackLock_);
   }
   ReleaseSubprotocolList();
   pendingSlot_.Release();
   const int32_t count = counted_ ? --gConnectionCount : gConnectionCount.load();
   LogInfo("Connection->%s: Connection %p (#%d) destroyed.\n", "~Connection", LogPtr(this), count);
   if (counted_) {
      gEndedSinceTrim++;
   }
}

bool Connection::IsClosed()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return !GetSocket().is_open();
}

bool Connection::IsUpgraded()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return upgraded_;
}

std::string Connection::GetVAuth()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return vauth_;
}

std::string Connection::GetChosenSubprotocol()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   return chosenSubprotocol_;
}

void Connection::Start()
{
   static const char *const op = "Start";
   boost::system::error_code remoteError;
   boost::system::error_code localError;
   const tcp::endpoint remote = GetSocket().remote_endpoint(remoteError);
   const tcp::endpoint local = GetSocket().local_endpoint(localError);
   if (remoteError || localError) {
      // The peer went away right after the accept.
      const boost::system::error_code &e = remoteError ? remoteError : localError;
      FLARN_THROTTLED(
          LogWarn,
          "Connection->%s: Connection %p: Error retrieving endpoint from socket, code: %d "
          "[%s]. Closing connection.\n",
          op, LogPtr(this), e.value(), e.message().c_str());
      Close();
      return;
   }
   // Accepted connections count (the listener's pending one does not).
   counted_ = true;
   const int32_t count = ++gConnectionCount;
   LogInfo("Connection->%s: Connection %p (#%d): New connection accepted, source:%s, "
           "target:%s.\n",
           op, LogPtr(this), count, endpointText(remote).c_str(), endpointText(local).c_str());
   if (count >= gConnectionLimit) {
      FLARN_THROTTLED(LogError,
                      "Connection->%s: Connection %p: connection limit reached (%d/%d). "
                      "Disconnecting.\n",
                      op, LogPtr(this), count, gConnectionLimit.load());
      return;
   }
   uint32_t pending = 0;
   const std::string source = PendingAdmission::SourceOf(remote.address());
   if (!pendingSlot_.Take(source, &pending)) {
      FLARN_THROTTLED(LogWarn,
                      "Connection->%s: Connection %p: %u connections from %s have not completed "
                      "their first request (share %d). Disconnecting.\n",
                      op, LogPtr(this), pending, source.c_str(), PendingAdmission::PerAddress());
      return;
   }
   StartIdleTimer(gFirstRequestSeconds);
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (useSsl_) {
      LogDebug("Connection->%s: Start to do the ssl handshake.\n", op);
      sslStream_.async_handshake([self = shared_from_this()](const boost::system::error_code &e) {
         self->OnSslHandshake(e);
      });
   } else {
      LogDebug("Connection->%s: Not using the ssl.\n", op);
      startRead(&Connection::OnReadRequest);
   }
}

void Connection::startRead(Completion completion)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   auto handler = [self = shared_from_this(), completion](const boost::system::error_code &e,
                                                          size_t n) {
      ((*self).*completion)(e, n);
   };
   if (useSsl_) {
      sslStream_.async_read_some(asio::buffer(readBuffer_.get(), kReadBufferBytes),
                                 std::move(handler));
   } else {
      GetSocket().async_read_some(asio::buffer(readBuffer_.get(), kReadBufferBytes),
                                  std::move(handler));
   }
}

void Connection::OnSslHandshake(const boost::system::error_code &error)
{
   static const char *const op = "OnSslHandshake";
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   LogDebug("Connection->%s: Do ssl handshake.\n", op);
   if (IsClosed()) {
      LogError("Connection->%s: Connection is closed already.\n", op);
      return;
   }
   if (!error) {
      startRead(&Connection::OnReadRequest);
      return;
   }
   LogDebug("Connection->%s: SSL handshake error, code: %d [%s]\n", op, error.value(),
            error.message().c_str());
   Close();
}

void Connection::readFailed(const boost::system::error_code &error, const char *op,
                            const char *what)
{
   FLARN_THROTTLED(LogWarn,
                   "Connection->%s: Connection %p: Error reading %s, code: %d [%s: %s]. Closing "
                   "connection.\n",
                   op, LogPtr(this), what, error.value(), error.category().name(),
                   error.message().c_str());
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (!IsClosed()) {
      Close();
   }
}

void Connection::OnReadRequest(const boost::system::error_code &error, size_t n)
{
   static const char *const op = "OnReadRequest";
   LogInfo("Connection->%s: read data size: %zu.\n", op, n);
   if (IsClosed()) {
      return;
   }
   if (error) {
      readFailed(error, op, "request");
      return;
   }
   handleInput(readBuffer_.get(), n);
}

void Connection::handleInput(const char *data, size_t n)
{
   static const char *const op = "OnReadRequest";
   bytesRead_ += n;
   if (bytesRead_ > kMaxHeadBytes) {
      FLARN_THROTTLED(
          LogWarn,
          "Connection->%s: Request has exceeded the maximum request size, size: %zu, max: "
          "%zu\n",
          op, static_cast<size_t>(bytesRead_), static_cast<size_t>(kMaxHeadBytes));
      SendError(400);
      return;
   }
   const RequestParser::ParseResult result = FeedRequestHead(parser_, *request_, data, n);
   if (result == RequestParser::Bad) {
      FLARN_THROTTLED(LogWarn, "Connection->%s: Bad request received.\n", op);
      SendError(400);
      return;
   }
   if (result == RequestParser::Indeterminate) {
      LogDebug("Connection->%s: Need more bytes to complete the parsing.\n", op);
      startRead(&Connection::OnReadRequest);
      return;
   }
   if (request_->method == kOtherMethod) {
      FLARN_THROTTLED(LogWarn, "Connection->%s: Received request with unsupported method '%s'\n",
                      op, request_->methodText.c_str());
      SendError(501);
      return;
   }
   // The bytes after the head: the request's body, then the next requests.
   const size_t headEnd = parser_.position;
   const size_t leftover = n - headEnd;
   bytesRead_ = 0;
   parser_.Reset();
   if (!request_->GetHeader("transfer-encoding").empty()) {
      // A body in a coding the proxy does not read could carry the next request's bytes.
      FLARN_THROTTLED(LogWarn,
                      "Connection->%s: Received a request with a transfer coding, which is not "
                      "read.\n",
                      op);
      SendError(501);
      return;
   }
   // Every method's announced body is read (or refused), so that none is taken for a request.
   request_->contentLength = ContentLengthOf(request_->GetHeader("content-length"));
   if (request_->contentLength > kMaxBodyBytes) {
      FLARN_THROTTLED(
          LogWarn,
          "Connection->%s: Received a request with too large of an entity body '%zu' bytes.\n", op,
          static_cast<size_t>(request_->contentLength));
      SendError(413);
      return;
   }
   const size_t bodyBytes = std::min(leftover, static_cast<size_t>(request_->contentLength));
   request_->body.append(data + headEnd, bodyBytes);
   pipelined_.assign(data + headEnd + bodyBytes, leftover - bodyBytes);
   if (request_->body.size() < request_->contentLength) {
      startRead(&Connection::OnReadRequestBody);
      return;
   }
   LogDebug("Connection->%s: body: '%s'\n", op, request_->body.c_str());
   handleCompleteRequest(false);
}

void Connection::OnReadRequestBody(const boost::system::error_code &error, size_t n)
{
   static const char *const op = "OnReadRequestBody";
   if (IsClosed()) {
      LogError("Connection->%s: The connection is already closed.\n", op);
      return;
   }
   if (error) {
      readFailed(error, op, "request body");
      return;
   }
   const size_t missing = static_cast<size_t>(request_->contentLength) - request_->body.size();
   const size_t bodyBytes = std::min(n, missing);
   request_->body.append(readBuffer_.get(), bodyBytes);
   pipelined_.assign(readBuffer_.get() + bodyBytes, n - bodyBytes);
   if (request_->body.size() < request_->contentLength) {
      startRead(&Connection::OnReadRequestBody);
      return;
   }
   LogDebug("Connection->%s: body: '%s'\n", op, request_->body.c_str());
   handleCompleteRequest(true);
}

void Connection::handleCompleteRequest(bool afterBody)
{
   const char *op = afterBody ? "OnReadRequestBody" : "OnReadRequest";
   {
      std::lock_guard<std::recursive_mutex> hold(mutex_);
      if (!firstRequestDone_) {
         // Through TLS and the first request: the connection no longer counts as pending, and
         // the answer is due within the idle time.
         firstRequestDone_ = true;
         pendingSlot_.Release();
         StartIdleTimer();
      }
   }
   if (IsWSUpgradeRequest()) {
      int status = HandleUpgradeRequest();
      if (afterBody) {
         LogDebug("Connection->%s: Connection %p (#%d) handle upgrade request %i\n", op,
                  LogPtr(this), gConnectionCount.load(), status);
      }
      if (status == 200) {
         status = CreateLoopbackConnectionToWorker();
         if (status == 200) {
            return;
         }
      }
      if (afterBody) {
         FLARN_THROTTLED(LogWarn, "Connection->Failed to HandleUpgradeRequest, HTTP response:%d",
                         status);
      } else {
         FLARN_THROTTLED(LogWarn, "Connection->%s: Failed to HandleUpgradeRequest.\n", op);
      }
      SendError(status);
      return;
   }
   std::unique_ptr<ClientRequest> request = CreateClientRequest(true);
   if (request == nullptr) {
      LogError("Connection->%s: Connection %p: NULL return from CreateClientRequest.\n", op,
               LogPtr(this));
      SendError(500);
      return;
   }
   if (afterBody) {
      LogDebug("Connection->%s: Hand it off to flarn.\n", op);
   }
   dispatcher_->Dispatch(std::move(request));
}

bool Connection::IsWSUpgradeRequest()
{
   static const char *const op = "IsWSUpgradeRequest";
   const int32_t count = gConnectionCount;
   LogInfo("Connection->%s: Connection %p (#%d) checking for WebSocket upgrade request.\n", op,
           LogPtr(this), count);
   const std::string upgrade = request_->GetHeader("upgrade");
   const std::string connection = request_->GetHeader("connection");
   const std::string key = request_->GetHeader("sec-websocket-key");
   const std::string protocol = request_->GetHeader("sec-websocket-protocol");
   const int32_t version = WebSocketVersionOf(request_->GetHeader("sec-websocket-version"));
   LogDebug("Connection->%s: Connection %p (#%d) checking for WebSocket upgrade request: "
            "version:%d, subprotocol:'%s', key:%s, upgrade:%s, connection:%s, URL:'%s'.\n",
            op, LogPtr(this), count, version, protocol.c_str(), Log_Mask(key, kMaskedChars).c_str(),
            upgrade.c_str(), connection.c_str(), MaskRequestTarget(request_->uri).c_str());
   const bool isUpgrade =
       version >= 0 && !key.empty() && !protocol.empty() && upgrade.size() == 9 &&
       strncasecmp(upgrade.c_str(), "websocket", 9) == 0 && connection.size() >= 7 &&
       (connection.find("upgrade") != std::string::npos ||
        connection.find("Upgrade") != std::string::npos);
   if (isUpgrade) {
      LogInfo("Connection->%s: Connection %p (#%d) received WebSocket upgrade request.\n", op,
              LogPtr(this), count);
   } else {
      FLARN_THROTTLED(LogError, "Connection->%s: Connection %p (#%d) invalid upgrade request.\n",
                      op, LogPtr(this), count);
   }
   return isUpgrade;
}

std::unique_ptr<ClientRequest> Connection::CreateClientRequest(bool reset)
{
   static const char *const op = "CreateClientRequest";
   boost::system::error_code error;
   const tcp::endpoint remote = GetSocket().remote_endpoint(error);
   tcp::endpoint local;
   if (!error) {
      local = GetSocket().local_endpoint(error);
   }
   if (error) {
      LogError("Connection->%s: Connection %p: Error retrieving endpoint from socket, code: %d "
               "[%s: %s]\n",
               op, LogPtr(this), error.value(), error.category().name(), error.message().c_str());
      return nullptr;
   }
   const std::string origin = remote.address().to_string();
   const std::string url = "https://" + endpointText(local) + request_->uri;
   const std::string cookie = ExtractSessionCookie(request_->GetHeader("cookie"));
   const int method = request_->method <= kPut ? request_->method : kOtherMethod;
   LogDebug("Connection->%s: Create response.\n", op);
   auto response = std::make_unique<Response>(shared_from_this(), useSsl_);
   LogDebug("Connection->%s: Create client request.\n", op);
   auto request =
       std::make_unique<ClientRequest>(std::move(response), origin, url, cookie, method, request_);
   if (reset) {
      LogDebug("Connection->%s: Reset the request.\n", op);
      request_ = std::make_shared<Request>();
   }
   return request;
}

std::unique_ptr<ClientRequest> Connection::CreateClientUpgradeRequest()
{
   LogDebug("Connection->%s: Create client upgrade request.\n", "CreateClientUpgradeRequest");
   return CreateClientRequest(false);
}

void Connection::writeAnswer(const std::vector<asio::const_buffer> &buffers, bool canned)
{
   auto handler = [self = shared_from_this(), canned](const boost::system::error_code &e, size_t) {
      if (canned) {
         self->OnWriteError(e);
      } else {
         self->OnWriteResponse(e);
      }
   };
   if (!useSsl_) {
      asio::async_write(GetSocket(), buffers, std::move(handler));
      return;
   }
   // The TLS stream writes one buffer per record: the answer goes out as one block instead.
   pendingWire_.clear();
   for (const asio::const_buffer &b : buffers) {
      pendingWire_.append(static_cast<const char *>(b.data()), b.size());
   }
   asio::async_write(sslStream_, asio::buffer(pendingWire_), std::move(handler));
}

void Connection::SendResponse(Response &response)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (lingering_) {
      LogDebug("Connection->%s: An answer after the last one is dropped.\n", "SendResponse");
      return;
   }
   std::vector<asio::const_buffer> buffers = response.BuildResponseBuffers(&pendingResponse_);
   closeAfterWrite_ = static_cast<unsigned>(response.status() - 400) <= 101;
   LogDebug("Connection->%s: Send an HTTP response.\n", "SendResponse");
   writeAnswer(buffers, false);
}

void Connection::SendError(int status)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (lingering_) {
      LogDebug("Connection->%s: An answer (%d) after the last one is dropped.\n", "SendError",
               status);
      return;
   }
   const std::vector<asio::const_buffer> buffers = BuildErrorResponseBuffers(status);
   LogDebug("Connection->%s: Send back a canned error response.\n", "SendError");
   writeAnswer(buffers, true);
}

void Connection::OnWriteError(const boost::system::error_code &error)
{
   static const char *const op = "OnWriteError";
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (IsClosed()) {
      LogError("Connection->%s: The connection is already closed.\n", op);
      return;
   }
   if (error) {
      FLARN_THROTTLED(
          LogWarn,
          "Connection->%s: Connection %p (#%d): Sending error code failed, code: %d [%s: %s]. "
          "Closing connection.\n",
          op, LogPtr(this), gConnectionCount.load(), error.value(), error.category().name(),
          error.message().c_str());
   } else {
      FLARN_THROTTLED(LogWarn,
                      "Connection->%s: Connection %p (#%d): Sending error code succeeded. Closing "
                      "connection.\n",
                      op, LogPtr(this), gConnectionCount.load());
      LingerAndClose();
      return;
   }
   Close();
}

void Connection::OnWriteResponse(const boost::system::error_code &error)
{
   static const char *const op = "OnWriteResponse";
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (IsClosed()) {
      LogError("Connection->%s: The connection is already closed.\n", op);
      return;
   }
   pendingResponse_.reset();
   pendingWire_.clear();
   if (error) {
      Close();
      return;
   }
   if (closeAfterWrite_) {
      LingerAndClose();
      return;
   }
   if (upgraded_) {
      handOver();
      return;
   }
   StartIdleTimer();
   if (!pipelined_.empty()) {
      // The next request came with the previous one: it is answered now, in order.
      LogDebug("Connection->%s: Handle the next request, read already.\n", op);
      const std::string next = std::move(pipelined_);
      pipelined_.clear();
      handleInput(next.data(), next.size());
      return;
   }
   LogDebug("Connection->%s: Read the next request.\n", op);
   startRead(&Connection::OnReadRequest);
}

void Connection::LingerAndClose()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (IsClosed() || lingering_) {
      return;
   }
   boost::system::error_code error;
   if (upgraded_) {
      // The WebSocket's pending operations end (aborted): the drain is the only reader.
      GetSocket().cancel(error);
   }
   if (useSsl_ && !upgraded_ && !sslStream_.write_close_notify()) {
      // TLS's own end of data, so that the client tells the end of a close-delimited answer
      // (a canned error) from a cut stream; when it cannot go out, the plain end follows.
      LogDebug("Connection->%s: Connection %p: no TLS close notification.\n", "LingerAndClose",
               LogPtr(this));
   }
   GetSocket().shutdown(tcp::socket::shutdown_send, error);
   if (!error && readBuffer_ == nullptr) {
      readBuffer_.reset(new (std::nothrow) char[kReadBufferBytes]);
   }
   if (error || readBuffer_ == nullptr) {
      Close();
      return;
   }
   lingering_ = true;
   lingerBytes_ = 0;
   StartIdleTimer(kLingerSeconds);
   lingerRead();
}

void Connection::lingerRead()
{
   // The raw socket: what comes now is dropped, TLS records included.
   GetSocket().async_read_some(asio::buffer(readBuffer_.get(), kReadBufferBytes),
                               [self = shared_from_this()](const boost::system::error_code &e,
                                                           size_t n) { self->OnLingerRead(e, n); });
}

void Connection::OnLingerRead(const boost::system::error_code &error, size_t n)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (IsClosed()) {
      return;
   }
   lingerBytes_ += n;
   if (!error && lingerBytes_ < kLingerBytes) {
      lingerRead();
      return;
   }
   LogDebug("Connection->%s: Connection %p: %llu bytes dropped after what it sent last.\n",
            "OnLingerRead", LogPtr(this), static_cast<unsigned long long>(lingerBytes_));
   Close();
}

void Connection::StartIdleTimer(int seconds)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   idleTimerArmed_ = true;
   LogDebug("Connection->%s: Start the Idle timer.\n", "StartIdleTimer");
   idleSeconds_ = seconds;
   idleExpiry_ = asio::steady_timer::clock_type::now() + std::chrono::seconds(seconds);
   // A wait of an earlier arming ends with operation_aborted, or finds its generation stale.
   idleTimer_.expires_at(idleExpiry_);
   const uint64_t generation = ++idleGeneration_;
   idleTimer_.async_wait(
       [self = shared_from_this(), generation](const boost::system::error_code &e) {
          self->OnIdleTimerCheck(e, generation);
       });
}

void Connection::CancelIdleTimer()
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   LogDebug("Connection->%s: Cancel the Idle timer.\n", "CancelIdleTimer");
   idleTimerArmed_ = false;
   idleGeneration_++;
   idleTimer_.cancel();
}

void Connection::OnIdleTimerCheck(const boost::system::error_code &error, uint64_t generation)
{
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   if (error == asio::error::operation_aborted || !idleTimerArmed_ ||
       generation != idleGeneration_ || IsClosed()) {
      return;
   }
   if (asio::steady_timer::clock_type::now() < idleExpiry_) {
      idleTimer_.async_wait(
          [self = shared_from_this(), generation](const boost::system::error_code &e) {
             self->OnIdleTimerCheck(e, generation);
          });
      return;
   }
   if (lingering_) {
      LogDebug("Connection->%s: Connection %p has not ended within %d seconds of what it "
               "sent last. Closing.\n",
               "OnIdleTimerCheck", LogPtr(this), idleSeconds_);
   } else if (firstRequestDone_) {
      LogDebug("Connection->%s: Connection %p is idle for %d seconds. Closing.\n",
               "OnIdleTimerCheck", LogPtr(this), idleSeconds_);
   } else {
      FLARN_THROTTLED(LogInfo,
                      "Connection->%s: Connection %p has not completed TLS and its first request "
                      "within %d seconds. Closing.\n",
                      "OnIdleTimerCheck", LogPtr(this), idleSeconds_);
   }
   Close();
}

void Connection::Close()
{
   static const char *const op = "Close";
   std::lock_guard<std::recursive_mutex> hold(mutex_);
   LogInfo("Connection->%s: Connection %p (#%d)\n", op, LogPtr(this), gConnectionCount.load());
   if (IsClosed()) {
      LogWarn("Connection->%s: Connection %p (#%d) closed already.", op, LogPtr(this),
              gConnectionCount.load());
      return;
   }
   CancelIdleTimer();
   pendingSlot_.Release();
   boost::system::error_code ignored;
   GetSocket().close(ignored);
   if (loopbackLock_ == nullptr) {
      ReleaseUpgradeResources();
      return;
   }
   MXUser_AcquireRecLock(loopbackLock_);
   AsyncSocket *loopback = loopbackSocket_;
   loopbackSocket_ = nullptr;
   if (loopback != nullptr) {
      LogDebug("Connection->%s: Calling AsyncSocket_Close on ConnectedAsyncSocket:%p.", op,
               LogPtr(loopback));
      AsyncSocket_Close(loopback);
      LogInfo("Connection->%s: AsyncSocket_Close done on ConnectedAsyncSocket:%p.", op,
              LogPtr(loopback));
   }
   MXUser_ReleaseRecLock(loopbackLock_);
   if (destroying_) {
      ReleaseUpgradeResources();
      return;
   }
   // The release waits for the poll thread, where the loopback socket's callbacks run.
   LogDebug("Connection->Connection %p: schedule finishClose poll CB.", LogPtr(this));
   auto *keep = new std::shared_ptr<Connection>(shared_from_this());
   if (Poll_Callback(POLL_CS_MAIN, 0, finishClose, keep, POLL_REALTIME, 0, nullptr) !=
       POLL_STATUS_OK) {
      Panic("VERIFY %s:%d\n", "lib/flarnProxy/http2/Connection", __LINE__);
   }
}

void Connection::finishClose(void *cd)
{
   std::unique_ptr<std::shared_ptr<Connection>> keep(
       static_cast<std::shared_ptr<Connection> *>(cd));
   LogDebug("Connection->Connection %p: ready to finish close.", LogPtr(keep->get()));
   (*keep)->ReleaseUpgradeResources();
}

} // namespace http2
