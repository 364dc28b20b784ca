// The smart-card search against a scripted module (slots, events, lengths, ownership) and
// against softhsm2 with a certificate written by pkcs11-tool.
#include "pkcs11Module.h"
#include "pkcs11Config.h"
#include "smartCardUser.h"

#include "fakePkcs11.h"
#include "peerCommand.h"
#include "scratchDir.h"
#include "testCerts.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void copyFile(const std::string &from, const std::string &to, mode_t mode)
{
   std::ifstream in(from, std::ios::binary);
   std::ofstream(to, std::ios::binary) << in.rdbuf();
   chmod(to.c_str(), mode);
}

// The scripted module copied into a private folder (root, 0644), and its script entry.
class FakeModule : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "the module checks need root";
      }
      path_ = dir_ / "fake.so";
      copyFile(FAKE_PKCS11_PATH, path_, 0644);
      handle_ = dlopen(path_.c_str(), RTLD_NOW);
      ASSERT_NE(nullptr, handle_) << dlerror();
      script_ = reinterpret_cast<FakeScriptFn>(dlsym(handle_, kFakeScriptSymbol));
      ASSERT_NE(nullptr, script_);
      config_.module = path_;
      config_.service = "login";
      config_.mapper = dir_ / "map";
      std::ofstream(config_.mapper) << "Test User -> vlktest\n";
   }
   void TearDown() override
   {
      if (handle_ != nullptr) {
         dlclose(handle_);
      }
   }

   // Loaded and initialised with the script.
   std::unique_ptr<Pkcs11Module> start(const FakeScript &script)
   {
      counters_ = script_(&script);
      std::unique_ptr<Pkcs11Module> m;
      EXPECT_TRUE(pkcs11LoadModule(config_, &m));
      EXPECT_TRUE(m != nullptr && pkcs11InitModule(m.get()));
      return m;
   }

   std::string writeConfig(const std::string &extra)
   {
      const std::string path = dir_ / "greeter.conf";
      std::ofstream(path) << "[PKCS11]\nmodule=" << config_.module
                          << "\nservice=login\nmapper=" << config_.mapper << "\n"
                          << extra;
      return path;
   }

   ScratchDir dir_;
   std::string path_;
   void *handle_ = nullptr;
   FakeScriptFn script_ = nullptr;
   FakeCounters *counters_ = nullptr;
   Pkcs11Config config_;
};

FakeScript threeReaders()
{
   FakeScript s;
   s.slots = {{0, "Reader A", false}, {4, "Reader B", true}, {8, "Reader C", true}};
   return s;
}

struct SlotCase {
   const char *description;
   int slotNum;
   bool found;
   int index;
};

TEST_F(FakeModule, SlotChoiceTable)
{
   const SlotCase cases[] = {
       {"Reader C", 2, true, 2},                     // the description wins over the number
       {"Reader", -1, true, 1},                      // a prefix of the blank-padded description
       {"Reader A", -1, false, 0}, {"", 0, true, 1}, // the first slot with a token
       {"", 2, true, 1},                             // 1-based
       {"", 1, false, 0},                            // no token there
       {"", 5, false, 4},          {"", -1, true, 1}, {"   ", -3, false, -4},
   };
   auto m = start(threeReaders());
   ASSERT_NE(nullptr, m);
   for (const SlotCase &c : cases) {
      Pkcs11Config config = config_;
      config.slotDescription = c.description;
      config.slotNum = c.slotNum;
      const std::string file = writeConfig("slotDescription=" + std::string(c.description) +
                                           "\nslotNum=" + std::to_string(c.slotNum) + "\n");
      ASSERT_TRUE(pkcs11LoadConfig(file.c_str(), &config));
      int index = 99;
      EXPECT_EQ(c.found, pkcs11FindSlot(m.get(), config, &index)) << c.description << c.slotNum;
      EXPECT_EQ(c.index, index) << c.description << c.slotNum;
   }
   FakeScript empty;
   empty.slots = {{1, "Reader A", false}};
   m = start(empty);
   int index = 99;
   EXPECT_FALSE(pkcs11FindSlot(m.get(), config_, &index));
   EXPECT_EQ(0, index);
   pkcs11ReleaseModule(&m);
   EXPECT_EQ(1, counters_->finalized);
}

struct WaitCase {
   int waitForToken;
   std::vector<FakeEvent> events;
   bool arrived;
   int polls; // polls the wait made
};

