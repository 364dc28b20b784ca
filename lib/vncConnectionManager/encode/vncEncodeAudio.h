/*
 * Audio for one client connection: the audio encoders (raw Opus packets, Opus in Ogg, Ogg Opus
 * clips), the choice between full and incremental audio-data messages, silence markers and the
 * audio mixer messages.
 *
 * VNCEncodeAudio is the audio part of a connection's encoder. The encoder fills in its host hooks,
 * the negotiated audio type and the client capabilities, and calls the entry points below with
 * its lock held (the lock is also handed to the clip timer, which runs under it). Audio-data
 * messages leave through host.writeAudioOutput, which takes ownership of a malloc'd buffer; mixer
 * messages leave through host.send. Timestamps are microseconds of host.now (the monotonic system
 * timer when the hook is null).
 *
 * Messages (vendor type 127, big-endian unless stated):
 *   full data      127, 3|14, u16 36, u32 n, u32 rate, u32 channels, u32 sample bits,
 *                  u32 container bits, u32 stamp low, u32 stamp high, u32 type << 24,
 *                  [u8 instance for 14], n bytes
 *   incremental    127, 9|15, u16 total length, [u8 instance for 15], data
 *   mixer          127, 8, u16 20, u32 channel, u32 type, s32 data, u32 fourth
 *   mixer multi    127, 16, u16 24, the same, then the instance as a little-endian u32
 * Instance 0 uses the single forms, instances 1 to 7 (only with multi-audio) the multi forms.
 *
 * Input formats the Opus path cannot take (rates of 48 kHz or more not within 1/128 of 48, 96 or
 * 192 kHz, containers that differ from the sample size or are not 8, 16 or 32 bits, no channels)
 * leave that instance without an audio encoder and are logged once; library failures of Opus,
 * libogg and speexdsp stop the process.
 */
#pragma once

#include "vncEncodeBuf.h"
#include "vncLock.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kVNCAudioInstances = 8;

// Negotiated audio types.
constexpr uint32_t kVNCAudioTypeNone = 0;
constexpr uint32_t kVNCAudioTypeOggOpus = 3;
constexpr uint32_t kVNCAudioTypeClips = 5;
constexpr uint32_t kVNCAudioTypeClipsAac = 6;
constexpr uint32_t kVNCAudioTypeOpus = 7;

// Mixer message types.
constexpr int32_t kVNCAudioMixerMute = 0;
constexpr int32_t kVNCAudioMixerVolume = 1;

struct VNCEncodeAudio;

// The common head of every audio encoder.
struct VNCAudioEncoder {
   VNCEncodeAudio *owner;
   uint32_t audioType;
   bool started;
   uint32_t inRate, inSampleSize, inContainerSize, inChannels;
   double lastChunkTime; // seconds
   uint32_t inBytesPerSec;
   uint32_t outRate, outChannels, outSampleSize, outContainerSize;
   bool forceFull;
   uint64_t lastFullUs;
   uint64_t bytesSinceFull;
   uint32_t incrementalRuns;
   // False when the input format is outside what the encoder takes.
   bool (*start)(VNCAudioEncoder *e, VNCEncodeBuf *out, uint32_t rate, uint32_t channels,
                 uint32_t containerSize, uint32_t sampleSize);
   void (*encode)(VNCAudioEncoder *e, VNCEncodeBuf *out, const uint8_t *samples, uint32_t bytes);
   // out may be null: the encoder's state is released without output.
   void (*flush)(VNCAudioEncoder *e, VNCEncodeBuf *out);
   void (*destroy)(VNCAudioEncoder *e);
};

// What the connection's encoder provides. Null hooks: not failed, nothing sent, unlimited
// bandwidth, no mixer scale, the system timer.
struct VNCEncodeAudioHost {
   void *ctx;
   bool (*failed)(void *ctx);
   void (*writeAudioOutput)(void *ctx, uint8_t *data, uint32_t length); // takes ownership
   void (*send)(void *ctx, const uint8_t *data, uint32_t length);
   double (*bandwidth)(void *ctx); // the encoder's current bandwidth figure, bytes per second
   bool (*supportsMixerScale)(void *ctx);
   bool (*getChannelVolume)(void *ctx, const char *uniqueId, int32_t channel, int32_t *volume);
   bool (*getMute)(void *ctx, const char *uniqueId, int32_t *mute);
   double (*now)(void *ctx); // seconds
};

struct VNCEncodeAudioCaps {
   bool mixer;
   bool mixerMulti;
   bool multiAudio;
   bool incremental;
   bool silence;
   bool volumeForward;
};

struct VNCEncodeAudio {
   VNCEncodeAudioHost host;
   VNCLock *lock; // the encoder's lock, held around the clip timer
   VNCEncodeAudioCaps caps;
   uint32_t audioType;
   bool clientPaused;
   uint32_t audioBitRate; // 0: automatic
   bool incrementalAudio; // the encoder configuration's switch
   uint32_t logLevel;
   VNCAudioEncoder *encoders[kVNCAudioInstances];
   int32_t mixer[kVNCAudioInstances][3]; // mute, channel 0 volume, channel 1 volume
   bool formatLogged;                    // an unsupported input format was logged
};

