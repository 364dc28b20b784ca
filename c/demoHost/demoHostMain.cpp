// demoHost: serves this process's X display (DISPLAY) to one Flarn client at a time.
//
//   demoHost [--route NAME] [--once] [--seconds N] [--config-root DIR] [--log FILE]
//
// Prints "url: wss://..." (with the ticket), "thumbprint-sha256: ..." and then one line per
// client that comes or goes. Stops at SIGINT or SIGTERM, after the first client left (--once),
// after N seconds (--seconds), or when the X display goes away.

#include "demoCertificate.h"
#include "demoProgram.h"
#include "demoServer.h"

#include "sslState.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage(const char *self)
{
   fprintf(stderr,
           "usage: %s [--route NAME] [--once] [--seconds N] [--config-root DIR] [--log FILE]\n",
           self);
   return 2;
}

bool validRoute(const std::string &route)
{
   if (route.empty() || route.size() > 64) {
      return false;
   }
   for (char c : route) {
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) {
         return false;
      }
   }
   return true;
}

} // namespace

int main(int argc, char **argv)
{
   demo::ServerOptions serverOptions;
   demo::ProgramOptions programOptions;
   bool once = false;
   long seconds = 0;
   for (int i = 1; i < argc; i++) {
      std::string value;
      if (demo::OptionValue(argc, argv, &i, "--route", &serverOptions.route) ||
          demo::OptionValue(argc, argv, &i, "--config-root", &programOptions.configRoot) ||
          demo::OptionValue(argc, argv, &i, "--log", &programOptions.logFile)) {
      } else if (demo::OptionValue(argc, argv, &i, "--seconds", &value)) {
         char *end = nullptr;
         seconds = strtol(value.c_str(), &end, 10);
         if (*end != '\0' || seconds <= 0 || seconds > 86400 * 365) {
            return usage(argv[0]);
         }
      } else if (strcmp(argv[i], "--once") == 0) {
         once = true;
      } else {
         return usage(argv[0]);
      }
   }
   if (!validRoute(serverOptions.route)) {
      fprintf(stderr, "demoHost: a route is 1 to 64 letters, digits, '-' or '_'\n");
      return 2;
   }
   const char *display = getenv("DISPLAY");
   if (display == nullptr || display[0] == '\0') {
      fprintf(stderr, "demoHost: DISPLAY names no X display\n");
      return 1;
   }
   std::string error;
   if (!demo::SetUpProgram("demoHost", programOptions, &error)) {
      fprintf(stderr, "demoHost: %s\n", error.c_str());
      return 1;
   }
   SSL_Init();
   int status = 0;
   {
      demo::Certificate cert;
      demo::Server server(serverOptions);
      server.notice = [](const std::string &line) {
         printf("%s\n", line.c_str());
         fflush(stdout);
      };
      if (!cert.Make()) {
         fprintf(stderr, "demoHost: no certificate could be made\n");
         status = 1;
      } else if (!server.Start(cert, &error)) {
         fprintf(stderr, "demoHost: %s\n", error.c_str());
         status = 1;
      } else {
         printf("url: %s\nthumbprint-sha256: %s\n", server.Url().c_str(),
                cert.Thumbprint256().c_str());
         fflush(stdout);
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         while (!demo::StopRequested() && !(once && server.SessionsEnded() > 0) &&
                !(seconds > 0 && std::chrono::steady_clock::now() >= end)) {
            server.Pump(50000);
            if (server.DisplayFailed()) {
               fprintf(stderr, "demoHost: the X display went away\n");
               status = 1;
               break;
            }
         }
         printf("stopping\n");
         fflush(stdout);
      }
      server.Stop();
   }
   SSL_Exit();
   demo::TearDownProgram();
   return status;
}
