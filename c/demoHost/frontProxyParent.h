// The front proxy's parent: starts flarnProxy with the two pipe descriptors (-r, -w) and tells
// it, one framed Request document at a time (a native-order 32-bit length, then the XML), which
// auth token belongs to which session and on which loopback port that session's display server
// listens. Before the first start it makes the proxy's TLS files (/etc/velkor/ssl/rui.crt and,
// 0600, rui.key) when they are missing: the machine's TLS identity, a fresh RSA key and a
// self-signed certificate over it, whose public half the local IPC server publishes and whose
// key the login greeter proves itself with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace demo {

class FrontProxyParent {
 public:
   static constexpr const char *kCertificateFile = "/etc/velkor/ssl/rui.crt";
   static constexpr const char *kKeyFile = "/etc/velkor/ssl/rui.key";

   // Makes the machine's TLS files when either is missing; false with *error set when it cannot.
   static bool EnsureTlsFiles(std::string *error);

   explicit FrontProxyParent(std::string program) : program_(std::move(program)) {}
   ~FrontProxyParent() { Stop(); }
   FrontProxyParent(const FrontProxyParent &) = delete;
   FrontProxyParent &operator=(const FrontProxyParent &) = delete;

   // False with *error set when the TLS files or the pipes cannot be made or the program not
   // started.
   bool Start(std::string *error);
   // The session's token on tcpPort (and udpPort for the relay).
   bool AddConnectionEntry(int32_t sessionId, const std::string &vauth, int32_t tcpPort,
                           int32_t udpPort);
   bool RevokeConnectionEntry(int32_t sessionId, const std::string &vauth, int32_t tcpPort,
                              int32_t udpPort);
   // StopProxyProcess, then waits (kStopWaitS at most, then SIGKILL); its exit status.
   int Stop();

   pid_t Pid() const { return pid_; }

 private:
   static constexpr int kStopWaitS = 20;

   bool send(const std::string &document);

   std::string program_;
   std::mutex lock_;
   pid_t pid_ = -1;
   int toProxy_ = -1;
   int fromProxy_ = -1;
};

// The parts of a display server's "wss://127.0.0.1:PORT/d/ROUTE/?vauth=TOKEN" URL ("ws://" for a
// plain listener); false when the text is no such URL or the token holds anything but letters,
// digits, '-' and '_'.
bool ParseSessionUrl(const std::string &url, int32_t *port, std::string *token);

} // namespace demo
