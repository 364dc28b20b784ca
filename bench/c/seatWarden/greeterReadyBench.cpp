// From a launcher's "GreeterStarted" on the system bus to seatWarden's "DesktopReady" (the
// login-screen monitor's filter, its question to the bus about the sender, the ready request
// that wakes the main poll loop from its one-second wait on another thread, the document),
// beside a bare signal round trip on the same bus (one sender, one receiving filter), and beside
// that round trip followed by the one question about the sender that the monitor must ask the
// bus before it believes a signal (BareAndAsk). All run
// in the private machine of wardenBenchSystem.h with dbus-daemon on the stock system policy and
// the launcher stub as the desktop's launcher; the sender sits in the launcher's process group.
// Compare the time per signal: Ready/Bare, goal 2 or less; Ready/BareAndAsk is what the
// service adds to the two bus round trips a checked signal needs.

#include "DesktopInstanceMgr.h"
#include "GreeterStatusMonitor.h"
#include "greeterSignal.h"
#include "mainLoopTask.h"
#include "wardenBenchSystem.h"

#include "log.h"
#include "logOutputs.h"
#include "vlkPoll.h"

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kProbeInterface = "org.velkor.bench.Probe";
constexpr const char *kXauth = "/var/velkor/orbagent/xauth/.xauth:100";
constexpr auto kWaitLimit = std::chrono::seconds(5);

// Counts of what arrived, with a condition to wait on.
struct Arrivals {
   std::mutex lock;
   std::condition_variable changed;
   uint64_t ready = 0;
   uint64_t probes = 0;
   uint64_t asked = 0;

   void add(uint64_t Arrivals::*which)
   {
      std::lock_guard<std::mutex> hold(lock);
      this->*which += 1;
      changed.notify_all();
   }
   bool waitBeyond(uint64_t Arrivals::*which, uint64_t count)
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, kWaitLimit, [&] { return this->*which > count; });
   }
   uint64_t get(uint64_t Arrivals::*which)
   {
      std::lock_guard<std::mutex> hold(lock);
      return this->*which;
   }
};

Arrivals gArrivals;
int gSenderCommands = -1;
std::atomic<bool> gAskOnProbe{false};

void OnLogLine(int32_t, const char *line)
{
   // The document's line of the "Send IPC message" log lines.
   if (strstr(line, "<Notify name=\"DesktopReady\">") != nullptr) {
      gArrivals.add(&Arrivals::ready);
   }
}

DBusHandlerResult OnProbe(DBusConnection *connection, DBusMessage *message, void *)
{
   if (!dbus_message_is_signal(message, kProbeInterface, "Ping")) {
      return DBUS_HANDLER_RESULT_HANDLED;
   }
   if (!gAskOnProbe.load()) {
      gArrivals.add(&Arrivals::probes);
      return DBUS_HANDLER_RESULT_HANDLED;
   }
   const char *sender = dbus_message_get_sender(message);
   DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                    DBUS_INTERFACE_DBUS,
                                                    "GetConnectionCredentials");
   dbus_message_append_args(call, DBUS_TYPE_STRING, &sender, DBUS_TYPE_INVALID);
   DBusError error;
   dbus_error_init(&error);
   DBusMessage *reply =
       dbus_connection_send_with_reply_and_block(connection, call, 5000, &error);
   dbus_message_unref(call);
   if (reply != nullptr) {
      dbus_message_unref(reply);
      gArrivals.add(&Arrivals::asked);
   } else {
      dbus_error_free(&error);
   }
   return DBUS_HANDLER_RESULT_HANDLED;
}

void SendSignal(DBusConnection *connection, const char *interface, const char *member,
                bool greeter)
{
   DBusMessage *signal = dbus_message_new_signal(kGreeterSignalPath, interface, member);
   if (greeter) {
      const char *display = "100";
      const char *xauth = kXauth;
      const dbus_bool_t xdmcp = FALSE;
      dbus_message_append_args(signal, DBUS_TYPE_STRING, &display, DBUS_TYPE_STRING, &xauth,
                               DBUS_TYPE_BOOLEAN, &xdmcp, DBUS_TYPE_INVALID);
   }
   dbus_connection_send(connection, signal, nullptr);
   dbus_connection_flush(connection);
   dbus_message_unref(signal);
}

// The sender, forked before any thread exists: told the launcher's group, it joins it, connects
// and then sends a "GreeterStarted" for 'g' and a probe for 'b' until its input ends.
void SenderMain(int commands)
{
   pid_t group = 0;
   if (read(commands, &group, sizeof group) != sizeof group || setpgid(0, group) != 0) {
      _exit(1);
   }
   DBusError error;
   dbus_error_init(&error);
   DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
   if (connection == nullptr) {
      _exit(1);
   }
   char command;
   while (read(commands, &command, 1) == 1) {
      if (command == 'g') {
         SendSignal(connection, kGreeterSignalInterface, kGreeterStartedSignal, true);
      } else {
         SendSignal(connection, kProbeInterface, "Ping", false);
      }
   }
   _exit(0);
}

bool Command(char command)
{
   return write(gSenderCommands, &command, 1) == 1;
}

