// Writes packaged replay containers for tests: "VNCR", then frame and topology records with
// little-endian words. Length words of frame, topology and rectangle headers take lengthWord.
#pragma once

#include "vncr/event.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ContainerWriter {
 public:
   explicit ContainerWriter(int32_t lengthWord = 0) : lengthWord_(lengthWord) { bytes_ = "VNCR"; }

   ContainerWriter &word(int32_t v)
   {
      const auto u = static_cast<uint32_t>(v);
      for (int shift = 0; shift < 32; shift += 8) {
         bytes_ += static_cast<char>((u >> shift) & 0xff);
      }
      return *this;
   }
   ContainerWriter &raw(const std::string &b)
   {
      bytes_ += b;
      return *this;
   }
   ContainerWriter &topology(int32_t timestamp, const std::vector<vncr::TopologyRect> &rects)
   {
      word(3).word(lengthWord_).word(timestamp).word(static_cast<int32_t>(rects.size()));
      for (const vncr::TopologyRect &r : rects) {
         word(4).word(lengthWord_).word(r.left).word(r.top).word(r.right).word(r.bottom);
      }
      return *this;
   }
   // One frame record; each screen is (screen index, PNG bytes).
   ContainerWriter &frame(int32_t timestamp,
                          const std::vector<std::pair<int32_t, std::string>> &screens)
   {
      word(1).word(lengthWord_).word(timestamp).word(static_cast<int32_t>(screens.size()));
      for (const auto &s : screens) {
         word(2).word(static_cast<int32_t>(4 + s.second.size())).word(s.first).raw(s.second);
      }
      return *this;
   }
   const std::string &bytes() const { return bytes_; }

 private:
   int32_t lengthWord_;
   std::string bytes_;
};
