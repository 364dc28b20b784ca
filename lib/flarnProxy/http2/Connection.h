// One accepted client connection on the public port: the server side of TLS, HTTP/1.1 request
// heads (at most 16384 bytes read per head; POST and PUT bodies up to 65535 bytes), ordinary
// requests handed to the dispatcher and answered through a Response (kept alive between
// requests; pipelined requests are answered in order, and a body any request announces is read
// or refused, a transfer coding with 501), WebSocket upgrade requests checked by the
// dispatcher, and canned refusals after which the connection closes. A client has a few seconds (5
// by default) from the accept to complete TLS and its first request, then 45 seconds from the end
// of its last answer until its next answer is written. Of the connections that have not completed
// their first request, one source address holds at most its share (PendingAdmission.h); one beyond
// it is closed at once. After an answer that ends the connection, and after an upgraded
// connection's last frame, the client's further bytes are read and dropped for a moment
// (2 seconds, 1 MiB at most) before the close, so that what was sent is not lost to a reset.
//
// Always held through shared pointers; every pending operation holds one. Completions run on
// the listener's worker threads; one recursive mutex serialises every operation on the socket,
// the TLS stream and the idle timer. At most a configurable number of accepted connections live
// at once (2048 by default): a connection beyond it is closed at its start without a byte. After
// many connections have ended, the listener has the allocator give their memory back.
#pragma once

#include "ClientRequest.h"
#include "PendingAdmission.h"
#include "Request.h"
#include "Response.h"
#include "TlsStream.h"
#include "common/http2/Subprotocols.h"

#include "asyncsocket.h"
#include "flarnWebSocketConnect.h"
#include "userlock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IRequestDispatcher;

namespace http2 {

class AsyncWebSocket;
class WebSocket;

// The answer to a client whose loopback upgrade failed with the socket error and the system
// error of the connect (0 when the display server took the connection).
int UpgradeFailureStatus(int error, int systemError);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
   static constexpr int32_t kDefaultConnectionLimit = 2048;
   static constexpr size_t kReadBufferBytes = 8192;
   static constexpr uint64_t kMaxHeadBytes = 16384;
   static constexpr uint64_t kMaxBodyBytes = 65535;
   static constexpr int kIdleSeconds = 45;
   static constexpr int kDefaultFirstRequestSeconds = 5;
   static constexpr int32_t kTrimAfterEnded = 256;
   static constexpr int kLingerSeconds = 2;
   static constexpr uint64_t kLingerBytes = 1 << 20;

   // The most connection objects alive at once; below 1 means the default.
   static void SetConnectionLimit(int32_t limit);
   static int32_t ConnectionLimit();
   // The accepted connections alive now.
   static int32_t ConnectionCount();
   // The time from the accept to a complete first request; below 1 means the default.
   static void SetFirstRequestTimeout(int32_t seconds);
   // Once kTrimAfterEnded connections or more have ended since the last time, has the
   // allocator give its free memory back to the system; true when it did.
   static bool GiveMemoryBackAfterChurn();

   Connection(boost::asio::io_context &ioContext, boost::asio::ssl::context &tlsContext,
              IRequestDispatcher *dispatcher, bool useSsl, bool udpEnabled,
              const std::string &udpAddress4, const std::string &udpAddress6, int32_t udpPort);
   ~Connection();
   Connection(const Connection &) = delete;
   Connection &operator=(const Connection &) = delete;

   // The TCP socket the listener accepts into.
   boost::asio::ip::tcp::socket &GetSocket() { return sslStream_.next_layer(); }
   TlsStream &GetSslStream() { return sslStream_; }
   // Serves the accepted socket; called once.
   void Start();
   bool IsClosed();
   bool IsUpgraded();
   // Writes the response's answer; the connection closes after it for statuses 400 to 501.
   // Neither writes anything after an answer that closes.
   void SendResponse(Response &response);
   // Writes the canned error answer of status and closes.
   void SendError(int status);
   // Closes the socket (no TLS close notification) and releases the upgrade resources; once.
   void Close();
   // After the last bytes for the client (an answer that ends the connection, or an upgraded
   // connection's last frame): the sending side is shut (what was written, on TLS before an
   // upgrade its close notification, then the end), the client's further bytes are read and
   // dropped until its end, kLingerBytes or kLingerSeconds, then Close; once. A close with unread bytes resets the connection, and a reset can discard
   // what the client has not read yet. An upgraded connection's pending operations are aborted.
   void LingerAndClose();
   std::string GetVAuth();
   std::string GetChosenSubprotocol();
   // The accepted socket's addresses, each but GetRemoteAddr logged at debug. The peer's raise
   // boost::system::system_error ("remote_endpoint") when the peer address cannot be read, the
   // local ones ("local_endpoint") when the socket's cannot.
   uint16_t GetRemotePort();
   std::string GetRemoteAddrString();
   // The peer's IPv4 address in host order; 0 for an IPv6 peer.
   uint32_t GetRemoteAddr();
   // The local IPv4 address in host order; 0 for IPv6.
   uint32_t GetLocalAddr();
   uint16_t GetLocalPort();
   std::string GetLocalAddrString();

 private:
   using Completion = void (Connection::*)(const boost::system::error_code &, size_t);

