// The tasks made from the agent's messages: one class per message the recorder accepts, each
// parsing its fields from the whole document's property tree. A task is shared between the
// dispatcher that made it and the request manager that runs it.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

enum TaskKind : int32_t {
   kTaskRequest = 0,
   kTaskNotification = 1,
   kTaskResponse = 2,
};

class TaskBase {
 public:
   TaskBase(uint32_t taskId, const char *taskName, TaskKind taskKind)
       : id(taskId), name(taskName), kind(taskKind)
   {
   }
   virtual ~TaskBase() = default;
   // True when the message's fields were read; on false the task is dropped.
   virtual bool parse(const boost::property_tree::ptree &tree) = 0;

   uint32_t id;
   std::string name;
   int32_t kind;
   uint32_t returnCode = 0;
};

class ExitRecorderRequestTask : public TaskBase {
 public:
   explicit ExitRecorderRequestTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
};

class SetLogLevelRequestTask : public TaskBase {
 public:
   explicit SetLogLevelRequestTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   std::string logLevel;
};

class SendMessageBoxResponseTask : public TaskBase {
 public:
   explicit SendMessageBoxResponseTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
};

class GetProductVersionResponseTask : public TaskBase {
 public:
   explicit GetProductVersionResponseTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   std::string agentVersion;
   std::string agentBuildNum;
};

class GetSessionListResponseTask : public TaskBase {
 public:
   explicit GetSessionListResponseTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   // Replaces list with the session ids; their number.
   size_t getSessionList(std::vector<uint64_t> &list) const;
   std::vector<uint64_t> sessionList;
};

class PrepareSessionResponseTask : public TaskBase {
 public:
   explicit PrepareSessionResponseTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   std::string vauth;
   int32_t port = 0;
   std::string host;
   uint32_t desktopId = 0;
};

class GetSessionInfoResponseTask : public TaskBase {
 public:
   explicit GetSessionInfoResponseTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   std::string sessionInfo;
   uint32_t desktopId = 0;
};

class CreateSessionNotifyTask : public TaskBase {
 public:
   explicit CreateSessionNotifyTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   uint64_t desktopId = 0;
   int32_t sessionType = 0;
   std::string sessionInfo;
};

class DeleteSessionNotifyTask : public TaskBase {
 public:
   explicit DeleteSessionNotifyTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   uint64_t desktopId = 0;
   std::string vauth;
   int32_t sessionType = 0;
   std::string sessionInfo;
};

class SessionInfoUpdataNotifyTask : public TaskBase {
 public:
   explicit SessionInfoUpdataNotifyTask(uint32_t taskId);
   bool parse(const boost::property_tree::ptree &tree) override;
   uint64_t desktopId = 0;
   std::string sessionInfo;
};
