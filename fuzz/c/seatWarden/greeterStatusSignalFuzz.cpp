// The login-screen monitor's handling of bus messages (GreeterStatusMonitor's filter) with a
// real dbus-daemon of its own (a bus that admits every user, on an abstract name) for the
// sender look-ups, in a private mount namespace whose /etc, /var and /run are overlays (needs
// root, else nothing runs). Each input makes one message: its type, interface and member (the
// greeter signals' or others), its sender (this process's root connection, a connection of
// user nobody, a name nobody holds, or a connection of a process in the launcher group of a
// running desktop, whose launcher is the tests' stub) and its arguments (display texts that name
// the console desktops set up here or not, X authority paths, a flag, or arguments of other
// types).
// Checked: every message is handled; only a "GreeterFailed" of the greeter interface whose
// sender the bus says is root changes anything, and then the desktop of that display is
// stopped (at once stopping, stopped when the stop's own thread ends, waited for up to three
// seconds), or, already stopped, leaves the table; a "GreeterStarted" changes only the desktop
// of its display when a process of that desktop's launcher group sent it naming the launcher's
// own X authority file (which it then takes, with the XDMCP type when the flag says so), and
// no message from another user or an unknown sender changes anything.

#include "DesktopInstance.h"
#include "DesktopInstanceMgr.h"
#include "GreeterStatusMonitor.h"
#include "fuzzInput.h"
#include "greeterSignal.h"
#include "launcherStub.h"
#include "quietDesktopManager.h"

#include "privateSystemDirs.h"
#include "scratchDir.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Desktop::DesktopInstance;
using Desktop::DesktopInstanceMgr;

// Reads one line a child writes to the pipe.
std::string LineFrom(int fd)
{
   std::string line;
   char c;
   while (read(fd, &c, 1) == 1 && c != '\n') {
      line += c;
   }
   return line;
}

DBusConnection *Connect(const std::string &address)
{
   DBusError error;
   dbus_error_init(&error);
   DBusConnection *c = dbus_connection_open_private(address.c_str(), &error);
   if (c == nullptr || !dbus_bus_register(c, &error)) {
      dbus_error_free(&error);
      return nullptr;
   }
   dbus_connection_set_exit_on_disconnect(c, FALSE);
   return c;
}

// The bus, this process's connection and the unique name of a connection of user nobody.
struct Bus {
   ScratchDir dir;
   std::string address;
   DBusConnection *root = nullptr;
   std::string rootName;
   std::string nobodyName;

   bool Start()
   {
      std::string why;
      if (geteuid() != 0 || !launcherStub::install(&why)) {
         return false;
      }
      std::atexit([] { launcherStub::killAll(); });
      const std::string config = dir / "bus.conf";
      std::ofstream(config)
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:abstract=vlkfuzz-bus-"
          << getpid()
          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
      int out[2];
      if (pipe(out) != 0) {
         return false;
      }
      if (fork() == 0) {
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         const int null = open("/dev/null", O_RDWR);
         dup2(null, 0);
         dup2(out[1], 1);
         dup2(null, 2);
         execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
               ("--config-file=" + config).c_str(), "--print-address=1",
               static_cast<char *>(nullptr));
         _exit(127);
      }
      close(out[1]);
      address = LineFrom(out[0]);
      close(out[0]);
      root = Connect(address);
      if (root == nullptr) {
         return false;
      }
      rootName = dbus_bus_get_unique_name(root);
      int name[2];
      int alive[2]; // the write end stays with the harness: its end ends the child
      if (pipe(name) != 0 || pipe2(alive, O_CLOEXEC) != 0) {
         return false;
      }
      if (fork() == 0) {
         close(alive[1]);
         if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(1);
         }
         DBusConnection *c = Connect(address);
         const std::string unique = c != nullptr ? dbus_bus_get_unique_name(c) : "";
         if (write(name[1], (unique + "\n").data(), unique.size() + 1) < 0) {
            _exit(1);
         }
         char byte;
         while (read(alive[0], &byte, 1) < 0 && errno == EINTR) {
         }
         _exit(0);
      }
      close(alive[0]);
      close(name[1]);
      nobodyName = LineFrom(name[0]);
      close(name[0]);
      return !nobodyName.empty();
   }
};

constexpr int kDisplays[] = {10, 11, 12};
// The desktop whose launcher runs: the stub, with a bus connection in its group.
constexpr uint64_t kLaunched = 4;
constexpr const char *kLaunchedDisplay = "13";

// A call to the bus itself on the harness's connection; null without an answer.
DBusMessage *AskBus(DBusConnection *c, const char *method, const char *name)
{
   DBusMessage *call =
       dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
   if (name != nullptr) {
      dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
   }
   DBusMessage *reply = dbus_connection_send_with_reply_and_block(c, call, 5000, nullptr);
   dbus_message_unref(call);
   return reply;
}

