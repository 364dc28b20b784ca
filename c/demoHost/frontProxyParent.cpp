/*
 * Runs a proxy program as a child process and tells it over a pipe which session tokens and ports
 * to add or revoke. Start makes sure the certificate and key files exist, then forks the program
 * with one pipe for each direction. Requests are single XML elements that go through send, which
 * puts a length in front of each. Stop sends a last request, waits a limited time and then kills
 * the child. ParseSessionUrl stands apart and takes the port and token out of a loopback URL.
 */
#include "frontProxyParent.h"

#include "demoCertificate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace demo {

namespace {

// O_EXCL makes this fail when the path exists, so a file already there is never overwritten.
bool writeNew(const char *path, const std::string &data, mode_t mode)
{
   const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
   if (fd < 0) {
      return false;
   }
   // The umask can take bits away from the mode given to open; fchmod sets it exactly. With umask
   // 077, 0644 would otherwise end up as 0600. A short write counts as failure.
   const bool ok = fchmod(fd, mode) == 0 &&
                   write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
   // close stands first so that the descriptor is released even when the write failed.
   return close(fd) == 0 && ok;
}

// The private key of a server context as unencrypted PKCS#8 PEM; "" when there is none.
std::string privateKeyPem(SSL_CTX *ctx)
{
   std::string pem;
   // get0 only lends the key: the context still owns it, so it is not freed here.
   EVP_PKEY *key = ctx != nullptr ? SSL_CTX_get0_privatekey(ctx) : nullptr;
   BIO *bio = BIO_new(BIO_s_mem());
   if (key != nullptr && bio != nullptr &&
       PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char *data = nullptr;
      // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
      const long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
   }
   BIO_free(bio);
   return pem;
}

} // namespace

bool FrontProxyParent::EnsureTlsFiles(std::string *error)
{
   struct stat st;
   if (stat(FrontProxyParent::kCertificateFile, &st) == 0 &&
       stat(FrontProxyParent::kKeyFile, &st) == 0) {
      return true;
   }
   std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
   Certificate cert;
   // mkdir makes one level at a time, so the parent directory comes first, and one that exists
   // already is fine. The key is readable by its owner alone, the certificate by everyone.
   if ((mkdir("/etc/velkor", 0755) != 0 && errno != EEXIST) ||
       (mkdir("/etc/velkor/ssl", 0755) != 0 && errno != EEXIST) || key == nullptr ||
       !cert.MakeFor(key.get(), 30) ||
       !writeNew(FrontProxyParent::kKeyFile, privateKeyPem(cert.Context()), 0600) ||
       !writeNew(FrontProxyParent::kCertificateFile, cert.Pem(), 0644)) {
      *error = std::string("cannot make the proxy's TLS files: ") + strerror(errno);
      return false;
   }
   return true;
}

namespace {

// Accepts 1 to 256 letters, digits, '-' and '_'. entry puts the token into an XML attribute
// without escaping, so a quote or '<' let through here would change the request.
bool validToken(const std::string &token)
{
   if (token.empty() || token.size() > 256) {
      return false;
   }
   for (char c : token) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
         return false;
      }
   }
   return true;
}

std::string entry(const char *name, int32_t sessionId, const std::string &vauth, int32_t tcpPort,
                  int32_t udpPort)
{
   return std::string("<Request name=\"") + name + "\" vauth=\"" + vauth + "\" tcpport=\"" +
          std::to_string(tcpPort) + "\" udpport=\"" + std::to_string(udpPort) + "\" sessionid=\"" +
          std::to_string(sessionId) + "\"/>";
}

} // namespace

bool ParseSessionUrl(const std::string &url, int32_t *port, std::string *token)
{
   static const std::string kTls = "wss://127.0.0.1:";
   static const std::string kPlain = "ws://127.0.0.1:";
   // rfind with position 0 can match only at the start, so this is a prefix test; 0 means neither
   // scheme fits.
   const size_t prefix = url.rfind(kTls, 0) == 0     ? kTls.size()
                         : url.rfind(kPlain, 0) == 0 ? kPlain.size()
                                                     : 0;
   if (prefix == 0) {
      return false;
   }
   char *end = nullptr;
   const long value = strtol(url.c_str() + prefix, &end, 10);
   const size_t vauth = url.find("?vauth=");
   // The port must be followed directly by '/'. The npos test has to precede substr, because npos
   // + 7 wraps round to 6 and would cut a token out of the prefix.
   if (end == nullptr || *end != '/' || value < 1 || value > 65535 || vauth == std::string::npos ||
       !validToken(url.substr(vauth + 7))) {
      return false;
   }
   *port = static_cast<int32_t>(value);
   *token = url.substr(vauth + 7);
   return true;
}

