// The greeter's environment and configuration files: the greeter configuration (group
// "SSOFailed", "defaultUsername"), the private configuration (group "SessionChooser",
// "desktopEnvWhitelist") and the install record that says whether smart-card redirection is
// installed. Each reader logs its failure and leaves the defaults; an absent key file, which is
// optional, is a debug line.
#pragma once

#include <string>
#include <vector>

constexpr const char kGreeterConfigPath[] = "/etc/velkor/orbagent-greeter.conf";
constexpr const char kGreeterPrivateConfigPath[] =
    "/usr/share/velkor/orbagent-greeter-private.conf";
constexpr const char kInstallRecordPath[] = "/etc/velkor/orbagent-config.txt";

// GDK_CORE_DEVICE_EVENTS=1, the locale from the environment, and the text domain "vlkdmGreeter".
void greeterInitEnvironment();
// *defaultUsername from [SSOFailed] defaultUsername when present (false when it does not parse).
bool greeterLoadConfig(const char *path, bool *defaultUsername);
// *whitelist from [SessionChooser] desktopEnvWhitelist when present and not empty.
bool greeterLoadPrivateConfig(const char *path, std::vector<std::string> *whitelist);
// True at the first line "SCREDIRINST=true\n" (lines of up to 255 characters; a line that is
// longer counts as several, and a last line without its newline does not count).
bool greeterIsSmartCardInstalled(const char *path);
