// Option lookup through the configuration table, group filters, and the stdio, syslog and custom
// outputs with their refusals and registration rules.

#include "logOutputs.h"
#include "logCapture.h"
#include "logInt.h"
#include "logOptions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A configuration table over a map, as the program's configuration would answer.
struct FakeCfg {
   // Has to stay the first member: self() turns the address of ops back into the address of the
   // whole FakeCfg.
   LogCfgOps ops;
   std::map<std::string, std::string> values;

   static FakeCfg *self(const LogCfgOps *cfg)
   {
      // The callbacks receive only the table pointer, so this cast is their way to the map. The
      // const_cast is needed because the table is passed as const.
      return reinterpret_cast<FakeCfg *>(const_cast<LogCfgOps *>(cfg));
   }
   static char *getString(const LogCfgOps *cfg, const char *def, const char *name)
   {
      auto &v = self(cfg)->values;
      auto it = v.find(name);
      if (it == v.end()) {
         // Every string handed out is a fresh heap copy, default included, so a caller can free
         // the result without knowing where it came from. A null default stays null, as strdup
         // can't take it.
         return def != nullptr ? strdup(def) : nullptr;
      }
      return strdup(it->second.c_str());
   }
   static int32_t getLong(const LogCfgOps *cfg, int32_t def, const char *name)
   {
      auto &v = self(cfg)->values;
      auto it = v.find(name);
      // std::stoi throws on text that doesn't start with a number, so cases must configure numeric
      // values for keys read this way.
      return it == v.end() ? def : std::stoi(it->second);
   }
   static bool getBool(const LogCfgOps *cfg, bool def, const char *name)
   {
      auto &v = self(cfg)->values;
      auto it = v.find(name);
      // A configured value other than exactly "true" counts as false; the default applies only
      // when the key is missing.
      return it == v.end() ? def : it->second == "true";
   }
   FakeCfg()
   {
      // Entries that aren't filled in below stay null, so the lookups tested with this table have
      // to manage with these three functions.
      memset(&ops, 0, sizeof ops);
      ops.getString = getString;
      ops.getLong = getLong;
      ops.getBool = getBool;
   }
};

class LogOptions : public ::testing::Test {
 protected:
   void SetUp() override { params_ = Dictionary_Create(); }
   void TearDown() override
   {
      // Frees the outputs a case left registered, which is why the cases below don't call Log_Exit
      // themselves.
      Log_Exit();
      Dictionary_Free(params_);
   }
   FakeCfg cfg_;
   Dictionary *params_;
};

TEST_F(LogOptions, PrefixedKeyBeatsPlainKeyBeatsDictionary)
{
   const int32_t fromDict = 7;
   Dictionary_Set(params_, &fromDict, DictTypeInt32, "log.keepOld");
   // Nothing is configured yet, so the table answers with the default 3 and the dictionary's 7
   // wins.
   EXPECT_EQ(7, LogGetInt32Var("SeatWarden", nullptr, "log.keepOld", params_, &cfg_.ops, true, 3));
   cfg_.values["log.keepOld"] = "8";
   EXPECT_EQ(8, LogGetInt32Var("SeatWarden", nullptr, "log.keepOld", params_, &cfg_.ops, true, 3));
   cfg_.values["SeatWarden.log.keepOld"] = "9";
   EXPECT_EQ(9, LogGetInt32Var("SeatWarden", nullptr, "log.keepOld", params_, &cfg_.ops, true, 3));
   // The prefixed 9 is still configured, but with the flag off only the plain key counts.
   EXPECT_EQ(8, LogGetInt32Var("SeatWarden", nullptr, "log.keepOld", params_, &cfg_.ops, false, 3));
   // A configured value equal to the default does not override the dictionary.
   cfg_.values["log.keepOld"] = "3";
   // The prefixed key has to go first, or its 9 would win. getLong then returns 3, just as it
   // would for a missing key, so the lookup falls through to the dictionary.
   cfg_.values.erase("SeatWarden.log.keepOld");
   EXPECT_EQ(7, LogGetInt32Var("SeatWarden", nullptr, "log.keepOld", params_, &cfg_.ops, true, 3));
}

