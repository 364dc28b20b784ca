// `cmake --install` of the agent's deliverables into a private DESTDIR, with the configured prefix
// and with --prefix /usr: every file where the programs and the platform look for it, with the
// mode its loader needs, nothing else beside them, scripts the shell accepts, a library with its
// versioned soname that a C program links through its pkg-config file, settings a reinstall
// keeps, and the platform's account and folder files that systemd's own tools apply.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peerCommand.h"
#include "stagedInstall.h"

namespace fs = std::filesystem;

namespace {

// The expected tree is one table, built by expectedEntries, which the mode, completeness and shell
// checks share; a new deliverable other than a public header needs its row there. The fixture
// stages an install for each test, and staged() turns an installed path into its place in that
// stage, so a test may edit the tree or install over it. Expected paths are fixed, or follow the
// prefix, or are asked from pkg-config. Contents are checked by reading files or by running tools
// such as cc, readelf and systemd's own. The unknown-component test stays outside the fixture,
// because its install has to fail.
enum class Kind {
   kProgram,  // 0755
   kRootOnly, // 0700: CUPS runs such a backend as root
   kScript,   // 0755, a shell script
   kLibrary,  // a shared object, 0755 or 0644
   kData,     // 0644
   kLink,     // a symbolic link to `target`
};

// target matters for kLink alone; its default lets the other rows stop after the kind. It is the
// text stored in the link, a bare file name, not a resolved path.
struct Entry {
   std::string path;
   Kind kind;
   std::string target = "";
};

// These strings build on one another and are initialised in the order written, so kOrbAgent has to
// stay first.
const std::string kOrbAgent = "/usr/lib/velkor/orbagent";
const std::string kFlarnServer = kOrbAgent + "/VelkorFlarnServer";
const std::string kLibrary = "libvlkFlarnRec.so." VLK_PROJECT_VERSION;
// Only the major version goes in here: for a version 1.2.3 the library file ends in .so.1.2.3 and
// the soname in .so.1. The plain .so links to the soname, which links to the file.
const std::string kSoname = "libvlkFlarnRec.so." VLK_PROJECT_VERSION_MAJOR;

// The settings and PAM services an install writes only where no file is yet.
const std::vector<std::string> kSettings = {"/etc/velkor/config", "/etc/velkor/orbagent-config.txt",
                                            "/etc/velkor/orbagent-custom.conf",
                                            "/etc/velkor/xserver.conf"};
const std::vector<std::string> kPamServices = {"/etc/pam.d/gdm-password", "/etc/pam.d/gdm-vlkcred",
                                               "/etc/pam.d/gdm-smartcard"};

// Asking pkg-config makes the expected paths follow the machine's own layout instead of one
// distribution's.
std::string pkgVariable(const char *package, const char *variable)
{
   return peerOutputTrimmed(std::string("pkg-config --variable=") + variable + " " + package);
}

// A directory of the configuration (relative to the prefix unless absolute) under `prefix`.
std::string underPrefix(const std::string &prefix, const std::string &dir)
{
   // With prefix /usr, "lib" becomes /usr/lib, while "/opt/lib" stays as it is. dir must not be
   // empty, since front() has no meaning then.
   return dir.front() == '/' ? dir : prefix + "/" + dir;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Only rows made with underPrefix move with the argument. The others stay put under any prefix:
// supportCtl follows it, the CUPS backend does not.
std::vector<Entry> expectedEntries(const std::string &prefix)
{
   const std::string xorgModules = pkgVariable("xorg-server", "moduledir");
   const std::string pamLib = pkgVariable("pam", "libdir");
   std::vector<Entry> entries = {
       {kOrbAgent + "/SeatWarden/seatWarden", Kind::kProgram},
       {kOrbAgent + "/SeatWarden/seatKeeper", Kind::kProgram},
       {"/usr/share/dbus-1/system.d/org.velkor.vlkdm.Greeter.conf", Kind::kData},
       {kFlarnServer + "/flarnProxy", Kind::kProgram},
       {kFlarnServer + "/PacketFerry", Kind::kProgram},
       {kFlarnServer + "/" + kLibrary, Kind::kLibrary},
       {kFlarnServer + "/" + kSoname, Kind::kLink, kLibrary},
       {kFlarnServer + "/libvlkFlarnRec.so", Kind::kLink, kSoname},
       {kFlarnServer + "/libx264.so.164.5", Kind::kLibrary},
       {underPrefix(prefix, VLK_INSTALL_LIBDIR) + "/pkgconfig/vlkFlarnRec.pc", Kind::kData},
       {kOrbAgent + "/bin/shareTray", Kind::kProgram},
       {underPrefix(prefix, VLK_INSTALL_BINDIR) + "/supportCtl", Kind::kProgram},
       {xorgModules + "/drivers/vlkmem_drv.so", Kind::kLibrary},
       {pamLib + "/security/libpamvlksetenv.so", Kind::kLibrary},
       {"/usr/lib/cups/backend/cups-vlk", Kind::kRootOnly},
       {kOrbAgent + "/bin/StartXServer.sh", Kind::kScript},
       {kOrbAgent + "/bin/XdmcpIsReady.sh", Kind::kScript},
       {kOrbAgent + "/bin/ResetDisplayManager.sh", Kind::kScript},
       {kOrbAgent + "/bin/PostLogout.sh", Kind::kScript},
       {kOrbAgent + "/desktop/xsession", Kind::kScript},
       {pkgVariable("systemd", "sysusersdir") + "/velkor.conf", Kind::kData},
       {pkgVariable("systemd", "tmpfilesdir") + "/velkor.conf", Kind::kData},
   };
   // Each setting gives two rows, such as /etc/velkor/config and /etc/velkor/config.default; the
   // PAM services below have no default beside them.
   for (const std::string &setting : kSettings) {
      entries.push_back({setting, Kind::kData});
      entries.push_back({setting + ".default", Kind::kData});
   }
   for (const std::string &service : kPamServices) {
      entries.push_back({service, Kind::kData});
   }
#ifdef VLK_INSTALLS_GREETER
   // The macro has to be defined exactly when the build installs the greeter, because the
   // completeness test compares whole sets and fails on a row too many as well as on one too few.
   entries.push_back({kOrbAgent + "/SeatWarden/vlkdmGreeter", Kind::kProgram});
   for (const char *resource :
        {"css/vlkdm-greeter.css", "css/vlkdm-greeter-onlybg.css", "icons/greeter-background.svg",
         "icons/canvas.png", "ui/vlkdm-greeter.glade"}) {
      entries.push_back({kOrbAgent + "/resources/vlkdmGreeter/" + resource, Kind::kData});
   }
#endif
   return entries;
}

// The agent component staged with the configured prefix (prefixArg_ "") or the one named.
class InstallTreeTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      install_ = std::make_unique<StagedInstall>(
          "/tmp/vlkInstallTree.XXXXXX", std::initializer_list<const char *>{"agent"}, prefixArg_);
      // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
      // complete stage.
      ASSERT_EQ(install_->error(), "");
      stage_ = install_->dir();
   }

