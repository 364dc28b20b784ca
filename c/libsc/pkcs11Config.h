// The smart-card search's settings: group "PKCS11" of the greeter configuration, re-read at
// every search. "module", "service" and "mapper" are required; the slot is chosen by
// "slotDescription" (when not blank), else by "slotNum" (when not -1), else the first slot with a
// token; "waitForToken" is in milliseconds (-1 without limit, 0 not at all).
#pragma once

#include <string>

enum SlotSelectMode {
   SLOT_BY_DESCRIPTION = 0,
   SLOT_BY_NUMBER = 1,
   SLOT_FIRST_WITH_TOKEN = 2,
};

struct Pkcs11Config {
   std::string module;
   std::string service;
   std::string mapper;
   std::string slotDescription;
   int slotNum = -1;
   int waitForToken = 10000;
   SlotSelectMode mode = SLOT_FIRST_WITH_TOKEN;
};

constexpr size_t kPkcs11PathMax = 4095;
constexpr size_t kPkcs11DescriptionMax = 1023;

// Reads the key file at path into config (cleared first). False (logged) when the file cannot
// be read, a required key is missing or empty, or a text is longer than its limit (4095, or 1023
// for the description). An integer that does not parse reads as 0.
bool pkcs11LoadConfig(const char *path, Pkcs11Config *config);
