// The file writer's folder scan: finds the old log files of its name (of any process), then
// deletes those past the age limit and those past the count, a few files a step.

#include "FileWriter.h"

#include "LogDefault.h"
#include "StringUtils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs as a poll item in small steps, so a folder with many logs does not hold the poll thread for
// long. PollDeleteLogFiles::Run calls ScanStep, which keeps its place in scanState_: 0 collects
// candidates, 1 deletes by age, 2 deletes by count, and 3 reports and resets. Each phase method
// returns true while it has work left. The first phase fills candidates_ and the two deleting
// phases take from it, so their order matters.
const char *Plural(long n)
{
   return n == 1 ? "" : "s";
}

// A live log file of another process is taken to refuse being opened for appending.
bool OpensForAppend(const std::string &path)
{
   const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   close(fd);
   return true;
}

} // namespace

const std::string &FileWriter::FileInfo::AgeText()
{
   if (ageText.empty()) {
      ageText = StringUtils::FormatDuration(0, age);
   }
   return ageText;
}

FileWriter::DirectoryIterator::DirectoryIterator(const std::string &folderPath,
                                                 const std::string &pattern)
    : folder(folderPath), patternPath(FileUtils::CombinePath(folderPath, pattern))
{
   const time_t t = time(nullptr);
   // One instant serves the whole scan, so ages found in different steps compare fairly; 0 marks a
   // clock that could not be read.
   now = t == time_t(-1) ? 0 : t;
}

FileWriter::DirectoryIterator::~DirectoryIterator()
{
   if (directory != nullptr) {
      closedir(directory);
   }
}

bool FileWriter::PollDeleteLogFiles::Run(bool timedOut)
{
   if (writer_ == nullptr) {
      return false;
   }
   // A time-out means the next step is due; a wake by the event means a scan setting was stored,
   // and the scan restarts.
   const bool more = writer_->ScanStep(!timedOut);
   VMMutexHolder hold(LogMutex());
   SetTimeoutMS(more ? kScanStepMs : kScanIntervalMs, false);
   return true;
}

bool FileWriter::ScanStep(bool restart)
{
   // An unfinished scan is closed first, which resets the state, so the switch below starts again
   // from 0 in the same call.
   if (restart && (scanState_ != 0 || iterator_)) {
      ScanLogFilesDone(true);
   }
   switch (scanState_) {
   case 0:
      if (!FindLogFiles()) {
         scanState_ = 1;
      }
      return true;
   case 1:
      if (!DeleteOldLogFiles()) {
         scanState_ = 2;
      }
      return true;
   case 2:
      if (!DeleteMaxLogFiles()) {
         scanState_ = 3;
      }
      return true;
   default:
      ScanLogFilesDone(false);
      return false;
   }
}

bool FileWriter::FindLogFiles()
{
   static const char kFunction[] = "Bool FileWriter::FindLogFiles()";
   if (!iterator_) {
      iterator_ = new DirectoryIterator(folderPath_, FileName(0));
      VM_LOG(kFunction, kLogInfo, "Scanning \"%s\"", iterator_->patternPath.c_str());
      if (iterator_->now == 0) {
         VM_LOG(kFunction, kLogError, "Failed to start iteration");
         iterator_.Reset();
         return false;
      }
   }
   DirectoryIterator &it = *iterator_;
   if (it.directory == nullptr) {
      it.directory = opendir(it.folder.c_str());
   }
   for (int taken = 0; taken < kFilesPerStep;) {
      struct dirent *entry = it.directory != nullptr ? readdir(it.directory) : nullptr;
      // A folder that could not be opened ends here too, as a scan with no files.
      if (entry == nullptr) {
         VM_LOG(kFunction, kLogInfo, "Scan complete; %zd file%s found", candidates_.size(),
                Plural(long(candidates_.size())));
         iterator_.Reset();
         return false;
      }
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
         continue;
      }
      const std::string path = FileUtils::CombinePath(it.folder, entry->d_name);
      struct stat st;
      // lstat does not follow links, so a symbolic link with a matching name fails the
      // regular-file test and is skipped.
      if (fnmatch(it.patternPath.c_str(), path.c_str(), 0) != 0 || lstat(path.c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
         continue;
      }
      // Only matching files count towards the step's quota; other entries pass without being
      // counted.
      taken++;
      RCPtr<FileInfo> info(new FileInfo);
      info->name = entry->d_name;
      info->path = path;
      info->modified = st.st_mtime;
      const long age = long(it.now - st.st_mtime);
      // A modification time in the future gives age 0, and a very old one is capped at INT32_MAX.
      info->age = age < 0 ? 0 : age > INT32_MAX ? INT32_MAX : int(age);
      if (!OpensForAppend(path)) {
         VM_LOG(kFunction, kLogVerbose, "Skipping active log file \"%s\" (age %s)", path.c_str(),
                info->AgeText().c_str());
         activeFiles_++;
      } else if (strncasecmp(path.c_str(), processPrefixPath_.c_str(), processPrefixPath_.size()) ==
                 0) {
         VM_LOG(kFunction, kLogVerbose, "Skipping current process \"%s\" (age %s)", path.c_str(),
                info->AgeText().c_str());
         ownFiles_++;
      } else {
         VM_LOG(kFunction, kLogVerbose, "Found \"%s\" (age %s)", path.c_str(),
                info->AgeText().c_str());
         // DeleteOldest takes begin() as the oldest, so candidates_ has to be ordered by age with
         // the greatest first.
         candidates_.emplace(info->age, info);
         filesFound_++;
      }
   }
   return true;
}

