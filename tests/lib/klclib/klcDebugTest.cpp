// Klc diagnostics: enumeration texts, dump layout and level gating, and session trace files
// (names, header rows, payload rows cut at the dump length, private mode).

#include "klcDebug.h"

#include "klcInstance.h"
#include "klcListener.h"
#include "klcObject.h"
#include "klcTestEnv.h"
#include "klcTrace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(KlcDebugTextTest, Enumerations)
{
   struct Case {
      const char *(*fn)(uint32_t);
      uint32_t value;
      const char *text;
   };
   // Several rows sit on gaps or just past the end of a range: session state 6 is unknown although
   // 7 is known, and tag 70 follows the last known tag, 69. The fallback text is spelled unknown,
   // Unknown or UNKNOWN depending on the function, and the comparison is case-sensitive, so the
   // spellings must not be unified by accident.
   const Case cases[] = {
       {KlcDebugMagicToString, 0xC7733C77, "session"},
       {KlcDebugMagicToString, 0xC7788C77, "sccBatcher"},
       {KlcDebugMagicToString, 0xFF3278EC, "ProxyMsgChannel"},
       {KlcDebugMagicToString, 0x1234, "unknown"},
       {KlcDebugTagToString, 0, "Diag"},
       {KlcDebugTagToString, 39, "KlcTagBandwidthStatsLoggingPoll"},
       {KlcDebugTagToString, 69, "SessionCloseSeq"},
       {KlcDebugTagToString, 70, "unknown"},
       {KlcDebugTagToString, 71, "unknown"},
       {KlcDebugSessionStateToString, 7, "inactive"},
       {KlcDebugSessionStateToString, 6, "unknown"},
       {KlcDebugSessionCloseReasonToString, 2, "KlcSessionCloseNetworkDisconnect"},
       {KlcDebugSessionCloseReasonToString, 4, "Unknown"},
       {KlcDebugListenerStateToString, 2, "closing"},
       {KlcDebugEventToString, 8192, "KlcEvChannelOnResume"},
       {KlcDebugEventToString, 2048, "unknown"},
       {KlcDebugChannelStateToString, 5, "peer closing"},
       {KlcDebugChannelCloseReasonToString, 4, "unknown"},
       {KlcDebugOpenStatusToString, 2, "timed out"},
       {KlcDebugDispatchSendTriggerToString, 6, "channel send"},
       {KlcDebugQueueOnChannelCloseTrigger, 4, "destroy send compl ctx"},
       {KlcDebugDispatchSendPollCmdToString, 2, "no work"},
       {KlcXBeGetNwStatsQueryReasonToString, 0, "ReasonDefault"},
       {KlcXBeGetNwStatsQueryReasonToString, 4, "DoDispatchSendQueues"},
       {KlcDebugPinToTransportTypeToStr, 0, "Default/Active"},
       {KlcDebugPinToTransportTypeToStr, 3, "Unknown"},
       {KlcDebugDumpNetworkQualityStateToString, 3, "POOR"},
       {KlcDebugDumpNetworkQualityStateToString, 9, "UNKNOWN"},
       {KlcDebugDumpNetworkTransportTypeToString, 2, "TOLM"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.fn(c.value), c.text) << c.value;
   }
}

// The two callbacks that are set do nothing, and the other two slots are null, which
// KLCLIB_CreateListener accepts. The object has static lifetime and so outlives the listener.
const KlcListenerEvents kEvents = {
    [](const char *, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t, void *) {}, nullptr,
    [](KlcListenerHandle, void *) {}, nullptr};

