// Loggers and their manager: start-up, files named after the logger, levels, the entry points,
// nested lines, hex dumps and function traces.

#include "ConsoleWriters.h"
#include "FileWriter.h"
#include "FunctionTrace.h"
#include "LogDefault.h"
#include "ProcessUtils.h"
#include "StringUtils.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace {

// Runs loggers from creation to shutdown and checks their files, startup lines, level filter,
// refused calls, hex dumps and traces. The usual order is CreateLogger, then writers, level or
// config file, then Start; after that the setters refuse changes and lines flow from LogDefault or
// FunctionTrace to the default logger's writers. Output is read back from the log file, from
// captured stdout or from ProxyLines. Startup lines arrive there too, so tests that compare exact
// proxy lines call Take after Start first.
TEST(Logger, TrayLoggerWritesItsStartupLinesToTheUserTempFolder)
{
   ScratchDir scratch;
   // TMPDIR and USER together give the log folder, here velkor-someone under the scratch folder,
   // so both are set before the logger is made.
   setenv("TMPDIR", scratch.Path().c_str(), 1);
   setenv("USER", "someone", 1);
   // The key is application name, logger name and setting. This one line makes the logger create
   // its file writer; no level is given.
   WriteText(scratch / "config", "Collaboration.tray.logEnabled = true\n");
   RCPtr<Logger> logger = LoggerManager::CreateLogger("tray", "Collaboration", true);
   ASSERT_TRUE(logger);
   ASSERT_TRUE(logger->AddConfigFile(scratch / "config"));
   // Read just before Start, so that it matches the time in the file name to within a minute.
   const std::string date = StringUtils::GetTimestampString(false);
   ASSERT_TRUE(logger->Start());
   EXPECT_EQ(kLogInfo, GetGlobalLogLevel());
   LoggerManager::Shutdown();

   const std::string folder = scratch / "velkor-someone";
   const std::vector<std::string> files = FolderNames(folder);
   ASSERT_EQ(1u, files.size());
   // The first 16 characters reach to the minute; with positions 10 and 13 replaced, the form
   // YYYY-MM-DD hh:mm becomes YYYY-MM-DD-hh-mm.
   std::string stamp = date.substr(0, 16);
   stamp[10] = stamp[13] = '-';
   const std::string expected =
       "velkor-Collaboration-0-" + std::to_string(getpid()) + "__" + stamp + ".log";
   // The minute may turn between the two readings.
   EXPECT_EQ(expected.substr(0, expected.size() - 6), files[0].substr(0, expected.size() - 6));
   const std::string text = ReadText(folder + "/" + files[0]);
   EXPECT_NE(std::string::npos, text.find(" A Logger::LogStartupInfo(): version=build-0 ("));
   EXPECT_NE(std::string::npos, text.find(", buildtype=release/64-bit\n"));
   EXPECT_NE(std::string::npos, text.find(" A OS Version: " + GetSystemDescription() + "\n"));
   EXPECT_NE(std::string::npos, text.find(" A Time Zone: "));
   EXPECT_NE(std::string::npos, text.find(", UTC time is "));
   // The source names the file and the key even though the file has no logLevel; INFO is the
   // fallback.
   EXPECT_NE(std::string::npos, text.find(" A Log Level: INFO (read from " + scratch.Path() +
                                          "/config [Collaboration.tray.logLevel])\n"));
   EXPECT_NE(std::string::npos, text.find(" A Shutdown: *** LOG FILE COMPLETE ***\n"));
   struct stat st;
   // The folder must be open to its owner only.
   ASSERT_EQ(0, stat(folder.c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST(Logger, NamesAndWritersAreUnique)
{
   RCPtr<Logger> first = LoggerManager::CreateLogger("one", "App", false);
   ASSERT_TRUE(first);
   // A name already taken is refused even with another application name, and so is an empty one.
   EXPECT_FALSE(LoggerManager::CreateLogger("one", "Other", true));
   EXPECT_FALSE(LoggerManager::CreateLogger("", "App", false));
   EXPECT_EQ(first.Get(), LoggerManager::GetLogger("one").Get());
   EXPECT_EQ("App", first->GetAppName());
   // The last argument of CreateLogger asks for the default role. The first logger did not ask for
   // it, and the refused call left no default behind.
   EXPECT_FALSE(LoggerManager::GetDefaultLogger());
   EXPECT_TRUE(first->CreateWriter(kStdOutWriter));
   // A logger takes one writer of each kind, and 9 is no kind it knows.
   EXPECT_FALSE(first->CreateWriter(kStdOutWriter));
   EXPECT_FALSE(first->CreateWriter(9));
   EXPECT_TRUE(first->HasWriter(kStdOutWriter));
   EXPECT_FALSE(first->HasWriter(kFileWriter));
   EXPECT_STREQ("VERBOSE", Logger::LevelName(6));
   EXPECT_STREQ("UNKNOWN", Logger::LevelName(8));
}

TEST(Logger, WithoutDefaultLoggerNothingIsLogged)
{
   EXPECT_EQ(0, GetGlobalLogLevel());
   // kLogAlways is 0, equal to the global level here, so the level alone would not hold this line
   // back; it is dropped for want of a logger.
   LogDefault("void f()", kLogAlways, "nobody hears %d", 1);
   LogDefaultChecked("void f()", kLogError, "nobody hears");
   LogTo(RCPtr<Logger>(), "void f()", kLogError, "nobody");
   // The trace ends with the test, so its exit path also runs without a logger.
   FunctionTrace trace(kLogAlways, "void f()", nullptr, "%s", "quiet");
   trace.SetExitText(kLogAlways, "still quiet");
}

TEST(Logger, StartFailsWhenNoWriterOpens)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = LoggerManager::CreateLogger("broken", "App", true);
   RCPtr<LogWriter> file = logger->CreateWriter(kFileWriter);
   // The parent folder `missing` does not exist, so the writer cannot open; the empty scratch
   // folder below shows that the parent is not created either.
   ASSERT_TRUE(file->SetSetting("folderPath", (scratch / "missing/deeper").c_str()));
   EXPECT_FALSE(logger->Start());
   EXPECT_FALSE(logger->IsStarted());
   // A failed start must leave the global level at 0, as if there were no logger.
   EXPECT_EQ(0, GetGlobalLogLevel());
   EXPECT_TRUE(FolderNames(scratch.Path()).empty());
   RCPtr<Logger> off = LoggerManager::CreateLogger("off", "App", false);
   off->CreateWriter(kStdOutWriter);
   // This logger has a writer that could open, but a disabled logger does not start.
   off->SetEnabled(false);
   EXPECT_FALSE(off->Start());
}

TEST(Logger, LevelsFilterLinesAndSettersStopAtStart)
{
   RCPtr<Logger> logger = StartProxyLogger(kLogWarn);
   EXPECT_EQ(kLogWarn, GetGlobalLogLevel());
   // A line at exactly the logger's level passes. The parameter list is cut from the function
   // name, so A::Shown(int) arrives as A::Shown().
   LogDefault("void A::Shown(int)", kLogWarn, "warned %d", 2);
   LogDefault("void A::Hidden()", kLogInfo, "not shown");
   logger->Log("void A::Direct()", kLogError, "direct");
   const std::vector<std::string> lines = ProxyLines::Take();
   ASSERT_EQ(2u, lines.size());
   EXPECT_EQ("2|A::Shown()|warned 2\n", lines[0]);
   EXPECT_EQ("1|A::Direct()|direct\n", lines[1]);
   // Once started, level, time mode and the set of writers are fixed for these calls, which report
   // it by returning false or null.
   EXPECT_FALSE(logger->SetLevel(kLogVerbose));
   EXPECT_FALSE(logger->SetUseLocalTime(false));
   EXPECT_FALSE(logger->CreateWriter(kStdErrWriter));
   // The startup lines came first, through the proxy writer, at level 0.
}

// A callback that logs again, as a writer's own error path would.
void ReentrantCallback(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char text[256];
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   // The finished text goes through "%s", so a percent sign in it is not read as a format again.
   ProxyLines::Callback(function, level, "%s", text);
   // Runs while the outer log call is still on the stack. If this line were not dropped, it would
   // enter this callback again without end.
   LogDefault("void Callback()", kLogAlways, "from the callback");
}

TEST(Logger, LineLoggedFromInsideALogCallIsDropped)
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger("nested", "Test", true);
   RCPtr<LogWriter> proxy = logger->CreateWriter(kProxyWriter);
   static_cast<ProxyWriter *>(proxy.Get())->SetCallback(ReentrantCallback);
   ASSERT_TRUE(logger->Start());
   ProxyLines::Take();
   LogDefault("void Outer()", kLogAlways, "outer");
   const std::vector<std::string> lines = ProxyLines::Take();
   // One line only: the nested one is neither written nor kept for later.
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ("0|Outer()|outer\n", lines[0]);
}

TEST(Logger, HexDumpLinesAreIndentedUnderThePrefix)
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger("hex", "Test", true);
   logger->CreateWriter(kStdOutWriter);
   ASSERT_TRUE(logger->Start());
   // 20 bytes from 'a' (61) to 't' (74) make one full row of 16 and a second row at 0x0010 with
   // the last four, 71 to 74.
   unsigned char data[20];
   for (int i = 0; i < 20; i++) {
      data[i] = static_cast<unsigned char>('a' + i);
   }
   testing::internal::CaptureStdout();
   LogHexDefault("void Dump()", kLogInfo, data, 20);
   const std::string out = testing::internal::GetCapturedStdout();
   const size_t first = out.find("Dump(): 0x0000: 61 62");
   ASSERT_NE(std::string::npos, first) << out;
   // The column where the dump starts on its line. If no newline comes before it, rfind gives
   // npos, and the unsigned subtraction wraps round to the plain position, which is then the
   // column.
   const size_t prefix = out.find("0x0000") - out.rfind('\n', first) - 1;
   EXPECT_NE(std::string::npos, out.find("\n" + std::string(prefix, ' ') + "0x0010: 71 72 73 74"))
       << out;
}

