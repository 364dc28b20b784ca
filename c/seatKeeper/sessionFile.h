// The choice of the user's desktop session file: the session the accounts service records for
// the user ("Session", then "XSession"), else the distribution's default (ubuntu.desktop on
// Ubuntu, else gnome.desktop), else the first usable file by path, among the ".desktop" files of
// the "xsessions" folder of each system data directory.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

// The chosen file's path for the user, or empty (logged) when no usable file exists.
std::string getSessionFilePath(const std::string &user);

// The choice over the given data directories (searched in order): a usable file whose base name
// is configured wins at once; then the distribution's default; then the first usable file by
// path text. Empty when none is usable.
std::string chooseSessionFile(const std::string &configured, const std::string &distribution,
                              const std::vector<std::string> &dataDirs);

// The session name the accounts service on the system bus holds for the user: "Session", else
// "XSession"; empty when neither is set, the user is unknown or the service cannot be reached.
std::string accountsSessionName(const std::string &user);

// A session file may be started: not "Hidden", its "TryExec" (when present) found in the
// search path, and an "Exec" key present.
bool isUsableSessionFile(GKeyFile *file);
