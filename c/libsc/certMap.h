// From a token's X.509 certificate to a login name: the certificate's common names looked up in
// a map file of lines "<text holding the name> -> <login name>". The first line that holds the
// name with "->" after it gives the login name: the rest of the line after "->", leading white
// space and one opening double quote skipped, one closing double quote (the last character)
// dropped; trailing blanks stay part of the name. The name is found anywhere in the line.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int kCertInfoCommonNames = 1;
constexpr size_t kCertMaxCommonNames = 15;
constexpr size_t kMapLineMax = 1023;
constexpr const char kCertMapper[] = "CN";
constexpr const char kMapSeparator[] = "->";

// The login name for cert through the map file at mapFile; mapper must be "CN". None (logged)
// for no certificate, a blank path or mapper, another mapper or no matching line.
std::optional<std::string> certMapUser(X509 *cert, const char *mapper, const char *mapFile);

// The first common name of cert looked up in mapFile (certFindInMapFile).
std::optional<std::string> certMapCommonName(X509 *cert, const char *mapFile);

// The subject's common names in subject order (UTF-8, at most 15) for type kCertInfoCommonNames;
// an entry that cannot be read ends the list with what was gathered. Empty (logged) for no
// certificate, another type, no subject or no common name.
std::vector<std::string> certGetInfo(X509 *cert, int type);

// The login name of the first line of the map file that maps name. Lines are at most 1023
// characters; a longer line is skipped whole (logged). None for a blank path or name, a file that
// cannot be opened (logged) or no matching line.
std::optional<std::string> certFindInMapFile(const char *path, std::string_view name);

// One map line (without or with its line end): the login name when the line holds name and,
// after it, separator followed by a non-empty name.
std::optional<std::string> certParseMapLine(std::string_view line, std::string_view name,
                                            std::string_view separator);
