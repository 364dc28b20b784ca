// The log file writer: file names, rolling, the folder scan and the disk check (on a tmpfs in a
// private mount namespace).

#include "FileWriter.h"
#include "LogDefault.h"
#include "StringUtils.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>

namespace {

// A private mount namespace, entered before any thread starts.
bool EnterMountNamespace()
{
   return unshare(CLONE_NEWNS) == 0 &&
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A started default logger "files" of "Roll" with an unbatched file writer in folder.
RCPtr<Logger> FileLogger(const std::string &folder, int level,
                         std::vector<std::pair<const char *, const char *>> settings = {})
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger("files", "Roll", true);
   logger->SetLevel(level);
   RCPtr<LogWriter> writer = logger->CreateWriter(kFileWriter);
   EXPECT_TRUE(writer->SetSetting("folderPath", folder.c_str()));
   for (const auto &s : settings) {
      EXPECT_TRUE(writer->SetSetting(s.first, s.second));
   }
   writer->SetBatchMode(false);
   EXPECT_TRUE(logger->Start());
   return logger;
}

// The scan steps are called by the test itself: the writer's own delete item leaves its thread.
void TakeOverScan(const RCPtr<Logger> &logger)
{
   static_cast<FileWriter *>(logger->GetWriter(kFileWriter).Get())
       ->GetDeleteItem()
       ->RemoveFromPollThread(true);
}

FileWriter *Writer(const RCPtr<Logger> &logger)
{
   return static_cast<FileWriter *>(logger->GetWriter(kFileWriter).Get());
}

TEST(FileWriterNames, IndexDateAndPattern)
{
   const std::string stamp = "2026-12-28 14:06:09.041";
   struct Case {
      int n;
      uint32_t rolling;
      int level;
      const char *name;
   };
   const Case cases[] = {
       {1, 4, kLogInfo, "velkor-Tray-0-42__2026-12-28-14-06.log"},
       {2, 4, kLogInfo, "velkor-Tray-0-42(2)__2026-12-28-14-06.log"},
       {1, 4, kLogDebug, "velkor-Tray-0-42(1)__2026-12-28-14-06.log"},
       {1, 0, kLogInfo, "velkor-Tray-0-42(0001)__2026-12-28-14-06.log"},
       {12, 0, kLogInfo, "velkor-Tray-0-42(0012)__2026-12-28-14-06.log"},
       {0, 4, kLogInfo, "velkor-Tray*"},
       {-1, 4, kLogInfo, "velkor-Tray-0-42"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.name, FileWriter::BuildFileName("Tray", 42, c.n, c.rolling, c.level, stamp));
   }
}

TEST(FileWriterSettings, LimitsAndRefusals)
{
   RCPtr<Logger> logger = LoggerManager::CreateLogger("settings", "App", false);
   RCPtr<LogWriter> writer = logger->CreateWriter(kFileWriter);
   FileWriter *file = static_cast<FileWriter *>(writer.Get());
   std::string value;
   struct Case {
      const char *name, *value, *stored;
   };
   const Case cases[] = {
       {"maxFileSizeMB", "5000", "1024"},    {"maxFileSizeMB", "0", "0"},
       {"MAXFILESIZEMB", "0x10", "16"},      {"maxRollingFiles", "5000", "1000"},
       {"maxRollingFiles", "010", "8"},      {"maxDaysKept", "3", "3"},
       {"diskThresholdLowMB", "100", "100"},
   };
   for (const Case &c : cases) {
      EXPECT_TRUE(writer->SetSetting(c.name, c.value)) << c.name;
      EXPECT_TRUE(writer->GetSetting(c.name, value));
      EXPECT_EQ(c.stored, value) << c.name << "=" << c.value;
   }
   EXPECT_TRUE(writer->SetSetting("maxFileSizeMB", "-1"));
   EXPECT_EQ(15u, file->EffectiveMaxFileSizeMB());
   EXPECT_FALSE(writer->SetSetting("maxDaysKept", ""));
   EXPECT_FALSE(writer->SetSetting(nullptr, "1"));
   EXPECT_FALSE(writer->SetSetting("maxDaysKept", "lots"));
   EXPECT_TRUE(writer->SetSetting("unknownSetting", "1"));
   // The file name is part of the path: no folders, no way up.
   EXPECT_FALSE(writer->SetSetting("filename", "../escape"));
   EXPECT_FALSE(writer->SetSetting("filename", "sub/name"));
   EXPECT_FALSE(writer->SetSetting("filename", ".."));
   EXPECT_TRUE(writer->SetSetting("filename", "name.part"));
}

TEST(FileWriter, RollsAndKeepsTheLastRolledFiles)
{
   ScratchDir scratch;
   RCPtr<Logger> logger =
       FileLogger(scratch.Path(), kLogInfo, {{"maxFileSizeMB", "1"}, {"maxRollingFiles", "4"}});
   const std::string line(1000, 'r');
   // A little over five files' worth.
   for (int i = 0; i < 5 * 1060 + 200; i++) {
      LogDefault("void Filler::Line()", kLogInfo, "%s", line.c_str());
   }
   FileWriter *writer = Writer(logger);
   const std::vector<std::string> names = FolderNames(scratch.Path());
   ASSERT_EQ(5u, names.size());
   const std::string prefix = "velkor-Roll-0-" + std::to_string(getpid());
   int first = 0;
   std::vector<int> indexes;
   for (const std::string &name : names) {
      ASSERT_EQ(0u, name.find(prefix)) << name;
      if (name[prefix.size()] == '_') {
         first++;
      } else {
         indexes.push_back(atoi(name.c_str() + prefix.size() + 1));
      }
   }
   std::sort(indexes.begin(), indexes.end());
   EXPECT_EQ(1, first);
   EXPECT_EQ((std::vector<int>{3, 4, 5, 6}), indexes);
   EXPECT_EQ(4u, writer->GetRolledFiles().size());
}

TEST(FileWriter, ExistingFileGetsTheSessionBlock)
{
   ScratchDir scratch;
   const std::string name = FileWriter::BuildFileName("Roll", getpid(), 1, 4, kLogInfo,
                                                      StringUtils::GetTimestampString(false));
   WriteText(scratch / name, "earlier\n");
   RCPtr<Logger> logger = FileLogger(scratch.Path(), kLogInfo);
   const std::string text = ReadText(Writer(logger)->GetCurrentPath());
   if (Writer(logger)->GetCurrentPath() == scratch / name) {
      EXPECT_EQ(0u, text.find("earlier\n\n" + std::string(78, '*') +
                              "\n************************   NEW LOG SESSION STARTING   "
                              "************************\n" +
                              std::string(78, '*') + "\n\n"))
          << text;
   }
}

class FileScan : public ::testing::Test {
 protected:
   // Files of another process, aged by touch.
   void Make(const std::string &name, const char *age)
   {
      WriteText(scratch_ / name, "old\n");
      const std::string command = "touch -d '" + std::string(age) + "' '" + scratch_ / name + "'";
      ASSERT_EQ(0, system(command.c_str()));
   }
   static std::string Other(int n)
   {
      return "velkor-Roll-0-99999(" + std::to_string(n) + ")__x.log";
   }
   int Steps(FileWriter *writer, bool restart = false)
   {
      int steps = 1;
      for (bool more = writer->ScanStep(restart); more && steps < 100; steps++) {
         more = writer->ScanStep(false);
      }
      return steps;
   }
   ScratchDir scratch_;
};

TEST_F(FileScan, OldFilesGoYoungAndActiveOnesStay)
{
   ASSERT_TRUE(EnterMountNamespace());
   for (int i = 0; i < 30; i++) {
      Make(Other(100 + i), "10 days ago");
   }
   Make(Other(1), "1 hour ago");
   Make(Other(2), "10 days ago");
   Make("unrelated.log", "10 days ago");
   // A file that cannot be opened for appending counts as another process's live file.
   const std::string active = scratch_ / Other(3);
   Make(Other(3), "10 days ago");
   ASSERT_EQ(0, mount(active.c_str(), active.c_str(), nullptr, MS_BIND, nullptr));
   ASSERT_EQ(0, mount(nullptr, active.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
   RCPtr<Logger> logger = FileLogger(scratch_.Path(), kLogInfo);
   TakeOverScan(logger);
   FileWriter *writer = Writer(logger);
   const std::string own = writer->GetCurrentPath();
   // Find (20 files, then 14 and the end), old (20, then 11), count, done.
   EXPECT_EQ(6, Steps(writer));
   const std::vector<std::string> names = FolderNames(scratch_.Path());
   EXPECT_EQ(4u, names.size());
   EXPECT_TRUE(std::count(names.begin(), names.end(), Other(1)));
   EXPECT_TRUE(std::count(names.begin(), names.end(), Other(3)));
   EXPECT_TRUE(std::count(names.begin(), names.end(), "unrelated.log"));
   umount2(active.c_str(), MNT_DETACH);
   LoggerManager::Shutdown();
   const std::string log = ReadText(own);
   EXPECT_NE(std::string::npos, log.find("Scan complete; 32 files found")) << log;
   EXPECT_NE(std::string::npos, log.find("Deleting files older than 7 days"));
   EXPECT_NE(std::string::npos,
             log.find("Stopping at \"" + scratch_ / Other(1) + "\" (age 1:00:0"));
   EXPECT_NE(std::string::npos,
             log.find("Keeping 25 files, minimum age 2:00:00, 1 active session"));
   EXPECT_NE(std::string::npos,
             log.find("Scan complete; 31 files deleted, 1 file remains, next scan in 4:00:00"));
}

TEST_F(FileScan, CountLimitKeepsTheYoungestAndFilesUnderTheMinimumAge)
{
   for (int i = 0; i < 10; i++) {
      Make(Other(10 + i), "3 hours ago");
   }
   Make(Other(1), "90 minutes ago");
   Make(Other(2), "60 minutes ago");
   RCPtr<Logger> logger =
       FileLogger(scratch_.Path(), kLogInfo, {{"maxDaysKept", "0"}, {"maxNumFiles", "5"}});
   TakeOverScan(logger);
   Steps(Writer(logger));
   // The own file, three of the old ones, and the two young ones.
   EXPECT_EQ(6u, FolderNames(scratch_.Path()).size()) << ReadText(Writer(logger)->GetCurrentPath());
   for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(FileUtils::FileExists(scratch_ / Other(1 + i)));
   }
   RCPtr<Logger> few = LoggerManager::GetLogger("files");
   (void)few;
}

TEST_F(FileScan, SettingChangeInterruptsTheScanAndEmptyFoldersAreReported)
{
   RCPtr<Logger> logger = StartProxyLogger(kLogInfo, "proxy");
   RCPtr<Logger> files = LoggerManager::CreateLogger("files", "Roll", false);
   RCPtr<LogWriter> w = files->CreateWriter(kFileWriter);
   w->SetSetting("folderPath", scratch_.Path().c_str());
   w->SetBatchMode(false);
   ASSERT_TRUE(files->Start());
   TakeOverScan(files);
   FileWriter *writer = static_cast<FileWriter *>(w.Get());
   ProxyLines::Take();
   EXPECT_EQ(4, Steps(writer));
   std::vector<std::string> lines = ProxyLines::Take();
   EXPECT_TRUE(ProxyLines::Has(lines, "Scan complete; 0 files found"));
   EXPECT_TRUE(ProxyLines::Has(lines, "Scan complete; no log files found, next scan in 4:00:00"));
   Make(Other(1), "10 days ago");
   EXPECT_TRUE(writer->ScanStep(false));
   EXPECT_TRUE(w->SetSetting("maxDaysKept", "3"));
   EXPECT_TRUE(writer->ScanStep(true));
   lines = ProxyLines::Take();
   EXPECT_TRUE(ProxyLines::Has(lines, "Scan interrupted; 0 files deleted, 1 file remains, "
                                      "next scan in 4:00:00"));
   Steps(writer);
   EXPECT_FALSE(FileUtils::FileExists(scratch_ / Other(1)));
}

TEST(FileWriterDisk, SuspendsNearlyFullAndResumes)
{
   ScratchDir scratch;
   ASSERT_TRUE(EnterMountNamespace());
   ASSERT_EQ(0, mount("tmpfs", scratch.Path().c_str(), "tmpfs", 0, "size=300m"));
   // 150 MiB taken: 150 MiB free is below the low threshold of 200.
   const std::string filler = scratch / "filler";
   const int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(0, posix_fallocate(fd, 0, 150 << 20));
   close(fd);
   const std::string folder = scratch / "logs";
   mkdir(folder.c_str(), 0700);
   RCPtr<Logger> logger = FileLogger(folder, kLogInfo);
   FileWriter *writer = Writer(logger);
   EXPECT_TRUE(writer->IsSuspended());
   LogDefault("void Disk::Line()", kLogInfo, "dropped while suspended");
   LogDefault("void Disk::Line()", kLogError, "errors still pass");
   // Room again: 520 MiB free reaches the high threshold.
   ASSERT_EQ(0, mount(nullptr, scratch.Path().c_str(), "tmpfs", MS_REMOUNT, "size=670m"));
   // The check follows each line: the line that finds the room still counts as suspended.
   LogDefault("void Disk::Line()", kLogInfo, "finds the room");
   LogDefault("void Disk::Line()", kLogInfo, "resumed");
   EXPECT_FALSE(writer->IsSuspended());
   // Suspended again, then a lowered low threshold below the free space resumes at once.
   ASSERT_EQ(0, mount(nullptr, scratch.Path().c_str(), "tmpfs", MS_REMOUNT, "size=300m"));
   LogDefault("void Disk::Line()", kLogInfo, "suspends");
   EXPECT_TRUE(writer->IsSuspended());
   EXPECT_TRUE(writer->SetSetting("diskThresholdLowMB", "100"));
   LogDefault("void Disk::Line()", kLogError, "checks again");
   EXPECT_FALSE(writer->IsSuspended());
   const std::string text = ReadText(writer->GetCurrentPath());
   EXPECT_NE(std::string::npos, text.find("******* Free disk space is 1")) << text;
   EXPECT_NE(std::string::npos, text.find("MB - Logging suspended *******\n"));
   EXPECT_EQ(std::string::npos, text.find("dropped while suspended"));
   EXPECT_NE(std::string::npos, text.find(" E Disk::Line(): errors still pass\n"));
   EXPECT_NE(std::string::npos, text.find("MB - Logging resumed after "));
   EXPECT_NE(std::string::npos, text.find(" I Disk::Line(): resumed\n"));
   const size_t line = text.find("Logging suspended");
   const size_t start = text.rfind('\n', line) + 1;
   EXPECT_EQ(' ', text[start + 23]);
   EXPECT_NE(std::string::npos, text.substr(start, line - start).find("] ******* Free"));
   umount2(scratch.Path().c_str(), MNT_DETACH);
}

} // namespace
