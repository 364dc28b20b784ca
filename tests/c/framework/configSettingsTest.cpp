// Configuration files: the line format, typed look-ups, the watcher, and the look-up across the
// system's three files (in a private mount namespace).

#include "ConfigSettingsReader.h"
#include "StringUtils.h"
#include "logTestSupport.h"
#include "privateSystemDirs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace {

TEST(ConfigSettings, LinesOfTheSectionAreRead)
{
   VMPropertyManager properties;
   ConfigSettingsReader::Parse("  tray.logLevel  =  debug  \n"
                               "TRAY.useLocalTime=false\n"
                               "other.logLevel = trace\n"
                               "noDot = 1\n"
                               "tray.empty =\n"
                               "= tray.x\n"
                               "tray.sub.key = 2\n"
                               "tray.logLevel = info\n"
                               "tray.size = 12 MB\n"
                               "tray.a=b=c\r\n"
                               "no equals sign",
                               "tray", properties);
   std::string value;
   EXPECT_TRUE(properties.GetProperty("logLevel", &value));
   EXPECT_EQ("info", value);
   EXPECT_TRUE(properties.GetProperty("useLocalTime", &value));
   EXPECT_EQ("false", value);
   EXPECT_TRUE(properties.GetProperty("a", &value));
   EXPECT_EQ("b=c", value);
   EXPECT_FALSE(properties.HasProperty("empty"));
   EXPECT_FALSE(properties.HasProperty("key"));
   EXPECT_EQ(4u, properties.GetCount());
   // A NUL byte inside a section does not end its comparison.
   VMPropertyManager other;
   ConfigSettingsReader::Parse(std::string("tr\0y.key = 1\n", 14), std::string("tr\0x", 4), other);
   EXPECT_EQ(0u, other.GetCount());
   ConfigSettingsReader::Parse(std::string("TR\0X.key = 1\n", 14), std::string("tr\0x", 4), other);
   EXPECT_EQ(1u, other.GetCount());
   VMPropertyManager nested;
   ConfigSettingsReader::Parse("tray.sub.key = 2\n", "tray.sub", nested);
   EXPECT_TRUE(nested.HasProperty("key"));
}

TEST(ConfigSettings, TypedLookUps)
{
   ScratchDir scratch;
   WriteText(scratch / "config", "app.tray.number = 12abc\napp.tray.text = no digits\n"
                                 "app.tray.on = TRUE\napp.tray.yes = yes\n");
   ConfigSettingsReader reader("app.tray", scratch / "config");
   uint32_t number = 5;
   EXPECT_TRUE(reader.GetUInt32("number", number));
   EXPECT_EQ(12u, number);
   EXPECT_TRUE(reader.GetUInt32("text", number));
   EXPECT_EQ(0u, number);
   EXPECT_FALSE(reader.GetUInt32("missing", number));
   bool flag = false;
   EXPECT_TRUE(reader.GetBool("on", flag));
   EXPECT_TRUE(flag);
   EXPECT_FALSE(reader.GetBool("yes", flag));
   EXPECT_TRUE(flag);
   std::string text;
   EXPECT_TRUE(reader.GetString("text", false, text));
   EXPECT_EQ("no digits", text);
   EXPECT_FALSE(reader.GetString("text", true, text));
   EXPECT_EQ(scratch.Path() + "/config [app.tray.logLevel]", reader.GetSource("logLevel"));
   EXPECT_STREQ("ConfigFileReader", reader.GetName());
   EXPECT_TRUE(reader.IsFileBased());
   ConfigSettingsReader missing("app.tray", scratch / "none");
   EXPECT_FALSE(missing.GetBool("on", flag));
}

