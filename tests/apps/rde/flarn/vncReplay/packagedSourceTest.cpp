// The packaged replay container: records to events, rewinding, and malformed files that end
// the stream with a warning and never give an event.

#include "vncr/packagedSource.h"
#include "containerWriter.h"
#include "replayTestSupport.h"
#include "vncr/pngFrameEvent.h"

#include "logCapture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <sstream>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// Containers are built in memory with ContainerWriter, opened through CreatePackagedSource under
// the name "mem.vncr", and read event by event. Valid streams are compared as text made by
// summary, before and after Rewind. The malformed table appends a bad tail to one valid topology
// record, so each case can show that the good event still arrives, that the stream then ends with
// a warning giving a byte offset, and that Rewind makes it readable again. A few tests use real
// files, to check opening by path and by metadata.
std::shared_ptr<vncr::Source> fromBytes(const std::string &bytes)
{
   return vncr::CreatePackagedSource(std::make_unique<std::istringstream>(bytes), "mem.vncr");
}

// What a stream says, in one line per event.
std::vector<std::string> summary(vncr::Source &source)
{
   // Reads the source to its end, so a second summary of the same source needs a Rewind first. A
   // frame with two screens reads "1 t=0 work=2 #0 s0:png-a s1:png-b".
   std::vector<std::string> out;
   for (const auto &e : drain(source)) {
      std::ostringstream line;
      line << static_cast<int>(e->type) << " t=" << e->timestamp << " work=" << e->workCount;
      if (e->type == vncr::EventType::Topology) {
         for (const auto &r : asTopology(e).rects) {
            line << " " << r;
         }
      } else {
         const auto &f = asFrame(e);
         line << " #" << f.frameNumber;
         // No work has run on these events, so pixels still holds the encoded bytes from the
         // container. They have no terminator; the length comes from size.
         for (const auto &d : f.dirtyScreens) {
            line << " s" << d.screen << ":"
                 << std::string(reinterpret_cast<const char *>(d.pixels.get()), d.size);
         }
      }
      out.push_back(line.str());
   }
   return out;
}

// Four records that cover the edges: a negative timestamp, a frame with two screens, a frame that
// updates screen 1 only, and a frame with no screens at the largest 32-bit timestamp.
ContainerWriter sampleReplay(int32_t lengthWord)
{
   ContainerWriter w(lengthWord);
   w.topology(-1, {{0, 0, 640, 480}, {640, 0, 1280, 480}})
       .frame(0, {{0, "png-a"}, {1, "png-b"}})
       .frame(40, {{1, "png-c"}})
       .frame(2147483647, {});
   return w;
}

// Frame numbers count frames only, from 0, so the topology takes none, and they start again at 0
// after Rewind. The work count is the number of screens in the frame.
TEST(PackagedSourceTest, RecordsBecomeEventsAndRewindRepeatsThem)
{
   auto source = fromBytes(sampleReplay(0).bytes());
   ASSERT_NE(source, nullptr);
   EXPECT_EQ(source->captureTypes, vncr::kCaptureSystemMemory);
   const std::vector<std::string> expected = {
       "0 t=-1 work=0 (0, 0, 640, 480) (640, 0, 1280, 480)",
       "1 t=0 work=2 #0 s0:png-a s1:png-b",
       "1 t=40 work=1 #1 s1:png-c",
       "1 t=2147483647 work=0 #2",
   };
   EXPECT_EQ(summary(*source), expected);
   EXPECT_EQ(source->Read(), nullptr);
   source->Rewind();
   EXPECT_EQ(summary(*source), expected);
}

// The word is varied in frame, topology and rectangle headers only. A screen header keeps its true
// length, 4 plus the PNG size, because the reader needs it to find the end of the image.
TEST(PackagedSourceTest, LengthWordsOfHeadersAreIgnored)
{
   auto plain = fromBytes(sampleReplay(0).bytes());
   for (int32_t lengthWord : {12345, -1, 1}) {
      auto other = fromBytes(sampleReplay(lengthWord).bytes());
      // The previous round read plain to its end.
      plain->Rewind();
      EXPECT_EQ(summary(*other), summary(*plain)) << lengthWord;
   }
}

