// Golden streams: flarnGolden.py, a separate model of the wire format and its reconstruction,
// writes streams for every command with the framebuffer and changed blocks it expects; the
// decoder must reproduce them exactly, refuse the malformed ones, and do so with and without a
// worker pool for the slices.

#include "flarnDecode.h"

#include "peerCommand.h"
#include "vncBitmask.h"
#include "vncFlarnCacheShared.h"
#include "vncThreadPool.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Two digits make one byte, so "0aff" gives 10, 255. An odd last digit is dropped, which turns the
// one-character word "-" into an empty vector, while a pair that doesn't start with a number makes
// std::stoul throw.
std::vector<uint8_t> fromHex(const std::string &hex)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
   }
   return out;
}

// The framebuffer and changed list are read only for a frame expected to succeed; for other steps
// they may stay empty. The changed list holds row-major block numbers and must ascend, because
// runCase compares it in order.
struct Step {
   std::string kind; // frame, modify
   std::vector<uint8_t> payload;
   bool ok = false;
   std::vector<uint8_t> framebuffer;
   std::vector<uint32_t> changed;
};

struct GoldenCase {
   std::string name;
   uint32_t width = 0, height = 0;
   uint64_t advertised = 0;
   uint32_t maxVersion = 3;
   bool initOk = true;
   std::vector<uint8_t> init;
   std::vector<Step> steps;
};

// The text is read line by line, its first word choosing the field. State carries over between
// lines: a "case" line opens the case that later lines fill, and an "ok" or "error" line completes
// the latest step, so it must follow a "frame" or "modify" line. Unknown words are ignored.
std::vector<GoldenCase> loadCases()
{
   std::string text = peerOutput("/usr/bin/python3 " VLK_SOURCE_DIR
                                 "/tests/lib/flarnCodec/flarnGolden.py");
   std::istringstream in(text);
   std::vector<GoldenCase> cases;
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "case") {
         cases.emplace_back();
         words >> cases.back().name;
         continue;
      }
      if (cases.empty()) {
         continue;
      }
      GoldenCase &c = cases.back();
      std::string hex;
      if (word == "size") {
         words >> c.width >> c.height;
      } else if (word == "caps") {
         words >> c.advertised >> c.maxVersion;
      } else if (word == "init" || word == "initerror") {
         words >> hex;
         c.init = fromHex(hex);
         c.initOk = word == "init";
      } else if (word == "frame" || word == "modify") {
         c.steps.emplace_back();
         c.steps.back().kind = word;
         // Without a second word the payload stays empty, and the step is run with zero length.
         if (words >> hex) {
            c.steps.back().payload = fromHex(hex);
         }
      } else if (word == "ok" || word == "error") {
         Step &s = c.steps.back();
         s.ok = word == "ok";
         std::string changed;
         // A successful frame needs width * height * 4 bytes here, since runCase indexes them by
         // its own framebuffer's size.
         if (words >> hex >> changed) {
            s.framebuffer = fromHex(hex);
            std::istringstream list(changed);
            std::string item;
            while (std::getline(list, item, ',')) {
               // "3,7" becomes {3, 7}; a lone "-" leaves the list empty.
               if (item != "-") {
                  s.changed.push_back(static_cast<uint32_t>(std::stoul(item)));
               }
            }
         }
      }
   }
   return cases;
}

// All steps run on one region and one framebuffer, so each expected picture builds on the steps
// before it.
void runCase(const GoldenCase &c, VNCThreadPool *pool)
{
   SCOPED_TRACE(c.name + (pool ? " (pool)" : ""));
   uint64_t budget = 1ull << 30;
   VNCFlarnL2Cache *shared = nullptr;
   FlarnDecodeRegion *region = FlarnDecodeRegion_CreateContext(
      c.width, c.height, 0, c.maxVersion, 0, &budget, c.advertised, c.init.data(),
      static_cast<uint32_t>(c.init.size()), pool, &shared);
   ASSERT_EQ(region != nullptr, c.initOk);
   if (region == nullptr) {
      return;
   }
   // Every byte is compared, so where no frame has written yet the model must expect this fill as
   // well.
   std::vector<uint8_t> framebuffer(c.width * c.height * 4, 0xCD);
   VNCBitmask *changed = VNCBitmask_Create(c.width, c.height, 16);
   uint32_t cols = (c.width + 15) / 16;
   for (size_t i = 0; i < c.steps.size(); i++) {
      const Step &s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Without this, blocks marked by an earlier step would count as changed in this one.
      VNCBitmask_Clear(changed);
      VNCError status;
      if (s.kind == "frame") {
         status = FlarnDecodeRegion_Decode(region, framebuffer.data(),
                                           static_cast<int32_t>(c.width * 4), s.payload.data(),
                                           static_cast<uint32_t>(s.payload.size()), changed);
      } else {
         status = FlarnDecodeRegion_ModifySlices(region, s.payload.data(),
                                                 static_cast<uint32_t>(s.payload.size()));
      }
      // This works both ways: a malformed payload that decodes fails the case too.
      ASSERT_EQ(status == VNC_SUCCESS, s.ok) << VNCErrorToString(status);
      if (!s.ok || s.kind != "frame") {
         continue;
      }
      for (size_t p = 0; p < framebuffer.size(); p++) {
         ASSERT_EQ(framebuffer[p], s.framebuffer[p])
            << "pixel " << (p / 4) % c.width << "," << (p / 4) / c.width << " byte " << p % 4;
      }
      std::vector<uint32_t> got;
      // Row-major order gives ascending numbers: at width 40 there are 3 columns, so column 1 of
      // row 2 is block 7.
      for (uint32_t row = 0; row < (c.height + 15) / 16; row++) {
         for (uint32_t col = 0; col < cols; col++) {
            if (VNCBitmask_TestBlock(changed, col, row)) {
               got.push_back(row * cols + col);
            }
         }
      }
      EXPECT_EQ(got, s.changed);
   }
   VNCBitmask_Destroy(changed);
   FlarnDecodeRegion_DestroyContext(region, &budget);
   // Destroying the region must by itself return all that creating it charged, as the shared cache
   // still exists here.
   EXPECT_EQ(budget, 1ull << 30);
   VNCFlarnL2Cache_Destroy(shared);
}

TEST(FlarnGoldenTest, EveryCaseMatchesTheModel)
{
   std::vector<GoldenCase> cases = loadCases();
   // With no output from the script the loop below would check nothing and pass.
   ASSERT_GE(cases.size(), 30u);
   VThread_Init("flarnGolden");
   VNCThreadPoolInitParams params = {"flarnGoldenSlices", 0, 0, 0, 4};
   VNCThreadPool *pool = VNCThreadPool_Init(&params);
   for (const GoldenCase &c : cases) {
      runCase(c, nullptr);
      runCase(c, pool);
   }
   VNCThreadPool_Exit(pool);
}

} // namespace
