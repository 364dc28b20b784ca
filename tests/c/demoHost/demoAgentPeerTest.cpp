// demoAgent, the agent's stand-in, on the installed tree in a private system: the real
// supportCtl and seatWarden as its IPC clients, a raw client checking its proof with openssl,
// a wrong magic and an oversized frame refused, seatWarden stopped in order at the end, and
// viewers through the front proxy (one over Tolm through its relay while a spoofer names the
// session's label from another address).
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "caseName.h"
#include "peerCommand.h"
#include "privateRun.h"
#include "stagedInstall.h"

namespace {

// Runs shell scripts against an installed tree and searches their output for texts that must and
// must not occur. Each row of kCases holds one script; the Case test puts the shared prelude in
// front of it and hands both to runPrivately with the account names. Within a script,
// /run/agent.out is the meeting point: start sends demoAgent's output there in the background,
// waitFor polls it, and later steps cut URLs, thumbprints and display names out of it. Hence start
// comes before any wait, and stop before a closing cat that is to show the shutdown lines.
const std::string kAccount = "vlkagent" + std::to_string(getpid() % 100000);
// Both names carry the same number, so the extra b is what keeps them apart: process 1234567 gives
// vlkagent34567 and vlkagentb34567. kPrelude is built from both strings during static
// initialisation, so they have to stay above it.
const std::string kSecondAccount = "vlkagentb" + std::to_string(getpid() % 100000);

// Shell functions of every case: start the agent, wait (boundedly) for a line of its output,
// stop it with SIGTERM.
const std::string kPrelude =
    "ACCOUNT=" + kAccount + "; ACCOUNT2=" + kSecondAccount +
    "; SUPPORTCTL=" VLK_INSTALL_BINDIR "/supportCtl"
    "; PROBE=" +
    shellQuote(VLK_SOURCE_DIR "/tests/c/demoHost/ipcProbeClient.py") +
    "; SPOOFER=" + shellQuote(VLK_SOURCE_DIR "/tests/c/demoHost/labelSpoofer.py") +
    "\n"
    "waitFor() { i=0; until grep -q \"$1\" /run/agent.out || [ $i -ge 150 ]; do sleep 0.1;"
    " i=$((i+1)); done; grep -q \"$1\" /run/agent.out || echo \"no line: $1\"; }\n"
    "start() { /usr/lib/velkor/demo/demoAgent \"$@\" >/run/agent.out 2>&1 & agent=$!;"
    " waitFor ipc-port; }\n"
    "stop() { kill $agent; wait $agent; echo agent=$?; }\n"
    "waitUntil() { i=0; until \"$@\" || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done;"
    " \"$@\" || echo \"never: $*\"; }\n";

// One row of the table. The scripts report through markers they echo, such as supportCtl=$?, and
// the lists name the values wanted, because a failing command in the middle of a script does not
// stop it. The initialisers are positional: a row that sets twoAccounts has to give startsXorg as
// well, while a row that needs neither flag leaves both out.
struct AgentCase {
   const char *name;
   // Shell code that can call start, stop, waitFor and waitUntil. waitFor looks for a basic
   // regular expression, in which plain parentheses are literal, so 'SeatWarden (0) connected'
   // needs no escapes. It gives up after 150 pauses of 0.1 s, about 15 s, prints "no line: " with
   // the pattern and lets the script go on. waitUntil repeats a command instead of a search, with
   // up to 300 such pauses. In these C strings a backslash meant for the shell is doubled.
   const char *script;
   // Newlines inside a text tie it to its neighbours: "ready\nsent\n" wants two adjacent lines,
   // and the account name between two newlines has to fill a line by itself. Most rows list
   // "agent=0" because stop ends with an echo and so hides the agent's exit status from the shell.
   // The scripts ask ps for user:32 since its default column is too narrow for these account
   // names.
   std::vector<std::string> expected; // in the output, in any order
   // Looked up in the same whole output, so a text listed here must not be part of any normal
   // message of that script. A wait that ran out counts as a failure only where "no line" is
   // listed. "destroyed\nasked" forbids a line beginning with asked directly after one ending in
   // destroyed, that is, a new desktop request following the end of the old one.
   std::vector<std::string> absent;
   // Read only in builds with the instrumented driver, where SetUp skips the row. A new row whose
   // script brings up a desktop on Xorg has to set it, or such a build will try to run it.
   bool startsXorg = false;
   // Adds kSecondAccount to the accounts given to runPrivately. The prelude defines ACCOUNT2 in
   // every row, so a script that uses it without this flag names an account that was not passed
   // on.
   bool twoAccounts = false;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of AgentCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const AgentCase &c, std::ostream *os)
{
   *os << c.name;
}

// The scripts build mixed URLs by shell expansion: %%\?* drops everything from the first question
// mark, and ##*vauth= keeps what follows the last vauth=. With tokens A for desktop 1 and B for
// desktop 2, desktop 1's URL ending in /d/desktop-1/?vauth=A becomes /d/desktop-1/?vauth=B, and
// the picture is then compared with desktop 2's display. Where the agent may have printed several
// URLs, tail -1 takes the latest.
const AgentCase kCases[] = {
    {"supportCtl as root gets its answer",
     "start; $SUPPORTCTL -i '<admin><id>42</id><get>state</get></admin>' -t 10;"
     " echo supportCtl=$?; stop; cat /run/agent.out",
     {"<id>42</id><result>received by demoAgent</result>", "supportCtl=0", "agent=0",
      "ipc: client SupportCtl (0) connected", "supportCtl: request 42"},
     {"no line"}},
    {"a user's supportCtl with the magic on standard input",
     "start; su -s /bin/sh -c \"$SUPPORTCTL -i '<admin><id>7</id></admin>' -t 10\" $ACCOUNT"
     " </var/velkor/orbagent/ipc.magic; echo supportCtl=$?; stop",
     {"<id>7</id><result>received by demoAgent</result>", "supportCtl=0"},
     {}},
    {"a wrong magic is refused",
     "start; printf 'x%.0s' $(seq 40) | su -s /bin/sh -c"
     " \"$SUPPORTCTL -i '<admin><id>8</id></admin>' -t 10\" $ACCOUNT; echo supportCtl=$?;"
     " waitFor 'wrong magic'; stop; cat /run/agent.out",
     {"<id>8</id>Failed to connect to ipc server", "supportCtl=1",
      "ipc: a client with a wrong magic was refused"},
     {"received by demoAgent", "no line"}},
    {"the proof verifies against the published key",
     "start; mkdir /run/proof; /usr/bin/python3 $PROBE /run/proof; waitFor 'Probe left';"
     " openssl pkeyutl -verify -pubin -inkey /usr/share/velkor/rui.pub -pkeyopt digest:sha256"
     " -in /run/proof/hash -sigfile /run/proof/signature; stat -c '%a %s' /run/proof/hash"
     " /var/velkor/orbagent/ipc.magic /usr/share/velkor/rui.pub | cut -d' ' -f1 | tr '\\n' ' ';"
     " echo; stop; cat /run/agent.out",
     {"ready\nsent\n", "Signature Verified Successfully", "644 600 644",
      "ipc: client Probe (5) connected", "Probe: 8 bytes"},
     {"no line"}},
    {"the published key is the key of the machine's TLS certificate",
     "start; openssl x509 -in /etc/velkor/ssl/rui.crt -noout -pubkey |"
     " cmp -s - /usr/share/velkor/rui.pub && echo 'one key'; stat -c '%a' /etc/velkor/ssl/rui.key;"
     " stop",
     {"one key\n600\n", "agent=0"},
     {"no line"}},
    {"without credentials the desktop comes up with the greeter, whose link holds",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --greeter;"
     " waitFor 'ready on :'; waitUntil pgrep -u vlkdm -x vlkdmGreeter >/dev/null &&"
     " echo 'greeter as vlkdm'; sleep 2; pgrep -x seatKeeper >/dev/null && echo 'launcher waits';"
     " pgrep -x vlkdmGreeter >/dev/null && echo 'greeter shows'; stop; cat /run/agent.out",
     {"asked for desktop 1 with the login greeter", "desktop 1 ready on :1", "greeter as vlkdm",
      "launcher waits", "greeter shows", "desktop 1 destroyed", "agent=0"},
     {"no line", "never:", "left running", "seatWarden ended", "destroyed\nasked"},
     true},
    {"an oversized frame drops the client, not the server",
     "start; mkdir /run/proof; /usr/bin/python3 $PROBE /run/proof --oversize;"
     " waitFor dropped; $SUPPORTCTL -i '<admin><id>9</id></admin>' -t 10; stop;"
     " cat /run/agent.out",
     {"ready\nclosed\n", "sent a frame of 2147483647 bytes; dropped",
      "<id>9</id><result>received by demoAgent</result>"},
     {"no line"}},
    {"the front proxy's parent starts it with its TLS files and stops it",
     "start --front-proxy /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy;"
     " waitUntil sh -c \"ss -H -tlnp | grep -q '0.0.0.0:22443 .*flarnProxy'\";"
     " stat -c '%U %a' /etc/velkor/ssl/rui.key /etc/velkor/ssl/rui.crt;"
     " ps -o user:32= -C flarnProxy; stop; pgrep -x flarnProxy || echo 'no proxy left';"
     " cat /run/agent.out",
     {"root 600\nroot 644\n", "vlkflarn\n", "flarnProxy ended with status 0", "no proxy left",
      "agent=0"},
     {"never:", "cannot start"}},
    {"seatWarden runs as a client and stops in order",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden;"
     " waitFor 'SeatWarden (0) connected'; stat -c '%U %a' /var/velkor/vlk_desktop_magic;"
     " stop; pgrep -x seatWarden || echo 'no seatWarden left';"
     " test -e /var/velkor/vlk_desktop_magic || echo 'magic removed'; cat /run/agent.out",
     {"vlkflarn 600", "agent=0", "no seatWarden left", "magic removed",
      "ipc: client SeatWarden left"},
     {"no line", "seatWarden ended"}},
    {"single sign-on brings up the user's desktop without the greeter, and it ends in order"
     " (the logout script runs)",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sso-account"
     " /run/velkor-run/account; waitFor 'ready on :';"
     " waitUntil pgrep -u $ACCOUNT -x openbox >/dev/null && echo 'session of the account';"
     " grep -q 'VLKMEM(0)' /var/log/velkor/Xorg.*.log && echo 'Xorg on vlkmem_drv';"
     " pgrep -x vlkdmGreeter >/dev/null || echo 'no greeter'; cat "
     "/var/velkor/vlk_desktop/vlk_desktopid.*;"
     " echo; stop; pgrep -u $ACCOUNT >/dev/null || echo 'session ended';"
     " pgrep -x Xorg >/dev/null || echo 'Xorg ended'; pgrep -x seatKeeper >/dev/null ||"
     " echo 'launcher ended'; cut -d' ' -f2- /var/log/velkor/logout.log; cat /run/agent.out",
     {"sent the single sign-on request", "desktop 1 ready on :1", "session of the account",
      "desktop :100 of ", "Xorg on vlkmem_drv", "no greeter", "DESKTOPID=1", "destroying desktop 1",
      "desktop 1 destroyed", "session ended", "Xorg ended", "launcher ended", "agent=0"},
     {"no line", "never:", "left running", "seatWarden ended"},
     true},
    {"a viewer sees the user's desktop through its display server",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sso-account"
     " /run/velkor-run/account; waitFor 'desktop 1: thumbprint';"
     " waitUntil pgrep -u $ACCOUNT -x xterm >/dev/null; ps -o user:32= -C xterm; sleep 1;"
     " url=$(sed -n 's/^desktop 1: url: //p' /run/agent.out);"
     " tp=$(sed -n 's/^desktop 1: thumbprint-sha256: //p' /run/agent.out);"
     " DISPLAY=$(sed -n 's/^desktop 1 ready on //p' /run/agent.out)"
     " XAUTHORITY=$(ls /var/velkor/orbagent/xauth/.xauth:*) /usr/lib/velkor/demo/demoView"
     " --url \"$url\" --thumbprint \"$tp\" --png /run/desktop.png --reference-command"
     " 'xwd -root -silent | /usr/bin/convert xwd:- rgba:-'; echo demoView=$?; stop;"
     " cat /run/agent.out",
     {"\n" + kAccount + "\n", "connected: 1920x1080", "match: ", "demoView=0",
      "desktop 1: client connected", "desktop 1: stopping", "desktop 1 destroyed", "agent=0"},
     {"no line", "never:", "left running"},
     true},
    {"the recorder it hosts records the desktop while a viewer watches; each file only root's",
     "echo SINGLETON_MODE=false >/etc/velkor/orbagent-config.txt; mkdir /run/rec;"
     " start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sso-account"
     " /run/velkor-run/account --front-proxy /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy"
     " --record /run/rec; waitFor 'recording of desktop 1: started';"
     " waitUntil pgrep -u $ACCOUNT -x xterm >/dev/null; sleep 1;"
     " url=$(sed -n 's/^desktop 1: url: //p' /run/agent.out);"
     " /usr/lib/velkor/demo/demoView --url \"$url\" --watch-s 2"
     " --png /run/desktop.png >/dev/null; stop;"
     " stat -c '%a %U' /run/rec/desktop1-screen0-1.mp4; ffprobe -v error -count_packets"
     " -show_entries stream=codec_name,width,height -of csv=p=0 /run/rec/desktop1-screen0-1.mp4;"
     " cat /run/agent.out",
     {"600 root\nh264,1920,1080\n", "the session recorder is linked; recordings go to /run/rec",
      "sessionRecorder: Request PrepareRecordingSession", "desktop 1: recording-url: ws://",
      "recorded /run/rec/desktop1-screen0-1.mp4", "agent=0"},
     {"no line", "never:", "left running", "recording error", "no session recorder"},
     true},
    {"the front proxy runs as its parent starts it and routes the display server's token",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sso-account"
     " /run/velkor-run/account --front-proxy"
     " /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy; waitFor 'through the front proxy';"
     " ss -H -tlnp | grep -q '0.0.0.0:22443 .*\"flarnProxy\"' && echo 'proxy listens';"
     " ps -o user:32= -C flarnProxy; stop; pgrep -x flarnProxy || echo 'no proxy left';"
     " cat /run/agent.out",
     {"started /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy", "proxy listens",
      "vlkflarn\n",
      "desktop 1: through the front proxy at wss://127.0.0.1:22443/d/desktop-1/?vauth=",
      "flarnProxy ended with status 0", "no proxy left", "agent=0"},
     {"no line", "cannot start"},
     true},
    {"two accounts get a desktop each behind the proxy, and a ticket reaches only its own",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sessions 2"
     " --sso-account /run/velkor-run/account --front-proxy"
     " /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy;"
     " waitFor 'desktop 1: through the front proxy'; waitFor 'desktop 2: through the front proxy';"
     " waitUntil pgrep -u $ACCOUNT -x xterm >/dev/null;"
     " waitUntil pgrep -u $ACCOUNT2 -x xterm >/dev/null; sleep 1;"
     " tp=$(openssl x509 -noout -fingerprint -sha256 -in /etc/velkor/ssl/rui.crt | cut -d= -f2);"
     " for n in 1 2; do eval url$n=$(sed -n \"s/^desktop $n: through the front proxy at //p\""
     " /run/agent.out | tail -1);"
     " eval display$n=$(sed -n \"s/^desktop $n ready on //p\" /run/agent.out); done;"
     " for n in 1 2; do eval display=\\$display$n; for p in $(pgrep -x xterm); do tr '\\0' '\\n'"
     " </proc/$p/environ | grep -qx \"DISPLAY=$display\" && echo \"desktop $n: xterm of $(ps -o"
     " user:32= -p $p)\"; done; done;"
     " view() { DISPLAY=$1 XAUTHORITY=/var/velkor/orbagent/xauth/.xauth$1"
     " /usr/lib/velkor/demo/demoView --url \"$2\" --thumbprint \"$tp\" --reference-command"
     " 'xwd -root -silent | /usr/bin/convert xwd:- rgba:-' | grep -q '^match: '; };"
     " view $display2 \"${url1%%\\?*}?vauth=${url2##*vauth=}\" &&"
     " echo \"desktop 2's ticket under desktop 1's route shows desktop 2\";"
     " grep -q 'desktop 1: client connected' /run/agent.out || echo 'desktop 1 untouched';"
     " view $display1 \"$url1\" && echo 'desktop 1 matches';"
     " view $display2 \"${url1%%\\?*}?vauth=nosuchtoken\" || echo 'unknown ticket refused';"
     " stop; cat /run/agent.out",
     {"desktop 1 ready on :", "desktop 2 ready on :", "desktop 1: xterm of " + kAccount + "\n",
      "desktop 2: xterm of " + kSecondAccount + "\n",
      "desktop 2's ticket under desktop 1's route shows desktop 2", "desktop 1 untouched",
      "desktop 1 matches", "unknown ticket refused", "desktop 1 destroyed", "desktop 2 destroyed",
      "agent=0"},
     {"no line", "never:", "left running"},
     true,
     true},
    {"a viewer reaches the user's desktop through the front proxy; an unknown token does not",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sso-account"
     " /run/velkor-run/account --front-proxy"
     " /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy; waitFor 'through the front proxy';"
     " waitUntil pgrep -u $ACCOUNT -x xterm >/dev/null; sleep 1;"
     " url=$(sed -n 's/^desktop 1: through the front proxy at //p' /run/agent.out | tail -1);"
     " tp=$(openssl x509 -noout -fingerprint -sha256 -in /etc/velkor/ssl/rui.crt | cut -d= -f2);"
     " /usr/lib/velkor/demo/demoView --url \"${url%%\\?*}?vauth=nosuchtoken\" --thumbprint"
     " \"$tp\" --timeout-s 10 >/dev/null 2>&1 || echo 'unknown token refused';"
     " echo \"host clients: $(grep -c 'desktop 1: client connected' /run/agent.out)\";"
     " display=$(sed -n 's/^desktop 1 ready on //p' /run/agent.out);"
     " DISPLAY=$display XAUTHORITY=/var/velkor/orbagent/xauth/.xauth$display"
     " /usr/lib/velkor/demo/demoView --url \"$url\" --thumbprint \"$tp\" --reference-command"
     " 'xwd -root -silent | /usr/bin/convert xwd:- rgba:-'; echo demoView=$?; stop;"
     " cat /run/agent.out",
     {"unknown token refused", "host clients: 0\n", "connected: 1920x1080", "match: ", "demoView=0",
      "desktop 1: client connected", "flarnProxy ended with status 0", "agent=0"},
     {"no line", "never:", "left running"},
     true},
    {"a viewer over Tolm through the proxy's relay outlasts a spoofer naming its label",
     "start --seat-warden /usr/lib/velkor/orbagent/SeatWarden/seatWarden --sso-account"
     " /run/velkor-run/account --front-proxy"
     " /usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy; waitFor 'through the front proxy';"
     " waitUntil pgrep -u $ACCOUNT -x xterm >/dev/null; sleep 1;"
     " url=$(sed -n 's/^desktop 1: through the front proxy at //p' /run/agent.out | tail -1);"
     " label=$(sed -n 's/^desktop 1: tolm-port: //p' /run/agent.out | tail -1);"
     " tp=$(openssl x509 -noout -fingerprint -sha256 -in /etc/velkor/ssl/rui.crt | cut -d= -f2);"
     " /usr/bin/python3 $SPOOFER \"$label\" 22443 90 >/run/spoofer.out 2>&1 & spoofer=$!;"
     " display=$(sed -n 's/^desktop 1 ready on //p' /run/agent.out);"
     " DISPLAY=$display XAUTHORITY=/var/velkor/orbagent/xauth/.xauth$display"
     " /usr/lib/velkor/demo/demoView --url \"$url\" --thumbprint \"$tp\" --udp --udp-port 22443"
     " --reference-command 'xwd -root -silent | /usr/bin/convert xwd:- rgba:-'; echo demoView=$?;"
     " kill -TERM $spoofer; wait $spoofer; cat /run/spoofer.out; stop; cat /run/agent.out",
     {"over tolm", "match: ", "demoView=0", ", received 0\n", "flarnProxy ended with status 0",
      "agent=0"},
     {"no line", "never:", "left running"},
     true},
};

// Holds the installed tree of one row and decides whether the row can run. The order of the checks
// matters: both skips come before the look at the installation's error, so a machine that cannot
// run the row reports a skip even if the installation failed as well.
class DemoAgentPeerTest : public ::testing::TestWithParam<AgentCase> {
 protected:
   void SetUp() override
   {
      // GTEST_SKIP returns from SetUp and keeps the test body from running, so an unprivileged run
      // shows skipped tests and not failed ones.
      if (geteuid() != 0) {
         GTEST_SKIP() << "needs root for namespaces";
      }
#ifdef VLK_INSTRUMENTED_DRIVER
      // Rows without the flag still run in this build, which keeps the IPC cases and the proxy's
      // own start and stop covered.
      if (GetParam().startsXorg) {
         GTEST_SKIP() << "Xorg cannot load this build's instrumented driver through the script";
      }
#endif
      // The installation is made while the fixture is constructed, where ASSERT macros cannot be
      // used, so its error is examined here. A failure stops the row before its script starts.
      ASSERT_EQ(install_.error(), "");
   }

