// The launcher's side of the greeter link: over its end of a socket pair whose other end the
// greeter inherited (a channel no other process can reach), or by connecting from
// "@vlkgreeter-sender<display>" to the greeter's "@vlkgreeter-recver<display>", where the peer
// must be its own greeter child (SO_PEERCRED). It checks that the greeter's TLS key is the
// machine's public key and that its signature verifies, sends the agent's client magic, presets
// a user name, and then runs the loop that turns the greeter's credentials (and single sign-on
// credentials relayed from the pipe, SIGUSR2) into a login. All on the main thread.
#pragma once

#include "sockLink.h"

#include <string>
#include <sys/types.h>

class GreeterConnectionMgr {
 public:
   GreeterConnectionMgr();
   // Frees the container (closing the socket).
   ~GreeterConnectionMgr();
   GreeterConnectionMgr(const GreeterConnectionMgr &) = delete;
   GreeterConnectionMgr &operator=(const GreeterConnectionMgr &) = delete;

   void initGreeterLink(const std::string &display);
   void setTlsFiles(const std::string &cert, const std::string &key);
   // The machine's public key and the agent's client magic (by default their files under /usr
   // and /var; tests and benchmarks use their own).
   void setProofFiles(const std::string &publicKey, const std::string &magic);
   void setUnixEndpoints(int type, const std::string &localBase, const std::string &peerBase,
                         const std::string &suffix, int noTls);
   void setInetEndpoint(int type, const std::string &address, int port, int noTls);
   void setInet6Endpoint(int type, const std::string &address, int port, int noTls);
   // Only a peer process of this pid is accepted on a UNIX link; without one (-1, a greeter that
   // never ran) no UNIX peer is.
   void setExpectedPeerPid(pid_t pid) { expectedPeer_ = pid; }
   const std::string &peerName() const { return peerName_; }
   const std::string &loggedInUser() const { return loggedInUser_; }

   // The login of one set of credentials: ssoLogin, or a stand-in in tests and fuzz targets.
   // On success *loggedInUser is the user PAM logged in, which may differ from the typed name.
   using LoginFunction = bool (*)(int ssoType, const std::string &user, const std::string &secret,
                                  std::string *failureText, std::string *loggedInUser);
   void setLoginFunction(LoginFunction login) { login_ = login; }
   // Takes over a container whose TLS session is set up (tests over memory BIOs).
   void adoptContainer(SockContainer *container);
   // The link goes over this connected socket (the launcher's end of the socket pair), which
   // the object owns from now on; until the greeter is proven, each read and write waits at
   // most timeoutMs.
   void adoptSocket(int fd, int timeoutMs);

   bool connectGreeter();
   bool checkServerIdentity();
   bool sendClientIdentity();
   bool sendUsername(const std::string &name);
   void sendSsoStatus(bool verifying);
   // The whole client session: true with the logged-in user.
   bool waitForLogin(const std::string &userHint, std::string *user);
   bool runGreeterLoop();
   void stopGreeterLoop();
   // One credential body from the greeter (the frame's body and its length).
   void handleCredentialRequest(const uint8_t *body, int length);
   // The relayed single sign-on credentials, on the loop's thread.
   void onSsoSignal();
   // Frees the container, closing the socket (the greeter then ends itself).
   void release();

 private:
   bool sendText(int type, const std::string &text);
   // Tells the greeter that the login succeeded (it stores the chosen session then).
   void reportLoggedIn();
   bool peerIsExpected();

   std::string certFile_;
   std::string keyFile_;
   std::string publicKeyFile_;
   std::string magicFile_;
   std::string localName_;
   std::string peerName_;
   int port_ = 0;
   int family_ = 0;
   int socketType_ = 0;
   int kind_ = -1;
   int adoptedFd_ = -1;
   int handshakeTimeoutMs_ = 0;
   int noTls_ = 0;
   pid_t expectedPeer_ = -1;
   SockContainer *container_ = nullptr;
   std::string loggedInUser_;
   LoginFunction login_;
};
