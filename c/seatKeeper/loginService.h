// The greeter process and the single sign-on login of the launcher.
#pragma once

#include "ProcessObject.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr const char kGreeterProgram[] = "/usr/lib/velkor/orbagent/SeatWarden/vlkdmGreeter";

// The login greeter child: "VLKdmGreeter", output into the log pipe, no signal blocked.
class GreeterProcessMgr : public ProcessObject {
 public:
   explicit GreeterProcessMgr(int outputFd);
   ~GreeterProcessMgr() override;

   // The pid the child was started with (-1 when it was gone before it could be read); kept
   // after the child ended, so that a process on its link name is never taken for it.
   pid_t startedPid() const { return startedPid_; }
   void recordStartedPid() { startedPid_ = getPid(); }

 private:
   pid_t startedPid_ = -1;
};

// Starts the greeter with linkFd, the greeter's end of the link's socket pair, as its one
// descriptor beside the standard ones (named to it in kGreeterLinkFdVariable); none when it
// could not be started.
std::shared_ptr<GreeterProcessMgr> startGreeter(const std::string &path,
                                                const std::vector<std::string> &params,
                                                const std::vector<std::string> &env, int linkFd);
void stopGreeter(const std::shared_ptr<GreeterProcessMgr> &greeter);

// Stores the credentials and logs them in under the login timer (scAuthTimeout for smart
// cards, else 120 seconds): true with *loggedInUser set to the user PAM logged in (a module may
// have mapped the typed name); *text (may be null) gets the failure text.
bool ssoLogin(int ssoType, const std::string &user, const std::string &secret, std::string *text,
              std::string *loggedInUser);
