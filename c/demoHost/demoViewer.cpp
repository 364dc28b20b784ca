#include "demoViewer.h"

#include "endReason.h"

#include "flarnClient.h"
#include "sslVerify.h"
#include "str.h"
#include "vlkPoll.h"
#include "vncDecode.h"
#include "vncError.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace demo {

namespace {

// The Klc session id of the viewer's one connection (its own choice).
constexpr uint32_t kSessionId = 7;
constexpr uint32_t kBlock = 16;
// States of a block in the painting record.
constexpr uint8_t kBlockWanted = 0; // on a screen, not painted yet
constexpr uint8_t kBlockPainted = 1;
constexpr uint8_t kBlockUnused = 2; // outside every screen
constexpr const char *kDisplayChannel = "flarn-mks";
constexpr const char *kAudioChannel = "flarn-audio";

// What an unauthenticated RFB 3.8 server says before its initialisation message: the version,
// one security type (None) and the security result "OK".
constexpr uint8_t kHandshake[] = {'R', 'F', 'B',  ' ', '0', '0', '3', '.', '0',
                                  '0', '8', '\n', 1,   1,   0,   0,   0,   0};

// The Flarn codec protocol version the decoder reads up to.
constexpr uint32_t kFlarnProtocolVersion = 3;
// The update cache and the shared block cache of the codec: room for two 2560x1600 screens of
// blocks (3 bytes a pixel, with the cache's margin of 1.75).
constexpr uint32_t kUpdateCacheKiB = 65536;
constexpr uint32_t kUpdateCacheSlots = 64;

// Lossy encodings, left out of the offer in lossless mode.
constexpr VNCCapBit kLossyEncodings[] = {VNC_CAP_JPEG_RECT,        VNC_CAP_TIGHT_QUALITY_6,
                                         VNC_CAP_FLARN_CODEC_RECT, VNC_CAP_TIGHT_DIFF_COMP_RECT,
                                         VNC_CAP_H264_RECT,        VNC_CAP_H264_YUV444_RECT,
                                         VNC_CAP_H264_MP4_RECT};

} // namespace

Viewer::~Viewer()
{
   Close();
   VNCDecode_FreeDecoder(decoder_);
}

bool Viewer::Start(const ViewerOptions &options, std::string *error)
{
   options_ = options;
   VNCDecoderOptions &decoderOptions = decoderOptions_;
   decoderOptions = {};
   if (options.lossless) {
      for (VNCCapBit bit : kLossyEncodings) {
         decoderOptions.disabledEncodings[bit] = true;
      }
   } else if (!options.withoutCodec) {
      // The Flarn codec at the highest version this decoder reads, with slices decoded side by
      // side and the shared block cache (which slices need) within the update cache's budget.
      decoderOptions.allowFlarnCodec = true;
      decoderOptions.flarnMaxProtocolVersion = kFlarnProtocolVersion;
      decoderOptions.allowFlarnSlices = true;
      decoderOptions.allowFlarnDynamicSlices = true;
      decoderOptions.asyncFlarnDecode = true;
      decoderOptions.updateCacheKiB = kUpdateCacheKiB;
      decoderOptions.updateCacheMaxSlots = kUpdateCacheSlots;
   }
   if (options.withoutCodec) {
      decoderOptions.disabledEncodings[VNC_CAP_FLARN_CODEC_RECT] = true;
   }
   StartDecoder();

   FlarnSocket_Init(false);
   clientUp_ = true;
   SSLVerifyParam verify{};
   verify.verifyMode = SSL_VERIFY_THUMBPRINT;
   Str_Strcpy(verify.hostName, "localhost", sizeof verify.hostName);
   Str_Strcpy(verify.thumbprint, options.thumbprint.c_str(), sizeof verify.thumbprint);
   FlarnSocketClientConnectParams params{};
   params.url = options.url.c_str();
   params.sslParams = options.url.rfind("wss://", 0) == 0 ? &verify : nullptr;
   params.fqdn = "localhost"; // the certificate's name, sent as the TLS server name
   params.klcSessionId = kSessionId;
   FlarnSocket_InitQoSPolicy(&params.qosPolicy);
   // The WebSocket alone, or its data over the Tolm connection the host announces (the session
   // starts only once that is up).
   params.tcpOnly = options.udp ? 0 : 1;
   params.alwaysWaitForTolm = options.udp ? 1 : 0;
   params.udpPort = options.udpPort;
   // Network continuity and the Klc close sequence are always offered: a close in order, its own
   // or the host's, is then told apart from a lost network. It comes back only with --reconnect.
   params.networkContinuity = 1;
   params.reconnectInternal = options.reconnect ? 1 : 0;
   params.klcCloseSeq = 1;
   params.callbacks = {OnConnected, OnClosed, nullptr, this};
   int32_t err = 0;
   if (FlarnSocket_Connect(&err, params) != int32_t(kSessionId)) {
      *error = "cannot connect to " + options.url + " (error " + std::to_string(err) + ")";
      return false;
   }
   connecting_ = true;
   return true;
}