TEST(KlcDebugDumpTest, InstanceDumpLayoutAndLevel)
{
   KlcConfigEnv config({"klc.logLevel=warn"});
   KlcInstanceHandle main = nullptr;
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "dumped", nullptr, nullptr, &main), 0u);
   KlcListenerHandle l = nullptr;
   // No instance is named in this call, yet the listener shows up below in the dump of the main
   // instance.
   ASSERT_EQ(KLCLIB_CreateListener(0, 5, "chan*", &kEvents, nullptr, &l), 0u);
   auto *instance = KlcResolve<KlcInstance>(main, kKlcMagicInstance, kKlcTagDiag, "t");
   {
      // Each capture has its own block, so the second starts empty and cannot count lines from the
      // first.
      KlcLogCapture log;
      KlcDebugDumpInstance(instance);
      EXPECT_TRUE(log.lines().empty()) << "warn level dumps nothing";
   }
   // The level is changed while the instance exists, and the same dump call that was silent now
   // writes its lines.
   ASSERT_TRUE(KlcSetLogLevel("info"));
   {
      KlcLogCapture log;
      KlcDebugDumpInstance(instance);
      // The texts are matched with their exact padding. Each level of nesting indents by two more
      // spaces, from the instance over its fields to the listener, so a change to the layout has
      // to be made here too.
      EXPECT_GT(log.count("KLC: >>> [dumped] "), 80u);
      EXPECT_TRUE(log.contains("KLC: >>> [dumped]   instance: dumped ("));
      EXPECT_TRUE(log.contains("KLC: >>> [dumped]     common.magic:       instance (0xc7700c77)"));
      EXPECT_TRUE(log.contains("common.tags[ 1] Creation                                :  1"));
      EXPECT_TRUE(log.contains("KLC: >>> [dumped]       listener: chan* ("));
      EXPECT_TRUE(log.contains("state:             init"));
      EXPECT_TRUE(log.contains("events for plugin 31: dispatching: 0"));
   }
   // The reference taken for the dump is returned first, then the listener is closed, and the
   // instance goes last.
   KlcReleaseInstance(instance, kKlcTagDiag, "t");
   EXPECT_EQ(KLCLIB_CloseListener(l), 0u);
   EXPECT_EQ(KLCLIB_Uninit(main), 0u);
}

class KlcTraceTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // mkdtemp writes the final name into its argument, so this must be a writable array and not
      // a string literal.
      char tmpl[] = "/tmp/vlkKlcTraceXXXXXX";
      dir_ = mkdtemp(tmpl);
      lock_ = MXUser_CreateRecLock("traceTest", 0);
   }
   void TearDown() override
   {
      // This runs even when the test has stopped the trace itself, so stopping twice must do no
      // harm. It comes before the lock it uses is destroyed and before the directory is removed.
      KlcDebugTraceSessionStop(&trace_, lock_);
      MXUser_DestroyRecLock(lock_);
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
   }
   std::vector<std::string> files()
   {
      std::vector<std::string> out;
      DIR *d = opendir(dir_.c_str());
      while (dirent *e = readdir(d)) {
         // Skipping names that start with a dot drops the entries for the directory itself and its
         // parent. readdir gives no fixed order, so the result is sorted.
         if (e->d_name[0] != '.') {
            out.push_back(e->d_name);
         }
      }
      closedir(d);
      std::sort(out.begin(), out.end());
      return out;
   }
   std::string read(const std::string &name)
   {
      std::ifstream in(dir_ + "/" + name);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   KlcConfigEnv config_;
   std::string dir_;
   MXUserRecLock *lock_ = nullptr;
   KlcSessionTrace trace_;
};

TEST_F(KlcTraceTest, FileNamesForPrimaryAndShadowSessions)
{
   std::string pid = std::to_string(getpid());
   std::string primary = KlcDebugTraceFileName("inst", 5, kKlcTraceRtt);
   // rfind with position 0 can match only at the start, so this is a prefix check; the time behind
   // the process id changes from run to run and is covered by the length check alone.
   EXPECT_EQ(primary.rfind("velkor-klc-inst-primary-0-5-rtt-history-" + pid + "-", 0), 0u)
       << primary;
   EXPECT_EQ(primary.size(),
             std::string("velkor-klc-inst-primary-0-5-rtt-history--HHMMSS.csv").size() +
                 pid.size());
   // The id carries the shadow bit, shadow number 1 from bit 24 up, and session 5 in the low bits,
   // which gives "shadow-1-5" in the name. The slash in the instance name becomes an underscore,
   // as it would otherwise split the path.
   int32_t shadowId = 0x40000000 | (1 << 24) | 5;
   std::string shadow = KlcDebugTraceFileName("a/b", shadowId, kKlcTraceSendRecv);
   EXPECT_EQ(shadow.rfind("velkor-klc-a_b-shadow-1-5-send-recv-history-", 0), 0u) << shadow;
}

