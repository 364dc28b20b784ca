// demoAgent: the stand-in of the agent's programs outside the deliverables, as far as they are
// built: the local IPC server on the real files, the desktop manager started as its client, a
// display server per ready desktop and the front proxy's parent.
//
//   demoAgent [--seat-warden PATH] [--sessions N] [--sso-account FILE | --greeter]
//             [--display-host PATH] [--front-proxy PATH] [--record DIR [--recorder PATH]]
//             [--continuity] [--log FILE]
//
// Prints "ipc-port: N" once it listens, then one line per client that comes or goes and per
// message of seatWarden ("seatWarden: ROOT NAME", the document's root element and its name
// attribute; "desktop ID ready on :N" after a DesktopReady, "desktop ID destroyed" after a
// DesktopDestroyed). A support request ("<admin><id>ID</id>...") gets "<id>ID</id>" and a result
// element back.
//
// --seat-warden: starts that program once it listens, for one desktop (VDI mode) or, with
// --sessions N (2 to 16), for up to N desktops and no spare ones ("-m 0:N"). --sso-account: a
// root-only file of "NAME PASSWORD" lines; once seatWarden connects it gets the single sign-on
// request of desktop N for the Nth line. --greeter: once seatWarden connects it asks for desktop 1
// without credentials, which comes up with the login greeter, and asks again each time that
// desktop ends while this program runs on (a logout brings a fresh greeter). Each ready desktop
// gets its display server, the demoLibraryHost beside this program (demoHost on the shared
// libvlkFlarnRec; or --display-host) on the desktop's display, whose lines are printed as
// "desktop ID: ..." (among them its "url: wss://..." and its thumbprint). --front-proxy: starts
// that flarnProxy as its parent, runs the display servers without TLS behind it ("ws://..."), and
// routes each display server's next ticket to it ("desktop ID: through the front proxy at
// wss://127.0.0.1:22443/..."). --record: hosts the session recorder (the library at --recorder, by
// default the installed one), linked to this program's IPC server as its client "SessionRecorder";
// each display server also takes one recording connection, whose ticket answers the recorder's
// PrepareRecordingSession, and each desktop is recorded from the moment its display server is up:
// every finished stream goes to DIR, 0600
// ("recorded PATH (N bytes)"). The recorder reaches the display servers as a multi-session
// agent's, plain behind --front-proxy ("SINGLETON_MODE=false" in the agent's settings): over TLS it
// would trust the machine's certificate, which demoHost does not serve with. --continuity: the
// display servers offer network continuity (a viewer whose network fails comes back into its
// session with its cookie).
//
// seatWarden's standard output goes to /var/log/velkor/seatWarden.out, as a service manager keeps
// it. Stops at SIGINT or SIGTERM, or when seatWarden ends, in order: the recordings (their last
// streams written), the display servers, then every desktop seatWarden reported ready
// (DestroyDesktop, waiting for its DesktopDestroyed), the front proxy (StopProxyProcess) and
// seatWarden (SIGTERM).

#include "agentIpcServer.h"
#include "agentMessages.h"
#include "demoProgram.h"
#include "displayHosts.h"
#include "frontProxyParent.h"
#include "recorderHost.h"
#include "vncX264Ext.h"

#include "sslState.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char *kAgentFiles = "/var/velkor";
constexpr const char *kDesktopFiles = "/var/velkor/vlk_desktop";
constexpr const char *kDesktopMagic = "/var/velkor/vlk_desktop_magic";

constexpr int kDestroyWaitS = 30;
constexpr size_t kMaxAccounts = 16;
constexpr int kMaxGreeterRequests = 64;
// The front proxy's port when its command line names none.
constexpr int kProxyPort = 22443;
constexpr const char *kLogDir = "/var/log/velkor";
constexpr const char *kSeatWardenOutput = "/var/log/velkor/seatWarden.out";
constexpr const char *kRecorderLibrary =
    "/usr/lib/velkor/orbagent/VelkorFlarnServer/libvlkFlarnRec.so";
using demo::attribute;
using demo::describe;
using demo::element;
using demo::kXmlDeclaration;
using demo::validId;

std::mutex gPrintLock;

void printLine(const std::string &line)
{
   std::lock_guard<std::mutex> hold(gPrintLock);
   printf("%s\n", line.c_str());
   fflush(stdout);
}

