// A recording host stand-in for the recording client's tests: it keeps every record its data
// callback receives (the data copied) and every error, and writes each finished stream as the
// host does: the stream's final MP4 header, then its media records in order.
#pragma once

#include "sessionRecorder.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HostRecord {
   uint32_t version;
   int64_t sessionId;
   uint16_t streamId;
   int64_t streamCount;
   int dataType;
   int opCode;
   std::string data;
   bool hadData;
   int endCode;
   std::thread::id thread;
   bool paddingZero;
};

class RecordingHost {
 public:
   static void OnData(const SessionRecorderData *d, void *userData)
   {
      auto *self = static_cast<RecordingHost *>(userData);
      const bool zero =
          d->reserved0 == 0 && d->reserved2 == 0 &&
          std::string(reinterpret_cast<const char *>(d->reserved1), 6) == std::string(6, '\0');
      HostRecord r{d->version,
                   d->sessionId,
                   d->streamId,
                   d->streamCount,
                   int(d->dataType),
                   int(d->opCode),
                   d->data != nullptr
                       ? std::string(reinterpret_cast<const char *>(d->data), size_t(d->size))
                       : std::string(),
                   d->data != nullptr,
                   int(d->endCode),
                   std::this_thread::get_id(),
                   zero};
      std::unique_lock<std::mutex> hold(self->lock_);
      self->records_.push_back(r);
      self->changed_.notify_all();
      // A slow host: the callback waits while the test holds the gate.
      self->changed_.wait(hold, [self] { return !self->gate_; });
   }
   // The notifier of the recording client, as the service's would call it (no agent here).
   static void OnClientError(const std::string &, SessionRecorderErrorCb errorCb,
                             SessionRecorderErrorType type, void *userData)
   {
      if (errorCb != nullptr) {
         errorCb(type, userData);
      }
   }
   static void OnError(SessionRecorderErrorType type, void *userData)
   {
      auto *self = static_cast<RecordingHost *>(userData);
      std::lock_guard<std::mutex> hold(self->lock_);
      self->errors_.push_back({type, self->records_.size()});
      self->changed_.notify_all();
   }

   std::vector<HostRecord> records()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return records_;
   }
   // Each error with the number of records delivered before it.
   std::vector<std::pair<SessionRecorderErrorType, size_t>> errors()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return errors_;
   }
   bool waitRecords(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, limit, [&] { return records_.size() >= n; });
   }
   bool waitErrors(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
   {
      std::unique_lock<std::mutex> hold(lock_);
      return changed_.wait_for(hold, limit, [&] { return errors_.size() >= n; });
   }
   void hold(bool closed)
   {
      std::lock_guard<std::mutex> guard(lock_);
      gate_ = closed;
      changed_.notify_all();
   }

   // The files of the finished streams, by (stream id, stream count): the last header before the
   // stream's end record, then the stream's media records.
   std::map<std::pair<uint16_t, int64_t>, std::string> files()
   {
      std::map<std::pair<uint16_t, int64_t>, std::string> out;
      std::map<std::pair<uint16_t, int64_t>, std::string> media;
      std::map<std::pair<uint16_t, int64_t>, std::string> header;
      for (const HostRecord &r : records()) {
         const auto key = std::make_pair(r.streamId, r.streamCount);
         if (r.opCode == SR_STREAM_DATA && r.dataType == SR_MP4_DATA) {
            media[key] += r.data;
         } else if (r.opCode == SR_STREAM_DATA && r.dataType == SR_MP4_HEADER) {
            header[key] = r.data;
         } else if (r.opCode == SR_STREAM_END) {
            out[key] = header[key] + media[key];
         }
      }
      return out;
   }

 private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::vector<HostRecord> records_;
   std::vector<std::pair<SessionRecorderErrorType, size_t>> errors_;
   bool gate_ = false;
};
