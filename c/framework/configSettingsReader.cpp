// Configuration-file settings and their watcher; the one-shot look-up across the system's files.

#include "ConfigSettingsReader.h"

#include "FileUtils.h"
#include "LogDefault.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "StringUtils.h"
#include "frameworkTypes.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Sections compare without regard to letter case, over their whole length (a NUL byte inside a
// line does not end the comparison).
bool SameSection(const std::string &a, const std::string &b)
{
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
         return false;
      }
   }
   return true;
}

} // namespace

ConfigSettingsReader::ConfigSettingsReader(const std::string &section, const std::string &path)
    : section_(section), path_(path)
{
   Load();
}

ConfigSettingsReader::ConfigSettingsReader(Logger *owner, const std::string &section,
                                           const std::string &path)
    : section_(section), path_(path), owner_(owner)
{
   RCPtr<PollConfigFileWatcher> watcher(new PollConfigFileWatcher(this));
   // The first run only records the file's current time.
   watcher->Run(false);
   watcher_ = watcher;
   Load();
   LoggerManager::GetPollThread()->AddItemWithEvent(watcher_.Get(), nullptr, kWatchIntervalMs);
}

ConfigSettingsReader::~ConfigSettingsReader()
{
   if (watcher_) {
      watcher_->RemoveFromPollThread(true);
      watcher_->Forget();
   }
}

VMPollItem *ConfigSettingsReader::GetWatcher() const
{
   return watcher_.Get();
}

void ConfigSettingsReader::Parse(const std::string &text, const std::string &section,
                                 VMPropertyManager &properties)
{
   size_t start = 0;
   while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t equals = line.find('=');
      if (equals == std::string::npos) {
         continue;
      }
      const std::string key = StringUtils::Trim(line.substr(0, equals));
      const size_t dot = key.rfind('.');
      if (dot == std::string::npos) {
         continue;
      }
      const std::string lineSection = key.substr(0, dot);
      const std::string name = StringUtils::Trim(key.substr(dot + 1));
      const std::string value = StringUtils::Trim(line.substr(equals + 1));
      if (name.empty() || value.empty() || !SameSection(lineSection, section)) {
         continue;
      }
      properties.SetProperty(name, value);
   }
}

bool ConfigSettingsReader::Load()
{
   properties_.Clear();
   std::string text;
   if (!FileUtils::ReadFile(path_, &text, false)) {
      return false;
   }
   Parse(text, section_, properties_);
   return true;
}

bool ConfigSettingsReader::GetString(const std::string &key, bool flag, std::string &value)
{
   return !flag && properties_.GetProperty(key, &value);
}

bool ConfigSettingsReader::GetUInt32(const std::string &key, uint32_t &value)
{
   std::string text;
   if (!properties_.GetProperty(key, &text)) {
      return false;
   }
   // A number that does not fit (a negative one included) is no setting: cut to 32 bits it
   // would be another number.
   const char *p = text.c_str();
   while (isspace(static_cast<unsigned char>(*p))) {
      p++;
   }
   errno = 0;
   const unsigned long long number = strtoull(p, nullptr, 10);
   if (errno == ERANGE || number > UINT32_MAX || (*p == '-' && number != 0)) {
      return false;
   }
   value = uint32_t(number);
   return true;
}

bool ConfigSettingsReader::GetBool(const std::string &key, bool &value)
{
   std::string text;
   if (!properties_.GetProperty(key, &text)) {
      return false;
   }
   if (strcasecmp(text.c_str(), "true") == 0) {
      value = true;
      return true;
   }
   if (strcasecmp(text.c_str(), "false") == 0) {
      value = false;
      return true;
   }
   return false;
}

std::string ConfigSettingsReader::GetSource(const std::string &key)
{
   return path_ + " [" + section_ + "." + key + "]";
}

bool ConfigSettingsReader::PollConfigFileWatcher::Run(bool timedOut)
{
   if (reader_ == nullptr) {
      return false;
   }
   VMMutexHolder hold(LogMutex());
   time_t modified = 0;
   if (!FileUtils::GetModificationTime(reader_->path_, &modified) || modified == lastSeen_) {
      return true;
   }
   if (timedOut) {
      if (IsLogLevelEnabled(kLogDebug)) {
         LogDefault("virtual bool ConfigSettingsReader::PollConfigFileWatcher::Run(bool)",
                    kLogDebug, "%s changed - rereading file", reader_->path_.c_str());
      }
      if (reader_->Load() && reader_->owner_ != nullptr) {
         reader_->owner_->ApplySettings(RCPtr<SettingsReader>(reader_));
      }
   }
   lastSeen_ = modified;
   return true;
}

namespace StringUtils {

bool GetConfigValue(const char *section, const char *name, UINT32 *value)
{
   if (value == nullptr || section == nullptr || name == nullptr) {
      return false;
   }
   std::string home;
   if (const char *env = getenv("HOME")) {
      home = env;
   } else {
      struct passwd entry;
      struct passwd *found = nullptr;
      char buffer[4096];
      if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr) {
         home = found->pw_dir;
      }
   }
   const std::string files[] = {
       home.empty() ? std::string() : Format("%s/.velkor/config", home.c_str()),
       "/usr/lib/velkor/config",
       "/etc/velkor/config",
   };
   bool found = false;
   for (const std::string &file : files) {
      if (file.empty()) {
         continue;
      }
      RCPtr<ConfigSettingsReader> reader(new ConfigSettingsReader(section, file));
      uint32_t setting = 0;
      if (!reader->GetUInt32(name, setting)) {
         continue;
      }
      *value = setting;
      found = true;
      if (IsLogLevelEnabled(kLogTrace)) {
         LogDefault("bool StringUtils::GetConfigValue(const char*, const char*, UINT32*)",
                    kLogTrace, "Found value=%d for setting %s.%s, in %s file.\n", int(setting),
                    section, name, file.c_str());
      }
      if (setting != 0) {
         break;
      }
   }
   return found;
}

} // namespace StringUtils