TEST_F(FakeModule, WaitingForATokenInTheChosenSlot)
{
   // Slot ids 0, 4, 8 as OpenSC gives them; the wait is for the slot at index 1 (id 4).
   const WaitCase cases[] = {
       {0, {}, false, 1},
       {0, {{0, 4, true}}, true, 1},
       {20, {}, false, 20},
       {20, {{2, 4, true}}, true, 3},
       // An event elsewhere is consumed and the wait goes on.
       {20, {{0, 8, true}, {1, 4, true}}, true, 3},
       {20, {{0, 8, true}}, false, 21},
       // Without limit: bounded here by the event.
       {-1, {{1, 4, true}}, true, 2},
       // A module that keeps reporting another slot: 4096 events are drained, then each one
       // counts against the limit.
       {0, std::vector<FakeEvent>(5000, {0, 8, true}), false, 4097},
       {20, std::vector<FakeEvent>(5000, {0, 8, true}), false, 4116},
   };
   for (const WaitCase &c : cases) {
      FakeScript s;
      s.slots = {{0, "Reader A", false}, {4, "Reader B", false}, {8, "Reader C", false}};
      s.events = c.events;
      auto m = start(s);
      ASSERT_NE(nullptr, m);
      Pkcs11Config config = config_;
      config.waitForToken = c.waitForToken;
      EXPECT_EQ(c.arrived, pkcs11WaitForToken(m.get(), config, 1)) << c.waitForToken;
      EXPECT_EQ(c.polls, counters_->polls) << c.waitForToken << " " << c.events.size();
      int index = -1;
      config.slotNum = 2;
      config.mode = SLOT_BY_NUMBER;
      EXPECT_EQ(c.arrived, pkcs11FindSlot(m.get(), config, &index));
      EXPECT_FALSE(pkcs11WaitForToken(m.get(), config, 3));
      pkcs11ReleaseModule(&m);
   }
}

TEST_F(FakeModule, SearchesEndToEndWithTheLastCertificateDeciding)
{
   struct Case {
      std::vector<std::vector<std::string>> certs;
      int result;
      const char *user;
   };
   const Case cases[] = {
       {{{"Test User"}}, 0, "vlktest"},
       {{{"Nobody"}, {"Test User"}}, 0, "vlktest"},
       // Of two certificates only the first maps: the second one's empty result counts.
       {{{"Test User"}, {"Nobody"}}, -1, ""},
       {{}, -1, ""},
   };
   const std::string file = writeConfig("waitForToken=0\n");
   for (const Case &c : cases) {
      FakeScript s = threeReaders();
      for (const auto &names : c.certs) {
         s.certs.push_back(makeCertDer(names));
      }
      counters_ = script_(&s);
      std::string user;
      EXPECT_EQ(c.result, smartCardGetUser(file.c_str(), &user));
      EXPECT_EQ(c.user, user);
      EXPECT_EQ(0, counters_->loggedIn);
      EXPECT_EQ(0, counters_->sessionsOpen);
      EXPECT_EQ(counters_->initialized, counters_->finalized);
   }
}

TEST_F(FakeModule, AttributeLengthsAreCappedBeforeAllocating)
{
   const std::string file = writeConfig("waitForToken=0\n");
   for (CK_ULONG length : {CK_ULONG(kPkcs11AttributeMax + 1), CK_ULONG(0x7fffffff),
                           CK_ULONG(0x80000000), CK_UNAVAILABLE_INFORMATION}) {
      FakeScript s = threeReaders();
      s.certs = {makeCertDer({"Test User"})};
      s.valueLength = length;
      counters_ = script_(&s);
      std::string user;
      EXPECT_EQ(-1, smartCardGetUser(file.c_str(), &user)) << length;
      EXPECT_EQ(0, counters_->sessionsOpen);
   }
   FakeScript s = threeReaders();
   s.certs = {{0x30, 0x03, 0x02, 0x01, 0x01}}; // DER that is no certificate
   counters_ = script_(&s);
   std::string user;
   EXPECT_EQ(-1, smartCardGetUser(file.c_str(), &user));
}

TEST_F(FakeModule, AnAlreadyInitialisedModuleIsNotFinalisedAndOtherErrorsFail)
{
   FakeScript s = threeReaders();
   s.initializeResult = 0x191;
   auto m = start(s);
   ASSERT_NE(nullptr, m);
   EXPECT_FALSE(m->initialisedByUs);
   pkcs11ReleaseModule(&m);
   EXPECT_EQ(0, counters_->finalized);
   s.initializeResult = CKR_GENERAL_ERROR;
   counters_ = script_(&s);
   ASSERT_TRUE(pkcs11LoadModule(config_, &m));
   EXPECT_FALSE(pkcs11InitModule(m.get()));
   pkcs11ReleaseModule(&m);
   // C_Logout answers that are no failures, and one that is.
   for (CK_RV logout : {CKR_OK, CK_RV(0x101), CK_RV(0x54), CKR_GENERAL_ERROR}) {
      s = threeReaders();
      s.logoutResult = logout;
      m = start(s);
      ASSERT_TRUE(pkcs11OpenSession(m.get(), 1));
      EXPECT_EQ(logout != CKR_GENERAL_ERROR, pkcs11CloseSession(m.get()));
      EXPECT_EQ(0, counters_->sessionsOpen);
      pkcs11ReleaseModule(&m);
   }
}

