// flarnTestHost [--plain] [--no-nc] [--echo] [--bwe] [--udp]: the stand-in host program as a
// process. Prints one JSON line (port, ticket, thumbprints, certificate file), then one JSON line
// per host callback, and stops when its standard input ends. With --echo every channel a client
// opens whose name starts with "test" sends back what it receives; --bwe offers the
// bandwidth-estimating subprotocols; --udp adds the Tolm listener (TLS, on 127.0.0.1). Each line
// "ticket" on the standard input replaces the ticket with a new one, printed as {"ticket":"..."}.

#include "flarnTestHost.h"

#include "flarnSocketInt.h"
#include "klclib.h"
#include "sslInt.h"
#include "sslState.h"
#include "vlkPoll.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/* A loopback UDP port that was free a moment ago: the listener advertises the port it is given. */
uint32_t freeUdpPort()
{
   int fd = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   uint32_t port = 0;
   if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
   }
   if (fd >= 0) {
      close(fd);
   }
   return port;
}

/* The listener asks for every address; the stand-in keeps to loopback. */
AsyncSocket *loopbackTolmListen(const char *, uint32_t port, int32_t count,
                                const FlarnTolmListenOptions *options, AsyncSocketConnectCb fn,
                                void *cd, const AsyncSocketPollParams *poll, uint32_t *bound,
                                int *err)
{
   return kFlarnFecTolmOps.listen("127.0.0.1", port, count, options, fn, cd, poll, bound, err);
}

void echoRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t len, void *)
{
   void *copy = malloc(len > 0 ? len : 1);
   if (copy != nullptr) {
      memcpy(copy, data, len);
      if (KLCLIB_Send(channel, 0, 0, copy, len, nullptr, nullptr) != KLC_STATUS_SUCCESS) {
         free(copy);
      }
   }
   KLCLIB_RecvComplete(channel, data);
}

void echoSent(KlcChannelHandle, uint32_t, void *buf, uint32_t, void *, void *, uint32_t)
{
   free(buf);
}

void echoPeerOpen(const char *, KlcListenerHandle, KlcOpenChan *request, uint32_t, uint32_t,
                  const void *, uint32_t, void *)
{
   KlcChannelEvents ev{};
   ev.onSendComplete = echoSent;
   ev.onRecv = echoRecv;
   uint32_t id = 0;
   KLCLIB_AcceptChannel(request, 0, &ev, nullptr, 0, nullptr, &id);
}

void echoListenerClosed(KlcListenerHandle, void *) {}

/* An echo listener for every session of this process's Klc instance. */
KlcListenerHandle startEcho()
{
   KlcListenerEvents ev{};
   ev.onPeerOpen = echoPeerOpen;
   ev.onClose = echoListenerClosed;
   KlcListenerHandle listener = nullptr;
   if (KLCLIB_CreateListener(0, -1, "test*", &ev, nullptr, &listener) != KLC_STATUS_SUCCESS ||
       KLCLIB_ActivateListener(listener) != KLC_STATUS_SUCCESS) {
      return nullptr;
   }
   return listener;
}

} // namespace

int main(int argc, char **argv)
{
   bool tls = true;
   bool echo = false;
   bool udp = false;
   FlarnSocketStartParams params = flarntest::DefaultParams();
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--plain") == 0) {
         tls = false;
      } else if (strcmp(argv[i], "--no-nc") == 0) {
         params.ncEnabled = 0;
      } else if (strcmp(argv[i], "--echo") == 0) {
         echo = true;
      } else if (strcmp(argv[i], "--bwe") == 0) {
         params.bweEnabled = 1;
      } else if (strcmp(argv[i], "--udp") == 0) {
         udp = true;
         params.udpEnabled = 1;
         params.fecTls = 1;
         params.udpPort = freeUdpPort();
      } else {
         fprintf(stderr, "usage: %s [--plain] [--no-nc] [--echo] [--bwe] [--udp]\n", argv[0]);
         return 2;
      }
   }
   signal(SIGPIPE, SIG_IGN); // as host programs do: writes to a closed peer fail instead
   Poll_InitDefault();
   std::string sslRoot;
   if (udp) {
      // The TLS module with a scratch system root: the Tolm listener uses the host's context.
      char root[] = "/tmp/flarnHostSslXXXXXX";
      if (mkdtemp(root) == nullptr) {
         return 1;
      }
      sslRoot = root;
      SSLSetSystemRoot(sslRoot.c_str());
      SSL_Init();
      static const FlarnTolmOps ops = {kFlarnFecTolmOps.init, kFlarnFecTolmOps.exit,
                                       loopbackTolmListen};
      FlarnSocketSetTolmOps(&ops);
   }
   flarntest::TestHost host;
   const bool started = host.Start(tls, params);
   FlarnSocketSetTolmOps(nullptr);
   if (!started) {
      fprintf(stderr, "the Flarn listener did not start\n");
      return 1;
   }
   KlcListenerHandle listener = echo ? startEcho() : nullptr;
   if (echo && listener == nullptr) {
      fprintf(stderr, "the echo listener did not start\n");
      return 1;
   }
   printf("%s\n", host.Json().c_str());
   fflush(stdout);
   std::atomic<bool> done{false};
   std::atomic<int> ticketRequests{0};
   std::thread input([&] {
      char buf[256];
      ssize_t n = 0;
      while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) {
         for (ssize_t i = 0; i < n; i++) {
            ticketRequests += buf[i] == '\n' ? 1 : 0;
         }
      }
      done = true;
   });
   std::string ticket = host.VAuth();
   int ticketsIssued = 0;
   static const char *const kKinds[] = {"accept", "closed", "started", "invalidated"};
   size_t printed = 0;
   while (!done) {
      flarntest::TestHost::Pump(ticketRequests > ticketsIssued ? 0 : 20000);
      for (; ticketsIssued < ticketRequests; ticketsIssued++) {
         FlarnSocket_InvalidateAuth(ticket.c_str(), host.Context(), 1);
         char *vAuth = nullptr;
         if (FlarnSocket_HandleNewAuthRequest(false, host.Context(), nullptr, &vAuth)) {
            ticket = vAuth;
            free(vAuth);
         }
         printf("{\"ticket\":\"%s\"}\n", ticket.c_str());
         fflush(stdout);
      }
      const std::vector<flarntest::HostEvent> events = host.Events();
      for (; printed < events.size(); printed++) {
         const flarntest::HostEvent &e = events[printed];
         printf("{\"event\":\"%s\",\"vauth\":\"%s\",\"klcSessionId\":%u,\"abnormal\":%s,"
                "\"reason\":%d}\n",
                kKinds[e.kind], e.vAuth.c_str(), e.klcSessionId, e.abnormal ? "true" : "false",
                e.reason);
         fflush(stdout);
      }
   }
   input.join();
   if (listener != nullptr) {
      KLCLIB_CloseListener(listener);
   }
   host.Stop();
   if (udp) {
      SSL_Exit();
      SSLSetSystemRoot(nullptr);
      rmdir(sslRoot.c_str());
   }
   Poll_Exit();
   return 0;
}