   // Has to name the prefix the install run used, since the expected paths are built from it; an
   // empty argument stands for the one compiled in.
   std::string prefix() const { return *prefixArg_ != '\0' ? prefixArg_ : VLK_INSTALL_PREFIX; }
   // Plain concatenation, so the path needs its leading slash.
   std::string staged(const std::string &path) const { return stage_ + path; }

   // Every regular file and symbolic link of the staged tree, as its installed path.
   std::set<std::string> installedFiles() const
   {
      std::set<std::string> files;
      for (const auto &item : fs::recursive_directory_iterator(stage_)) {
         // is_directory() follows links, so a link to a folder would be dropped without the second
         // condition. Folders themselves are not reported, even empty ones.
         if (!item.is_directory() || item.is_symlink()) {
            // Cutting off the stage's length undoes staged(): /tmp/x/etc/a in the stage /tmp/x
            // becomes /etc/a.
            files.insert(item.path().string().substr(stage_.size()));
         }
      }
      return files;
   }

   // Runs the install of the agent component into this stage once more.
   void installAgain()
   {
      // The log lies beside the stage, not in it, so it never counts as an installed file.
      const std::string log = stage_ + ".log";
      // No --prefix is passed, so this repeats the first install only in tests that leave
      // prefixArg_ empty.
      const int status = std::system(
          ("DESTDIR=" + shellQuote(stage_) + " " VLK_CMAKE_COMMAND " --install " +
           shellQuote(VLK_BINARY_DIR) + " --component agent >" + shellQuote(log) + " 2>&1")
              .c_str());
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
   }

