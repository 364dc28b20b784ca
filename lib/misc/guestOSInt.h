// The guest-OS table's types, shared by the mapper and the identifier predicates.

#pragma once

#include <cstdint>

struct GuestVersionRow {
   int32_t major; // -1 ends a list
   int32_t minor;
   int32_t third;
   uint32_t flags;
   int32_t guestOSID;
   const char *toolsImage;
};

// How a family compares, formats and parses names.
enum class GuestFamilyKind {
   exact,             // key, optional "-64"/"-32"
   prefix,            // key and major
   twoDigit,          // key and a two-digit version, always 64-bit
   windows,           // "windows<n>" and "windows<n>-64"
   windowsServer,     // "windows<n>srv-64"
   windowsNextServer, // "windows<n>srvNext-64"
};

struct GuestFamily {
   const char *key;
   const GuestVersionRow *rows;
   uint8_t append64;
   uint8_t append32;
   GuestFamilyKind kind;
};
