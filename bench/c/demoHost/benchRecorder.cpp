// The recording side of a benchmark host, as the agent runs it: the session recorder of
// libvlkFlarnRec linked to a stand-in of the agent's local IPC server, recording the desktops the
// benchmark names on its standard input.
//
//   benchRecorder LIBRARY DIR
//
// Each input line "record ID PORT TICKET" hands the recorder the recording connection of desktop
// ID (a display server's loopback PORT and its recording TICKET) and starts recording it; the
// finished streams go to DIR. The line "count" prints "count ID RECORDS BYTES" for every desktop
// that sent media so far (its non-empty media data records, one per codec frame, and their bytes),
// then "count end". Prints "ready" once the recorder is linked, then the recorder's notices; stops
// at the end of its input or at SIGINT/SIGTERM (the recordings' last streams are written). The
// recorder and the IPC server use the system's fixed paths (/var/velkor, /etc/velkor,
// /usr/share/velkor): it runs only where /var is a private overlay (the benchmark's private system)
// and refuses elsewhere.

#include "agentIpcServer.h"
#include "agentMessages.h"
#include "demoProgram.h"
#include "recorderHost.h"

#include "sslState.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr long kOverlayMagic = 0x794c7630;
constexpr size_t kMagicBytes = 40;
constexpr int kInputPollMs = 200;

std::mutex gPrintLock;

void printLine(const std::string &line)
{
   std::lock_guard<std::mutex> hold(gPrintLock);
   printf("%s\n", line.c_str());
   fflush(stdout);
}

bool makeDirs(const std::string &path)
{
   for (size_t at = 1; at != std::string::npos;) {
      at = path.find('/', at + 1);
      const std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
         return false;
      }
   }
   return true;
}

// The files a recorder expects of the machine: the desktop manager's magic file and a
// multi-session agent's setting (its recording connections are plain WebSocket on loopback).
bool prepareMachine(std::string *error)
{
   if (!makeDirs("/var/velkor/orbagent") || !makeDirs("/etc/velkor") ||
       !makeDirs("/usr/share/velkor")) {
      *error = std::string("cannot make the agent's folders: ") + strerror(errno);
      return false;
   }
   std::ofstream("/etc/velkor/orbagent-config.txt") << "SINGLETON_MODE=false\n";
   std::ofstream magic("/var/velkor/vlk_desktop_magic");
   magic << std::string(kMagicBytes, 'm');
   if (!magic) {
      *error = "cannot write the desktop magic file";
      return false;
   }
   return true;
}

// A desktop id: 1 to 18 digits.
bool numericId(const std::string &id)
{
   return !id.empty() && id.size() <= 18 && id.find_first_not_of("0123456789") == std::string::npos;
}

// One input line; false at the end of input or a stop request.
bool readLine(std::string *line)
{
   line->clear();
   while (!demo::StopRequested()) {
      pollfd p = {0, POLLIN, 0};
      if (poll(&p, 1, kInputPollMs) <= 0) {
         continue;
      }
      char c;
      if (read(0, &c, 1) != 1) {
         return false;
      }
      if (c == '\n') {
         return true;
      }
      if (line->size() < 1024) {
         *line += c;
      }
   }
   return false;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: %s LIBRARY DIR\n", argv[0]);
      return 2;
   }
   struct statfs var;
   if (statfs("/var", &var) != 0 || var.f_type != kOverlayMagic) {
      fprintf(stderr, "benchRecorder: /var is not a private overlay: refusing to write there\n");
      return 2;
   }
   std::string error;
   demo::ProgramOptions options;
   if (!demo::SetUpProgram("benchRecorder", options, &error) || !prepareMachine(&error)) {
      fprintf(stderr, "benchRecorder: %s\n", error.c_str());
      return 1;
   }
   SSL_Init();
   int status = 0;
   {
      demo::IpcServer server;
      demo::RecorderHost recorder;
      demo::RecordingTickets tickets;
      std::mutex idsLock;
      std::set<std::string> ids;
      recorder.notice = printLine;
      server.notice = printLine;
      server.message = [&](const demo::IpcClient &client, const std::string &payload) {
         if (client.name != "SessionRecorder") {
            return;
         }
         std::set<std::string> known;
         {
            std::lock_guard<std::mutex> hold(idsLock);
            known = ids;
         }
         const std::string answer = demo::recorderAnswer(payload, tickets, known);
         if (!answer.empty()) {
            server.Send(client.name, answer);
         }
      };
      if (!server.Start(demo::IpcFiles(), &error) || !recorder.Start(argv[1], argv[2], &error)) {
         fprintf(stderr, "benchRecorder: %s\n", error.c_str());
         status = 1;
      } else {
         printLine("ready");
         std::string line;
         while (readLine(&line)) {
            if (line == "count") {
               for (const auto &[desktop, count] : recorder.Counts()) {
                  printLine("count " + std::to_string(desktop) + " " +
                            std::to_string(count.records) + " " + std::to_string(count.bytes));
               }
               printLine("count end");
               continue;
            }
            std::istringstream words(line);
            std::string verb, id, ticket;
            int32_t port = 0;
            if (!(words >> verb >> id >> port >> ticket) || verb != "record" || !numericId(id) ||
                port <= 0 || port > 65535 || !demo::validId(ticket)) {
               printLine("bad line: " + line.substr(0, 80));
               continue;
            }
            tickets.Set(id, port, ticket);
            {
               std::lock_guard<std::mutex> hold(idsLock);
               ids.insert(id);
            }
            recorder.Record(strtoull(id.c_str(), nullptr, 10));
         }
      }
      recorder.Stop();
      server.Stop();
   }
   SSL_Exit();
   demo::TearDownProgram();
   return status;
}
