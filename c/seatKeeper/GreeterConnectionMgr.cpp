#include "GreeterConnectionMgr.h"

#include "credentialStore.h"
#include "greeterLinkProtocol.h"
#include "loginService.h"
#include "ssoType.h"

#include "agentLog.h"

#include <event2/event.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

enum Kind {
   kInetStream = 0,
   kInetDgram = 1,
   kInet6Stream = 2,
   kInet6Dgram = 3,
   kUnixStream = 4,
   kUnixDgram = 5,
   kAdopted = 6
};

// Each read and write of the socket waits at most ms (0: without limit).
void setWaitLimit(int fd, int ms)
{
   struct timeval limit = {ms / 1000, (ms % 1000) * 1000};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

constexpr const char kVerifyingText[] = "Verifying SSO credentials ...";
constexpr const char kFailedText[] = "SSO credentials verification failed.";

// The link being served by the loop (one per launcher, on the main thread).
GreeterConnectionMgr *gServing = nullptr;

void wipeAndFree(char *text, uint16_t length)
{
   if (text != nullptr) {
      explicit_bzero(text, length);
      free(text);
   }
}

void onGreeterMessage(int, short, void *container)
{
   std::vector<uint8_t> buf(SOCK_MAX_FRAME, 0);
   uint8_t *p = buf.data();
   const int n = sockReadMsg(sockContainerGetSsl(static_cast<SockContainer *>(container)), &p);
   if (n < 1) {
      LogError("Failed to receive a message from the ssl queue.\n");
      gServing->stopGreeterLoop();
   } else {
      gServing->handleCredentialRequest(buf.data(), n);
   }
   explicit_bzero(buf.data(), buf.size());
}

void onSsoReadable(int fd, short, void *)
{
   struct signalfd_siginfo info;
   while (read(fd, &info, sizeof info) == sizeof info) {
   }
   gServing->onSsoSignal();
}

} // namespace

GreeterConnectionMgr::GreeterConnectionMgr()
    : publicKeyFile_(kGreeterPublicKeyFile), magicFile_(kClientMagicFile), login_(ssoLogin)
{
}

GreeterConnectionMgr::~GreeterConnectionMgr()
{
   release();
}

void GreeterConnectionMgr::release()
{
   if (container_ != nullptr) {
      sockContainerFree(&container_);
   }
   if (adoptedFd_ >= 0) {
      close(adoptedFd_);
      adoptedFd_ = -1;
   }
}

void GreeterConnectionMgr::adoptSocket(int fd, int timeoutMs)
{
   release();
   adoptedFd_ = fd;
   handshakeTimeoutMs_ = timeoutMs;
   kind_ = kAdopted;
   peerName_ = "the inherited link";
}

void GreeterConnectionMgr::adoptContainer(SockContainer *container)
{
   release();
   container_ = container;
}

void GreeterConnectionMgr::initGreeterLink(const std::string &display)
{
   setTlsFiles(kGreeterCertFile, kGreeterKeyFile);
   setUnixEndpoints(SOCK_STREAM, kLauncherBindBase, kGreeterListenBase, display, 0);
}

void GreeterConnectionMgr::setTlsFiles(const std::string &cert, const std::string &key)
{
   certFile_ = cert;
   keyFile_ = key;
}

void GreeterConnectionMgr::setProofFiles(const std::string &publicKey, const std::string &magic)
{
   publicKeyFile_ = publicKey;
   magicFile_ = magic;
}

void GreeterConnectionMgr::setUnixEndpoints(int type, const std::string &localBase,
                                            const std::string &peerBase, const std::string &suffix,
                                            int noTls)
{
   localName_ = localBase + suffix;
   peerName_ = peerBase + suffix;
   family_ = AF_UNIX;
   socketType_ = type;
   kind_ = type == SOCK_STREAM ? kUnixStream : kUnixDgram;
   noTls_ = noTls;
}

void GreeterConnectionMgr::setInetEndpoint(int type, const std::string &address, int port,
                                           int noTls)
{
   peerName_ = address;
   port_ = port;
   family_ = AF_INET;
   socketType_ = type;
   kind_ = type == SOCK_STREAM ? kInetStream : kInetDgram;
   noTls_ = noTls;
}

void GreeterConnectionMgr::setInet6Endpoint(int type, const std::string &address, int port,
                                            int noTls)
{
   setInetEndpoint(type, address, port, noTls);
   family_ = AF_INET6;
   kind_ = type == SOCK_STREAM ? kInet6Stream : kInet6Dgram;
}

