// Typed look-ups of named settings for one section. Look-ups answer false when a key is absent
// or its value is unusable; nothing is changed then.
#pragma once

#include "RCObject.h"

#include <cstdint>
#include <string>

class SettingsReader : public RCObject {
 public:
   virtual bool IsFileBased() = 0;
   // The function text of the owner's change lines.
   virtual const char *GetName() = 0;
   // The flag must be false (true answers false).
   virtual bool GetString(const std::string &key, bool flag, std::string &value) = 0;
   virtual bool GetUInt32(const std::string &key, uint32_t &value) = 0;
   virtual bool GetBool(const std::string &key, bool &value) = 0;
   // Where a key is read from.
   virtual std::string GetSource(const std::string &key) = 0;
};
