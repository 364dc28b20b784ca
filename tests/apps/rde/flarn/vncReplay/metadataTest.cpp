// Replay metadata: metadata files, directory scans, path dispatch, image lists and the
// frame-file-name grammar.

#include "vncr/metadata.h"
#include "metadataText.h"
#include "replayTestSupport.h"

#include "logCapture.h"

#include <gmock/gmock.h>

#include <sstream>

using ::testing::HasSubstr;
using vncr::Metadata;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Metadata is parsed from text files, directories, single paths and image lists, and the resulting
// items are compared in order with literal type, value and option lists by expectItems. One table
// drives the line parser; the other tests build their files in a TempDir and read warnings through
// a LogCapture set up before the failing call. The last tests call the option extractor and the
// frame name matcher directly.
struct ExpectedItem {
   std::string type;
   std::string value;
   Options options;
};

void expectItems(const Metadata &md, const std::vector<ExpectedItem> &expected)
{
   // A failed ASSERT leaves only this helper, not the calling test; it keeps the loop from
   // indexing past the shorter list.
   ASSERT_EQ(md.items.size(), expected.size());
   for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(md.items[i].type, expected[i].type) << "item " << i;
      EXPECT_EQ(md.items[i].value, expected[i].value) << "item " << i;
      EXPECT_EQ(md.items[i].options, expected[i].options) << "item " << i;
   }
}

// The text of one metadata file and what it must parse to. The name becomes part of the test name,
// so it must be unique and hold only letters, digits and underscores.
struct FileCase {
   const char *name;
   const char *text;
   const char *sourceType;
   std::vector<ExpectedItem> items;
};

// GoogleTest finds this by argument lookup and shows the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const FileCase &c, std::ostream *os)
{
   *os << c.name;
}

// An option is word=word and is cut out of the value wherever it stands, so "a.png timestamp=1.5"
// gives timestamp 1 and leaves "a.png .5", and "a=b=c" gives a=b and leaves "=c". The source line
// is not searched for options. Without a source line, the type is "unpackaged" and a line with no
// keyword is an image whose value may hold blanks. Keywords match as prefixes: "topologyChange" is
// a topology item and "sourcefile x" sets the source type to "x".
const FileCase kFileCases[] = {
    {"packagedPath", "source packaged\npath rec.bin\n", "packaged", {{"path", "rec.bin", {}}}},
    {"optionsAndComment",
     "# a replay\nsource unpackaged\nimage shots/a.png frame=3 screen=1   # first\n",
     "unpackaged",
     {{"image", "shots/a.png", {{"frame", "3"}, {"screen", "1"}}}}},
    {"implicitList",
     "shots/a b.png\ntopologyChange (0, 0, 1920, 1080) timestamp=500\n",
     "unpackaged",
     {{"image", "shots/a b.png", {}}, {"topology", "(0, 0, 1920, 1080)", {{"timestamp", "500"}}}}},
    {"dotEndsAWord",
     "source unpackaged\nimage a.png timestamp=1.5",
     "unpackaged",
     {{"image", "a.png .5", {{"timestamp", "1"}}}}},
    {"optionInsideAPath",
     "source packaged\npath /rec/a=b.bin",
     "packaged",
     {{"path", "/rec/.bin", {{"a", "b"}}}}},
    {"chainedEquals",
     "source unpackaged\nimage p a=b=c\n",
     "unpackaged",
     {{"image", "p =c", {{"a", "b"}}}}},
    {"optionsOnTheSourceLine", "source unpackaged fps=30\n", "unpackaged fps=30", {}},
    {"bareSourceWordThenPrefix",
     "source\nsourcefile x\nimage a.png\n",
     "x",
     {{"image", "a.png", {}}}},
    {"commentsOnly", "# nothing\n\n   \t\n# more\n", "", {}},
    {"spacesAndOneWordItem",
     "\tsource   noise  \ntopology (0, 0, 8, 8)\nnumframes\n",
     "noise",
     {{"topology", "(0, 0, 8, 8)", {}}, {"numframes", "", {}}}},
    {"crLfLines",
     "source unpackaged\r\nimage a.png  frame=2\r\n",
     "unpackaged",
     {{"image", "a.png", {{"frame", "2"}}}}},
    {"repeatedOption",
     "source unpackaged\nimage x frame=1 frame=2\n",
     "unpackaged",
     {{"image", "x", {{"frame", "1"}, {"frame", "2"}}}}},
};

class MetadataFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(MetadataFileTest, ParsesLines)
{
   const FileCase &c = GetParam();
   TempDir dir;
   std::optional<Metadata> md = Metadata::FromMetadataFile(dir.write("m.txt", c.text));
   ASSERT_TRUE(md.has_value());
   EXPECT_EQ(md->sourceType, c.sourceType);
   // The directory is the one holding the file, without a trailing slash.
   EXPECT_EQ(md->directory, dir.path());
   expectItems(*md, c.items);
}

// The lambda names each test after its case, as in Lines/MetadataFileTest.ParsesLines/crLfLines,
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Lines, MetadataFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A file that cannot be opened gives no metadata at all, while a readable file of comments only
// gives metadata with an empty type and no items.
TEST(MetadataFileTest, UnopenableFileWarnsOnce)
{
   LogCapture log;
   EXPECT_FALSE(Metadata::FromMetadataFile("/nonexistent/vncr/metadata.txt").has_value());
   EXPECT_THAT(log.lines(), HasSubstr("Failed to open /nonexistent/vncr/metadata.txt\n"));
}

TEST(MetadataDirectoryTest, MetadataFileWinsOverFrameFiles)
{
   TempDir dir;
   dir.write("frame1.png", "x");
   dir.write("metadata.txt", "source packaged\npath rec.bin\n");
   std::optional<Metadata> md = Metadata::FromDirectory(dir.path());
   ASSERT_TRUE(md.has_value());
   EXPECT_EQ(md->sourceType, "packaged");
   expectItems(*md, {{"path", "rec.bin", {}}});
}

// The order is by number: frame10 comes after frame2 and frame007, although it sorts first as
// text. The option keeps the digits as written, "007". Names outside the grammar, such as
// FRAME3.png or one with the timestamp before the screen, give no item.
TEST(MetadataDirectoryTest, ScanSortsFrameFilesNumerically)
{
   TempDir dir;
   for (const char *name :
        {"frame2.png", "frame10_screen1_timestamp400.png", "frame1.png", "notes.txt", "FRAME3.png",
         "frame3_timestamp40_screen1.png", "frame007.png", "frame99999999999.png",
         "frame4_screen4294967295.png"}) {
      dir.write(name, "x");
   }
   LogCapture log;
   // The trailing slash must not reach md->directory, which is compared with the plain path below.
   std::optional<Metadata> md = Metadata::FromDirectory(dir.path() + "/");
   ASSERT_TRUE(md.has_value());
   EXPECT_EQ(md->sourceType, "unpackaged");
   EXPECT_EQ(md->directory, dir.path());
   expectItems(*md, {{"image", "frame1.png", {{"frame", "1"}}},
                     {"image", "frame2.png", {{"frame", "2"}}},
                     {"image", "frame007.png", {{"frame", "007"}}},
                     {"image",
                      "frame10_screen1_timestamp400.png",
                      {{"frame", "10"}, {"screen", "1"}, {"timestamp", "400"}}}});
   // These two names fit the grammar but their numbers are too large, so they are left out of the
   // items and named in the log.
   EXPECT_THAT(log.lines(), HasSubstr("frame99999999999.png"));
   EXPECT_THAT(log.lines(), HasSubstr("frame4_screen4294967295.png"));
}

