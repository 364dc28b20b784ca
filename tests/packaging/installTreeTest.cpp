// `cmake --install` of the agent's deliverables into a private DESTDIR: every file where the
// programs and the platform look for it, with the mode its loader needs, nothing else beside
// them, scripts the shell accepts and a library a C program links through its pkg-config file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "peerCommand.h"
#include "stagedInstall.h"

namespace fs = std::filesystem;

namespace {

enum class Kind {
   kProgram,  // 0755
   kRootOnly, // 0700: CUPS runs such a backend as root
   kScript,   // 0755, a shell script
   kLibrary,  // a shared object, 0755 or 0644
   kData,     // 0644
};

struct Entry {
   std::string path;
   Kind kind;
};

const std::string kOrbAgent = "/usr/lib/velkor/orbagent";
const std::string kFlarnServer = kOrbAgent + "/VelkorFlarnServer";

std::string pkgVariable(const char *package, const char *variable)
{
   return peerOutputTrimmed(std::string("pkg-config --variable=") + variable + " " + package);
}

std::vector<Entry> expectedEntries()
{
   const std::string xorgModules = pkgVariable("xorg-server", "moduledir");
   const std::string pamLib = pkgVariable("pam", "libdir");
   std::vector<Entry> entries = {
       {kOrbAgent + "/SeatWarden/seatWarden", Kind::kProgram},
       {kOrbAgent + "/SeatWarden/seatKeeper", Kind::kProgram},
       {"/usr/share/dbus-1/system.d/org.velkor.vlkdm.Greeter.conf", Kind::kData},
       {kFlarnServer + "/flarnProxy", Kind::kProgram},
       {kFlarnServer + "/PacketFerry", Kind::kProgram},
       {kFlarnServer + "/libvlkFlarnRec.so", Kind::kLibrary},
       {kFlarnServer + "/libx264.so.164.5", Kind::kLibrary},
       {std::string(VLK_INSTALL_LIBDIR) + "/pkgconfig/vlkFlarnRec.pc", Kind::kData},
       {kOrbAgent + "/bin/shareTray", Kind::kProgram},
       {std::string(VLK_INSTALL_BINDIR) + "/supportCtl", Kind::kProgram},
       {xorgModules + "/drivers/vlkmem_drv.so", Kind::kLibrary},
       {pamLib + "/security/libpamvlksetenv.so", Kind::kLibrary},
       {"/usr/lib/cups/backend/cups-vlk", Kind::kRootOnly},
       {kOrbAgent + "/bin/StartXServer.sh", Kind::kScript},
       {kOrbAgent + "/bin/XdmcpIsReady.sh", Kind::kScript},
       {kOrbAgent + "/bin/ResetDisplayManager.sh", Kind::kScript},
       {kOrbAgent + "/bin/PostLogout.sh", Kind::kScript},
       {kOrbAgent + "/desktop/xsession", Kind::kScript},
       {"/etc/velkor/config", Kind::kData},
       {"/etc/velkor/orbagent-config.txt", Kind::kData},
       {"/etc/velkor/orbagent-custom.conf", Kind::kData},
       {"/etc/velkor/xserver.conf", Kind::kData},
   };
#ifdef VLK_INSTALLS_GREETER
   entries.push_back({kOrbAgent + "/SeatWarden/vlkdmGreeter", Kind::kProgram});
   for (const char *resource : {"css/vlkdm-greeter.css", "css/vlkdm-greeter-onlybg.css",
                                "icons/greeter-background.svg", "ui/vlkdm-greeter.glade"}) {
      entries.push_back({kOrbAgent + "/resources/vlkdmGreeter/" + resource, Kind::kData});
   }
#endif
   return entries;
}

class InstallTreeTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(install_.error(), "");
      stage_ = install_.dir();
   }

   std::string staged(const std::string &path) const { return stage_ + path; }

   // Every regular file and symbolic link of the staged tree, as its installed path.
   std::set<std::string> installedFiles() const
   {
      std::set<std::string> files;
      for (const auto &item : fs::recursive_directory_iterator(stage_)) {
         if (!item.is_directory() || item.is_symlink()) {
            files.insert(item.path().string().substr(stage_.size()));
         }
      }
      return files;
   }

   StagedInstall install_{"/tmp/vlkInstallTree.XXXXXX", {"agent"}};
   std::string stage_;
};

TEST_F(InstallTreeTest, EveryDeliverableLandsWhereItIsLookedForWithItsMode)
{
   for (const Entry &entry : expectedEntries()) {
      SCOPED_TRACE(entry.path);
      struct stat st;
      ASSERT_EQ(lstat(staged(entry.path).c_str(), &st), 0) << "not installed";
      ASSERT_TRUE(S_ISREG(st.st_mode));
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
         EXPECT_TRUE(mode == 0755u || mode == 0644u) << std::oct << mode;
         break;
      case Kind::kData:
         EXPECT_EQ(mode, 0644u);
         break;
      }
      EXPECT_EQ(st.st_uid, 0u);
   }
}

TEST_F(InstallTreeTest, NothingElseIsInstalledBesideThePublicHeaders)
{
   std::set<std::string> expected;
   for (const Entry &entry : expectedEntries()) {
      expected.insert(entry.path);
   }
   for (const auto &item : fs::directory_iterator(VLK_SOURCE_DIR "/lib/public")) {
      if (item.path().extension() == ".h") {
         expected.insert(std::string(VLK_INSTALL_INCLUDEDIR) + "/" +
                         item.path().filename().string());
      }
   }
   EXPECT_EQ(installedFiles(), expected);
}

TEST_F(InstallTreeTest, InstalledScriptsAreValidShell)
{
   for (const Entry &entry : expectedEntries()) {
      if (entry.kind != Kind::kScript) {
         continue;
      }
      SCOPED_TRACE(entry.path);
      std::ifstream script(staged(entry.path));
      std::string first;
      std::getline(script, first);
      EXPECT_EQ(first, "#!/bin/sh");
      const int status = std::system(("sh -n " + shellQuote(staged(entry.path))).c_str());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }
}

TEST_F(InstallTreeTest, ACProgramBuildsAgainstTheLibraryThroughItsPkgConfigFile)
{
   const std::string source = stage_ + "/probe.c";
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
   // The sysroot prefixes the file's include and library directories with the stage.
   const std::string pkgEnv =
       "PKG_CONFIG_SYSROOT_DIR=" + shellQuote(stage_) +
       " PKG_CONFIG_LIBDIR=" + shellQuote(staged(std::string(VLK_INSTALL_LIBDIR) + "/pkgconfig"));
   const std::string flags = peerOutputTrimmed(pkgEnv + " pkg-config --cflags --libs vlkFlarnRec");
   ASSERT_NE(flags.find("-lvlkFlarnRec"), std::string::npos) << flags;
   const std::string probe = stage_ + "/probe";
   const std::string build = "cc -std=c11 " VLK_PROBE_FLAGS " -o " + shellQuote(probe) + " " +
                             shellQuote(source) + " " + flags + " 2>&1";
   const std::string buildOutput = peerOutput(build + "; echo status=$?");
   ASSERT_NE(buildOutput.find("status=0"), std::string::npos) << buildOutput;
   // The run-time path names the real install directory; the stage stands in for it here.
   EXPECT_EQ(peerOutputTrimmed("LD_LIBRARY_PATH=" + shellQuote(staged(kFlarnServer)) + " " +
                               shellQuote(probe)),
             "dmVsa29y");
}

} // namespace
