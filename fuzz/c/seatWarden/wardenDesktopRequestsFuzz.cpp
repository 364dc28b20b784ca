// What seatWarden does with the agent's requests for running desktops: two desktops whose
// launchers are the tests' launcher stub (in a private mount namespace where it sits at the
// launcher's path; needs root, else nothing runs) get program, log-level and single sign-on
// requests of the input through the desktop-instance manager, and requests for desktops that do
// not exist. The stub records every frame it reads. Checked: a request reaches its launcher
// exactly when the manager says so, unchanged and whole in one frame, also when it is no JSON;
// a request of more than 8192 bytes, an empty one, or one for a desktop that does not exist is
// refused and reaches nobody; a log-level request reaches every desktop; a single sign-on request
// is forwarded only when it is JSON whose DPI texts hold no control characters; a "PostLogin"
// program request makes the desktop's user the USER of its DesktopEnvs. The agent's start of
// "appScanner" runs a program (the stub) exactly when its path resolves to a regular file under
// "/usr/lib/velkor/orbagent/" that root owns and that no group or other may write, in folders of
// the same kind (links to outside it, files and folders of user nobody or open to all, a folder
// whose name only begins like it, texts of the input), with the request's parameters as its
// arguments; while it runs a further start is taken as done. A destroy request of the input's
// last one stops a running desktop (its launcher ends, the desktop stays, stopped) and a second
// removes it; one for a desktop that does not exist is refused.

#include "DesktopInstance.h"
#include "DesktopInstanceMgr.h"
#include "fuzzInput.h"
#include "launcherStub.h"
#include "quietDesktopManager.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Desktop::DesktopInstance;
using Desktop::DesktopInstanceMgr;
namespace pt = boost::property_tree;

constexpr uint64_t kIds[] = {1, 2};
constexpr uint64_t kMissing = 9;
constexpr const char kAgentFolder[] = "/usr/lib/velkor/orbagent/";

// Paths an appScanner start may name, made in the private namespace by Scanners().
const char *const kScannerPaths[] = {
    "/usr/lib/velkor/orbagent/appScanner",
    "/usr/lib/velkor/orbagent/inLink",
    "/usr/lib/velkor/orbagent/outLink",
    "/usr/lib/velkor/orbagent/nobodyScanner",
    "/usr/lib/velkor/orbagent/openScanner",
    "/usr/lib/velkor/orbagent/open/appScanner",
    "/usr/lib/velkor/orbagent/nobodyDir/appScanner",
    "/usr/lib/velkor/orbagent-other/appScanner",
    "/usr/lib/velkor/orbagent/../orbagent-other/appScanner",
    "/usr/lib/velkor/orbagent/./SeatWarden/../appScanner",
    "/usr/lib/velkor/orbagent/",
    "/bin/true",
    "usr/lib/velkor/orbagent/appScanner",
};

// One running desktop: its launcher stub and the frame bytes it must have recorded.
struct Launcher {
   pid_t pid = -1;
   std::string expected;
};

std::map<uint64_t, Launcher> gLaunchers;

std::string Frames(pid_t pid)
{
   return launcherStub::record(pid, "frames");
}

// Removes the records of every stub that has ended: a new process may get an old one's pid, and
// it must not be taken for started (or its arguments read) before it has written its own.
void PurgeEnded()
{
   std::error_code error;
   std::vector<std::filesystem::path> gone;
   for (const auto &entry : std::filesystem::directory_iterator(launcherStub::kRecordDir, error)) {
      const std::string name = entry.path().filename();
      const pid_t pid = pid_t(atoi(name.c_str()));
      if (pid > 0 && launcherStub::ended(pid)) {
         gone.push_back(entry.path());
      }
   }
   for (const auto &path : gone) {
      std::filesystem::remove(path, error);
   }
}

