// Capture latency of the PulseAudio back end's record-monitor stream (6000-byte fragments) next
// to parec --latency-msec=31 on the same monitor of a private daemon's null sink. A SoundLib
// play stream writes a click into the sink; each benchmark iteration is the time from writing
// it to its first sample reaching that capture path. Compare the two iteration times:
// SoundLib/Parec.

#include "peerCommand.h"
#include "pulseDaemon.h"
#include "soundLib.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int16_t kClickLevel = 16000;
constexpr int16_t kDetectLevel = 8000;

bool loud(const uint8_t *data, size_t length)
{
   for (size_t i = 0; i + 1 < length; i += 2) {
      int16_t v;
      memcpy(&v, data + i, 2);
      if (v > kDetectLevel || v < -kDetectLevel) {
         return true;
      }
   }
   return false;
}

// When each capture path first heard the current click.
struct Arrivals {
   std::mutex mutex;
   Clock::time_point written;
   Clock::time_point soundLib;
   Clock::time_point parec;
   bool waitingSoundLib = false;
   bool waitingParec = false;
};

class Bench {
 public:
   static Bench &get()
   {
      static Bench bench;
      return bench;
   }
   bool ready() const { return ready_; }

   // Writes one click and answers the latency of each path in seconds (negative on time-out).
   std::pair<double, double> click()
   {
      {
         std::lock_guard<std::mutex> hold(arrivals_.mutex);
         arrivals_.waitingSoundLib = true;
         arrivals_.waitingParec = true;
      }
      clickRequested_ = true;
      const auto end = Clock::now() + std::chrono::seconds(2);
      for (;;) {
         {
            std::lock_guard<std::mutex> hold(arrivals_.mutex);
            if (!arrivals_.waitingSoundLib && !arrivals_.waitingParec) {
               break;
            }
         }
         if (Clock::now() > end) {
            return {-1, -1};
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150)); // silence between clicks
      std::lock_guard<std::mutex> hold(arrivals_.mutex);
      auto secs = [&](Clock::time_point t) {
         return std::chrono::duration<double>(t - arrivals_.written).count();
      };
      return {secs(arrivals_.soundLib), secs(arrivals_.parec)};
   }