bool GreeterConnectionMgr::peerIsExpected()
{
   if (expectedPeer_ <= 0) {
      LogError("No greeter process to link with on %s.\n", peerName_.c_str());
      return false;
   }
   struct ucred peer;
   socklen_t len = sizeof peer;
   if (getsockopt(sockContainerGetFd(container_), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      LogError("Failed to read the greeter's credentials: %s\n", strerror(errno));
      return false;
   }
   if (peer.pid != expectedPeer_) {
      LogError("The peer on %s is process %d, not the greeter %d.\n", peerName_.c_str(),
               static_cast<int>(peer.pid), static_cast<int>(expectedPeer_));
      return false;
   }
   return true;
}

bool GreeterConnectionMgr::connectGreeter()
{
   if (container_ != nullptr) {
      sockContainerFree(&container_);
   }
   container_ = sockContainerNew();
   int fd = -1;
   switch (kind_) {
   case kInetStream:
   case kInetDgram:
   case kInet6Stream:
   case kInet6Dgram:
      fd = sockInetConnect(peerName_.c_str(), port_, family_, socketType_);
      break;
   case kUnixStream:
   case kUnixDgram:
      fd = sockUnixConnect(socketType_, localName_.c_str(), peerName_.c_str());
      break;
   case kAdopted:
      // The container closes it from now on.
      std::swap(fd, adoptedFd_);
      setWaitLimit(fd, handshakeTimeoutMs_);
      break;
   default:
      LogError("Unknown type\n");
      break;
   }
   if (fd < 0) {
      LogError("Connect with greeter failed\n");
      return false;
   }
   sockContainerSetFd(container_, fd);
   sockContainerSetCertFile(container_, certFile_.c_str());
   sockContainerSetKeyFile(container_, keyFile_.c_str());
   if ((kind_ == kUnixStream || kind_ == kUnixDgram) && !peerIsExpected()) {
      return false;
   }
   if (noTls_ != 0) {
      return true;
   }
   if (sockSslConnect(container_) != 0) {
      LogError("SSL connection not establish\n");
      return false;
   }
   LogDebug("SSL connection establish\n");
   sockContainerSetTlsState(container_, 0);
   if (!checkServerIdentity()) {
      LogError("Verify server signature failed.\n");
      return false;
   }
   if (!sendClientIdentity()) {
      LogError("Send client identity failed.\n");
      return false;
   }
   if (kind_ == kAdopted) {
      // The proven greeter's frames are read when they come.
      setWaitLimit(sockContainerGetFd(container_), 0);
   }
   return true;
}

bool GreeterConnectionMgr::checkServerIdentity()
{
   SSL *ssl = sockContainerGetSsl(container_);
   std::vector<uint8_t> digestFrame(SOCK_MAX_FRAME);
   std::vector<uint8_t> signatureFrame(SOCK_MAX_FRAME);
   uint8_t *p = digestFrame.data();
   const int digestBody = sockReadMsg(ssl, &p);
   uint8_t type = 0xff;
   uint16_t digestLength = 0;
   char *digest = nullptr;
   if (digestBody < 0 ||
       sockUnpack(digestFrame.data(), digestBody, "!BLS", &type, &digestLength, &digest) < 0 ||
       type != GREETER_OUT_PROOF_DIGEST) {
      LogError("Unknown header type.\n");
      free(digest);
      return false;
   }
   p = signatureFrame.data();
   const int signatureBody = sockReadMsg(ssl, &p);
   uint16_t signatureLength = 0;
   char *signature = nullptr;
   if (signatureBody < 0 ||
       sockUnpack(signatureFrame.data(), signatureBody, "!BLS", &type, &signatureLength,
                  &signature) < 0 ||
       type != GREETER_OUT_PROOF_SIGNATURE) {
      LogError("Unknown data header.\n");
      free(digest);
      free(signature);
      return false;
   }
   // The signature alone can be replayed; the TLS key must be the signer's as well.
   const bool verified = greeterVerifyPeerProof(
       ssl, publicKeyFile_.c_str(), reinterpret_cast<uint8_t *>(digest), digestLength,
       reinterpret_cast<uint8_t *>(signature), signatureLength);
   free(digest);
   free(signature);
   if (!verified) {
      LogError("Server signature verification failed.\n");
      return false;
   }
   LogInfo("Server signature verification success.\n");
   return true;
}

bool GreeterConnectionMgr::sendText(int type, const std::string &text)
{
   if (text.size() > SOCK_MAX_FRAME - 5) {
      return false;
   }
   std::vector<uint8_t> frame(text.size() + 5);
   const int n = static_cast<int>(text.size());
   if (sockPack(frame.data(), frame.size(), "WBLS", n + 5, type, n, text.data()) != n + 5) {
      LogError("Pack message buffer failed, format error.\n");
      return false;
   }
   const bool sent = sockWriteAll(sockContainerGetSsl(container_), frame.data(),
                                  static_cast<uint16_t>(frame.size())) >= 0;
   explicit_bzero(frame.data(), frame.size());
   return sent;
}

bool GreeterConnectionMgr::sendClientIdentity()
{
   std::string magic;
   if (!greeterReadFile(magicFile_.c_str(), SOCK_MAX_FRAME - 5, &magic)) {
      LogError("Failed to get magic from file.\n");
      return false;
   }
   const bool sent = sendText(GREETER_IN_CLIENT_MAGIC, magic);
   explicit_bzero(&magic[0], magic.size());
   if (!sent) {
      LogError("Send message to ssl queue failed.\n");
   }
   return sent;
}

bool GreeterConnectionMgr::sendUsername(const std::string &name)
{
   if (!sendText(GREETER_IN_USERNAME, name)) {
      LogError("Send message to queue failed.\n");
      return false;
   }
   return true;
}

void GreeterConnectionMgr::sendSsoStatus(bool verifying)
{
   const char *text = gettext(verifying ? kVerifyingText : kFailedText);
   if (!sendText(verifying ? GREETER_IN_UI_DISABLE : GREETER_IN_UI_ENABLE, text)) {
      LogError("Send message to ssl queue failed.\n");
   }
}

bool GreeterConnectionMgr::waitForLogin(const std::string &userHint, std::string *user)
{
   if (!connectGreeter()) {
      LogError("Establish connection failed.\n");
      return false;
   }
   if (!userHint.empty() && !sendUsername(userHint)) {
      LogError("Send username to greeter failed.\n");
      return false;
   }
   if (!runGreeterLoop()) {
      LogError("Create event loop failed.\n");
      return false;
   }
   *user = loggedInUser_;
   if (user->empty()) {
      LogError("Get logged username failed.\n");
      return false;
   }
   return true;
}

bool GreeterConnectionMgr::runGreeterLoop()
{
   if (sockEventLoopInit(container_, onGreeterMessage, nullptr) != 0) {
      return false;
   }
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGUSR2);
   const int ssoFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
   struct event *ssoEvent = nullptr;
   if (ssoFd >= 0) {
      ssoEvent = event_new(sockContainerGetEvents(container_)->base, ssoFd, EV_READ | EV_PERSIST,
                           onSsoReadable, nullptr);
      if (ssoEvent != nullptr) {
         event_add(ssoEvent, nullptr);
      }
   }
   gServing = this;
   credentials::setLinkActive(true);
   const int rc = sockEventLoopRun(container_);
   credentials::setLinkActive(false);
   gServing = nullptr;
   if (ssoEvent != nullptr) {
      event_free(ssoEvent);
   }
   if (ssoFd >= 0) {
      close(ssoFd);
   }
   return rc >= 0;
}