TEST(MetadataDirectoryTest, ScanOrdersTheScreensOfOneFrame)
{
   // Made in reverse; listed in whatever order the file system keeps.
   TempDir dir;
   for (int screen = 7; screen >= 0; screen--) {
      dir.write("frame2_screen" + std::to_string(screen) + ".png", "x");
      dir.write("frame1_screen" + std::to_string(screen) + "_timestamp9.png", "x");
   }
   // A frame 1 file without a screen part, which must sort before screen 0 of the same frame.
   dir.write("frame1.png", "x");
   std::optional<Metadata> md = Metadata::FromDirectory(dir.path());
   ASSERT_TRUE(md.has_value());
   std::vector<ExpectedItem> expected = {{"image", "frame1.png", {{"frame", "1"}}}};
   for (const char *frame : {"1", "2"}) {
      for (int screen = 0; screen < 8; screen++) {
         const std::string s = std::to_string(screen);
         // Only the frame 1 files were written with "_timestamp9", so only they expect a third
         // option. Options follow the order of the name: frame, screen, timestamp.
         const bool first = frame[0] == '1';
         Options options = {{"frame", frame}, {"screen", s}};
         if (first) {
            options.emplace_back("timestamp", "9");
         }
         expected.push_back(
             {"image",
              std::string("frame") + frame + "_screen" + s + (first ? "_timestamp9" : "") + ".png",
              options});
      }
   }
   expectItems(*md, expected);
}

// A PNG whose name is not a frame name does not count as an image, so this directory is reported
// as having none. A missing directory gets a different warning.
TEST(MetadataDirectoryTest, FailuresWarnWithTheDirectory)
{
   TempDir dir;
   dir.write("picture.png", "x");
   LogCapture log;
   EXPECT_FALSE(Metadata::FromDirectory(dir.path()).has_value());
   EXPECT_THAT(log.lines(), HasSubstr("Found no images in " + dir.path() + "\n"));
   EXPECT_FALSE(Metadata::FromDirectory(dir.file("missing")).has_value());
   EXPECT_THAT(log.lines(),
               HasSubstr("Failed to open directory " + dir.file("missing") + " for walking.\n"));
}

// A directory is scanned, a .txt file is parsed as metadata, a .png file becomes a one-image list,
// and another existing file is taken as a packaged container. The suffix test is case-sensitive,
// so shot.PNG lands in the last group.
TEST(MetadataPathTest, DispatchesOnWhatThePathIs)
{
   TempDir dir;
   dir.write("frame1.png", "x");
   const std::string txt = dir.write("list.txt", "a.png\n");
   const std::string png = dir.write("shot.png", "x");
   const std::string upperPng = dir.write("shot.PNG", "x");

   std::optional<Metadata> scanned = Metadata::FromPath(dir.path());
   ASSERT_TRUE(scanned.has_value());
   // The other files written above are in the same directory; the scan skips them because their
   // names are not frame names.
   expectItems(*scanned, {{"image", "frame1.png", {{"frame", "1"}}}});

   std::optional<Metadata> file = Metadata::FromPath(txt);
   ASSERT_TRUE(file.has_value());
   expectItems(*file, {{"image", "a.png", {}}});

   std::optional<Metadata> list = Metadata::FromPath(png);
   ASSERT_TRUE(list.has_value());
   EXPECT_EQ(list->sourceType, "unpackaged");
   // An image list has no directory of its own: each item holds the path as it was given.
   EXPECT_EQ(list->directory, "");
   expectItems(*list, {{"image", png, {}}});

   std::optional<Metadata> packaged = Metadata::FromPath(upperPng);
   ASSERT_TRUE(packaged.has_value());
   EXPECT_EQ(packaged->sourceType, "packaged");
   EXPECT_EQ(packaged->directory, dir.path());
   expectItems(*packaged, {{"path", upperPng, {}}});

   LogCapture log;
   // A missing path is reported as missing and does not become a packaged source, despite its
   // suffix.
   EXPECT_FALSE(Metadata::FromPath(dir.file("gone.vncr")).has_value());
   EXPECT_THAT(log.lines(), HasSubstr(dir.file("gone.vncr") + " does not exist.\n"));
}

