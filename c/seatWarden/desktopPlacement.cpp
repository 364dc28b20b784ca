// Where desktops come from: spare desktops started ahead of any request, desktops launched for
// a request, and the console desktop that a request takes over in VDI mode.

#include "desktopPlacement.h"

#include "DesktopInstanceMgr.h"

#include "CommonUtils.h"
#include "agentLog.h"
#include "mainLoopTask.h"
#include "serviceOptions.h"

#include <boost/property_tree/json_parser.hpp>

#include <mutex>
#include <sstream>

namespace pt = boost::property_tree;

namespace Desktop {

namespace {

unsigned long Ul(uint64_t id)
{
   return static_cast<unsigned long>(id);
}

std::string DpiValue(const DpiSettings *dpi, const char *key)
{
   if (dpi == nullptr) {
      return "";
   }
   const auto it = dpi->find(key);
   return it == dpi->end() ? "" : it->second;
}

size_t DesktopLimit(const ServiceOptions &options)
{
   return options.vdiMode ? 1 : static_cast<size_t>(std::max(options.sessionMax, 0));
}

SpareChosenHook &spareChosenHook()
{
   static SpareChosenHook hook;
   return hook;
}

} // namespace

void setSpareChosenHook(SpareChosenHook hook)
{
   spareChosenHook() = std::move(hook);
}

bool dpiTextAllowed(const std::string &text)
{
   for (const char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
         return false;
      }
   }
   return true;
}

bool DesktopInstanceMgr::createDesktopInstance(uint64_t id, bool prelaunched,
                                               const std::string &ssoType,
                                               const DpiSettings *dpi)
{
   const ServiceOptions &options = serviceOptions();
   std::vector<std::string> extraArgs;
   if (!options.vdiMode) {
      extraArgs.push_back("-m");
   }
   if (!options.greeterEnabled) {
      extraArgs.push_back("-g");
   }
   if (prelaunched) {
      extraArgs.push_back("-c");
   }
   if (!ssoType.empty()) {
      extraArgs.push_back("-r");
      extraArgs.push_back(ssoType);
   }
   return prepareDesktop(id, kStartXServerScript, extraArgs, dpi);
}

bool DesktopInstanceMgr::prepareDesktop(uint64_t id, const std::string &scriptPath,
                                        const std::vector<std::string> &extraArgs,
                                        const DpiSettings *dpi)
{
   std::lock_guard<RecLock> hold(lock_);
   const ServiceOptions &options = serviceOptions();
   const size_t limit = DesktopLimit(options);
   const std::string dpiSync = DpiValue(dpi, "DPISYNC");
   const std::string clientDpi = DpiValue(dpi, "CLIENTDPI");
   int type = DESKTOP_TYPE_MANAGED;
   if (id != 0) {
      if (desktops_.count(id) != 0) {
         LogError("%s: Fail to prepare desktop, desktop %lu has existed.\n", "prepareDesktop",
                  Ul(id));
         return false;
      }
      if (options.vdiMode && desktops_.size() == 1 &&
          desktops_.begin()->first == UNMAPPED_CONSOLE_ID &&
          desktops_.begin()->second->getType() == DESKTOP_TYPE_CONSOLE) {
         LogInfo("%s: Umapped console desktop found, map it to ID: %lu\n", "prepareDesktop",
                 Ul(id));
         DesktopPtr console = desktops_.begin()->second;
         eraseDesktop(UNMAPPED_CONSOLE_ID);
         console->setId(id);
         const std::string display = console->getDisplayText();
         CommonUtils::SetDpiSync(display, clientDpi, dpiSync);
         CommonUtils::SetDesktopId(display, std::to_string(id));
         addDesktop(console);
         console->notifyDesktopReady();
         return true;
      }
      if (options.vdiMode && !desktops_.empty()) {
         LogError("%s: In VDI mode, creating an additional desktop(%lu) is forbidden.\n",
                  "prepareDesktop", Ul(id));
         return false;
      }
      if (!options.vdiMode && desktops_.size() >= limit) {
         LogError("%s: Already reach session max count, failed to start a new desktop: %lu.\n",
                  "prepareDesktop", Ul(id));
         return false;
      }
   } else {
      const size_t spares = prelaunched_.size();
      if (options.prelaunchBuffer < 0 || spares >= static_cast<size_t>(options.prelaunchBuffer)) {
         LogInfo("%s: Already reach session buffer count, no need to prelauch more.\n",
                 "prepareDesktop");
         return false;
      }
      if (spares + desktops_.size() >= limit) {
         LogInfo("%s:Already reach session max count, no need to prelauch more.\n",
                 "prepareDesktop");
         return false;
      }
      type = options.greeterEnabled ? DESKTOP_TYPE_MANAGED : DESKTOP_TYPE_XDMCP;
   }

   auto desktop = std::make_shared<DesktopInstance>(id, type, "", "");
   if (desktop->getDisplay() == -1) {
      LogError("Failed to create desktop: %lu.\n", Ul(id));
      return false;
   }
   if (id != 0) {
      if (!addDesktop(desktop)) {
         return false;
      }
   } else {
      addPrelaunched(desktop);
   }
   const std::string display = desktop->getDisplayText();
   CommonUtils::SetDpiSync(display, clientDpi, dpiSync);
   if (!desktop->start(scriptPath, extraArgs)) {
      if (id != 0) {
         eraseDesktop(id);
      } else {
         removePrelaunched(desktop);
      }
      return false;
   }
   if (id != 0) {
      CommonUtils::SetDesktopId(display, std::to_string(id));
   }
   return true;
}

