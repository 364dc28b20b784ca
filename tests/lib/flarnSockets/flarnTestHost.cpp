/*
 * Runs a real Flarn listener inside the calling process and keeps a log of what it reports. Start
 * goes from certificate to TLS context to listener to ticket, each step needing the one before,
 * and gives the listener the host's own address as client data. The static callbacks turn that
 * address back into the host and append to one event list guarded by lock_. Nothing moves unless
 * the caller pumps the poll loop, and Stop has to come before the scratch directory is removed.
 */
#include "flarnTestHost.h"

#include "peerCommand.h"
#include "testEventLock.h"
#include "vlkPoll.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace flarntest {

namespace {

// "AB:CD:..." of the certificate's digest.
std::string thumbprintOf(const std::string &certFile, const EVP_MD *md)
{
   // Every failure gives an empty string, which MakeCertificate takes as its sign to fail.
   FILE *f = fopen(certFile.c_str(), "r");
   if (f == nullptr) {
      return "";
   }
   X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
   fclose(f);
   if (x == nullptr) {
      return "";
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int n = 0;
   X509_digest(x, md, digest, &n);
   X509_free(x);
   std::string out;
   // Four bytes hold the longest piece, a colon, two digits and the NUL. The first byte gets no
   // colon, so a 20-byte SHA-1 digest becomes 59 characters and a 32-byte SHA-256 digest 95.
   char hex[4];
   for (unsigned int i = 0; i < n; i++) {
      snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
      out += hex;
   }
   return out;
}

} // namespace

FlarnSocketStartParams DefaultParams()
{
   // The braces zero every field, so anything not set here, such as UDP, stays off until a caller
   // turns it on.
   FlarnSocketStartParams p{};
   p.ncEnabled = 1;
   p.cookieExpirySec = 60;
   p.cookieCheckIntervalMs = 1000;
   p.maxBandwidth = 0;
   return p;
}

TestHost::~TestHost()
{
   Stop();
   if (!dir_.empty()) {
      peerOutput("rm -rf " + shellQuote(dir_));
   }
}

bool TestHost::MakeCertificate()
{
   if (!cert_.empty()) {
      return true;
   }
   // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
   // pointer to a literal.
   char tmpl[] = "/tmp/flarnHostXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      return false;
   }
   dir_ = tmpl;
   cert_ = dir_ + "/cert.pem";
   key_ = dir_ + "/key.pem";
   // -nodes leaves the key unencrypted, so Start can load it without a passphrase. The command's
   // own output is discarded, and "ok" is printed only if openssl succeeded.
   const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                           "-days 2 -keyout " +
                           shellQuote(key_) + " -out " + shellQuote(cert_) +
                           " >/dev/null 2>&1 && echo ok";
   if (peerOutputTrimmed(cmd) != "ok") {
      return false;
   }
   thumbprint_ = thumbprintOf(cert_, EVP_sha1());
   thumbprint256_ = thumbprintOf(cert_, EVP_sha256());
   return !thumbprint_.empty() && !thumbprint256_.empty();
}

bool TestHost::Start(bool tls, const FlarnSocketStartParams &params)
{
   if (!MakeCertificate()) {
      return false;
   }
   if (ssl_ == nullptr) {
      ssl_ = SSL_CTX_new(TLS_server_method());
      if (ssl_ == nullptr ||
          SSL_CTX_use_certificate_file(ssl_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ssl_, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
         return false;
      }
   }
   // The caller's settings are const, so the thumbprints go into a copy.
   FlarnSocketStartParams p = params;
   snprintf(p.thumbprint, sizeof p.thumbprint, "%s", thumbprint_.c_str());
   snprintf(p.thumbprint256, sizeof p.thumbprint256, "%s", thumbprint256_.c_str());
   // Port 0 asks for a free port, and the call writes the real one back for Port() and Json().
   port_ = 0;
   uint32_t udpPort = p.udpPort;
   ctx_ = FlarnSocket_Start(ssl_, tls, "127.0.0.1", &port_, &udpPort, -1, &p, OnAccept, OnClosed,
                            OnStarted, OnInvalidated, this);
   if (ctx_ == nullptr) {
      return false;
   }
   char *vAuth = nullptr;
   // On failure ctx_ stays set, and Stop or the destructor releases the listener. On success the
   // returned ticket is copied and then freed here.
   if (!FlarnSocket_HandleNewAuthRequest(false, ctx_, nullptr, &vAuth)) {
      return false;
   }
   vAuth_ = vAuth;
   free(vAuth);
   return true;
}

void TestHost::Stop()
{
   // The context goes first because its listener was started with ssl_. Clearing both pointers
   // makes a second call harmless, as when the destructor follows an explicit Stop.
   if (ctx_ != nullptr) {
      FlarnSocket_Stop(ctx_);
      ctx_ = nullptr;
   }
   if (ssl_ != nullptr) {
      SSL_CTX_free(ssl_);
      ssl_ = nullptr;
   }
}

void TestHost::Pump(int timeoutUs)
{
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs);
}

bool TestHost::PumpUntil(const std::function<bool()> &done, int maxMs)
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
   // The condition is tested under the event lock, which is released before each pass. It is also
   // tested before the first pass, so one that already holds returns at once.
   const auto holds = [&] {
      std::lock_guard<std::recursive_mutex> g(TestEventLock());
      return done();
   };
   while (!holds()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      Pump();
   }
   return true;
}

std::string TestHost::Json() const
{
   // Values are joined without escaping, so none may contain a quote or a backslash.
   return "{\"port\":" + std::to_string(port_) + ",\"vauth\":\"" + vAuth_ + "\",\"thumbprint\":\"" +
          thumbprint_ + "\",\"thumbprint256\":\"" + thumbprint256_ + "\",\"cert\":\"" + cert_ +
          "\"}";
}

std::vector<HostEvent> TestHost::Events() const
{
   // The caller gets a copy, so it can walk the list while callbacks append to the original.
   std::lock_guard<std::mutex> g(lock_);
   return events_;
}

size_t TestHost::Count(HostEvent::Kind kind) const
{
   std::lock_guard<std::mutex> g(lock_);
   size_t n = 0;
   for (const HostEvent &e : events_) {
      n += e.kind == kind ? 1 : 0;
   }
   return n;
}

void TestHost::Record(HostEvent e)
{
   std::lock_guard<std::mutex> g(lock_);
   events_.push_back(std::move(e));
}

bool TestHost::OnAccept(const char *vAuth, uint32_t id, void *self)
{
   auto *host = static_cast<TestHost *>(self);
   // The event is recorded whatever the answer, so a refused session shows up as Accept too. The
   // ticket text is copied into the event.
   host->Record({HostEvent::Accept, vAuth, id, false, 0});
   return host->acceptResult_;
}

void TestHost::OnClosed(const char *vAuth, uint32_t id, bool abnormal, int32_t reason, void *self)
{
   static_cast<TestHost *>(self)->Record({HostEvent::Closed, vAuth, id, abnormal, reason});
}

void TestHost::OnStarted(const char *vAuth, void *self)
{
   static_cast<TestHost *>(self)->Record({HostEvent::Started, vAuth, 0, false, 0});
}

void TestHost::OnInvalidated(const char *vAuth, int32_t reason, void *self)
{
   // At tear-down the client data is null (the host's is forgotten first).
   if (self != nullptr) {
      static_cast<TestHost *>(self)->Record({HostEvent::Invalidated, vAuth, 0, false, reason});
   }
}

} // namespace flarntest
