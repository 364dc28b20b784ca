// What the SoundLib tests share: a private directory, the poll loop run for a bounded time, a
// log capture and a stream owner that records every event it gets.
#pragma once

#include "logCapture.h"
#include "soundLib.h"
#include "soundLibBackend.h"
#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// A directory of its own, removed with everything in it.
class TempDir {
 public:
   TempDir()
   {
      char tmpl[] = "/tmp/vlkSoundXXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~TempDir()
   {
      std::string cmd = "rm -rf '" + path_ + "'";
      (void)system(cmd.c_str());
   }
   const std::string &path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

inline std::string readFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
   std::ofstream(path, std::ios::binary) << bytes;
}

// Runs passes of the poll loop until done() holds or timeoutMs pass; answers done().
inline bool pollUntil(const std::function<bool()> &done, int timeoutMs)
{
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000);
   }
   return true;
}

// A log output that records warnings and log lines.
class LogLines {
 public:
   LogLines() : out_(CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_VERBOSE))
   {
      // Lines may come from any thread: they are kept under this object's own lock.
      out_->onLine = [this](CaptureOutput *self, const std::string &text) {
         std::lock_guard<std::mutex> hold(mutex_);
         lines_.push_back(text);
         self->lines.clear();
      };
      Log_AddOutput(&out_->header);
   }
   ~LogLines() { Log_Exit(); }
   bool contains(const std::string &piece) const
   {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const std::string &line : lines_) {
         if (line.find(piece) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   std::string all() const
   {
      std::lock_guard<std::mutex> hold(mutex_);
      std::string text;
      for (const std::string &line : lines_) {
         text += line;
      }
      return text;
   }

 private:
   mutable std::mutex mutex_;
   std::vector<std::string> lines_;
   CaptureOutput *out_;
};

// A stream owner: records events; a play stream's owner writes from `source`, a record
// stream's owner keeps what it gets in `received` and takes at most `takeLimit` bytes a time.
struct Owner {
   std::mutex mutex;
   std::vector<int> kinds;
   std::string received;
   std::string source;
   size_t sourcePos = 0;
   size_t takeLimit = SIZE_MAX;
   uint32_t queueLevel = 0;
   uint32_t errors = 0;
   size_t firstOffer = 0;
   std::function<void(SoundLibEventKind)> onEvent;

   static void cb(SoundLibEventKind kind, void *payload, size_t size, void *userData)
   {
      auto *o = static_cast<Owner *>(userData);
      std::lock_guard<std::mutex> hold(o->mutex);
      o->kinds.push_back(kind);
      if (kind == SOUNDLIB_EVENT_DATA) {
         EXPECT_EQ(size, sizeof(SoundLibData));
         auto *d = static_cast<SoundLibData *>(payload);
         if (o->firstOffer == 0) {
            o->firstOffer = d->length;
         }
         if (!o->source.empty() || o->sourcePos > 0) {
            const size_t n = std::min(d->length, o->source.size() - o->sourcePos);
            memcpy(d->data, o->source.data() + o->sourcePos, n);
            o->sourcePos += n;
            d->length = n;
         } else {
            const size_t n = std::min(d->length, o->takeLimit);
            o->received.append(reinterpret_cast<const char *>(d->data), n);
            d->length = n;
         }
      } else if (kind == SOUNDLIB_EVENT_QUEUE_LEVEL) {
         EXPECT_EQ(size, sizeof(uint32_t));
         *static_cast<uint32_t *>(payload) = o->queueLevel;
      } else if (kind == SOUNDLIB_EVENT_ERROR) {
         EXPECT_EQ(*static_cast<uint32_t *>(payload), 1u);
         o->errors++;
      }
      if (o->onEvent) {
         o->onEvent(kind);
      }
   }
   size_t receivedBytes()
   {
      std::lock_guard<std::mutex> hold(mutex);
      return received.size();
   }
   bool sourceDone()
   {
      std::lock_guard<std::mutex> hold(mutex);
      return sourcePos == source.size();
   }
};

inline SoundStreamParams streamParams(uint32_t rate, uint32_t sampleSize, uint32_t containerSize,
                                      uint32_t channels, uint32_t mode)
{
   return SoundStreamParams{rate, sampleSize, containerSize, channels, mode, 3, 0};
}

// Little-endian 16-bit stereo frames of a sine of freqHz at amplitude (of full scale).
inline std::string sineS16(double freqHz, uint32_t rate, uint32_t frames, double amplitude)
{
   std::string bytes(frames * 4, '\0');
   for (uint32_t i = 0; i < frames; i++) {
      const auto v =
          static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * freqHz * i / rate));
      for (int ch = 0; ch < 2; ch++) {
         bytes[4 * i + 2 * ch] = static_cast<char>(v & 0xFF);
         bytes[4 * i + 2 * ch + 1] = static_cast<char>((v >> 8) & 0xFF);
      }
   }
   return bytes;
}
