// Settings of one section from a configuration file of "section.name = value" lines: the key
// before the first "=" (trimmed) holds the section before its last "." (compared without regard
// to case) and the name after it; the value follows the "=" (trimmed). Lines without both a name
// and a value, or of another section, are ignored; a later line replaces an earlier one. There is
// no comment syntax.
// A reader made for a logger watches its file: a poll item on the "Logger" poll thread looks at
// the file's modification time every 60 seconds and, on a change, reloads it and has the logger
// apply it (under LogMutex()).
#pragma once

#include "RCPtr.h"
#include "SettingsReader.h"
#include "VMPollItem.h"
#include "VMPropertyManager.h"

#include <ctime>
#include <string>

class Logger;

class ConfigSettingsReader : public SettingsReader {
 public:
   static constexpr int32_t kWatchIntervalMs = 60000;

   // A plain reader: loads the file once.
   ConfigSettingsReader(const std::string &section, const std::string &path);
   // A watched reader for owner.
   ConfigSettingsReader(Logger *owner, const std::string &section, const std::string &path);
   ~ConfigSettingsReader() override;

   bool IsFileBased() override { return true; }
   const char *GetName() override { return "ConfigFileReader"; }
   bool GetString(const std::string &key, bool flag, std::string &value) override;
   // The decimal number the stored value begins with (text without digits gives 0); false for
   // a number outside 0 .. 2^32-1.
   bool GetUInt32(const std::string &key, uint32_t &value) override;
   // "true" or "false", without regard to case.
   bool GetBool(const std::string &key, bool &value) override;
   // "<path> [<section>.<key>]".
   std::string GetSource(const std::string &key) override;

   // Reads the file again; false (and no settings) when it cannot be opened.
   bool Load();
   // Parses configuration text into the settings of section (used by Load).
   static void Parse(const std::string &text, const std::string &section,
                     VMPropertyManager &properties);
   VMPollItem *GetWatcher() const;
   const std::string &GetPath() const { return path_; }

   class PollConfigFileWatcher : public VMPollItem {
    public:
      explicit PollConfigFileWatcher(ConfigSettingsReader *reader)
          : VMPollItem("ConfigFileWatcher"), reader_(reader)
      {
      }
      bool Run(bool timedOut) override;
      void Forget() { reader_ = nullptr; }

    private:
      time_t lastSeen_ = 0;
      ConfigSettingsReader *reader_;
   };

 private:
   const std::string section_;
   const std::string path_;
   VMPropertyManager properties_;
   RCPtr<PollConfigFileWatcher> watcher_;
   Logger *owner_ = nullptr;
};

namespace StringUtils {
// An unsigned setting from the user's "~/.velkor/config", then "/usr/lib/velkor/config", then
// "/etc/velkor/config": the first non-zero value wins; a 0 lets a later file override it.
// False (value unchanged) when no file has it.
bool GetConfigValue(const char *section, const char *name, UINT32 *value);
} // namespace StringUtils