TEST(Logger, TracesShowEnterAndExitAsTheLevelsAllow)
{
   // One trace at the given levels and the lines it must leave. The exitLevel of -1 only fills the
   // rows without an exit text, where it is not read.
   struct Case {
      int loggerLevel, traceLevel, exitLevel;
      bool timing;
      const char *exitText;
      std::vector<std::string> lines;
   };
   // An entry that was shown gets an exit line, with the exit text added if its level passes; at
   // level 4 under a logger at 3 the text is left out and a plain Exit remains. When the entry was
   // hidden, an exit text that passes stands alone at its own level, and without one nothing is
   // written.
   const Case cases[] = {
       {3, 3, -1, false, nullptr, {"3|Work::Run()|Enter - job 7\n", "3|Work::Run()|Exit\n"}},
       {3, 3, 3, false, "done", {"3|Work::Run()|Enter - job 7\n", "3|Work::Run()|Exit - done\n"}},
       {2, 3, 1, false, "failed", {"1|Work::Run()|failed\n"}},
       {2, 3, -1, false, nullptr, {}},
       {3, 3, 4, false, "hidden", {"3|Work::Run()|Enter - job 7\n", "3|Work::Run()|Exit\n"}},
   };
   for (const Case &c : cases) {
      RCPtr<Logger> logger =
          LoggerManager::CreateLogger("trace" + std::to_string(&c - cases), "Test", true);
      logger->SetLevel(c.loggerLevel);
      static_cast<ProxyWriter *>(logger->CreateWriter(kProxyWriter).Get())
          ->SetCallback(ProxyLines::Callback);
      ASSERT_TRUE(logger->Start());
      ProxyLines::Take();
      {
         // The exit line is written when the trace goes out of scope, so this block must close
         // before Take.
         FunctionTrace trace(c.traceLevel, "void Work::Run(int)", nullptr, "job %d", 7);
         trace.timing = c.timing;
         if (c.exitText != nullptr) {
            trace.SetExitText(c.exitLevel, "%s", c.exitText);
         }
      }
      EXPECT_EQ(c.lines, ProxyLines::Take()) << (&c - cases);
   }
   {
      // Goes to the logger of the last case. Timing is switched on after the constructor has
      // written Enter, so only the exit line carries the milliseconds, 0 for an empty block.
      FunctionTrace timed(kLogAlways, "void Work::Timed()", nullptr);
      timed.timing = true;
   }
   const std::vector<std::string> lines = ProxyLines::Take();
   ASSERT_EQ(2u, lines.size());
   EXPECT_EQ("0|Work::Timed()|Enter\n", lines[0]);
   EXPECT_EQ("0|Work::Timed()|Exit(0ms)\n", lines[1]);
}

TEST(Logger, StartupTimeZoneLineSaysUtcWhilePrefixesUseLocalTime)
{
   // In the POSIX form EST5 means five hours west of UTC with no daylight saving, hence -0500
   // below; tzset makes the C library read the variable again.
   setenv("TZ", "EST5", 1);
   tzset();
   RCPtr<Logger> logger = LoggerManager::CreateLogger("zone", "Test", true);
   logger->CreateWriter(kStdOutWriter);
   testing::internal::CaptureStdout();
   ASSERT_TRUE(logger->Start());
   const std::string out = testing::internal::GetCapturedStdout();
   const std::string head = "Time Zone: EST (UTC -0500), UTC time is ";
   const size_t zone = out.find(head);
   ASSERT_NE(std::string::npos, zone) << out;
   // The UTC time has 24 characters, YYYY-MM-DDThh:mm:ss.mmmZ, with T at 10 and Z at 23.
   const std::string utc = out.substr(zone + head.size(), 24);
   EXPECT_EQ('T', utc[10]);
   EXPECT_EQ('Z', utc[23]);
   // The output opens with a line prefix in local time, which has a space between date and time
   // where the UTC form has a T.
   EXPECT_EQ(' ', out[10]);
}

} // namespace
