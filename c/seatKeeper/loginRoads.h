// The login steps of the launcher's flow: single sign-on, the greeter road and the login's
// records. The flow (launcherFlow.cpp) decides when each runs.
#pragma once

#include <string>
#include <vector>

// Called on the pipe thread with a desktop manager's SSO request (the secret is never logged).
void postSsoCredentials(const std::string &type, const std::string &user,
                        const std::string &secret);

// The password single sign-on before the X server starts: waits up to 15 seconds for the
// credentials from the pipe and has PAM log them in under the 120-second login timer. *user
// receives the user PAM logged in, or the user name that arrived when the login failed.
bool ssoPasswordLogin(std::string *user);

enum class GreeterRoadResult { kLoggedIn, kGreeterFailed, kLoginFailed };

// The greeter road: opens the greeter link for the display, starts the greeter with its
// environment, waits for a login over the link (presetting userHint), then closes the link and
// stops the greeter. *user receives the logged-in user.
GreeterRoadResult runGreeterRoad(const std::string &display, const std::vector<std::string> &env,
                                 const std::string &userHint, std::string *user);

// Login (7) and logout (8) records in utmp and /var/log/wtmp.
void writeWtmpRecord(bool login, const std::string &user);
// The session's virtual terminal: the first free one, opened at the first call and kept open for
// the launcher's life; the login passes it to PAM (PAM_TTY, XDG_VTNR) before the session opens.
struct SessionTerminal {
   int fd = -1; // -1 when none could be opened (logged)
   int number = 0;
   std::string device; // "/dev/ttyN"
};
const SessionTerminal &sessionTerminal();