// Entry points (the encoder's lock held).
void VNCEncodeAudio_NotifyRawAudio(VNCEncodeAudio *a, uint32_t instance, uint32_t rate,
                                   uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                                   const uint8_t *data, uint32_t length);
void VNCEncodeAudio_NotifySilence(VNCEncodeAudio *a, uint32_t instance);
void VNCEncodeAudio_NotifyMixer(VNCEncodeAudio *a, const char *uniqueId, uint32_t instance,
                                int32_t channelId, int32_t msgType, int32_t data, int32_t fourth);
void VNCEncodeAudio_NotifyMixerInScale(VNCEncodeAudio *a, const char *uniqueId,
                                       uint32_t instance, int32_t channelId, int32_t msgType,
                                       int32_t fourth);
// Creates the encoders of every instance for the negotiated type (instances 1 to 7 only with
// multi-audio) and, unless the client reads volumes itself, sends the stored mixer state.
void VNCEncodeCreateAudioEncoder(VNCEncodeAudio *a);
// Flushes (into no buffer) and destroys every instance's encoder.
void VNCEncodeDestroyAudioEncoder(VNCEncodeAudio *a);
// The most recent raw-chunk time over all instances, seconds; 0 when none.
double VNCEncodeAudio_LastChunkTime(const VNCEncodeAudio *a);

// Message writers.
void VNCEncodeAudioData(VNCEncodeAudio *a, uint32_t instance, uint32_t rate, uint32_t sampleSize,
                        uint32_t containerSize, uint32_t channels, uint64_t timestamp,
                        uint32_t typeWord, const uint8_t *data, uint32_t length);
void VNCEncodeIncrementalAudioData(VNCEncodeAudio *a, uint32_t instance, const uint8_t *data,
                                   uint32_t length);
void VNCEncodeNotifyCompressedAudio(VNCEncodeAudio *a, uint32_t instance, uint32_t rate,
                                    uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                                    uint64_t timestamp, uint32_t typeWord, const uint8_t *data,
                                    uint32_t length);
void VNCEncodeSendAudioMixerMessage(VNCEncodeAudio *a, int32_t channelId, int32_t msgType,
                                    int32_t data, int32_t fourth);
void VNCEncodeSendAudioMixerMessageMulti(VNCEncodeAudio *a, uint32_t instance, int32_t channelId,
                                         int32_t msgType, int32_t data, int32_t fourth);

// Helpers.
// Appends n bytes to out (audio counts no rectangles).
void VNCEncodeAudioAppend(VNCEncodeBuf *out, const uint8_t *p, size_t n);
uint64_t VNCEncodeAudioGetAudioTimestamp(double seconds);
uint64_t VNCEncodeAudioNowUs(const VNCEncodeAudio *a);
// Samples as 16-bit PCM: *converted is a malloc'd copy for 8- and 32-bit input (and *length its
// byte count), null for 16-bit input. False for a format outside 8, 16 and 32 bits with equal
// container and sample sizes.
bool VNCEncodeAudioConvertTo16Bit(VNCEncodeAudio *a, uint32_t containerSize, uint32_t sampleSize,
                                  const uint8_t *data, uint32_t *length, int16_t **converted);
// The frames of 48 kHz audio a rate of 48 kHz or more keeps: 0 every frame (48 kHz), 1 every 2nd
// (96 kHz), 3 every 4th (192 kHz); -1 for a rate near none of them.
int32_t VNCEncodeAudioDecimation(uint32_t rate);
// Whether the Opus path takes the format (logs the reason once per connection when not).
bool VNCEncodeAudioFormatSupported(VNCEncodeAudio *a, uint32_t rate, uint32_t channels,
                                   uint32_t containerSize, uint32_t sampleSize);

// Creators.
VNCAudioEncoder *VNCAudioEncoderOpus_Create(VNCEncodeAudio *a, bool withOgg);
VNCAudioEncoder *VNCAudioEncoderClips_Create(VNCEncodeAudio *a, uint32_t audioType,
                                             uint32_t instance);
VNCAudioEncoder *VNCAudioEncoderAac_Create(VNCEncodeAudio *a);

// The identification and comment headers the Opus encoder puts at the head of its Ogg stream.
struct VNCOpusHeaderFields {
   uint8_t version;
   uint8_t channels;
   uint16_t preSkip;
   uint32_t inputRate; // written as 48000 whatever it holds
   int16_t outputGain;
   uint8_t mappingFamily;
};
void VNCAudioEncoderOpus_SetOpusHeader(VNCAudioEncoder *opus, const VNCOpusHeaderFields *fields,
                                       const char *vendor, const char *const *comments,
                                       uint32_t commentCount);

// The clips encoder's 200 ms timer: closes the open clip and sends it.
void VNCAudioEncoderClips_Tick(VNCAudioEncoder *clips);
