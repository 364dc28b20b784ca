/*
 * Serves one TLS link between the login screen and the process that launched it. The listener
 * thread accepts the peer, runs the handshake, sends a signed proof, checks the peer's magic and
 * then stays in an event loop; a failure at one stage skips the later ones. Incoming frames become
 * UI events or session actions, while credentials go the other way through a locked queue and an
 * eventfd. The secrets have to be loaded before that thread starts, and its end makes the whole
 * greeter end.
 */
#include "greeterLink.h"

#include "greeterSessions.h"
#include "greeterState.h"
#include "greeterUi.h"

#include "greeterLinkProtocol.h"
#include "sockLink.h"

#include "agentLog.h"

#include <event2/event.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBacklog = 128;
constexpr size_t kMaxNameChars = 107;
// Refused peers logged one by one; further ones are only counted.
constexpr unsigned kRefusalsLogged = 10;

// Only the listener thread reads and writes the TLS session. The GTK thread queues what it
// sends and wakes the listener's loop, so that a launcher that stalls mid-frame never blocks the
// login screen.
std::mutex gLinkLock; // gLink, gServed, gOutgoing and gWake
SockContainer *gLink = nullptr;
bool gServed = false; // handshake, proof and magic check done
std::vector<std::vector<uint8_t>> gOutgoing;
int gWake = -1; // eventfd of the listener's loop while it runs

GreeterUiPoster gPoster = greeterPostUiEvent;

// greeterLoadLinkSecrets sets these and the magic before the listener thread is started, and that
// thread only reads them, which is why gLinkLock does not cover them.
X509 *gCert = nullptr;
EVP_PKEY *gKey = nullptr;
std::string gMagic;
bool gMagicLoaded = false;

bool sendBls(SSL *ssl, int type, const std::vector<unsigned char> &data)
{
   // The fixed fields take 5 bytes: 2 for the frame length, 1 for the type and 2 for the data
   // length. Data of 32 bytes thus makes a frame of 37, and the bound is checked before the size
   // is narrowed to 16 bits.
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
   // Both the unpacked text and the frame buffer hold the received magic, so both are wiped, after
   // a mismatch too.
   explicit_bzero(text, length);
   free(text);
   explicit_bzero(buf.data(), buf.size());
   return matched;
}

// Only the launcher that started this greeter gets the proof: a root process, the parent.
bool peerIsLauncher(int fd, bool logRefusal = true)
{
   struct ucred peer;
   socklen_t length = sizeof peer;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      LogError("Failed to read the peer's credentials: %s\n", strerror(errno));
      return false;
   }
   // Another root process is refused for its pid, and a parent that is not root for its uid.
   if (peer.uid != 0 || peer.pid != greeter().parentPid) {
      if (logRefusal) {
         LogError("The peer process %d (uid %u) is not the launcher %d.\n",
                  static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                  static_cast<int>(greeter().parentPid));
      }
      return false;
   }
   return true;
}

// One frame to the UI; false, with the loop broken, when it cannot be read.
bool readOne(SockContainer *c)
{
   std::vector<uint8_t> buf(SOCK_MAX_FRAME, 0);
   uint8_t *p = buf.data();
   const int body = sockReadMsg(sockContainerGetSsl(c), &p);
   if (body < 0) {
      LogError("Recv message from ssl queue failed.\n");
      // Breaking the loop lets runMessageLoop return, after which greeterListenThread frees the
      // link and ends the greeter.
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
      more = SSL_pending(sockContainerGetSsl(c)) > 0 && readOne(c);
   }
}

