#include "IpcMsgDispatcher.h"

#include "IpcMsgMgr.h"
#include "ipcXmlText.h"
#include "ipcXmlTree.h"

#include "agentLog.h"
#include "ipcClient.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace {

// Far deeper than any message of the conversation; bounds the reader's recursion.
constexpr int kMaxNestingDepth = 64;

using Handler = bool (IpcMsgDispatcher::*)(uint32_t, const pt::ptree &);

struct Route {
   const char *name;
   Handler handler;
};

bool DebugEnabled()
{
   return Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG));
}

std::string Number(int64_t value)
{
   return std::to_string(value);
}

// Runs a sender's tree building; a failure is logged with the operation's name.
template <typename Fill> bool Build(const char *operation, bool prefixed, Fill fill)
{
   try {
      fill();
      return true;
   } catch (const pt::ptree_error &e) {
      if (prefixed) {
         LogError("IpcMsgDispatcher->%s: ptree put error, cause: %s\n", operation, e.what());
      } else {
         LogError("%s: ptree put error, cause: %s\n", operation, e.what());
      }
   } catch (const std::exception &e) {
      if (prefixed) {
         LogError("IpcMsgDispatcher->%s: ptree error, cause: %s\n", operation, e.what());
      } else {
         LogError("%s: ptree error, cause: %s\n", operation, e.what());
      }
   }
   return false;
}

template <typename Fill> void BuildAndSend(const char *operation, bool prefixed, Fill fill)
{
   pt::ptree tree;
   if (Build(operation, prefixed, [&] { fill(tree); })) {
      IpcMsgDispatcher::SendXmlMsg(tree);
   }
}

// Makes the task, parses it and hands it on; the parse result.
template <typename Task>
bool Deliver(const IpcMsgDispatcher::TaskSink &sink, uint32_t id, const pt::ptree &tree)
{
   auto task = std::make_shared<Task>(id);
   if (!task->parse(tree)) {
      return false;
   }
   sink(task);
   return true;
}

} // namespace

IpcMsgDispatcher::IpcMsgDispatcher(TaskSink sink) : sink_(std::move(sink)) {}

std::shared_ptr<IpcMsgDispatcher> IpcMsgDispatcher::GetIpcMsgDispatcher()
{
   static const std::shared_ptr<IpcMsgDispatcher> instance =
       std::make_shared<IpcMsgDispatcher>([](const std::shared_ptr<TaskBase> &task) {
          return IpcMsgMgr::GetIpcMsgMgr()->ScheduleTask(task);
       });
   return instance;
}

void IpcMsgDispatcher::OnConnected(void *)
{
   LogInfo("IpcMsgDispatcher->%s:Connected to ipc server\n", "OnConnected");
}

void IpcMsgDispatcher::OnInvoked(char *payload, unsigned int length, void *)
{
   static const std::shared_ptr<IpcMsgDispatcher> dispatcher = GetIpcMsgDispatcher();
   try {
      payload[length] = '\0';
      dispatcher->ParseMsgPayload(std::string(payload));
   } catch (...) {
      LogError("IpcMsgDispatcher->%s: Parse ptree xml error\n", "ParseMsgPayload");
   }
}

void IpcMsgDispatcher::OnSendComplete(char *buffer, unsigned int, void *)
{
   free(buffer);
}

void IpcMsgDispatcher::SendXmlMsg(const pt::ptree &tree)
{
   std::ostringstream out;
   pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
   const std::string text = out.str();
   if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG_01))) {
      LogTrace("IpcMsgDispatcher->%s:Send IPC message: %s\n", "SendXmlMsg",
               ipcxml::MaskForLog(text).c_str());
   }
   invokeMsg(text.c_str(), unsigned(text.size()), 0, nullptr, &IpcMsgDispatcher::OnSendComplete, 0);
}

void IpcMsgDispatcher::SendInitializeStatus(bool initialized)
{
   LogDebug("%s: Sending session recorder initialize status to orbagent.\n", __func__);
   BuildAndSend(__func__, false, [&](pt::ptree &t) {
      t.put("Notify.<xmlattr>.name", "SessionRecorderInitialized");
      t.put("Notify.<xmlattr>.initialized", initialized ? "true" : "false");
   });
}

void IpcMsgDispatcher::GetSessionList()
{
   LogDebug("%s: Send message to request session list.\n", __func__);
   BuildAndSend(__func__, false,
                [](pt::ptree &t) { t.put("Request.<xmlattr>.name", "GetSessionList"); });
}

