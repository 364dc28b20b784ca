// Runs a shell script through tools/privateRun.py on a staged install (see stagedInstall.h):
// the installed tree at its real paths on a private copy of the machine, with test accounts.
#pragma once

#include <string>
#include <vector>

#include "peerCommand.h"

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