TEST_F(KlcTraceTest, HeaderRowsAndPrivateMode)
{
   // Five bits are set and four files are expected, since one of the kinds has no file of its own.
   KlcDebugTraceSessionStart(&trace_, lock_, "inst", 5, 0x1 | 0x2 | 0x80 | 0x100 | 0x400,
                             dir_.c_str());
   std::vector<std::string> names = files();
   ASSERT_EQ(names.size(), 4u) << "0x100 has no file";
   for (const std::string &n : names) {
      struct stat st;
      ASSERT_EQ(stat((dir_ + "/" + n).c_str(), &st), 0);
      // Only the owner may read or write a trace, whatever the umask of the process would allow.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
   }
   std::string rtt, period;
   for (const std::string &n : names) {
      if (n.find("-rtt-history-") != std::string::npos) {
         rtt = read(n);
      } else if (n.find("-dispatch-send-period-history-") != std::string::npos) {
         period = read(n);
      }
   }
   // The whole text is compared, so this also shows that starting a trace writes the header and no
   // row. The file is read while the trace is still open.
   EXPECT_EQ(rtt, "Ticks (us), Thread Id, RTT (us)\n");
   EXPECT_EQ(period.rfind("Ticks (us), Thread Id, Start, Elapsed (us), Duration (us), ", 0), 0u);
   EXPECT_NE(period.find("Bytes to Send, Data Queued, Send Thread, Send Command\n"),
             std::string::npos);
   // The caller formats only the last column. The ticks and the thread id in front are added by
   // the call, which is why the row read back has three values.
   KlcDebugTraceSessionFprintf(&trace_, lock_, kKlcTraceRtt, "%u\n", 1234u);
   KlcDebugTraceSessionStop(&trace_, lock_);
   for (const std::string &n : files()) {
      if (n.find("-rtt-history-") != std::string::npos) {
         std::string text = read(n);
         // Everything up to the first line break is the header; the row starts after it.
         std::string row = text.substr(text.find('\n') + 1);
         std::istringstream in(row);
         unsigned long ticks;
         char comma;
         unsigned tid;
         std::string rest;
         in >> ticks >> comma >> tid >> comma >> rest;
         EXPECT_GT(ticks, 0u);
         EXPECT_EQ(rest, "1234");
      }
   }
}

TEST_F(KlcTraceTest, SendRecvRowsAreCutAtTheDumpLength)
{
   // The limit is set before the trace starts. With 4, the six payload bytes are dumped as de ad
   // be ef, while the Bytes column still gives the full 6.
   trace_.dumpLen = 4;
   KlcDebugTraceSessionStart(&trace_, lock_, "inst", 7, 0x80, dir_.c_str());
   const uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
   KlcDebugTraceSendRecvHistoryEntry(&trace_, lock_, "msg send", "mks", 6, payload);
   std::vector<std::string> names = files();
   ASSERT_EQ(names.size(), 1u);
   std::string text = read(names[0]);
   EXPECT_EQ(
       text.rfind("Ticks (us), Thread Id, Time, Period Start, Action, Channel, Bytes, Dump\n", 0),
       0u);
   EXPECT_NE(text.find(", 0, msg send, mks, 6, de ad be ef \n"), std::string::npos) << text;
}

TEST_F(KlcTraceTest, DisabledBandwidthDetectionSuppressesItsKinds)
{
   trace_.bwDetectionDisabled = true;
   KlcDebugTraceSessionStart(&trace_, lock_, "inst", 5, 0x1 | 0x40, dir_.c_str());
   EXPECT_TRUE(files().empty());
   // The same trace starts again with a kind that does not depend on bandwidth detection, and now
   // a file appears. The flag therefore holds back particular kinds and not tracing as a whole.
   KlcDebugTraceSessionStart(&trace_, lock_, "inst", 5, 0x200, dir_.c_str());
   EXPECT_EQ(files().size(), 1u);
}

TEST_F(KlcTraceTest, ExistingLinkIsNotFollowed)
{
   std::string target = dir_ + "/target";
   std::ofstream(target) << "keep";
   std::string name = KlcDebugTraceFileName("inst", 5, kKlcTraceRtt);
   // The link sits under the very name the trace would use, so opening it in the ordinary way
   // would write through to the target.
   ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + name).c_str()), 0);
   EXPECT_EQ(KlcDebugTraceFopen(dir_.c_str(), "inst", 5, kKlcTraceRtt), nullptr);
   // The null result alone would not show that the target was left alone; an open that truncated
   // it before failing would lose this text.
   EXPECT_EQ(read("target"), "keep");
}

TEST(KlcTraceTimeTest, TimeColumn)
{
   char buf[64];
   KlcDebugTraceGetTimeString(true, buf, sizeof buf);
   std::string t = buf;
   // The fixed positions below are read only once the length is known. A date and time up to the
   // point take 20 characters, and three decimals with a Z make 24.
   ASSERT_GE(t.size(), 24u) << t;
   EXPECT_EQ(t[4], '-');
   EXPECT_EQ(t[10], 'T');
   EXPECT_EQ(t[19], '.');
   // The zone is either a plain Z or an offset such as +01:00, whose colon is the third character
   // from the end.
   EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

} // namespace
