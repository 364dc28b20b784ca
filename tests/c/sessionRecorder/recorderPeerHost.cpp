// recorderPeerHost [--plain] [--log FILE] [--replay PATH]: the display server over this
// process's X display (DISPLAY), or a replay at 10 frames a second over and over, behind a Flarn
// listener on 127.0.0.1, as a session's display server serves the recorder: recording connections,
// software H.264, and over TLS the machine's certificate and key (the files the TLS settings name,
// which the recorder trusts by their thumbprint). Prints "url: ..." for each ticket that waits for
// a client and one line per client that comes or goes; stops at SIGINT or SIGTERM.

#include "demoCertificate.h"
#include "demoProgram.h"
#include "demoServer.h"

#include "replayConfig.h"
#include "sslState.h"
#include "vncConnectionManager.h"
#include "vncEncodeRegionVideoInt.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
   demo::ServerOptions options;
   options.route = "recording";
   options.video = true;
   demo::ProgramOptions program;
   for (int i = 1; i < argc; i++) {
      std::string replay;
      if (strcmp(argv[i], "--plain") == 0) {
         options.tls = false;
      } else if (demo::OptionValue(argc, argv, &i, "--replay", &replay)) {
         options.replay.paths.push_back(replay);
         options.replay.framerate = 10;
         options.replay.flags = vncr::kReplayFixedFramerate | vncr::kReplayRepeat;
      } else if (!demo::OptionValue(argc, argv, &i, "--log", &program.logFile)) {
         fprintf(stderr, "usage: %s [--plain] [--log FILE] [--replay PATH]\n", argv[0]);
         return 2;
      }
   }
   std::string error;
   if (!demo::SetUpProgram("recorderPeerHost", program, &error)) {
      fprintf(stderr, "recorderPeerHost: %s\n", error.c_str());
      return 1;
   }
   SSL_Init();
   int status = 0;
   {
      demo::Certificate cert;
      ssl_ctx_st *ctx = SSL_NewServerContext();
      if (ctx == nullptr || !SSL_LoadCertificatesWithContext(ctx) || !cert.Adopt(ctx)) {
         fprintf(stderr, "recorderPeerHost: the machine's certificate did not load\n");
         return 1;
      }
      demo::Server server(options);
      std::string last;
      server.notice = [&server, &last](const std::string &line) {
         printf("%s\n", line.c_str());
         if (server.Url() != last) {
            last = server.Url();
            printf("url: %s\n", last.c_str());
         }
         fflush(stdout);
      };
      if (!server.Start(cert, &error)) {
         fprintf(stderr, "recorderPeerHost: %s\n", error.c_str());
         status = 1;
      } else {
         // The encoders find the H.264 library by this path (the manager is up now).
         VNCEncodeRegionH264SetLibraryFile(X264_EXT_FILE);
         last = server.Url();
         printf("url: %s\nthumbprint-sha256: %s\nrecording-url: %s\n", last.c_str(),
                cert.Thumbprint256().c_str(), server.AddTicket(VNC_CONNECTION_RECORDING).c_str());
         fflush(stdout);
         while (!server.DisplayFailed() && !demo::StopRequested()) {
            server.Pump(20000);
         }
      }
      server.Stop();
   }
   SSL_Exit();
   demo::TearDownProgram();
   return status;
}
