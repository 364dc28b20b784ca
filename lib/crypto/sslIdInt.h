// Seams of the known-host store for tests and fuzzing.
#pragma once

#include <cstdint>
#include <string>

// Whether a known-id host field matches the host name (hashed or a comma list).
bool SslIdHostFieldMatches(const std::string &field, const char *hostName);

// Splits a known-id line into its first three fields; false when it has fewer than three.
bool SslIdSplitLine(const std::string &line, std::string fields[3], size_t offsets[3]);

// Replaces the in-memory db's clock (microseconds); null restores the system up time.
void SslIdMemoryDbSetClock(uint64_t (*clock)());
