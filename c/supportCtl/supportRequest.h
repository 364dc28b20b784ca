// The support request that supportCtl sends to the agent's IPC server and the answer it waits
// for: the request is XML text that begins with "<admin><id>", and the answer to it is the data
// message whose text begins with the request's identifier element ("<id>42</id>").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

constexpr size_t kMaxRequestBytes = 2048;

// True when the request is 1 to kMaxRequestBytes bytes long, begins with "<admin><id>" and has
// an "</id>" after that.
bool RequestIsWellFormed(std::string_view request);

// The identifier element of a well-formed request: from its first "<id>" up to and including
// the first "</id>" after it.
std::string AnswerPrefix(std::string_view request);

// A server message as text: its length bytes, cut at the first NUL.
std::string_view AnswerText(const char *buffer, size_t length);

// True when the message's text begins with the whole prefix.
bool AnswerMatches(const char *buffer, size_t length, std::string_view prefix);

} // namespace support
