// Server back-end configuration records for the replay tests, written at the replay fields'
// byte offsets the way the connection manager copies them from the host's block.
#pragma once

#include "replayConfig.h"

#include <cstring>
#include <string>
#include <vector>

class ReplayRecord {
 public:
   explicit ReplayRecord(uint32_t flags = vncr::kReplayTimestamps)
   {
      set(vncr::kReplayFlagsOffset, flags);
   }
   // A copy's path array is its own.
   ReplayRecord(const ReplayRecord &other) : record_(other.record_)
   {
      if (!other.paths_.empty()) {
         paths(other.paths_);
      }
   }
   ReplayRecord &operator=(const ReplayRecord &) = delete;

   template <typename T> ReplayRecord &set(size_t offset, T value)
   {
      memcpy(reinterpret_cast<uint8_t *>(record_.words) + offset, &value, sizeof value);
      return *this;
   }
   ReplayRecord &flags(uint32_t f) { return set(vncr::kReplayFlagsOffset, f); }
   ReplayRecord &paths(std::vector<std::string> p)
   {
      paths_ = std::move(p);
      pointers_.clear();
      for (const std::string &s : paths_) {
         pointers_.push_back(s.c_str());
      }
      set(vncr::kReplayPathCountOffset, static_cast<int32_t>(paths_.size()));
      return set(vncr::kReplayPathsOffset, pointers_.data());
   }
   ReplayRecord &rects(const std::vector<vncr::TopologyRect> &r)
   {
      for (size_t i = 0; i < r.size() && i < 16; i++) {
         set(vncr::kReplayRectsOffset + 16 * i, r[i]);
      }
      return set(vncr::kReplayRectCountOffset, static_cast<int32_t>(r.size()));
   }
   const VNCServerOSConfig &record() const { return record_; }

 private:
   VNCServerOSConfig record_{};
   std::vector<std::string> paths_;
   std::vector<const char *> pointers_;
};
