// What a user reads for the way a Flarn connection was refused or ended: the transport's result
// (ZNXConnectionResult) in words, with its name for the log reader.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

// "the host refused the ticket: it is unknown or used already (ZNXCONNECT_REJECTED)" and the
// like; results without words of their own keep the library's name.
std::string EndReasonInWords(int32_t result);

} // namespace demo