   // Must not be null, as prefix() reads its first character. It has to be set before
   // InstallTreeTest::SetUp runs.
   const char *prefixArg_ = "";
   std::unique_ptr<StagedInstall> install_;
   std::string stage_;
};

// What lies under the prefix follows the install run's --prefix.
class InstallPrefixTest : public InstallTreeTest,
                          public ::testing::WithParamInterface<const char *> {
 protected:
   void SetUp() override
   {
      // This comes before the base SetUp because that is where the install reads the prefix;
      // afterwards it would change only the expected paths.
      prefixArg_ = GetParam();
      InstallTreeTest::SetUp();
   }
};

INSTANTIATE_TEST_SUITE_P(Prefix, InstallPrefixTest, ::testing::Values("", "/usr"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                            // Test names may hold only letters, digits and underscores, so "/usr"
                            // cannot serve as one. Every non-empty value maps to "Usr", so a third
                            // prefix needs a name of its own here.
                            return *param.param != '\0' ? std::string("Usr")
                                                        : std::string("Configured");
                         });

TEST_P(InstallPrefixTest, EveryDeliverableLandsWhereItIsLookedForWithItsMode)
{
   for (const Entry &entry : expectedEntries(prefix())) {
      SCOPED_TRACE(entry.path);
      struct stat st;
      // lstat looks at a link itself; stat would follow it and the kLink check could not succeed.
      ASSERT_EQ(lstat(staged(entry.path).c_str(), &st), 0) << "not installed";
      // Installed files belong to the user who runs the install, so this holds only when the tests
      // run as root.
      EXPECT_EQ(st.st_uid, 0u);
      if (entry.kind == Kind::kLink) {
         ASSERT_TRUE(S_ISLNK(st.st_mode));
         EXPECT_EQ(fs::read_symlink(staged(entry.path)).string(), entry.target);
         // A link's own mode bits carry no meaning on Linux, so the mode check is left out for it.
         continue;
      }
      ASSERT_TRUE(S_ISREG(st.st_mode));
      // The mask keeps the setuid, setgid and sticky bits, so a program with mode 04755 does not
      // pass for 0755.
      const mode_t mode = st.st_mode & 07777;
      switch (entry.kind) {
      case Kind::kProgram:
      case Kind::kScript:
         EXPECT_EQ(mode, 0755u);
         break;
      case Kind::kRootOnly:
         EXPECT_EQ(mode, 0700u);
         break;
      case Kind::kLibrary:
         // The dynamic loader only has to read a library, and whether CMake sets the execute bits
         // depends on the platform.
         EXPECT_TRUE(mode == 0755u || mode == 0644u) << std::oct << mode;
         break;
      case Kind::kData:
         EXPECT_EQ(mode, 0644u);
         break;
      // Links have left the loop pass above; the case only keeps the switch complete.
      case Kind::kLink:
         break;
      }
   }
}

TEST_P(InstallPrefixTest, NothingElseIsInstalledBesideThePublicHeaders)
{
   std::set<std::string> expected;
   for (const Entry &entry : expectedEntries(prefix())) {
      expected.insert(entry.path);
   }
   // Headers are taken from the source folder itself, so a new one is expected without a change
   // here. Subfolders are not searched.
   for (const auto &item : fs::directory_iterator(VLK_SOURCE_DIR "/lib/public")) {
      if (item.path().extension() == ".h") {
         expected.insert(underPrefix(prefix(), VLK_INSTALL_INCLUDEDIR) + "/" +
                         item.path().filename().string());
      }
   }
   // Comparing whole sets catches a missing file and a stray one alike.
   EXPECT_EQ(installedFiles(), expected);
}

