// The launcher's side of a PAM login: the service by single sign-on type and distribution, the
// credentials from the store, and one login worker (pamWorker.h) per attempt that runs the
// transaction on its own main thread. The login timer runs here, outside the transaction: a
// worker that outlives it is ended and the next attempt starts afresh. After a successful login
// the worker holds the PAM session; it forks the user's session and closes the PAM session
// when that ends. Main thread only.
#pragma once

#include "ProcessObject.h"
#include "userXauth.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The PAM service of a login: 1 "gdm-vlkcred", 2 "gdm-smartcard" on "rhel" and "rocky", every
// other case "gdm-password".
std::string pamServiceFor(int ssoType, const std::string &distribution);

// Logs in the stored credentials (waiting up to 15 seconds for them): true with *user set to
// the user PAM settled on, which a module may have mapped from the typed name. On failure *user
// is the name that arrived and *text (may be null) the failure text for the user: the modules'
// error messages, then PAM's text. timerSeconds 0: no timer.
bool pamLogin(int ssoType, std::string *user, std::string *text, unsigned timerSeconds);

// The account of the open login (its groups those PAM set up); false without one.
bool pamAccount(SessionUser *user);
// The open login's PAM environment ("NAME=value" entries); empty without one.
std::vector<std::string> pamEnvironment();
// Has the login's worker start program (argv[0] name, then params) as the user with the
// environment changes env. The session's pid, or -1 with the reason in *why.
pid_t pamStartSession(const std::string &program, const std::string &name,
                      const std::vector<std::string> &params, const std::vector<std::string> &env,
                      std::string *why);
// The process to wait for while the session runs: the worker, which ends as its session did.
std::shared_ptr<ProcessObject> pamSessionProcess();
// Ends the login: its session is stopped when it still runs, then the PAM session is closed and
// the credentials deleted. True without a login or when every step succeeded.
bool pamCloseSession();

// "scAuthTimeout" of group "SSOFailed" in the greeter's configuration, else 120.
unsigned readScAuthTimeout(const char *path);
constexpr const char kGreeterConfigFile[] = "/etc/velkor/orbagent-greeter.conf";
