// The log file writer: names, opening, rolling, the disk check and the settings.

#include "FileWriter.h"

#include "LogDefault.h"
#include "Logger.h"
#include "LoggerManager.h"
#include "StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// Writes log messages to a file of its own process, starts a new file when the size limit is
// reached, and pauses while the disk is nearly full. Open builds the names and the file, Output
// only buffers text, and EndOutput flushes or rolls and then checks free space. Settings are
// changed under LogMutex; the numeric ones are atomics, which lets the folder scan read them
// without that lock. Name and folder can be set only while no file is open.
constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kMaxFileSizeMB = 1024;
constexpr uint32_t kMaxRollingFiles = 1000;
constexpr uint32_t kAutomatic = 0xFFFFFFFFu;
constexpr const char kStars[] = "*******";

bool Named(const char *name, const char *expected)
{
   return strcasecmp(name, expected) == 0;
}

} // namespace

FileWriter::FileWriter() : LogWriter(kFileWriter), deleteItem_(new PollDeleteLogFiles(this))
{
   SetBatchMode(true);
   // Setting this event wakes the item before its time-out, which Run takes as a request to start
   // the scan over.
   deleteItem_->SetRCEvent(deleteItem_->event);
   deleteItem_->SetTimeoutMS(kFirstScanDelayMs, true);
}

FileWriter::~FileWriter()
{
   // The item is reference counted and points back to this writer, so it is taken off the poll
   // thread before the writer goes away. Run does nothing once its writer pointer is null.
   deleteItem_->RemoveFromPollThread(true);
   deleteItem_->Forget();
}

VMPollItem *FileWriter::GetDeleteItem() const
{
   return deleteItem_.Get();
}

bool FileWriter::ShouldDrop(const LogMessage &message)
{
   // Higher levels are more verbose, so errors still get through while logging is suspended.
   return suspended_ && message.Level() > kLogError;
}

// n selects the form. For base "app" and pid 77, 0 gives the scan pattern "velkor-app*", -1 the
// process prefix "velkor-app-0-77", and a positive n a full file name.
std::string FileWriter::BuildFileName(const std::string &base, int pid, int n,
                                      uint32_t maxRollingFiles, int loggerLevel,
                                      const std::string &localTimestamp)
{
   char process[32];
   snprintf(process, sizeof process, "%c%d%c%d", '-', 0, '-', pid);
   std::string name = std::string("velkor-") + base;
   if (n == 0) {
      return name + "*";
   }
   name += process;
   if (n == -1) {
      return name;
   }
   // The first file has no index when a rolling limit is set and the level is below debug. File 2
   // gets "(2)" under a limit and "(0002)" without one.
   if (maxRollingFiles == 0 || n > 1 || loggerLevel >= kLogDebug) {
      char index[32];
      snprintf(index, sizeof index, "(%0*d)", maxRollingFiles == 0 ? 4 : 1, n);
      name += index;
   }
   // Of a stamp shaped YYYY-MM-DD HH:MM:SS this leaves YYYY-MM-DD-HH-MM, with no space or colon in
   // the file name.
   std::string stamp = localTimestamp.substr(0, 16);
   if (stamp.size() > 10) {
      stamp[10] = '-';
   }
   if (stamp.size() > 13) {
      stamp[13] = '-';
   }
   return name + "__" + stamp + ".log";
}

std::string FileWriter::FileName(int n) const
{
   std::string base = fileNameSetting_;
   if (base.empty() && GetLogger() != nullptr) {
      base = GetLogger()->GetAppName();
   }
   if (base.empty()) {
      base = "default";
   }
   const int level = GetLogger() != nullptr ? GetLogger()->GetLevel() : kLogInfo;
   return BuildFileName(base, int(getpid()), n, maxRollingFiles_.load(), level,
                        n > 0 ? StringUtils::GetTimestampString(false) : std::string());
}

uint32_t FileWriter::EffectiveMaxFileSizeMB() const
{
   const uint32_t size = maxFileSizeMB_.load();
   // An explicit value, 0 included, is used as it is; EndOutput takes 0 as no limit. Otherwise the
   // level is read on each call, so a change of level moves the limit at once.
   if (size != kAutomatic) {
      return size;
   }
   switch (GetLogger() != nullptr ? GetLogger()->GetLevel() : -1) {
   case kLogDebug:
      return 50;
   case kLogTrace:
      return 75;
   case kLogVerbose:
      return 99;
   default:
      return 15;
   }
}

