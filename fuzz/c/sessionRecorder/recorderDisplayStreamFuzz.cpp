// The recording client's receive path on any display stream: after the injected handshake the
// payload (byte 0: the options; the rest: the server's messages, behind a valid server
// initialisation unless bit 7 is set) reaches the display channel in chunks of 1 byte to 64 KiB
// drawn from a generator seeded by the options, and the connection then closes. Every buffer
// the channel delivered must go back to it exactly once, every media record must be a run of
// length-prefixed units, each stream (an id and a count from 1) must start once, before its
// records, and end once after them, and the connection's end must reach the host as a failure
// after everything.

#include "VncRecorderClient.h"

#include "recorderSslRoot.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace {

// A broken invariant names its line before the abort.
void RequireAt(bool ok, int line)
{
   if (!ok) {
      fprintf(stderr, "invariant of line %d broken\n", line);
      abort();
   }
}
#define Require(ok) RequireAt((ok), __LINE__)

// ---- A single-threaded channel layer: everything happens on the caller's thread ----

struct Channel {
   const KlcChannelEvents *events = nullptr;
   void *clientData = nullptr;
};

struct Layer {
   const KlcListenerEvents *listenerEvents = nullptr;
   void *listenerData = nullptr;
   std::map<KlcChannelHandle, Channel> channels;
   std::set<void *> outstanding;
   int foreignReturns = 0;
};

Layer *gLayer = nullptr;
const auto kListener = reinterpret_cast<KlcListenerHandle>(uintptr_t(0x42));
const auto kDisplay = reinterpret_cast<KlcChannelHandle>(uintptr_t(0x100));

KlcStatus CreateListener(uint32_t, int32_t, const char *, const KlcListenerEvents *events, void *cd,
                         KlcListenerHandle *listener)
{
   gLayer->listenerEvents = events;
   gLayer->listenerData = cd;
   *listener = kListener;
   return KLC_STATUS_SUCCESS;
}
KlcStatus Activate(KlcListenerHandle)
{
   return KLC_STATUS_SUCCESS;
}
KlcStatus CloseListener(KlcListenerHandle)
{
   return KLC_STATUS_SUCCESS;
}
KlcStatus Accept(KlcOpenChan *request, uint32_t, const KlcChannelEvents *events, const void *,
                 uint32_t, void *cd, uint32_t *id)
{
   auto h = reinterpret_cast<KlcChannelHandle>(request);
   gLayer->channels[h] = {events, cd};
   *id = 1;
   return KLC_STATUS_SUCCESS;
}
KlcStatus Reject(KlcOpenChan *, uint32_t, const void *, uint32_t)
{
   return KLC_STATUS_SUCCESS;
}
KlcStatus CloseChannel(KlcChannelHandle, uint32_t)
{
   return KLC_STATUS_SUCCESS;
}
KlcStatus Send(KlcChannelHandle channel, uint32_t, uint32_t, const void *buf, uint32_t len, void *,
               uint32_t *)
{
   const Channel c = gLayer->channels[channel];
   c.events->onSendComplete(channel, 0, const_cast<void *>(buf), len, c.clientData, nullptr, 0);
   return KLC_STATUS_SUCCESS;
}
KlcStatus RecvComplete(KlcChannelHandle, void *buf)
{
   if (gLayer->outstanding.erase(buf) == 1) {
      free(buf);
   } else {
      gLayer->foreignReturns++;
   }
   return KLC_STATUS_SUCCESS;
}
int32_t Connect(int32_t *, FlarnSocketClientConnectParams params)
{
   return int32_t(params.klcSessionId);
}
int32_t Close(uint32_t, ZNXConnectionResult)
{
   return 0;
}

const RecorderTransportOps kOps = {CreateListener, Activate, CloseListener, Accept,  Reject,
                                   CloseChannel,   Send,     RecvComplete,  Connect, Close};

// ---- The host ----

struct Host {
   std::mutex lock;
   // Per stream and stream count: 1 started, 2 ended. Count 0 is a screen whose video has not
   // been reset yet: its records (and an end) come without a start.
   std::map<std::pair<uint16_t, int64_t>, int> state;
   int failures = 0;
   int recordsAfterFailure = 0;