TEST_P(InstallPrefixTest, ACProgramBuildsAgainstTheLibraryThroughItsPkgConfigFile)
{
   const std::string source = stage_ + "/probe.c";
   // The temporary stream closes at the end of this statement, so the source is complete on disk
   // before cc reads it.
   std::ofstream(source) << "#include <stdio.h>\n"
                            "#include \"base64.h\"\n"
                            "int main(void)\n"
                            "{\n"
                            "   char text[16];\n"
                            "   if (!Base64_Encode((const uint8_t *)\"velkor\", 6, text, "
                            "sizeof text, NULL)) {\n"
                            "      return 1;\n"
                            "   }\n"
                            "   puts(text);\n"
                            "   return 0;\n"
                            "}\n";
   // The sysroot prefixes the file's library directory with the stage; the header directory is
   // found from the file's own place.
   const std::string pkgEnv =
       "PKG_CONFIG_SYSROOT_DIR=" + shellQuote(stage_) + " PKG_CONFIG_LIBDIR=" +
       shellQuote(staged(underPrefix(prefix(), VLK_INSTALL_LIBDIR) + "/pkgconfig"));
   // PKG_CONFIG_LIBDIR replaces the default search path, so a copy of the package installed on the
   // machine cannot answer in place of the staged one.
   const std::string flags = peerOutputTrimmed(pkgEnv + " pkg-config --cflags --libs vlkFlarnRec");
   ASSERT_NE(flags.find("-lvlkFlarnRec"), std::string::npos) << flags;
   const std::string probe = stage_ + "/probe";
   const std::string build = "cc -std=c11 " VLK_PROBE_FLAGS " -o " + shellQuote(probe) + " " +
                             shellQuote(source) + " " + flags + " 2>&1";
   // The echo after the semicolon runs even when cc fails and puts the exit status into the text,
   // next to the compiler's messages.
   const std::string buildOutput = peerOutput(build + "; echo status=$?");
   ASSERT_NE(buildOutput.find("status=0"), std::string::npos) << buildOutput;
   // The program needs the library by its soname and finds it at the real install directory,
   // never in the stage it was built from; the stage stands in for that directory here.
   const std::string dynamic = peerOutput("readelf -d " + shellQuote(probe));
   EXPECT_NE(dynamic.find("Shared library: [" + kSoname + "]"), std::string::npos) << dynamic;
   // The shortened pattern matches readelf's "Library rpath: [" as well as "Library runpath: [",
   // since the linker's defaults decide which is written.
   EXPECT_NE(dynamic.find("path: [" + kFlarnServer + "]"), std::string::npos) << dynamic;
   EXPECT_EQ(dynamic.find(stage_), std::string::npos) << dynamic;
   // Six input bytes are two groups of three, so the result is eight characters without padding
   // and fits the probe's 16 with its terminator.
   EXPECT_EQ(peerOutputTrimmed("LD_LIBRARY_PATH=" + shellQuote(staged(kFlarnServer)) + " " +
                               shellQuote(probe)),
             "dmVsa29y");
}

TEST_F(InstallTreeTest, TheLibraryNamesItsVersionedSoname)
{
   const std::string dynamic =
       peerOutput("readelf -d " + shellQuote(staged(kFlarnServer + "/" + kLibrary)));
   // The linker copies this name into every program built against the library, and the loader then
   // opens a file of that name, so it has to equal the installed kSoname link.
   EXPECT_NE(dynamic.find("Library soname: [" + kSoname + "]"), std::string::npos) << dynamic;
}