// A desktop that runs, with a stub that has started.
void EnsureRunning(uint64_t id)
{
   DesktopInstanceMgr *m = DesktopInstanceMgr::instance();
   auto d = m->getDesktop(id);
   if (d && d->getStatus() == Desktop::DESKTOP_RUNNING && !launcherStub::ended(d->getPid())) {
      return;
   }
   if (d) {
      kill(-d->getPid(), SIGKILL);
      m->eraseDesktop(id);
   }
   d = std::make_shared<DesktopInstance>(id, Desktop::DESKTOP_TYPE_MANAGED, "", "");
   FUZZ_CHECK(d->start(Desktop::kStartXServerScript, {}));
   FUZZ_CHECK(launcherStub::waitStarted(d->getPid()));
   FUZZ_CHECK(m->addDesktop(d));
   gLaunchers[id] = Launcher{d->getPid(), Frames(d->getPid())};
}

std::string Frame(const std::string &json)
{
   const int32_t length = int32_t(json.size());
   return std::string(reinterpret_cast<const char *>(&length), sizeof length) + json;
}

bool Sendable(const std::string &json)
{
   return !json.empty() && json.size() <= 8192;
}

std::optional<pt::ptree> Json(const std::string &text)
{
   try {
      std::istringstream in(text);
      pt::ptree tree;
      pt::read_json(in, tree);
      return tree;
   } catch (const std::exception &) {
      return std::nullopt;
   }
}

bool NoControl(const std::string &text)
{
   for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
         return false;
      }
   }
   return true;
}

std::string Request(FuzzInput &in)
{
   switch (in.Byte() % 4) {
   case 0:
      return in.Text(size_t(in.Byte()) * 40);
   case 1: {
      // A PostLogin program request with a user of the input.
      std::string user;
      for (char c : in.Text(in.Byte() % 12)) {
         user += isalnum(static_cast<unsigned char>(c)) ? c : 'u';
      }
      return "{\"Request\":{\"StartProcess\":{\"DesktopId\":\"1\",\"ProcessName\":\"PostLogin\","
             "\"ProcessPath\":\"\\/bin\\/"
             "true\",\"ConnectionId\":\"1\",\"DesktopEnvs\":{\"USER\":\"" +
             user + "\",\"LANG\":\"C\"}}}}";
   }
   case 2: {
      // A single sign-on request with DPI texts of the input.
      std::string dpi = in.Text(in.Byte() % 6);
      for (char &c : dpi) {
         c = c == '"' || c == '\\' ? 'x' : c;
      }
      return "{\"Request\":{\"SSO\":{\"DesktopId\":\"1\",\"username\":\"u\",\"password\":\"p\","
             "\"type\":\"password\"},\"DESKTOP\":{\"dpisync\":\"" +
             dpi + "\",\"clientdpi\":\"96\"}}}";
   }
   default:
      return std::string(8190 + in.Byte() % 4, 'x'); // around the frame limit
   }
}

