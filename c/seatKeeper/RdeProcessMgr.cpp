#include "RdeProcessMgr.h"

#include "launcherSignals.h"
#include "launcherState.h"
#include "loginRoads.h"
#include "rootChildEnvironment.h"

#include "CommonUtils.h"
#include "LoggerWrapper.h"
#include "agentLog.h"
#include "startRequest.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <climits>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

constexpr int kStopTimeoutMs = 2000;
// The property-tree reader recurses per level; requests are a few levels deep.
constexpr int kMaxJsonDepth = 32;
constexpr const char kDoviran[] = "doviran";

// A required decimal int member: an optional '-' and up to 10 digits that fit in an int.
int requiredInt(const pt::ptree &tree, const char *path)
{
   const std::string text = tree.get<std::string>(path);
   const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
   const size_t digits = text.size() - sign;
   if (digits == 0 || digits > 10 ||
       text.find_first_not_of("0123456789", sign) != std::string::npos) {
      throw pt::ptree_bad_data(std::string("conversion of data to type \"int\" failed: ") + path,
                               text);
   }
   const long long value = std::stoll(text);
   if (value < INT_MIN || value > INT_MAX) {
      throw pt::ptree_bad_data(std::string("int out of range: ") + path, text);
   }
   return static_cast<int>(value);
}

} // namespace

int jsonNestingDepth(const std::string &text)
{
   int depth = 0;
   int deepest = 0;
   bool inString = false;
   for (size_t i = 0; i < text.size(); i++) {
      const char c = text[i];
      if (inString) {
         if (c == '\\') {
            i++;
         } else if (c == '"') {
            inString = false;
         }
      } else if (c == '"') {
         inString = true;
      } else if (c == '{' || c == '[') {
         deepest = std::max(deepest, ++depth);
      } else if ((c == '}' || c == ']') && depth > 0) {
         depth--;
      }
   }
   return deepest;
}

RdeProcessMgr::RdeProcessMgr(int outputFd) : outputFd_(outputFd) {}

RdeProcessMgr::~RdeProcessMgr()
{
   stopAllProcess();
}

void RdeProcessMgr::handleRequest(const std::string &json)
{
   try {
      if (jsonNestingDepth(json) > kMaxJsonDepth) {
         throw pt::json_parser_error("nesting deeper than 32 levels", "", 0);
      }
      pt::ptree tree;
      std::istringstream in(json);
      pt::read_json(in, tree);
      LogDebug("RdeProcessMgr->Receive request message: %s\n",
               CommonUtils::RedactJsonStr(json).c_str());
      const pt::ptree *request = nullptr;
      if (auto found = tree.get_child_optional("Request")) {
         request = &*found;
      }
      if (request != nullptr && request->get_child_optional("StartProcess")) {
         handleStartProcess(*request);
      } else if (request != nullptr && request->get_child_optional("StopProcess")) {
         handleStopProcess(*request);
      } else if (request != nullptr && request->get_child_optional("SetLogLevel")) {
         setLogLevel(request->get<std::string>("SetLogLevel.Level", ""));
      } else if (request != nullptr && request->get_child_optional("SSO")) {
         handleSso(*request);
      } else {
         LogError("RdeProcessMgr->Invalid request received\n");
      }
   } catch (const pt::json_parser_error &e) {
      LogError("RdeProcessMgr->%s: Parse json error, cause: %s\n", "handleRequest", e.what());
   } catch (const std::exception &e) {
      LogError("RdeProcessMgr->%s: Parse error, cause: %s\n", "handleRequest", e.what());
   }
}

void RdeProcessMgr::handleStartProcess(const pt::ptree &request)
{
   try {
      const std::string name = request.get<std::string>("StartProcess.ProcessName");
      StartProcessTexts texts = ReadStartProcessTexts(request.get_child("StartProcess"));
      // The program runs as root: nothing in the request may make it run other code.
      std::vector<std::string> env;
      for (std::string &entry : texts.environment) {
         if (UnsafeForRootChild(entry)) {
            LogWarn("RdeProcessMgr->%s: %s from the request is not passed to %s\n",
                    "handleStartProcess", entry.substr(0, entry.find('=')).c_str(), name.c_str());
         } else {
            env.push_back(std::move(entry));
         }
      }
      env.push_back("VLK_DESKTOP_ID=" + launcher::desktopId());
      // Absent is false; a value that is no Boolean is an error, not false.
      const bool monitor = request.get_child_optional("StartProcess.Monitor")
                               ? request.get<bool>("StartProcess.Monitor")
                               : false;
      const int connectionId = requiredInt(request, "StartProcess.ConnectionId");
      const std::string path = request.get<std::string>("StartProcess.ProcessPath");
      startProcess(name, path, texts.arguments, env, connectionId, monitor);
   } catch (const pt::ptree_error &e) {
      LogError("RdeProcessMgr->%s: Parse ptree error, cause: %s\n", "handleStartProcess", e.what());
   } catch (const std::exception &e) {
      LogError("RdeProcessMgr->%s: Parse error, cause: %s\n", "handleStartProcess", e.what());
   }
}

