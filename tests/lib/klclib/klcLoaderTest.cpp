// The plug-in loader with real plug-in libraries in temporary directories: which files are taken,
// the "klc.plugins" list, ids and their limit, start threads, event slots of plug-ins, the stop
// order, failures, and the ownership and mode rules.

#include "klcLoader.h"
#include "klcInstance.h"
#include "klcIntf.h"
#include "klcSession.h"
#include "klcTestEnv.h"
#include "vthreadBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

// Copies prebuilt test plug-ins into temporary directories, points the loader at them through
// configuration, and checks the names it takes, its log lines and what the plug-ins report.
// Running plug-ins call klcTestPluginReport from several threads, and it appends to one list
// guarded by a mutex. Tests wait for an exact report while plug-ins run, or search a copy of the
// list after KLCLDR_Shutdown. The configuration object must exist before the loader enumerates.
std::mutex gReportMutex;
std::vector<std::string> gReports;

std::vector<std::string> reports()
{
   // Returns a copy, so callers can walk it while plug-ins go on reporting.
   std::lock_guard<std::mutex> guard(gReportMutex);
   return gReports;
}

bool waitFor(const std::string &what)
{
   // Polls up to 1000 times with 5 ms between, so it gives up after roughly five seconds. The text
   // must match fully, including the thread name after "@".
   for (int i = 0; i < 1000; i++) {
      for (const std::string &r : reports()) {
         if (r == what) {
            return true;
         }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return false;
}

} // namespace

// Called by the test plug-ins: each report is recorded with the reporting thread's name.
extern "C" __attribute__((visibility("default"))) void klcTestPluginReport(const char *what)
{
   std::lock_guard<std::mutex> guard(gReportMutex);
   // The text is copied, so a plug-in need not keep its string. The name is taken on the calling
   // thread, which lets tests tell start threads, event threads and the stopping thread apart.
   gReports.push_back(std::string(what) + " @" + VThreadBase_CurName());
}

namespace {

class KlcLoaderTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/vlkKlcPlugXXXXXX";
      // mkdtemp writes the name into the array, so it must be writable. It creates the directory
      // with mode 0700, which the loader's rule on directories others may write accepts.
      dir_ = mkdtemp(tmpl);
      char tmpl2[] = "/tmp/vlkKlcSysPlugXXXXXX";
      sysDir_ = mkdtemp(tmpl2);
      // Keeps plug-ins installed on the machine out of the results.
      KlcLdrSetSystemPluginDir(sysDir_.c_str());
   }
   void TearDown() override
   {
      // The loader is taken down before its plug-in files are removed.
      KLCLDR_Uninit();
      KlcLdrSetSystemPluginDir(nullptr);
      EXPECT_EQ(system(("rm -rf '" + dir_ + "' '" + sysDir_ + "'").c_str()), 0);
   }
   void put(const std::string &dir, const std::string &name, const char *from)
   {
      std::ifstream in(from, std::ios::binary);
      std::ofstream out(dir + "/" + name, std::ios::binary);
      out << in.rdbuf();
      // Sets the mode explicitly, because the umask could otherwise decide whether the loader
      // accepts the file.
      chmod((dir + "/" + name).c_str(), 0755);
   }
   std::unique_ptr<KlcConfigEnv> configure(std::vector<std::string> keys)
   {
      keys.push_back("klc.pluginLoadDir=" + dir_);
      return std::make_unique<KlcConfigEnv>(keys);
   }

   std::string dir_;
   std::string sysDir_;
};

TEST_F(KlcLoaderTest, DirectoryScanTakesNamesEndingInSo)
{
   put(dir_, "a.so", KLC_PLUGIN_FAIL);
   put(dir_, "b.so.1", KLC_PLUGIN_FAIL);
   // The check is on the letters "so", not on ".so": "iso" is taken, while "b.so.1" and the bare
   // "so" are not.
   put(dir_, "iso", KLC_PLUGIN_FAIL);
   put(dir_, "so", KLC_PLUGIN_FAIL);
   std::ofstream(dir_ + "/README") << "text";
   put(sysDir_, "libx.so", KLC_PLUGIN_FAIL);
   auto config = configure({});
   ASSERT_TRUE(KLCLDR_EnumeratePlugins());
   std::vector<std::string> names = KlcLdrPluginNames();
   ASSERT_EQ(names.size(), 3u);
   // Directory order is not defined, so the first two names are sorted. The last stays in place to
   // show that the system directory comes second.
   std::sort(names.begin(), names.end() - 1);
   EXPECT_EQ(names, (std::vector<std::string>{"a.so", "iso", "libx.so"}))
       << "the configured directory first, then the system one";
}