void DesktopInstanceMgr::PrelaunchDesktop(void *clientData)
{
   const ServiceOptions &options = serviceOptions();
   if (options.ssoEnabled || (options.greeterEnabled && options.vdiMode)) {
      LogInfo("%s: no need to prelaunch desktop as SSO %s, vlkGreeter %s, vdiMode %s.\n",
              "PrelaunchDesktop", options.ssoEnabled ? "enabled" : "disabled",
              options.greeterEnabled ? "enabled" : "disabled",
              options.vdiMode ? "true" : "false");
      return;
   }
   auto *manager = static_cast<DesktopInstanceMgr *>(clientData);
   if (manager == nullptr) {
      LogWarn("%s: Invalid desktop mamanger.\n", "PrelaunchDesktop");
      return;
   }
   if (manager->createDesktopInstance(0, true, "", nullptr)) {
      scheduleOnMainLoop(PrelaunchDesktop, manager, "PrelaunchDesktop");
   }
}

bool DesktopInstanceMgr::takeSpare(uint64_t id, const std::string &clientDpi,
                                   const std::string &dpiSync)
{
   // The check and the take hold the manager's lock and the spare's: its launcher's exit hook,
   // which reads the identifier under the spare's lock, then either comes first (the spare is
   // stopped and not taken) or sees the request's identifier (and the desktop is destroyed and
   // reported).
   std::lock_guard<RecLock> hold(lock_);
   if (prelaunched_.empty()) {
      return false;
   }
   DesktopPtr spare = prelaunched_.front();
   std::lock_guard<RecLock> spareHold(spare->lock());
   if (spare->getStatus() != DESKTOP_RUNNING) {
      return false;
   }
   LogInfo("A prelaunched desktop found.\n");
   spare->setId(id);
   if (!addDesktop(spare)) {
      spare->setId(0);
      return false;
   }
   removePrelaunched(spare);
   const std::string display = spare->getDisplayText();
   CommonUtils::SetDpiSync(display, clientDpi, dpiSync);
   CommonUtils::SetDesktopId(display, std::to_string(id));
   spare->notifyDesktopReady();
   return true;
}

bool DesktopInstanceMgr::handleSso(uint64_t id, const std::string &json)
{
   std::string userName;
   std::string type;
   std::string dpiSync;
   std::string clientDpi;
   try {
      std::istringstream in(json);
      pt::ptree request;
      pt::read_json(in, request);
      userName = request.get<std::string>("Request.SSO.username", "");
      type = request.get<std::string>("Request.SSO.type", "");
      dpiSync = request.get<std::string>("Request.DESKTOP.dpisync", "");
      clientDpi = request.get<std::string>("Request.DESKTOP.clientdpi", "");
   } catch (const pt::json_parser_error &e) {
      LogError("%s: Parse json error, cause: %s\n", "handleSso", e.what());
      return false;
   } catch (const std::exception &e) {
      LogError("%s: Parse error, cause: %s\n", "handleSso", e.what());
      return false;
   }
   LogInfo("%s: username: %s, SSO type: %s\n", "handleSso", userName.c_str(), type.c_str());
   if (!dpiTextAllowed(dpiSync) || !dpiTextAllowed(clientDpi)) {
      LogError("%s: Refused the DPI settings of desktop %lu: control characters.\n",
               "handleSso", Ul(id));
      return false;
   }
   if (DesktopPtr desktop = getDesktop(id)) {
      return desktop->actionProgram(json);
   }
   const ServiceOptions &options = serviceOptions();
   const bool knownType = type == "doviran" || type == "smartcard" || type == "password";
   const bool launchForSso = options.ssoEnabled && knownType;
   const bool forwardCredentials = options.ssoEnabled && type == "password";
   DpiSettings dpi;
   if (!dpiSync.empty() && !clientDpi.empty()) {
      dpi["DPISYNC"] = dpiSync;
      dpi["CLIENTDPI"] = clientDpi;
   }
   if (launchForSso) {
      if (!createDesktopInstance(id, false, type, &dpi)) {
         return false;
      }
      DesktopPtr desktop = getDesktop(id);
      if (!desktop) {
         LogInfo("%s: desktop %lu doesn't exist.\n", "handleSso", Ul(id));
         return false;
      }
      return forwardCredentials ? desktop->actionProgram(json) : true;
   }
   if (DesktopPtr spare = frontPrelaunched()) {
      if (spareChosenHook()) {
         spareChosenHook()(spare);
      }
      if (takeSpare(id, clientDpi, dpiSync)) {
         scheduleOnMainLoop(PrelaunchDesktop, this, "PrelaunchDesktop");
         return true;
      }
   }
   LogInfo("No prelaunched desktop found, launch one.\n");
   return createDesktopInstance(id, false, type, &dpi);
}

} // namespace Desktop
