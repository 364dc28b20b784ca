// Test helpers of the TLS wrapper: a scratch directory with a local CA made by openssl req/ca,
// certificates signed by it, and openssl s_server / s_client peers on loopback.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace ssltest {

// Runs a shell command line; true when it exits with status 0.
bool Run(const std::string &command);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text);

// A scratch directory removed with its contents at the end.
class ScratchDir {
 public:
   ScratchDir();
   ~ScratchDir();
   const std::string &path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

// A local CA in dir/ca with the openssl ca database; leaves are issued by openssl ca.
class TestCa {
 public:
   explicit TestCa(const std::string &dir);
   // Issues dir/<name>.crt and .key for the SAN list ("DNS:localhost,IP:127.0.0.1"); crlUrl
   // adds a CRL distribution point; serverAuth false gives a clientAuth-only usage.
   void Issue(const std::string &name, const std::string &san, const std::string &crlUrl = "",
              bool serverAuth = true);
   void Revoke(const std::string &name);
   // Writes the current CRL in DER form to path.
   void WriteCrlDer(const std::string &path);
   std::string caCert() const { return dir_ + "/ca.crt"; }
   std::string cert(const std::string &name) const { return dir_ + "/" + name + ".crt"; }
   std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

 private:
   std::string dir_;
};

// Makes a self-signed certificate dir/<name>.crt and .key with the SAN list.
void MakeSelfSigned(const std::string &dir, const std::string &name, const std::string &san);

// A child process whose output goes to a file; stopped (TERM, then KILL after a time-out) when
// destroyed. Its standard input is a pipe held open for its lifetime.
class Peer {
 public:
   Peer(const std::vector<std::string> &argv, const std::string &outputFile);
   ~Peer();
   // Waits (bounded) until the output contains text; returns the output.
   bool WaitFor(const std::string &text, int timeoutMs = 5000) const;
   std::string output() const;
   // Writes text to the peer's standard input.
   void Send(const std::string &text);
   // Closes the standard input and waits (bounded) for the exit; the exit status or -1.
   int Finish(int timeoutMs = 5000);

 private:
   pid_t pid_ = -1;
   int stdinFd_ = -1;
   std::string outputFile_;
};

// An openssl s_server on 127.0.0.1 with an ephemeral port.
class SServer {
 public:
   SServer(const std::string &outputFile, const std::vector<std::string> &extraArgs);
   int port() const { return port_; }
   const Peer &peer() const { return peer_; }

 private:
   Peer peer_;
   int port_ = 0;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
int ListenLoopback(int *port);

} // namespace ssltest
