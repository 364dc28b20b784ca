// The login-screen monitor's handling of bus messages (GreeterStatusMonitor's filter) with a
// real dbus-daemon of its own (a bus that admits every user, on an abstract name) for the
// sender look-ups, in a private mount namespace whose /etc, /var and /run are overlays (needs
// root, else nothing runs). Each input makes one message: its type, interface and member (the
// greeter signals' or others), its sender (this process's root connection, a connection of
// user nobody, or a name nobody holds) and its arguments (display texts that name the console
// desktops set up here or not, X authority paths, a flag, or arguments of other types).
// Checked: every message is handled; only a "GreeterFailed" of the greeter interface whose
// sender the bus says is root changes anything, and then the desktop of that display is
// stopped (at once stopping, stopped when the stop's own thread ends, waited for up to three
// seconds), or, already stopped, leaves the table; a "GreeterStarted" never does here (no
// launcher group sent it), nor does any message from another user or an unknown sender.

#include "DesktopInstance.h"
#include "DesktopInstanceMgr.h"
#include "GreeterStatusMonitor.h"
#include "fuzzInput.h"
#include "greeterSignal.h"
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
   DBusConnection *root = nullptr;
   std::string rootName;
   std::string nobodyName;

   bool Start()
   {
      std::string why;
      if (geteuid() != 0 || !EnterPrivateSystemDirs({"/etc", "/var", "/run"}, &why)) {
         return false;
      }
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
      const std::string address = LineFrom(out[0]);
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
   for (uint64_t id = 1; id <= 3; id++) {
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
   return pick < 0xc0 ? std::to_string(kDisplays[pick % 3] + pick / 64 % 2 * 30)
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
   const std::string sender = who % 3 == 0   ? bus->rootName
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
   const bool acts = signal && strcmp(interface, kGreeterSignalInterface) == 0 &&
                     strcmp(member, kGreeterFailedSignal) == 0 && sender == bus->rootName &&
                     firstIsString;
   for (size_t i = 0; acts && i < 3; i++) {
      if (before[i].present && display == std::to_string(kDisplays[i])) {
         if (before[i].status == Desktop::DESKTOP_STOPPED) {
            expected[i] = Seen{false, 0, "", 0};
         } else {
            expected[i].status = Desktop::DESKTOP_STOPPED;
         }
      }
   }
   const std::vector<Seen> now = Look();
   for (size_t i = 0; i < 3; i++) {
      FUZZ_CHECK(now[i].present == expected[i].present);
      FUZZ_CHECK(now[i].status == expected[i].status ||
                 (expected[i].status == Desktop::DESKTOP_STOPPED &&
                  now[i].status == Desktop::DESKTOP_STOPPING));
   }
   const std::vector<Seen> after = Settled();
   for (size_t i = 0; i < 3; i++) {
      FUZZ_CHECK(after[i].present == expected[i].present);
      if (after[i].present) {
         FUZZ_CHECK(after[i].status == expected[i].status &&
                    after[i].xauthority == expected[i].xauthority &&
                    after[i].type == expected[i].type);
      }
   }
   return 0;
}
