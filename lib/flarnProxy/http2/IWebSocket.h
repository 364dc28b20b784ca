// The interface of both WebSockets of a pair: the client-facing one (WebSocket) and the
// loopback one to the display server (AsyncWebSocket). Objects are held by shared pointers;
// each side relays one chunk at a time: it reads its next chunk only after the other side has
// sent the previous one.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>

class IConnectionCtrl;

namespace http2 {

class IWebSocket : public boost::enable_shared_from_this<IWebSocket>, private boost::noncopyable {
 public:
   virtual ~IWebSocket() = default;
   // The subprotocol chosen for the connection.
   virtual std::string GetSubProtocolName() = 0;
   // Starts closing this side; any thread.
   virtual void Close() = 0;
   // Second-stage initialisation after construction.
   virtual void DoInit() = 0;
   virtual bool IsSSL() = 0;
   // Asks for the next chunk of incoming bytes (delivered to the other side's SendData).
   virtual void DoReadData() = 0;
   // Takes bytes for sending (copied before it returns); false when not accepted.
   virtual bool SendData(const char *data, size_t size) = 0;
   virtual void SetConnectionCtrl(const boost::shared_ptr<IConnectionCtrl> &ctrl) = 0;
   virtual void SetRedirectWebSocket(const boost::shared_ptr<IWebSocket> &redirect) = 0;
   virtual void SetClientFacing(bool clientFacing) = 0;
   virtual bool IsClientFacing() = 0;
   // The connection's auth token.
   virtual std::string GetVAuth() = 0;
   // True once closing has started or the side is closed.
   virtual bool IsClosing() = 0;
};

} // namespace http2