void IpcMsgDispatcher::GetProductVersion()
{
   LogDebug("%s: Send message to request product version.\n", __func__);
   BuildAndSend(__func__, false,
                [](pt::ptree &t) { t.put("Request.<xmlattr>.name", "GetProductVersion"); });
}

void IpcMsgDispatcher::SendMessageBox(uint64_t desktopId, const std::string &icon,
                                      const std::string &text)
{
   LogDebug("%s: Sending messagebox.\n", __func__);
   BuildAndSend(__func__, false, [&](pt::ptree &t) {
      t.put("Request.<xmlattr>.id", "0");
      t.put("Request.<xmlattr>.desktopid", Number(int32_t(uint32_t(desktopId))));
      t.put("Request.<xmlattr>.name", "SessionRecorderMessageBox");
      t.put("Request.<xmlattr>.icon", icon);
      t.put("Request.<xmlattr>.text", text);
   });
}

void IpcMsgDispatcher::PrepareRecordingSession(uint64_t desktopId)
{
   LogDebug("IpcMsgDispatcher->%s: Send prepare recording session message.\n", __func__);
   BuildAndSend(__func__, true, [&](pt::ptree &t) {
      t.put("Request.<xmlattr>.name", "PrepareRecordingSession");
      t.put("Request.<xmlattr>.desktopid", Number(int32_t(uint32_t(desktopId))));
   });
}

void IpcMsgDispatcher::GetSessionInfo(uint64_t desktopId)
{
   LogDebug("IpcMsgDispatcher->%s: Send message to request session info.\n", __func__);
   BuildAndSend(__func__, false, [&](pt::ptree &t) {
      t.put("Request.<xmlattr>.id", "0");
      t.put("Request.<xmlattr>.name", "GetSessionInfo");
      t.put("Request.<xmlattr>.desktopid", Number(int32_t(uint32_t(desktopId))));
   });
}

void IpcMsgDispatcher::TerminateSession(uint64_t desktopId, const std::string &vauth,
                                        const std::string &errorReason)
{
   LogDebug("IpcMsgDispatcher->%s: Terminate session.\n", __func__);
   BuildAndSend(__func__, true, [&](pt::ptree &t) {
      t.put("Request.<xmlattr>.id", "0");
      t.put("Request.<xmlattr>.desktopid", std::to_string(desktopId));
      t.put("Request.<xmlattr>.name", "TerminateRecordingSession");
      t.put("Request.<xmlattr>.vauth", vauth);
      t.put("Request.<xmlattr>.errorreason", errorReason);
   });
}

void IpcMsgDispatcher::SendResponse(uint64_t desktopId, uint32_t id, const std::string &name,
                                    bool result, const char *reason)
{
   BuildAndSend(__func__, false, [&](pt::ptree &t) {
      t.put("Response.<xmlattr>.id", Number(int32_t(id)));
      t.put("Response.<xmlattr>.name", name);
      t.put("Response.Result", result ? "true" : "false");
      if (desktopId != 0) {
         t.put("Response.DesktopId", Number(int32_t(uint32_t(desktopId))));
      }
      if (!result && reason != nullptr) {
         t.put("Response.ErrorReason", reason);
      }
   });
}