bool FileWriter::DeleteCandidate(const char *function, const RCPtr<FileInfo> &info)
{
   int error = 0;
   // A file that was removed in the meantime counts as deleted, since DeleteFile accepts ENOENT.
   if (FileUtils::DeleteFile(info->path, &error)) {
      VM_LOG(function, kLogInfo, "Deleted \"%s\" (age %s)", info->path.c_str(),
             info->AgeText().c_str());
      filesDeleted_++;
      return true;
   }
   VM_LOG(function, kLogWarn, "Failed to delete \"%s\" (age %s) (errno=%d)", info->path.c_str(),
          info->AgeText().c_str(), error);
   return false;
}

// Returns true when the step's quota is used up and the phase must go on, false when it is done.
bool FileWriter::DeleteOldest(const char *function, int64_t keep, int64_t minimumAge)
{
   for (int deleted = 0; int64_t(candidates_.size()) > keep;) {
      if (deleted == kFilesPerStep) {
         return true;
      }
      auto oldest = candidates_.begin();
      RCPtr<FileInfo> info = oldest->second;
      // The files after this one are no older, so the phase can stop here.
      if (info->age <= minimumAge) {
         VM_LOG(function, kLogInfo, "Stopping at \"%s\" (age %s)", info->path.c_str(),
                info->AgeText().c_str());
         return false;
      }
      // Erased before the attempt, so a file that cannot be deleted is tried once per scan and
      // cannot block the loop. info keeps the entry alive after the erase.
      candidates_.erase(oldest);
      DeleteCandidate(function, info);
      deleted++;
   }
   return false;
}

bool FileWriter::DeleteOldLogFiles()
{
   static const char kFunction[] = "Bool FileWriter::DeleteOldLogFiles()";
   if (maxDaysKept_.load() == 0) {
      VM_LOG(kFunction, kLogInfo, "Deleting old log files disabled");
      return false;
   }
   // The larger limit wins: 1 day with a minimum age of 48 hours gives 172800 seconds.
   const int64_t threshold = std::max<int64_t>(int64_t(maxDaysKept_.load()) * 86400,
                                               int64_t(minAgeInHours_.load()) * 3600);
   if (logOldHeader_) {
      logOldHeader_ = false;
      VM_LOG(kFunction, kLogInfo, "Deleting files older than %s",
             StringUtils::FormatDuration(0, double(threshold)).c_str());
   }
   return DeleteOldest(kFunction, 0, threshold);
}

bool FileWriter::DeleteMaxLogFiles()
{
   static const char kFunction[] = "Bool FileWriter::DeleteMaxLogFiles()";
   if (maxNumFiles_.load() == 0) {
      VM_LOG(kFunction, kLogInfo, "Deleting old log files disabled");
      return false;
   }
   // The count applies per active session: a setting of 10 keeps 30 files with 3 sessions, and 10
   // with one or none. Active files and those of this process are not in candidates_, so they come
   // on top.
   const int64_t keep = int64_t(maxNumFiles_.load()) * (activeFiles_ > 1 ? activeFiles_ : 1);
   const int64_t minimumAge = int64_t(minAgeInHours_.load()) * 3600;
   if (logKeepHeader_) {
      logKeepHeader_ = false;
      VM_LOG(kFunction, kLogInfo, "Keeping %d file%s, minimum age %s, %d active session%s",
             int(keep), Plural(long(keep)),
             StringUtils::FormatDuration(0, double(minimumAge)).c_str(), activeFiles_,
             Plural(activeFiles_));
   }
   return DeleteOldest(kFunction, keep, minimumAge);
}

void FileWriter::ScanLogFilesDone(bool interrupted)
{
   static const char kFunction[] = "void FileWriter::ScanLogFilesDone(bool)";
   const std::string next = StringUtils::FormatDuration(0, kScanIntervalMs / 1000.0);
   const char *how = interrupted ? "interrupted" : "complete";
   if (filesFound_ > 0) {
      const long left = long(candidates_.size());
      VM_LOG(kFunction, kLogInfo,
             "Scan %s; %d file%s deleted, %ld file%s remain%s, next scan in %s", how, filesDeleted_,
             Plural(filesDeleted_), left, Plural(left), left == 1 ? "s" : "", next.c_str());
   } else {
      VM_LOG(kFunction, kLogInfo, "Scan %s; no log files found, next scan in %s", how,
             next.c_str());
   }
   // The next scan relies on these resets; leftover counts or candidates would carry over into it,
   // and the header flags let each heading be logged once per scan.
   scanState_ = 0;
   filesFound_ = filesDeleted_ = activeFiles_ = ownFiles_ = 0;
   candidates_.clear();
   iterator_.Reset();
   logOldHeader_ = logKeepHeader_ = true;
}
