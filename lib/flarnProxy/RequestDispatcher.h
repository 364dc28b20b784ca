// What the proxy answers once a request is parsed. Ordinary requests go to Dispatch, which looks
// the relative path and method up in the handler table (first match): the certificate helper
// page for GET of "certAccept.html", a 405 catch-all for everything else. WebSocket upgrades go
// to HandleWebSocketUpgrade, which checks version, ticket and route and asks the worker session
// manager whether a display server owns the ticket. The table is filled before the listener
// accepts and only read afterwards, so no lock is taken here.
#pragma once

#include "IConnectionCtrlMgr.h"
#include "RequestHandlers.h"

#include <memory>
#include <string>
#include <vector>

namespace http2 {
class ClientRequest;
}

class IRequestDispatcher {
 public:
   virtual ~IRequestDispatcher() = default;
   virtual bool Initialize(IConnectionCtrlMgr *manager) = 0;
   virtual bool Dispatch(std::unique_ptr<http2::ClientRequest> request) = 0;
   virtual int HandleWebSocketUpgrade(http2::ClientRequest *request, std::string &cookieOut,
                                      std::string &subProtocolListOut, std::string &vAuthOut) = 0;
   virtual bool GetWorkerIpAndPort(const std::string &vauth, std::string &ip,
                                   std::string &port) = 0;
   // The key of the token's relay label; false without one.
   virtual bool GetRelayKey(const std::string &vauth, std::string &keyHex) = 0;
   virtual bool Push(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
                     const boost::shared_ptr<http2::IWebSocket> &loopback) = 0;
   virtual bool EvpSha1(const std::string &data, size_t bufferSize, unsigned char *digest,
                        unsigned int *digestLength) = 0;
};

struct HandlerEntry {
   std::shared_ptr<IRequestHandler> handler;
   std::string pattern;
   int methods; // 1 GET, 2 POST, 4 PUT
   int asynchronous;
};

class RequestDispatcher : public IRequestDispatcher {
 public:
   // Keeps the manager and installs the table; false without a manager.
   bool Initialize(IConnectionCtrlMgr *manager) override;
   // Appends an entry; a pattern and methods already taken end the program (Panic).
   bool InstallHandler(std::shared_ptr<IRequestHandler> handler, const std::string &pattern,
                       int methods);
   // The first entry matching the path and a method of the mask, or null.
   const HandlerEntry *FindTableEntryForRequest(const std::string &relativePath, int methods) const;
   // Answers an ordinary request through its response and releases it.
   bool Dispatch(std::unique_ptr<http2::ClientRequest> request) override;
   // 200 with the outs filled (the session query value, the subprotocol list without blanks,
   // the ticket); 501 for a version below 8, 400 for a missing ticket, a missing route, or a
   // ticket, session or route holding anything but letters, digits, '-', '_' and '.'; 403 when
   // no display server owns the ticket.
   int HandleWebSocketUpgrade(http2::ClientRequest *request, std::string &cookieOut,
                              std::string &subProtocolListOut, std::string &vAuthOut) override;
   bool GetWorkerIpAndPort(const std::string &vauth, std::string &ip, std::string &port) override;
   bool GetRelayKey(const std::string &vauth, std::string &keyHex) override;
   // Hands a pair to the pairing; false without a manager or when it refuses.
   bool Push(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
             const boost::shared_ptr<http2::IWebSocket> &loopback) override;
   // SHA-1 of data into digest (bufferSize at least 64); false for empty data or a small buffer.
   bool EvpSha1(const std::string &data, size_t bufferSize, unsigned char *digest,
                unsigned int *digestLength) override;

 private:
   std::vector<std::shared_ptr<HandlerEntry>> table_;
   IConnectionCtrlMgr *manager_ = nullptr;
};

// Case-sensitive; '*' matches any run (the empty one included), '?' one character.
bool WildcardMatch(const std::string &text, const std::string &pattern);
// Standard Base64 with padding; "" when the encoding fails.
std::string Base64EncodeToString(const unsigned char *bytes, size_t length);
// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key; "" when the digest fails.
std::string WebSocketAcceptValue(IRequestDispatcher &dispatcher, const std::string &key);
