// Settings files as the framework reads them, with the files' texts from the input. Byte 0 picks
// the road: StringUtils::GetConfigValue over the user's, /usr/lib's and /etc's files (in a
// private mount namespace whose /etc and /usr/lib are overlays, the user's home a scratch
// folder; needs root, else the road is skipped), or one file applied to an unstarted logger.
// Checked against the harness's own reading of the lines ("section.name = value", the section
// without regard to case, the last line winning): a number is the decimal the value begins with
// (0 without digits), and a value outside 0 .. 2^32-1 counts as no setting; the first file with a
// non-zero value decides, an earlier 0 is kept when no later file has the setting. The logger
// takes the level of a level name, the time zone and the writers' switches of "true" or "false"
// (any case), and every writer follows the buffering switch, also the writers the same file
// made.

#include "ConfigSettingsReader.h"
#include "LogDefault.h"
#include "LogWriter.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "StringUtils.h"
#include "VMMutex.h"
#include "fuzzInput.h"

#include "privateSystemDirs.h"
#include "scratchDir.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Trimmed(const std::string &text)
{
   size_t begin = 0;
   size_t end = text.size();
   while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) {
      begin++;
   }
   while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) {
      end--;
   }
   return text.substr(begin, end - begin);
}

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

// The settings of section in a file's text.
std::map<std::string, std::string> Settings(const std::string &text, const std::string &section)
{
   std::map<std::string, std::string> settings;
   size_t start = 0;
   while (start <= text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end;
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t equals = line.find('=');
      if (equals == std::string::npos) {
         continue;
      }
      const std::string key = Trimmed(line.substr(0, equals));
      const size_t dot = key.rfind('.');
      if (dot == std::string::npos) {
         continue;
      }
      const std::string name = Trimmed(key.substr(dot + 1));
      const std::string value = Trimmed(line.substr(equals + 1));
      if (!name.empty() && !value.empty() && SameSection(key.substr(0, dot), section)) {
         settings[name] = value;
      }
   }
   return settings;
}

// A stored value as a number: the decimal it begins with (after blanks and a sign), 0 without
// digits; none outside 0 .. 2^32-1.
std::optional<uint32_t> Number(const std::string &text)
{
   const char *p = text.c_str();
   while (isspace(static_cast<unsigned char>(*p))) {
      p++;
   }
   const bool negative = *p == '-';
   if (*p == '-' || *p == '+') {
      p++;
   }
   uint64_t value = 0;
   for (; *p >= '0' && *p <= '9'; p++) {
      value = value * 10 + uint64_t(*p - '0');
      if (value > UINT32_MAX) {
         return std::nullopt;
      }
   }
   if (negative && value != 0) {
      return std::nullopt;
   }
   return uint32_t(value);
}

std::optional<bool> Switch(const std::map<std::string, std::string> &settings,
                           const std::string &key)
{
   const auto it = settings.find(key);
   if (it == settings.end()) {
      return std::nullopt;
   }
   std::string lower;
   for (char c : it->second.substr(0, it->second.find('\0'))) {
      lower += char(tolower(static_cast<unsigned char>(c)));
   }
   if (lower == "true" || lower == "false") {
      return lower == "true";
   }
   return std::nullopt;
}

struct SystemFiles {
   bool ready = false;
   ScratchDir home;
   std::string files[3];
   SystemFiles()
   {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/usr/lib"}, &why)) {
         return;
      }
      setenv("HOME", home.path().c_str(), 1);
      ready = mkdir((home / ".velkor").c_str(), 0700) == 0 && mkdir("/etc/velkor", 0755) == 0 &&
              mkdir("/usr/lib/velkor", 0755) == 0;
      files[0] = home / ".velkor/config";
      files[1] = "/usr/lib/velkor/config";
      files[2] = "/etc/velkor/config";
   }
};

void ConfigValue(FuzzInput &in)
{
   static SystemFiles *system = new SystemFiles();
   if (!system->ready) {
      return;
   }
   // C strings: the look-up sees them up to a NUL.
   std::string section = in.Byte() % 2 == 0 ? "tray" : in.Text(in.Byte() % 8);
   std::string name = in.Byte() % 2 == 0 ? "setting" : in.Text(in.Byte() % 8);
   section = section.substr(0, section.find('\0'));
   name = name.substr(0, name.find('\0'));
   std::optional<uint32_t> expected;
   bool decided = false;
   for (const std::string &file : system->files) {
      unlink(file.c_str());
      const uint8_t how = in.Byte();
      if (how % 4 == 0) {
         continue; // no file
      }
      const std::string text = in.Text(size_t(in.Byte()) << (how % 4 == 3 ? 4 : 0));
      std::ofstream(file, std::ios::binary) << text;
      const auto settings = Settings(text, section);
      const auto it = settings.find(name);
      if (decided || it == settings.end()) {
         continue;
      }
      if (const std::optional<uint32_t> value = Number(it->second)) {
         expected = value;
         decided = *value != 0;
      }
   }
   UINT32 value = 0xA5A5A5A5;
   const bool found = StringUtils::GetConfigValue(section.c_str(), name.c_str(), &value);
   FUZZ_CHECK(found == expected.has_value() && value == expected.value_or(0xA5A5A5A5));
}

void LoggerFile(FuzzInput &in)
{
   static const ScratchDir scratch;
   static const std::string path = scratch / "logger.config";
   const std::string text = in.Rest();
   std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
   RCPtr<Logger> logger(new Logger("fuzz", "app", LoggerManager::GetMessageManager()));
   RCPtr<SettingsReader> reader(new ConfigSettingsReader("app.fuzz", path));
   {
      VMMutexHolder hold(LogMutex());
      logger->ApplySettings(reader);
   }
   const auto settings = Settings(text, "app.fuzz");
   int level = kLogInfo;
   if (const auto it = settings.find("logLevel"); it != settings.end()) {
      const int named = StringUtils::GetLogLevel(it->second, kLogNever);
      level = named != kLogNever ? named : level;
   }
   FUZZ_CHECK(logger->GetLevel() == level);
   FUZZ_CHECK(logger->UsesLocalTime() == Switch(settings, "useLocalTime").value_or(true));
   const std::pair<int, const char *> writers[] = {{kFileWriter, "logEnabled"},
                                                   {kSocketWriter, "logToSyslog"},
                                                   {kDebugWriter, "logToDebugView"},
                                                   {kStdOutWriter, "logToStdout"},
                                                   {kStdErrWriter, "logToStderr"}};
   const std::optional<bool> buffering = Switch(settings, "enableBuffering");
   for (const auto &w : writers) {
      const std::optional<bool> on = Switch(settings, w.second);
      RCPtr<LogWriter> writer = logger->GetWriter(w.first);
      // A writer is made by a switch that turns it on; one turned off is not made.
      FUZZ_CHECK(writer.IsNull() == !on.value_or(false));
      if (writer) {
         FUZZ_CHECK(writer->IsEnabled());
         if (buffering) {
            FUZZ_CHECK(writer->IsBatchMode() == *buffering);
         }
      }
   }
   logger->Shutdown();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzInput in(data, size);
   if (in.Byte() % 2 == 0) {
      LoggerFile(in);
   } else if (geteuid() == 0) {
      ConfigValue(in);
   }
   return 0;
}
