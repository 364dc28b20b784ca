// A stand-in for the display-server host program: a self-signed certificate made with
// `openssl req -x509` in a scratch directory, a Flarn listener on 127.0.0.1 (dynamic port) over
// TLS or plain, one ticket, and every host callback recorded. The poll loop runs on the caller's
// thread (pump). Used by the Flarn tests, benchmarks and the flarnTestHost program.
#pragma once

#include "flarnSocket.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace flarntest {

struct HostEvent {
   enum Kind { Accept, Closed, Started, Invalidated } kind;
   std::string vAuth;
   uint32_t klcSessionId = 0;
   bool abnormal = false;
   int32_t reason = 0;
};

// The settings a test host starts with unless a test changes them.
FlarnSocketStartParams DefaultParams();

class TestHost {
 public:
   TestHost() = default;
   ~TestHost();
   TestHost(const TestHost &) = delete;
   TestHost &operator=(const TestHost &) = delete;

   // Makes the certificate (once), starts the listener and issues one ticket; false on failure.
   bool Start(bool tls, const FlarnSocketStartParams &params);
   void Stop();

   // One poll pass of at most timeoutUs; pumpUntil runs passes until done() or maxMs.
   static void Pump(int timeoutUs = 10000);
   bool PumpUntil(const std::function<bool()> &done, int maxMs = 10000);

   FlarnSocketContext *Context() const { return ctx_; }
   uint32_t Port() const { return port_; }
   const std::string &VAuth() const { return vAuth_; }
   const std::string &CertFile() const { return cert_; }
   const std::string &Thumbprint() const { return thumbprint_; }
   const std::string &Thumbprint256() const { return thumbprint256_; }
   // {"port":..,"vauth":"..","thumbprint":"..","thumbprint256":"..","cert":".."}
   std::string Json() const;

   std::vector<HostEvent> Events() const;
   size_t Count(HostEvent::Kind kind) const;
   // Whether accept returns true.
   void SetAcceptResult(bool accept) { acceptResult_ = accept; }

 private:
   static bool OnAccept(const char *vAuth, uint32_t id, void *self);
   static void OnClosed(const char *vAuth, uint32_t id, bool abnormal, int32_t reason, void *self);
   static void OnStarted(const char *vAuth, void *self);
   static void OnInvalidated(const char *vAuth, int32_t reason, void *self);
   void Record(HostEvent e);
   bool MakeCertificate();

   FlarnSocketContext *ctx_ = nullptr;
   ssl_ctx_st *ssl_ = nullptr;
   uint32_t port_ = 0;
   std::string dir_;
   std::string cert_;
   std::string key_;
   std::string thumbprint_;
   std::string thumbprint256_;
   std::string vAuth_;
   bool acceptResult_ = true;
   mutable std::mutex lock_;
   std::vector<HostEvent> events_;
};

} // namespace flarntest