// The four magic bytes alone are a valid container with no events, not a failure to open.
TEST(PackagedSourceTest, EmptyRecordsAndContainers)
{
   auto empty = fromBytes("VNCR");
   ASSERT_NE(empty, nullptr);
   EXPECT_EQ(empty->Read(), nullptr);

   ContainerWriter w;
   w.frame(-1, {}).topology(7, {});
   auto source = fromBytes(w.bytes());
   auto frame = source->Read();
   ASSERT_NE(frame, nullptr);
   // A frame without screens has no work to wait for, so it is complete as soon as it is read.
   EXPECT_TRUE(frame->IsComplete());
   EXPECT_EQ(frame->timestamp, -1);
   EXPECT_TRUE(asFrame(frame).dirtyScreens.empty());
   auto topology = source->Read();
   ASSERT_NE(topology, nullptr);
   EXPECT_TRUE(asTopology(topology).rects.empty());
   EXPECT_EQ(topology->timestamp, 7);
}

TEST(PackagedSourceTest, ScreenImageHoldsExactlyItsBytes)
{
   std::string png(1000, '\0');
   for (size_t i = 0; i < png.size(); i++) {
      // The low byte of i * 7 runs through zeros and values above 127 (i = 37 gives 259, stored as
      // 3), so cutting at a zero byte would show.
      png[i] = static_cast<char>(i * 7);
   }
   ContainerWriter w;
   w.frame(5, {{3, png}});
   // The temporary source is gone at the end of this statement, so the event must keep its image
   // bytes alive without it.
   auto e = fromBytes(w.bytes())->Read();
   ASSERT_NE(e, nullptr);
   const auto &d = asFrame(e).dirtyScreens.at(0);
   EXPECT_EQ(d.screen, 3);
   EXPECT_EQ(d.size, 1000u);
   EXPECT_EQ(memcmp(d.pixels.get(), png.data(), 1000), 0);
   // Width and stride stay 0 until the image is decoded.
   EXPECT_EQ(d.width, 0);
   EXPECT_EQ(d.stride, 0);
}

// Wrong magic, a file shorter than the magic, a missing file and a directory all give null; the
// bare magic is enough for a source.
TEST(PackagedSourceTest, FilesWithoutTheMagicGiveNoSource)
{
   TempDir dir;
   EXPECT_EQ(vncr::CreatePackagedSource(dir.write("x.vncr", "VNCX")), nullptr);
   EXPECT_EQ(vncr::CreatePackagedSource(dir.write("short.vncr", "VNC")), nullptr);
   EXPECT_EQ(vncr::CreatePackagedSource(dir.file("missing.vncr")), nullptr);
   EXPECT_EQ(vncr::CreatePackagedSource(dir.path()), nullptr);
   EXPECT_NE(vncr::CreatePackagedSource(dir.write("ok.vncr", "VNCR")), nullptr);
}

// The path item is opened as given, relative to the working directory: md.directory names a place
// that does not exist and must not be used. Items of other types are skipped and the first path
// wins, since other.vncr does not exist.
TEST(PackagedSourceTest, MetadataPathOpensFromTheWorkingDirectory)
{
   TempDir dir;
   dir.write("rec.vncr", sampleReplay(0).bytes());
   ASSERT_EQ(chdir(dir.path().c_str()), 0);
   vncr::Metadata md;
   md.sourceType = "packaged";
   md.directory = "/nonexistent";
   md.items.push_back({"seed", "1", {}});
   md.items.push_back({"path", "rec.vncr", {}});
   md.items.push_back({"path", "other.vncr", {}});
   auto source = vncr::CreatePackagedSource(md);
   ASSERT_NE(source, nullptr);
   EXPECT_EQ(summary(*source).size(), 4u);
   // Only the seed item is left, and without a path there is no source.
   md.items.erase(md.items.begin() + 1, md.items.end());
   EXPECT_EQ(vncr::CreatePackagedSource(md), nullptr);
}

struct MalformedCase {
   const char *name;
   std::string tail; // bytes after a valid topology record of 4 + 16 + 24 bytes
   uint64_t offset;  // what the warning names
};