bool FileWriter::SetSetting(const char *name, const char *value)
{
   if (name == nullptr || value == nullptr || *value == '\0') {
      return false;
   }
   VMMutexHolder hold(LogMutex());
   if (Named(name, "filename")) {
      // The name becomes part of the path: no folder of its own, no way out of the log folder.
      if (file_ || strchr(value, '/') != nullptr || strstr(value, "..") != nullptr) {
         return false;
      }
      fileNameSetting_ = value;
      return true;
   }
   if (Named(name, "folderPath")) {
      if (file_) {
         return false;
      }
      folderPath_ = value;
      return true;
   }
   uint32_t number;
   struct Numeric {
      const char *name;
      std::atomic<uint32_t> *field;
      bool restartsScan;
   };
   const Numeric numerics[] = {
       {"maxDaysKept", &maxDaysKept_, true},
       {"maxNumFiles", &maxNumFiles_, true},
       {"minAgeInHours", &minAgeInHours_, true},
       {"maxFileSizeMB", &maxFileSizeMB_, false},
       {"maxRollingFiles", &maxRollingFiles_, false},
       {"diskThresholdLowMB", &diskThresholdLowMB_, false},
       {"diskThresholdHighMB", &diskThresholdHighMB_, false},
   };
   for (const Numeric &n : numerics) {
      if (!Named(name, n.name)) {
         continue;
      }
      if (!ParseNumber(value, number)) {
         return false;
      }
      // A value of 5000 is cut to 1024, while the automatic value passes through for
      // EffectiveMaxFileSizeMB to resolve.
      if (n.field == &maxFileSizeMB_ && number > kMaxFileSizeMB && number != kAutomatic) {
         number = kMaxFileSizeMB;
      } else if (n.field == &maxRollingFiles_ && number > kMaxRollingFiles) {
         number = kMaxRollingFiles;
      } else if (n.field == &diskThresholdLowMB_ && number < diskThresholdLowMB_.load()) {
         // Compared before the store below replaces the old value. CheckDiskSpace uses the flag to
         // resume early.
         lowThresholdLowered_.store(true);
      }
      n.field->store(number);
      if (n.restartsScan) {
         // Wakes the scan so that the new limit applies now and not at the next interval.
         deleteItem_->event->Set();
      }
      return true;
   }
   return true;
}

bool FileWriter::GetSetting(const char *name, std::string &value)
{
   if (name == nullptr) {
      return false;
   }
   VMMutexHolder hold(LogMutex());
   if (Named(name, "filename")) {
      // Gives the full name built by the last Open, not the configured one.
      value = currentFileName_;
   } else if (Named(name, "folderPath")) {
      value = folderPath_;
   } else if (Named(name, "maxFileSizeMB")) {
      value = std::to_string(EffectiveMaxFileSizeMB());
   } else {
      const std::pair<const char *, const std::atomic<uint32_t> *> numerics[] = {
          {"maxDaysKept", &maxDaysKept_},
          {"maxNumFiles", &maxNumFiles_},
          {"minAgeInHours", &minAgeInHours_},
          {"maxRollingFiles", &maxRollingFiles_},
          {"diskThresholdLowMB", &diskThresholdLowMB_},
          {"diskThresholdHighMB", &diskThresholdHighMB_},
      };
      for (const auto &n : numerics) {
         if (Named(name, n.first)) {
            value = std::to_string(n.second->load());
         }
      }
   }
   return true;
}

bool FileWriter::Open()
{
   if (folderPath_.empty() && !FileUtils::GetVelkorUserTempPath(folderPath_)) {
      return false;
   }
   fileIndex_++;
   currentFileName_ = FileName(int(fileIndex_));
   processPrefixPath_ = FileUtils::CombinePath(folderPath_, FileName(-1));
   currentPath_ = FileUtils::CombinePath(folderPath_, currentFileName_);
   const bool existed = FileUtils::FileExists(currentPath_);
   // VMFile::Open refuses a missing file, so it is created here first.
   if (!existed && !FileUtils::CreateFile(currentPath_, false)) {
      return false;
   }
   RCPtr<FileUtils::VMFile> file(new FileUtils::VMFile(currentPath_));
   if (!file->Open("a", false)) {
      return false;
   }
   file_ = file;
   // File number 1 is not put on the list, so RollLogFile leaves it in place.
   if (fileIndex_ > 1) {
      rolledFiles_.push_back(currentPath_);
   }
   if (existed) {
      const std::string stars(78, '*');
      file_->Write("\n");
      file_->Write((stars + "\n").c_str());
      file_->Write(
          "************************   NEW LOG SESSION STARTING   ************************\n");
      file_->Write((stars + "\n").c_str());
      file_->Write("\n");
   }
   RCPtr<VMPollThread> poll = LoggerManager::GetPollThread();
   // Open runs again at every roll, but the item must be added only once.
   if (!poll->OwnsItem(deleteItem_.Get())) {
      poll->AddItem(deleteItem_.Get());
   }
   return true;
}

