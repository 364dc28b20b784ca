// The agent's configuration files as the recorder reads them: the session mode and address
// family from "/etc/velkor/orbagent-config.txt" and the single-sign-on name format from
// "/etc/velkor/orbagent-custom.conf", and the full login name that format gives.
#pragma once

#include <istream>
#include <string>

namespace recorderConfig {

constexpr const char *kAgentConfigPath = "/etc/velkor/orbagent-config.txt";
constexpr const char *kAgentCustomConfigPath = "/etc/velkor/orbagent-custom.conf";

// Every line beginning "SINGLETON_MODE" that does not contain "SINGLETON_MODE=true" sets
// multiSession (logged per line); other lines are ignored.
void ScanMultipleSession(std::istream &in, bool &multiSession);
// Every line beginning "USE_IPV6" that contains "USE_IPV6=true" sets ipv6 (logged per line).
void ScanIPv6(std::istream &in, bool &ipv6);
// Both scans of the agent's configuration file; a file that does not open leaves both flags
// (logged once per scan).
void ReadAgentConfig(const std::string &path, bool &multiSession, bool &ipv6);

// The value of the first "SSOUserFormat=" line (leading white space skipped, "#" lines
// skipped, the rest of the line kept as it is); empty when there is none.
std::string ScanSsoUserFormat(std::istream &in);
// ScanSsoUserFormat of the file; empty when it does not open.
std::string ReadSsoUserFormat(const std::string &path);

// The login name for user and domain: the user itself for an empty format; else the format with
// its first "[username]" and first "[domain]" replaced in one pass (what the names hold is not
// looked at again); empty when the format has no "[username]".
std::string FullUserName(const std::string &format, const std::string &user,
                         const std::string &domain);

} // namespace recorderConfig
