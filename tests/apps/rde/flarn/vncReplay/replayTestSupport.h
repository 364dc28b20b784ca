// Shared helpers of the replay library's tests: a private temporary directory, a source over a
// fixed list of events, and event builders.
#pragma once

#include "vncr/event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// A directory under /tmp removed with everything in it when the object goes.
class TempDir {
 public:
   TempDir()
   {
      char tmpl[] = "/tmp/vncrTestXXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      path_ = tmpl;
   }
   ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   const std::string &path() const { return path_; }
   std::string file(const std::string &name) const { return path_ + "/" + name; }
   // Writes name with contents and answers its path.
   std::string write(const std::string &name, const std::string &contents) const
   {
      std::ofstream out(file(name), std::ios::binary);
      out << contents;
      return file(name);
   }

 private:
   std::string path_;
};

// Hands out the same event objects on every pass, as a memory reader does.
class ListSource : public vncr::Source {
 public:
   explicit ListSource(std::vector<std::shared_ptr<vncr::Event>> events, uint32_t types = 2)
       : events_(std::move(events))
   {
      captureTypes = types;
   }
   std::shared_ptr<vncr::Event> Read() override
   {
      reads++;
      return next_ < events_.size() ? events_[next_++] : nullptr;
   }
   void Rewind() override
   {
      rewinds++;
      next_ = 0;
   }
   int reads = 0;
   int rewinds = 0;

 private:
   std::vector<std::shared_ptr<vncr::Event>> events_;
   size_t next_ = 0;
};

struct ScreenSize {
   int32_t screen;
   int32_t width;
   int32_t height;
};

// A complete frame whose screens hold pixels: byte i of screen s is (s * 31 + i) & 255.
inline std::shared_ptr<vncr::FrameEvent> makeFrame(int32_t frameNumber, int64_t timestamp,
                                                   const std::vector<ScreenSize> &screens)
{
   auto frame = std::make_shared<vncr::FrameEvent>();
   frame->frameNumber = frameNumber;
   frame->timestamp = timestamp;
   for (const ScreenSize &s : screens) {
      vncr::FrameDirtyScreen d;
      d.screen = s.screen;
      d.width = s.width;
      d.height = s.height;
      d.stride = 4 * s.width;
      d.size = uint64_t(d.stride) * uint64_t(s.height);
      d.pixels = vncr::AdoptBlock(malloc(d.size > 0 ? d.size : 1));
      for (uint64_t i = 0; i < d.size; i++) {
         d.pixels.get()[i] = static_cast<uint8_t>(s.screen * 31 + i);
      }
      frame->dirtyScreens.push_back(d);
   }
   return frame;
}

inline std::shared_ptr<vncr::TopologyEvent> makeTopology(std::vector<vncr::TopologyRect> rects,
                                                         int64_t timestamp = -1)
{
   auto t = std::make_shared<vncr::TopologyEvent>();
   t->rects = std::move(rects);
   t->timestamp = timestamp;
   return t;
}

inline std::shared_ptr<vncr::AudioEvent> makeAudio(int64_t timestamp)
{
   auto a = std::make_shared<vncr::AudioEvent>();
   a->timestamp = timestamp;
   return a;
}

// Every event of a source until its end, at most limit.
inline std::vector<std::shared_ptr<vncr::Event>> drain(vncr::Source &source, size_t limit = 10000)
{
   std::vector<std::shared_ptr<vncr::Event>> out;
   while (out.size() < limit) {
      std::shared_ptr<vncr::Event> e = source.Read();
      if (!e) {
         break;
      }
      out.push_back(std::move(e));
   }
   return out;
}

inline std::vector<int64_t> timestamps(const std::vector<std::shared_ptr<vncr::Event>> &events)
{
   std::vector<int64_t> out;
   for (const auto &e : events) {
      out.push_back(e->timestamp);
   }
   return out;
}

inline const vncr::FrameEvent &asFrame(const std::shared_ptr<vncr::Event> &e)
{
   EXPECT_EQ(e->type, vncr::EventType::Frame);
   return static_cast<const vncr::FrameEvent &>(*e);
}

inline const vncr::TopologyEvent &asTopology(const std::shared_ptr<vncr::Event> &e)
{
   EXPECT_EQ(e->type, vncr::EventType::Topology);
   return static_cast<const vncr::TopologyEvent &>(*e);
}

namespace vncr {
inline std::ostream &operator<<(std::ostream &os, const TopologyRect &r)
{
   return os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}
} // namespace vncr
