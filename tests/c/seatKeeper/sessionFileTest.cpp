// The choice of the user's session file over data directories made per case: the configured
// session, the distribution's default, the first usable file by path, and the files that are
// never usable (hidden, a TryExec that is not installed, no Exec, not a key file).

#include "sessionFile.h"

#include "caseName.h"
#include "logCapture.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

constexpr const char kUsable[] = "[Desktop Entry]\nName=x\nExec=run-x\n";

struct SessionFile {
   int dir; // index into the case's data directories
   const char *name;
   const char *text;
};

struct ChoiceCase {
   const char *what;
   const char *configured;
   const char *distribution;
   std::vector<SessionFile> files;
   int chosenDir; // -1: nothing chosen
   const char *chosen;
};

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
   *os << CaseName(c.what);
}

class SessionChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SessionChoice, PicksTheExpectedFile)
{
   const ChoiceCase &c = GetParam();
   ScratchDir scratch;
   const std::vector<std::string> dirs = {scratch / "local", scratch / "share/"};
   for (const std::string &d : dirs) {
      ASSERT_EQ(0, system(("mkdir -p '" + d + "/xsessions'").c_str()));
   }
   for (const SessionFile &f : c.files) {
      std::ofstream(dirs[f.dir] + (f.dir == 1 ? "" : "/") + "xsessions/" + f.name) << f.text;
   }
   const std::string expected =
       c.chosenDir < 0
           ? ""
           : dirs[c.chosenDir] + (c.chosenDir == 1 ? "" : "/") + "xsessions/" + c.chosen;
   EXPECT_EQ(expected, chooseSessionFile(c.configured, c.distribution, dirs)) << c.what;
}

const char kHidden[] = "[Desktop Entry]\nHidden=true\nExec=run-x\n";
const char kMissingTry[] = "[Desktop Entry]\nTryExec=vlk-no-such-program-here\nExec=run-x\n";
const char kFoundTry[] = "[Desktop Entry]\nTryExec=sh\nExec=run-x\n";
const char kNoExec[] = "[Desktop Entry]\nName=x\n";
const char kNotKeys[] = "this is no key file\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionChoice,
    ::testing::Values(
        ChoiceCase{"configured mate beats the defaults",
                   "mate",
                   "ubuntu",
                   {{1, "ubuntu.desktop", kUsable},
                    {1, "gnome.desktop", kUsable},
                    {1, "mate.desktop", kUsable},
                    {0, "aa.desktop", kUsable}},
                   1,
                   "mate.desktop"},
        ChoiceCase{"not ubuntu: ubuntu.desktop is ignored",
                   "",
                   "debian",
                   {{1, "ubuntu.desktop", kUsable}, {1, "zz.desktop", kUsable}},
                   1,
                   "zz.desktop"},
        ChoiceCase{"on ubuntu ubuntu.desktop beats gnome.desktop",
                   "",
                   "ubuntu",
                   {{1, "gnome.desktop", kUsable},
                    {0, "ubuntu.desktop", kUsable},
                    {0, "aa.desktop", kUsable}},
                   0,
                   "ubuntu.desktop"},
        ChoiceCase{"on ubuntu the first folder's ubuntu.desktop",
                   "",
                   "ubuntu",
                   {{0, "ubuntu.desktop", kUsable},
                    {1, "ubuntu.desktop", kUsable},
                    {1, "gnome.desktop", kUsable}},
                   0,
                   "ubuntu.desktop"},
        ChoiceCase{"elsewhere gnome.desktop",
                   "",
                   "rhel",
                   {{1, "gnome.desktop", kUsable},
                    {0, "ubuntu.desktop", kUsable},
                    {0, "aa.desktop", kUsable}},
                   1,
                   "gnome.desktop"},
        ChoiceCase{
            "the first file by path",
            "",
            "debian",
            {{1, "b.desktop", kUsable}, {1, "a.desktop", kUsable}, {1, "a.desktop.orig", kUsable}},
            1,
            "a.desktop"},
        ChoiceCase{"by path over both folders",
                   "",
                   "debian",
                   {{1, "a.desktop", kUsable}, {0, "z.desktop", kUsable}},
                   0,
                   "z.desktop"},
        ChoiceCase{"an unknown configured name falls back",
                   "plasma",
                   "debian",
                   {{1, "b.desktop", kUsable}, {1, "a.desktop", kUsable}},
                   1,
                   "a.desktop"},
        ChoiceCase{"the first folder's copy of the configured file",
                   "mate",
                   "debian",
                   {{1, "mate.desktop", kUsable}, {0, "mate.desktop", kUsable}},
                   0,
                   "mate.desktop"},
        ChoiceCase{"a configured file whose TryExec is missing is never chosen",
                   "mate",
                   "debian",
                   {{0, "mate.desktop", kMissingTry},
                    {1, "mate.desktop", kMissingTry},
                    {1, "b.desktop", kUsable}},
                   1,
                   "b.desktop"},
        ChoiceCase{"a TryExec that is installed",
                   "mate",
                   "debian",
                   {{1, "mate.desktop", kFoundTry}, {1, "a.desktop", kUsable}},
                   1,
                   "mate.desktop"},
        ChoiceCase{"hidden, no Exec and no key file are skipped",
                   "",
                   "ubuntu",
                   {{1, "ubuntu.desktop", kHidden},
                    {1, "gnome.desktop", kNoExec},
                    {1, "a.desktop", kNotKeys},
                    {1, "b.desktop", kUsable}},
                   1,
                   "b.desktop"},
        ChoiceCase{"nothing usable", "", "debian", {{1, "a.desktop", kNoExec}}, -1, ""},
        ChoiceCase{"no files", "", "debian", {}, -1, ""}),
    [](const ::testing::TestParamInfo<ChoiceCase> &param) { return CaseName(param.param.what); });

TEST(SessionFileTest, UsabilityIsLoggedWithTheReason)
{
   LogCapture log;
   const std::pair<const char *, const char *> cases[] = {
       {kHidden, "Session is marked as hidden.\n"},
       {kMissingTry, "TryExec: vlk-no-such-program-here not found.\n"},
       {kNoExec, "Exec key not found: "},
   };
   for (const auto &c : cases) {
      GKeyFile *keys = g_key_file_new();
      ASSERT_TRUE(g_key_file_load_from_data(keys, c.first, -1, G_KEY_FILE_NONE, nullptr));
      log.clear();
      EXPECT_FALSE(isUsableSessionFile(keys));
      EXPECT_NE(std::string::npos, log.lines().find(c.second)) << log.lines();
      g_key_file_free(keys);
   }
   GKeyFile *keys = g_key_file_new();
   ASSERT_TRUE(g_key_file_load_from_data(keys, kFoundTry, -1, G_KEY_FILE_NONE, nullptr));
   log.clear();
   EXPECT_TRUE(isUsableSessionFile(keys));
   EXPECT_NE(std::string::npos, log.lines().find("TryExec: sh found.\n")) << log.lines();
   g_key_file_free(keys);
}

} // namespace
