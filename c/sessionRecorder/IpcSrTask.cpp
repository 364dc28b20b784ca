#include "IpcSrTask.h"

#include "ipcXmlText.h"
#include "ipcXmlTree.h"

#include "agentLog.h"

#include <boost/property_tree/ptree.hpp>

#include <stdexcept>

namespace pt = boost::property_tree;

namespace {

// The text of the root element's attribute.
const std::string &Text(const pt::ptree &tree, const char *root, const char *name)
{
   return ipcxml::Attribute(tree, root, name);
}

template <typename T, bool (*Parse)(const std::string &, T &)>
T Number(const pt::ptree &tree, const char *root, const char *name)
{
   T value;
   if (!Parse(Text(tree, root, name), value)) {
      throw std::invalid_argument(std::string("not a number: ") + name);
   }
   return value;
}

uint32_t U32(const pt::ptree &tree, const char *root, const char *name)
{
   return Number<uint32_t, ipcxml::ParseUint32>(tree, root, name);
}

uint64_t U64(const pt::ptree &tree, const char *root, const char *name)
{
   return Number<uint64_t, ipcxml::ParseUint64>(tree, root, name);
}

int32_t I32(const pt::ptree &tree, const char *root, const char *name)
{
   return Number<int32_t, ipcxml::ParseInt32>(tree, root, name);
}

// Session information with its doubly escaped quotation marks restored.
std::string SessionInfo(const pt::ptree &tree, const char *root, const char *name)
{
   const std::string &before = Text(tree, root, name);
   if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG))) {
      LogDebug("IpcSrTask->%s:The json str before processing: %s.\n", "parse",
               ipcxml::RedactSessionInfo(before).c_str());
   }
   std::string after = ipcxml::RestoreQuotes(before);
   if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG))) {
      LogDebug("IpcSrTask->%s:The json str after processing: %s.\n", "parse",
               ipcxml::RedactJsonForLog(after).c_str());
   }
   return after;
}

// Runs the reads of a parse; any exception is the message's rejection.
template <typename Reads> bool Guarded(Reads reads)
{
   try {
      reads();
      return true;
   } catch (...) {
      return false;
   }
}

} // namespace

ExitRecorderRequestTask::ExitRecorderRequestTask(uint32_t taskId)
    : TaskBase(taskId, "ExitSessionRecorder", kTaskRequest)
{
   LogDebug("IpcSrTask->%s\n", "ExitRecorderRequestTask");
}

bool ExitRecorderRequestTask::parse(const pt::ptree &)
{
   LogInfo("IpcSrTask->%s:Parse ExitRecorder request message.\n", "parse");
   return true;
}

SetLogLevelRequestTask::SetLogLevelRequestTask(uint32_t taskId)
    : TaskBase(taskId, "SetLogLevel", kTaskRequest)
{
   LogDebug("IpcSrTask->%s\n", "SetLogLevelRequestTask");
}

bool SetLogLevelRequestTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse SetLogLevel request message.\n", "parse");
   if (Guarded([&] { logLevel = Text(tree, "Request", "loglevel"); })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse SetLogLevel request.\n", "parse");
   return false;
}

SendMessageBoxResponseTask::SendMessageBoxResponseTask(uint32_t taskId)
    : TaskBase(taskId, "SessionRecorderMessageBoxResponse", kTaskResponse)
{
   LogInfo("IpcSrTask->%s\n", "SendMessageBoxResponseTask");
}

bool SendMessageBoxResponseTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse Send MessageBox response message.\n", "parse");
   if (Guarded([&] { returnCode = U32(tree, "Response", "returncode"); })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse MessageBox response.\n", "parse");
   return false;
}

GetProductVersionResponseTask::GetProductVersionResponseTask(uint32_t taskId)
    : TaskBase(taskId, "GetProductVersionResponse", kTaskResponse)
{
   LogInfo("IpcSrTask->%s\n", "GetProductVersionResponseTask");
}

