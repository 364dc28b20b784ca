// The replay's sound back end driven through the sound library by a program of the input: new
// records, streams opened (a second one replacing the first), started, paused, stopped, aborted
// and closed, and audio blocks of any size submitted in between. A model of the back end's
// contract predicts every block a stream's callback must get: without an open stream only the
// two newest blocks wait; a running stream gets all queued blocks in order, unchanged (the very
// samples submitted), each once; a paused one keeps them; a stopped or closed one gets nothing
// more and cannot start again; a new record drops them. While a stream runs, each step waits
// (bounded) until the deliveries the model expects have arrived, so that the check is exact.

#include "fuzzInput.h"
#include "replayNotes.h"
#include "vncServerReplayAudio.h"

#include "soundLib.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// What one stream's callback received.
struct Received {
   std::mutex lock;
   std::condition_variable changed;
   std::vector<std::pair<const uint8_t *, size_t>> blocks;

   size_t Count()
   {
      std::lock_guard<std::mutex> hold(lock);
      return blocks.size();
   }
   // Waits up to ten seconds for n blocks.
   bool WaitFor(size_t n)
   {
      std::unique_lock<std::mutex> hold(lock);
      return changed.wait_for(hold, std::chrono::seconds(10), [&] { return blocks.size() >= n; });
   }
};

void OnEvent(SoundLibEventKind kind, void *payload, size_t size, void *userData)
{
   FUZZ_CHECK(kind == SOUNDLIB_EVENT_DATA && size == sizeof(SoundLibData));
   auto *r = static_cast<Received *>(userData);
   const auto *data = static_cast<const SoundLibData *>(payload);
   std::lock_guard<std::mutex> hold(r->lock);
   r->blocks.emplace_back(data->data, data->length);
   r->changed.notify_all();
}

using Block = std::shared_ptr<vncr::AudioEvent>;

enum class State { kCreated, kRunning, kPaused, kStopped };

struct Stream {
   SoundLibStream *handle = nullptr;
   std::unique_ptr<Received> received = std::make_unique<Received>();
   std::vector<Block> expected; // what the callback must have got, in order
   State state = State::kCreated;
   bool threadEnded = false;
};

struct Model {
   std::deque<Block> queue;
   std::vector<std::unique_ptr<Stream>> streams; // open ones
   Stream *current = nullptr;

   // A running current stream takes the whole queue.
   void Deliver()
   {
      if (current != nullptr && current->state == State::kRunning && !current->threadEnded) {
         current->expected.insert(current->expected.end(), queue.begin(), queue.end());
         queue.clear();
      }
   }
};

Block MakeBlock(size_t size, uint8_t fill)
{
   auto block = std::make_shared<vncr::AudioEvent>();
   auto *samples = static_cast<int16_t *>(malloc(size + 1));
   memset(samples, fill, size + 1);
   block->samples = std::shared_ptr<int16_t>(samples, free);
   block->size = size;
   return block;
}

// The stream's callback got exactly what the model says, each block the very one submitted.
void CheckStream(Stream &s)
{
   FUZZ_CHECK(s.received->WaitFor(s.expected.size()));
   std::lock_guard<std::mutex> hold(s.received->lock);
   FUZZ_CHECK(s.received->blocks.size() == s.expected.size());
   for (size_t i = 0; i < s.expected.size(); i++) {
      const Block &b = s.expected[i];
      FUZZ_CHECK(s.received->blocks[i].first ==
                     reinterpret_cast<const uint8_t *>(b->samples.get()) &&
                 s.received->blocks[i].second == b->size);
   }
}

void Close(Model &m, size_t index)
{
   Stream *s = m.streams[index].get();
   SoundLib_CloseStream(s->handle);
   CheckStream(*s); // its thread has ended: nothing more can come
   if (m.current == s) {
      m.current = nullptr;
   }
   m.streams.erase(m.streams.begin() + long(index));
}

// A new record or none: streams that are not the current one are closed first, as their
// owner must; the current one goes with the record.
void Reset(Model &m, bool again)
{
   for (size_t i = m.streams.size(); i-- > 0;) {
      if (m.streams[i].get() != m.current) {
         Close(m, i);
      }
   }
   if (m.current != nullptr) {
      CheckStream(*m.current);
   }
   again ? VNCServerReplayAudio_Init() : VNCServerReplayAudio_Exit();
   m.streams.clear();
   m.current = nullptr;
   m.queue.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   replayNotes::MainThreadReady();
   VNCServerReplayAudio_Init();
   Model m;
   bool live = true;
   const SoundStreamParams params = {48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR, 3, 0};
   for (size_t at = 0; at < size && at < 512;) {
      const uint8_t op = data[at++];
      const uint8_t arg = at < size ? data[at++] : 0;
      Stream *pick = m.streams.empty() ? nullptr : m.streams[arg % m.streams.size()].get();
      switch (op % 10) {
      case 0:
      case 1:
      case 2: {
         const Block b = MakeBlock(size_t(arg) * 7 + op % 3, op);
         VNCServerReplayAudio_SubmitAudio(b);
         if (live) {
            if (m.current == nullptr) {
               while (m.queue.size() > 1) {
                  m.queue.pop_front();
               }
            }
            m.queue.push_back(b);
         }
         break;
      }
      case 3:
         if (live && m.streams.size() < 4) {
            auto s = std::make_unique<Stream>();
            FUZZ_CHECK(SoundLib_CreateSoundStream(VNCServerReplayAudio_GetSoundlibBackend(),
                                                  &params, 9600, 1, OnEvent, s->received.get(),
                                                  &s->handle));
            if (m.current != nullptr) {
               m.current->threadEnded = true; // replaced: its thread ends, its owner still has it
            }
            m.current = s.get();
            m.streams.push_back(std::move(s));
         }
         break;
      case 4:
         if (pick != nullptr) {
            // A started stream starts at once; one whose thread ended (stopped while it ran, or
            // replaced) cannot start again.
            const bool wasStarted = pick->state == State::kRunning;
            const bool started = SoundLib_StartStream(pick->handle);
            FUZZ_CHECK(started == (wasStarted || !pick->threadEnded));
            pick->state = started ? State::kRunning : State::kStopped;
         }
         break;
      case 5:
         if (pick != nullptr) {
            SoundLib_PauseStream(pick->handle);
            if (pick->state == State::kRunning) {
               pick->state = State::kPaused;
            }
         }
         break;
      case 6:
      case 7:
         if (pick != nullptr) {
            op % 10 == 6 ? SoundLib_StopStream(pick->handle) : SoundLib_AbortStream(pick->handle);
            if (pick->state == State::kRunning) {
               pick->threadEnded = true;
            }
            pick->state = State::kStopped;
         }
         break;
      case 8:
         if (pick != nullptr) {
            m.Deliver();
            Close(m, arg % m.streams.size());
         }
         break;
      default:
         if (live || arg % 2 == 0) {
            Reset(m, arg % 2 == 0);
            live = arg % 2 == 0;
         }
         break;
      }
      m.Deliver();
      if (m.current != nullptr) {
         CheckStream(*m.current);
      }
   }
   while (!m.streams.empty()) {
      m.Deliver();
      Close(m, m.streams.size() - 1);
   }
   VNCServerReplayAudio_Exit();
   return 0;
}
