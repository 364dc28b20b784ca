// Replay source selection from metadata, end to end from paths.

#include "vncr/createSource.h"
#include "containerWriter.h"
#include "replayTestSupport.h"
#include "vncr/noiseSource.h"
#include "vncr/packagedSource.h"
#include "vncr/unpackagedSource.h"

namespace {

// Each kind of replay input is written to a temporary directory and loaded through
// Metadata::FromPath, and the class CreateSource builds from it is checked by dynamic_cast. The
// inputs that must give no source come last.
TEST(CreateSourceTest, SourceTypeChoosesTheSource)
{
   TempDir dir;
   dir.write("rec.vncr", ContainerWriter().topology(0, {{0, 0, 4, 4}}).bytes());
   dir.write("frame1.png", "not decoded here");
   dir.write("noise.txt", "source noise\ntopology (0, 0, 8, 8)\nseed 4\nnumframes 1\n");
   dir.write("empty.txt", "# nothing\n");
   dir.write("odd.txt", "source unpackaged fps=30\nimage a.png\n");
   dir.write("upper.txt", "source Packaged\npath rec.vncr\n");
   dir.write("bad.vncr", "VNCX");

   auto packaged = vncr::CreateSource(*vncr::Metadata::FromPath(dir.file("rec.vncr")));
   EXPECT_NE(dynamic_cast<vncr::PackagedSource *>(packaged.get()), nullptr);
   auto unpackaged = vncr::CreateSource(*vncr::Metadata::FromPath(dir.path()));
   EXPECT_NE(dynamic_cast<vncr::UnpackagedSource *>(unpackaged.get()), nullptr);
   auto noise = vncr::CreateSource(*vncr::Metadata::FromPath(dir.file("noise.txt")));
   ASSERT_NE(dynamic_cast<vncr::NoiseSource *>(noise.get()), nullptr);
   EXPECT_EQ(static_cast<vncr::NoiseSource &>(*noise).Seed(), 4u);

   // All four load as metadata, so the null comes from CreateSource: no source type, "unpackaged
   // fps=30" taken whole as the type, "Packaged" with a capital, and a container with the wrong
   // first four bytes.
   for (const char *name : {"empty.txt", "odd.txt", "upper.txt", "bad.vncr"}) {
      std::optional<vncr::Metadata> md = vncr::Metadata::FromPath(dir.file(name));
      ASSERT_TRUE(md.has_value()) << name;
      EXPECT_EQ(vncr::CreateSource(*md), nullptr) << name;
   }
}

} // namespace
