// What settings files do to a logger before and after it starts.

#include "ConfigSettingsReader.h"
#include "FileWriter.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Writes settings text into small config files, applies them to a logger through a
// ConfigSettingsReader, and checks which ones take effect before and after Start. Each call
// numbers its file from a static counter, so an earlier reader's file is not overwritten. The
// usual path is an unstarted logger from ProxyLogger, a first ApplySettings, Start, and then a
// second ApplySettings whose change lines are read from ProxyLines. The tests hold LogMutex around
// their ApplySettings calls.
RCPtr<SettingsReader> Settings(ScratchDir &scratch, const std::string &text,
                               const char *section = "Test.settings")
{
   static int n = 0;
   const std::string path = scratch / ("config" + std::to_string(n++));
   WriteText(path, text);
   return RCPtr<SettingsReader>(new ConfigSettingsReader(section, path));
}

// Returns the logger unstarted, unlike StartProxyLogger, because writers can be created and the
// level set only before Start. The proxy callback is in place by then, so startup lines reach
// ProxyLines as well.
RCPtr<Logger> ProxyLogger(int level = kLogInfo)
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger("settings", "Test", true);
   logger->SetLevel(level);
   static_cast<ProxyWriter *>(logger->CreateWriter(kProxyWriter).Get())
       ->SetCallback(ProxyLines::Callback);
   return logger;
}

TEST(LoggerSettings, WritersComeFromSettingsBeforeStartOnly)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = ProxyLogger();
   VMMutexHolder hold(LogMutex());
   // Before the start a logTo... switch creates its writer; the same kind of switch applied after
   // Start creates none.
   logger->ApplySettings(Settings(scratch, "Test.settings.logToStdout = true\n"));
   EXPECT_TRUE(logger->HasWriter(kStdOutWriter));
   ASSERT_TRUE(logger->Start());
   logger->ApplySettings(Settings(scratch, "Test.settings.logToStderr = true\n"));
   EXPECT_FALSE(logger->HasWriter(kStdErrWriter));
}

TEST(LoggerSettings, LevelNamesAndTheirFallbacks)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = ProxyLogger();
   VMMutexHolder hold(LogMutex());
   // Before start NEVER (or a name that is no level) leaves the level alone.
   logger->ApplySettings(Settings(scratch, "Test.settings.logLevel = Never\n"));
   EXPECT_EQ(kLogInfo, logger->GetLevel());
   logger->ApplySettings(Settings(scratch, "Test.settings.logLevel = loud\n"));
   EXPECT_EQ(kLogInfo, logger->GetLevel());
   logger->ApplySettings(Settings(scratch, "Test.settings.logLevel = warn\n"));
   EXPECT_EQ(kLogWarn, logger->GetLevel());
   ASSERT_TRUE(logger->Start());
   // Drops the startup lines, so that each case below sees only its own.
   ProxyLines::Take();
   // What a file does to a started logger: `level` is the level expected afterwards and `line` the
   // end of the change line. The name `loud`, ignored before the start, now gives NEVER, and a
   // file without logLevel gives INFO.
   struct Case {
      const char *text;
      int level;
      const char *line;
   };
   // Buffering stays off, so that the change lines come at once.
   const Case cases[] = {
       {"Test.settings.logLevel = Never\n", kLogNever, "logLevel changed to NEVER"},
       {"Test.settings.logLevel = DEBUG\n", kLogDebug, "logLevel changed to DEBUG"},
       {"Test.settings.logLevel = loud\n", kLogNever, "logLevel changed to NEVER"},
       {"Test.settings.other = 1\n", kLogInfo, "logLevel changed to INFO"},
   };
   // The cases share one logger and depend on their order: the level goes from WARN to NEVER,
   // DEBUG, NEVER and INFO, so each case makes a real change and gets its line.
   for (const Case &c : cases) {
      RCPtr<SettingsReader> reader =
          Settings(scratch, std::string(c.text) + "Test.settings.enableBuffering = false\n");
      logger->ApplySettings(reader);
      EXPECT_EQ(c.level, logger->GetLevel()) << c.text;
      EXPECT_EQ(c.level, GetGlobalLogLevel());
      const std::vector<std::string> lines = ProxyLines::Take();
      // Change lines come at level 0 under the name ConfigFileReader, so they appear even when the
      // new level is NEVER.
      EXPECT_TRUE(ProxyLines::Has(lines, std::string("0|ConfigFileReader|") + c.line))
          << c.text << (lines.empty() ? "none" : lines[0]);
      // The logger also remembers where its level came from, even when the file had no such key.
      EXPECT_EQ(reader->GetSource("logLevel"), logger->GetLevelSource());
   }
}

TEST(LoggerSettings, AbsentSwitchesCountAsTrueOnceStarted)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = ProxyLogger();
   // A second writer, so that the buffering change below is reported twice.
   logger->CreateWriter(kStdOutWriter);
   VMMutexHolder hold(LogMutex());
   // Both switches are set to false before the start, so that their return to true can be seen
   // afterwards.
   logger->ApplySettings(Settings(scratch, "Test.settings.useLocalTime = false\n"
                                           "Test.settings.enableBuffering = false\n"));
   EXPECT_FALSE(logger->UsesLocalTime());
   ASSERT_TRUE(logger->Start());
   ProxyLines::Take();
   // This file names neither switch. On a started logger that does not keep the old values: both
   // go back to true.
   logger->ApplySettings(Settings(scratch, "Test.settings.logLevel = info\n"));
   EXPECT_TRUE(logger->UsesLocalTime());
   EXPECT_TRUE(logger->GetWriter(kStdOutWriter)->IsBatchMode());
   EXPECT_TRUE(logger->GetWriter(kProxyWriter)->IsBatchMode());
   hold.Unlock();
   // The proxy writer is batched again by now, so the change lines may still be queued; leaving
   // batch mode delivers them before Take.
   logger->GetWriter(kProxyWriter)->SetBatchMode(false);
   const std::vector<std::string> lines = ProxyLines::Take();
   EXPECT_TRUE(ProxyLines::Has(lines, "useLocalTime changed to TRUE"));
   int buffering = 0;
   for (const std::string &line : lines) {
      // The comparison adds 1 for a matching line and 0 otherwise.
      buffering += line.find("enableBuffering changed to TRUE") != std::string::npos;
   }
   // One line for each of the two writers.
   EXPECT_EQ(2, buffering);
}

