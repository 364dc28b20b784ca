// The OSS back end of the packet-queue playback layer: the device of "sound.fileName", written
// from the poll loop whenever it can take bytes.

#include "config.h"
#include "err.h"
#include "log.h"
#include "posix.h"
#include "soundBackendInt.h"
#include "vlkPoll.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using soundbackend::Backend;
using soundbackend::Kind;

// Plays a stream by writing its packet queue to an OSS device from the poll loop. ossQueue()
// pushes a packet and registers writable(), which drains the queue in chunks and unregisters
// itself once the queue is empty. The stream's playing flag records that registration and is
// changed only by startWriting() and stopWriting(). Both need the stream's lock, which is also
// handed to the poll loop for the callback.
constexpr const char *kDefaultDevice = "/dev/dsp";
constexpr int kWriteFlags = POLL_FLAG_WRITE | POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF;
constexpr size_t kWriteChunkBytes = 4096;

void writable(void *clientData);

void startWriting(SoundBackendStream *s)
{
   // An empty queue registers nothing. If registration fails, playing stays false and the next
   // packet or restart tries again.
   if (!s->playing && s->queue.queued() > 0 &&
       Poll_Callback(POLL_CS_MAIN, kWriteFlags, writable, s, POLL_DEVICE, s->fd, s->lock) ==
           POLL_STATUS_OK) {
      s->playing = true;
   }
}

void stopWriting(SoundBackendStream *s)
{
   if (s->playing) {
      Poll_CallbackRemove(POLL_CS_MAIN, kWriteFlags, writable, s, POLL_DEVICE);
      s->playing = false;
   }
}

// Poll thread, stream lock held: as much of the queue as the device takes.
void writable(void *clientData)
{
   auto *s = static_cast<SoundBackendStream *>(clientData);
   uint8_t chunk[kWriteChunkBytes];
   while (s->queue.queued() > 0) {
      const size_t n = s->queue.pop(chunk, sizeof chunk);
      const ssize_t put = write(s->fd, chunk, n);
      // EAGAIN and EINTR only mean that nothing was taken now, and count as 0 bytes written below.
      // Other errors end the writing.
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
         Warning("%s: Failed writing to the OSS device: %s.\n", "OSSBackendWrite",
                 Err_Errno2String(errno));
         stopWriting(s);
         return;
      }
      const size_t written = put > 0 ? static_cast<size_t>(put) : 0;
      // If the device takes 1000 of 4096 bytes, the other 3096 go back to the front in order. The
      // callback stays registered, so they follow on a later call.
      if (written < n) {
         s->queue.unpop(chunk + written, n - written);
         return;
      }
   }
   // Left in place, the callback would keep being called for a writable device with nothing to
   // send.
   stopWriting(s);
}

struct Request {
   unsigned long code;
   const char *name;
};

// Sets one device parameter; false (logged) when the device refuses.
bool setParam(int fd, const Request &r, int value)
{
   if (ioctl(fd, r.code, &value) < 0) {
      Warning("%s: %s (%s): %s\n", "OSSBackendSetParams", "Failed to set OSS parameter", r.name,
              Err_Errno2String(errno));
      return false;
   }
   return true;
}

bool configure(int fd, const SoundBackendStreamParams &p)
{
   if (p.sampleSize != 8 && p.sampleSize != 16) {
      Warning("%s: sampleSize: %u is not supported.\n", "OSSBackendSetParams", p.sampleSize);
      return false;
   }
   int selector = 0;
   // Finds the smallest power of two that holds a packet: 3000 bytes give 12, for 4096. The bound
   // of 31 keeps the shift within 32 bits.
   while ((1u << selector) < p.packetBytes && selector < 31) {
      selector++;
   }
   // Size exponent in the low 16 bits, fragment count in the high ones: 4 packets of 3000 bytes
   // give 0x0004000C. The cap of 0x7FFF keeps the sign bit clear.
   const int fragments = selector | static_cast<int>(std::min<uint32_t>(p.packetCount, 0x7FFF))
                                        << 16;
   return setParam(fd, {SNDCTL_DSP_RESET, "SNDCTL_DSP_RESET"}, 0) &&
          setParam(fd, {SNDCTL_DSP_SETFMT, "SNDCTL_DSP_SETFMT"},
                   p.sampleSize == 8 ? AFMT_U8 : AFMT_S16_LE) &&
          setParam(fd, {SNDCTL_DSP_CHANNELS, "SNDCTL_DSP_CHANNELS"},
                   static_cast<int>(p.channels)) &&
          setParam(fd, {SNDCTL_DSP_SPEED, "SNDCTL_DSP_SPEED"}, static_cast<int>(p.rate)) &&
          setParam(fd, {SNDCTL_DSP_SETFRAGMENT, "SNDCTL_DSP_SETFRAGMENT"}, fragments);
}

