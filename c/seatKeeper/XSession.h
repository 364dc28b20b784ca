// The user's X session: the command of the chosen session file (sessionFile.h), started through
// the session wrapper as the user, with the login's PAM environment and the user's own X
// authority file (userXauth.h). The launcher's final wait then waits for it.
//
// The session's environment: the launcher's own (DISPLAY, XAUTHORITY, XDG_SESSION_TYPE, ...),
// then GDMSESSION, DESKTOP_SESSION, XDG_SESSION_DESKTOP, XDG_CURRENT_DESKTOP and the user's
// XAUTHORITY, then every entry of the PAM environment, applied last.
#pragma once

#include "ProcessObject.h"
#include "userXauth.h"
#include "xauthFile.h"

#include <memory>
#include <string>

// The wrapper script, outside the launcher: "[-k] <command>".
constexpr const char kSessionWrapper[] = "/usr/lib/velkor/orbagent/desktop/xsession";

class XSession : public ProcessObject {
 public:
   XSession(const std::string &user, int outputFd);
   ~XSession() override;

   // The prepared and started session of user: none when it could not be prepared, an object
   // without a child (pid -1) when the user is unknown or the start failed. A smart-card login
   // passes "-k" before the command.
   static std::shared_ptr<XSession> startXSession(const std::string &user, XauthRecord &xauth,
                                                  bool smartCard);

   // Fills the session name, command and desktop names from the chosen session file.
   bool prepareSession();

   const std::string &sessionName() const { return sessionName_; }
   const std::string &command() const { return command_; }
   const std::string &desktopNames() const { return desktopNames_; }

 private:
   std::string user_;
   std::string sessionName_;
   std::string command_;
   std::string desktopNames_;
};

// The pre-exec hook of the session's child: default signals, the user's group and then its user
// id (the child ends with status 1 when either switch fails), its home folder, and SIGTERM when
// the launcher dies. Async-signal-safe.
void prepareXauthEnv(const SessionUser &user, pid_t launcherPid);
