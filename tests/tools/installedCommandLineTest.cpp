// Every installed program on its command line, as a user meets it on the installed tree in a
// private system (tools/privateRun.py): "--help" prints the usage text on standard output with
// status 0; an unknown option prints it on standard error with status 2 and nothing else
// happens: no file appears under /var or /etc, no program is started (strace sees no second
// execve and no fork) and no process is sent a signal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "peerCommand.h"
#include "privateRun.h"

namespace {

const char *const kPrograms[] = {
    "/usr/lib/velkor/orbagent/SeatWarden/seatWarden",
    "/usr/lib/velkor/orbagent/SeatWarden/seatKeeper",
    "/usr/lib/velkor/orbagent/SeatWarden/vlkdmGreeter",
    "/usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy",
    "/usr/lib/velkor/orbagent/VelkorFlarnServer/PacketFerry",
    "/usr/lib/velkor/orbagent/bin/shareTray",
    "/usr/local/bin/supportCtl",
    "/usr/lib/cups/backend/cups-vlk",
    "/usr/lib/velkor/demo/demoAgent",
    "/usr/lib/velkor/demo/demoHost",
    "/usr/lib/velkor/demo/demoLibraryHost",
    "/usr/lib/velkor/demo/demoView",
};

// One line per program and case: "RESULT PROGRAM CASE STATUS OUT-USAGE ERR-USAGE ERR-BYTES
// NEW-FILES EXECS FORKS SIGNALS". A fork is a clone without CLONE_VM (threads and a
// sanitizer's stop-the-world helper share the memory); a started program is an execve after the
// first.
const char kScript[] = R"SH(
for p in $PROGRAMS; do
  for c in --help --no-such-option; do
    touch /run/vlkMark; sleep 0.05
    strace -f -qq -e trace=execve,fork,vfork,clone,clone3,kill,tkill,tgkill,pidfd_send_signal \
      -o /run/vlkTrace "$p" "$c" </dev/null >/run/vlkOut 2>/run/vlkErr
    rc=$?
    news=$(find /var /etc -newer /run/vlkMark 2>/dev/null | wc -l)
    execs=$(grep -c 'execve(' /run/vlkTrace)
    forks=$(grep -E 'fork\(|clone3?\(' /run/vlkTrace | grep -vc 'CLONE_VM')
    signals=$(grep -cE '(kill|tgkill|tkill|pidfd_send_signal)\(' /run/vlkTrace)
    outUsage=$(grep -c '^usage: ' /run/vlkOut)
    errUsage=$(grep -c '^usage: ' /run/vlkErr)
    errBytes=$(wc -c </run/vlkErr)
    echo "RESULT $p $c $rc $outUsage $errUsage $errBytes $news $execs $forks $signals"
    if [ "$news" != 0 ]; then find /var /etc -newer /run/vlkMark | sed "s|^|NEW $p $c |"; fi
  done
done
)SH";

struct Outcome {
   int status = -1;
   int outUsage = 0, errUsage = 0, errBytes = 0, newFiles = 0, execs = 0, forks = 0, signals = 0;
};

using InstalledCommandLineTest = StagedRunTest;

TEST_F(InstalledCommandLineTest, HelpAnswersAndAnUnknownOptionIsRefusedBeforeAnythingHappens)
{
   std::string programs;
   for (const char *p : kPrograms) {
      programs += std::string(p) + " ";
   }
   const std::string out =
       runPrivately(install_.dir(), {"vlkargs" + std::to_string(getpid() % 100000)},
                    "PROGRAMS='" + programs + "'; " + kScript);
   std::map<std::string, Outcome> seen;
   std::istringstream lines(out);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, program, option;
      Outcome o;
      if (words >> tag >> program >> option && tag == "RESULT" &&
          words >> o.status >> o.outUsage >> o.errUsage >> o.errBytes >> o.newFiles >> o.execs >>
              o.forks >> o.signals) {
         seen[program + " " + option] = o;
      }
   }
   for (const char *p : kPrograms) {
      SCOPED_TRACE(p);
      ASSERT_TRUE(seen.count(std::string(p) + " --help")) << out;
      const Outcome &help = seen[std::string(p) + " --help"];
      EXPECT_EQ(help.status, 0);
      EXPECT_EQ(help.outUsage, 1) << "no usage text on standard output";
      EXPECT_EQ(help.errBytes, 0) << "standard error written";
      const Outcome &bad = seen[std::string(p) + " --no-such-option"];
      EXPECT_EQ(bad.status, 2);
      EXPECT_EQ(bad.outUsage, 0);
      EXPECT_EQ(bad.errUsage, 1) << "no usage text on standard error";
      for (const Outcome *o : {&help, &bad}) {
         EXPECT_EQ(o->newFiles, 0) << "files appeared under /var or /etc\n" << out;
         EXPECT_EQ(o->execs, 1) << "a program was started";
         EXPECT_EQ(o->forks, 0) << "a process was started";
         EXPECT_EQ(o->signals, 0) << "a process was sent a signal";
      }
   }
}

TEST_F(InstalledCommandLineTest, TheTableHoldsEveryInstalledProgram)
{
   const std::string found = peerOutput(
       "cd " + shellQuote(install_.dir()) +
       " && find . -type f -perm -u+x -exec sh -c 'head -c4 \"$1\" | grep -q ELF && echo \"$1\"'"
       " _ {} \\; | sed 's|^\\.||' | sort");
   std::set<std::string> listed(std::begin(kPrograms), std::end(kPrograms));
   std::istringstream lines(found);
   std::string path;
   size_t programs = 0;
   while (std::getline(lines, path)) {
      programs++;
      EXPECT_TRUE(listed.count(path)) << path << " is installed but not in the table";
   }
   EXPECT_EQ(programs, listed.size()) << found;
}

} // namespace
