// A logger's settings sources: which keys are read, in which order, and what each one changes.

#include "ConfigSettingsReader.h"
#include "LogDefault.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "StringUtils.h"
#include "VMMutex.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keys of the file writer's numbers and the writer settings they map to.
const std::pair<const char *, const char *> kFileNumbers[] = {
    {"logMaxDaysKept", "maxDaysKept"},
    {"logMaxNumFiles", "maxNumFiles"},
    {"logMinAgeInHours", "minAgeInHours"},
    {"logMaxFileSizeMB", "maxFileSizeMB"},
    {"logMaxRollingFiles", "maxRollingFiles"},
    {"logDiskThresholdLowMB", "diskThresholdLowMB"},
    {"logDiskThresholdHighMB", "diskThresholdHighMB"},
};

const char *OnOff(bool on)
{
   return on ? "TRUE" : "FALSE";
}

// "<tag> - <key> changed to <value>" (no tag: "<key> changed to <value>").
void ChangeLine(SettingsReader &reader, const char *tag, const char *key, const char *value)
{
   LogDefault(reader.GetName(), kLogAlways, "%s%s%s changed to %s", tag, *tag ? " - " : "", key,
              value);
}

// The platform trace switch: a registry value this platform does not have.
bool TraceSwitchOn()
{
   return strcasecmp(
              StringUtils::RegGetString(std::string("HKLM\\SOFTWARE\\Policies\\Velkor\\Trace"))
                  .c_str(),
              "true") == 0 ||
          strcasecmp(
              StringUtils::RegGetString(std::string("HKLM\\SOFTWARE\\Velkor\\Trace")).c_str(),
              "true") == 0;
}

} // namespace

bool Logger::AddConfigFile(const std::string &path)
{
   VMMutexHolder hold(LogMutex());
   if (appName_.empty() || path.empty()) {
      return false;
   }
   settingsReaders_.emplace_back(new ConfigSettingsReader(this, appName_ + "." + name_, path));
   return true;
}

void Logger::ApplyAllSettings()
{
   VMMutexHolder hold(LogMutex());
   for (const RCPtr<SettingsReader> &reader : settingsReaders_) {
      ApplySettings(reader);
   }
}

void Logger::ApplyLevel(int level, const char *source)
{
   if (level == level_.load()) {
      return;
   }
   level_.store(level);
   LoggerManager::UpdateGlobalLevel(this);
   LogDefault(source, kLogAlways, "%s changed to %s", "logLevel", LevelName(level));
}

void Logger::ApplySettings(const RCPtr<SettingsReader> &reader)
{
   SettingsReader &r = *reader;
   const bool started = started_.load();

   std::string text;
   levelSource_ = r.GetSource("logLevel");
   if (r.GetString("logLevel", false, text)) {
      // A name that is no level counts as NEVER.
      const int level = StringUtils::GetLogLevel(text, kLogNever);
      if (level != kLogNever || started) {
         ApplyLevel(level, r.GetName());
      }
   } else if (useTraceSwitch_ && !r.IsFileBased() && TraceSwitchOn()) {
      ApplyLevel(kLogDebug, r.GetName());
   } else if (started) {
      ApplyLevel(kLogInfo, r.GetName());
   }

   bool flag = true;
   const bool hasLocalTime = r.GetBool("useLocalTime", flag);
   if ((hasLocalTime || started) && flag != useLocalTime_.load()) {
      useLocalTime_.store(flag);
      LoggerManager::UpdateGlobalLevel(this);
      ChangeLine(r, "", "useLocalTime", OnOff(flag));
   }

   ApplyFileSettings(reader);
   ApplySocketSettings(reader);
   ApplyBooleanWriter(reader, kDebugWriter, "logToDebugView", "DEBUG");
   ApplyBooleanWriter(reader, kStdOutWriter, "logToStdout", "STDOUT");
   ApplyBooleanWriter(reader, kStdErrWriter, "logToStderr", "STDERR");

   // After the writers: those the same settings made follow the switch too.
   bool buffering = true;
   if (r.GetBool("enableBuffering", buffering) || started) {
      for (auto &entry : writers_) {
         if (entry.second->IsBatchMode() != buffering) {
            entry.second->SetBatchMode(buffering);
            ChangeLine(r, "", "enableBuffering", OnOff(buffering));
         }
      }
   }
}

void Logger::ApplyBooleanWriter(const RCPtr<SettingsReader> &reader, int kind, const char *key,
                                const char *tag)
{
   if (writers_.count(kind) == 0 && !createWriters_) {
      return;
   }
   bool on = false;
   if (!reader->GetBool(key, on)) {
      return;
   }
   RCPtr<LogWriter> writer = GetWriter(kind);
   if (on && !writer) {
      writer = CreateWriter(kind);
      if (!writer) {
         return;
      }
   }
   if (!writer || writer->IsEnabled() == on) {
      return;
   }
   if (!on && started_.load()) {
      ChangeLine(*reader, tag, key, OnOff(on));
   }
   writer->SetEnabled(on);
   if (on && started_.load()) {
      ChangeLine(*reader, tag, key, OnOff(on));
   }
}

void Logger::ApplyFileSettings(const RCPtr<SettingsReader> &reader)
{
   if (writers_.count(kFileWriter) == 0 && !createWriters_) {
      return;
   }
   const bool started = started_.load();
   bool on = false;
   if (reader->GetBool("logEnabled", on)) {
      RCPtr<LogWriter> writer = GetWriter(kFileWriter);
      if (on && !writer) {
         writer = CreateWriter(kFileWriter);
      }
      if (writer && writer->IsEnabled() != on) {
         writer->SetEnabled(on);
         if (started) {
            ChangeLine(*reader, "FILE", "logEnabled", OnOff(on));
         }
      }
   }
   RCPtr<LogWriter> writer = GetWriter(kFileWriter);
   if (!writer) {
      return;
   }
   std::string text;
   if (!started && reader->GetString("logDirectory", false, text)) {
      writer->SetSetting("folderPath", text.c_str());
   }
   for (const auto &number : kFileNumbers) {
      uint32_t value = 0;
      if (!reader->GetUInt32(number.first, value)) {
         continue;
      }
      std::string current;
      writer->GetSetting(number.second, current);
      if (!current.empty() && strtoul(current.c_str(), nullptr, 10) == value) {
         continue;
      }
      writer->SetSetting(number.second, std::to_string(value).c_str());
      if (started) {
         LogDefault(reader->GetName(), kLogAlways, "FILE - %s changed to %u", number.first, value);
      }
   }
}

void Logger::ApplySocketSettings(const RCPtr<SettingsReader> &reader)
{
   if (writers_.count(kSocketWriter) == 0 && !createWriters_) {
      return;
   }
   ApplyBooleanWriter(reader, kSocketWriter, "logToSyslog", "SOCKET");
   RCPtr<LogWriter> writer = GetWriter(kSocketWriter);
   if (!writer || started_.load()) {
      return;
   }
   std::string address;
   if (reader->GetString("logRemoteAddress", false, address)) {
      writer->SetSetting("remoteAddress", address.c_str());
   }
   uint32_t port = 0;
   if (reader->GetUInt32("logRemotePort", port)) {
      writer->SetSetting("remotePort", std::to_string(port).c_str());
   }
}
