// Seams of the UUID code: the firmware-table walker and the host search under a root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Walks a firmware structure table; count < 0 is unlimited. True with the last usable
// system-information UUID when the walk reaches the end exactly.
bool UUIDFindInFirmwareTable(const uint8_t *start, const uint8_t *end, long count,
                             uint8_t uuid[16]);

// Searches the firmware sources below root ("" for the real ones); logs when verbose.
bool UUIDHostSearch(const std::string &root, bool verbose, uint8_t uuid[16]);

// The host identifier text: the firmware UUID, else the host id when valid (or flag < 0),
// else the proper host UUID.
std::string UUIDHostIdText(bool found, const uint8_t uuid[16], int flag, long hostId);

// The 24-bit organizationally unique identifier in world-wide names.
constexpr uint32_t kWwnOui = 0x0af1e7;
