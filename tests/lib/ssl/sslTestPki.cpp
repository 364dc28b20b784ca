/*
 * Runs the openssl command line tool to build a throwaway PKI and to act as the far end of TLS
 * connections. TestCa writes a config and database into its directory, and its later calls all
 * work on those files, so issuing, revoking and writing a CRL share state on disk. Peer runs a
 * child process with a pipe as input and a file as output, and callers follow its progress by
 * searching that file. SServer builds on Peer and learns its port from the server's own output.
 * Most failures are reported through gtest expectations, so a test goes on after them.
 */
#include "sslTestPki.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ssltest {

namespace {

// -nodes leaves the private key without a passphrase, so neither openssl nor the code that loads
// the key has to ask for one.
constexpr const char kKeyArgs[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

std::string Quote(const std::string &s)
{
   return "'" + s + "'";
}

} // namespace

bool Run(const std::string &command)
{
   // system returns a wait status, not an exit code. Zero means a normal exit with 0, so a command
   // ended by a signal and a shell that could not be started both count as failure.
   int status = system((command + " >/dev/null 2>&1").c_str());
   return status == 0;
}

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

ScratchDir::ScratchDir()
{
   // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
   // array and not a pointer to a literal.
   char tmpl[] = "/tmp/vlkSslTestXXXXXX";
   path_ = mkdtemp(tmpl);
}

ScratchDir::~ScratchDir()
{
   Run("rm -rf " + Quote(path_));
}

// Lays out the files that openssl ca expects before its first run: an empty index and starting
// numbers for certificates and CRLs. The policy asks for a common name alone, and unique_subject =
// no lets the same subject be issued again.
TestCa::TestCa(const std::string &dir) : dir_(dir)
{
   Run("mkdir -p " + Quote(dir_ + "/newcerts"));
   WriteFile(dir_ + "/index.txt", "");
   WriteFile(dir_ + "/serial", "1000\n");
   WriteFile(dir_ + "/crlnumber", "1000\n");
   WriteFile(dir_ + "/ca.cnf", "[ca]\ndefault_ca = testca\n"
                               "[testca]\n"
                               "dir = " +
                                   dir_ +
                                   "\n"
                                   "database = $dir/index.txt\n"
                                   "serial = $dir/serial\n"
                                   "crlnumber = $dir/crlnumber\n"
                                   "new_certs_dir = $dir/newcerts\n"
                                   "certificate = $dir/ca.crt\n"
                                   "private_key = $dir/ca.key\n"
                                   "default_md = sha256\n"
                                   "default_days = 30\n"
                                   "default_crl_days = 2\n"
                                   "policy = anything\n"
                                   "unique_subject = no\n"
                                   "[anything]\ncommonName = supplied\n");
   EXPECT_TRUE(Run("openssl req -x509 " + std::string(kKeyArgs) + " -keyout " +
                   Quote(dir_ + "/ca.key") + " -out " + Quote(dir_ + "/ca.crt") +
                   " -subj '/CN=Test Root CA' -days 30" +
                   " -addext basicConstraints=critical,CA:TRUE" +
                   " -addext keyUsage=critical,keyCertSign,cRLSign"));
}

void TestCa::Issue(const std::string &name, const std::string &san, const std::string &crlUrl,
                   bool serverAuth)
{
   // The extensions come from this file and not from the request, so the request carries just the
   // key and the common name. With serverAuth false the leaf is usable for clients only, which a
   // check of a server's purpose should refuse.
   std::string ext = "basicConstraints = CA:FALSE\n"
                     "keyUsage = digitalSignature, keyEncipherment\n"
                     "extendedKeyUsage = " +
                     std::string(serverAuth ? "serverAuth" : "clientAuth") + "\n";
   if (!san.empty()) {
      ext += "subjectAltName = " + san + "\n";
   }
   if (!crlUrl.empty()) {
      ext += "crlDistributionPoints = URI:" + crlUrl + "\n";
   }
   WriteFile(dir_ + "/" + name + ".ext", ext);
   EXPECT_TRUE(Run("openssl req " + std::string(kKeyArgs) + " -keyout " + Quote(key(name)) +
                   " -out " + Quote(dir_ + "/" + name + ".csr") + " -subj '/CN=" + name + "'"));
   EXPECT_TRUE(Run("openssl ca -batch -notext -config " + Quote(dir_ + "/ca.cnf") + " -in " +
                   Quote(dir_ + "/" + name + ".csr") + " -out " + Quote(cert(name)) + " -extfile " +
                   Quote(dir_ + "/" + name + ".ext")));
}

// Marks the certificate in the CA's index only. A CRL written earlier stays as it was, so call
// WriteCrlDer afterwards to publish the change.
void TestCa::Revoke(const std::string &name)
{
   EXPECT_TRUE(
       Run("openssl ca -config " + Quote(dir_ + "/ca.cnf") + " -revoke " + Quote(cert(name))));
}

void TestCa::WriteCrlDer(const std::string &path)
{
   // openssl ca writes the list as PEM, so a second command converts it to DER. Each call builds
   // the list anew from the index.
   EXPECT_TRUE(Run("openssl ca -gencrl -config " + Quote(dir_ + "/ca.cnf") + " -out " +
                   Quote(dir_ + "/crl.pem")));
   EXPECT_TRUE(
       Run("openssl crl -in " + Quote(dir_ + "/crl.pem") + " -outform DER -out " + Quote(path)));
}

void MakeSelfSigned(const std::string &dir, const std::string &name, const std::string &san)
{
   EXPECT_TRUE(Run("openssl req -x509 " + std::string(kKeyArgs) + " -keyout " +
                   Quote(dir + "/" + name + ".key") + " -out " + Quote(dir + "/" + name + ".crt") +
                   " -subj '/CN=" + name + "' -days 2 -addext subjectAltName=" + san +
                   " -addext extendedKeyUsage=serverAuth"));
}

Peer::Peer(const std::vector<std::string> &argv, const std::string &outputFile)
    : outputFile_(outputFile)
{
   int in[2];
   // Close-on-exec keeps the pipe out of other children. A second peer that inherited the write
   // end would hold it open, and closing it in Finish would then give this child no end of input.
   EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
   pid_ = fork();
   if (pid_ == 0) {
      int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // dup2 clears close-on-exec on the new number, so descriptors 0, 1 and 2 survive the exec
      // while the original pipe ends do not.
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char *> args;
      for (const std::string &a : argv) {
         args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied
      // from the test process, and 127 is the shell's status for a command not found.
      _exit(127);
   }
   close(in[0]);
   stdinFd_ = in[1];
}

Peer::~Peer()
{
   if (stdinFd_ >= 0) {
      close(stdinFd_);
   }
   if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Polls 200 times at 10 ms, so the child has about two seconds to react to SIGTERM. SIGKILL
      // cannot be ignored, so the blocking waitpid after it reaps the child.
      for (int i = 0; i < 200; i++) {
         if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
   }
}

void Peer::Send(const std::string &text)
{
   EXPECT_EQ(static_cast<ssize_t>(text.size()), write(stdinFd_, text.data(), text.size()));
}

std::string Peer::output() const
{
   return ReadFile(outputFile_);
}

bool Peer::WaitFor(const std::string &text, int timeoutMs) const
{
   // The whole file is read again on each round, so text that arrives in pieces is found once
   // complete, and text from before the call counts too. A wait for text that must not appear
   // costs the full time-out.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

int Peer::Finish(int timeoutMs)
{
   if (stdinFd_ >= 0) {
      close(stdinFd_);
      stdinFd_ = -1;
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
         // Once reaped, the pid may be reused by the system, so -1 keeps the destructor from
         // signalling it. After a time-out pid_ stays set and the destructor still stops the
         // child.
         pid_ = -1;
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return -1;
}

SServer::SServer(const std::string &outputFile, const std::vector<std::string> &extraArgs)
    : peer_(
          [&] {
             std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
             argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
             return argv;
          }(),
          outputFile)
{
   EXPECT_TRUE(peer_.WaitFor("ACCEPT"));
   std::string out = peer_.output();
   size_t pos = out.find("ACCEPT 127.0.0.1:");
   if (pos != std::string::npos) {
      port_ = atoi(out.c_str() + pos + strlen("ACCEPT 127.0.0.1:"));
   }
}

int ConnectLoopback(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

// The port is left at 0, so bind picks a free one and getsockname reads it back. Peers can connect
// as soon as this returns, because the backlog holds them until accept.
int ListenLoopback(int *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(fd, 4) != 0 ||
       getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
      close(fd);
      return -1;
   }
   *port = ntohs(addr.sin_port);
   return fd;
}

} // namespace ssltest
