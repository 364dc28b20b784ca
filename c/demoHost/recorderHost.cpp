#include "recorderHost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace demo {

namespace {

bool writeWhole(const std::string &path, const std::string &data)
{
   const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      return false;
   }
   size_t done = 0;
   while (done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) {
         close(fd);
         return false;
      }
      done += static_cast<size_t>(n);
   }
   return close(fd) == 0;
}

} // namespace

bool RecorderHost::Start(const std::string &library, const std::string &dir, std::string *error)
{
   library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
   if (library_ == nullptr) {
      *error = std::string("cannot load the recorder: ") + dlerror();
      return false;
   }
   using QueryVersion = SessionRecorderResult (*)(uint32_t *, uint32_t *);
   using QueryInterface = SessionRecorderResult (*)(uint32_t, void *, uint64_t);
   auto queryVersion =
       reinterpret_cast<QueryVersion>(dlsym(library_, "SessionRecorder_QueryVersion"));
   auto queryInterface =
       reinterpret_cast<QueryInterface>(dlsym(library_, "SessionRecorder_QueryInterface"));
   uint32_t low = 0;
   uint32_t high = 0;
   if (queryVersion == nullptr || queryInterface == nullptr || queryVersion(&low, &high) != 0 ||
       low > 2 || high < 2 ||
       queryInterface(2, &table_, SESSION_RECORDER_TABLE_SIZE_V2) != SR_RESULT_SUCCESS ||
       table_.Initialize == nullptr || table_.StartV2 == nullptr) {
      *error = "the recorder offers no version-2 table";
      Stop();
      return false;
   }
   if (table_.Initialize(nullptr, nullptr, nullptr, nullptr) != SR_RESULT_SUCCESS) {
      *error = "the recorder could not link to the agent";
      table_ = {};
      Stop();
      return false;
   }
   std::vector<uint64_t> pending;
   {
      std::lock_guard<std::mutex> hold(lock_);
      dir_ = dir;
      started_ = true;
      pending.swap(pending_);
   }
   for (uint64_t id : pending) {
      Record(id);
   }
   return true;
}

void RecorderHost::Record(uint64_t desktopId)
{
   std::lock_guard<std::mutex> hold(lock_);
   if (!started_) {
      pending_.push_back(desktopId);
      return;
   }
   starts_.emplace_back([this, desktopId] {
      const SessionRecorderResult result = table_.StartV2(desktopId, this, OnData, OnError);
      if (result == SR_RESULT_SUCCESS) {
         std::lock_guard<std::mutex> done(lock_);
         recording_.push_back(desktopId);
      }
      say("recording of desktop " + std::to_string(desktopId) +
          (result == SR_RESULT_SUCCESS ? ": started"
                                       : ": failed (" + std::to_string(result) + ")"));
   });
}

void RecorderHost::Stop()
{
   std::vector<std::thread> starts;
   {
      std::lock_guard<std::mutex> hold(lock_);
      starts.swap(starts_);
   }
   for (std::thread &t : starts) {
      t.join();
   }
   std::vector<uint64_t> recording;
   {
      std::lock_guard<std::mutex> hold(lock_);
      recording.swap(recording_);
   }
   for (uint64_t id : recording) {
      table_.Stop(id);
   }
   if (table_.Cleanup != nullptr) {
      table_.Cleanup();
   }
   table_ = {};
   started_ = false;
   if (library_ != nullptr) {
      dlclose(library_);
      library_ = nullptr;
   }
}

void RecorderHost::OnData(const SessionRecorderData *d, void *self)
{
   auto *host = static_cast<RecorderHost *>(self);
   const auto key = std::make_tuple(d->sessionId, d->streamId, d->streamCount);
   std::string path;
   std::string file;
   {
      std::lock_guard<std::mutex> hold(host->lock_);
      auto &stream = host->streams_[key];
      const std::string bytes =
          d->data != nullptr ? std::string(reinterpret_cast<const char *>(d->data), d->size) : "";
      if (d->opCode == SR_STREAM_DATA && d->dataType == SR_MP4_HEADER) {
         stream.first = bytes;
      } else if (d->opCode == SR_STREAM_DATA && d->dataType == SR_MP4_DATA) {
         stream.second += bytes;
         if (!bytes.empty()) {
            MediaCount &count = host->counts_[d->sessionId];
            count.records++;
            count.bytes += bytes.size();
         }
      } else if (d->opCode == SR_STREAM_END) {
         path = host->dir_ + "/desktop" + std::to_string(d->sessionId) + "-screen" +
                std::to_string(d->streamId) + "-" + std::to_string(d->streamCount) + ".mp4";
         file = stream.first + stream.second;
         host->streams_.erase(key);
      }
   }
   if (!path.empty()) {
      host->say(writeWhole(path, file)
                    ? "recorded " + path + " (" + std::to_string(file.size()) + " bytes)"
                    : "cannot write " + path + ": " + strerror(errno));
   }
}

std::map<int64_t, RecorderHost::MediaCount> RecorderHost::Counts()
{
   std::lock_guard<std::mutex> hold(lock_);
   return counts_;
}

void RecorderHost::OnError(SessionRecorderErrorType type, void *self)
{
   static const char *const kNames[] = {"the connection to the display server failed",
                                        "the screen is not sent as H.264 video",
                                        "the recorded stream could not be decoded"};
   const unsigned i = static_cast<unsigned>(type);
   static_cast<RecorderHost *>(self)->say(std::string("recording error: ") +
                                          (i < 3 ? kNames[i] : "unknown"));
}

void RecorderHost::say(const std::string &line)
{
   if (notice) {
      notice(line);
   }
}

} // namespace demo