void Viewer::Pump(int timeoutUs)
{
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs);
   FeedDecoder();
}

void Viewer::Close()
{
   if (connecting_) {
      connecting_ = false;
      FlarnSocket_Close(kSessionId, ZNXCONNECT_USER_INIT_DISCONNECT);
      for (int i = 0; i < 50; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      }
   }
   KlcListenerHandle listener = nullptr;
   {
      std::lock_guard<std::mutex> g(lock_);
      std::swap(listener, listener_);
   }
   if (listener != nullptr) {
      KLCLIB_CloseListener(listener);
      for (int i = 0; i < 20; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      }
   }
   if (clientUp_) {
      clientUp_ = false;
      FlarnSocket_Uninit();
   }
}

std::string Viewer::Failure() const
{
   std::lock_guard<std::mutex> g(lock_);
   return failure_;
}

bool Viewer::FullyPainted() const
{
   return !painted_.empty() && std::none_of(painted_.begin(), painted_.end(),
                                            [](uint8_t b) { return b == kBlockWanted; });
}

uint64_t Viewer::DisplayBytes() const
{
   std::lock_guard<std::mutex> g(lock_);
   return displayBytes_;
}

std::vector<UpdateRect> Viewer::TakeRects()
{
   std::vector<UpdateRect> out;
   out.swap(rects_);
   return out;
}

void Viewer::Fail(const std::string &why)
{
   std::lock_guard<std::mutex> g(lock_);
   if (failure_.empty()) {
      failure_ = why;
   }
}

// ---- Connection and channels ----

// The session is up: the server's channel requests wait in the channel layer until a listener
// for their names is there.
void Viewer::OnConnected(uint32_t klcSessionId, FlarnSocketClientParams params, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   {
      std::lock_guard<std::mutex> g(self->lock_);
      self->overTolm_ = params.primaryIsData == 0;
   }
   if (self->options_.udp && params.primaryIsData != 0) {
      self->Fail("the host offered no Tolm connection");
      return;
   }
   {
      std::lock_guard<std::mutex> g(self->lock_);
      if (self->listener_ != nullptr) {
         self->cameBack_ = true;
         fprintf(stderr, "demoView: back in the session\n");
         return; // a reconnect: the session and its channels go on
      }
   }
   KlcListenerEvents events = {OnListenerConnect, OnPeerOpen, OnListenerClose, nullptr};
   KlcListenerHandle listener = nullptr;
   if (KLCLIB_CreateListener(0, int32_t(klcSessionId), "flarn*", &events, self, &listener) !=
       KLC_STATUS_SUCCESS) {
      self->Fail("the channel listener could not be created");
      return;
   }
   {
      std::lock_guard<std::mutex> g(self->lock_);
      self->listener_ = listener;
   }
   if (KLCLIB_ActivateListener(listener) != KLC_STATUS_SUCCESS) {
      self->Fail("the channel listener did not start");
   }
}

