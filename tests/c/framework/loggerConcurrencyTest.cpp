// Eight threads log 10,000 lines each into one log file, written directly or batched: every line
// lands once, and each thread's lines keep their order.

#include "FileWriter.h"
#include "LogDefault.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

// Starts a default logger with one file writer, lets eight threads log numbered lines through
// LogDefault, and reads the file back to check them. The path is taken while the logger runs, and
// the file is read only after all threads are joined and the manager is shut down, so that batched
// lines are in it too. Both tests run this same body and differ only in the batch mode set before
// the start.
void LogFromEightThreads(bool batched)
{
   ScratchDir scratch;
   RCPtr<Logger> logger = LoggerManager::CreateLogger("load", "Load", true);
   RCPtr<LogWriter> writer = logger->CreateWriter(kFileWriter);
   ASSERT_TRUE(writer->SetSetting("folderPath", scratch.Path().c_str()));
   ASSERT_TRUE(writer->SetSetting("maxFileSizeMB", "0"));
   ASSERT_TRUE(writer->SetBatchMode(batched));
   ASSERT_TRUE(logger->Start());
   const std::string path = static_cast<FileWriter *>(writer.Get())->GetCurrentPath();
   constexpr int kThreads = 8;
   constexpr int kLines = 10000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
         for (int i = 0; i < kLines; i++) {
            LogDefault("void Load::Line()", kLogInfo, "T%d:%d", t, i);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   LoggerManager::Shutdown();
   std::istringstream text(ReadText(path));
   std::vector<int> next(kThreads, 0);
   std::string line;
   int lines = 0;
   while (std::getline(text, line)) {
      const size_t at = line.find("Load::Line(): T");
      // Startup and shutdown lines share the file and are skipped.
      if (at == std::string::npos) {
         continue;
      }
      int thread = -1, index = -1;
      // 15 is the length of "Load::Line(): T", so the scan starts at the thread number.
      ASSERT_EQ(2, sscanf(line.c_str() + at + 15, "%d:%d", &thread, &index)) << line;
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
      // next holds the index due from each thread: if T3:5 comes while next[3] is 4, a line was
      // lost or overtaken, and a repeated line fails too.
      ASSERT_EQ(next[size_t(thread)], index) << line;
      next[size_t(thread)]++;
      lines++;
   }
   EXPECT_EQ(kThreads * kLines, lines);
}

TEST(LoggerConcurrency, DirectLinesLandOnceInOrder)
{
   LogFromEightThreads(false);
}

TEST(LoggerConcurrency, BatchedLinesLandOnceInOrder)
{
   LogFromEightThreads(true);
}

} // namespace