TEST_F(InstallTreeTest, InstalledScriptsAreValidShell)
{
   for (const Entry &entry : expectedEntries(prefix())) {
      if (entry.kind != Kind::kScript) {
         continue;
      }
      SCOPED_TRACE(entry.path);
      std::ifstream script(staged(entry.path));
      std::string first;
      std::getline(script, first);
      // The whole line has to match, so an added option or a carriage return fails too.
      EXPECT_EQ(first, "#!/bin/sh");
      // sh -n parses without running anything, so no script acts on the machine; it finds syntax
      // errors, not missing commands.
      const int status = std::system(("sh -n " + shellQuote(staged(entry.path))).c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }
}

// An administrator's settings and PAM services survive a reinstall; the shipped default beside
// each setting is the shipped one again, and a file that was removed comes back.
TEST_F(InstallTreeTest, AReinstallKeepsWhatTheAdministratorChanged)
{
   std::vector<std::string> kept = kSettings;
   kept.insert(kept.end(), kPamServices.begin(), kPamServices.end());
   for (const std::string &path : kept) {
      // Appending leaves the shipped text in place and adds one line the later check can look for.
      std::ofstream(staged(path), std::ios::app) << "# edited by the administrator\n";
   }
   for (const std::string &setting : kSettings) {
      std::ofstream(staged(setting + ".default"), std::ios::app) << "# edited\n";
   }
   // The removal has to follow the loops above: opening the path for appending would create the
   // file again.
   ASSERT_EQ(std::remove(staged(kSettings.front()).c_str()), 0);
   installAgain();
   const std::string source = VLK_SOURCE_DIR "/packaging/etc/velkor/";
   for (const std::string &path : kept) {
      SCOPED_TRACE(path);
      const std::string text = readFile(staged(path));
      // The removed setting returns as the shipped text, without the edit; all the others must
      // still carry it.
      if (path == kSettings.front()) {
         EXPECT_EQ(text, readFile(source + "config"));
      } else {
         EXPECT_NE(text.find("# edited by the administrator\n"), std::string::npos);
      }
   }
   for (const std::string &setting : kSettings) {
      SCOPED_TRACE(setting);
      // Equality shows that the edited default was overwritten. The source has no suffix:
      // xserver.conf.default is compared with packaging/etc/velkor/xserver.conf.
      EXPECT_EQ(readFile(staged(setting + ".default")),
                readFile(source + fs::path(setting).filename().string()));
   }
}

// Each PAM service is the system's common stacks with the display-environment module ahead of
// the authentication modules.
TEST_F(InstallTreeTest, PamServicesAreBuiltFromTheCommonStacks)
{
   for (const std::string &service : kPamServices) {
      SCOPED_TRACE(service);
      const std::string text = readFile(staged(service));
      const size_t module = text.find("libpamvlksetenv.so");
      ASSERT_NE(module, std::string::npos);
      for (const char *stack :
           {"@include common-auth", "@include common-account", "@include common-session"}) {
         // The newlines on both sides demand a whole line, so a commented-out include does not
         // count.
         const size_t at = text.find(std::string("\n") + stack + "\n");
         ASSERT_NE(at, std::string::npos) << stack;
         // PAM works through a file from top to bottom, so a smaller offset means an earlier turn.
         // module is the first mention of the library in the file.
         EXPECT_LT(module, at) << stack;
      }
   }
}

// systemd's own tools, run on the stage as a root folder, make the two service accounts and the
// folders with their owners and modes.
TEST_F(InstallTreeTest, SystemdMakesTheAccountsAndFoldersFromTheInstalledFiles)
{
   if (access("/usr/bin/systemd-sysusers", X_OK) != 0 ||
       access("/usr/bin/systemd-tmpfiles", X_OK) != 0) {
      GTEST_SKIP() << "systemd-sysusers or systemd-tmpfiles missing";
   }
   const std::string root = shellQuote(stage_);
   // The accounts come first: systemd-tmpfiles --root looks owner names up in the stage's own
   // /etc/passwd, which systemd-sysusers fills.
   for (const std::string &command :
        {"systemd-sysusers --root=" + root + " " +
             shellQuote(staged(pkgVariable("systemd", "sysusersdir") + "/velkor.conf")),
         "systemd-tmpfiles --root=" + root + " --create " +
             shellQuote(staged(pkgVariable("systemd", "tmpfilesdir") + "/velkor.conf"))}) {
      // Both output streams are dropped, so the status line is the whole text and can be compared
      // exactly.
      ASSERT_EQ(peerOutput(command + " >/dev/null 2>&1; echo status=$?"), "status=0\n") << command;
   }
   // name:uid:gid:home:shell of the stage's accounts.
   const std::string accounts =
       peerOutput("awk -F: '$1 ~ /^vlk/ {print $1\":\"$3\":\"$4\":\"$6\":\"$7}' " +
                  shellQuote(staged("/etc/passwd")));
   // The numbers are read back from the stage instead of being written here, and the folder checks
   // below compare owners against them.
   std::map<std::string, std::pair<uid_t, gid_t>> ids;
   std::istringstream lines(accounts);
   // awk leaves out the password and comment fields, so a line has five parts, such as
   // vlkdm:998:998:home:shell.
   for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, uid, gid, home, shell;
      std::getline(fields, name, ':');
      std::getline(fields, uid, ':');
      std::getline(fields, gid, ':');
      std::getline(fields, home, ':');
      std::getline(fields, shell, ':');
      ids[name] = {static_cast<uid_t>(std::stoul(uid)), static_cast<gid_t>(std::stoul(gid))};
      EXPECT_EQ(shell, "/usr/sbin/nologin") << name;
      EXPECT_EQ(home, name == "vlkdm" ? "/var/velkor/orbagent/vlkdm" : "/nonexistent") << name;
      EXPECT_LT(std::stoul(uid), 1000u) << name << " is no system account";
   }
   // awk keeps every account whose name starts with vlk, so an extra one fails here as well as a
   // missing one.
   ASSERT_EQ(ids.size(), 2u) << accounts;
   // Both names must be known before the folder loop: ids[...] would insert a missing one as 0:0,
   // and the check would then expect root.
   ASSERT_EQ(ids.count("vlkflarn"), 1u);
   ASSERT_EQ(ids.count("vlkdm"), 1u);
   struct Folder {
      const char *path;
      mode_t mode;
      const char *owner; // "" for root
   };
   for (const Folder &folder :
        {Folder{"/etc/velkor/ssl", 0755, ""}, Folder{"/var/velkor", 0755, ""},
         Folder{"/var/velkor/orbagent", 0755, ""}, Folder{"/var/log/velkor", 0755, ""},
         Folder{"/var/log/velkor/flarnProxy", 0750, "vlkflarn"}}) {
      SCOPED_TRACE(folder.path);
      struct stat st;
      ASSERT_EQ(lstat(staged(folder.path).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, folder.mode);
      // An empty owner stands for root, with user and group both 0.
      const auto owner = *folder.owner != '\0' ? ids[folder.owner] : std::pair<uid_t, gid_t>{0, 0};
      EXPECT_EQ(st.st_uid, owner.first);
      EXPECT_EQ(st.st_gid, owner.second);
   }
}

TEST(InstallComponentTest, AnUnknownComponentIsRefusedAndInstallsNothing)
{
   // mkdtemp writes the final name over the X characters, so this has to be a writable array and
   // not a pointer to a literal.
   char dir[] = "/tmp/vlkInstallComponent.XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   // The stage is a path inside the new folder that does not exist yet, so its mere presence
   // afterwards shows that something was installed.
   const std::string stage = std::string(dir) + "/stage";
   const std::string out =
       peerOutput("DESTDIR=" + shellQuote(stage) + " " VLK_CMAKE_COMMAND " --install " +
                  shellQuote(VLK_BINARY_DIR) + " --component agnet 2>&1; echo status=$?");
   EXPECT_NE(out.find("unknown install component \"agnet\" (the components are agent, demo)"),
             std::string::npos)
       << out;
   // rfind takes the last "status=", the one echo wrote, even if CMake's own output holds the same
   // word.
   EXPECT_EQ(out.substr(out.rfind("status=")), "status=1\n");
   EXPECT_FALSE(fs::exists(stage));
   fs::remove_all(dir);
}

} // namespace