// The text with the five XML special characters written as entities.
std::string xmlEscaped(const std::string &text)
{
   std::string out;
   for (char c : text) {
      switch (c) {
      case '&':
         out += "&amp;";
         break;
      case '<':
         out += "&lt;";
         break;
      case '>':
         out += "&gt;";
         break;
      case '"':
         out += "&quot;";
         break;
      case '\'':
         out += "&apos;";
         break;
      default:
         out += c;
      }
   }
   return out;
}

// The single sign-on request of desktop N for the Nth "NAME PASSWORD" line of path (at most
// kMaxAccounts); none, with *error set, when the file is not root's alone or a line is no such
// line.
std::vector<std::string> ssoRequests(const std::string &path, std::string *error)
{
   std::vector<std::string> requests;
   struct stat st;
   FILE *f = fopen(path.c_str(), "re");
   if (f == nullptr || fstat(fileno(f), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
      *error = "the account file " + path + " is missing or readable by others";
      if (f != nullptr) {
         fclose(f);
      }
      return requests;
   }
   char line[512];
   while (fgets(line, sizeof line, f) != nullptr) {
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
         text.pop_back();
      }
      const size_t space = text.find(' ');
      if (space == std::string::npos || space == 0 || space + 1 == text.size() ||
          requests.size() == kMaxAccounts) {
         *error = "the account file " + path + " holds a line that is no \"NAME PASSWORD\"" +
                  " or more than " + std::to_string(kMaxAccounts) + " lines";
         requests.clear();
         break;
      }
      const std::string id = std::to_string(requests.size() + 1);
      requests.push_back("<?xml version=\"1.0\" encoding=\"utf-8\"?><Request name=\"SSO\" id=\"" +
                         id + "\"><SSO><DesktopId>" + id + "</DesktopId><username>" +
                         xmlEscaped(text.substr(0, space)) + "</username><password>" +
                         xmlEscaped(text.substr(space + 1)) +
                         "</password><type>password</type></SSO><DESKTOP><dpisync>false"
                         "</dpisync><clientdpi>96</clientdpi></DESKTOP></Request>");
   }
   fclose(f);
   if (requests.empty() && error->empty()) {
      *error = "the account file " + path + " names no account";
   }
   return requests;
}

// The request of a desktop without credentials: its launcher shows the login greeter.
std::string greeterRequest(const std::string &id)
{
   return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Request name=\"SSO\" id=\"" + id +
          "\"><SSO><DesktopId>" + id +
          "</DesktopId><type></type></SSO><DESKTOP><dpisync>false"
          "</dpisync><clientdpi>96</clientdpi></DESKTOP></Request>";
}

// The desktops seatWarden reported ready and not yet destroyed.
class Desktops {
 public:
   void Add(const std::string &id)
   {
      std::lock_guard<std::mutex> hold(lock_);
      ids_.insert(id);
   }
   void Remove(const std::string &id)
   {
      std::lock_guard<std::mutex> hold(lock_);
      ids_.erase(id);
   }
   std::set<std::string> Ids()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return ids_;
   }

 private:
   std::mutex lock_;
   std::set<std::string> ids_;
};

Desktops gDesktops;

// Asks seatWarden to destroy every ready desktop and waits (kDestroyWaitS at most) until it
// reported each destroyed, so the desktops end before the desktop manager does.
void destroyDesktops(demo::IpcServer &server)
{
   int requestId = 100;
   for (const std::string &id : gDesktops.Ids()) {
      printLine("destroying desktop " + id);
      server.Send("SeatWarden", "<?xml version=\"1.0\" encoding=\"utf-8\"?><Request "
                                "name=\"DestroyDesktop\" id=\"" +
                                    std::to_string(requestId++) + "\"><DestroyDesktop><DesktopId>" +
                                    id + "</DesktopId></DestroyDesktop></Request>");
   }
   for (int i = 0; i < kDestroyWaitS * 10 && !gDesktops.Ids().empty(); i++) {
      usleep(100000);
   }
   if (!gDesktops.Ids().empty()) {
      printLine("desktops left running: " + std::to_string(gDesktops.Ids().size()));
   }
}

