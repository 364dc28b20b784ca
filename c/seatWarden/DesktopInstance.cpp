#include "DesktopInstance.h"

#include "CommonUtils.h"
#include "DesktopInstanceMgr.h"
#include "agentLog.h"
#include "displayTable.h"
#include "mainLoopTask.h"
#include "secretCut.h"

#include <boost/property_tree/json_parser.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace Desktop {

namespace {

constexpr MX_Rank kDesktopInstanceRank = 1311;

void *IdData(uint64_t id)
{
   return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}

} // namespace

DesktopInstance::DesktopInstance(uint64_t id, int type, const std::string &displayText,
                                 const std::string &userName)
    : ProcessObject("seatKeeper", -1, 0, -1), id_(id), type_(type), userName_(userName),
      desktopLock_("DesktopInstance", kDesktopInstanceRank)
{
   if (type == DESKTOP_TYPE_CONSOLE) {
      display_ = atoi(displayText.c_str());
      status_.store(DESKTOP_RUNNING);
   } else {
      display_ = allocateDisplayNumber();
   }
   xauthority_ = std::string(kXauthorityPrefix) + ":" + std::to_string(display_);
}

DesktopInstance::~DesktopInstance()
{
   stop(true, kDesktopStopTimeoutMs);
   // The hooks use this object: none may still run when it goes.
   shutdown();
   if (type_.load() != DESKTOP_TYPE_CONSOLE) {
      freeDisplayNumber(display_);
   }
}

bool DesktopInstance::start(const std::string &scriptPath,
                            const std::vector<std::string> &extraArgs)
{
   std::lock_guard<RecLock> hold(desktopLock_);
   status_.store(DESKTOP_STARTING);
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      LogError("%s: Failed to create pipe for seatkeeper\n", "start");
      return false;
   }
   const int readFd = fds[0];
   const int writeFd = fds[1];
   LogDebug("%s: Pipe created. Read end fd %d, write end fd %d\n", "start", readFd, writeFd);

   std::vector<std::string> args = extraArgs;
   args.insert(args.end(), {"-x", scriptPath, "-d", getDisplayText(), "-s",
                            std::to_string(id_.load()), "-p", std::to_string(readFd)});
   // The launcher keeps the read end and no other descriptor of this process.
   setInheritedFds({readFd});
   const bool started = ProcessObject::start(kSeatKeeperPath, args, {}, 0);
   setInheritedFds({});
   close(readFd);
   if (!started) {
      LogError("%s: Failed to start seat keeper.\n", "start");
      status_.store(DESKTOP_STOPPED);
      close(writeFd);
      return false;
   }
   pipe_.init(-1, writeFd, false);
   status_.store(DESKTOP_RUNNING);
   return true;
}

bool DesktopInstance::actionCommon(const std::string &json)
{
   if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG))) {
      // Masked, and cut at a password key of another case.
      LogDebug("%s: Send request %s to seat keeper\n", "actionCommon",
               textForLog(CommonUtils::RedactJsonStr(json)).c_str());
   }
   if (!pipe_.hasWriteFd()) {
      LogError("%s: Invalid pipe connection to seatKeeper\n", "actionCommon");
      return false;
   }
   return true;
}

bool DesktopInstance::actionProgram(const std::string &json)
{
   if (!actionCommon(json)) {
      return false;
   }
   try {
      std::istringstream in(json);
      pt::ptree request;
      pt::read_json(in, request);
      if (request.get<std::string>("Request.StartProcess.ProcessName", "") == "PostLogin") {
         if (auto envs = request.get_child_optional("Request.StartProcess.DesktopEnvs")) {
            std::lock_guard<RecLock> hold(desktopLock_);
            desktopEnvs_ = *envs;
            if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG))) {
               std::ostringstream text;
               pt::write_json(text, desktopEnvs_, true);
               LogDebug("%s: Desktop Envs: %s\n", "actionProgram", text.str().c_str());
            }
            if (auto user = desktopEnvs_.get_optional<std::string>("USER")) {
               userName_ = *user;
               LogDebug("%s: user %s logged in.\n", "actionProgram", userName_.c_str());
            }
         }
      }
   } catch (const pt::json_parser_error &e) {
      LogError("%s: Parse ptree json error, cause: %s\n", "actionProgram", e.what());
   } catch (const pt::ptree_error &e) {
      LogError("%s: Parse ptree error, cause: %s\n", "actionProgram", e.what());
   } catch (const std::exception &e) {
      LogError("%s: Parse error, cause: %s\n", "actionProgram", e.what());
   }
   return sendRequest(json);
}

