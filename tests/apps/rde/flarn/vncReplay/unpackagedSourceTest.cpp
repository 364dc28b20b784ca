// The unpackaged source: grouping images into frames, screen and frame numbering, topology
// items, paths, refused items and rewinding.

#include "vncr/unpackagedSource.h"
#include "replayTestSupport.h"
#include "vncr/metadata.h"

#include "logCapture.h"

#include <gmock/gmock.h>

#include <sstream>

using ::testing::HasSubstr;
using vncr::Metadata;

namespace {

Metadata::Item image(const std::string &path,
                     std::vector<std::pair<std::string, std::string>> options = {})
{
   return Metadata::Item{"image", path, std::move(options)};
}

Metadata unpackaged(std::vector<Metadata::Item> items, std::string directory = "")
{
   Metadata md;
   md.sourceType = "unpackaged";
   md.items = std::move(items);
   md.directory = std::move(directory);
   return md;
}

// "F#<frame> t=<timestamp> <screen>:<path> ..." or "T t=<timestamp> <rects>" per event.
std::vector<std::string> summary(vncr::Source &source)
{
   std::vector<std::string> out;
   for (const auto &e : drain(source)) {
      std::ostringstream line;
      if (e->type == vncr::EventType::Topology) {
         line << "T t=" << e->timestamp;
         for (const auto &r : asTopology(e).rects) {
            line << " " << r;
         }
      } else {
         const auto &f = asFrame(e);
         EXPECT_EQ(f.workCount, static_cast<int32_t>(f.dirtyScreens.size()));
         line << "F#" << f.frameNumber << " t=" << f.timestamp;
         for (const auto &d : f.dirtyScreens) {
            std::string path(reinterpret_cast<const char *>(d.pixels.get()));
            EXPECT_EQ(d.size, path.size() + 1);
            line << " " << d.screen << ":" << path;
         }
      }
      out.push_back(line.str());
   }
   return out;
}

struct GroupCase {
   const char *name;
   std::vector<Metadata::Item> items;
   std::vector<std::string> events;
};

void PrintTo(const GroupCase &c, std::ostream *os)
{
   *os << c.name;
}

const GroupCase kGroupCases[] = {
    {"scannedDirectory",
     {image("frame1.png", {{"frame", "1"}}),
      image("frame1_screen1.png", {{"frame", "1"}, {"screen", "1"}}),
      image("frame2.png", {{"frame", "2"}})},
     {"F#1 t=-1 0:frame1.png 1:frame1_screen1.png", "F#2 t=-1 0:frame2.png"}},
    {"implicitScreenAfterAnExplicitOne",
     {image("frame1_screen1.png", {{"frame", "1"}, {"screen", "1"}}),
      image("frame1.png", {{"frame", "1"}})},
     {"F#1 t=-1 1:frame1_screen1.png 2:frame1.png"}},
    {"imageListCountsFrames",
     {image("a.png"), image("b.png"), image("c.png")},
     {"F#0 t=-1 0:a.png", "F#1 t=-1 0:b.png", "F#2 t=-1 0:c.png"}},
    {"topologySplitsAFrame",
     {image("a.png", {{"frame", "1"}}),
      Metadata::Item{"topology", "(0, 0, 4, 4)", {{"timestamp", "9"}}},
      image("b.png", {{"frame", "1"}})},
     {"F#1 t=-1 0:a.png", "T t=9 (0, 0, 4, 4)", "F#1 t=-1 1:b.png"}},
    {"topologyWithoutRectangles", {Metadata::Item{"topology", "none here", {}}}, {"T t=-1"}},
    {"timestampsAndLeadingDigits",
     {image("a.png", {{"timestamp", "1500"}}),
      image("b.png", {{"frame", "4x"}, {"timestamp", "x"}})},
     {"F#0 t=1500 0:a.png", "F#4 t=0 0:b.png"}},
};

class UnpackagedGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(UnpackagedGroupTest, GroupsImagesIntoFrames)
{
   const GroupCase &c = GetParam();
   auto source = vncr::CreateUnpackagedSource(unpackaged(c.items));
   ASSERT_NE(source, nullptr);
   EXPECT_EQ(source->captureTypes, vncr::kCaptureSystemMemory);
   EXPECT_EQ(summary(*source), c.events);
   EXPECT_EQ(source->Read(), nullptr);
   source->Rewind();
   EXPECT_EQ(summary(*source), c.events);
}

INSTANTIATE_TEST_SUITE_P(Items, UnpackagedGroupTest, ::testing::ValuesIn(kGroupCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(UnpackagedSourceTest, RelativePathsJoinTheMetadataDirectory)
{
   auto joined = vncr::CreateUnpackagedSource(
       unpackaged({image("shots/a.png"), image("/abs/b.png")}, "/data/rec"));
   EXPECT_EQ(summary(*joined), (std::vector<std::string>{"F#0 t=-1 0:/data/rec/shots/a.png",
                                                         "F#1 t=-1 0:/abs/b.png"}));
   auto asGiven = vncr::CreateUnpackagedSource(unpackaged({image("shots/a.png")}));
   EXPECT_EQ(summary(*asGiven), (std::vector<std::string>{"F#0 t=-1 0:shots/a.png"}));
}

TEST(UnpackagedSourceTest, MetadataFileItemsEndToEnd)
{
   TempDir dir;
   std::optional<Metadata> md = Metadata::FromMetadataFile(
       dir.write("metadata.txt", "source unpackaged\nimage a.png frame=3 screen=1\nimage b.png\n"));
   ASSERT_TRUE(md.has_value());
   auto source = vncr::CreateUnpackagedSource(*md);
   ASSERT_NE(source, nullptr);
   // b.png follows frame 3 as frame 4.
   EXPECT_EQ(summary(*source), (std::vector<std::string>{"F#3 t=-1 1:" + dir.file("a.png"),
                                                         "F#4 t=-1 0:" + dir.file("b.png")}));
}

struct RefusedCase {
   const char *name;
   std::vector<Metadata::Item> items;
   const char *warning;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
   *os << c.name;
}

const RefusedCase kRefused[] = {
    {"unexpectedType",
     {image("a.png"), Metadata::Item{"clip", "movie.mp4", {}}},
     "Unexpected item in metadata with type clip"},
    {"screenBeyond32Bits", {image("a.png", {{"screen", "4294967295"}})}, "screen=4294967295"},
    {"frameBeyond32Bits", {image("a.png", {{"frame", "2147483648"}})}, "frame=2147483648"},
    {"frameCountedPastTheRange",
     {image("a.png", {{"frame", "2147483647"}}), Metadata::Item{"topology", "", {}},
      image("b.png")},
     "its frame number would exceed"},
    {"timestampBeyond64Bits",
     {image("a.png", {{"timestamp", "9223372036854775808"}})},
     "timestamp=9223372036854775808"},
};

class UnpackagedRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UnpackagedRefusedTest, GivesNoSourceAndOneWarning)
{
   LogCapture log;
   EXPECT_EQ(vncr::CreateUnpackagedSource(unpackaged(GetParam().items)), nullptr);
   EXPECT_THAT(log.lines(), HasSubstr(GetParam().warning));
}

INSTANTIATE_TEST_SUITE_P(Items, UnpackagedRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(UnpackagedSourceTest, NoItemsNoSource)
{
   EXPECT_EQ(vncr::CreateUnpackagedSource(unpackaged({})), nullptr);
   EXPECT_EQ(vncr::CreateUnpackagedSource(vncr::UnpackagedItems()), nullptr);
}

TEST(UnpackagedSourceTest, EventsOutliveTheSource)
{
   auto source = vncr::CreateUnpackagedSource(unpackaged({image("a.png")}));
   auto event = source->Read();
   source.reset();
   EXPECT_STREQ(reinterpret_cast<const char *>(asFrame(event).dirtyScreens.at(0).pixels.get()),
                "a.png");
}

} // namespace
