// Topology strings: the reading grammar and the round trip with the writer.

#include "vncr/topology.h"
#include "replayTestSupport.h"

#include "logCapture.h"

#include <gmock/gmock.h>

using vncr::TopologyRect;

namespace {

// A text and the rectangles expected from it, in order. An empty list means that nothing in the
// text matches, which is not an error.
struct ParseCase {
   const char *text;
   std::vector<TopologyRect> rects;
};

TEST(TopologyStringTest, ParsesEveryMatchingStretch)
{
   const std::vector<TopologyRect> two = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
   // The separator inside a rectangle is exactly a comma and one space, a minus sign is allowed
   // and a plus sign is not. Text between rectangles is skipped, and a stray opening bracket does
   // not spoil the rectangle that starts right after it.
   const ParseCase cases[] = {
       {"(0, 0, 1920, 1080)", {{0, 0, 1920, 1080}}},
       {"(0, 0, 1920, 1080) (1920, 0, 3200, 1024)", two},
       {"(0, 0, 1920, 1080),(1920, 0, 3200, 1024)", two},
       {"screens: (0, 0, 1920, 1080); (1920, 0, 3200, 1024) end", two},
       {"(-1280, 0, 0, 1024)", {{-1280, 0, 0, 1024}}},
       {"(-2147483648, 0, 2147483647, 1)", {{INT32_MIN, 0, INT32_MAX, 1}}},
       {"((0, 0, 1, 1)", {{0, 0, 1, 1}}},
       {"(0,0,1920,1080)", {}},
       {"(0, 0, 1920 , 1080)", {}},
       {"(+5, 0, 10, 10)", {}},
       {"(0, 0, 1920, 1080", {}},
       {"(--1, 0, 1, 1)", {}},
       {"", {}},
   };
   for (const ParseCase &c : cases) {
      EXPECT_EQ(vncr::ParseTopologyString(c.text), c.rects) << c.text;
   }
}

TEST(TopologyStringTest, SkipsRectanglesBeyond32Bits)
{
   LogCapture log;
   // 4294967296 is 2^32 and would become 0 if it were cut to 32 bits; -2147483649 is one below
   // INT32_MIN. Both rectangles are dropped whole and logged, and the one between them survives.
   EXPECT_EQ(vncr::ParseTopologyString("(0, 0, 4294967296, 1) (1, 2, 3, 4) (-2147483649, 0, 1, 1)"),
             (std::vector<TopologyRect>{{1, 2, 3, 4}}));
   EXPECT_THAT(log.lines(), ::testing::HasSubstr("(0, 0, 4294967296, 1)"));
   EXPECT_THAT(log.lines(), ::testing::HasSubstr("(-2147483649, 0, 1, 1)"));
}

TEST(TopologyStringTest, ReadsATextThatIsNotTerminated)
{
   const char text[] = "(1, 2, 3, 4)(5, 6, 7, 8)";
   // The view ends after the 12 characters of the first rectangle. A parser that ran on to the
   // terminating zero would find the second one too.
   EXPECT_EQ(vncr::ParseTopologyString(std::string_view(text, 12)),
             (std::vector<TopologyRect>{{1, 2, 3, 4}}));
}

TEST(TopologyStringTest, FormatsWhatItParses)
{
   EXPECT_EQ(vncr::FormatTopologyString({}), "");
   const std::vector<TopologyRect> rects = {{0, 0, 800, 600}, {800, 0, 1600, 600}, {-5, -6, 0, 0}};
   const std::string text = vncr::FormatTopologyString(rects);
   EXPECT_EQ(text, "(0, 0, 800, 600) (800, 0, 1600, 600) (-5, -6, 0, 0)");
   EXPECT_EQ(vncr::ParseTopologyString(text), rects);
}

} // namespace