// The harness's own reading of the rule: the canonical path, when it is a program of the agent's
// folder that nobody but root can have changed, else empty.
std::string Trusted(const std::string &path)
{
   char resolved[PATH_MAX];
   if (path.empty() || path[0] != '/' || realpath(path.c_str(), resolved) == nullptr) {
      return "";
   }
   const std::string canonical = resolved;
   if (canonical.compare(0, sizeof kAgentFolder - 1, kAgentFolder) != 0) {
      return "";
   }
   // The file, then each folder up to "/".
   for (std::string at = canonical;;) {
      struct stat st;
      const bool file = at == canonical;
      if (lstat(at.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
          !(file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) {
         return "";
      }
      if (at == "/") {
         break;
      }
      const size_t slash = at.rfind('/');
      at = slash == 0 ? "/" : at.substr(0, slash);
   }
   return canonical;
}

// Copies the stub to path with the owner and mode given.
void Place(const std::string &path, uid_t owner, mode_t mode)
{
   std::error_code error;
   std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
   std::filesystem::copy_file(SEAT_KEEPER_STUB, path,
                              std::filesystem::copy_options::overwrite_existing, error);
   FUZZ_CHECK(!error && chown(path.c_str(), owner, owner) == 0 && chmod(path.c_str(), mode) == 0);
}

// The programs, links and folders of kScannerPaths, some that root alone may change and some not.
void Scanners()
{
   const std::string f = kAgentFolder;
   Place(f + "appScanner", 0, 0755);
   Place(f + "nobodyScanner", 65534, 0755);
   Place(f + "openScanner", 0, 0777);
   Place(f + "open/appScanner", 0, 0755);
   Place(f + "nobodyDir/appScanner", 0, 0755);
   Place("/usr/lib/velkor/orbagent-other/appScanner", 0, 0755);
   for (const char *folder :
        {"/usr/lib/velkor", "/usr/lib/velkor/orbagent", "/usr/lib/velkor/orbagent-other",
         "/usr/lib/velkor/orbagent/nobodyDir"}) {
      FUZZ_CHECK(chmod(folder, 0755) == 0);
   }
   FUZZ_CHECK(chmod((f + "open").c_str(), 0777) == 0 &&
              chown((f + "nobodyDir").c_str(), 65534, 65534) == 0 &&
              symlink("appScanner", (f + "inLink").c_str()) == 0 &&
              symlink("/bin/true", (f + "outLink").c_str()) == 0);
   // The rule's own reading takes the first program and refuses the others of their kinds.
   FUZZ_CHECK(!Trusted(f + "appScanner").empty() && !Trusted(f + "inLink").empty() &&
              Trusted(f + "outLink").empty() && Trusted(f + "nobodyScanner").empty() &&
              Trusted(f + "openScanner").empty() && Trusted(f + "open/appScanner").empty() &&
              Trusted(f + "nobodyDir/appScanner").empty());
}

// The start records of the stubs, by pid and the record's own file: pids are used again, and
// each record is written anew (renamed into place).
std::set<std::pair<pid_t, ino_t>> Started()
{
   std::set<std::pair<pid_t, ino_t>> records;
   std::error_code error;
   for (const auto &entry : std::filesystem::directory_iterator(launcherStub::kRecordDir, error)) {
      struct stat st;
      if (entry.path().extension() == ".argv" && stat(entry.path().c_str(), &st) == 0) {
         records.emplace(std::stoi(entry.path().stem().string()), st.st_ino);
      }
   }
   return records;
}

// One appScanner start of the input, checked against the rule; a program it runs is made to end
// and the manager seen to take it as ended.
void StartScanner(FuzzInput &in)
{
   DesktopInstanceMgr *m = DesktopInstanceMgr::instance();
   const uint8_t how = in.Byte();
   const std::string name = how % 8 == 0 ? in.Text(in.Byte() % 12) : "appScanner";
   const uint8_t pick = in.Byte();
   const size_t count = sizeof kScannerPaths / sizeof kScannerPaths[0];
   const std::string path = pick < 0xc0   ? kScannerPaths[pick % count]
                            : pick < 0xe0 ? kAgentFolder + in.Text(in.Byte() % 40)
                                          : in.Text(in.Byte() % 60);
   std::vector<std::string> params;
   for (int n = how / 8 % 4; n > 0; n--) {
      std::string param = in.Text(in.Byte() % 16);
      std::replace(param.begin(), param.end(), '\0', 'x'); // no argument holds a NUL
      params.push_back(param);
   }
   const std::set<std::pair<pid_t, ino_t>> before = Started();
   const bool runs = name == "appScanner" && !Trusted(path).empty();
   FUZZ_CHECK(m->startProgram(1, 1, name, path, params, false) == runs);
   pid_t scanner = -1;
   const bool recorded = launcherStub::waitFor(
       [&] {
          for (const auto &record : Started()) {
             if (before.count(record) == 0 && !launcherStub::argv(record.first).empty()) {
                scanner = record.first;
             }
          }
          return scanner > 0 || !runs;
       },
       std::chrono::seconds(10));
   FUZZ_CHECK(recorded && (scanner > 0) == runs);
   if (!runs) {
      return;
   }
   std::vector<std::string> expected = {"appScanner"};
   expected.insert(expected.end(), params.begin(), params.end());
   FUZZ_CHECK(launcherStub::argv(scanner) == expected);
   // While it runs, a start of any path is taken as done; once it has ended, that is refused.
   FUZZ_CHECK(m->startProgram(1, 1, "appScanner", "/nonexistent", {}, false));
   std::ofstream(std::string(launcherStub::kRecordDir) + "/" + std::to_string(scanner) + ".exit")
       << "0\n";
   FUZZ_CHECK(launcherStub::waitFor(
       [&] { return !m->startProgram(1, 1, "appScanner", "/nonexistent", {}, false); },
       std::chrono::seconds(10)));
   FUZZ_CHECK(launcherStub::waitFor([&] { return launcherStub::ended(scanner); }));
   PurgeEnded();
}

// The destroy request of the input's end: a running desktop is stopped and stays, a stopped one
// goes, a missing one is refused.
void Destroy(uint64_t id)
{
   DesktopInstanceMgr *m = DesktopInstanceMgr::instance();
   if (id == kMissing) {
      FUZZ_CHECK(!m->destroyDesktop(id));
      return;
   }
   const pid_t pid = gLaunchers[id].pid;
   FUZZ_CHECK(m->destroyDesktop(id));
   const int status = m->getDesktop(id)->getStatus();
   FUZZ_CHECK(status == Desktop::DESKTOP_STOPPING || status == Desktop::DESKTOP_STOPPED);
   FUZZ_CHECK(launcherStub::waitFor(
       [&] {
          return launcherStub::ended(pid) &&
                 m->getDesktop(id)->getStatus() == Desktop::DESKTOP_STOPPED;
       },
       std::chrono::seconds(10)));
   FUZZ_CHECK(m->destroyDesktop(id) && !m->getDesktop(id) && !m->destroyDesktop(id));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool installed = [] {
      std::string why;
      if (geteuid() != 0 || !launcherStub::install(&why)) {
         return false;
      }
      signal(SIGPIPE, SIG_IGN);
      Scanners();
      std::atexit([] { launcherStub::killAll(); });
      return true;
   }();
   if (!installed) {
      return 0;
   }
   DesktopInstanceMgr *m = QuietDesktopManager();
   PurgeEnded();
   for (uint64_t id : kIds) {
      EnsureRunning(id);
   }
   FuzzInput in(data, size);
   std::optional<uint64_t> destroy;
   // At most four requests of up to 8 KiB: the launchers' pipes hold them all.
   for (int n = 0; in.More() && n < 4; n++) {
      const uint8_t op = in.Byte();
      if (op >= 0xf8) {
         destroy = op % 4 == 3 ? kMissing : kIds[op % 2];
         break;
      }
      if (op >= 0xf0) {
         StartScanner(in);
         continue;
      }
      const std::string json = Request(in);
      const uint64_t id = op / 4 % 3 == 2 ? kMissing : kIds[op / 4 % 2];
      switch (op % 3) {
      case 0: {
         const bool sent = m->actionProgram(id, json);
         FUZZ_CHECK(sent == (id != kMissing && Sendable(json)));
         if (sent) {
            gLaunchers[id].expected += Frame(json);
            const auto tree = Json(json);
            if (tree &&
                tree->get<std::string>("Request.StartProcess.ProcessName", "") == "PostLogin") {
               if (auto user =
                       tree->get_optional<std::string>("Request.StartProcess.DesktopEnvs.USER")) {
                  FUZZ_CHECK(m->getDesktop(id)->getUserName() == *user);
               }
            }
         }
         break;
      }
      case 1: {
         const bool sent = m->actionLogLevel(json);
         FUZZ_CHECK(sent == Sendable(json));
         for (uint64_t each : kIds) {
            if (sent) {
               gLaunchers[each].expected += Frame(json);
            }
         }
         break;
      }
      default: {
         if (id == kMissing) {
            break; // a single sign-on request for a new desktop would launch one
         }
         const bool sent = m->handleSso(id, json);
         const auto tree = Json(json);
         const bool forwarded =
             tree && NoControl(tree->get<std::string>("Request.DESKTOP.dpisync", "")) &&
             NoControl(tree->get<std::string>("Request.DESKTOP.clientdpi", "")) && Sendable(json);
         FUZZ_CHECK(sent == forwarded);
         if (sent) {
            gLaunchers[id].expected += Frame(json);
         }
         break;
      }
      }
   }
   // Each launcher read exactly what was sent to it, in order.
   for (uint64_t id : kIds) {
      const Launcher &l = gLaunchers[id];
      const bool arrived = launcherStub::waitFor(
          [&] { return Frames(l.pid).size() >= l.expected.size(); }, std::chrono::seconds(10));
      FUZZ_CHECK(arrived && Frames(l.pid) == l.expected);
   }
   if (destroy) {
      Destroy(*destroy);
   }
   return 0;
}
