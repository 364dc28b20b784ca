// Helpers of the logging tests: a private scratch folder, whole-file reads, and a proxy writer
// callback that collects the lines a logger writes.
#pragma once

#include "Logger.h"
#include "LoggerManager.h"
#include "ProxyWriter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// A folder under /tmp made for the test and removed with everything in it afterwards.
class ScratchDir {
 public:
   ScratchDir()
   {
      char name[] = "/tmp/vlkFrameworkTestXXXXXX";
      path_ = mkdtemp(name) != nullptr ? name : "";
   }
   ~ScratchDir()
   {
      if (!path_.empty()) {
         const std::string command = "rm -rf '" + path_ + "'";
         if (system(command.c_str()) != 0) {
            perror("rm");
         }
      }
   }
   ScratchDir(const ScratchDir &) = delete;
   ScratchDir &operator=(const ScratchDir &) = delete;
   const std::string &Path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

// The names in a folder, "." entries left out, sorted.
inline std::vector<std::string> FolderNames(const std::string &folder)
{
   std::vector<std::string> names;
   if (DIR *dir = opendir(folder.c_str())) {
      while (struct dirent *e = readdir(dir)) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      closedir(dir);
   }
   std::sort(names.begin(), names.end());
   return names;
}

inline std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

inline void WriteText(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

// The lines a proxy writer hands to its callback: "<level>|<function>|<text>".
struct ProxyLines {
   // Never destroyed: the "Logger" poll thread may still flush lines while the process exits.
   static std::vector<std::string> &Lines()
   {
      static auto *lines = new std::vector<std::string>;
      return *lines;
   }
   static std::mutex &Lock()
   {
      static auto *lock = new std::mutex;
      return *lock;
   }
   static void Callback(const char *function, int level, const char *format, ...)
   {
      char text[2048];
      va_list args;
      va_start(args, format);
      vsnprintf(text, sizeof text, format, args);
      va_end(args);
      std::lock_guard<std::mutex> hold(Lock());
      Lines().push_back(std::to_string(level) + "|" + function + "|" + text);
   }
   // The lines so far, less those of the poll and thread machinery itself (its INFO traces come
   // whenever the "Logger" thread starts or passes).
   static std::vector<std::string> Take()
   {
      std::lock_guard<std::mutex> hold(Lock());
      std::vector<std::string> lines;
      for (std::string &line : Lines()) {
         if (line.find("|VMPollThread::") == std::string::npos &&
             line.find("|VMThreadData::") == std::string::npos) {
            lines.push_back(std::move(line));
         }
      }
      Lines().clear();
      return lines;
   }
   static size_t Count()
   {
      std::vector<std::string> lines = Take();
      std::lock_guard<std::mutex> hold(Lock());
      Lines().insert(Lines().begin(), lines.begin(), lines.end());
      return lines.size();
   }
   // True when some line holds the text.
   static bool Has(const std::vector<std::string> &lines, const std::string &text)
   {
      for (const std::string &line : lines) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

// A started default logger whose only writer is an unbatched proxy writer into ProxyLines. The
// manager keeps every logger it made: a later call in the same program (all cases of a test
// program run in one process) gets a new name.
inline RCPtr<Logger> StartProxyLogger(int level, const std::string &name = "test")
{
   std::string unique = name;
   for (int n = 2; LoggerManager::HasLogger(unique); n++) {
      unique = name + std::to_string(n);
   }
   RCPtr<Logger> logger = LoggerManager::CreateLogger(unique, "Test", true);
   logger->SetLevel(level);
   RCPtr<LogWriter> writer = logger->CreateWriter(kProxyWriter);
   static_cast<ProxyWriter *>(writer.Get())->SetCallback(ProxyLines::Callback);
   logger->Start();
   ProxyLines::Take();
   return logger;
}