 private:
   Bench()
   {
      char tmpl[] = "/tmp/vlkPulseBenchXXXXXX";
      dir_ = mkdtemp(tmpl);
      if (!daemon_.start(dir_,
                         "load-module module-null-sink sink_name=vlktest rate=48000 channels=2\n"
                         "set-default-sink vlktest\n",
                         nullptr)) {
         return;
      }
      daemon_.isolateThisProcess();
      SoundLib_SetPulseServer(daemon_.server().c_str());
      backend_ = SoundLib_CreatePulseBackend("vlktest");
      if (backend_ == nullptr) {
         return;
      }
      const SoundStreamParams play = {48000, 16, 16, 2, SOUNDLIB_MODE_PLAY, 3, 0};
      const SoundStreamParams rec = {48000, 16, 16, 2, SOUNDLIB_MODE_RECORD_MONITOR, 3, 0};
      if (!SoundLib_CreateSoundStream(backend_, &play, 9600, 1, playCb, this, &play_) ||
          !SoundLib_CreateSoundStream(backend_, &rec, 96000, 1, recordCb, this, &record_) ||
          !SoundLib_StartStream(play_) || !SoundLib_StartStream(record_)) {
         return;
      }
      if (!startParec()) {
         return;
      }
      reader_ = std::thread([this] { readParec(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the sink's first block
      ready_ = true;
   }

   ~Bench()
   {
      stop_ = true;
      if (parecPid_ > 0) {
         kill(parecPid_, SIGTERM);
         waitpid(parecPid_, nullptr, 0);
      }
      if (reader_.joinable()) {
         reader_.join();
      }
      if (parecOut_ >= 0) {
         close(parecOut_);
      }
      SoundLib_CloseBackend(backend_);
      (void)system(("rm -rf " + shellQuote(dir_)).c_str());
   }

   static void playCb(SoundLibEventKind kind, void *payload, size_t, void *userData)
   {
      auto *self = static_cast<Bench *>(userData);
      if (kind != SOUNDLIB_EVENT_DATA || !self->clickRequested_.exchange(false)) {
         return;
      }
      auto *d = static_cast<SoundLibData *>(payload);
      for (size_t i = 0; i + 1 < std::min<size_t>(d->length, 960); i += 2) {
         const int16_t v = (i / 2) % 2 == 0 ? kClickLevel : -kClickLevel;
         memcpy(d->data + i, &v, 2);
      }
      std::lock_guard<std::mutex> hold(self->arrivals_.mutex);
      self->arrivals_.written = Clock::now();
   }

   static void recordCb(SoundLibEventKind kind, void *payload, size_t, void *userData)
   {
      auto *self = static_cast<Bench *>(userData);
      if (kind != SOUNDLIB_EVENT_DATA) {
         return;
      }
      auto *d = static_cast<SoundLibData *>(payload);
      if (loud(d->data, d->length)) {
         std::lock_guard<std::mutex> hold(self->arrivals_.mutex);
         if (self->arrivals_.waitingSoundLib) {
            self->arrivals_.soundLib = Clock::now();
            self->arrivals_.waitingSoundLib = false;
         }
      }
   }

   // parec on the monitor, its standard output read by readParec.
   bool startParec()
   {
      int fds[2];
      if (pipe(fds) != 0) {
         return false;
      }
      const std::vector<std::string> env = daemon_.environment();
      parecPid_ = fork();
      if (parecPid_ == 0) {
         dup2(fds[1], 1);
         close(fds[0]);
         close(fds[1]);
         std::vector<char *> envp;
         for (const std::string &e : env) {
            envp.push_back(const_cast<char *>(e.c_str()));
         }
         envp.push_back(nullptr);
         char *const argv[] = {
             const_cast<char *>("/usr/bin/parec"),    const_cast<char *>("-d"),
             const_cast<char *>("vlktest.monitor"),   const_cast<char *>("--format=s16le"),
             const_cast<char *>("--rate=48000"),      const_cast<char *>("--channels=2"),
             const_cast<char *>("--latency-msec=31"), nullptr};
         execve(argv[0], argv, envp.data());
         _exit(127);
      }
      close(fds[1]);
      parecOut_ = fds[0];
      return parecPid_ > 0;
   }

   void readParec()
   {
      uint8_t buf[4096];
      const int fd = parecOut_;
      while (!stop_) {
         const ssize_t n = read(fd, buf, sizeof buf);
         if (n <= 0) {
            return;
         }
         if (loud(buf, static_cast<size_t>(n))) {
            std::lock_guard<std::mutex> hold(arrivals_.mutex);
            if (arrivals_.waitingParec) {
               arrivals_.parec = Clock::now();
               arrivals_.waitingParec = false;
            }
         }
      }
   }

   std::string dir_;
   PulseDaemon daemon_;
   SoundLibBackend *backend_ = nullptr;
   SoundLibStream *play_ = nullptr;
   SoundLibStream *record_ = nullptr;
   pid_t parecPid_ = -1;
   int parecOut_ = -1;
   std::thread reader_;
   std::atomic<bool> stop_{false};
   std::atomic<bool> clickRequested_{false};
   Arrivals arrivals_;
   bool ready_ = false;
};

void run(benchmark::State &state, bool soundLib)
{
   Bench &bench = Bench::get();
   if (!bench.ready()) {
      state.SkipWithError("no private PulseAudio daemon");
      return;
   }
   for (auto _ : state) {
      const auto latencies = bench.click();
      const double latency = soundLib ? latencies.first : latencies.second;
      if (latency < 0) {
         state.SkipWithError("a click was not heard");
         return;
      }
      state.SetIterationTime(latency);
   }
}

void BM_PulseCaptureLatency_SoundLib(benchmark::State &state)
{
   run(state, true);
}

void BM_PulseCaptureLatency_Parec(benchmark::State &state)
{
   run(state, false);
}

BENCHMARK(BM_PulseCaptureLatency_SoundLib)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulseCaptureLatency_Parec)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

} // namespace