   static void OnData(const SessionRecorderData *d, void *userData)
   {
      auto *self = static_cast<Host *>(userData);
      std::lock_guard<std::mutex> hold(self->lock);
      if (self->failures > 0) {
         self->recordsAfterFailure++;
      }
      Require(d->streamCount >= 0);
      int unused = 1;
      int &s = d->streamCount == 0 ? unused : self->state[{d->streamId, d->streamCount}];
      switch (d->opCode) {
      case SR_STREAM_START:
         Require(d->streamCount >= 1 && s == 0);
         s = 1;
         break;
      case SR_STREAM_END:
         Require(s == 1);
         s = 2;
         break;
      default:
         Require(s == 1);
         Require(d->opCode == SR_STREAM_DATA);
         Require((d->data == nullptr) == (d->size == 0));
         if (d->dataType == SR_MP4_DATA) {
            for (uint64_t at = 0; at < d->size;) {
               Require(d->size - at >= 4);
               const uint32_t unit = uint32_t(d->data[at]) << 24 | uint32_t(d->data[at + 1]) << 16 |
                                     uint32_t(d->data[at + 2]) << 8 | d->data[at + 3];
               Require(unit >= 1 && unit <= d->size - at - 4);
               at += 4 + unit;
            }
         } else {
            Require(d->dataType == SR_MP4_HEADER && d->size >= 8);
         }
      }
   }
   static void Notifier(const std::string &, SessionRecorderErrorCb, SessionRecorderErrorType type,
                        void *userData)
   {
      auto *self = static_cast<Host *>(userData);
      std::lock_guard<std::mutex> hold(self->lock);
      self->failures++;
      self->lastFailure = type;
      self->recordsAfterFailure = 0;
   }
   SessionRecorderErrorType lastFailure = SR_GENERAL_DECODE_ERROR;
};

std::string ServerInit()
{
   // 496x240, 32 bits, depth 24, little-endian true colour, 8 bits per channel, name "desk".
   static const unsigned char kInit[] = {0x01, 0xF0, 0x00, 0xF0, 32,  24,  0,   1,  0, 255,
                                         0,    255,  0,    255,  16,  8,   0,   0,  0, 0,
                                         0,    0,    0,    4,    'd', 'e', 's', 'k'};
   return std::string(reinterpret_cast<const char *>(kInit), sizeof kInit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   UseScratchSslRoot();
   const uint8_t options = data[0];
   std::string stream((options & 0x80) != 0 ? std::string() : ServerInit());
   stream.append(reinterpret_cast<const char *>(data + 1), size - 1);

   Layer layer;
   gLayer = &layer;
   Host host;
   {
      auto client = std::make_shared<VncRecorderClient>(kOps);
      Require(client->Init(2, 7, "127.0.0.1", "5901", "v", false, Host::OnData, nullptr, &host,
                           Host::Notifier));
      FlarnSocketClientParams params{};
      client->OnFlarnSocketConnected(params);
      Require(layer.listenerEvents != nullptr);
      layer.listenerEvents->onConnect("flarn-*", kListener, nullptr, 0, 7, layer.listenerData);
      layer.listenerEvents->onPeerOpen("FLARN-MKS", kListener,
                                       reinterpret_cast<KlcOpenChan *>(kDisplay), 0, 7, nullptr, 0,
                                       layer.listenerData);
      const Channel display = layer.channels[kDisplay];
      Require(display.events != nullptr);
      display.events->onOpen(kDisplay, 0, 0, nullptr, 0, display.clientData);

      std::mt19937 chunks(options & 0x7F);
      for (size_t at = 0; at < stream.size();) {
         const size_t n = std::min(size_t(1) << (chunks() % 17), stream.size() - at);
         void *buffer = malloc(n);
         memcpy(buffer, stream.data() + at, n);
         layer.outstanding.insert(buffer);
         display.events->onRecv(kDisplay, 0, buffer, uint32_t(n), display.clientData);
         at += n;
      }
      display.events->onClose(kDisplay, 0, display.clientData);
      Require(layer.outstanding.empty() && layer.foreignReturns == 0);
      layer.listenerEvents->onClose(kListener, layer.listenerData);
      client->OnFlarnSocketClosed(true, ZNXCONNECT_SERVER_ERROR);
      client->Cleanup();
   }
   // Stop delivered everything: every stream that started has ended, the failure came last.
   for (const auto &entry : host.state) {
      Require(entry.second == 2);
   }
   Require(host.failures >= 1 && host.lastFailure == SR_NETWORK_INTERRUPT_ERROR &&
           host.recordsAfterFailure == 0);
   gLayer = nullptr;
   return 0;
}