// The queued frames of the GTK thread, written on the listener's thread.
void onOutgoing(int fd, short, void *container)
{
   // Reading an eventfd returns its whole count and sets it to zero, so the next read fails on the
   // non-blocking descriptor and ends the loop. Emptying it before the swap matters: a frame
   // queued after the swap raises the count again and gets its own wake-up.
   uint64_t count;
   while (read(fd, &count, sizeof count) == sizeof count) {
   }
   std::vector<std::vector<uint8_t>> frames;
   {
      // The lock covers only the swap, so a slow TLS write does not hold up the GTK thread in
      // greeterSendCredentials.
      std::lock_guard<std::mutex> hold(gLinkLock);
      frames.swap(gOutgoing);
   }
   SSL *ssl = sockContainerGetSsl(static_cast<SockContainer *>(container));
   for (std::vector<uint8_t> &frame : frames) {
      if (sockWriteAll(ssl, frame.data(), static_cast<uint16_t>(frame.size())) < 0) {
         LogError("Send message to queue failed.\n");
      }
      explicit_bzero(frame.data(), frame.size());
   }
}

// Runs the link's loop with the read callback and the outgoing queue's wake-up.
void runMessageLoop(SockContainer *c)
{
   if (sockEventLoopInit(c, onWorkerMessage, nullptr) != 0) {
      return;
   }
   const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   struct event *outgoing =
       wake >= 0 ? event_new(sockContainerGetEvents(c)->base, wake, EV_READ | EV_PERSIST,
                             onOutgoing, c)
                 : nullptr;
   if (outgoing == nullptr || event_add(outgoing, nullptr) != 0) {
      LogError("Failed to set up the link's send queue.\n");
   } else {
      {
         // Set together, and only once the event is armed: greeterSendCredentials takes no frame
         // before there is a reader behind gWake.
         std::lock_guard<std::mutex> hold(gLinkLock);
         gWake = wake;
         gServed = true;
      }
      sockEventLoopRun(c);
   }
   // Held to the end of the function: greeterSendCredentials checks and writes gWake under the
   // same lock, so the descriptor cannot be closed, and its number reused, between the two. The
   // event is freed before its descriptor is closed.
   std::lock_guard<std::mutex> hold(gLinkLock);
   gServed = false;
   gWake = -1;
   if (outgoing != nullptr) {
      event_free(outgoing);
   }
   if (wake >= 0) {
      close(wake);
   }
}