void Viewer::OnClosed(uint32_t, uint8_t fromTransport, int32_t reason, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   if (self->options_.reconnect && fromTransport != 0 && reason == ZNXCONNECT_NETWORK_FAILURE) {
      fprintf(stderr, "demoView: the connection dropped; coming back with the session's cookie\n");
      return; // the client comes back by itself
   }
   // Without the transport the session closed by the Klc close sequence: the host ended it.
   self->Fail(fromTransport != 0
                  ? "the connection ended: " + EndReasonInWords(reason)
                  : "the host ended the session (Klc close reason " + std::to_string(reason) + ")");
}

void Viewer::OnListenerConnect(const char *, KlcListenerHandle, KlcSessionHandle, uint32_t,
                               uint32_t, void *)
{
}

void Viewer::OnListenerClose(KlcListenerHandle, void *) {}

// The server opens the display channel and the audio channel; audio is accepted and dropped.
void Viewer::OnPeerOpen(const char *name, KlcListenerHandle, KlcOpenChan *request, uint32_t,
                        uint32_t, const void *, uint32_t, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   const bool display = strcmp(name, kDisplayChannel) == 0;
   const bool audio = strcmp(name, kAudioChannel) == 0;
   {
      std::lock_guard<std::mutex> g(self->lock_);
      bool &accepted = display ? self->displayAccepted_ : self->audioAccepted_;
      // A session that came back after a network failure opens its channels anew.
      const bool again =
          self->options_.reconnect && (audio || self->displayClosed_ || self->cameBack_);
      if ((!display && !audio) || (accepted && !again)) {
         KLCLIB_RejectChannel(request, 0, nullptr, 0);
         return;
      }
      if (display && accepted) {
         self->cameBack_ = false;
         self->displayClosed_ = false;
         self->display_ = nullptr;
         self->incoming_.clear();
         self->restartDecoder_ = true;
      }
      accepted = true;
      if (display) {
         self->incoming_.insert(self->incoming_.end(), std::begin(kHandshake),
                                std::end(kHandshake));
      }
   }
   KlcChannelEvents events = {
       OnChannelOpen, OnChannelClose, OnSendComplete, nullptr, display ? OnRecv : OnAudioRecv,
       OnPause,       OnResume};
   uint32_t id = 0;
   if (KLCLIB_AcceptChannel(request, 0, &events, nullptr, 0, display ? self : nullptr, &id) !=
           KLC_STATUS_SUCCESS &&
       display) {
      self->Fail("the display channel could not be accepted");
   }
}

void Viewer::OnChannelOpen(KlcChannelHandle channel, uint32_t, uint32_t, const void *, uint32_t,
                           void *cd)
{
   if (cd != nullptr) {
      auto *self = static_cast<Viewer *>(cd);
      std::lock_guard<std::mutex> g(self->lock_);
      self->display_ = channel;
   }
}

void Viewer::OnChannelClose(KlcChannelHandle, uint32_t reason, void *cd)
{
   if (cd != nullptr) {
      auto *self = static_cast<Viewer *>(cd);
      {
         std::lock_guard<std::mutex> g(self->lock_);
         self->displayClosed_ = true;
      }
      // With network continuity the channels close with the network and open again when the
      // session comes back.
      if (!self->options_.reconnect) {
         self->Fail("the display channel closed (reason " + std::to_string(reason) + ")");
      }
   }
}

void Viewer::OnSendComplete(KlcChannelHandle, uint32_t, void *buffer, uint32_t, void *, void *,
                            uint32_t)
{
   free(buffer);
}

void Viewer::OnRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t length, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   {
      const auto *p = static_cast<const uint8_t *>(data);
      std::lock_guard<std::mutex> g(self->lock_);
      if (self->display_ == nullptr) {
         self->display_ = channel;
      }
      self->incoming_.insert(self->incoming_.end(), p, p + length);
      self->displayBytes_ += length;
   }
   KLCLIB_RecvComplete(channel, data);
}

