// The desktop-instance manager made for seatWarden's fuzz targets: its first use prints the
// display number range on standard output (seatWarden's start-up lines), which a fuzz target
// must not; the line goes nowhere here.
#pragma once

#include "DesktopInstanceMgr.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

inline Desktop::DesktopInstanceMgr *QuietDesktopManager()
{
   static Desktop::DesktopInstanceMgr *manager = [] {
      fflush(stdout);
      const int saved = dup(STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, STDOUT_FILENO);
      Desktop::DesktopInstanceMgr *m = Desktop::DesktopInstanceMgr::instance();
      fflush(stdout);
      dup2(saved, STDOUT_FILENO);
      close(saved);
      close(null);
      return m;
   }();
   return manager;
}