void IpcMsgDispatcher::ParseMsgPayload(const std::string &payload)
{
   static const Route kResponses[] = {
       {"GetSessionList", &IpcMsgDispatcher::ProcessGetSessionListResponse},
       {"PrepareRecordingSession", &IpcMsgDispatcher::ProcessPrepareSessionResponse},
       {"GetSessionInfo", &IpcMsgDispatcher::ProcessGetSessionInfoResponse},
       {"GetProductVersion", &IpcMsgDispatcher::ProcessGetProductVersionResponse},
       {"SessionRecorderMessageBox", &IpcMsgDispatcher::ProcessSendMessageBoxResponse},
   };
   static const Route kRequests[] = {
       {"ExitRecorder", &IpcMsgDispatcher::ProcessExitRecorderRequest},
       {"SetLogLevel", &IpcMsgDispatcher::ProcessSetLogLevelRequest},
   };
   static const Route kNotifies[] = {
       {"SessionCreated", &IpcMsgDispatcher::ProcessSessionCreatedNotify},
       {"SessionDeleted", &IpcMsgDispatcher::ProcessSessionDeletedNotify},
       {"SessionInfoUpdate", &IpcMsgDispatcher::ProcessSessionInfoUpdateNotify},
   };
   struct Kind {
      const char *type;
      const Route *routes;
      size_t count;
   };
   static const Kind kKinds[] = {
       {"Response", kResponses, VLK_ARRAYSIZE(kResponses)},
       {"Request", kRequests, VLK_ARRAYSIZE(kRequests)},
       {"Notify", kNotifies, VLK_ARRAYSIZE(kNotifies)},
   };

   try {
      if (DebugEnabled()) {
         LogDebug("IpcMsgDispatcher->%s:Revice IPC message from server: %s\n", __func__,
                  ipcxml::MaskForLog(payload).c_str());
      }
      if (!ipcxml::NestingWithin(payload, kMaxNestingDepth)) {
         throw std::length_error("nested too deeply");
      }
      pt::ptree tree;
      std::istringstream in(payload);
      pt::read_xml(in, tree);
      if (tree.empty()) {
         LogError("IpcMsgDispatcher->%s:Invalid payload received.\n", __func__);
         return;
      }
      const std::string type = tree.begin()->first;
      LogDebug("IpcMsgDispatcher->%s:message type: %s\n", __func__, type.c_str());
      const Kind *kind = nullptr;
      for (const Kind &k : kKinds) {
         if (type == k.type) {
            kind = &k;
         }
      }
      if (kind == nullptr) {
         LogError("IpcMsgDispatcher->%s:Unknown message type : %s.\n", __func__, type.c_str());
         return;
      }
      const std::string &name = ipcxml::Attribute(tree, type, "name");
      const uint32_t id = uint32_t(std::stoi(ipcxml::Attribute(tree, type, "id")));
      for (size_t i = 0; i < kind->count; i++) {
         if (name == kind->routes[i].name) {
            (this->*kind->routes[i].handler)(id, tree);
            return;
         }
      }
      if (kind == &kKinds[0]) {
         LogError("IpcMsgDispatcher->%s:Unknown response received.\n", __func__);
      } else if (kind == &kKinds[1]) {
         LogError("IpcMsgDispatcher->%s:Unknown request received.\n", __func__);
      } else {
         LogError("IpcMsgDispatcher->%s:Unknown notify received.\n", __func__);
      }
   } catch (...) {
      LogError("IpcMsgDispatcher->%s: Parse ptree xml error\n", __func__);
   }
}

bool IpcMsgDispatcher::ProcessGetSessionListResponse(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process ProcessGetSessionListResponse message.\n", __func__);
   if (Deliver<GetSessionListResponseTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse ProcessGetSessionListResponse message.\n",
            __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessPrepareSessionResponse(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process PrepareSessionResponse message.\n", __func__);
   if (Deliver<PrepareSessionResponseTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse PrepareSessionResponseTask message.\n", __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessGetSessionInfoResponse(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process GetSessionInfoResponse message.\n", __func__);
   if (Deliver<GetSessionInfoResponseTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse GetSessionInfoResponse message.\n", __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessGetProductVersionResponse(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process ProcessGetProductVersionResponse message.\n", __func__);
   if (Deliver<GetProductVersionResponseTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse ProcessGetProductVersionResponse message.\n",
            __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessSendMessageBoxResponse(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process ProcessSendMessageBoxResponse message.\n", __func__);
   if (Deliver<SendMessageBoxResponseTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse ProcessSendMessageBoxResponse message.\n",
            __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessSessionCreatedNotify(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process SessionCreatedNotify message.\n", __func__);
   if (Deliver<CreateSessionNotifyTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse SessionCreatedNotify message.\n", __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessSessionDeletedNotify(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process DeleteSessionNotify message.\n", __func__);
   if (Deliver<DeleteSessionNotifyTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse DeleteSessionNotify message.\n", __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessSessionInfoUpdateNotify(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process SessionInfoUpdataNotify message.\n", __func__);
   if (Deliver<SessionInfoUpdataNotifyTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse SessionInfoUpdataNotify message.\n", __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessExitRecorderRequest(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process ExitRecorderRequest message.\n", __func__);
   if (Deliver<ExitRecorderRequestTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse ExitRecorderRequest message.\n", __func__);
   return false;
}

bool IpcMsgDispatcher::ProcessSetLogLevelRequest(uint32_t id, const pt::ptree &tree)
{
   LogDebug("IpcMsgDispatcher->%s:Process ProcessSetLogLevelRequest message.\n", __func__);
   if (Deliver<SetLogLevelRequestTask>(sink_, id, tree)) {
      return true;
   }
   LogError("IpcMsgDispatcher->%s:Failed to parse SetLogLevelRequest message.\n", __func__);
   return false;
}
