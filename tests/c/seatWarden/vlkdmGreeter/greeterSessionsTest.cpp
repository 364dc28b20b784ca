// The session chooser's files: directories, the whitelist, the -xorg rule, TryExec and Name.
#include "greeterSessions.h"

#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

std::string entry(const std::string &name, const std::string &extra = "")
{
   return "[Desktop Entry]\nName=" + name + "\nExec=x\n" + extra;
}

struct FileCase {
   const char *title;
   std::vector<std::pair<std::string, std::string>> files; // name, content ("" = no Name)
   std::vector<std::string> whitelist;
   bool ok;
   std::vector<std::string> keys;
};

TEST(GreeterSessionsTest, OfferedSessionsTable)
{
   const FileCase cases[] = {
       {"plain wins over -xorg",
        {{"gnome.desktop", entry("GNOME")}, {"gnome-xorg.desktop", entry("GNOME on Xorg")}},
        {"gnome"},
        true,
        {"gnome"}},
       {"-xorg alone",
        {{"gnome-xorg.desktop", entry("GNOME on Xorg")}},
        {"gnome"},
        true,
        {"gnome-xorg"}},
       {"prefix without case",
        {{"gnome-classic.desktop", entry("Classic")}},
        {"GNOME"},
        true,
        {"gnome-classic"}},
       {"not allowed", {{"xfce.desktop", entry("Xfce")}}, {"gnome"}, true, {}},
       {"no whitelist", {{"gnome.desktop", entry("GNOME")}}, {}, true, {}},
       {"missing TryExec",
        {{"gnome.desktop", entry("GNOME", "TryExec=noSuchProgram42\n")}},
        {"gnome"},
        true,
        {}},
       {"present TryExec",
        {{"gnome.desktop", entry("GNOME", "TryExec= sh \n")}},
        {"gnome"},
        true,
        {"gnome"}},
       {"one without Name empties the list",
        {{"gnome.desktop", entry("GNOME")}, {"gnome-b.desktop", "[Desktop Entry]\nExec=x\n"}},
        {"gnome"},
        false,
        {}},
       {"unreadable allowed file", {{"gnome.desktop", "not a key file"}}, {"gnome"}, false, {}},
       {"last extension only", {{"gnome.x.desktop", entry("GNOME")}}, {"gnome"}, true, {"gnome.x"}},
   };
   for (const FileCase &c : cases) {
      ScratchDir dir;
      std::vector<std::string> paths;
      for (const auto &[name, text] : c.files) {
         std::ofstream(dir / name) << text;
         paths.push_back(dir / name);
      }
      std::vector<SessionEntry> entries;
      EXPECT_EQ(c.ok, greeterLoadSessionFile(paths, c.whitelist, &entries)) << c.title;
      std::vector<std::string> keys;
      for (const SessionEntry &e : entries) {
         keys.push_back(e.key);
      }
      EXPECT_EQ(c.keys, keys) << c.title;
   }
}

TEST(GreeterSessionsTest, DirectoriesInOrderAtMost1024FilesAndTheFirstOfTwoNames)
{
   ScratchDir one;
   ScratchDir two;
   mkdir((one / "xsessions").c_str(), 0755);
   mkdir((two / "xsessions").c_str(), 0755);
   mkdir((two / "gdm").c_str(), 0755);
   mkdir((two / "gdm/BuiltInSessions").c_str(), 0755);
   std::ofstream(one / "xsessions/a.desktop") << entry("Same");
   std::ofstream(one / "xsessions/readme.txt") << "x";
   std::ofstream(two / "gdm/BuiltInSessions/b.desktop") << entry("Same");
   setenv("XDG_DATA_DIRS", (one.path() + ":" + two.path()).c_str(), 1);
   const std::vector<std::string> dirs = greeterSessionDirs();
   ASSERT_GE(dirs.size(), 7u);
   EXPECT_EQ(one / "xsessions", dirs[0]);
   EXPECT_EQ(two / "gdm/BuiltInSessions", dirs[3]);
   EXPECT_EQ("/etc/gdm3/Sessions", dirs.back());
   const std::vector<std::string> paths =
       greeterLoadSessions({one / "xsessions", one / "missing", two / "gdm/BuiltInSessions"});
   EXPECT_EQ((std::vector<std::string>{one / "xsessions/a.desktop",
                                       two / "gdm/BuiltInSessions/b.desktop"}),
             paths);
   std::vector<SessionEntry> entries;
   ASSERT_TRUE(greeterLoadSessionFile(paths, {"a", "b"}, &entries));
   ASSERT_EQ(2u, entries.size());
   EXPECT_EQ(0, greeterFindSession(entries, "Same"));
   EXPECT_EQ(-1, greeterFindSession(entries, "Other"));
   for (int i = 0; i < 1030; i++) {
      std::ofstream(two / ("xsessions/s" + std::to_string(i) + ".desktop")) << entry("n");
   }
   EXPECT_EQ(kMaxSessionFiles, greeterLoadSessions({two / "xsessions"}).size());
}

TEST(GreeterSessionsTest, NoKeyOrNoUserMeansNoCall)
{
   EXPECT_EQ(-1, greeterSetUserSession(nullptr, 1000));
   EXPECT_EQ(-1, greeterSetUserSession("gnome", static_cast<uid_t>(-1)));
}

} // namespace