bool GetProductVersionResponseTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse GetProductVersion response message.\n", "parse");
   if (Guarded([&] {
          returnCode = U32(tree, "Response", "returncode");
          if (returnCode != 0) {
             return;
          }
          agentVersion = Text(tree, "Response", "agentversion");
          agentBuildNum = Text(tree, "Response", "agentbuildnum");
          LogDebug("IpcSrTask->%s:Agent build version: %s and build number: %s.\n", "parse",
                   agentVersion.c_str(), agentBuildNum.c_str());
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse GetProductVersion response.\n", "parse");
   return false;
}

GetSessionListResponseTask::GetSessionListResponseTask(uint32_t taskId)
    : TaskBase(taskId, "GetSessionListResponse", kTaskResponse)
{
   LogDebug("IpcSrTask->%s\n", "GetSessionListResponseTask");
}

bool GetSessionListResponseTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse GetSessionList response message.\n", "parse");
   if (Guarded([&] {
          sessionList.clear();
          returnCode = U32(tree, "Response", "returncode");
          if (returnCode != 0) {
             return;
          }
          for (const auto &child : tree.get_child("Response.SessionList")) {
             // Attributes and comments are no entries.
             if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") {
                continue;
             }
             const int64_t entry = std::stoi(child.second.data());
             sessionList.push_back(uint64_t(entry));
          }
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse GetSessionList response.\n", "parse");
   return false;
}

size_t GetSessionListResponseTask::getSessionList(std::vector<uint64_t> &list) const
{
   list = sessionList;
   return list.size();
}

PrepareSessionResponseTask::PrepareSessionResponseTask(uint32_t taskId)
    : TaskBase(taskId, "PrepareSessionResponse", kTaskResponse)
{
   LogDebug("IpcSrTask->%s\n", "PrepareSessionResponseTask");
}

bool PrepareSessionResponseTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse PrepareSession response message.\n", "parse");
   if (Guarded([&] {
          returnCode = U32(tree, "Response", "returncode");
          if (returnCode != 0) {
             return;
          }
          port = I32(tree, "Response", "port");
          vauth = Text(tree, "Response", "vauth");
          // The display server is always reached on the loopback address.
          host = "127.0.0.1";
          desktopId = U32(tree, "Response", "desktopid");
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse PrepareSessionResponseTask response.\n", "parse");
   return false;
}

GetSessionInfoResponseTask::GetSessionInfoResponseTask(uint32_t taskId)
    : TaskBase(taskId, "GetSessionInfoResponse", kTaskResponse)
{
   LogDebug("IpcSrTask->%s\n", "GetSessionInfoResponseTask");
}

bool GetSessionInfoResponseTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse GetSessionInfo response message.\n", "parse");
   if (Guarded([&] {
          returnCode = U32(tree, "Response", "returncode");
          if (returnCode != 0) {
             return;
          }
          sessionInfo = SessionInfo(tree, "Response", "sessioninfo");
          desktopId = U32(tree, "Response", "desktopid");
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse GetSessionInfo response.\n", "parse");
   return false;
}

CreateSessionNotifyTask::CreateSessionNotifyTask(uint32_t taskId)
    : TaskBase(taskId, "SessionCreated", kTaskNotification)
{
   LogDebug("IpcSrTask->%s\n", "CreateSessionNotifyTask");
}

bool CreateSessionNotifyTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse CreateSession notify message.\n", "parse");
   if (Guarded([&] {
          desktopId = U64(tree, "Notify", "desktopid");
          sessionType = I32(tree, "Notify", "sessiontype");
          sessionInfo = SessionInfo(tree, "Notify", "sessioninfo");
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse CreateSession notify.\n", "parse");
   return false;
}

DeleteSessionNotifyTask::DeleteSessionNotifyTask(uint32_t taskId)
    : TaskBase(taskId, "SessionDeleted", kTaskNotification)
{
   LogDebug("IpcSrTask->%s\n", "DeleteSessionNotifyTask");
}

bool DeleteSessionNotifyTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse DeleteSession notify message.\n", "parse");
   if (Guarded([&] {
          desktopId = U64(tree, "Notify", "desktopid");
          sessionType = I32(tree, "Notify", "sessiontype");
          vauth = Text(tree, "Notify", "vauth");
          sessionInfo = SessionInfo(tree, "Notify", "sessioninfo");
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse DeleteSession notify.\n", "parse");
   return false;
}

SessionInfoUpdataNotifyTask::SessionInfoUpdataNotifyTask(uint32_t taskId)
    : TaskBase(taskId, "SessionInfoUpdate", kTaskNotification)
{
   LogDebug("IpcSrTask->%s\n", "SessionInfoUpdataNotifyTask");
}

bool SessionInfoUpdataNotifyTask::parse(const pt::ptree &tree)
{
   LogInfo("IpcSrTask->%s:Parse SessionInfoUpdate notify message.\n", "parse");
   if (Guarded([&] {
          desktopId = U64(tree, "Notify", "desktopid");
          sessionInfo = Text(tree, "Notify", "sessioninfo");
       })) {
      return true;
   }
   LogError("IpcSrTask->%s:Failed to parse SessionInfoUpdate notify.\n", "parse");
   return false;
}
