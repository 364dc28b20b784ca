// A helper program of a session: hands the child one text on its standard input right after a
// start (flag 2), restarts the child after it ends when asked to (a child that lived under a
// second is restarted only once a second has passed since its start), and unmounts the
// client-drive mount left behind when the "CDRServer" helper ends.
#pragma once

#include "ProcessObject.h"

#include <mutex>

class RdeProcess : public ProcessObject {
 public:
   RdeProcess(const std::string &name, int requestId, int outputFd);
   ~RdeProcess() override;

   // The text sent once after the next start; it is never logged and is wiped once sent.
   void setStdinStr(const std::string &text);
   void setRestartFlag(bool restart);
   bool getRestartFlag();
   void setRequestId(int requestId);

   void onStarted() override;
   void onExitCb() override;

 private:
   bool restartFlag_ = false;
   std::string stdinText_;
   RecLock rdeLock_;
};