// The unique name of a bus connection of a process in the group, empty when none is there.
std::string NameInGroup(DBusConnection *c, pid_t group)
{
   DBusMessage *names = AskBus(c, "ListNames", nullptr);
   if (names == nullptr) {
      return "";
   }
   char **list = nullptr;
   int count = 0;
   std::string found;
   if (dbus_message_get_args(names, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count,
                             DBUS_TYPE_INVALID)) {
      for (int i = 0; i < count && found.empty(); i++) {
         DBusMessage *pid =
             list[i][0] == ':' ? AskBus(c, "GetConnectionUnixProcessID", list[i]) : nullptr;
         dbus_uint32_t number = 0;
         if (pid != nullptr &&
             dbus_message_get_args(pid, nullptr, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID) &&
             getpgid(pid_t(number)) == group) {
            found = list[i];
         }
         if (pid != nullptr) {
            dbus_message_unref(pid);
         }
      }
      dbus_free_string_array(list);
   }
   dbus_message_unref(names);
   return found;
}

// The running desktop as each input begins, and the name of its launcher group's connection (a
// "gdbus monitor" the stub runs in its group).
std::string EnsureLaunched(const Bus &bus)
{
   static std::string name;
   DesktopInstanceMgr *m = DesktopInstanceMgr::instance();
   auto d = m->getDesktop(kLaunched);
   if (d && d->getStatus() == Desktop::DESKTOP_RUNNING && !launcherStub::ended(d->getPid()) &&
       !name.empty()) {
      return name;
   }
   if (d) {
      kill(-d->getPid(), SIGKILL);
      m->eraseDesktop(kLaunched);
   }
   d = std::make_shared<DesktopInstance>(kLaunched, Desktop::DESKTOP_TYPE_CONSOLE, kLaunchedDisplay,
                                         "user");
   FUZZ_CHECK(d->start(Desktop::kStartXServerScript, {}));
   const pid_t pid = d->getPid();
   FUZZ_CHECK(launcherStub::waitStarted(pid));
   FUZZ_CHECK(m->addDesktop(d));
   FUZZ_CHECK(launcherStub::waitFor([&] { return d->getGroupId() == pid; }));
   // Written whole before the stub can see it.
   const std::string run = std::string(launcherStub::kRecordDir) + "/" + std::to_string(pid);
   std::ofstream(run + ".tmp") << "exec /usr/bin/gdbus monitor --address '" << bus.address
                               << "' --dest org.freedesktop.DBus >/dev/null 2>&1\n";
   FUZZ_CHECK(rename((run + ".tmp").c_str(), (run + ".run").c_str()) == 0);
   name.clear();
   FUZZ_CHECK(launcherStub::waitFor([&] { return !(name = NameInGroup(bus.root, pid)).empty(); }));
   return name;
}

// The console desktops 1 to 3 on displays 10 to 12 as each input begins, each running or
// stopped as the input says.
void SetUpDesktops(uint8_t stopped)
{
   DesktopInstanceMgr *m = DesktopInstanceMgr::instance();
   for (uint64_t id = 1; id <= 3; id++) {
      auto d = m->getDesktop(id);
      if (!d) {
         d = std::make_shared<DesktopInstance>(id, Desktop::DESKTOP_TYPE_CONSOLE,
                                               std::to_string(kDisplays[id - 1]), "user");
         FUZZ_CHECK(m->addDesktop(d));
      }
      d->setStatus((stopped >> id & 1) != 0 ? Desktop::DESKTOP_STOPPED : Desktop::DESKTOP_RUNNING);
   }
}

struct Seen {
   bool present;
   int status;
   std::string xauthority;
   int type;
};

std::vector<Seen> Look()
{
   std::vector<Seen> seen;
   for (uint64_t id = 1; id <= kLaunched; id++) {
      auto d = DesktopInstanceMgr::instance()->getDesktop(id);
      seen.push_back(d ? Seen{true, d->getStatus(), d->getXauthority(), d->getType()}
                       : Seen{false, 0, "", 0});
   }
   return seen;
}

// The table once no stop runs any more: a running desktop is stopped on a thread of its own.
std::vector<Seen> Settled()
{
   for (int round = 0; round < 3000; round++) {
      std::vector<Seen> seen = Look();
      if (std::none_of(seen.begin(), seen.end(), [](const Seen &s) {
             return s.present && s.status == Desktop::DESKTOP_STOPPING;
          })) {
         return seen;
      }
      usleep(1000);
   }
   FUZZ_CHECK(!"a desktop's stop ended");
   return {};
}

