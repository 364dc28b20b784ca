// The insides of the packet-queue playback layer shared by its three back ends.
#pragma once

#include "soundBackend.h"
#include "soundLib.h"
#include "userlock.h"

#include <cstdint>
#include <deque>
#include <vector>

struct SoundLibStream;

namespace soundbackend {

// Packets waiting to be played, scaled by the stream's volume as they come in; at most
// packetCount packets of bytes. The stream's lock guards it.
class PacketQueue {
 public:
   explicit PacketQueue(const SoundBackendStreamParams &params);
   // Scales and appends a packet; false (nothing queued) when it does not fit.
   bool push(const void *packet, uint32_t bytes);
   // Moves up to size queued bytes to out; the count moved.
   size_t pop(uint8_t *out, size_t size);
   // Puts bytes taken by pop back in front.
   void unpop(const uint8_t *data, size_t size);
   size_t queued() const { return bytes_.size(); }
   void setVolume(const int32_t *volumes, uint32_t count);

 private:
   uint32_t channels_;
   uint32_t sampleSize_;
   size_t capacity_;
   std::vector<double> factors_;
   std::vector<uint8_t> scaled_;
   std::deque<uint8_t> bytes_;
};

// What each back end does differently.
enum class Kind { Pulse, Alsa, Oss };

struct Backend : SoundBackend {
   Kind kind;
   SoundLibBackend *player = nullptr; // Pulse and ALSA play through SoundLib
   void *library = nullptr;           // the library whose version was checked
};

} // namespace soundbackend

struct SoundBackendStream {
   explicit SoundBackendStream(const SoundBackendStreamParams &p) : params(p), queue(p) {}
   SoundBackendStreamParams params;
   MXUserRecLock *lock = nullptr; // guards the queue; held around the player's callbacks
   soundbackend::PacketQueue queue;
   bool playing = false;
   SoundLibStream *player = nullptr; // Pulse and ALSA
   int fd = -1;                      // OSS
};

namespace soundbackend {

// The operations of the back ends that play through a SoundLib back end.
extern const SoundBackendOps kPlayerOps;

// Logs a full queue in the back end's words.
void logQueueFull(Kind kind, uint32_t bytes);

// Whether version text "major.minor[.micro]" is at least the given version; false for a text
// with fewer than two numbers.
bool versionAtLeast(const char *text, int major, int minor, int micro);

// The configured name of a stream's lock for a back end.
const char *queueLockName(Kind kind);

} // namespace soundbackend