// The launcher's end of the link: the inherited socket (a socket pair the launcher made, which
// no other process can reach), else a connection of its parent on the listening name; any other
// peer there is refused and the greeter goes on listening. -1 when there is none.
int acceptLauncher(const std::string &name)
{
   const int inherited = greeter().linkFd;
   if (inherited >= 0) {
      // For a socket pair, SO_PEERCRED reports the process that created the pair, so the same
      // check works without a connection by name.
      if (peerIsLauncher(inherited)) {
         return inherited;
      }
      close(inherited);
      return -1;
   }
   const int listener = sockUnixListen(name.c_str(), kBacklog);
   if (listener < 0) {
      return -1;
   }
   unsigned refused = 0;
   for (;;) {
      const int fd = sockAccept(listener);
      // A failed accept ends the wait with a negative value, while a refused peer only starts the
      // next round. With refused counting from 0, peers 1 to 10 are logged, and the tenth also
      // brings the closing notice.
      if (fd < 0 || peerIsLauncher(fd, refused < kRefusalsLogged)) {
         close(listener);
         return fd;
      }
      close(fd);
      if (++refused == kRefusalsLogged) {
         LogError("Further refused peers are not logged.\n");
      }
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
   // A failure does not stop the other reads, so one start logs each secret that is missing.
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
      // The size tells the two failures apart: after a file that is too long, gMagic still holds
      // more than SOCK_MAX_FRAME bytes, which are then wiped.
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

// sockUnpack allocates the text, and it is handed on exactly once: gPoster takes it along with an
// event, otherwise it is freed here.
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
      // An authentication result discards the pending session before the login box is told; only
      // the logged-in message, which posts no event, applies it.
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
   const int fd = acceptLauncher(name);
   if (fd < 0) {
      LogError("Domain socket connection failed.\n");
      return;
   }
   SockContainer *c = sockContainerNew();
   sockContainerSetFd(c, fd);
   sockContainerSetCertFile(c, kGreeterCertFile);
   sockContainerSetKeyFile(c, kGreeterKeyFile);
   // The account the greeter now runs as cannot read the two files, so the objects loaded as root
   // are handed over along with the paths.
   sockContainerSetIdentity(c, gCert, gKey);
   {
      std::lock_guard<std::mutex> hold(gLinkLock);
      gLink = c;
   }
   // The returns from here on need no cleanup of their own: the caller frees gLink, and gServed is
   // still false, so greeterSendCredentials refuses.
   if (sockSslAccept(c) != 0) {
      LogError("SSL connection failed.\n");
      return;
   }
   SSL *ssl = sockContainerGetSsl(c);
   if (!sendIdentityProof(ssl) || !verifyWorkerMagic(ssl)) {
      return;
   }
   LogVerbose("Verify client identity successful.\n");
   runMessageLoop(c);
   LogVerbose("Main loop dead\n");
}

void *greeterListenThread(void *)
{
   const std::string name = greeterListenName(getenv("DISPLAY"));
   LogInfo("Start listen server on %s.\n", name.c_str());
   greeterServeWorker(name);
   // The session code learns of the end first, then the link is freed, then the signal goes out.
   // SIGTERM is blocked in the threads and read through signalfd on the GTK loop, which accepts
   // the greeter's own pid and ends the process there.
   greeterSessionLinkEnded();
   greeterFreeLink();
   kill(getpid(), SIGTERM);
   return nullptr;
}

void greeterFreeLink()
{
   std::lock_guard<std::mutex> hold(gLinkLock);
   gServed = false;
   for (std::vector<uint8_t> &frame : gOutgoing) {
      explicit_bzero(frame.data(), frame.size());
   }
   gOutgoing.clear();
   if (gLink != nullptr) {
      sockContainerFree(&gLink);
   }
}

int greeterSendCredentials()
{
   GreeterCredentials &cred = greeter().credentials;
   // The 15 fixed bytes are 2 for the frame length, 1 for the type, 2 for each of the two text
   // lengths and 4 each for uid and gid. A user name of 4 bytes and a secret of 8 make a frame of
   // 27.
   const size_t total = cred.user.size() + cred.secret.size() + 15;
   if (total > SOCK_MAX_FRAME) {
      // The lengths travel as 16 bits: a longer user name or secret is refused, never cut.
      LogError("Credentials of %zu bytes do not fit a frame.\n", total);
      cred.wipeSecret();
      return -1;
   }
   const uint16_t userLength = static_cast<uint16_t>(cred.user.size());
   const uint16_t secretLength = static_cast<uint16_t>(cred.secret.size());
   std::vector<uint8_t> frame(total, 0);
   const int packed = sockPack(frame.data(), frame.size(), "WBLSLSDD", static_cast<int>(total),
                               cred.authMode + GREETER_OUT_CRED_PASSWORD, userLength,
                               cred.user.data(), secretLength, cred.secret.data(), cred.uid,
                               cred.gid);
   // Wiped whether or not the packing worked, so after a -1 the secret has to be entered again.
   cred.wipeSecret();
   if (packed != static_cast<int>(total)) {
      LogError("Pack message buffer failed, format error.\n");
      explicit_bzero(frame.data(), frame.size());
      return -1;
   }
   std::lock_guard<std::mutex> hold(gLinkLock);
   // The check and the push share one hold of the lock, so the link cannot end between them and
   // leave a frame behind greeterFreeLink's clean-up.
   if (!gServed || gWake < 0) {
      explicit_bzero(frame.data(), frame.size());
      return -1;
   }
   gOutgoing.push_back(std::move(frame));
   const uint64_t one = 1;
   if (write(gWake, &one, sizeof one) != sizeof one) {
      LogError("Send message to queue failed.\n");
      return -1;
   }
   return 0;
}
