// H.264 clips for the recorder's tests, made by real encoders (x264 and ffmpeg's libx264) from
// ffmpeg's testsrc2 pattern, split into access units as a display server sends them (one packet
// per picture), and a reader of the MP4 files the recorder's records make.
#pragma once

#include "peerCommand.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

inline std::string ReadFileBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string &path, const std::string &bytes)
{
   std::ofstream(path, std::ios::binary) << bytes;
}

// One NAL unit of an Annex B stream.
struct AnnexBUnit {
   size_t startCode; // where its start code's zeros begin
   size_t offset;    // its header byte
   size_t size;
};

inline std::vector<AnnexBUnit> NalUnits(const std::string &s)
{
   std::vector<AnnexBUnit> units;
   size_t zeros = 0;
   for (size_t i = 0; i < s.size(); i++) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b == 1 && zeros >= 2) {
         if (!units.empty()) {
            units.back().size = i - zeros - units.back().offset;
         }
         units.push_back({i - zeros, i + 1, 0});
      }
      zeros = b == 0 ? zeros + 1 : 0;
   }
   if (!units.empty()) {
      units.back().size = s.size() - units.back().offset;
   }
   return units;
}

// Access units of an Annex B stream, each with its start codes: a new one begins at a delimiter,
// at a parameter set or SEI after a picture's slices, or at a slice whose first_mb_in_slice is 0
// (its first bit set) after slices.
inline std::vector<std::string> SplitAccessUnits(const std::string &stream)
{
   std::vector<std::string> packets;
   size_t begin = 0;
   bool haveSlice = false;
   for (const AnnexBUnit &u : NalUnits(stream)) {
      const int type = static_cast<unsigned char>(stream[u.offset]) & 0x1F;
      const bool slice = type == 1 || type == 5;
      const bool firstSlice =
          slice && u.size > 1 && (static_cast<unsigned char>(stream[u.offset + 1]) & 0x80) != 0;
      if (haveSlice && (type == 9 || type == 7 || type == 8 || type == 6 || firstSlice)) {
         packets.push_back(stream.substr(begin, u.startCode - begin));
         begin = u.startCode;
         haveSlice = false;
      }
      haveSlice = haveSlice || slice;
   }
   if (begin < stream.size()) {
      packets.push_back(stream.substr(begin));
   }
   return packets;
}

struct H264Clip {
   std::string path; // the Annex B file
   std::vector<std::string> packets;
};

// frames of testsrc2 at width x height, 30 per second, encoded by x264 with its options (B
// frames off, a key frame every 30 pictures).
inline bool MakeX264Clip(const std::string &path, const std::string &options, int width, int height,
                         int frames, H264Clip &clip)
{
   const std::string command =
       "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
       std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
       " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --bframes 0 --keyint 30 " + options +
       " --demuxer y4m -o " + shellQuote(path) + " - 2>&1";
   peerOutput(command);
   clip.path = path;
   clip.packets = SplitAccessUnits(ReadFileBytes(path));
   return !clip.packets.empty();
}

// The same pattern through ffmpeg's own libx264 (B frames off).
inline bool MakeFfmpegClip(const std::string &path, int width, int height, int frames,
                           H264Clip &clip)
{
   const std::string command =
       "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
       std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
       " -c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p -f h264 " + shellQuote(path) + " 2>&1";
   peerOutput(command);
   clip.path = path;
   clip.packets = SplitAccessUnits(ReadFileBytes(path));
   return !clip.packets.empty();
}

// The boxes of an MP4 file as a walk finds them: type path ("moov/trak/...") to the offset and
// size of the first box of that path, and the sample tables read out.
struct Mp4Walk {
   bool ok = true;
   std::string error;
   std::map<std::string, std::pair<size_t, uint64_t>> boxes;
   std::vector<uint32_t> sampleSizes;
   std::vector<uint32_t> sampleDeltas;
   uint32_t chunkOffset = 0;
   uint32_t stssCount = 0;
   uint64_t mdatSize = 0;
   size_t mdatOffset = 0;
   std::string sps;
   std::string pps;
};

inline uint32_t Be32(const std::string &s, size_t at)
{
   return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
          uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

inline void WalkBoxes(const std::string &f, size_t begin, size_t end, const std::string &prefix,
                      Mp4Walk &w)
{
   static const std::map<std::string, size_t> kContainers = {
       {"moov", 0}, {"trak", 0},  {"mdia", 0}, {"minf", 0}, {"stbl", 0}, {"dinf", 0},
       {"stsd", 8}, {"avc1", 78}, {"mvex", 0}, {"moof", 0}, {"traf", 0}};
   size_t at = begin;
   while (at + 8 <= end) {
      const uint64_t size = Be32(f, at);
      const std::string type = f.substr(at + 4, 4);
      const std::string path = prefix.empty() ? type : prefix + "/" + type;
      if (size < 8 || at + size > end) {
         // A trailing mdat may be cut (a file of the header and some records).
         if (type == "mdat" && prefix.empty()) {
            w.boxes.emplace(path, std::make_pair(at, size));
            w.mdatSize = size;
            w.mdatOffset = at;
            return;
         }
         w.ok = false;
         w.error = "box " + path + " of size " + std::to_string(size) + " at " +
                   std::to_string(at) + " leaves its parent";
         return;
      }
      w.boxes.emplace(path, std::make_pair(at, size));
      const size_t body = at + 8;
      if (type == "stsz") {
         const uint32_t n = Be32(f, body + 8);
         for (uint32_t i = 0; i < n; i++) {
            w.sampleSizes.push_back(Be32(f, body + 12 + 4 * i));
         }
      } else if (type == "stts") {
         const uint32_t n = Be32(f, body + 4);
         for (uint32_t i = 0; i < n; i++) {
            for (uint32_t k = 0; k < Be32(f, body + 8 + 8 * i); k++) {
               w.sampleDeltas.push_back(Be32(f, body + 12 + 8 * i));
            }
         }
      } else if (type == "stco") {
         w.chunkOffset = Be32(f, body + 8);
      } else if (type == "stss") {
         w.stssCount = Be32(f, body + 4);
      } else if (type == "mdat" && prefix.empty()) {
         w.mdatSize = size;
         w.mdatOffset = at;
      } else if (type == "avcC") {
         const size_t spsLength = size_t(uint8_t(f[body + 6])) << 8 | uint8_t(f[body + 7]);
         w.sps = f.substr(body + 8, spsLength);
         const size_t ppsAt = body + 8 + spsLength + 1;
         const size_t ppsLength = size_t(uint8_t(f[ppsAt])) << 8 | uint8_t(f[ppsAt + 1]);
         w.pps = f.substr(ppsAt + 2, ppsLength);
      }
      const auto container = kContainers.find(type);
      if (container != kContainers.end()) {
         WalkBoxes(f, body + container->second, at + size_t(size), path, w);
      }
      at += size_t(size);
   }
}

inline Mp4Walk WalkMp4(const std::string &file)
{
   Mp4Walk w;
   WalkBoxes(file, 0, file.size(), "", w);
   return w;
}