TEST(LoggerSettings, WritersMadeBySettingsFollowTheBufferingSwitchOfTheSameFile)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = ProxyLogger();
   VMMutexHolder hold(LogMutex());
   // logEnabled makes the file writer and logToStderr the stderr writer. Both must come out
   // unbatched like the proxy writer that existed before, although the same file creates them and
   // sets the switch.
   logger->ApplySettings(Settings(scratch, "Test.settings.enableBuffering = false\n"
                                           "Test.settings.logEnabled = true\n"
                                           "Test.settings.logToStderr = true\n"));
   for (int kind : {kProxyWriter, kFileWriter, kStdErrWriter}) {
      ASSERT_TRUE(logger->HasWriter(kind)) << kind;
      EXPECT_FALSE(logger->GetWriter(kind)->IsBatchMode()) << kind;
   }
}

TEST(LoggerSettings, FileWriterLimitsChangeAndAreLogged)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = ProxyLogger();
   VMMutexHolder hold(LogMutex());
   // The names differ between file and writer: logDirectory becomes folderPath, and logMaxNumFiles
   // becomes maxNumFiles.
   logger->ApplySettings(Settings(scratch, "Test.settings.logEnabled = true\n"
                                           "Test.settings.logDirectory = " +
                                               scratch.Path() +
                                               "\n"
                                               "Test.settings.logMaxNumFiles = 9\n"));
   RCPtr<LogWriter> file = logger->GetWriter(kFileWriter);
   ASSERT_TRUE(file);
   std::string value;
   file->GetSetting("folderPath", value);
   EXPECT_EQ(scratch.Path(), value);
   file->GetSetting("maxNumFiles", value);
   EXPECT_EQ("9", value);
   ASSERT_TRUE(logger->Start());
   file->SetBatchMode(false);
   ProxyLines::Take();
   // On the started logger the day limit changes and is logged, the file limit is still 9 and gets
   // no line, the folder stays as it was, and logEnabled = false disables the writer but does not
   // remove it.
   logger->ApplySettings(Settings(scratch, "Test.settings.enableBuffering = false\n"
                                           "Test.settings.logMaxDaysKept = 3\n"
                                           "Test.settings.logMaxNumFiles = 9\n"
                                           "Test.settings.logDirectory = /elsewhere\n"
                                           "Test.settings.logEnabled = false\n"));
   const std::vector<std::string> lines = ProxyLines::Take();
   EXPECT_TRUE(ProxyLines::Has(lines, "FILE - logMaxDaysKept changed to 3"));
   EXPECT_FALSE(ProxyLines::Has(lines, "logMaxNumFiles"));
   EXPECT_TRUE(ProxyLines::Has(lines, "FILE - logEnabled changed to FALSE"));
   file->GetSetting("folderPath", value);
   EXPECT_EQ(scratch.Path(), value);
   EXPECT_FALSE(file->IsEnabled());
}

TEST(LoggerSettings, SyslogAddressOnlyBeforeStart)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = ProxyLogger();
   VMMutexHolder hold(LogMutex());
   // logToSyslog creates the socket writer, and the address and port from the same file are
   // already set on it.
   logger->ApplySettings(Settings(scratch, "Test.settings.logToSyslog = true\n"
                                           "Test.settings.logRemoteAddress = 127.0.0.1\n"
                                           "Test.settings.logRemotePort = 4096\n"));
   RCPtr<LogWriter> socket = logger->GetWriter(kSocketWriter);
   ASSERT_TRUE(socket);
   std::string value;
   socket->GetSetting("remotePort", value);
   EXPECT_EQ("4096", value);
   ASSERT_TRUE(logger->Start());
   // After the start a new address in a file is ignored.
   logger->ApplySettings(Settings(scratch, "Test.settings.logRemoteAddress = 10.0.0.1\n"));
   socket->GetSetting("remoteAddress", value);
   EXPECT_EQ("127.0.0.1", value);
   // The writer itself reads base prefixes; started, it keeps its address.
   EXPECT_TRUE(socket->SetSetting("remotePort", "0x2000"));
   socket->GetSetting("remotePort", value);
   EXPECT_EQ("4096", value);
}

TEST(LoggerSettings, ConfigFilesNeedAnApplicationName)
{
   RCPtr<Logger> nameless = LoggerManager::CreateLogger("nameless", "", false);
   // Without an application name a config file is refused whatever its path.
   EXPECT_FALSE(nameless->AddConfigFile("/nonexistent"));
   RCPtr<Logger> named = LoggerManager::CreateLogger("named", "App", false);
   EXPECT_FALSE(named->AddConfigFile(""));
   // The file need not exist when it is added; only an empty path is refused.
   EXPECT_TRUE(named->AddConfigFile("/nonexistent/config"));
}

} // namespace
