#include "greeterLink.h"

#include "greeterSessions.h"
#include "greeterState.h"
#include "greeterUi.h"

#include "greeterLinkProtocol.h"
#include "sockLink.h"

#include "agentLog.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBacklog = 128;
constexpr size_t kMaxNameChars = 107;

std::mutex gLinkLock; // the container and every TLS read and write on it
SockContainer *gLink = nullptr;
bool gServed = false; // handshake, proof and magic check done

GreeterUiPoster gPoster = greeterPostUiEvent;

X509 *gCert = nullptr;
EVP_PKEY *gKey = nullptr;
std::string gMagic;
bool gMagicLoaded = false;

bool sendBls(SSL *ssl, int type, const std::vector<unsigned char> &data)
{
   if (data.size() > SOCK_MAX_FRAME - 5) {
      return false;
   }
   std::vector<uint8_t> frame(data.size() + 5);
   const int n = static_cast<int>(data.size());
   if (sockPack(frame.data(), frame.size(), "WBLS", n + 5, type, n, data.data()) != n + 5) {
      LogError("Pack the message buffer failed.\n");
      return false;
   }
   if (sockWriteAll(ssl, frame.data(), static_cast<uint16_t>(frame.size())) < 0) {
      LogVerbose("Send message to ssl queue failed.\n");
      return false;
   }
   return true;
}

bool sendIdentityProof(SSL *ssl)
{
   std::vector<unsigned char> digest;
   std::vector<unsigned char> signature;
   if (gKey == nullptr) {
      LogError("Read private key failed.\n");
      return false;
   }
   return greeterMakeProofWith(gKey, &digest, &signature) &&
          sendBls(ssl, GREETER_OUT_PROOF_DIGEST, digest) &&
          sendBls(ssl, GREETER_OUT_PROOF_SIGNATURE, signature);
}

bool verifyWorkerMagic(SSL *ssl)
{
   if (!gMagicLoaded) {
      LogError("Failed to get magic from file.\n");
      return false;
   }
   std::vector<uint8_t> buf(SOCK_MAX_FRAME, 0);
   uint8_t *p = buf.data();
   const int body = sockReadMsg(ssl, &p);
   if (body < 0) {
      return false;
   }
   uint8_t type = 0;
   uint16_t length = 0;
   char *text = nullptr;
   if (sockUnpack(buf.data(), static_cast<size_t>(body), "!BLS", &type, &length, &text) < 0) {
      LogError("Unpack buffer failed, unknown reason.\n");
      return false;
   }
   bool matched = false;
   if (type != GREETER_IN_CLIENT_MAGIC) {
      LogError("Unknown data header.\n");
   } else if (!(matched = greeterMagicMatches(std::string(text, length), gMagic))) {
      LogError("Verify the client magic string failed.\n");
   }
   explicit_bzero(text, length);
   free(text);
   explicit_bzero(buf.data(), buf.size());
   return matched;
}

// Only the launcher that started this greeter gets the proof: a root process, the parent.
bool peerIsLauncher(int fd)
{
   struct ucred peer;
   socklen_t length = sizeof peer;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      LogError("Failed to read the peer's credentials: %s\n", strerror(errno));
      return false;
   }
   if (peer.uid != 0 || peer.pid != greeter().parentPid) {
      LogError("The peer process %d (uid %u) is not the launcher %d.\n", static_cast<int>(peer.pid),
               static_cast<unsigned>(peer.uid), static_cast<int>(greeter().parentPid));
      return false;
   }
   return true;
}

// One frame to the UI; false, with the loop broken, when it cannot be read.
bool readOne(SockContainer *c)
{
   std::vector<uint8_t> buf(SOCK_MAX_FRAME, 0);
   uint8_t *p = buf.data();
   int body;
   {
      std::lock_guard<std::mutex> hold(gLinkLock);
      body = sockReadMsg(sockContainerGetSsl(c), &p);
   }
   if (body < 0) {
      LogError("Recv message from ssl queue failed.\n");
      sockEventLoopBreak(c);
      return false;
   }
   greeterHandleWorkerMessage(buf.data(), static_cast<size_t>(body));
   return true;
}

void onWorkerMessage(int, short, void *container)
{
   auto *c = static_cast<SockContainer *>(container);
   // Frames that came in the same TLS records are already buffered: the socket shows nothing.
   // After a frame that cannot be read, the bytes behind it are no frames: none is read.
   for (bool more = readOne(c); more;) {
      int pending;
      {
         std::lock_guard<std::mutex> hold(gLinkLock);
         pending = SSL_pending(sockContainerGetSsl(c));
      }
      more = pending > 0 && readOne(c);
   }
}

} // namespace

std::string greeterListenName(const char *display)
{
   std::string name = kGreeterListenBase;
   if (display != nullptr) {
      name += display;
   }
   if (name.size() > kMaxNameChars) {
      name.resize(kMaxNameChars);
   }
   return name;
}

