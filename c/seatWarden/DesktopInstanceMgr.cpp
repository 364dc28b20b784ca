/*
 * Keeps the desktops in two containers, a table by identifier and a list of spares, and carries
 * out requests on them. Lookups hand out shared pointers copied under the lock, so a desktop stays
 * alive for its caller after another thread has removed it. Removals let the pointer go after
 * unlocking, because a desktop's destructor may wait for its launcher. Destroying a live desktop
 * takes two passes: one starts the stop, and a later one that finds it stopped removes it.
 */
#include "DesktopInstanceMgr.h"

#include "CommonUtils.h"
#include "IpcMsgDispatcher.h"
#include "agentLog.h"
#include "displayTable.h"
#include "rootOwnedPath.h"

#include <algorithm>
#include <mutex>

namespace Desktop {

namespace {

constexpr MX_Rank kDesktopMgrRank = 1310;
constexpr const char *kAppScannerName = "appScanner";
// The agent's own programs' folder: the only place an "appScanner" may come from.
constexpr const char kAgentProgramFolder[] = "/usr/lib/velkor/orbagent/";

unsigned long Ul(uint64_t id)
{
   return static_cast<unsigned long>(id);
}

} // namespace

DesktopInstanceMgr *DesktopInstanceMgr::instance()
{
   // Made on first use by any thread; never destroyed.
   static DesktopInstanceMgr *manager = new DesktopInstanceMgr;
   return manager;
}

DesktopInstanceMgr::DesktopInstanceMgr()
    : lock_("DesktopMgr", kDesktopMgrRank), appScanner_(kAppScannerName, -1, 0, -1)
{
   // Filled before the manager can hold any desktop, since the constructor of a launcher's desktop
   // takes its display number from this table.
   InitDisplayTable();
}

DesktopInstanceMgr::~DesktopInstanceMgr() = default;

DesktopInstanceMgr::DesktopPtr DesktopInstanceMgr::getDesktop(uint64_t id)
{
   std::lock_guard<RecLock> hold(lock_);
   const auto it = desktops_.find(id);
   return it == desktops_.end() ? nullptr : it->second;
}

DesktopInstanceMgr::DesktopPtr DesktopInstanceMgr::getConsoleDesktop()
{
   std::lock_guard<RecLock> hold(lock_);
   for (const auto &entry : desktops_) {
      if (entry.second->getType() == DESKTOP_TYPE_CONSOLE) {
         return entry.second;
      }
   }
   return nullptr;
}

DesktopInstanceMgr::DesktopPtr DesktopInstanceMgr::findDesktopByDisplay(const std::string &text)
{
   std::lock_guard<RecLock> hold(lock_);
   for (const auto &entry : desktops_) {
      // Compares texts, so malformed input needs no parsing and just finds nothing: display 7
      // matches "7" but not "07" or ":7".
      if (std::to_string(entry.second->getDisplay()) == text) {
         return entry.second;
      }
   }
   return nullptr;
}

DesktopInstanceMgr::DesktopPtr DesktopInstanceMgr::frontPrelaunched()
{
   std::lock_guard<RecLock> hold(lock_);
   return prelaunched_.empty() ? nullptr : prelaunched_.front();
}

void DesktopInstanceMgr::addPrelaunched(const DesktopPtr &desktop)
{
   std::lock_guard<RecLock> hold(lock_);
   prelaunched_.push_back(desktop);
}

void DesktopInstanceMgr::removePrelaunched(const DesktopPtr &desktop)
{
   // Splicing moves the node here without freeing it, so the argument stays valid even when it
   // refers to an element of the list. The next position is taken beforehand, because the spliced
   // iterator then walks this list.
   std::list<DesktopPtr> removed;
   std::lock_guard<RecLock> hold(lock_);
   for (auto it = prelaunched_.begin(); it != prelaunched_.end();) {
      const auto next = std::next(it);
      if (*it == desktop) {
         removed.splice(removed.end(), prelaunched_, it);
      }
      it = next;
   }
}

void DesktopInstanceMgr::purgeStoppedPrelaunched()
{
   // Destroyed after the lock is released: a destructor may wait for the launcher's hooks.
   std::list<DesktopPtr> removed;
   std::lock_guard<RecLock> hold(lock_);
   for (auto it = prelaunched_.begin(); it != prelaunched_.end();) {
      const auto next = std::next(it);
      int status;
      {
         std::lock_guard<RecLock> desktopHold((*it)->lock());
         status = (*it)->getStatus();
      }
      if (status == DESKTOP_STOPPED) {
         removed.splice(removed.end(), prelaunched_, it);
      }
      it = next;
   }
}

bool DesktopInstanceMgr::addDesktop(const DesktopPtr &desktop)
{
   std::lock_guard<RecLock> hold(lock_);
   const uint64_t id = desktop->getId();
   // emplace leaves an existing entry untouched, so a duplicate identifier never replaces a
   // desktop that may still run.
   if (!desktops_.emplace(id, desktop).second) {
      LogError("%s: desktop %lu already exist.\n", "addDesktop", Ul(id));
      return false;
   }
   return true;
}

void DesktopInstanceMgr::eraseDesktop(uint64_t id)
{
   // Declared before the guard and so destroyed after it: if this is the last reference, the
   // destructor's stop and wait run with the table unlocked.
   DesktopPtr removed;
   std::lock_guard<RecLock> hold(lock_);
   const auto it = desktops_.find(id);
   if (it != desktops_.end()) {
      removed = std::move(it->second);
      desktops_.erase(it);
   }
}

size_t DesktopInstanceMgr::desktopCount()
{
   std::lock_guard<RecLock> hold(lock_);
   return desktops_.size();
}

size_t DesktopInstanceMgr::prelaunchedCount()
{
   std::lock_guard<RecLock> hold(lock_);
   return prelaunched_.size();
}

// True says that the desktop was found, not that it is gone. For a running desktop 7 the first
// call starts the stop and leaves 7 in the table; a call made once its status is stopped erases it
// and sends the notice.
bool DesktopInstanceMgr::destroyDesktop(uint64_t id)
{
   DesktopPtr desktop = getDesktop(id);
   if (!desktop) {
      LogInfo("%s: desktop %lu doesn't exist.\n", "destroyDesktop", Ul(id));
      return false;
   }
   const int status = desktop->getStatus();
   if (status != DESKTOP_STOPPED) {
      if (status != DESKTOP_STOPPING) {
         LogInfo("%s: desktop %lu is still running, stop it.\n", "destroyDesktop", Ul(id));
         DesktopInstance::stopInBackground(desktop, kDesktopStopTimeoutMs);
      }
      return true;
   }
   LogInfo("%s: desktop %lu already stopped, destroy it.\n", "destroyDesktop", Ul(id));
   eraseDesktop(id);
   IpcMsgDispatcher::instance()->NotifyDesktopDestroyed(id);
   // The local pointer keeps the desktop alive past eraseDesktop, so its display can still be read
   // here.
   CommonUtils::RemoveDesktopId(desktop->getDisplayText(), std::to_string(id));
   return true;
}

bool DesktopInstanceMgr::actionProgram(uint64_t id, const std::string &json)
{
   DesktopPtr desktop = getDesktop(id);
   if (!desktop) {
      LogInfo("%s: desktop %lu doesn't exist.\n", "actionProgram", Ul(id));
      return false;
   }
   return desktop->actionProgram(json);
}

bool DesktopInstanceMgr::actionLogLevel(const std::string &json)
{
   std::lock_guard<RecLock> hold(lock_);
   bool result = true;
   for (const auto &entry : desktops_) {
      // The send is skipped when the check fails, but the loop goes on, so one closed pipe doesn't
      // keep the request from the desktops after it.
      if (!entry.second->actionCommon(json) || !entry.second->sendRequest(json)) {
         LogError("%s: Failed to actionLogLevel at desktop %lu\n", "actionLogLevel",
                  Ul(entry.first));
         result = false;
      }
   }
   return result;
}

bool DesktopInstanceMgr::startProgram(uint64_t, int, const std::string &name,
                                      const std::string &path,
                                      const std::vector<std::string> &params, bool)
{
   if (name != kAppScannerName) {
      LogInfo("%s: Invalid process %s to be started.\n", "startProgram", name.c_str());
      return false;
   }
   if (appScanner_.getPid() > 0) {
      LogDebug("%s: appScanner is running , return.\n", "startProgram");
      return true;
   }
   // Run as root on the agent's word: only one of the agent's programs, that nobody but root can
   // have changed (a root-owned shell elsewhere would run whatever the parameters say).
   std::string why;
   std::string program = RootOwnedPath(path, &why);
   // Tested on the resolved path, so a link in the folder that leads elsewhere is refused. sizeof
   // counts the terminating zero, hence 26 - 1 = 25 characters, the last being the slash:
   // "/usr/lib/velkor/orbagentX/scan" differs there.
   if (!program.empty() &&
       program.compare(0, sizeof kAgentProgramFolder - 1, kAgentProgramFolder) != 0) {
      why = std::string("not a program of ") + kAgentProgramFolder;
      program.clear();
   }
   if (program.empty()) {
      LogError("%s: appScanner %s refused: %s.\n", "startProgram", path.c_str(), why.c_str());
      return false;
   }
   return appScanner_.start(program, params, {}, 0);
}

} // namespace Desktop