   // GoogleTest makes a new fixture object for each row, so rows do not share a StagedInstall. It
   // exists before SetUp runs, even for a row that is then skipped, and lives until the test body
   // has ended.
   StagedInstall install_{VLK_STAGE_PARENT "/agentStage.XXXXXX", {"agent", "demo"}};
};

TEST_P(DemoAgentPeerTest, Case)
{
   const AgentCase &c = GetParam();
   std::vector<std::string> accounts = {kAccount};
   if (c.twoAccounts) {
      accounts.push_back(kSecondAccount);
   }
   // Prelude and script are joined into one text, so the functions and variables such as $agent
   // live in the script's own shell. The prelude's final newline keeps the script's first command
   // off the line of the last function.
   const std::string out = runPrivately(install_.dir(), accounts, kPrelude + c.script);
   // These checks do not stop at the first failure: one run reports each missing text, together
   // with the output that lacked it.
   for (const std::string &want : c.expected) {
      EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\n" << out;
   }
   for (const std::string &unwanted : c.absent) {
      EXPECT_EQ(out.find(unwanted), std::string::npos) << "unexpected: " << unwanted << "\n" << out;
   }
   // Demanded of every row in addition to its lists. Neither the prelude nor the scripts print
   // this line; the newlines on both sides make it match as a whole line only.
   EXPECT_NE(out.find("\nstatus=0\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Agent, DemoAgentPeerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AgentCase> &param) {
                            // GoogleTest accepts only letters, digits and underscores in these
                            // names, while the rows are named in plain sentences. The names must
                            // also be unique, so two rows have to remain different after the
                            // conversion.
                            return CaseName(param.param.name);
                         });

} // namespace
