// The single sign-on types of a desktop's login, as the desktop manager names them on the
// launcher's command line and in its SSO requests.
#pragma once

#include <string>

enum SsoType {
   kSsoPassword = 0,
   kSsoDoviran = 1, // certificate single sign-on
   kSsoSmartcard = 2,
   kSsoNone = 3,
};

// "password" 0, "doviran" 1, "smartcard" 2, any other text (also empty) 3.
int mapSsoType(const std::string &text);
