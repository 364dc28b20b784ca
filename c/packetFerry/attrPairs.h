// Words of a command line and their name/value pairing.
#pragma once

#include <deque>
#include <map>
#include <string>

using WordQueue = std::deque<std::string>;
using AttrMap = std::map<std::string, std::string>;

// The words of line, split at blanks, tabs, line feeds and carriage returns; case is kept.
WordQueue splitWords(const std::string &line);

// Consumes the words in name/value pairs; the first pair of a name wins. A name left without a
// value stays in the queue for the caller to report. down_ip/down_port and up_ip/up_port are
// folded into down_addrinfo and up_addrinfo ("host|port") unless those are given explicitly.
AttrMap parseAttrPairs(WordQueue &words);
