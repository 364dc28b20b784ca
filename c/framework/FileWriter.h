// The log file writer: appends a logger's lines to "velkor-<name>-0-<pid>(<n>)__<date>.log" in
// its folder (the per-user temp folder unless "folderPath" is set), starts the next file of the
// process past a size and keeps only the last few of those, stops ordinary lines while the disk
// is nearly full ("Logging suspended" / "Logging resumed after"), and every four hours scans the
// folder for old files of the same name from any process and deletes them by age and by count,
// at most 20 files a step, one step a second, on the "Logger" poll thread. Batched by default.
#pragma once

#include "FileUtils.h"
#include "LogWriter.h"
#include "VMEvent.h"
#include "VMPollItem.h"
#include "VMTimer.h"

#include <atomic>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <list>
#include <map>
#include <string>

class FileWriter : public LogWriter {
 public:
   static constexpr int32_t kFirstScanDelayMs = 60000;
   static constexpr int32_t kScanStepMs = 1000;
   static constexpr int32_t kScanIntervalMs = 14400000;
   static constexpr int kFilesPerStep = 20;

   FileWriter();
   ~FileWriter() override;

   // Only ALWAYS and ERROR lines while suspended.
   bool ShouldDrop(const LogMessage &message) override;
   // "filename", "folderPath" (not while a file is open; a file name with "/" or ".." is refused),
   // "maxDaysKept", "maxNumFiles", "minAgeInHours" (each restarts the folder scan),
   // "maxFileSizeMB" (0 to 1024, or -1 for a size by level), "maxRollingFiles" (at most 1000),
   // "diskThresholdLowMB", "diskThresholdHighMB".
   bool SetSetting(const char *name, const char *value) override;
   bool GetSetting(const char *name, std::string &value) override;
   bool Open() override;
   bool Output(const LogMessage &message) override;
   bool Close() override;
   // Rolls or flushes, then checks the free disk space.
   void EndOutput() override;

   // The name of file number n: n 0 is the scan pattern, -1 this process's prefix.
   static std::string BuildFileName(const std::string &base, int pid, int n,
                                    uint32_t maxRollingFiles, int loggerLevel,
                                    const std::string &localTimestamp);
   // The size at which a file rolls, in MB (0: never).
   uint32_t EffectiveMaxFileSizeMB() const;
   void RollLogFile();
   void CheckDiskSpace();
   // One step of the folder scan (restarting it first when asked); true while it has more to do.
   bool ScanStep(bool restart);
   bool FindLogFiles();
   bool DeleteOldLogFiles();
   bool DeleteMaxLogFiles();
   void ScanLogFilesDone(bool interrupted);

   bool IsSuspended() const { return suspended_; }
   const std::string &GetCurrentPath() const { return currentPath_; }
   const std::list<std::string> &GetRolledFiles() const { return rolledFiles_; }
   VMPollItem *GetDeleteItem() const;

 private:
   struct FileInfo : public RCObject {
      std::string name;
      std::string path;
      std::string ageText;
      int age = 0;
      time_t modified = 0;
      const std::string &AgeText();
   };

   struct DirectoryIterator : public RCObject {
      DirectoryIterator(const std::string &folderPath, const std::string &pattern);
      ~DirectoryIterator() override;
      std::string folder;
      std::string patternPath;
      time_t now = 0;
      DIR *directory = nullptr;
   };

   class PollDeleteLogFiles : public VMPollItem {
    public:
      explicit PollDeleteLogFiles(FileWriter *writer)
          : VMPollItem("DeleteLogFiles"), event(new VMEvent(false, false)), writer_(writer)
      {
      }
      bool Run(bool timedOut) override;
      void Forget() { writer_ = nullptr; }
      RCPtr<VMEvent> event;

    private:
      FileWriter *writer_;
   };

   std::string FileName(int n) const;
   bool DeleteCandidate(const char *function, const RCPtr<FileInfo> &info);
   // Deletes the oldest candidates while more than keep remain and they are older than
   // minimumAge seconds, 20 a step; true while it has more to do.
   bool DeleteOldest(const char *function, int64_t keep, int64_t minimumAge);
   void DiskLine(bool suspending, uint64_t freeBytes);

   std::string fileNameSetting_;
   std::string currentFileName_;
   std::string folderPath_;
   std::string currentPath_;
   std::string processPrefixPath_;
   std::atomic<uint32_t> maxDaysKept_{7};
   std::atomic<uint32_t> maxNumFiles_{25};
   std::atomic<uint32_t> minAgeInHours_{2};
   std::atomic<uint32_t> maxFileSizeMB_{0xFFFFFFFFu};
   std::atomic<uint32_t> maxRollingFiles_{4};
   uint32_t fileIndex_ = 0;
   std::list<std::string> rolledFiles_;
   std::atomic<uint32_t> diskThresholdLowMB_{200};
   std::atomic<uint32_t> diskThresholdHighMB_{500};
   std::atomic<bool> lowThresholdLowered_{false};
   bool suspended_ = false;
   VMElapsedTimer suspendedClock_;
   RCPtr<FileUtils::VMFile> file_;
   int scanState_ = 0;
   bool logOldHeader_ = true;
   bool logKeepHeader_ = true;
   int filesFound_ = 0;
   int filesDeleted_ = 0;
   int activeFiles_ = 0;
   int ownFiles_ = 0;
   RCPtr<PollDeleteLogFiles> deleteItem_;
   std::multimap<int, RCPtr<FileInfo>, std::greater<int>> candidates_;
   RCPtr<DirectoryIterator> iterator_;
};