TEST_F(FakeModule, OnlyRootOwnedFilesInFoldersOthersCannotChangeAreLoaded)
{
   const passwd *nobody = getpwnam("nobody");
   ASSERT_NE(nullptr, nobody);
   const std::string loose = dir_ / "loose";
   mkdir(loose.c_str(), 0775);
   chmod(loose.c_str(), 0775);
   const std::string sticky = dir_ / "sticky";
   mkdir(sticky.c_str(), 01777);
   chmod(sticky.c_str(), 01777);
   struct Case {
      std::string path;
      bool loads;
   };
   std::vector<Case> cases;
   auto copy = [&](const std::string &name, mode_t mode) {
      copyFile(FAKE_PKCS11_PATH, name, mode);
      return name;
   };
   cases.push_back({copy(dir_ / "groupWritable.so", 0664), false});
   cases.push_back({copy(dir_ / "otherWritable.so", 0646), false});
   const std::string owned = copy(dir_ / "nobodys.so", 0644);
   ASSERT_EQ(0, chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid));
   cases.push_back({owned, false});
   cases.push_back({copy(loose + "/inLooseFolder.so", 0644), false});
   cases.push_back({copy(sticky + "/inStickyFolder.so", 0644), true});
   symlink((dir_ / "groupWritable.so").c_str(), (dir_ / "linkToBad.so").c_str());
   cases.push_back({dir_ / "linkToBad.so", false});
   symlink(path_.c_str(), (dir_ / "linkToGood.so").c_str());
   cases.push_back({dir_ / "linkToGood.so", true});
   // A root link in a loose folder to a good module: the module is what counts.
   symlink(path_.c_str(), (loose + "/link.so").c_str());
   cases.push_back({loose + "/link.so", true});
   cases.push_back({dir_ / "missing.so", false});
   cases.push_back({dir_.path(), false});
   for (const Case &c : cases) {
      Pkcs11Config config = config_;
      config.module = c.path;
      std::unique_ptr<Pkcs11Module> m;
      EXPECT_EQ(c.loads, pkcs11LoadModule(config, &m)) << c.path;
      if (m != nullptr) {
         pkcs11ReleaseModule(&m);
      } else if (access(c.path.c_str(), F_OK) == 0 && c.path != path_) {
         // Refused files were never loaded.
         char resolved[PATH_MAX];
         ASSERT_NE(nullptr, realpath(c.path.c_str(), resolved));
         EXPECT_EQ(nullptr, dlopen(resolved, RTLD_NOW | RTLD_NOLOAD)) << c.path;
      }
   }
}

// softhsm2 as the module: a token initialised by softhsm2-util, a certificate written by
// pkcs11-tool.
class SoftHsm : public ::testing::Test {
 protected:
   static constexpr const char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
   void SetUp() override
   {
      if (geteuid() != 0 || access(kModule, R_OK) != 0 ||
          access("/usr/bin/pkcs11-tool", X_OK) != 0) {
         GTEST_SKIP() << "needs root, softhsm2 and opensc";
      }
      mkdir((dir_ / "tokens").c_str(), 0700);
      std::ofstream(dir_ / "softhsm2.conf")
          << "directories.tokendir = " << (dir_ / "tokens") << "\nobjectstore.backend = file\n";
      setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
      ASSERT_EQ(0, system(("softhsm2-util --init-token --free --label t1 --pin 1234 --so-pin 0000"
                           " >" +
                           (dir_ / "init.out") + " 2>&1")
                              .c_str()));
      const std::vector<unsigned char> der = makeCertDer({"Test User"});
      std::ofstream(dir_ / "cert.der", std::ios::binary)
          .write(reinterpret_cast<const char *>(der.data()), static_cast<long>(der.size()));
      ASSERT_EQ(
          0, system(("pkcs11-tool --module " + std::string(kModule) +
                     " --token-label t1 --login --pin 1234 --write-object " + (dir_ / "cert.der") +
                     " --type cert --id 01 --label c1 >" + (dir_ / "write.out") + " 2>&1")
                        .c_str()));
      std::ofstream(dir_ / "map") << "CN=Test User -> \"vlktest\"\n";
      std::ofstream(dir_ / "greeter.conf")
          << "[PKCS11]\nmodule=" << kModule << "\nservice=login\nmapper=" << (dir_ / "map")
          << "\nslotDescription=\nwaitForToken=0\n";
   }
   void TearDown() override { unsetenv("SOFTHSM2_CONF"); }
   ScratchDir dir_;
};

