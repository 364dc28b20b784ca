// Every installed program on its command line, as a user meets it on the installed tree in a
// private system (tools/privateRun.py): "--help" prints the usage text on standard output with
// status 0; an unknown option, or an option given without its argument, prints it on standard
// error with status 2 and nothing else happens: nothing is written under /var or /etc, no
// program is started (strace sees no second execve and no fork) and no process is sent a signal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peerCommand.h"
#include "privateRun.h"

namespace {

// Each installed program with one of its options that takes an argument (null: it has none).
const struct {
   const char *path;
   const char *valueOption;
} kPrograms[] = {
    {"/usr/lib/velkor/orbagent/SeatWarden/seatWarden", "-m"},
    {"/usr/lib/velkor/orbagent/SeatWarden/seatKeeper", "-d"},
    {"/usr/lib/velkor/orbagent/SeatWarden/vlkdmGreeter", nullptr},
    {"/usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy", "-r"},
    {"/usr/lib/velkor/orbagent/VelkorFlarnServer/PacketFerry", nullptr},
    {"/usr/lib/velkor/orbagent/bin/shareTray", "-i"},
    {"/usr/local/bin/supportCtl", "-t"},
    {"/usr/lib/cups/backend/cups-vlk", nullptr},
    {"/usr/lib/velkor/demo/demoAgent", "--log"},
    {"/usr/lib/velkor/demo/demoHost", "--route"},
    {"/usr/lib/velkor/demo/demoLibraryHost", "--config-root"},
    {"/usr/lib/velkor/demo/demoView", "--url"},
};

// CASES holds one "PROGRAM ARGUMENT" a line; each gives one line "RESULT PROGRAM ARGUMENT STATUS
// OUT-USAGE ERR-USAGE ERR-BYTES WRITES EXECS FORKS SIGNALS". A write is a call of the program's processes that made, changed or
// removed a file under /var or /etc (an open for writing, mkdir, rename, unlink, link, truncate);
// a fork is a clone without CLONE_VM (threads and a sanitizer's stop-the-world helper share the
// memory); a started program is an execve after the first.
const char kScript[] = R"SH(
# LeakSanitizer cannot work under ptrace: a sanitizer build's leak check stays off here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
CALLS=execve,fork,vfork,clone,clone3,kill,tkill,tgkill,pidfd_send_signal
CALLS=$CALLS,open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat
CALLS=$CALLS,link,linkat,symlink,symlinkat,truncate
printf '%s\n' "$CASES" | while read -r p c; do
  [ -n "$p" ] || continue
    strace -f -qq -e trace="$CALLS" -o /run/vlkTrace "$p" "$c" </dev/null >/run/vlkOut 2>/run/vlkErr
    rc=$?
    grep -E '^[0-9]+ +[a-z0-9]+\((AT_FDCWD, )?"/(var|etc)/' /run/vlkTrace | grep -v '= -1 ' |
      grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|^[0-9]+ +(creat|mkdir|rename|unlink|link|symlink|truncate)' \
      >/run/vlkWrites
    news=$(wc -l </run/vlkWrites)
    execs=$(grep -c 'execve(' /run/vlkTrace)
    forks=$(grep -E 'fork\(|clone3?\(' /run/vlkTrace | grep -vc 'CLONE_VM')
    signals=$(grep -cE '(kill|tgkill|tkill|pidfd_send_signal)\(' /run/vlkTrace)
    outUsage=$(grep -c '^usage: ' /run/vlkOut)
    errUsage=$(grep -c '^usage: ' /run/vlkErr)
    errBytes=$(wc -c </run/vlkErr)
    echo "RESULT $p $c $rc $outUsage $errUsage $errBytes $news $execs $forks $signals"
    sed "s|^|WROTE $p $c |" /run/vlkWrites
done
)SH";

struct Outcome {
   int status = -1;
   int outUsage = 0, errUsage = 0, errBytes = 0, writes = 0, execs = 0, forks = 0, signals = 0;
};

using InstalledCommandLineTest = StagedRunTest;

TEST_F(InstalledCommandLineTest, HelpAnswersAndAnUnknownOptionIsRefusedBeforeAnythingHappens)
{
   std::string cases;
   for (const auto &p : kPrograms) {
      cases += std::string(p.path) + " --help\n" + p.path + " --no-such-option\n";
      if (p.valueOption != nullptr) {
         cases += std::string(p.path) + " " + p.valueOption + "\n";
      }
   }
   const std::string out =
       runPrivately(install_.dir(), {"vlkargs" + std::to_string(getpid() % 100000)},
                    "CASES=" + shellQuote(cases) + "; " + kScript);
   std::map<std::string, Outcome> seen;
   std::istringstream lines(out);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, program, option;
      Outcome o;
      if (words >> tag >> program >> option && tag == "RESULT" &&
          words >> o.status >> o.outUsage >> o.errUsage >> o.errBytes >> o.writes >> o.execs >>
              o.forks >> o.signals) {
         seen[program + " " + option] = o;
      }
   }
   for (const auto &p : kPrograms) {
      SCOPED_TRACE(p.path);
      const std::string help = std::string(p.path) + " --help";
      ASSERT_TRUE(seen.count(help)) << out;
      EXPECT_EQ(seen[help].status, 0);
      EXPECT_EQ(seen[help].outUsage, 1) << "no usage text on standard output";
      EXPECT_EQ(seen[help].errBytes, 0) << "standard error written";
      std::vector<std::string> refused = {std::string(p.path) + " --no-such-option"};
      if (p.valueOption != nullptr) {
         refused.push_back(std::string(p.path) + " " + p.valueOption);
      }
      for (const std::string &c : refused) {
         SCOPED_TRACE(c);
         ASSERT_TRUE(seen.count(c)) << out;
         EXPECT_EQ(seen[c].status, 2);
         EXPECT_EQ(seen[c].outUsage, 0);
         EXPECT_EQ(seen[c].errUsage, 1) << "no usage text on standard error";
      }
      refused.push_back(help);
      for (const std::string &c : refused) {
         SCOPED_TRACE(c);
         const Outcome &o = seen[c];
         EXPECT_EQ(o.writes, 0) << "it wrote under /var or /etc\n" << out;
         EXPECT_EQ(o.execs, 1) << "a program was started";
         EXPECT_EQ(o.forks, 0) << "a process was started";
         EXPECT_EQ(o.signals, 0) << "a process was sent a signal";
      }
   }
}

TEST_F(InstalledCommandLineTest, TheTableHoldsEveryInstalledProgram)
{
   const std::string found = peerOutput(
       "cd " + shellQuote(install_.dir()) +
       " && find . -type f -perm -u+x -exec sh -c 'head -c4 \"$1\" | grep -q ELF && echo \"$1\"'"
       " _ {} \\; | sed 's|^\\.||' | sort");
   std::set<std::string> listed;
   for (const auto &p : kPrograms) {
      listed.insert(p.path);
   }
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