void Viewer::OnAudioRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t, void *)
{
   KLCLIB_RecvComplete(channel, data);
}

void Viewer::OnPause(KlcChannelHandle, void *) {}

void Viewer::OnResume(KlcChannelHandle, void *) {}

// ---- Decoder ----

// A fresh decoder, as at the start or for the display channel of a session that came back.
void Viewer::StartDecoder()
{
   VNCDecoderCallbacks callbacks{};
   callbacks.read = DecoderRead;
   callbacks.write = DecoderWrite;
   callbacks.error = DecoderError;
   callbacks.modeChange = DecoderModeChange;
   callbacks.serverInit = DecoderServerInit;
   callbacks.updateRect = DecoderUpdateRect;
   callbacks.beginSoftwareDecode = DecoderBeginDecode;
   callbacks.renderTime = DecoderRenderTime;
   VNCDecode_CreateDecoder(&decoderOptions_, &callbacks, &decoder_);
   VNCDecode_Start(decoder_, this, nullptr);
}

void Viewer::FeedDecoder()
{
   bool restart = false;
   {
      std::lock_guard<std::mutex> g(lock_);
      std::swap(restart, restartDecoder_);
   }
   if (restart) {
      // The decoder goes with its picture; the new channel starts with the handshake.
      VNCDecode_FreeDecoder(decoder_);
      decoder_ = nullptr;
      framebuffer_ = nullptr;
      painted_.clear();
      screens_.clear();
      width_ = height_ = 0;
      readPending_ = false;
      serverInit_ = false;
      StartDecoder();
      reconnects_++;
   }
   if (decoder_ == nullptr) {
      return;
   }
   for (;;) {
      if (!readPending_ || VNCDecode_GetStatus(decoder_) != VNC_SUCCESS) {
         return;
      }
      uint32_t n = 0;
      {
         std::lock_guard<std::mutex> g(lock_);
         if (incoming_.size() < std::max<uint32_t>(readNeed_, 1)) {
            return;
         }
         n = static_cast<uint32_t>(std::min<size_t>(incoming_.size(), readRoom_));
         std::copy_n(incoming_.begin(), n, readBuf_);
         incoming_.erase(incoming_.begin(), incoming_.begin() + n);
      }
      readPending_ = false;
      VNCDecode_CompleteRead(decoder_, n);
   }
}

void Viewer::DecoderRead(void *cd, uint8_t *buffer, uint32_t needed, uint32_t room)
{
   auto *self = static_cast<Viewer *>(cd);
   self->readPending_ = true;
   self->readBuf_ = buffer;
   self->readNeed_ = needed;
   self->readRoom_ = room;
}

// Answers to the stand-in handshake stay here; the rest goes out on the display channel.
void Viewer::DecoderWrite(void *cd, uint8_t *buffer, uint32_t length)
{
   auto *self = static_cast<Viewer *>(cd);
   KlcChannelHandle channel = nullptr;
   {
      std::lock_guard<std::mutex> g(self->lock_);
      channel = self->displayClosed_ ? nullptr : self->display_;
   }
   if (self->serverInit_ && channel != nullptr) {
      void *copy = malloc(length);
      memcpy(copy, buffer, length);
      if (KLCLIB_Send(channel, 0, 0, copy, length, nullptr, nullptr) != KLC_STATUS_SUCCESS) {
         free(copy);
         self->Fail("a client message could not be sent");
      }
   }
   VNCDecode_CompleteWrite(self->decoder_, buffer);
}

void Viewer::DecoderError(void *cd, int32_t code)
{
   static_cast<Viewer *>(cd)->Fail("the decoder failed: " + std::to_string(code) + " " +
                                   VNCErrorToString(code));
}

