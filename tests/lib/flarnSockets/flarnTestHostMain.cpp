// flarnTestHost [--plain] [--no-nc]: the stand-in host program as a process. Prints one JSON line
// (port, ticket, thumbprints, certificate file), then one JSON line per host callback, and stops
// when its standard input ends.

#include "flarnTestHost.h"

#include "vlkPoll.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
   bool tls = true;
   FlarnSocketStartParams params = flarntest::DefaultParams();
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--plain") == 0) {
         tls = false;
      } else if (strcmp(argv[i], "--no-nc") == 0) {
         params.ncEnabled = 0;
      } else {
         fprintf(stderr, "usage: %s [--plain] [--no-nc]\n", argv[0]);
         return 2;
      }
   }
   Poll_InitDefault();
   flarntest::TestHost host;
   if (!host.Start(tls, params)) {
      fprintf(stderr, "the Flarn listener did not start\n");
      return 1;
   }
   printf("%s\n", host.Json().c_str());
   fflush(stdout);
   std::atomic<bool> done{false};
   std::thread input([&] {
      char buf[256];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      done = true;
   });
   static const char *const kKinds[] = {"accept", "closed", "started", "invalidated"};
   size_t printed = 0;
   while (!done) {
      flarntest::TestHost::Pump(50000);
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
   host.Stop();
   Poll_Exit();
   return 0;
}
