#include "PacketFerryMgr.h"

#include "LoggerWrapper.h"
#include "agentLog.h"
#include "relayKey.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char *kRelayDir = "/usr/lib/velkor/orbagent/VelkorFlarnServer";
constexpr int kStdinPipeFlag = 2;
constexpr auto kStatsInterval = std::chrono::seconds(30);
// A relay that ran this long before it ended is restarted at once; one that ended sooner waits
// a pause that doubles from the first to the longest.
constexpr int64_t kSteadyRunMs = 30000;
constexpr int64_t kFirstRestartPauseMs = 1000;
constexpr int64_t kLongestRestartPauseMs = 30000;
// How long a relay just started must live to count as started.
constexpr int64_t kSettleMs = 200;
// A relay that takes no command within the child object's write time is given this long to end
// on SIGTERM before SIGKILL.
constexpr int kHungStopMs = 500;

// A command line as logged: without its line feed, keys masked.
std::string shown(const std::string &line)
{
   return RelayKey_MaskCommand(line.substr(0, line.size() - 1));
}

} // namespace

PacketFerryMgr *PacketFerryMgr::GetInstance()
{
   static PacketFerryMgr *instance = new PacketFerryMgr(
       RelayProgram(), LoggerWrapper::Instance("FlarnProxy")->GetLogPipeWriteFd());
   return instance;
}

PacketFerryMgr::Program PacketFerryMgr::RelayProgram()
{
   return Program{std::string(kRelayDir) + "/PacketFerry",
                  {"udpv2"},
                  {std::string("LD_LIBRARY_PATH=") + kRelayDir}};
}

std::string PacketFerryMgr::formatLabel(int32_t port)
{
   char text[16];
   snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(port));
   return text;
}

const char *PacketFerryMgr::LevelName(int index)
{
   switch (index) {
   case 0:
      return "error";
   case 1:
      return "warn";
   case 3:
      return "debug";
   case 4:
      return "trace";
   default:
      return "info";
   }
}

PacketFerryMgr::PacketFerryMgr(const Program &program, int outputFd)
    : lock_("PacketFerryMgrLock"), program_(program)
{
   LogInfo("PacketFerryMgr->%s: PacketFerryMgr construct.\n", "PacketFerryMgr");
   std::lock_guard<RecLock> hold(lock_);
   process_ = std::make_unique<PacketFerryProcess>(this, outputFd);
   process_->start(program_.path, program_.args, program_.env, kStdinPipeFlag);
}

PacketFerryMgr::~PacketFerryMgr()
{
   std::unique_lock<RecLock> hold(lock_);
   closing_ = true;
   started_ = false;
   stopStatsThread(hold);
   std::unique_ptr<PacketFerryProcess> doomed = std::move(process_);
   hold.unlock();
   // The child's exit callback takes the lock and finds closing set.
   doomed.reset();
}

bool PacketFerryMgr::send(const std::string &line, const char *operation, const char *what)
{
   if (process_ == nullptr || !process_->pipeSend(line)) {
      LogError("PacketFerryMgr->%s: Failed to send %s command.\n", operation, what);
      if (process_ != nullptr && process_->getPid() > 0) {
         // Running but taking no commands: the relay is ended, and restarted while started.
         LogError("PacketFerryMgr->%s: PacketFerry takes no commands; ending it.\n", operation);
         process_->stop(true, kHungStopMs);
      }
      return false;
   }
   return true;
}

std::string PacketFerryMgr::startLine() const
{
   return "start addr " + address_ + " port " + std::to_string(port_) + "\n";
}

bool PacketFerryMgr::SetLogLevel(int index)
{
   std::lock_guard<RecLock> hold(lock_);
   priorityLine_ = std::string("log priority ") + LevelName(index) + "\n";
   LogInfo("PacketFerryMgr->%s: Send log priority command: %s\n", "SetLogLevel",
           shown(priorityLine_).c_str());
   return send(priorityLine_, "SetLogLevel", "log priority");
}

