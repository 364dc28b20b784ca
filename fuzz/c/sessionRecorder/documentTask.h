// The recorder harnesses' reading of an agent document on its own: the task a dispatcher of
// the harness's own makes of it, or none.
#pragma once

#include "IpcMsgDispatcher.h"

#include <memory>
#include <string>

inline std::shared_ptr<TaskBase> TaskOf(const std::string &document)
{
   std::shared_ptr<TaskBase> task;
   IpcMsgDispatcher reader([&task](const std::shared_ptr<TaskBase> &t) {
      task = t;
      return true;
   });
   reader.ParseMsgPayload(document);
   return task;
}