   void startRead(Completion completion);
   void OnSslHandshake(const boost::system::error_code &error);
   // A failed read of the head or body ("what"): one line, then Close.
   void readFailed(const boost::system::error_code &error, const char *op, const char *what);
   void OnReadRequest(const boost::system::error_code &error, size_t n);
   // Parses n received bytes: the rest of a request head, its body, and what follows it (kept
   // in pipelined_ for after the answer).
   void handleInput(const char *data, size_t n);
   void OnReadRequestBody(const boost::system::error_code &error, size_t n);
   void handleCompleteRequest(bool afterBody);
   bool IsWSUpgradeRequest();
   std::unique_ptr<ClientRequest> CreateClientRequest(bool reset);
   std::unique_ptr<ClientRequest> CreateClientUpgradeRequest();
   // Writes an answer's buffers, completing in OnWriteError when canned, else OnWriteResponse.
   void writeAnswer(const std::vector<boost::asio::const_buffer> &buffers, bool canned);
   void OnWriteResponse(const boost::system::error_code &error);
   void OnWriteError(const boost::system::error_code &error);
   void lingerRead();
   void OnLingerRead(const boost::system::error_code &error, size_t n);
   // Arms the idle timer for seconds from now.
   void StartIdleTimer(int seconds = kIdleSeconds);
   void CancelIdleTimer();
   void OnIdleTimerCheck(const boost::system::error_code &error, uint64_t generation);
   // The upgrade road: the dispatcher's check, the loopback WebSocket to the display server,
   // its callbacks (poll thread, under the loopback socket's lock), the 101 answer, the
   // hand-over of both WebSockets to the pairing, and the release of what the road holds.
   int HandleUpgradeRequest();
   int CreateLoopbackConnectionToWorker();
   static FlarnWSParams *AsyncSocketPrepareWSUpgradeRequest(AsyncSocket *asock, void *cd);
   static void AsyncSocketProcessWSUpgradeResponse(AsyncSocket *asock, const char *answer,
                                                   void *cd);
   static void AsyncSocketConnected(AsyncSocket *asock, void *cd);
   static void AsyncSocketErrorHandler(int error, AsyncSocket *asock, void *cd);
   static void finishClose(void *cd);
   FlarnWSParams *AsyncWebsocketPrepareUpgradeRequest();
   void AsyncWebsocketProcessUpgradeResponse(const char *answer);
   void AsyncWebsocketConnected(AsyncSocket *asock);
   void AsyncWebsocketErrorHandler(int error, AsyncSocket *asock);
   void handOver();
   boost::shared_ptr<WebSocket> CreateWebSocket();
   boost::shared_ptr<AsyncWebSocket> CreateAsyncWebSocket();
   void ReleaseUpgradeResources();
   void ReleaseSubprotocolList();

   TlsStream sslStream_;
   // Freed at the hand-over: the WebSocket phase reads through the WebSocket's buffers (the
   // drain after it takes a new one).
   std::unique_ptr<char[]> readBuffer_;
   RequestParser parser_;
   std::shared_ptr<Request> request_;
   IRequestDispatcher *dispatcher_;
   uint64_t bytesRead_ = 0;
   // Bytes of the next request (or, after an upgrade, the client's first frames) that came
   // with the current one.
   std::string pipelined_;
   std::unique_ptr<ResponseMessage> pendingResponse_;
   // The answer being written through TLS, in one block.
   std::string pendingWire_;
   std::recursive_mutex mutex_;
   bool upgraded_ = false;
   std::string cookie_;
   std::string chosenSubprotocol_;
   std::string subprotocolListText_;
   boost::asio::steady_timer idleTimer_;
   boost::asio::steady_timer::time_point idleExpiry_;
   bool idleTimerArmed_ = false;
   int idleSeconds_ = kIdleSeconds;
   uint64_t idleGeneration_ = 0;
   bool closeAfterWrite_ = false;
   // Between the last bytes for the client and the close (LingerAndClose).
   bool lingering_ = false;
   uint64_t lingerBytes_ = 0;
   boost::asio::io_context &ioContext_;
   bool useSsl_;
   bool udpEnabled_;
   std::string serverUdpIpAddr4_;
   std::string serverUdpIpAddr6_;
   int32_t serverUdpExternalPort_;
   std::string vauth_;
   // The key of the session's relay label, handed to the client in the UDP hop answer.
   std::string relayKey_;
   std::unique_ptr<ClientRequest> upgradeRequest_;
   std::shared_ptr<Connection> selfReference_;
   std::string loopbackUrl_;
   std::vector<std::string> subprotocolNames_;
   std::vector<const char *> SubprotocolList_; // null-terminated view of subprotocolNames_
   std::unique_ptr<ISubprotocol> subprotocol_;
   // The negotiation values of the loopback upgrade: the request's copied, the answer's from
   // the transport (freed with free).
   struct LoopbackParams {
      std::string e2eReq, hopReq, featuresReq, udpE2eReq, udpHopReq, connInfo;
      FlarnUDPParams udp{};
      FlarnWSParams record{};
      ~LoopbackParams();
   };
   std::unique_ptr<LoopbackParams> wsParams_;
   AsyncSocket *loopbackSocket_ = nullptr;
   MXUserRecLock *loopbackLock_ = nullptr;
   AsyncSocketPollParams loopbackPoll_{};
   bool destroying_ = false;
   bool counted_ = false;
   // Held until the first request is complete.
   PendingAdmission::Slot pendingSlot_;
   std::atomic<bool> firstRequestDone_{false};
};

} // namespace http2