bool PacketFerryMgr::Start(const std::string &address, int32_t port)
{
   std::unique_lock<RecLock> hold(lock_);
   if (started_ && told_ && process_ != nullptr && process_->getPid() > 0) {
      return true;
   }
   started_ = true;
   address_ = address;
   port_ = port;
   if (process_ == nullptr) {
      LogError("PacketFerryMgr->%s: Failed to send start command as no PacketFerryProcess.\n",
               "Start");
      return false;
   }
   if (restarting_) {
      LogError("PacketFerryMgr->%s: PacketFerry is being restarted.\n", "Start");
      return false;
   }
   if (process_->getPid() <= 0) {
      // The relay is not running (it could not start, or it ended before it was started): it is
      // started again now, and from now on after every end.
      return relaunch(hold, "Start");
   }
   // A relay whose program cannot run ends right after its start.
   PacketFerryProcess *process = process_.get();
   hold.unlock();
   const bool alive = process->StaysAlive(kSettleMs);
   hold.lock();
   if (!alive) {
      LogError("PacketFerryMgr->%s: PacketFerry ended right after its start.\n", "Start");
      return false;
   }
   if (told_) {
      return true;
   }
   const std::string line = startLine();
   LogInfo("PacketFerryMgr->%s: Send start command: %s\n", "Start", shown(line).c_str());
   told_ = send(line, "Start", "start");
   return told_;
}

bool PacketFerryMgr::Stop()
{
   std::lock_guard<RecLock> hold(lock_);
   // A stopped relay is not restarted, even when the stop line could not be written to it.
   started_ = false;
   told_ = false;
   return send("stop\n", "Stop", "stop");
}

bool PacketFerryMgr::SetLabel(int32_t labelPort, const std::string &upIp, int32_t upPort,
                              const std::string &keyHex)
{
   std::lock_guard<RecLock> hold(lock_);
   const std::string line = "set label " + formatLabel(labelPort) + " up_ip " + upIp + " up_port " +
                            std::to_string(upPort) +
                            (keyHex.empty() ? "" : " " + RelayKey_LabelAttributes(keyHex)) + "\n";
   Label &label = labels_[labelPort];
   if (label.sent && label.line == line) {
      LogDebug("PacketFerryMgr->%s: Label %s is set already.\n", "SetLabel",
               formatLabel(labelPort).c_str());
      return true;
   }
   label.line = line;
   label.sent = false;
   LogInfo("PacketFerryMgr->%s: Send SetLabel command: %s\n", "SetLabel", shown(line).c_str());
   if (!send(line, "SetLabel", "set")) {
      return false;
   }
   label.sent = true;
   return true;
}

bool PacketFerryMgr::DelLabel(int32_t labelPort)
{
   std::lock_guard<RecLock> hold(lock_);
   labels_.erase(labelPort);
   const std::string line = "del label " + formatLabel(labelPort) + "\n";
   LogDebug("PacketFerryMgr->%s: Send DelLabel command: %s\n", "DelLabel", shown(line).c_str());
   return send(line, "DelLabel", "del");
}

bool PacketFerryMgr::DumpStats()
{
   std::lock_guard<RecLock> hold(lock_);
   return send("stats\n", "DumpStats", "stats");
}

void PacketFerryMgr::statsLoop()
{
   std::unique_lock<RecLock> hold(lock_);
   while (statsRunning_) {
      // Written without the manager's lock: a relay slow to read holds up no other command.
      // The child object outlives this thread (it is joined before the object goes).
      PacketFerryProcess *process = process_.get();
      hold.unlock();
      const bool sent = process != nullptr && process->pipeSend("stats\n");
      hold.lock();
      if (!sent) {
         LogError("PacketFerryMgr->%s: Failed to send %s command.\n", "DumpStats", "stats");
      }
      statsWake_.wait_for(hold, kStatsInterval, [this] { return !statsRunning_; });
   }
}

void PacketFerryMgr::StartDumpStats()
{
   std::lock_guard<RecLock> hold(lock_);
   if (statsRunning_ || closing_) {
      return;
   }
   statsRunning_ = true;
   statsThread_ = std::thread(&PacketFerryMgr::statsLoop, this);
}