TEST_F(KlcLoaderTest, PluginListSkipsEmptyNames)
{
   put(dir_, "one.so", KLC_PLUGIN_FAIL);
   put(dir_, "two.so", KLC_PLUGIN_FAIL);
   // The names come from the list, not from the files. Entry c has no filename, so it is logged
   // and dropped without failing the enumeration.
   auto config = configure({"klc.loadAllPluginsInDir=FALSE", "klc.plugins=;;a;;b;;c;",
                            "klc.plugins.a.filename=" + dir_ + "/one.so",
                            "klc.plugins.b.filename=" + dir_ + "/two.so"});
   KlcLogInit();
   KlcLogCapture log;
   ASSERT_TRUE(KLCLDR_EnumeratePlugins());
   EXPECT_EQ(KlcLdrPluginNames(), (std::vector<std::string>{"a", "b"}));
   EXPECT_TRUE(log.contains("KLC: (ERROR) Filename is missing for pluginName=c\n"));
   EXPECT_EQ(KlcLdrSplitPluginList(";;a;;b;"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(KlcLoaderTest, WritableByOthersIsRefused)
{
   put(dir_, "open.so", KLC_PLUGIN_FAIL);
   put(dir_, "fine.so", KLC_PLUGIN_FAIL);
   // Write permission for the group alone is enough to be refused.
   chmod((dir_ + "/open.so").c_str(), 0775);
   auto config = configure({});
   KlcLogInit();
   KlcLogCapture log;
   ASSERT_TRUE(KLCLDR_EnumeratePlugins());
   EXPECT_EQ(KlcLdrPluginNames(), (std::vector<std::string>{"fine.so"}));
   EXPECT_TRUE(log.contains("Refusing plugin '" + dir_ + "/open.so'"));
   chmod(dir_.c_str(), 0777);
   // Enumerating again starts a fresh list, so fine.so from the first pass must be gone.
   ASSERT_TRUE(KLCLDR_EnumeratePlugins());
   EXPECT_TRUE(KlcLdrPluginNames().empty()) << "a directory others may write is not scanned";
}

TEST_F(KlcLoaderTest, OverLongNamesAreRefused)
{
   // Both limits are tested at their edge: 259 characters pass and 260 fail for the name, 1043 and
   // 1044 for the filename.
   EXPECT_TRUE(KlcLdrEntryFits(std::string(259, 'n').c_str(), "f"));
   EXPECT_FALSE(KlcLdrEntryFits(std::string(260, 'n').c_str(), "f"));
   EXPECT_TRUE(KlcLdrEntryFits("n", std::string(1043, 'f').c_str()));
   EXPECT_FALSE(KlcLdrEntryFits("n", std::string(1044, 'f').c_str()));
   std::string longName(300, 'p');
   auto config =
       configure({"klc.loadAllPluginsInDir=0", "klc.plugins=" + longName,
                  "klc.plugins." + longName + ".filename=" + std::string(KLC_PLUGIN_FAIL)});
   // The only entry is refused for its 300-character name, and enumeration then reports failure.
   EXPECT_FALSE(KLCLDR_EnumeratePlugins());
   EXPECT_TRUE(KlcLdrPluginNames().empty());
}

TEST_F(KlcLoaderTest, PluginsStartOnTheirThreadsAndStopAfterwards)
{
   put(dir_, "a.so", KLC_PLUGIN_LISTEN);
   put(dir_, "b.so", KLC_PLUGIN_NOSTOP);
   put(dir_, "c.so", KLC_PLUGIN_FAIL);
   auto config = configure({"klc.loadAllPluginsInDir=TRUE"});
   KlcInstanceHandle main = nullptr;
   ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "host", nullptr, nullptr, &main), 0u);
   auto *instance = KlcResolve<KlcInstance>(main, kKlcMagicInstance, kKlcTagDiag, "t");
   KlcSession *session = KlcNewSession(instance, 5, 0, nullptr, nullptr);
   // Established before any plug-in loads, so the listener of a.so finds a session to connect to
   // when it is activated.
   session->state = kKlcSessionEstablished;
   KlcLogCapture log;

   ASSERT_TRUE(KLCLDR_Init());
   EXPECT_EQ(KLCLDR_GetPluginCount(), 3u);
   ASSERT_TRUE(waitFor("start-end @a.so"));
   // Ids follow the directory's order: a.so's is in its start line.
   int id = 0;
   // Which plug-in gets which id depends on the directory's order, so the id is read from the log.
   // It stays 0 if the line is absent, which the range check catches.
   for (const std::string &line : log.lines()) {
      if (line.find(": a.so, filename") != std::string::npos) {
         sscanf(line.c_str(), "KLC: LoadKlcPlugin: Started plugin %d", &id);
      }
   }
   ASSERT_GE(id, 1);
   ASSERT_LE(id, 3);
   // Callbacks run on the plug-in's event thread, named after its id, and not on the thread that
   // started it.
   const std::string slotThread = "@KLC dispatch event (plugin " + std::to_string(id) + ")";
   ASSERT_TRUE(waitFor("connect 5 " + slotThread));
   ASSERT_TRUE(waitFor("start 2.0 intf @c.so"));
   EXPECT_TRUE(
       log.contains("Failed to start plugin:b.so, filename:\"" + dir_ + "/b.so\", loaded:True"));
   EXPECT_EQ(KLCLIB_GetMaxPluginId(), 4) << "the id of the plug-in that did not start stays used";

   KLCLDR_Shutdown();
   std::vector<std::string> r = reports();
   // Gives the position of a report, or r.size() if there is none.
   auto at = [&](const std::string &what) {
      return std::find(r.begin(), r.end(), what) - r.begin();
   };
   // Stop functions run on the thread that calls KLCLDR_Shutdown, so their reports end in this
   // test's thread name.
   std::string self = std::string(" @") + VThreadBase_CurName();
   EXPECT_LT(at("start-end @a.so"), at("stop ctx" + self));
   EXPECT_NE(at("stop" + self), static_cast<long>(r.size())) << "a failed start is still stopped";
   for (const std::string &x : r) {
      EXPECT_EQ(x.find("@b.so"), std::string::npos) << "no KLC_Stop: never started";
   }
   EXPECT_TRUE(log.contains("plugin reported failure, status: 0x7"));
   // The listener's close event reaches the plug-in only once the instance's events are
   // dispatched.
   KlcDispatchEvents(instance);
   EXPECT_TRUE(waitFor("listener closed " + slotThread));
   KLCLDR_Uninit();
   KlcReleaseSession(session, kKlcTagCreation, "t");
   KlcReleaseInstance(instance, kKlcTagDiag, "t");
   EXPECT_EQ(KLCLIB_Uninit(main), 0u);
}

TEST_F(KlcLoaderTest, TheThirtySecondPluginIsRefused)
{
   for (int i = 0; i < 32; i++) {
      char name[16];
      snprintf(name, sizeof name, "p%02d.so", i);
      put(dir_, name, KLC_PLUGIN_FAIL);
   }
   auto config = configure({});
   KlcLogInit();
   KlcLogCapture log;
   // Ids used by earlier loads would count towards the limit, so numbering starts afresh. Of
   // p00.so to p31.so, 31 start and one is refused.
   KLCLIB_ResetPluginId();
   ASSERT_TRUE(KLCLDR_EnumeratePlugins());
   EXPECT_FALSE(KLCLDR_LoadPlugins(1)) << "not every entry loaded";
   EXPECT_EQ(log.count("too many plugins, 32 max"), 1u);
   EXPECT_EQ(log.count("Started plugin"), 31u);
   EXPECT_EQ(KLCLIB_GetIntfForPlugin(32), nullptr);
   // Stop reports are complete only after this returns, so they are counted afterwards.
   KLCLDR_Shutdown();
   size_t withoutIntf = 0, stops = 0;
   for (const std::string &x : reports()) {
      // rfind with position 0 tests for a prefix, so "stop @" does not count a "stop ctx" report.
      withoutIntf += x.rfind("start 2.0 none @p", 0) == 0 ? 1 : 0;
      stops += x.rfind("stop @", 0) == 0 ? 1 : 0;
   }
   EXPECT_EQ(stops, 31u);
   EXPECT_EQ(withoutIntf, 31u) << "test loading hands out no interface accessor";
}

} // namespace
