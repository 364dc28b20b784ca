// The replay library's pull-stream model. A replay is a chain of sources: producing sources
// (containers, PNG directories, generators) make events, transforming sources change the stream,
// readers carry out the events' deferred work and return only complete events. Every link is a
// Source; a chain is built by handing one source to the factory of the next, which owns it.
//
// Events travel as shared pointers; pixel, sample and texture buffers are shared by every event
// that refers to them and freed by the last holder. Read and Rewind of one source are called by
// one thread at a time; the work items of one event may run on several threads at once.
#pragma once

#include "vlkAssert.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vncr {

class HardwareContextTexture;

// Bits of Source::captureTypes.
constexpr uint32_t kCaptureHardware = 1;     // frames can carry a GL texture per screen
constexpr uint32_t kCaptureSystemMemory = 2; // frames carry their pixels in system memory

// One screen of a topology in desktop pixels; right and bottom are exclusive.
struct TopologyRect {
   int32_t left = 0;
   int32_t top = 0;
   int32_t right = 0;
   int32_t bottom = 0;
};

inline bool operator==(const TopologyRect &a, const TopologyRect &b)
{
   return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator!=(const TopologyRect &a, const TopologyRect &b)
{
   return !(a == b);
}

// A malloc'd block shared by its holders and released with free by the last of them.
using SharedBlock = std::shared_ptr<uint8_t>;
inline SharedBlock AdoptBlock(void *block)
{
   return SharedBlock(static_cast<uint8_t *>(block), free);
}

enum class EventType : int32_t { Topology = 0, Frame = 1, Audio = 2 };

// One event of a stream with its deferred work. Whoever runs the work takes item
// n = workStarted, sets workStarted to n + 1, calls DoWork(n) and then adds one to workDone;
// those counter updates are made by one thread at a time. The event is complete when
// workDone == workCount (at once for workCount 0); readers return only complete events.
class Event {
 public:
   explicit Event(EventType eventType = EventType::Frame) : type(eventType) {}
   virtual ~Event() = default;

   // Carries out work item index (0 <= index < workCount). The base event has no work.
   virtual void DoWork(int /*index*/) { NOT_REACHED(); }

   bool IsComplete() const { return workDone == workCount; }

   EventType type;
   int32_t workCount = 0;
   int32_t workStarted = 0;
   int32_t workDone = 0;
   int64_t timestamp = -1; // milliseconds from the start of the replay; -1: none
};

// The screen layout that the following frames refer to, one rectangle per screen index.
class TopologyEvent : public Event {
 public:
   TopologyEvent() : Event(EventType::Topology) {}
   std::vector<TopologyRect> rects;
};

// One screen of a frame. Before its work item, pixels holds the producer's encoded input (if
// any) and size its length; after it, 4 bytes per pixel (blue, green, red, alpha), size =
// stride x height. A work item that cannot prepare its screen logs why and sets failed.
struct FrameDirtyScreen {
   int32_t screen = 0;
   int32_t width = 0;
   int32_t height = 0;
   int32_t stride = 0;
   SharedBlock pixels;
   uint64_t size = 0;
   std::shared_ptr<HardwareContextTexture> texture;
   bool failed = false;
};

// The screens that changed in one frame; work item i prepares dirtyScreens[i] unless the event
// kind says otherwise.
class FrameEvent : public Event {
 public:
   FrameEvent() : Event(EventType::Frame) {}

   // True when a work item failed on some screen: the frame must not be shown.
   bool Failed() const
   {
      for (const FrameDirtyScreen &d : dirtyScreens) {
         if (d.failed) {
            return true;
         }
      }
      return false;
   }

   int32_t frameNumber = -1;
   std::vector<FrameDirtyScreen> dirtyScreens;
};

// A block of interleaved signed 16-bit samples (several events may share one block).
class AudioEvent : public Event {
 public:
   AudioEvent() : Event(EventType::Audio) {}
   uint64_t sampleRate = 0;
   uint64_t channels = 0;
   std::shared_ptr<int16_t> samples;
   uint64_t size = 0; // bytes of samples that belong to this event
};

// The writing side: an event whose work items write something out.
class WriteEvent : public Event {
 public:
   WriteEvent() : Event(EventType::Frame) {}
   std::vector<std::pair<std::string, std::string>> pairs;
};

// Writes the screens of a complete frame; work item i writes frame->dirtyScreens[i].
class FrameWriteEvent : public WriteEvent {
 public:
   explicit FrameWriteEvent(std::shared_ptr<FrameEvent> written) : frame(std::move(written))
   {
      workCount = static_cast<int32_t>(frame->dirtyScreens.size());
   }
   std::shared_ptr<FrameEvent> frame;
};

// A link of a replay chain.
class Source {
 public:
   virtual ~Source() = default;

   // The next event of the stream, or null at its end (and again until Rewind).
   virtual std::shared_ptr<Event> Read() = 0;
   // Back to the start of the stream; wrapping sources rewind their inner sources.
   virtual void Rewind() = 0;

   uint32_t captureTypes = 0; // kCapture* bits the source's frames can carry
};

} // namespace vncr
