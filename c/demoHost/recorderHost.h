// The recording host: loads the session recorder (libvlkFlarnRec) by its path, takes its
// version-2 function table, links it to the agent's local IPC server (Initialize) and records
// desktops by their ids. Each finished stream (one per screen, a new one after a restart of the
// screen's video) is written as DIR/desktop<ID>-screen<S>-<N>.mp4: the stream's last MP4 header,
// then its media data, readable by its owner alone (a recording shows a user's screen). Lines for
// the log go to notice ("recorded PATH (B bytes)", "recording of desktop ID: ..."). Media counts
// per desktop (the non-empty media data records, one per recorded codec frame, and their bytes)
// are kept for the benchmarks.
#pragma once

#include "sessionRecorder.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace demo {

class RecorderHost {
 public:
   RecorderHost() = default;
   ~RecorderHost() { Stop(); }
   RecorderHost(const RecorderHost &) = delete;
   RecorderHost &operator=(const RecorderHost &) = delete;

   std::function<void(const std::string &line)> notice;

   // Loads library, initializes the recorder (which waits for the desktop manager's magic file
   // and the agent's IPC server) and keeps dir for the files; false with *error set when the
   // library, its table or the link to the agent fails. The desktops asked for before are
   // recorded then.
   bool Start(const std::string &library, const std::string &dir, std::string *error);
   // Starts recording the desktop on a thread of its own (the recorder waits for the agent's
   // answers meanwhile), once started; the result comes as a notice.
   void Record(uint64_t desktopId);
   // Stops every recording (their last streams are written) and the recorder.
   void Stop();

   struct MediaCount {
      uint64_t records = 0;
      uint64_t bytes = 0;
   };
   // The media counts so far of every desktop that sent media.
   std::map<int64_t, MediaCount> Counts();

 private:
   static void OnData(const SessionRecorderData *data, void *self);
   static void OnError(SessionRecorderErrorType type, void *self);
   void say(const std::string &line);

   void *library_ = nullptr;
   SessionRecorderFunctionTable table_{};
   std::string dir_;
   std::mutex lock_;
   bool started_ = false;
   std::vector<uint64_t> pending_;
   std::vector<uint64_t> recording_;
   std::vector<std::thread> starts_;
   // Per (desktop, screen, stream count): the last header and the media data so far.
   std::map<std::tuple<int64_t, uint16_t, int64_t>, std::pair<std::string, std::string>> streams_;
   std::map<int64_t, MediaCount> counts_;
};

} // namespace demo
