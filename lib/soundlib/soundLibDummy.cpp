// The dummy and file back ends: streams paced by a poll-loop timer of one buffer's duration. The
// file back end's play streams append what their owner writes to numbered WAV files; its record
// streams hand over the samples of a WAV file whose header matches the stream exactly.

#include "err.h"
#include "log.h"
#include "soundLib.h"
#include "soundLibBackend.h"
#include "soundLibInt.h"
#include "soundWav.h"
#include "str.h"
#include "vlkPoll.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using soundlib::kWavHeaderBytes;

// The timer period never falls below this, however small the buffer is or however high the rate,
// so a tiny buffer cannot turn the poll loop into a busy loop.
constexpr uint64_t kMinPeriodUs = 1000;
// Duration of audio in the owner's queue that decides between a full and a half period; timedStart
// turns it into bytes for the stream's format.
constexpr uint32_t kLowWaterMs = 100;
constexpr const char *kDefaultFilePrefix = "AudioFile";

// An open descriptor, closed on destruction.
class Fd {
 public:
   Fd() = default;
   explicit Fd(int fd) : fd_(fd) {}
   ~Fd() { reset(); }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }
   bool valid() const { return fd_ >= 0; }
   // Gives the descriptor up without closing it. The openers use this to move a fully prepared
   // file from a local Fd into the stream, while their early returns leave the local one to close
   // it.
   int release()
   {
      int fd = fd_;
      fd_ = -1;
      return fd;
   }
   void reset(int fd = -1)
   {
      if (fd_ >= 0) {
         close(fd_);
      }
      fd_ = fd;
   }

 private:
   int fd_ = -1;
};

// Reads up to size bytes, retrying interrupted and short reads; -1 on error.
ssize_t readFull(int fd, uint8_t *buf, size_t size)
{
   size_t done = 0;
   while (done < size) {
      ssize_t n = read(fd, buf + done, size - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return -1;
      }
      // End of file is not an error: the caller gets the shorter count and must compare it with
      // what it asked for.
      if (n == 0) {
         break;
      }
      done += static_cast<size_t>(n);
   }
   return static_cast<ssize_t>(done);
}