bool greeterLoadLinkSecrets(const char *certFile, const char *keyFile, const char *magicFile)
{
   bool ok = true;
   if (FILE *f = fopen(certFile, "r")) {
      gCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
      fclose(f);
   }
   if (gCert == nullptr) {
      LogError("Failed to read the certificate %s.\n", certFile);
      ok = false;
   }
   if (FILE *f = fopen(keyFile, "r")) {
      gKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      fclose(f);
   }
   if (gKey == nullptr) {
      LogError("Create private key BIO failed.\n");
      ok = false;
   }
   gMagicLoaded = greeterReadFile(magicFile, SOCK_MAX_FRAME, &gMagic);
   if (!gMagicLoaded) {
      LogError(gMagic.size() > SOCK_MAX_FRAME ? "The magic string is too long.\n"
                                              : "Failed to get magic from file.\n");
      explicit_bzero(&gMagic[0], gMagic.size());
      gMagic.clear();
      ok = false;
   }
   return ok;
}

void greeterReleaseLinkSecrets()
{
   explicit_bzero(&gMagic[0], gMagic.size());
   gMagic.clear();
   gMagicLoaded = false;
   EVP_PKEY_free(gKey);
   gKey = nullptr;
   X509_free(gCert);
   gCert = nullptr;
}

void greeterSetUiPoster(GreeterUiPoster poster)
{
   gPoster = poster;
}

bool greeterMagicMatches(const std::string &text, const std::string &magic)
{
   return text.size() == magic.size() &&
          (magic.empty() || CRYPTO_memcmp(text.data(), magic.data(), magic.size()) == 0);
}

void greeterHandleWorkerMessage(const uint8_t *body, size_t length)
{
   uint8_t type = 0;
   uint16_t n = 0;
   char *text = nullptr;
   if (sockUnpack(body, length, "!BLS", &type, &n, &text) < 0) {
      LogError("Unpack buffer failed, unknown reason.\n");
      return;
   }
   const char *event = nullptr;
   switch (type) {
   case GREETER_IN_USERNAME:
      event = greeter().defaultUsername ? "mainui-set-username" : nullptr;
      break;
   case GREETER_IN_AUTH_RESULT:
      greeterDropPendingSession();
      event = "mainui-set-authresult";
      break;
   case GREETER_IN_LOGGED_IN:
      greeterApplyPendingSession();
      break;
   case GREETER_IN_UI_ENABLE:
      event = "mainui-signal-ui-enable";
      break;
   case GREETER_IN_UI_DISABLE:
      event = "mainui-signal-ui-disable";
      break;
   default:
      break;
   }
   if (event != nullptr) {
      // A text with a NUL inside is shown up to it.
      gPoster(event, text);
   } else {
      free(text);
   }
}

void greeterServeWorker(const std::string &name)
{
   const int fd = sockUnixAccept(SOCK_STREAM, name.c_str(), kBacklog);
   if (fd < 0) {
      LogError("Domain socket connection failed.\n");
      return;
   }
   SockContainer *c = sockContainerNew();
   sockContainerSetFd(c, fd);
   sockContainerSetCertFile(c, kGreeterCertFile);
   sockContainerSetKeyFile(c, kGreeterKeyFile);
   sockContainerSetIdentity(c, gCert, gKey);
   {
      std::lock_guard<std::mutex> hold(gLinkLock);
      gLink = c;
   }
   if (!peerIsLauncher(fd)) {
      return;
   }
   if (sockSslAccept(c) != 0) {
      LogError("SSL connection failed.\n");
      return;
   }
   SSL *ssl = sockContainerGetSsl(c);
   if (!sendIdentityProof(ssl) || !verifyWorkerMagic(ssl)) {
      return;
   }
   LogVerbose("Verify client identity successful.\n");
   {
      std::lock_guard<std::mutex> hold(gLinkLock);
      gServed = true;
   }
   if (sockEventLoopInit(c, onWorkerMessage, nullptr) != 0) {
      return;
   }
   sockEventLoopRun(c);
   LogVerbose("Main loop dead\n");
}

void *greeterListenThread(void *)
{
   const std::string name = greeterListenName(getenv("DISPLAY"));
   LogInfo("Start listen server on %s.\n", name.c_str());
   greeterServeWorker(name);
   greeterSessionLinkEnded();
   greeterFreeLink();
   kill(getpid(), SIGTERM);
   return nullptr;
}

void greeterFreeLink()
{
   std::lock_guard<std::mutex> hold(gLinkLock);
   gServed = false;
   if (gLink != nullptr) {
      sockContainerFree(&gLink);
   }
}

int greeterSendCredentials()
{
   GreeterCredentials &cred = greeter().credentials;
   const uint16_t userLength = static_cast<uint16_t>(cred.user.size());
   const uint16_t secretLength = static_cast<uint16_t>(cred.secret.size());
   const uint16_t total = static_cast<uint16_t>(userLength + secretLength + 15);
   std::vector<uint8_t> frame(SOCK_MAX_FRAME, 0);
   const int packed = sockPack(
       frame.data(), frame.size(), "WBLSLSDD", total, cred.authMode + GREETER_OUT_CRED_PASSWORD,
       userLength, cred.user.data(), secretLength, cred.secret.data(), cred.uid, cred.gid);
   cred.wipeSecret();
   int result = 0;
   if (packed != total) {
      LogError("Pack message buffer failed, format error.\n");
      result = -1;
   } else {
      std::lock_guard<std::mutex> hold(gLinkLock);
      if (!gServed || gLink == nullptr) {
         result = -1;
      } else if (sockWriteAll(sockContainerGetSsl(gLink), frame.data(), total) < 0) {
         LogError("Send message to queue failed.\n");
         result = -1;
      }
   }
   explicit_bzero(frame.data(), frame.size());
   return result;
}
