// The private machine of seatWarden's benchmarks (needs root): the benchmark runs as process 1
// of a PID namespace of its own with its own /proc, so that the leftover scan sees, and may kill,
// only the benchmark's processes, and /etc, /var, /usr/lib, /usr/share and /run are overlays whose
// changes land in a private tmpfs. Everything left in the namespace ends with the benchmark.
#pragma once

#include "privateSystemDirs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wardenBench {

// Runs body inside the private machine and answers its exit status; 0 without running it (and
// a note) when the machine cannot be made.
template <typename Body>
int RunInPrivateMachine(Body body)
{
   if (geteuid() != 0 || unshare(CLONE_NEWPID) != 0) {
      printf("skipped: the benchmark needs root and PID namespaces\n");
      return 0;
   }
   const pid_t child = fork();
   if (child < 0) {
      perror("fork");
      return 1;
   }
   if (child == 0) {
      std::string why;
      if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/lib", "/usr/share", "/run"}, &why) ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
         fprintf(stderr, "private machine: %s\n", why.c_str());
         _exit(1);
      }
      _exit(body());
   }
   int status = 0;
   waitpid(child, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Prints the reports and then the time of each listed benchmark over its reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
   using Pairs = std::vector<std::pair<std::string, std::string>>;
   explicit RatioReporter(Pairs pairs) : pairs_(std::move(pairs))
   {
   }
   void ReportRuns(const std::vector<Run> &runs) override
   {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &run : runs) {
         if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
         }
      }
   }
   void Finalize() override
   {
      ConsoleReporter::Finalize();
      printf("\nratio of ours to the reference (time, lower is better):\n");
      for (const auto &[ours, reference] : pairs_) {
         const auto a = times_.find(ours);
         const auto b = times_.find(reference);
         if (a != times_.end() && b != times_.end() && b->second > 0) {
            printf("  %-40s / %-34s %.2f\n", ours.c_str(), reference.c_str(),
                   a->second / b->second);
         }
      }
   }

 private:
   std::vector<std::pair<std::string, std::string>> pairs_;
   std::map<std::string, double> times_;
};

} // namespace wardenBench