TEST_F(LogOptions, TypeSuffixAndStrings)
{
   // The type is appended to the key and the program prefix goes in front, giving
   // "P.log.syslogID.mine" for the full form used further down.
   cfg_.values["log.syslogID.mine"] = "fromCfg";
   char *v = LogGetStringVar("P", "mine", "log.syslogID", nullptr, &cfg_.ops, true, nullptr);
   ASSERT_NE(nullptr, v);
   EXPECT_STREQ("fromCfg", v);
   // The returned string belongs to the caller, whichever key supplied it.
   free(v);
   cfg_.values["P.log.syslogID.mine"] = "prefixed";
   v = LogGetStringVar("P", "mine", "log.syslogID", nullptr, &cfg_.ops, true, nullptr);
   EXPECT_STREQ("prefixed", v);
   free(v);
   // With no value in either place and a null default the result is null, so there is nothing to
   // free.
   EXPECT_EQ(nullptr,
             LogGetStringVar("P", nullptr, "log.nothing", nullptr, &cfg_.ops, true, nullptr));
}

TEST_F(LogOptions, LevelNames)
{
   const struct {
      const char *text;
      int32_t level;
   } cases[] = {{"NONE", -1}, {"none", -1}, {"debug3", 11}, {"warning", 3}, {"bogus", 5}};
   for (const auto &c : cases) {
      cfg_.values["log.fileLevel"] = c.text;
      // The final 5 is the default, which the unknown name "bogus" falls back to. "none" in either
      // case is a real answer, -1, and must not be mistaken for a failed lookup.
      EXPECT_EQ(c.level,
                LogGetLevel(nullptr, nullptr, "log.fileLevel", nullptr, &cfg_.ops, true, 5))
          << c.text;
   }
}

TEST_F(LogOptions, GroupFiltersUnderThePrefix)
{
   const std::string group = gLogGroups[0].name;
   cfg_.values["log.filter.minLogLevel." + group] = "debug";
   // An unreadable level must leave the group at -1, the value for "none", rather than switch it
   // on.
   cfg_.values["SeatWarden.log.filter.minStderrLevel." + group] = "nothing-like-a-level";
   Log_LoadGroupFilters("SeatWarden", &cfg_.ops);
   EXPECT_EQ(8, gLogGroups[0].minLogLevel);
   EXPECT_EQ(-1, gLogGroups[0].minStderrLevel);
   // The plain key still says "debug", so the result 2 shows that the prefixed key wins here as it
   // does for the options.
   cfg_.values["SeatWarden.log.filter.minLogLevel." + group] = "error";
   Log_LoadGroupFilters("SeatWarden", &cfg_.ops);
   EXPECT_EQ(2, gLogGroups[0].minLogLevel);
}

TEST_F(LogOptions, DefaultTableReadsConfiguration)
{
   const LogCfgOps *cfg = Log_CfgInterface();
   ASSERT_NE(nullptr, cfg->getString);
   EXPECT_EQ(nullptr, cfg->slot0);
   // This table also returns a string the caller must free, even when it is only the default.
   char *s = cfg->getString(cfg, "dflt", "log.some.unset.key");
   EXPECT_STREQ("dflt", s);
   free(s);
   EXPECT_EQ(42, cfg->getLong(cfg, 42, "log.some.unset.key"));
   EXPECT_TRUE(cfg->getBool(cfg, true, "log.some.unset.key"));
   EXPECT_TRUE(cfg->notSet(cfg, "log.some.other.unset.key"));
   EXPECT_EQ(0, cfg->slot27(cfg));
}

