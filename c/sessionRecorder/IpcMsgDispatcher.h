// The recorder's end of the XML conversation with the agent: builds and queues the documents the
// recorder sends on the local IPC client, and reads each document the agent sends into a task
// that goes to the request manager. It decides nothing about sessions.
#pragma once

#include "IpcSrTask.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IpcMsgDispatcher {
 public:
   // Where parsed tasks go; the process's dispatcher hands them to IpcMsgMgr::ScheduleTask.
   using TaskSink = std::function<bool(const std::shared_ptr<TaskBase> &)>;

   explicit IpcMsgDispatcher(TaskSink sink);
   virtual ~IpcMsgDispatcher() = default;

   // The process's dispatcher, made on the first call.
   static std::shared_ptr<IpcMsgDispatcher> GetIpcMsgDispatcher();

   // IPC client callbacks. OnInvoked's payload has a spare byte after length bytes; the text up
   // to the first NUL is one document.
   static void OnConnected(void *context);
   static void OnInvoked(char *payload, unsigned int length, void *context);
   static void OnSendComplete(char *buffer, unsigned int length, void *userData);

   // Senders: each builds its document and queues it; nothing is reported back.
   static void SendInitializeStatus(bool initialized);
   static void GetSessionList();
   static void GetProductVersion();
   static void SendMessageBox(uint64_t desktopId, const std::string &icon, const std::string &text);
   static void PrepareRecordingSession(uint64_t desktopId);
   static void GetSessionInfo(uint64_t desktopId);
   static void TerminateSession(uint64_t desktopId, const std::string &vauth,
                                const std::string &errorReason);
   // A Response to an agent's request: Result, DesktopId when desktopId is not 0, ErrorReason
   // when result is false and reason is not null.
   static void SendResponse(uint64_t desktopId, uint32_t id, const std::string &name, bool result,
                            const char *reason);
   static void SendXmlMsg(const boost::property_tree::ptree &tree);

   // Reads one document and hands its task to the sink; bad or unknown documents are logged
   // and dropped.
   void ParseMsgPayload(const std::string &payload);

 private:
   bool ProcessGetSessionListResponse(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessPrepareSessionResponse(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessGetSessionInfoResponse(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessGetProductVersionResponse(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessSendMessageBoxResponse(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessSessionCreatedNotify(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessSessionDeletedNotify(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessSessionInfoUpdateNotify(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessExitRecorderRequest(uint32_t id, const boost::property_tree::ptree &tree);
   bool ProcessSetLogLevelRequest(uint32_t id, const boost::property_tree::ptree &tree);

   TaskSink sink_;
};
