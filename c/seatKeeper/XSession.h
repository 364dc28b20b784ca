// The user's X session: the command of the chosen session file (sessionFile.h), started through
// the session wrapper as the user by the login's worker (pamLogin.h), with the login's PAM
// environment and the user's own X authority file (userXauth.h). The launcher's final wait then
// waits for the worker, which ends as the session does.
//
// The session's environment: the launcher's own (DISPLAY, XAUTHORITY, XDG_SESSION_TYPE, ...),
// then GDMSESSION, DESKTOP_SESSION, XDG_SESSION_DESKTOP, XDG_CURRENT_DESKTOP and the user's
// XAUTHORITY, then every entry of the PAM environment, applied last.
#pragma once

#include "ProcessObject.h"
#include "xauthFile.h"

#include <memory>
#include <string>
#include <sys/types.h>

// The wrapper script, outside the launcher: "[-k] <command>".
constexpr const char kSessionWrapper[] = "/usr/lib/velkor/orbagent/desktop/xsession";

class XSession {
 public:
   explicit XSession(const std::string &user);

   // The prepared and started session of the logged-in user: none when no session file could
   // be used (the X server then runs alone); an object without a pid (-1) when the session could
   // not be started (each reason logged). A smart-card login passes "-k" before the command.
   static std::shared_ptr<XSession> startXSession(const std::string &user, XauthRecord &xauth,
                                                  bool smartCard);

   // Fills the session name, command and desktop names from the chosen session file.
   bool prepareSession();

   const std::string &sessionName() const { return sessionName_; }
   const std::string &command() const { return command_; }
   const std::string &desktopNames() const { return desktopNames_; }
   // The session's pid; -1 when it did not start.
   pid_t pid() const { return pid_; }
   // What the final wait waits for: the login's worker, which ends as the session does (none
   // when the session did not start).
   const std::shared_ptr<ProcessObject> &process() const { return process_; }

 private:
   std::string user_;
   std::string sessionName_;
   std::string command_;
   std::string desktopNames_;
   pid_t pid_ = -1;
   std::shared_ptr<ProcessObject> process_;
};
