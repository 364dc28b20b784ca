// What seatWarden does with the agent's requests for running desktops: two desktops whose
// launchers are the tests' launcher stub (in a private mount namespace where it sits at the
// launcher's path; needs root, else nothing runs) get program, log-level and single sign-on
// requests of the input through the desktop-instance manager, and requests for desktops that do
// not exist. The stub records every frame it reads. Checked: a request reaches its launcher
// exactly when the manager says so, unchanged and whole in one frame, also when it is no JSON;
// a request of more than 8192 bytes, an empty one, or one for a desktop that does not exist is
// refused and reaches nobody; a log-level request reaches every desktop; a single sign-on request
// is forwarded only when it is JSON whose DPI texts hold no control characters; a "PostLogin"
// program request makes the desktop's user the USER of its DesktopEnvs.

#include "DesktopInstance.h"
#include "DesktopInstanceMgr.h"
#include "fuzzInput.h"
#include "launcherStub.h"
#include "quietDesktopManager.h"

#include <boost/property_tree/json_parser.hpp>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Desktop::DesktopInstance;
using Desktop::DesktopInstanceMgr;
namespace pt = boost::property_tree;

constexpr uint64_t kIds[] = {1, 2};
constexpr uint64_t kMissing = 9;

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool installed = [] {
      std::string why;
      if (geteuid() != 0 || !launcherStub::install(&why)) {
         return false;
      }
      signal(SIGPIPE, SIG_IGN);
      std::atexit([] { launcherStub::killAll(); });
      return true;
   }();
   if (!installed) {
      return 0;
   }
   DesktopInstanceMgr *m = QuietDesktopManager();
   for (uint64_t id : kIds) {
      EnsureRunning(id);
   }
   FuzzInput in(data, size);
   // At most four requests of up to 8 KiB: the launchers' pipes hold them all.
   for (int n = 0; in.More() && n < 4; n++) {
      const uint8_t op = in.Byte();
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
   return 0;
}
