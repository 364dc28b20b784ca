// The recorder's reading of the agent's XML documents on any payload: ParseMsgPayload with the
// task parses, the tasks caught instead of run. It must not throw or recurse without bound, and
// what it delivers must hold together: one task per document at most, the task's kind that of
// its class, failure answers without answer fields, the prepare host always the loopback
// address. The log form of the document is made too (masking and password redaction).

#include "IpcMsgDispatcher.h"
#include "ipcXmlText.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(const TaskBase &task)
{
   const bool response = dynamic_cast<const SendMessageBoxResponseTask *>(&task) != nullptr ||
                         dynamic_cast<const GetProductVersionResponseTask *>(&task) != nullptr ||
                         dynamic_cast<const GetSessionListResponseTask *>(&task) != nullptr ||
                         dynamic_cast<const PrepareSessionResponseTask *>(&task) != nullptr ||
                         dynamic_cast<const GetSessionInfoResponseTask *>(&task) != nullptr;
   if (response != (task.kind == kTaskResponse)) {
      abort();
   }
   if (!response && task.returnCode != 0) {
      abort();
   }
   if (const auto *list = dynamic_cast<const GetSessionListResponseTask *>(&task)) {
      if (task.returnCode != 0 && !list->sessionList.empty()) {
         abort();
      }
   }
   if (const auto *prepare = dynamic_cast<const PrepareSessionResponseTask *>(&task)) {
      if (task.returnCode == 0 ? prepare->host != "127.0.0.1"
                               : !prepare->host.empty() || !prepare->vauth.empty()) {
         abort();
      }
   }
   if (const auto *info = dynamic_cast<const GetSessionInfoResponseTask *>(&task)) {
      if (info->sessionInfo.find("&quot;") != std::string::npos) {
         abort();
      }
   }
   if (const auto *version = dynamic_cast<const GetProductVersionResponseTask *>(&task)) {
      if (task.returnCode != 0 &&
          (!version->agentVersion.empty() || !version->agentBuildNum.empty())) {
         abort();
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string payload(reinterpret_cast<const char *>(data), size);
   std::vector<std::shared_ptr<TaskBase>> tasks;
   IpcMsgDispatcher dispatcher([&tasks](const std::shared_ptr<TaskBase> &task) {
      tasks.push_back(task);
      return true;
   });
   try {
      dispatcher.ParseMsgPayload(payload);
   } catch (...) {
      abort();
   }
   if (tasks.size() > 1) {
      abort();
   }
   for (const auto &task : tasks) {
      Check(*task);
   }
   const std::string logged = ipcxml::MaskForLog(payload);
   if (payload.find("vauth") == std::string::npos &&
       payload.find("sessioninfo") == std::string::npos && logged != payload) {
      abort();
   }
   return 0;
}