bool DesktopInstance::sendRequest(const std::string &json)
{
   return pipe_.sendMsg(json);
}

void DesktopInstance::stop(bool wait, int timeoutMs)
{
   {
      std::lock_guard<RecLock> hold(desktopLock_);
      const int status = status_.load();
      if (status == DESKTOP_STOPPED || (status == DESKTOP_STOPPING && !wait)) {
         return;
      }
      status_.store(DESKTOP_STOPPING);
   }
   // Waited for without the desktop's lock: the launcher's watch takes it in onStarted before
   // it reaps the launcher, so holding it here would keep the launcher unreaped until the
   // timeout and leave its pid behind.
   ProcessObject::stop(wait, timeoutMs);
   if (wait) {
      status_.store(DESKTOP_STOPPED);
   }
}

void DesktopInstance::stopInBackground(const std::shared_ptr<DesktopInstance> &desktop,
                                       int timeoutMs)
{
   desktop->stop(false, timeoutMs);
   try {
      std::thread([desktop, timeoutMs] { desktop->stop(true, timeoutMs); }).detach();
   } catch (const std::system_error &e) {
      LogError("%s: Failed to start the stop of desktop %lu: %s\n", "stopInBackground",
               static_cast<unsigned long>(desktop->getId()), e.what());
      desktop->stop(true, timeoutMs);
   }
}

void DesktopInstance::onStarted()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   groupId_ = getPid();
}

void DesktopInstance::onExitCb()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   const uint64_t id = id_.load();
   LogInfo("%s: Seat keeper %lu exit.\n", "virtual void Desktop::DesktopInstance::onExitCb()",
           static_cast<unsigned long>(id));
   status_.store(DESKTOP_STOPPED);
   killDesktopGroup();
   scheduleOnMainLoop(DesktopInstanceMgr::OnDesktopErrorCb, IdData(id), "OnDesktopErrorCb");
}

void DesktopInstance::notifyDesktopReady()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   const uint64_t id = id_.load();
   LogInfo("%s: Notify desktop %lu is ready\n", "notifyDesktopReady",
           static_cast<unsigned long>(id));
   if (status_.load() == DESKTOP_RUNNING && id != 0) {
      scheduleOnMainLoop(DesktopInstanceMgr::OnDesktopReadyCb, IdData(id), "OnDesktopReadyCb");
   }
}

void DesktopInstance::killDesktopGroup()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   if (groupId_ > 0) {
      if (kill(-groupId_, SIGTERM) != 0) {
         LogDebug("%s: Failed to signal process group %d: %s\n", "killDesktopGroup", groupId_,
                  strerror(errno));
      }
      groupId_ = -1;
   }
}

std::string DesktopInstance::describe()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   return "ID: " + std::to_string(id_.load()) + ", Type: " + std::to_string(type_.load()) +
          ", Display: " + std::to_string(display_) + ", UserName: " + userName_ +
          ", Status: " + std::to_string(status_.load()) + ", Group ID: " +
          std::to_string(groupId_) + "\n";
}

std::string DesktopInstance::getDisplayText() const
{
   return ":" + std::to_string(display_);
}

std::string DesktopInstance::getXauthority()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   return xauthority_;
}

void DesktopInstance::setXauthority(const std::string &path)
{
   std::lock_guard<RecLock> hold(desktopLock_);
   xauthority_ = path;
}

std::string DesktopInstance::getUserName()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   return userName_;
}

void DesktopInstance::setStatus(int status)
{
   std::lock_guard<RecLock> hold(desktopLock_);
   status_.store(status);
}

int DesktopInstance::getGroupId()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   return groupId_;
}

pt::ptree DesktopInstance::getDesktopEnvs()
{
   std::lock_guard<RecLock> hold(desktopLock_);
   return desktopEnvs_;
}

} // namespace Desktop