void RdeProcessMgr::handleStopProcess(const pt::ptree &request)
{
   try {
      const int connectionId = requiredInt(request, "StopProcess.ConnectionId");
      const std::string name = request.get<std::string>("StopProcess.ProcessName");
      stopProcess(name, connectionId);
   } catch (const pt::ptree_error &e) {
      LogError("RdeProcessMgr->%s: Parse ptree error, cause: %s\n", "handleStopProcess", e.what());
   } catch (const std::exception &e) {
      LogError("RdeProcessMgr->%s: Parse error, cause: %s\n", "handleStopProcess", e.what());
   }
}

void RdeProcessMgr::handleSso(const pt::ptree &request)
{
   try {
      const std::string type = request.get<std::string>("SSO.type", "");
      const std::string user = request.get<std::string>("SSO.username", "");
      std::string secret = request.get<std::string>("SSO.password", "");
      LogInfo("RdeProcessMgr->%s: SSO info : %s\n", "handleSso", (user + ":****").c_str());
      LogInfo("RdeProcessMgr->SSO type: %s\n", type.c_str());
      if (type == kDoviran && secret.empty()) {
         LogWarn("RdeProcessMgr->%s: Pin code is empty, skip doviran for %s", "handleSso",
                 user.c_str());
         return;
      }
      postSsoCredentials(type, user, secret);
      explicit_bzero(&secret[0], secret.size());
   } catch (const pt::ptree_error &e) {
      LogError("RdeProcessMgr->%s: Parse ptree error, cause: %s\n", "handleSso", e.what());
   } catch (const std::exception &e) {
      LogError("RdeProcessMgr->%s: Parse error, cause: %s\n", "handleSso", e.what());
   }
}

bool RdeProcessMgr::startProcess(const std::string &name, const std::string &path,
                                 const std::vector<std::string> &params,
                                 const std::vector<std::string> &env, int connectionId,
                                 bool monitor)
{
   std::shared_ptr<RdeProcess> process = find(name);
   const bool known = process != nullptr;
   if (known) {
      if (process->getPid() > 0) {
         stopProcess(process);
      }
      process->setRequestId(connectionId);
   } else {
      process = std::make_shared<RdeProcess>(name, connectionId, outputFd_);
      process->setPreExecHook(launcher::resetChildSignals);
   }
   // The request decides: a start without monitoring ends an earlier one's restarts.
   process->setRestartFlag(monitor);
   const bool started = process->start(path, params, env, 0);
   if (started) {
      LogInfo("RdeProcessMgr->%s Start process %s\n", "startProcess", name.c_str());
      if (!known) {
         processes_[name] = process;
      }
   }
   return started;
}

void RdeProcessMgr::stopProcess(const std::string &name, int connectionId)
{
   std::shared_ptr<RdeProcess> process = find(name);
   if (process != nullptr && process->requestId() == connectionId) {
      stopProcess(process);
   }
}

void RdeProcessMgr::stopProcess(const std::shared_ptr<RdeProcess> &process)
{
   // Cleared first: a monitored helper that just ended is between its exit and its restart, and
   // the restart checks the flag under the process lock that getPid waits for.
   process->setRestartFlag(false);
   if (process->getPid() < 1) {
      return;
   }
   process->stop(true, kStopTimeoutMs);
   LogDebug("RdeProcessMgr->%s Stop process %s with conntion id %d\n", "stopProcess",
            process->name().c_str(), process->requestId());
}

void RdeProcessMgr::stopAllProcess()
{
   LogInfo("RdeProcessMgr->%s Stop all processes\n", "stopAllProcess");
   for (auto &entry : processes_) {
      stopProcess(entry.second);
   }
   processes_.clear();
}

std::shared_ptr<RdeProcess> RdeProcessMgr::find(const std::string &name) const
{
   auto it = processes_.find(name);
   return it == processes_.end() ? nullptr : it->second;
}

void setLogLevel(const std::string &level)
{
   LoggerWrapper *logger = LoggerWrapper::Instance("SeatKeeper");
   if (logger == nullptr || level.empty()) {
      LogError("Invalid logger or loglevel is empty");
      return;
   }
   logger->ChangeLogLevel(level);
}
