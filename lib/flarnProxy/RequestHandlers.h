// The handlers of ordinary requests: the certificate helper page, and the catch-all that refuses
// every method with 405.
#pragma once

#include <cstddef>

namespace http2 {
class ClientRequest;
}

class IRequestHandler {
 public:
   virtual ~IRequestHandler() = default;
   // Each answers through the request's response; true when the answer was the page.
   virtual bool HandleGet(http2::ClientRequest *request) = 0;
   virtual bool HandlePost(http2::ClientRequest *request) = 0;
   virtual bool HandlePut(http2::ClientRequest *request) = 0;
};

// Refuses every method: 405 "ERR:p:bad method".
class HandlerDefault : public IRequestHandler {
 public:
   bool HandleGet(http2::ClientRequest *request) override;
   bool HandlePost(http2::ClientRequest *request) override;
   bool HandlePut(http2::ClientRequest *request) override;
};

// GET of a path ending in ".html" that holds "certAccept": the certificate helper page, which
// goes back numPages (1 to 4, default 2) entries in the browser's history one second after it
// loads. An empty path gets 400, any other 404.
class HandlerImpl : public HandlerDefault {
 public:
   bool HandleGet(http2::ClientRequest *request) override;
};

// The certificate helper page and its length (699 bytes).
extern const char kCertAcceptPage[];
extern const size_t kCertAcceptPageLength;
