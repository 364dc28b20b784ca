// A string-to-string property store with a compact escaped text form: letters and digits stand
// for themselves, every other byte is "/" and two upper-case hexadecimal digits; entries are
// written in name order as name "," value, with "," between them ("a b"=1, "x"="2/3" gives
// a/20b,1,x,2/2F3). Not locked: callers serialise access.
#pragma once

#include "RCObject.h"

#include <map>
#include <string>

class VMPropertyManager : public RCObject {
 public:
   // Inserts or replaces.
   void SetProperty(const std::string &name, const std::string &value);
   // True when the name exists; the value is copied out when value is not null.
   bool GetProperty(const std::string &name, std::string *value) const;
   bool HasProperty(const std::string &name) const { return GetProperty(name, nullptr); }
   bool RemoveProperty(const std::string &name);
   void Clear() { properties_.clear(); }
   size_t GetCount() const { return properties_.size(); }
   const std::map<std::string, std::string> &GetAll() const { return properties_; }

   std::string Serialize() const;
   // Adds the pairs of a serialised text; false for an odd number of fields (the last is
   // ignored) or a bad escape (the pairs before it are kept). Null counts as empty.
   bool Deserialize(const std::string &text);
   bool Deserialize(const char *text);

 private:
   std::map<std::string, std::string> properties_;
};
