#include "displayTable.h"

#include "agentLog.h"
#include "preference.h"
#include "recLock.h"
#include "xDisplayHeld.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace {

constexpr MX_Rank kDisplayTableRank = 1311;

struct DisplayTable {
   RecLock lock{"DisplayTable", kDisplayTableRank};
   int min = kDisplayNumberMinDefault;
   int max = kDisplayNumberMaxDefault;
   std::deque<int> free;
   // The stand-ins handed out above the range, each with the held number it stands for.
   std::map<int, int> standIns;
};

// The lowest number above the range that is neither handed out as a stand-in nor held, or -1.
// One probe per number: the loop ends at kDisplayNumberLimit.
int freeNumberAbove(const DisplayTable &t)
{
   for (int n = t.max + 1; n <= kDisplayNumberLimit; n++) {
      if (t.standIns.count(n) == 0 && !xDisplayHeld(n)) {
         return n;
      }
   }
   return -1;
}

// Never destroyed: desktop objects may give numbers back on other threads while the process
// ends.
DisplayTable &table()
{
   static DisplayTable *instance = new DisplayTable;
   return *instance;
}

} // namespace

void clampDisplayNumberConfig(int &min, int &max)
{
   printf("%s: Before clamping, the display numbers are (%d, %d)\n", "clampDisplayNumberConfig",
          min, max);
   const bool invalid = max < min || (min < 0 && max < 0) ||
                        (min > kDisplayNumberLimit && max > kDisplayNumberLimit);
   if (invalid) {
      min = kDisplayNumberMinDefault;
      max = kDisplayNumberMaxDefault;
   } else {
      max = std::clamp(max, 0, kDisplayNumberLimit);
      min = std::clamp(min, 0, max);
   }
   if (max - min >= kDisplayNumberSpan) {
      max = min + kDisplayNumberSpan - 1;
   }
   printf("%s: After clamping, the display numbers are(%d, %d)\n", "clampDisplayNumberConfig", min,
          max);
   fflush(stdout);
}

void InitDisplayTable()
{
   DisplayTable &t = table();
   std::lock_guard<RecLock> hold(t.lock);
   int min = Preference_GetLong(t.min, "Desktop.displayNumberMin");
   int max = Preference_GetLong(t.max, "Desktop.displayNumberMax");
   LogInfo("%s: the range is [%d, %d] from configuration.\n", "InitDisplayTable", min, max);
   clampDisplayNumberConfig(min, max);
   LogInfo("%s: the range is [%d, %d] after clamping.\n", "InitDisplayTable", min, max);
   t.min = min;
   t.max = max;
   for (int n = min; n <= max; n++) {
      t.free.push_back(n);
   }
}

int allocateDisplayNumber()
{
   DisplayTable &t = table();
   std::lock_guard<RecLock> hold(t.lock);
   if (t.free.empty()) {
      LogError("There's no any available display number left.\n");
      return -1;
   }
   // Each free number is looked at once; a held one goes to the back.
   for (size_t left = t.free.size(); left > 0; left--) {
      const int n = t.free.front();
      t.free.pop_front();
      if (!xDisplayHeld(n)) {
         LogInfo("Allocated display number %d.\n", n);
         return n;
      }
      LogWarn("Display number %d is held by another process: passed over.\n", n);
      t.free.push_back(n);
   }
   const int standIn = freeNumberAbove(t);
   if (standIn < 0) {
      LogError("Every free display number is held by another process.\n");
      return -1;
   }
   const int held = t.free.front();
   t.free.pop_front();
   t.standIns[standIn] = held;
   LogWarn("Every free display number is held by another process: %d stands in for %d.\n", standIn,
           held);
   LogInfo("Allocated display number %d.\n", standIn);
   return standIn;
}

void freeDisplayNumber(int n)
{
   DisplayTable &t = table();
   std::lock_guard<RecLock> hold(t.lock);
   const auto standIn = t.standIns.find(n);
   if (standIn != t.standIns.end()) {
      LogInfo("Freed display number %d, the stand-in for %d.\n", n, standIn->second);
      n = standIn->second;
      t.standIns.erase(standIn);
   } else if (n < t.min || n > t.max) {
      LogError("Invalid display number: %d.\n", n);
      return;
   }
   if (std::find(t.free.begin(), t.free.end(), n) != t.free.end()) {
      LogError("The display number: %d was already freed.\n", n);
      return;
   }
   t.free.push_back(n);
   LogInfo("Freed dispaly number: %d.\n", n);
}

void displayNumberRange(int &min, int &max)
{
   DisplayTable &t = table();
   std::lock_guard<RecLock> hold(t.lock);
   min = t.min;
   max = t.max;
}