bool writeFull(int fd, const uint8_t *buf, size_t size)
{
   size_t done = 0;
   while (done < size) {
      ssize_t n = write(fd, buf + done, size - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += static_cast<size_t>(n);
   }
   return true;
}

// The counter lives in the back end, so numbering starts again at 000 for each new one, and an
// existing file of the same name is truncated.
struct TimedBackend : SoundLibBackend {
   uint32_t playFiles = 0; // play streams opened so far: the next file's number
};

struct TimedStream : SoundLibStream {
   std::vector<uint8_t> buffer;
   uint64_t periodUs = 0;
   uint64_t lowWaterBytes = 0;
   Fd file;
   std::string fileName;
   uint64_t fileBytes = 0; // play: samples written; record: samples left to read
};

// The downcast holds because timedCreateStream, which installs these stream operations, allocates
// a TimedStream.
TimedStream *timedOf(SoundLibStream *s)
{
   return static_cast<TimedStream *>(s);
}

bool isPlay(const SoundLibStream *s)
{
   return s->params.mode == SOUNDLIB_MODE_PLAY;
}

// Bytes of one sample across all channels, such as 2 * 16 / 8 = 4 for 16-bit stereo. The cast
// comes first so that the product is formed in 64 bits.
uint64_t blockBytes(const SoundStreamParams &p)
{
   return static_cast<uint64_t>(p.channels) * p.containerSize / 8;
}

// A file error costs the stream only its file. The descriptor becomes invalid, which later timer
// runs test before touching it, while the timer and the owner's events carry on.
void closeFile(TimedStream *s, const char *what, int error)
{
   Warning("SOUNDLIB: %s: Failed %s sound file %s: %s. Going on without it.\n", __func__, what,
           s->fileName.c_str(), Err_Errno2String(error));
   s->file.reset();
}

// Writes the header for the samples written so far (play streams with a file).
void finishPlayFile(TimedStream *s)
{
   uint8_t header[kWavHeaderBytes];
   soundlib::wavBuildHeader(s->params, static_cast<uint32_t>(s->fileBytes), header);
   // The header goes into the gap openPlayFile left at the start, because the data length it
   // carries is known only now.
   if (lseek(s->file.get(), 0, SEEK_SET) != 0 || !writeFull(s->file.get(), header, sizeof header)) {
      closeFile(s, "writing the header of", errno);
      return;
   }
   s->file.reset();
}

void timerCb(void *clientData);

// Schedules one run of timerCb, which arms the next itself. A failure here would end the stream
// silently, so the owner is told through an error notification.
void arm(TimedStream *s, uint64_t delayUs)
{
   if (Poll_CB_RTime(timerCb, s, static_cast<int64_t>(delayUs), false, s->callbackLock) !=
       POLL_STATUS_OK) {
      Warning("SOUNDLIB: %s: Failed to schedule the sound stream timer.\n", __func__);
      SoundLib_NotifyStreamError(s);
   }
}

// timerCb holds the same lock for its whole run, so taking it here waits out a run on another
// thread. The lock is recursive, which lets the owner halt the stream from inside an event.
void disarm(TimedStream *s)
{
   soundlib::OptionalRecLockGuard hold(s->callbackLock);
   Poll_CB_RTimeRemove(timerCb, s, false);
}

// The level starts at zero, so an owner that leaves it untouched counts as having an empty queue.
uint32_t askQueueLevel(TimedStream *s)
{
   uint32_t level = 0;
   SoundLib_NotifyStream(s, SOUNDLIB_EVENT_QUEUE_LEVEL, &level, sizeof level);
   return level;
}

// One buffer from the file (zeros past its end) to the owner.
uint64_t recordOnce(TimedStream *s)
{
   const uint32_t level = askQueueLevel(s);
   size_t fromFile = 0;
   if (s->file.valid()) {
      // fileBytes caps the read at the samples the header announced, so anything that follows them
      // in the file is never taken for sound.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(s->buffer.size(), s->fileBytes));
      ssize_t n = readFull(s->file.get(), s->buffer.data(), want);
      if (n < 0) {
         closeFile(s, "reading", errno);
      } else {
         fromFile = static_cast<size_t>(n);
         s->fileBytes -= fromFile;
         std::fill(s->buffer.begin() + static_cast<ptrdiff_t>(fromFile), s->buffer.end(), 0);
      }
   }
   SoundLibData data = {s->buffer.data(), s->buffer.size()};
   SoundLib_NotifyStream(s, SOUNDLIB_EVENT_DATA, &data, sizeof data);
   // Samples the owner left are read again next time; the zeros past the end are not file data.
   const size_t taken = std::min(data.length, s->buffer.size());
   if (s->file.valid() && taken < fromFile) {
      const size_t back = fromFile - taken;
      if (lseek(s->file.get(), -static_cast<off_t>(back), SEEK_CUR) < 0) {
         closeFile(s, "seeking in", errno);
      } else {
         s->fileBytes += back;
      }
   }
   // An owner that is short of samples gets the next buffer after half a period, until its queue
   // reaches the low-water level again.
   return level < s->lowWaterBytes ? s->periodUs / 2 : s->periodUs;
}

// One buffer from the owner to the file.
uint64_t playOnce(TimedStream *s)
{
   SoundLibData data = {s->buffer.data(), s->buffer.size()};
   SoundLib_NotifyStream(s, SOUNDLIB_EVENT_DATA, &data, sizeof data);
   // The owner may lower the length to what it really supplied; the cap keeps a larger value from
   // reading past the buffer.
   const size_t written = std::min(data.length, s->buffer.size());
   if (s->file.valid() && written > 0) {
      // The check comes before the write, so the data never outgrows what the header can state.
      // The block that would not fit is dropped, the file is finished, and the stream plays on
      // without it.
      if (s->fileBytes + written > soundlib::kWavMaxDataBytes) {
         Warning("SOUNDLIB: %s: Sound file %s is full; closing it.\n", __func__,
                 s->fileName.c_str());
         finishPlayFile(s);
      } else if (!writeFull(s->file.get(), s->buffer.data(), written)) {
         closeFile(s, "writing", errno);
      } else {
         s->fileBytes += written;
      }
   }
   const uint32_t level = askQueueLevel(s);
   // The mirror image of recording: a queue above the low-water level is drained at double speed,
   // one at or below it at the normal pace.
   return level > s->lowWaterBytes ? s->periodUs / 2 : s->periodUs;
}

void timerCb(void *clientData)
{
   TimedStream *s = timedOf(static_cast<SoundLibStream *>(clientData));
   soundlib::OptionalRecLockGuard hold(s->callbackLock);
   // The delay is chosen from the queue level on each run, so the pace adapts from one buffer to
   // the next.
   const uint64_t next = isPlay(s) ? playOnce(s) : recordOnce(s);
   // The owner may have paused or stopped the stream from inside an event.
   if (SoundLib_GetStreamState(s) == SOUNDLIB_STATE_STARTED) {
      arm(s, next);
   }
}

// Works out the pacing and runs the timer at once, so the first buffer is exchanged without
// waiting a period. A resume after a pause comes through here as well.
bool timedStart(SoundLibStream *stream)
{
   TimedStream *s = timedOf(stream);
   const SoundStreamParams &p = s->params;
   // Wide arithmetic: channels, container size and rate are any 32-bit values.
   using Wide = unsigned __int128;
   const Wide block = blockBytes(p);
   const Wide perSecond = block * p.rate;
   // Low water is 100 ms of sound, rounded up to a whole byte and then to a whole block. At 11025
   // Hz in 16-bit stereo, 44100 bytes a second give 4410 bytes, which become 4412 with 4-byte
   // blocks.
   const Wide lowWater = (perSecond * kLowWaterMs + 999) / 1000;
   s->lowWaterBytes =
       static_cast<uint64_t>(std::min<Wide>((lowWater + block - 1) / block * block, UINT64_MAX));
   // The time one buffer lasts: 1920 bytes at 192000 bytes a second (48 kHz, 16-bit stereo) make
   // 10000 microseconds.
   s->periodUs = std::max<uint64_t>(
       kMinPeriodUs, static_cast<uint64_t>(Wide{s->buffer.size()} * 1000000 / perSecond));
   if (Poll_CB_RTime(timerCb, s, 0, false, s->callbackLock) != POLL_STATUS_OK) {
      Warning("SOUNDLIB: %s: Failed to schedule the sound stream timer.\n", __func__);
      return false;
   }
   return true;
}

// Pause, stop and abort all come here and only take the timer away. The file keeps its position,
// so a restarted stream continues in the same file.
void timedHalt(SoundLibStream *stream)
{
   disarm(timedOf(stream));
}

void timedClose(SoundLibStream *stream)
{
   TimedStream *s = timedOf(stream);
   // The timer has to go first, since its callback uses both the file and the stream released
   // below.
   disarm(s);
   if (s->file.valid() && isPlay(s)) {
      finishPlayFile(s);
   }
   delete s;
}

// No queue is kept here, so there is no level to report; the stream itself asks the owner for one
// on each run.
bool timedQueueStatus(SoundLibStream * /*stream*/, uint32_t * /*queuedBytes*/)
{
   return false;
}

const SoundLibStreamOps kTimedStreamOps = {
    timedStart, timedHalt, timedHalt, timedHalt, timedClose, timedQueueStatus,
};

void openPlayFile(TimedBackend *b, TimedStream *s)
{
   // The number is padded to at least three digits: the default prefix gives AudioFile000.wav, and
   // the thousand-and-first stream gets AudioFile1000.wav.
   char *name = Str_SafeAsprintf(nullptr, "%s%.3d.wav", b->name, static_cast<int>(b->playFiles));
   // Counted before anything can fail, so a stream whose file could not be opened still uses up
   // its number.
   b->playFiles++;
   s->fileName = name;
   free(name);
   if (!soundlib::wavFormatFits(s->params)) {
      Warning("SOUNDLIB: %s: The stream's format does not fit a WAV header; no file %s.\n",
              __func__, s->fileName.c_str());
      return;
   }
   // The prefix may come from user preferences: never write through a planted link.
   Fd fd(open(s->fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
   if (!fd.valid()) {
      Warning("SOUNDLIB: %s: Failed to open sound file %s: %s.\n", __func__, s->fileName.c_str(),
              Err_Errno2String(errno));
      return;
   }
   // Skips the space for the header, so samples can be appended from the first buffer on;
   // finishPlayFile fills it in later.
   if (lseek(fd.get(), kWavHeaderBytes, SEEK_SET) != static_cast<off_t>(kWavHeaderBytes)) {
      Warning("SOUNDLIB: %s: Failed to seek in sound file %s: %s.\n", __func__, s->fileName.c_str(),
              Err_Errno2String(errno));
      return;
   }
   s->file.reset(fd.release());
}

// Record files carry no number: every record stream of a back end opens the same file, with a read
// position of its own. On any failure the stream simply has no file.
void openRecordFile(TimedBackend *b, TimedStream *s)
{
   char *name = Str_SafeAsprintf(nullptr, "%s.wav", b->name);
   s->fileName = name;
   free(name);
   Fd fd(open(s->fileName.c_str(), O_RDONLY | O_CLOEXEC));
   if (!fd.valid()) {
      Warning("SOUNDLIB: %s: Failed to open sound file %s: %s.\n", __func__, s->fileName.c_str(),
              Err_Errno2String(errno));
      return;
   }
   uint8_t header[kWavHeaderBytes];
   ssize_t n = readFull(fd.get(), header, sizeof header);
   uint32_t dataBytes = 0;
   if (n < 0 ||
       !soundlib::wavHeaderMatches(header, static_cast<size_t>(n), s->params, &dataBytes)) {
      Warning("SOUNDLIB: %s: Sound file %s does not match the stream's format.\n", __func__,
              s->fileName.c_str());
      return;
   }
   // Reading the header has left the descriptor at the first sample, so recordOnce can read on
   // from here without seeking.
   s->fileBytes = dataBytes;
   s->file.reset(fd.release());
}

SoundLibStream *timedCreateStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                  uint32_t bufferBytes, uint32_t /*extraSize*/,
                                  MXUserRecLock *callbackLock, void * /*userData*/)
{
   if (params->mode != SOUNDLIB_MODE_PLAY && params->mode != SOUNDLIB_MODE_RECORD &&
       params->mode != SOUNDLIB_MODE_RECORD_MONITOR) {
      Warning("SOUNDLIB: %s: Unsupported stream mode %u.\n", __func__, params->mode);
      return nullptr;
   }
   auto *b = static_cast<TimedBackend *>(backend);
   auto *s = soundlib::make<TimedStream>();
   SoundLib_InitStream(s, &kTimedStreamOps, backend, params, callbackLock);
   // The buffer keeps this size for the stream's life; it sets the amount exchanged per run and,
   // through timedStart, the timer's period.
   s->buffer.assign(bufferBytes, 0);
   // The dummy back end is created without a name and so never opens a file. A file that fails to
   // open does not fail the stream either.
   if (b->name != nullptr) {
      if (isPlay(s)) {
         openPlayFile(b, s);
      } else {
         openRecordFile(b, s);
      }
   }
   return s;
}

void timedCloseBackend(SoundLibBackend *backend)
{
   auto *b = static_cast<TimedBackend *>(backend);
   SoundLib_DestroyBackend(b);
   delete b;
}

const SoundLibBackendOps kTimedBackendOps = {
    soundlib::headGetApi,   soundlib::headGetCapabilities,
    soundlib::headGetRange, soundlib::headFree,
    timedCreateStream,      timedCloseBackend,
};

SoundLibBackend *createTimed(const char *name, uint32_t api)
{
   auto *b = soundlib::make<TimedBackend>();
   SoundLib_InitBackend(b, &kTimedBackendOps, name, api);
   return b;
}

} // namespace

extern "C" {

SoundLibBackend *SoundLib_CreateDummyBackend(const char * /*name*/)
{
   return createTimed(nullptr, SOUNDLIB_API_DUMMY);
}

// A null name selects the default prefix, because a null one would make this a back end without
// files.
SoundLibBackend *SoundLib_CreateFileBackend(const char *name)
{
   return createTimed(name != nullptr ? name : kDefaultFilePrefix, SOUNDLIB_API_FILE);
}

} // extern "C"