bool PacketFerryMgr::stopStatsThread(std::unique_lock<RecLock> &hold)
{
   const bool wasRunning = statsRunning_;
   statsRunning_ = false;
   statsWake_.notify_all();
   std::thread thread = std::move(statsThread_);
   if (thread.joinable()) {
      // The thread takes the lock for every round: it is joined with the lock released.
      hold.unlock();
      thread.join();
      hold.lock();
   }
   return wasRunning;
}

void PacketFerryMgr::StopDumpStats()
{
   std::unique_lock<RecLock> hold(lock_);
   stopStatsThread(hold);
}

bool PacketFerryMgr::relaunch(std::unique_lock<RecLock> &hold, const char *operation)
{
   for (auto &label : labels_) {
      label.second.sent = false;
   }
   told_ = false;
   PacketFerryProcess *process = process_.get();
   if (!process->start(program_.path, program_.args, program_.env, kStdinPipeFlag)) {
      LogError("PacketFerryMgr->%s: Failed to start PacketFerry.\n", operation);
      return false;
   }
   // A relay that cannot run (its program missing or broken) ends at once: it does not count
   // as started.
   hold.unlock();
   const bool alive = process->StaysAlive(kSettleMs);
   hold.lock();
   if (!alive || closing_ || !started_) {
      LogError("PacketFerryMgr->%s: PacketFerry ended right after its start.\n", operation);
      return false;
   }
   if (!priorityLine_.empty()) {
      LogInfo("PacketFerryMgr->%s: Send log priority command: %s\n", operation,
              shown(priorityLine_).c_str());
      send(priorityLine_, operation, "log priority");
   }
   const std::string line = startLine();
   LogInfo("PacketFerryMgr->%s: Send start command: %s\n", operation, shown(line).c_str());
   if (!send(line, operation, "start")) {
      return false;
   }
   told_ = true;
   for (auto &label : labels_) {
      LogInfo("PacketFerryMgr->%s: Send SetLabel command: %s\n", operation,
              shown(label.second.line).c_str());
      label.second.sent = send(label.second.line, operation, "set");
   }
   return true;
}

void PacketFerryMgr::Restart(PacketFerryProcess *ended)
{
   std::unique_lock<RecLock> hold(lock_);
   // A relay started meanwhile (by Start) is not started again.
   if (closing_ || !started_ || ended != process_.get() || restarting_ || process_->getPid() > 0) {
      return;
   }
   told_ = false;
   restarting_ = true;
   LogInfo("PacketFerryMgr->%s: Restarting PacketFerry process...\n", "Restart");
   const bool statsWereRunning = stopStatsThread(hold);

   PacketFerryProcess *process = process_.get();
   // Until a relay runs: each attempt after a pause that doubles while relays end soon.
   bool restarted = false;
   while (!restarted) {
      const int64_t ranMs = process->RunTimeMs();
      restartPauseMs_ = ranMs >= kSteadyRunMs ? 0
                        : restartPauseMs_ == 0
                            ? kFirstRestartPauseMs
                            : std::min(restartPauseMs_ * 2, kLongestRestartPauseMs);
      if (restartPauseMs_ > 0) {
         LogInfo("PacketFerryMgr->%s: PacketFerry ended after %lld ms; restarting in %lld ms.\n",
                 "Restart", static_cast<long long>(ranMs), static_cast<long long>(restartPauseMs_));
         hold.unlock();
         const bool goOn = process->Pause(restartPauseMs_);
         hold.lock();
         if (!goOn || closing_ || !started_) {
            break;
         }
      }
      if (process->getPid() > 0) {
         restarted = told_;
         break;
      }
      restarted = relaunch(hold, "Restart");
   }
   restarting_ = false;
   if (!restarted) {
      return;
   }
   if (statsWereRunning) {
      statsRunning_ = true;
      statsThread_ = std::thread(&PacketFerryMgr::statsLoop, this);
   }
   LogInfo("PacketFerryMgr->%s: Restarting PacketFerry process done...\n", "Restart");
}