bool FrontProxyParent::Start(std::string *error)
{
   std::lock_guard<std::mutex> hold(lock_);
   if (pid_ > 0) {
      return true;
   }
   if (!EnsureTlsFiles(error)) {
      return false;
   }
   int toProxy[2];
   int fromProxy[2];
   if (pipe2(toProxy, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + strerror(errno);
      return false;
   }
   if (pipe2(fromProxy, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + strerror(errno);
      close(toProxy[0]);
      close(toProxy[1]);
      return false;
   }
   // The child is told its descriptor numbers as text, and they stay the same across exec.
   const std::string readFd = std::to_string(toProxy[0]);
   const std::string writeFd = std::to_string(fromProxy[1]);
   const pid_t pid = fork();
   if (pid == 0) {
      // The proxy's two ends stay open across exec, the parent's do not.
      fcntl(toProxy[0], F_SETFD, 0);
      fcntl(fromProxy[1], F_SETFD, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Loopback upstream for the relay's labels; TLS 1.2 and later with the library's ciphers.
      execl(program_.c_str(), program_.c_str(), "-r", readFd.c_str(), "-w", writeFd.c_str(), "-s",
            "127.0.0.1", "-P", "TLSv1.2", "-C", "DEFAULT", static_cast<char *>(nullptr));
      _exit(127);
   }
   // Without closing this read end, writes would not fail after the proxy is gone.
   close(toProxy[0]);
   close(fromProxy[1]);
   if (pid < 0) {
      *error = std::string("fork: ") + strerror(errno);
      close(toProxy[1]);
      close(fromProxy[0]);
      return false;
   }
   pid_ = pid;
   toProxy_ = toProxy[1];
   fromProxy_ = fromProxy[0];
   return true;
}

// The length is 4 bytes in the machine's own byte order: a 300-byte document starts with 2C 01 00
// 00 on a little-endian machine and makes a 304-byte frame. The lock is held for the whole frame,
// so requests from two threads cannot mix.
bool FrontProxyParent::send(const std::string &document)
{
   std::lock_guard<std::mutex> hold(lock_);
   if (toProxy_ < 0) {
      return false;
   }
   const int32_t length = static_cast<int32_t>(document.size());
   std::string frame(reinterpret_cast<const char *>(&length), sizeof length);
   frame += document;
   size_t done = 0;
   while (done < frame.size()) {
      // A pipe may take only part of the frame, so the loop goes on from done.
      const ssize_t n = write(toProxy_, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += static_cast<size_t>(n);
   }
   return true;
}

bool FrontProxyParent::AddConnectionEntry(int32_t sessionId, const std::string &vauth,
                                          int32_t tcpPort, int32_t udpPort)
{
   return validToken(vauth) &&
          send(entry("AddConnectionEntry", sessionId, vauth, tcpPort, udpPort));
}

bool FrontProxyParent::RevokeConnectionEntry(int32_t sessionId, const std::string &vauth,
                                             int32_t tcpPort, int32_t udpPort)
{
   return validToken(vauth) &&
          send(entry("RevokeConnectionEntry", sessionId, vauth, tcpPort, udpPort));
}

// Returns the proxy's exit code, or 128 plus the signal that ended it, so 137 after SIGKILL (9); 0
// when none is running.
int FrontProxyParent::Stop()
{
   if (pid_ <= 0) {
      return 0;
   }
   send("<Request name=\"StopProxyProcess\"/>");
   int status = 0;
   pid_t done = 0;
   // Polls every 100 ms, ten times for each second of kStopWaitS; done stays 0 while the child
   // still runs.
   for (int i = 0; i < kStopWaitS * 10 && (done = waitpid(pid_, &status, WNOHANG)) == 0; i++) {
      usleep(100000);
   }
   if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
   }
   // Taken only now because send locks the same mutex, which is not recursive.
   std::lock_guard<std::mutex> hold(lock_);
   close(toProxy_);
   close(fromProxy_);
   toProxy_ = fromProxy_ = -1;
   pid_ = -1;
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace demo