void PrintTo(const MalformedCase &c, std::ostream *os)
{
   *os << c.name;
}

// Packs the values as little-endian words; substr(4) drops the "VNCR" every ContainerWriter starts
// with.
std::string words(std::initializer_list<int32_t> values)
{
   ContainerWriter w;
   for (int32_t v : values) {
      w.word(v);
   }
   return w.bytes().substr(4);
}

// Where the tail starts: 4 bytes of magic, a topology header of four words (16) and one rectangle
// of six words (24), 44 in all. It must match the record written in the test below.
constexpr uint64_t kTail = 4 + 16 + 24;

// A fault in a frame or topology header, its count included, is reported at the start of that
// record, 44. A fault in a screen or rectangle is reported after the 16-byte header, at 60. Counts
// are checked against the bytes left: two rectangles need 48 bytes where 24 follow. A screen
// length includes the 4-byte index, so 3 is too small, and 104 promises 100 PNG bytes where 50
// follow.
const MalformedCase kMalformed[] = {
    {"unknownKind", words({7, 0, 0, 0}), kTail},
    {"truncatedFrame", words({1, 0, 5}), kTail},
    {"negativeScreenCount", words({1, 0, 0, -1}), kTail},
    {"screenCountBeyondFile", words({1, 0, 0, 1000000}) + std::string(100, 'x'), kTail},
    {"screenOfWrongKind", words({1, 0, 0, 1, 4, 8, 0, 0}), kTail + 16},
    {"screenLengthBelowFour", words({1, 0, 0, 1, 2, 3, 0}) + "abc", kTail + 16},
    {"screenLengthBeyondFile", words({1, 0, 0, 1, 2, -2, 0}) + "abc", kTail + 16},
    {"negativeScreenIndex", words({1, 0, 0, 1, 2, 7, -1}) + "abc", kTail + 16},
    {"truncatedPngBytes", words({1, 0, 0, 1, 2, 104, 0}) + std::string(50, 'p'), kTail + 16},
    {"negativeRectangleCount", words({3, 0, 0, -5}), kTail},
    {"rectangleCountBeyondFile", words({3, 0, 0, 2, 4, 0, 1, 2, 3, 4}), kTail},
    {"rectangleOfWrongKind", words({3, 0, 0, 1, 2, 0, 1, 2, 3, 4}), kTail + 16},
};

class PackagedMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PackagedMalformedTest, EndsTheStreamWithAWarning)
{
   const MalformedCase &c = GetParam();
   ContainerWriter w;
   w.topology(0, {{0, 0, 8, 8}}).raw(c.tail);
   auto source = fromBytes(w.bytes());
   ASSERT_NE(source, nullptr);
   LogCapture log;
   auto first = source->Read();
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->type, vncr::EventType::Topology);
   EXPECT_EQ(source->Read(), nullptr);
   EXPECT_THAT(log.lines(), HasSubstr("Malformed replay container mem.vncr at offset " +
                                      std::to_string(c.offset) + ":"));
   // The end is lasting: reading again does not resume somewhere inside the bad record.
   EXPECT_EQ(source->Read(), nullptr);
   // Rewind clears the ended state, and the valid record before the fault is given again.
   source->Rewind();
   auto again = source->Read();
   ASSERT_NE(again, nullptr);
   EXPECT_EQ(again->type, vncr::EventType::Topology);
}

INSTANTIATE_TEST_SUITE_P(Records, PackagedMalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto &p) { return std::string(p.param.name); });

// Leftover bytes shorter than one word end the stream silently, unlike the 12-byte truncatedFrame
// case above, which warns.
TEST(PackagedSourceTest, PartialHeaderAtTheEndIsTheEnd)
{
   ContainerWriter w;
   w.topology(0, {}).raw("\x01\x00\x00");
   auto source = fromBytes(w.bytes());
   LogCapture log;
   ASSERT_NE(source->Read(), nullptr);
   EXPECT_EQ(source->Read(), nullptr);
   EXPECT_EQ(log.lines(), "");
}

} // namespace
