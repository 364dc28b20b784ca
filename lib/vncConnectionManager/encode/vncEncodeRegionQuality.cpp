// Quality levels: the defaults and limits that one global level (1..5) gives the quality record.

#include "vncEncodeRegionInt.h"

#include "log.h"
#include "panic.h"

#include <algorithm>

namespace {

// Completes the quality record of a config in place, so that later readers find usable numbers
// instead of unset markers. A byte of 255 means unset and takes a default, either from the row of
// the global level or from a fixed table. Most configured values are then clamped to their range,
// while the H.264 level and switch quality bytes are taken as they are.
constexpr uint8_t kUnset = 255;

struct LevelDefaults {
   uint8_t jpegQualityMin;
   uint8_t flarnMaxQp;
   uint8_t videoQpMin;
   uint8_t videoQpMax;
};

// Rows for the levels 1 to 5.
constexpr LevelDefaults kLevels[] = {
    {25, 0, 28, 36}, {41, 6, 30, 30}, {53, 4, 25, 25}, {64, 3, 21, 21}, {76, 2, 16, 16},
};

constexpr uint8_t kH264QpLevelDefaults[4] = {28, 24, 18, 8};
constexpr uint8_t kSwitchQualityDefaults[2] = {24, 18};

uint8_t clampByte(int value, int lo, int hi)
{
   return (uint8_t)std::min(std::max(value, lo), hi);
}

uint8_t orDefault(uint8_t value, uint8_t dflt)
{
   return value == kUnset ? dflt : value;
}

} // namespace

void VNCRegionEncoderSetEncoderQualityLevels(const VNCRegionEncoder *encoder,
                                             VNCRegionEncoderConfig *config)
{
   VNCEncoderQuality &q = config->dynamicConfig.quality;
   if (q.qualityLevel < 1 || q.qualityLevel > 5) {
      Panic("%s: Invalid encoder global quality level:%d",
            "VNCRegionEncoderSetEncoderQualityLevels", q.qualityLevel);
   }
   // Levels start at 1 and rows at 0; the check above keeps the index within 0 to 4.
   const LevelDefaults &level = kLevels[q.qualityLevel - 1];
   // Saved before the level's default overwrites the field, because the configured value is judged
   // further down, once flarnMinQp is final.
   const uint8_t configuredMaxQp = q.flarnMaxQp;
   q.flarnMaxQp = level.flarnMaxQp;

   q.jpegQualityMid = q.jpegQualityMid == kUnset ? 35 : clampByte(q.jpegQualityMid, 1, 100);
   q.jpegQualityMax = q.jpegQualityMax == kUnset ? 90 : clampByte(q.jpegQualityMax, 1, 100);
   q.jpegQualityMin = clampByte(orDefault(q.jpegQualityMin, level.jpegQualityMin), 1, 100);

   // The QP bytes compare as signed bytes.
   q.flarnMinQp =
       q.flarnMinQp == 0 || q.flarnMinQp == kUnset ? 0 : clampByte((int8_t)q.flarnMinQp, 1, 8);
   if (configuredMaxQp != 0 && configuredMaxQp != kUnset) {
      const int configured = (int8_t)configuredMaxQp;
      // A configured maximum is capped at 8 but does not fall below the minimum: with a minimum of
      // 3, 5 stays 5, 12 becomes 8 and 1 becomes 3.
      q.flarnMaxQp = configured >= q.flarnMinQp ? (uint8_t)std::min(configured, 8) : q.flarnMinQp;
   }
   q.flarnVideoQpFloor = std::min<uint8_t>(q.flarnVideoQpFloor, 8);

   // As a signed byte, 200 is -56 and ends as 0, while 60 ends as 51.
   q.videoQpMax = clampByte((int8_t)orDefault(q.videoQpMax, level.videoQpMax), 0, 51);
   q.videoQpMin = clampByte((int8_t)orDefault(q.videoQpMin, level.videoQpMin), 0, 51);

   for (size_t i = 0; i < 4; i++) {
      q.h264QpLevels[i] = orDefault(q.h264QpLevels[i], kH264QpLevelDefaults[i]);
   }
   for (size_t i = 0; i < 2; i++) {
      config->dynamicConfig.switchQuality[i] =
          orDefault(config->dynamicConfig.switchQuality[i], kSwitchQualityDefaults[i]);
   }
   VNCRegionEncoderLog(VLK_LOG_INFO, encoder != nullptr ? encoder->config.id : 0,
                       "Encoder Global Quality Level=%d", q.qualityLevel);
}