bool FileWriter::Output(const LogMessage &message)
{
   if (!IsInitialized() || !file_ || ShouldDrop(message)) {
      return false;
   }
   return file_->Write(message.Text());
}

bool FileWriter::Close()
{
   // RollLogFile also calls Close, so the scan is dropped only at shutdown.
   if (IsShuttingDown()) {
      deleteItem_->RemoveFromPollThread(true);
   }
   if (file_) {
      file_->Close();
      file_.Reset();
   }
   return true;
}

void FileWriter::EndOutput()
{
   if (!file_) {
      return;
   }
   const uint64_t limit = EffectiveMaxFileSizeMB();
   uint64_t size = 0;
   // With a limit of 15 the file rolls at 15728640 bytes. Closing it in the roll writes out the
   // buffer, so only the other branch flushes.
   if (limit != 0 && file_->GetSize(&size) && size >= limit * kMiB) {
      RollLogFile();
   } else {
      file_->Flush();
   }
   CheckDiskSpace();
}

void FileWriter::RollLogFile()
{
   static const char kFunction[] = "void FileWriter::RollLogFile()";
   Close();
   if (!Open()) {
      return;
   }
   const uint32_t keep = maxRollingFiles_.load();
   // The list includes the file just opened: with keep at 2, opening file 4 makes it 2, 3, 4 and
   // file 2 is deleted.
   while (keep != 0 && rolledFiles_.size() > keep) {
      const std::string path = rolledFiles_.front();
      rolledFiles_.pop_front();
      int error = 0;
      if (FileUtils::DeleteFile(path, &error)) {
         if (IsLogLevelEnabled(kLogInfo)) {
            LogDefault(kFunction, kLogInfo, "Deleted \"%s\"", path.c_str());
         }
      } else if (IsLogLevelEnabled(kLogWarn)) {
         LogDefault(kFunction, kLogWarn, "Failed to delete \"%s\" (errno=%d)", path.c_str(), error);
      }
   }
}

void FileWriter::CheckDiskSpace()
{
   uint64_t freeBytes = 0;
   if (!FileUtils::GetFreeSpace(folderPath_, &freeBytes)) {
      return;
   }
   const uint64_t low = uint64_t(diskThresholdLowMB_.load()) * kMiB;
   if (!suspended_) {
      if (freeBytes > low) {
         lowThresholdLowered_.store(false);
         return;
      }
      suspended_ = true;
      lowThresholdLowered_.store(false);
      DiskLine(true, freeBytes);
      return;
   }
   // Resuming needs at least 50 MB more than the low mark, which stops logging from switching on
   // and off around it: low 100 and high 120 suspend at 100 and resume at 150.
   const uint64_t resume =
       std::max<uint64_t>(uint64_t(diskThresholdLowMB_.load()) + 50, diskThresholdHighMB_.load()) *
       kMiB;
   bool resumes = freeBytes >= resume;
   // If the low mark was lowered during the pause, reaching the new mark is enough. With low now
   // 200, high 400 and 220 free, logging resumes at once; below the new mark the flag is dropped
   // and the normal margin applies.
   if (!resumes && lowThresholdLowered_.load()) {
      if (freeBytes >= low) {
         resumes = true;
      } else {
         lowThresholdLowered_.store(false);
      }
   }
   if (resumes) {
      suspended_ = false;
      lowThresholdLowered_.store(false);
      DiskLine(false, freeBytes);
   }
}

void FileWriter::DiskLine(bool suspending, uint64_t freeBytes)
{
   char line[LogMessage::kTextSize];
   line[0] = '\n';
   // A suspending line keeps the newline at index 0; a resuming line overwrites it.
   const int skip = suspending ? 1 : 0;
   int n = FormatPrefix(line + skip, int(sizeof line) - skip, "*", kLogAlways);
   // The text overwrites the last five characters of the prefix; max keeps the offset from going
   // negative when the prefix is shorter.
   n = std::max(0, n - 5) + skip;
   const std::string space = StringUtils::FormatByteSize(1, double(freeBytes));
   if (suspending) {
      snprintf(line + n, sizeof line - size_t(n),
               "%s Free disk space is %s - Logging suspended %s\n", kStars, space.c_str(), kStars);
      suspendedClock_.GetTimerCount(VMTimer::kRestart);
   } else {
      const std::string paused =
          StringUtils::FormatDuration(3, suspendedClock_.GetElapsedSeconds());
      snprintf(line + n, sizeof line - size_t(n),
               "%s Free disk space is %s - Logging resumed after %s %s\n\n", kStars, space.c_str(),
               paused.c_str(), kStars);
   }
   OutputText(kLogAlways, line);
}