std::string DisplayText(FuzzInput &in)
{
   const uint8_t pick = in.Byte();
   return pick < 0xb0   ? std::to_string(kDisplays[pick % 3] + pick / 64 % 2 * 30)
          : pick < 0xc0 ? kLaunchedDisplay
                        : in.Text(in.Byte() % 12);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Bus *bus = [] {
      auto *b = new Bus();
      if (!b->Start()) {
         return static_cast<Bus *>(nullptr);
      }
      QuietDesktopManager();
      return b;
   }();
   if (bus == nullptr) {
      return 0;
   }
   const std::string launcherName = EnsureLaunched(*bus);
   FuzzInput in(data, size);
   SetUpDesktops(in.Byte());
   const uint8_t how = in.Byte();
   const char *interface = how % 8 == 0 ? "org.velkor.vlkdm.Other" : kGreeterSignalInterface;
   const char *member = how / 8 % 4 == 0   ? kGreeterStartedSignal
                        : how / 8 % 4 == 1 ? kGreeterFailedSignal
                        : how / 8 % 4 == 2 ? "GreeterStopped"
                                           : kGreeterFailedSignal;
   const bool signal = how < 0xe0;
   DBusMessage *message =
       signal ? dbus_message_new_signal("/org/velkor/vlkdm/Greeter", interface, member)
              : dbus_message_new_method_call("org.velkor.vlkdm", "/org/velkor/vlkdm/Greeter",
                                             interface, member);
   const uint8_t who = in.Byte();
   const std::string sender = who >= 0xf0    ? launcherName
                              : who % 3 == 0 ? bus->rootName
                              : who % 3 == 1 ? bus->nobodyName
                                             : ":1." + std::to_string(9000 + who);
   dbus_message_set_sender(message, sender.c_str());

   // The arguments: a display, an X authority path and a flag, or other kinds.
   const std::string display = DisplayText(in);
   const std::string xauth = in.Byte() % 2 == 0 ? "/var/velkor/orbagent/xauth/.xauth:" + display
                                                : in.Text(in.Byte() % 40);
   const dbus_bool_t xdmcp = in.Byte() % 2;
   const uint8_t shape = in.Byte();
   bool firstIsString = true;
   bool threeArguments = false;
   if (dbus_validate_utf8(display.c_str(), nullptr) && display.find('\0') == std::string::npos &&
       dbus_validate_utf8(xauth.c_str(), nullptr) && xauth.find('\0') == std::string::npos) {
      const char *d = display.c_str();
      const char *x = xauth.c_str();
      if (shape % 4 == 0) {
         const int32_t number = int32_t(kDisplays[0]);
         dbus_message_append_args(message, DBUS_TYPE_INT32, &number, DBUS_TYPE_INVALID);
         firstIsString = false;
      } else if (shape % 4 == 1) {
         dbus_message_append_args(message, DBUS_TYPE_STRING, &d, DBUS_TYPE_INVALID);
      } else {
         dbus_message_append_args(message, DBUS_TYPE_STRING, &d, DBUS_TYPE_STRING, &x,
                                  DBUS_TYPE_BOOLEAN, &xdmcp, DBUS_TYPE_INVALID);
         threeArguments = true;
      }
   } else {
      firstIsString = false; // no arguments
   }

   const std::vector<Seen> before = Look();
   FUZZ_CHECK(GreeterStatusMonitor::SignalReceivedCallback(
                  bus->root, message, const_cast<char *>(kGreeterSignalInterface)) ==
              DBUS_HANDLER_RESULT_HANDLED);
   dbus_message_unref(message);
   std::vector<Seen> expected = before;
   const bool ours = signal && strcmp(interface, kGreeterSignalInterface) == 0;
   const bool fromRoot = sender == bus->rootName || sender == launcherName;
   const bool failed =
       ours && strcmp(member, kGreeterFailedSignal) == 0 && fromRoot && firstIsString;
   const std::string ownXauth = std::string(Desktop::kXauthorityPrefix) + ":" + kLaunchedDisplay;
   const bool started = ours && strcmp(member, kGreeterStartedSignal) == 0 &&
                        sender == launcherName && threeArguments && display == kLaunchedDisplay &&
                        xauth == ownXauth;
   for (size_t i = 0; i < kLaunched; i++) {
      const std::string name = i < 3 ? std::to_string(kDisplays[i]) : kLaunchedDisplay;
      if (!before[i].present || display != name) {
         continue;
      }
      if (failed && before[i].status == Desktop::DESKTOP_STOPPED) {
         expected[i] = Seen{false, 0, "", 0};
      } else if (failed) {
         expected[i].status = Desktop::DESKTOP_STOPPED;
      } else if (started && i == kLaunched - 1) {
         expected[i].xauthority = xauth;
         if (xdmcp) {
            expected[i].type = Desktop::DESKTOP_TYPE_XDMCP;
         }
      }
   }
   const std::vector<Seen> now = Look();
   for (size_t i = 0; i < kLaunched; i++) {
      FUZZ_CHECK(now[i].present == expected[i].present);
      FUZZ_CHECK(now[i].status == expected[i].status ||
                 (expected[i].status == Desktop::DESKTOP_STOPPED &&
                  now[i].status == Desktop::DESKTOP_STOPPING));
   }
   const std::vector<Seen> after = Settled();
   for (size_t i = 0; i < kLaunched; i++) {
      FUZZ_CHECK(after[i].present == expected[i].present);
      if (after[i].present) {
         FUZZ_CHECK(after[i].status == expected[i].status &&
                    after[i].xauthority == expected[i].xauthority &&
                    after[i].type == expected[i].type);
      }
   }
   return 0;
}