TEST_F(SoftHsm, TheTokensCertificateMapsToTheLoginName)
{
   std::string user;
   EXPECT_EQ(0, smartCardGetUser((dir_ / "greeter.conf").c_str(), &user));
   EXPECT_EQ("vlktest", user);
   // pkcs11-tool sees the same single certificate.
   const std::string listed = peerOutput("pkcs11-tool --module " + std::string(kModule) +
                                         " --token-label t1 --list-objects --type cert 2>&1");
   EXPECT_NE(std::string::npos, listed.find("Test User")) << listed;
}

// p11-kit's proxy module over softhsm2, in a child with a private mount namespace where the
// proxy's module list names softhsm2 alone.
TEST_F(SoftHsm, ThroughTheP11KitProxy)
{
   constexpr const char kProxy[] = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
   constexpr const char kModules[] = "/usr/share/p11-kit/modules";
   if (access(kProxy, R_OK) != 0 || access(kModules, F_OK) != 0) {
      GTEST_SKIP() << "needs p11-kit-modules";
   }
   std::ofstream(dir_ / "proxy.conf")
       << "[PKCS11]\nmodule=" << kProxy << "\nservice=login\nmapper=" << (dir_ / "map")
       << "\nslotDescription=SoftHSM slot\nwaitForToken=0\n";
   const pid_t child = fork();
   if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", kModules, "tmpfs", 0, "mode=0755") != 0) {
         _exit(2);
      }
      std::ofstream(std::string(kModules) + "/softhsm2.module") << "module: " << kModule << "\n";
      setenv("HOME", dir_.path().c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
      std::string user;
      _exit(smartCardGetUser((dir_ / "proxy.conf").c_str(), &user) == 0 && user == "vlktest" ? 0
                                                                                             : 1);
   }
   int status = 0;
   ASSERT_EQ(child, waitpid(child, &status, 0));
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Pkcs11ConfigTest, RequiredKeysDefaultsAndLimits)
{
   ScratchDir dir;
   const std::string path = dir / "c";
   struct Case {
      std::string text;
      bool ok;
      SlotSelectMode mode;
      int slotNum;
      int wait;
   };
   const std::string base = "[PKCS11]\nmodule=/m.so\nservice=s\nmapper=/map\n";
   const Case cases[] = {
       {base, true, SLOT_FIRST_WITH_TOKEN, -1, 10000},
       {base + "slotNum=2\nwaitForToken=-1\n", true, SLOT_BY_NUMBER, 2, -1},
       {base + "slotNum=2\nslotDescription=Reader\n", true, SLOT_BY_DESCRIPTION, 2, 10000},
       {base + "slotDescription=  \nslotNum=x\nwaitForToken=y\n", true, SLOT_BY_NUMBER, 0, 0},
       {"[PKCS11]\nservice=s\nmapper=/map\n", false, SLOT_FIRST_WITH_TOKEN, -1, 10000},
       {"[PKCS11]\nmodule=/m.so\nservice=\nmapper=/map\n", false, SLOT_FIRST_WITH_TOKEN, -1, 0},
       {"[PKCS11]\nmodule=/m.so\nservice=s\n", false, SLOT_FIRST_WITH_TOKEN, -1, 0},
       {"[PKCS11]\nmodule=/" + std::string(4095, 'm') + "\nservice=s\nmapper=/map\n", false,
        SLOT_FIRST_WITH_TOKEN, -1, 0},
       {base + "slotDescription=" + std::string(1024, 'd') + "\n", false, SLOT_FIRST_WITH_TOKEN, -1,
        0},
       {"not a key file", false, SLOT_FIRST_WITH_TOKEN, -1, 0},
   };
   for (const Case &c : cases) {
      std::ofstream(path) << c.text;
      Pkcs11Config config;
      ASSERT_EQ(c.ok, pkcs11LoadConfig(path.c_str(), &config)) << c.text.substr(0, 80);
      if (c.ok) {
         EXPECT_EQ(c.mode, config.mode) << c.text;
         EXPECT_EQ(c.slotNum, config.slotNum) << c.text;
         EXPECT_EQ(c.wait, config.waitForToken) << c.text;
      }
   }
   Pkcs11Config config;
   EXPECT_FALSE(pkcs11LoadConfig((dir / "missing").c_str(), &config));
}

} // namespace