// A display server's lines: its first URL ("url: ..."), its Tolm port ("tolm-port: N") and each
// next client's URL. Each token is routed by the front proxy to the server's TCP port and its
// relay label to the Tolm port (the token before it revoked); the first token waits for the
// port, which the server prints after it.
void routeThroughProxy(demo::FrontProxyParent &proxy, const std::string &line)
{
   struct Route {
      int32_t tcpPort = 0;
      int32_t udpPort = -1; // not yet known
      std::string token;
      bool added = false;
   };
   static std::mutex lock;
   static std::map<std::string, Route> routes;
   const size_t colon = line.find(": ");
   if (line.rfind("desktop ", 0) != 0 || colon == std::string::npos) {
      return;
   }
   const std::string id = line.substr(8, colon - 8);
   char *end = nullptr;
   const long session = strtol(id.c_str(), &end, 10);
   if (id.empty() || *end != '\0') {
      return;
   }
   const std::string rest = line.substr(colon + 2);
   if (rest.rfind("recording-url: ", 0) == 0) {
      return; // the recorder's, on loopback
   }
   std::lock_guard<std::mutex> hold(lock);
   Route &route = routes[id];
   if (rest.rfind("tolm-port: ", 0) == 0) {
      const long port = strtol(rest.c_str() + 11, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
         return;
      }
      route.udpPort = static_cast<int32_t>(port);
   } else {
      const size_t url =
          rest.find("ws://") != std::string::npos ? rest.find("ws://") : rest.find("wss://");
      int32_t port = 0;
      std::string token;
      if (url == std::string::npos || !demo::ParseSessionUrl(rest.substr(url), &port, &token)) {
         return;
      }
      if (route.added) {
         proxy.RevokeConnectionEntry(static_cast<int32_t>(session), route.token, route.tcpPort,
                                     route.udpPort);
      }
      if (rest.rfind("url: ", 0) == 0) {
         route.udpPort = -1; // a display server that just started
      }
      route = {port, route.udpPort, token, false};
   }
   if (!route.added && !route.token.empty() && route.udpPort >= 0 &&
       proxy.AddConnectionEntry(static_cast<int32_t>(session), route.token, route.tcpPort,
                                route.udpPort)) {
      route.added = true;
      printLine("desktop " + id + ": through the front proxy at wss://127.0.0.1:" +
                std::to_string(kProxyPort) + "/d/desktop-" + id + "/?vauth=" + route.token);
   }
}

// The path of program in this program's own folder.
std::string besideSelf(const char *program)
{
   char self[4096];
   const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
   const size_t slash = path.rfind('/');
   return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + program;
}

// The desktop manager; with more than one session it runs outside VDI mode, with no spare
// desktops and at most that many desktops ("-m 0:N"). Its standard output goes where a service
// manager keeps it, kSeatWardenOutput (this program's own when that cannot be opened): the lines
// it writes there (its display range, a panic) are no news on a terminal, and the log has them.
pid_t startSeatWarden(const std::string &path, long sessions)
{
   const std::string limits = "0:" + std::to_string(sessions);
   const int output =
       open(kSeatWardenOutput, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
   const pid_t pid = fork();
   if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (output >= 0) {
         dup2(output, STDOUT_FILENO);
      }
      if (sessions > 1) {
         execl(path.c_str(), path.c_str(), "-m", limits.c_str(), static_cast<char *>(nullptr));
      } else {
         execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
      }
      _exit(127);
   }
   if (output >= 0) {
      close(output);
   }
   return pid;
}

constexpr const char kUsage[] =
    "usage: demoAgent [OPTION]...\n"
    "  --seat-warden PATH   start that desktop manager once the IPC server listens\n"
    "  --sessions N         up to N desktops (2 to 16) and no spare ones (default 1)\n"
    "  --sso-account FILE   sign desktop N on for the Nth \"NAME PASSWORD\" line of FILE\n"
    "                       (root-only)\n"
    "  --greeter            ask for desktop 1 without credentials: its login greeter\n"
    "  --display-host PATH  the display server host of each ready desktop\n"
    "  --front-proxy PATH   start that flarnProxy and route the display servers through it\n"
    "  --record DIR         record each desktop into DIR\n"
    "  --recorder PATH      with --record: the session recorder's library\n"
    "  --continuity         the display servers offer network continuity\n"
    "  --log FILE           log into FILE (default: errors on standard error)\n"
    "  --help               print this text and exit\n";

} // namespace