// Pins the limits from both sides: an identifier of 48 characters passes and one of 49 doesn't,
// and facility 128 passes while 12 and 1024 don't.
TEST_F(LogOptions, SyslogRefusals)
{
   const struct {
      const char *key;
      const char *value;
      bool accepted;
   } cases[] = {
       {"log.syslogID", "", false},
       {"log.syslogID", "has blank", false},
       {"log.syslogID", "$", false},
       {"log.syslogID", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghi", false}, // 49
       {"log.syslogID", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefgh", true},   // 48
       {"log.syslogFacility", "12", false},
       {"log.syslogFacility", "128", true},
       {"log.syslogFacility", "1024", false},
   };
   for (const auto &c : cases) {
      // A fresh table per case keeps a refused value from affecting the next one.
      FakeCfg cfg;
      cfg.values[c.key] = c.value;
      LogOutput *out = Log_NewSyslogOutput("App", "syslog", nullptr, &cfg.ops);
      EXPECT_EQ(c.accepted, out != nullptr) << c.key << "=" << c.value;
      // The output was never registered, so it must be freed here. Refused cases pass null, which
      // Log_FreeOutput accepts.
      Log_FreeOutput(out);
   }
   EXPECT_EQ(nullptr, Log_NewSyslogOutput("", "syslog", nullptr, nullptr));
   EXPECT_EQ(nullptr, Log_NewSyslogOutput("App", "", nullptr, nullptr));
   EXPECT_EQ(nullptr, Log_InitWithSyslogSimpleInt("App", nullptr, ""));
}

std::vector<std::pair<int32_t, std::string>> gCustomLines;
void CustomLine(int32_t level, const char *line)
{
   // The line is stored before the nested Log call. The size is then 1 for the very first line
   // only, so the callback logs once and doesn't keep triggering itself.
   gCustomLines.emplace_back(level, line);
   if (gCustomLines.size() == 1) {
      Log("logged from inside the callback\n"); // the lock is not held here
   }
}

TEST_F(LogOptions, CustomOutputGetsLinesWithoutTheLock)
{
   ASSERT_NE(nullptr, Log_InitWithCustomInt(nullptr, CustomLine, VLK_LOG_INFO));
   // The callback runs once per line, not once per message, and each line keeps its newline.
   Warning("two\nlines\n");
   ASSERT_GE(gCustomLines.size(), 2u);
   EXPECT_EQ(3, gCustomLines[0].first);
   EXPECT_EQ("two\n", gCustomLines[0].second);
   // "lines" being last shows that the message logged inside the callback has not been placed
   // after it.
   EXPECT_EQ("lines\n", gCustomLines.back().second);
   // Gives a nested message that was held back the chance to be delivered. The loop below searches
   // all lines because its position is not part of the contract checked here.
   Log("again\n");
   bool sawInner = false;
   for (const auto &l : gCustomLines) {
      sawInner |= l.second == "logged from inside the callback\n";
   }
   EXPECT_TRUE(sawInner);
   // 23 is the highest level in the table, so 24 is refused.
   EXPECT_EQ(nullptr, Log_NewCustomOutput("x", CustomLine, 24));
   EXPECT_EQ(nullptr, Log_NewCustomOutput("", CustomLine, 5));
   EXPECT_EQ(nullptr, Log_NewCustomOutput("x", nullptr, 5));
   // A stdio output cannot sit beside a custom one.
   EXPECT_EQ(nullptr, Log_InitWithStdioSimpleInt("App", nullptr, "info", false));
}

LogCustomMsgRecord gRecord;
void CustomEx(const LogCustomMsgRecord *record, const char *)
{
   // The record is copied so that the test can look at it after the callback has returned.
   gRecord = *record;
}

TEST_F(LogOptions, ExtendedCustomRecord)
{
   LogOutput *out = Log_NewCustomOutputEx("ex", CustomEx, VLK_LOG_DEBUG);
   // Once registered the output belongs to the log core, and TearDown frees it through Log_Exit.
   ASSERT_TRUE(Log_AddOutput(out));
   Log_Level(VLK_LOG_VERBOSE, "verbose line\n");
   EXPECT_EQ(6, gRecord.level);
   // "verbose line" has 12 characters and the newline makes 13.
   EXPECT_EQ(13u, gRecord.lineLength);
   EXPECT_NE('\0', gRecord.timeStamp[0]);
   EXPECT_NE('\0', gRecord.threadName[0]);
}

TEST_F(LogOptions, StdioSimpleWritesWarningsWithPrefix)
{
   // Writes out whatever stdout still buffers, which would otherwise land in the temporary file.
   fflush(stdout);
   char tmpl[] = "/tmp/vlkStdioXXXXXX";
   const int fd = mkstemp(tmpl);
   // Keeps the real stdout open under another descriptor, so it can be put back after descriptor 1
   // has been pointed at the file.
   const int saved = dup(1);
   dup2(fd, 1);
   LogOutput *out = Log_InitWithStdioSimpleInt("App", nullptr, "warning", true);
   ASSERT_NE(nullptr, out);
   Warning("a warning\n");
   Log("an info line\n");
   // Must happen before descriptor 1 is restored, or text still buffered would go to the real
   // stdout and be missing from the file.
   fflush(stdout);
   dup2(saved, 1);
   close(saved);
   close(fd);
   std::ifstream in(tmpl);
   std::stringstream ss;
   ss << in.rdbuf();
   unlink(tmpl);
   const std::string text = ss.str();
   // Looks for the end of the stamp and the level together, as the digits in front of them change
   // with each run.
   EXPECT_NE(std::string::npos, text.find("Z Wa(03) ")) << text;
   EXPECT_NE(std::string::npos, text.find(" a warning\n"));
   EXPECT_EQ(std::string::npos, text.find("an info line"));
}

} // namespace