TEST(ConfigSettings, WatcherReloadsAChangedFileAndTheLoggerAppliesIt)
{
   ScratchDir scratch;
   const std::string path = scratch / "config";
   WriteText(path, "Test.watched.logLevel = warn\n");
   RCPtr<Logger> logger = LoggerManager::CreateLogger("watched", "Test", true);
   static_cast<ProxyWriter *>(logger->CreateWriter(kProxyWriter).Get())
       ->SetCallback(ProxyLines::Callback);
   ASSERT_TRUE(logger->AddConfigFile(path));
   ASSERT_TRUE(logger->Start());
   EXPECT_EQ(kLogWarn, logger->GetLevel());
   ProxyLines::Take();

   // An untouched file: nothing happens.
   RCPtr<ConfigSettingsReader> reader(new ConfigSettingsReader(logger.Get(), "Test.watched", path));
   VMPollItem *watcher = reader->GetWatcher();
   EXPECT_TRUE(watcher->Run(true));
   EXPECT_TRUE(ProxyLines::Take().empty());
   WriteText(path, "Test.watched.logLevel = debug\n");
   struct utimbuf times = {time(nullptr) + 10, time(nullptr) + 10};
   ASSERT_EQ(0, utime(path.c_str(), &times));
   // A wake-up by event only records the time.
   EXPECT_TRUE(watcher->Run(false));
   EXPECT_EQ(kLogWarn, logger->GetLevel());
   times.modtime += 10;
   ASSERT_EQ(0, utime(path.c_str(), &times));
   EXPECT_TRUE(watcher->Run(true));
   EXPECT_EQ(kLogDebug, logger->GetLevel());
   EXPECT_EQ(kLogDebug, GetGlobalLogLevel());
   EXPECT_TRUE(ProxyLines::Has(ProxyLines::Take(), "0|ConfigFileReader|logLevel changed to DEBUG"));
   // Touched, same content: applied again (nothing changes, nothing logged).
   times.modtime += 10;
   ASSERT_EQ(0, utime(path.c_str(), &times));
   EXPECT_TRUE(watcher->Run(true));
   EXPECT_EQ(kLogDebug, logger->GetLevel());
   // A file that went away keeps the old values.
   unlink(path.c_str());
   EXPECT_TRUE(watcher->Run(true));
   std::string level;
   EXPECT_TRUE(reader->GetString("logLevel", false, level));
   EXPECT_EQ("debug", level);
   EXPECT_EQ(int(ConfigSettingsReader::kWatchIntervalMs), watcher->GetTimeout());
}

TEST(ConfigSettings, ValueAcrossTheSystemFiles)
{
   std::string why;
   ASSERT_TRUE(EnterPrivateSystemDirs({"/etc", "/usr/lib"}, &why)) << why;
   ScratchDir scratch;
   setenv("HOME", scratch.Path().c_str(), 1);
   ASSERT_EQ(0, mkdir((scratch / ".velkor").c_str(), 0700));
   ASSERT_EQ(0, mkdir("/etc/velkor", 0755));
   ASSERT_EQ(0, mkdir("/usr/lib/velkor", 0755));
   struct Case {
      const char *user, *lib, *etc;
      bool found;
      UINT32 value;
   };
   const Case cases[] = {
       {"0", nullptr, "5", true, 5},
       {"3", "4", "5", true, 3},
       {nullptr, "0", nullptr, true, 0},
       {nullptr, nullptr, nullptr, false, 77},
       {"0", "0", "9", true, 9},
       // Numbers that do not fit in 32 bits are no setting.
       {"4294967297", "-1", "5", true, 5},
       {"99999999999999999999", nullptr, nullptr, false, 77},
   };
   for (const Case &c : cases) {
      const std::pair<const char *, std::string> files[] = {
          {c.user, scratch / ".velkor/config"},
          {c.lib, "/usr/lib/velkor/config"},
          {c.etc, "/etc/velkor/config"},
      };
      for (const auto &f : files) {
         unlink(f.second.c_str());
         if (f.first != nullptr) {
            WriteText(f.second, std::string("tray.setting = ") + f.first + "\n");
         }
      }
      UINT32 value = 77;
      EXPECT_EQ(c.found, StringUtils::GetConfigValue("tray", "setting", &value)) << (&c - cases);
      EXPECT_EQ(c.value, value) << (&c - cases);
   }
   EXPECT_FALSE(StringUtils::GetConfigValue("tray", "setting", nullptr));
}

} // namespace