TEST(MetadataImageListTest, StopsAtTheFirstMissingPath)
{
   TempDir dir;
   const std::string a = dir.write("a.png", "x");
   const std::string c = dir.write("c.png", "x");
   std::optional<Metadata> md = Metadata::FromImageList({a, c});
   ASSERT_TRUE(md.has_value());
   expectItems(*md, {{"image", a, {}}, {"image", c, {}}});

   // Both b.png and d.png are missing, but only b.png may be logged, which shows that checking
   // stops there and that the valid a.png does not make a partial list.
   LogCapture log;
   EXPECT_FALSE(Metadata::FromImageList({a, dir.file("b.png"), dir.file("d.png")}).has_value());
   EXPECT_THAT(log.lines(), HasSubstr(dir.file("b.png") + " does not exist.\n"));
   EXPECT_THAT(log.lines(), ::testing::Not(HasSubstr("d.png")));
}

// "frames" stands first so that a prefix match would wrongly return "9". Of the two "frame"
// options the earlier one wins, and an absent name gives an empty string.
TEST(MetadataItemTest, FindOptionTakesTheFirstExactName)
{
   Metadata::Item item;
   item.options = {{"frames", "9"}, {"frame", "1"}, {"frame", "2"}};
   EXPECT_EQ(item.FindOption("frame"), "1");
   EXPECT_EQ(item.FindOption("fram"), "");
   EXPECT_EQ(item.FindOption("screen"), "");
}

// One file name and the parts expected from it. Parts are digit strings, not numbers, and an empty
// string means the part is absent.
struct NameCase {
   const char *name;
   bool matches;
   const char *frame;
   const char *screen;
   const char *timestamp;
};

TEST(FrameFileNameTest, FollowsTheGrammar)
{
   // The whole name must be "frame" and digits, then optionally "_screen" and digits, then
   // optionally "_timestamp" and digits, then ".png". The order is fixed, the case is exact and
   // each keyword needs at least one digit, so "frame1_screen.png" and "frame-1.png" fail.
   const NameCase cases[] = {
       {"frame1.png", true, "1", "", ""},
       {"frame007.png", true, "007", "", ""},
       {"frame10_screen1_timestamp400.png", true, "10", "1", "400"},
       {"frame5_timestamp9.png", true, "5", "", "9"},
       {"frame3_timestamp40_screen1.png", false, "", "", ""},
       {"frame.png", false, "", "", ""},
       {"frame1_screen.png", false, "", "", ""},
       {"frame1.png.bak", false, "", "", ""},
       {"xframe1.png", false, "", "", ""},
       {"FRAME1.png", false, "", "", ""},
       {"frame1.PNG", false, "", "", ""},
       {"frame-1.png", false, "", "", ""},
   };
   for (const NameCase &c : cases) {
      vncr::FrameFileName parts;
      EXPECT_EQ(vncr::MatchFrameFileName(c.name, parts), c.matches) << c.name;
      // Parts are compared only after a match; what a failed match leaves in them is not checked.
      if (c.matches) {
         EXPECT_EQ(parts.frame, c.frame) << c.name;
         EXPECT_EQ(parts.screen, c.screen) << c.name;
         EXPECT_EQ(parts.timestamp, c.timestamp) << c.name;
      }
   }
}

TEST(MetadataOptionsTest, LongLinesParseInOnePass)
{
   // A line of a million word characters and options: no recursion, linear time.
   std::string value(1000000, 'a');
   for (int i = 0; i < 1000; i++) {
      value += " k" + std::to_string(i) + "=v";
   }
   Options options;
   // Options are cut out of value in place, along with the blanks before them, which is why its
   // size returns to exactly the million letters.
   vncr::ExtractMetadataOptions(value, options);
   EXPECT_EQ(value.size(), 1000000u);
   ASSERT_EQ(options.size(), 1000u);
   // The last option written is the last one found, so the order of the line is kept.
   EXPECT_EQ(options[999], (std::pair<std::string, std::string>{"k999", "v"}));
}

} // namespace