SoundBackendStream *ossOpen(SoundBackend *, const SoundBackendStreamParams *params)
{
   if (params->direction != SOUNDBACKEND_PLAYBACK) {
      Warning("%s: Recording is not implemented.\n", "OSSBackendOpenStream");
      return nullptr;
   }
   if (params->channels == 0 || params->rate == 0 || params->packetBytes == 0 ||
       params->packetCount == 0) {
      Warning("%s: Invalid stream parameters.\n", "OSSBackendOpenStream");
      return nullptr;
   }
   char *device = Config_GetString(kDefaultDevice, "sound.fileName");
   const std::string path = device != nullptr ? device : kDefaultDevice;
   free(device);
   struct stat st;
   if (Posix_Stat(path.c_str(), &st) != 0) {
      Warning("%s: Invalid sound file name: %s.\n", "OSSBackendOpenStream", path.c_str());
      return nullptr;
   }
   // Non-blocking, so a full device makes write() return EAGAIN instead of stalling the poll loop.
   const int fd = Posix_Open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      Warning("%s: Failed to open %s: %s.\n", "OSSBackendOpenStream", path.c_str(),
              Err_Errno2String(errno));
      return nullptr;
   }
   // From here on each failing exit has to close fd itself, since no stream owns it yet.
   if (!configure(fd, *params)) {
      close(fd);
      return nullptr;
   }
   auto *s = new (std::nothrow) SoundBackendStream(*params);
   if (s == nullptr) {
      close(fd);
      return nullptr;
   }
   s->fd = fd;
   s->lock = MXUser_CreateRecLock(soundbackend::queueLockName(Kind::Oss), 0);
   return s;
}

void ossClose(SoundBackend *, SoundBackendStream *s)
{
   // The callback is removed before the descriptor is closed and s deleted, as it uses both.
   MXUser_AcquireRecLock(s->lock);
   stopWriting(s);
   MXUser_ReleaseRecLock(s->lock);
   // Discards what the device still holds; a failure is only logged and the release goes on.
   if (ioctl(s->fd, SNDCTL_DSP_RESET, nullptr) < 0) {
      Warning("%s: Couldn't stop stream correctly. ioctl(SNDCTL_DSP_RESET) error: %s.\n",
              "OSSBackendCloseStream", Err_Errno2String(errno));
   }
   close(s->fd);
   MXUser_DestroyRecLock(s->lock);
   delete s;
}

bool ossQueue(SoundBackend *, SoundBackendStream *s, const void *packet, uint32_t bytes)
{
   // Push and start share one hold of the lock, so writable() cannot run between them. The warning
   // waits until the lock is released.
   MXUser_AcquireRecLock(s->lock);
   const bool queued = s->queue.push(packet, bytes);
   if (queued) {
      startWriting(s);
   }
   MXUser_ReleaseRecLock(s->lock);
   if (!queued) {
      soundbackend::logQueueFull(Kind::Oss, bytes);
   }
   return queued;
}

void ossPause(SoundBackend *, SoundBackendStream *s)
{
   MXUser_AcquireRecLock(s->lock);
   // Queued bytes stay for ossRestart(); bytes the device already took are not recalled.
   stopWriting(s);
   MXUser_ReleaseRecLock(s->lock);
}

void ossRestart(SoundBackend *, SoundBackendStream *s)
{
   MXUser_AcquireRecLock(s->lock);
   // With nothing queued this does nothing, and the next packet starts the writing.
   startWriting(s);
   MXUser_ReleaseRecLock(s->lock);
}

void ossSetVolume(SoundBackend *, SoundBackendStream *s, const int32_t *volumes, uint32_t count)
{
   MXUser_AcquireRecLock(s->lock);
   s->queue.setVolume(volumes, count);
   MXUser_ReleaseRecLock(s->lock);
}

void ossDestroy(SoundBackend *backend)
{
   delete static_cast<Backend *>(backend);
}

// Filled by position, so a reordering here would swap operations.
const SoundBackendOps kOssOps = {
    ossDestroy, ossOpen, ossClose, ossQueue, ossPause, ossRestart, ossSetVolume,
};

} // namespace

extern "C" {

SoundBackend *OSSBackend_Create(void)
{
   auto *b = new (std::nothrow) Backend;
   if (b == nullptr) {
      return nullptr;
   }
   // The device is not touched here, so a missing one shows only when a stream is opened.
   b->ops = &kOssOps;
   b->name = "OSS";
   b->kind = Kind::Oss;
   return b;
}

} // extern "C"
