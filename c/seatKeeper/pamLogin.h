// The PAM login of the launcher: the service by single sign-on type and distribution, the
// conversation (echo-off prompts get the secret, echo-on prompts the user name), authentication,
// account check, groups, credentials and the session, run under a login timer. A run that
// outlives its timer is abandoned on its thread: the caller gets "Authentication timeout." and no
// later PAM call is made in this process (the launcher then ends).
#pragma once

#include <security/pam_appl.h>

#include <string>
#include <vector>

// The PAM service of a login: 1 "gdm-vlkcred", 2 "gdm-smartcard" on "rhel" and "rocky", every
// other case "gdm-password".
std::string pamServiceFor(int ssoType, const std::string &distribution);

// Logs in the stored credentials (waiting up to 15 seconds for them): true with *user. *text
// (may be null) receives PAM's failure text. timerSeconds 0: no timer.
bool pamLogin(int ssoType, std::string *user, std::string *text, unsigned timerSeconds);
// True once a PAM run was abandoned at its timer.
bool pamUnusable();
// Closes the session and deletes the credentials of the login, when there is one.
bool pamCloseSession();
// Puts name=value into the login's PAM environment.
void pamPutEnv(const char *name, const char *value);
// Sets the login's PAM terminal item.
void pamSetTty(const std::string &tty);
// The login's PAM environment ("NAME=value" entries).
std::vector<std::string> pamEnvironment();

// What the conversation answers with; the secret is wiped with the object.
struct PamConversationData {
   std::string user;
   std::string secret;
   ~PamConversationData();
};

// The conversation function; appdata points at a PamConversationData.
extern "C" int pamConversation(int count, const struct pam_message **messages,
                               struct pam_response **responses, void *appdata);

// "scAuthTimeout" of group "SSOFailed" in the greeter's configuration, else 120.
unsigned readScAuthTimeout(const char *path);
constexpr const char kGreeterConfigFile[] = "/etc/velkor/orbagent-greeter.conf";