void GreeterConnectionMgr::reportLoggedIn()
{
   if (!sendText(GREETER_IN_LOGGED_IN, loggedInUser_)) {
      LogError("Send message to ssl queue failed.\n");
   }
}

void GreeterConnectionMgr::stopGreeterLoop()
{
   sockEventLoopBreak(container_);
}

void GreeterConnectionMgr::handleCredentialRequest(const uint8_t *body, int length)
{
   uint8_t type = 0;
   uint16_t userLength = 0;
   uint16_t secretLength = 0;
   char *user = nullptr;
   char *secret = nullptr;
   uint32_t uid = 0;
   uint32_t gid = 0;
   int used = sockUnpack(body, static_cast<size_t>(length), "!BLSLSDD", &type, &userLength, &user,
                         &secretLength, &secret, &uid, &gid);
   if (used != length) {
      LogError("Unpack buffer format failed\n");
   } else if (strlen(user) != userLength || strlen(secret) != secretLength) {
      // PAM takes C strings: a NUL inside would cut the name or the secret short.
      LogError("Credentials holding a NUL byte refused.\n");
      used = -1;
   }
   if (used != length) {
      wipeAndFree(user, userLength);
      wipeAndFree(secret, secretLength);
      return;
   }
   int ssoType = -1;
   switch (type) {
   case GREETER_OUT_CRED_PASSWORD:
      ssoType = kSsoPassword;
      break;
   case GREETER_OUT_CRED_SMARTCARD:
      ssoType = kSsoSmartcard;
      break;
   case GREETER_OUT_CRED_SSO:
      ssoType = kSsoDoviran;
      break;
   default:
      LogError("Unknow credential request.\n");
      break;
   }
   if (ssoType >= 0) {
      std::string failure;
      std::string loggedIn = user;
      std::string secretText(secret, secretLength);
      const bool succeeded = login_(ssoType, user, secretText, &failure, &loggedIn);
      explicit_bzero(&secretText[0], secretText.size());
      if (succeeded) {
         loggedInUser_ = loggedIn;
         reportLoggedIn();
         stopGreeterLoop();
      } else {
         if (failure.empty()) {
            failure = "Authentication failed.";
         }
         if (!sendText(GREETER_IN_AUTH_RESULT, failure)) {
            LogError("Send message to ssl queue failed.\n");
         }
      }
   }
   wipeAndFree(user, userLength);
   wipeAndFree(secret, secretLength);
}

void GreeterConnectionMgr::onSsoSignal()
{
   std::string type;
   std::string user;
   std::string secret;
   if (!credentials::takeRelayed(&type, &user, &secret)) {
      return;
   }
   sendSsoStatus(true);
   std::string loggedIn = user;
   if (login_(mapSsoType(type), user, secret, nullptr, &loggedIn)) {
      loggedInUser_ = loggedIn;
      reportLoggedIn();
      stopGreeterLoop();
   } else {
      sendSsoStatus(false);
   }
   explicit_bzero(&secret[0], secret.size());
}
