// Runs a shell script through tools/privateRun.py on a staged install (see stagedInstall.h):
// the installed tree at its real paths on a private copy of the machine, with test accounts.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "peerCommand.h"
#include "stagedInstall.h"

// The script's output and standard error (after the runner's account lines), then "status=N"
// with the run's exit status.
inline std::string runPrivately(const std::string &stage, const std::vector<std::string> &accounts,
                                const std::string &script)
{
   std::string options;
   for (const std::string &account : accounts) {
      options += " --account " + shellQuote(account);
   }
   return peerOutput("/usr/bin/python3 " + shellQuote(VLK_SOURCE_DIR "/tools/privateRun.py") + " " +
                     shellQuote(stage) + options + " -- sh -c " + shellQuote(script) +
                     " 2>&1; echo status=$?");
}

#ifdef VLK_STAGE_PARENT
// A test on the agent and the demo staged in a fresh directory under VLK_STAGE_PARENT, which it
// runs through privateRun; skipped without root (no namespaces).
class StagedRunTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "needs root for namespaces";
      }
      ASSERT_EQ(install_.error(), "");
   }

   StagedInstall install_{VLK_STAGE_PARENT "/stage.XXXXXX", {"agent", "demo"}};
};
#endif