// A new layout needs a whole new picture: every block that shows part of a screen.
void Viewer::DecoderModeChange(void *cd, const MKSDisplayMode *mode, VNCScreenRect *screens,
                               uint16_t count, uint8_t *fb)
{
   auto *self = static_cast<Viewer *>(cd);
   self->framebuffer_ = fb;
   self->width_ = mode->width;
   self->height_ = mode->height;
   self->screens_.clear();
   for (uint16_t i = 0; i < count; i++) {
      self->screens_.push_back({uint32_t(std::max(0, screens[i].x)),
                                uint32_t(std::max(0, screens[i].y)), screens[i].width,
                                screens[i].height});
   }
   if (self->screens_.empty()) {
      self->screens_.push_back({0, 0, mode->width, mode->height});
   }
   const uint32_t columns = (mode->width + kBlock - 1) / kBlock;
   const uint32_t rows = (mode->height + kBlock - 1) / kBlock;
   self->painted_.assign(size_t(columns) * rows, kBlockUnused);
   for (const UpdateRect &r : self->screens_) {
      for (uint32_t by = r.y / kBlock; by * kBlock < r.y + r.height && by < rows; by++) {
         for (uint32_t bx = r.x / kBlock; bx * kBlock < r.x + r.width && bx < columns; bx++) {
            self->painted_[size_t(by) * columns + bx] = kBlockWanted;
         }
      }
   }
}

void Viewer::DecoderServerInit(void *cd, const uint8_t *message, uint32_t length)
{
   auto *self = static_cast<Viewer *>(cd);
   self->serverInit_ = true;
   if (length >= 4) {
      self->initWidth_ = uint32_t(message[0]) << 8 | message[1];
      self->initHeight_ = uint32_t(message[2]) << 8 | message[3];
   }
   if (length >= 24) {
      uint32_t nameLength = uint32_t(message[20]) << 24 | uint32_t(message[21]) << 16 |
                            uint32_t(message[22]) << 8 | message[23];
      nameLength = std::min(nameLength, length - 24);
      self->desktopName_.assign(reinterpret_cast<const char *>(message + 24), nameLength);
   }
}

void Viewer::DecoderUpdateRect(void *cd, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
   auto *self = static_cast<Viewer *>(cd);
   self->rects_.push_back({x, y, w, h});
   self->updateRects_++;
   self->lastUpdate_ = std::chrono::steady_clock::now();
   if (self->painted_.empty() || w == 0 || h == 0) {
      return;
   }
   // The part of each block that matters is the part on the rectangle's screen.
   UpdateRect area = {0, 0, self->width_, self->height_};
   for (const UpdateRect &s : self->screens_) {
      if (x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height) {
         area = s;
         break;
      }
   }
   const uint32_t columns = (self->width_ + kBlock - 1) / kBlock;
   const uint32_t areaX1 = std::min(area.x + area.width, self->width_);
   const uint32_t areaY1 = std::min(area.y + area.height, self->height_);
   const uint32_t x1 = std::min(x + w, areaX1), y1 = std::min(y + h, areaY1);
   for (uint32_t by = y / kBlock; by * kBlock < y1; by++) {
      for (uint32_t bx = x / kBlock; bx * kBlock < x1; bx++) {
         const uint32_t bx0 = std::max(bx * kBlock, area.x), by0 = std::max(by * kBlock, area.y);
         const uint32_t bx1 = std::min((bx + 1) * kBlock, areaX1);
         const uint32_t by1 = std::min((by + 1) * kBlock, areaY1);
         uint8_t &b = self->painted_[size_t(by) * columns + bx];
         if (b == kBlockWanted && bx0 >= x && by0 >= y && bx1 <= x1 && by1 <= y1) {
            b = kBlockPainted;
         }
      }
   }
}

// Called with flag 1 before the payload of a codec region is decoded, with 0 for other pixels.
void Viewer::DecoderBeginDecode(void *cd, uint32_t, uint32_t codecRegion)
{
   if (codecRegion != 0) {
      static_cast<Viewer *>(cd)->codecFrames_++;
   }
}

// The decoder has rendered an update.
uint64_t Viewer::DecoderRenderTime(VNCDecoder *, uint64_t, void *cd)
{
   static_cast<Viewer *>(cd)->updates_++;
   return 0;
}

} // namespace demo