int main(int argc, char **argv)
{
   demo::ProgramOptions programOptions;
   std::string seatWarden;
   std::string accountFile;
   std::string displayHost;
   std::string frontProxy;
   std::string recordDir;
   std::string recorderLibrary = kRecorderLibrary;
   long sessions = 1;
   bool greeter = false;
   bool continuity = false;
   for (int i = 1; i < argc; i++) {
      std::string value;
      if (strcmp(argv[i], "--help") == 0) {
         return demo::Usage(kUsage, true);
      }
      if (strcmp(argv[i], "--greeter") == 0) {
         greeter = true;
         continue;
      }
      if (strcmp(argv[i], "--continuity") == 0) {
         continuity = true;
         continue;
      }
      if (demo::OptionValue(argc, argv, &i, "--sessions", &value)) {
         char *end = nullptr;
         sessions = strtol(value.c_str(), &end, 10);
         if (*end == '\0' && sessions >= 1 && sessions <= static_cast<long>(kMaxAccounts)) {
            continue;
         }
         sessions = 0;
      }
      if (sessions == 0 || (!demo::OptionValue(argc, argv, &i, "--seat-warden", &seatWarden) &&
                            !demo::OptionValue(argc, argv, &i, "--sso-account", &accountFile) &&
                            !demo::OptionValue(argc, argv, &i, "--display-host", &displayHost) &&
                            !demo::OptionValue(argc, argv, &i, "--front-proxy", &frontProxy) &&
                            !demo::OptionValue(argc, argv, &i, "--record", &recordDir) &&
                            !demo::OptionValue(argc, argv, &i, "--recorder", &recorderLibrary) &&
                            !demo::OptionValue(argc, argv, &i, "--log", &programOptions.logFile))) {
         return demo::Usage(kUsage, false);
      }
   }
   if (greeter && !accountFile.empty()) {
      fprintf(stderr, "demoAgent: --greeter and --sso-account exclude each other\n");
      return 2;
   }
   std::string error;
   const std::vector<std::string> sso =
       accountFile.empty() ? std::vector<std::string>() : ssoRequests(accountFile, &error);
   if (!accountFile.empty() && sso.empty()) {
      fprintf(stderr, "demoAgent: %s\n", error.c_str());
      return 1;
   }
   if (!demo::SetUpProgram("demoAgent", programOptions, &error)) {
      fprintf(stderr, "demoAgent: %s\n", error.c_str());
      return 1;
   }
   SSL_Init();
   int status = 0;
   {
      demo::IpcServer server;
      server.notice = printLine;
      demo::DisplayHosts hosts(displayHost.empty() ? besideSelf("demoLibraryHost") : displayHost,
                               !frontProxy.empty());
      demo::FrontProxyParent proxy(frontProxy);
      demo::RecorderHost recorder;
      recorder.notice = printLine;
      demo::RecordingTickets recordingTickets;
      hosts.recording = !recordDir.empty();
      hosts.continuity = continuity;
      // The H.264 encoder's library lies beside the recorder's.
      hosts.h264Library =
          recorderLibrary.substr(0, recorderLibrary.rfind('/') + 1) + VNC_X264_EXT_FILE;
      hosts.notice = [&proxy, &frontProxy, &recorder, &recordingTickets](const std::string &line) {
         printLine(line);
         if (!frontProxy.empty()) {
            routeThroughProxy(proxy, line);
         }
         // "desktop ID: recording-url: URL": the desktop's recording starts.
         const size_t colon = line.find(": recording-url: ");
         int32_t port = 0;
         std::string token;
         if (line.rfind("desktop ", 0) == 0 && colon != std::string::npos &&
             demo::ParseSessionUrl(line.substr(colon + 17), &port, &token)) {
            const std::string id = line.substr(8, colon - 8);
            char *end = nullptr;
            const unsigned long long desktop = strtoull(id.c_str(), &end, 10);
            if (validId(id) && *end == '\0') {
               recordingTickets.Set(id, port, token);
               recorder.Record(desktop);
            }
         }
      };
      std::atomic<bool> stopping{false};
      // A greeter desktop that keeps ending at once is asked for kMaxGreeterRequests times only.
      std::atomic<int> greeterRequests{0};
      auto askForGreeter = [&server, &greeterRequests](const std::string &clientName) {
         if (++greeterRequests > kMaxGreeterRequests) {
            printLine("desktop 1 ended " + std::to_string(kMaxGreeterRequests) +
                      " times: no further greeter asked for");
            return;
         }
         printLine(server.Send(clientName, greeterRequest("1"))
                       ? "asked for desktop 1 with the login greeter"
                       : "the request of desktop 1 was not sent");
      };
      server.message = [&server, &hosts, &greeter, &stopping, &askForGreeter, &recordingTickets](
                           const demo::IpcClient &client, const std::string &payload) {
         if (client.name == "SupportCtl") {
            const std::string id = element(payload, "id");
            if (payload.rfind("<admin><id>", 0) == 0 && validId(id)) {
               server.Send(client.name,
                           "<id>" + id + "</id><result>received by demoAgent</result>");
            }
            printLine("supportCtl: request " + (validId(id) ? id : std::string("-")));
         } else if (client.name == "SeatWarden") {
            printLine("seatWarden: " + describe(payload));
            const std::string kind = describe(payload);
            const std::string id = element(payload, "DesktopId");
            if (kind == "Notify DesktopReady" && validId(id)) {
               gDesktops.Add(id);
               const std::string display = element(payload, "XDisplay");
               printLine("desktop " + id + " ready on " + display);
               if (!hosts.Start(id, display, element(payload, "XAuthority"),
                                std::string(kLogDir) + "/demoHost." + id + ".log")) {
                  printLine("desktop " + id + ": no display server could be started");
               }
            } else if (kind == "Notify DesktopDestroyed") {
               hosts.Stop(id);
               gDesktops.Remove(id);
               printLine("desktop " + id + " destroyed");
               if (greeter && id == "1" && !stopping) {
                  askForGreeter(client.name);
               }
            }
         } else if (client.name == "SessionRecorder") {
            printLine("sessionRecorder: " + describe(payload));
            const std::string answer = demo::recorderAnswer(payload, recordingTickets, gDesktops.Ids());
            if (!answer.empty()) {
               server.Send(client.name, answer);
            }
         } else {
            printLine(client.name + ": " + std::to_string(payload.size()) + " bytes");
         }
      };
      server.connected = [&server, &sso, &greeter, &askForGreeter](const demo::IpcClient &client) {
         if (client.name == "SeatWarden" && greeter) {
            askForGreeter(client.name);
         }
         for (size_t i = 0; client.name == "SeatWarden" && i < sso.size(); i++) {
            const std::string desktop = "desktop " + std::to_string(i + 1);
            printLine(server.Send(client.name, sso[i])
                          ? "sent the single sign-on request of " + desktop
                          : "the single sign-on request of " + desktop + " was not sent");
         }
      };
      pid_t child = -1;
      // The machine's key: the front proxy serves with it, the greeter proves itself with it.
      demo::IpcFiles files;
      files.privateKeyFile = demo::FrontProxyParent::kKeyFile;
      // The agent's folder of per-desktop files, which the desktop manager writes into, and the
      // log folder.
      if ((mkdir(kAgentFiles, 0755) != 0 && errno != EEXIST) ||
          (mkdir(kDesktopFiles, 0755) != 0 && errno != EEXIST) ||
          (mkdir(kLogDir, 0755) != 0 && errno != EEXIST)) {
         fprintf(stderr, "demoAgent: cannot make %s: %s\n", kDesktopFiles, strerror(errno));
         status = 1;
      } else if (!demo::FrontProxyParent::EnsureTlsFiles(&error) || !server.Start(files, &error)) {
         fprintf(stderr, "demoAgent: %s\n", error.c_str());
         status = 1;
      } else {
         printLine("ipc-port: " + std::to_string(server.Port()));
         if (!frontProxy.empty()) {
            printLine(proxy.Start(&error) ? "started " + frontProxy
                                          : "cannot start " + frontProxy + ": " + error);
         }
         if (!seatWarden.empty()) {
            child = startSeatWarden(seatWarden, sessions);
            printLine(child > 0 ? "started " + seatWarden : "cannot start " + seatWarden);
         }
         bool recorderStarted = recordDir.empty();
         while (!demo::StopRequested()) {
            int childStatus = 0;
            // The recorder links to this server once the desktop manager's magic file is there.
            struct stat magic;
            if (!recorderStarted && stat(kDesktopMagic, &magic) == 0 && magic.st_size > 0) {
               recorderStarted = true;
               printLine(recorder.Start(recorderLibrary, recordDir, &error)
                             ? "the session recorder is linked; recordings go to " + recordDir
                             : "no session recorder: " + error);
            }
            if (child > 0 && waitpid(child, &childStatus, WNOHANG) == child) {
               printLine("seatWarden ended with status " +
                         std::to_string(WIFEXITED(childStatus) ? WEXITSTATUS(childStatus)
                                                               : 128 + WTERMSIG(childStatus)));
               child = -1;
               break;
            }
            usleep(100000);
         }
      }
      stopping = true;
      recorder.Stop();
      hosts.StopAll();
      if (child > 0) {
         destroyDesktops(server);
      }
      if (proxy.Pid() > 0) {
         printLine("flarnProxy ended with status " + std::to_string(proxy.Stop()));
      }
      if (child > 0) {
         kill(child, SIGTERM);
         waitpid(child, nullptr, 0);
      }
      printLine("stopping");
      server.Stop();
   }
   SSL_Exit();
   demo::TearDownProgram();
   return status;
}
