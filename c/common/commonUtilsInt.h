// Internals of CommonUtils shared by its files, its tests and its fuzz targets: the parsers of
// outside texts (desktop-id files, os-release files, distribution names, display names) as pure
// functions, and the ownership change of an open file.
#pragma once

#include <string>

namespace commonUtils {

// The value of the first line of a desktop-id file's content that begins with "DESKTOPID=" (empty
// lines skipped, the value not trimmed), or empty.
std::string DesktopIdFromText(const std::string &content);

// The distribution name that a lower-case text names by substring, in the order rhel, centos,
// rocky, ubuntu, sled/sles/suse, debian; empty, with a warning, for none.
std::string MatchDistribution(const std::string &lowerText);

// The name of the first line of an os-release content that, lower-cased, begins with "id=" and
// names a known distribution; empty when none does.
std::string DistributionFromOsRelease(const std::string &content);

// The display number of a display name (behind its first colon, else the whole name) into
// number; false when it is not [0-9]+ with at most one .[0-9]+ part.
bool DisplayNumber(const std::string &display, std::string &number);

// Gives the open file to the user, group unchanged; path only names it in the log.
bool FileChownFd(int fd, const std::string &path, const std::string &user);

} // namespace commonUtils
