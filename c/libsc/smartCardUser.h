// One smart-card search: the settings of configPath, the module loaded and initialised, a slot
// chosen (waiting for a token as configured), the token's certificates mapped to a login name,
// and everything released again.
#pragma once

#include <string>

// 0 with *user set when a certificate on the token maps to a login name; -1 (logged) otherwise.
int smartCardGetUser(const char *configPath, std::string *user);