void BM_Ready(benchmark::State &state)
{
   for (auto _ : state) {
      const uint64_t before = gArrivals.get(&Arrivals::ready);
      if (!Command('g') || !gArrivals.waitBeyond(&Arrivals::ready, before)) {
         state.SkipWithError("no DesktopReady");
         break;
      }
   }
}
BENCHMARK(BM_Ready)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Bare(benchmark::State &state)
{
   for (auto _ : state) {
      const uint64_t before = gArrivals.get(&Arrivals::probes);
      if (!Command('b') || !gArrivals.waitBeyond(&Arrivals::probes, before)) {
         state.SkipWithError("no probe");
         break;
      }
   }
}
BENCHMARK(BM_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareAndAsk(benchmark::State &state)
{
   gAskOnProbe.store(true);
   for (auto _ : state) {
      const uint64_t before = gArrivals.get(&Arrivals::asked);
      if (!Command('b') || !gArrivals.waitBeyond(&Arrivals::asked, before)) {
         state.SkipWithError("no answer about the probe's sender");
         break;
      }
   }
   gAskOnProbe.store(false);
}
BENCHMARK(BM_BareAndAsk)->Unit(benchmark::kMicrosecond)->UseRealTime();

bool StartBus()
{
   mkdir("/run/dbus", 0755);
   int out[2];
   if (pipe(out) != 0) {
      return false;
   }
   const std::string printAddress = "--print-address=" + std::to_string(out[1]);
   const char *argv[] = {"dbus-daemon", "--system", "--nofork", "--nopidfile",
                         printAddress.c_str(), nullptr};
   pid_t pid;
   if (posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, const_cast<char **>(argv),
                    environ) != 0) {
      return false;
   }
   close(out[1]);
   char line[256] = {};
   struct pollfd p = {out[0], POLLIN, 0};
   const bool ready = poll(&p, 1, 10000) > 0 && read(out[0], line, sizeof line - 1) > 0;
   close(out[0]);
   return ready && strncmp(line, "unix:", 5) == 0;
}

int Run(int argc, char **argv)
{
   std::error_code error;
   std::filesystem::create_directories("/usr/lib/velkor/orbagent/SeatWarden", error);
   std::filesystem::create_directories("/var/velkor/vlk_desktop", error);
   std::filesystem::copy_file(SEAT_KEEPER_STUB, Desktop::kSeatKeeperPath,
                              std::filesystem::copy_options::overwrite_existing, error);
   if (error || !StartBus()) {
      fprintf(stderr, "setting up the bus or the launcher stub failed\n");
      return 1;
   }
   int commands[2];
   if (pipe(commands) != 0) {
      return 1;
   }
   const pid_t sender = fork();
   if (sender == 0) {
      close(commands[1]);
      SenderMain(commands[0]);
   }
   close(commands[0]);
   gSenderCommands = commands[1];

   Log_SetLogLevel(0, VLK_LOG_INFO);
   Log_InitWithCustomInt(nullptr, OnLogLine, VLK_LOG_INFO);
   Poll_InitDefault();
   std::atomic<bool> stopLoop{false};
   std::thread mainLoop([&] {
      while (!stopLoop.load()) {
         Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
      }
   });

   auto *manager = Desktop::DesktopInstanceMgr::instance();
   auto desktop =
       std::make_shared<Desktop::DesktopInstance>(5, Desktop::DESKTOP_TYPE_MANAGED, "", "");
   if (!desktop->start(Desktop::kStartXServerScript, {}) || !manager->addDesktop(desktop)) {
      fprintf(stderr, "the desktop did not start\n");
      return 1;
   }
   // The launcher leads its group once it runs.
   const auto until = Clock::now() + kWaitLimit;
   while ((desktop->getGroupId() <= 0 || getpgid(desktop->getGroupId()) != desktop->getGroupId()) &&
          Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   const pid_t group = desktop->getGroupId();
   if (write(gSenderCommands, &group, sizeof group) != sizeof group) {
      return 1;
   }

   auto monitor = std::make_shared<GreeterStatusMonitor>();
   monitor->start();
   DBusError dbusError;
   dbus_error_init(&dbusError);
   DBusConnection *receiver = dbus_bus_get_private(DBUS_BUS_SYSTEM, &dbusError);
   if (receiver == nullptr) {
      return 1;
   }
   dbus_bus_add_match(receiver, "type='signal',interface='org.velkor.bench.Probe'", &dbusError);
   dbus_connection_add_filter(receiver, OnProbe, nullptr, nullptr);
   std::atomic<bool> stopReceiver{false};
   std::thread receiving([&] {
      while (!stopReceiver.load() && dbus_connection_read_write_dispatch(receiver, 100)) {
      }
   });

   // Both listeners are up once a signal of each kind came through.
   bool warm = false;
   for (int i = 0; i < 200 && !warm; i++) {
      Command('g');
      Command('b');
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      warm = gArrivals.get(&Arrivals::ready) > 0 && gArrivals.get(&Arrivals::probes) > 0;
   }
   int status = 1;
   if (warm) {
      benchmark::Initialize(&argc, argv);
      wardenBench::RatioReporter reporter({{"BM_Ready/real_time", "BM_Bare/real_time"},
                                           {"BM_Ready/real_time", "BM_BareAndAsk/real_time"}});
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();
      status = 0;
   } else {
      fprintf(stderr, "the listeners did not come up (%llu ready, %llu probes)\n",
              static_cast<unsigned long long>(gArrivals.get(&Arrivals::ready)),
              static_cast<unsigned long long>(gArrivals.get(&Arrivals::probes)));
   }
   close(gSenderCommands);
   waitpid(sender, nullptr, 0);
   stopReceiver.store(true);
   receiving.join();
   monitor->stop();
   stopLoop.store(true);
   mainLoop.join();
   // The desktop and the manager stay: the namespace ends with the benchmark.
   fflush(stdout);
   _exit(status);
}

} // namespace

int main(int argc, char **argv)
{
   return wardenBench::RunInPrivateMachine([&] { return Run(argc, argv); });
}
