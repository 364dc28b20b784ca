#include "demoViewer.h"

#include "flarnKlcBackend.h"
#include "sslVerify.h"
#include "str.h"
#include "userlock.h"
#include "vlkPoll.h"
#include "vncDecode.h"
#include "vncError.h"
#include "webSocket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace demo {

namespace {

constexpr int32_t kClientSessionId = 1;
constexpr uint32_t kBlock = 16;
// States of a block in the painting record.
constexpr uint8_t kBlockWanted = 0; // on a screen, not painted yet
constexpr uint8_t kBlockPainted = 1;
constexpr uint8_t kBlockUnused = 2; // outside every screen
constexpr const char *kDisplayChannel = "flarn-mks";
const char *const kProtocols[] = {"velkor-klc.2", "velkor-klc", nullptr};

// What an unauthenticated RFB 3.8 server says before its initialisation message: the version,
// one security type (None) and the security result "OK".
constexpr uint8_t kHandshake[] = {'R', 'F', 'B',  ' ', '0', '0', '3', '.', '0',
                                  '0', '8', '\n', 1,   1,   0,   0,   0,   0};

// Lossy encodings, left out of the offer in lossless mode.
constexpr VNCCapBit kLossyEncodings[] = {VNC_CAP_JPEG_RECT,        VNC_CAP_TIGHT_QUALITY_6,
                                         VNC_CAP_FLARN_CODEC_RECT, VNC_CAP_TIGHT_DIFF_COMP_RECT,
                                         VNC_CAP_H264_RECT,        VNC_CAP_H264_YUV444_RECT,
                                         VNC_CAP_H264_MP4_RECT};

} // namespace

struct Viewer::Channel {
   Viewer *viewer;
   KlcChannelHandle handle = nullptr;
   bool display;
   bool closed = false;
};

Viewer::Viewer() : lock_(MXUser_CreateRecLock("demoViewerSocket", 0)) {}

Viewer::~Viewer()
{
   Close();
   VNCDecode_FreeDecoder(decoder_);
   if (asock_ != nullptr) {
      AsyncSocket_SetErrorFn(asock_, nullptr, nullptr);
      AsyncSocket_Close(asock_);
   }
   if (backend_ != nullptr) {
      FlarnKlcBackend_Release(backend_);
   }
   if (listener_ != nullptr) {
      KLCLIB_CloseListener(listener_);
      for (int i = 0; i < 20; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      }
   }
   if (instance_ != nullptr) {
      KLCLIB_Uninit(instance_);
   }
   if (mainInstance_ != nullptr) {
      KLCLIB_Uninit(mainInstance_);
   }
   MXUser_DestroyRecLock(lock_);
}

namespace {

uint32_t klcAdd(KlcPollFn cb, void *data, uint32_t flags, uint64_t delayUs)
{
   int pollFlags = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
   return Poll_Callback(POLL_CS_MAIN, pollFlags, cb, data, POLL_REALTIME,
                        static_cast<int64_t>(delayUs), nullptr) == POLL_STATUS_OK
              ? 0
              : 1;
}

uint32_t klcRemove(KlcPollFn cb, void *data, uint32_t flags)
{
   int pollFlags = (flags & KLC_POLL_FLAG_PERIODIC) != 0 ? POLL_FLAG_PERIODIC : 0;
   return Poll_CallbackRemove(POLL_CS_MAIN, pollFlags, cb, data, POLL_REALTIME) ? 0 : 1;
}

} // namespace

bool Viewer::Start(const ViewerOptions &options, std::string *error)
{
   options_ = options;
   // The process's main instance holds the layer's tokens; the session lives in an instance of
   // its own beside it.
   KlcInstanceBe be = {klcAdd, klcRemove};
   if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", &be, nullptr, &mainInstance_) !=
           KLC_STATUS_SUCCESS ||
       KLCLIB_Init(0, nullptr, "demoViewer", &be, nullptr, &instance_) != KLC_STATUS_SUCCESS) {
      *error = "the channel layer did not start";
      return false;
   }
   KlcListenerEvents listenerEvents = {OnListenerConnect, OnPeerOpen, OnListenerClose, nullptr};
   if (KLCLIB_CreateListenerInstance(instance_, 0, kClientSessionId, "flarn*", &listenerEvents,
                                     this, &listener_) != KLC_STATUS_SUCCESS ||
       KLCLIB_ActivateListener(listener_) != KLC_STATUS_SUCCESS) {
      *error = "the channel listener did not start";
      return false;
   }

   VNCDecoderOptions decoderOptions{};
   if (options.lossless) {
      for (VNCCapBit bit : kLossyEncodings) {
         decoderOptions.disabledEncodings[bit] = true;
      }
   }
   VNCDecoderCallbacks callbacks{};
   callbacks.read = DecoderRead;
   callbacks.write = DecoderWrite;
   callbacks.error = DecoderError;
   callbacks.modeChange = DecoderModeChange;
   callbacks.serverInit = DecoderServerInit;
   callbacks.updateRect = DecoderUpdateRect;
   VNCDecode_CreateDecoder(&decoderOptions, &callbacks, &decoder_);
   VNCDecode_Start(decoder_, this, nullptr);

   SSLVerifyParam verify{};
   verify.verifyMode = SSL_VERIFY_THUMBPRINT;
   Str_Strcpy(verify.hostName, "localhost", sizeof verify.hostName);
   Str_Strcpy(verify.thumbprint, options.thumbprint.c_str(), sizeof verify.thumbprint);
   WebSocketConnectArgs args;
   AsyncSocketInitWebSocketConnectArgs(&args);
   args.url = options.url.c_str();
   args.hostName = "localhost"; // the certificate's name, sent as the TLS server name
   args.verifyParams = &verify;
   args.protocols = kProtocols;
   args.connectFn = OnConnect;
   args.connectClientData = this;
   AsyncSocketPollParams poll = {0, lock_, POLL_CS_MAIN, nullptr};
   args.pollParams = &poll;
   int err = 0;
   args.outError = &err;
   MXUser_AcquireRecLock(lock_);
   asock_ = AsyncSocketConnectWebSocketHelper(&args);
   if (asock_ != nullptr) {
      AsyncSocket_SetErrorFn(asock_, OnConnectError, this);
   }
   MXUser_ReleaseRecLock(lock_);
   if (asock_ == nullptr) {
      *error = "cannot connect to " + options.url + ": " + AsyncSocket_Err2String(err);
      return false;
   }
   return true;
}

void Viewer::Pump(int timeoutUs)
{
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, timeoutUs);
   FeedDecoder();
}

void Viewer::Close()
{
   if (session_ != nullptr) {
      KlcSessionCloseParams p{KLC_SESSION_CLOSE_NORMAL, KLC_SESSION_CLOSE_FORCE};
      KLCLIB_CloseSession(session_, &p);
      session_ = nullptr;
      for (int i = 0; i < 50; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      }
   }
}

bool Viewer::FullyPainted() const
{
   return !painted_.empty() && std::none_of(painted_.begin(), painted_.end(),
                                            [](uint8_t b) { return b == kBlockWanted; });
}

std::vector<UpdateRect> Viewer::TakeRects()
{
   std::vector<UpdateRect> out;
   out.swap(rects_);
   return out;
}

void Viewer::Fail(const std::string &why)
{
   if (failure_.empty()) {
      failure_ = why;
   }
}

// ---- Connection and session ----

void Viewer::OnConnect(AsyncSocket *asock, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   KlcTransportBe be;
   self->backend_ = FlarnKlcBackend_Create(self->lock_, 0, FlarnKlcOwner{}, &be);
   KlcSessionEvents events = {OnEstablished, OnSessionError, nullptr, OnSessionClose};
   if (KLCLIB_OpenSession(self->instance_, &be, kClientSessionId, 0, &events, self, {},
                          &self->session_) != KLC_STATUS_SUCCESS) {
      self->Fail("the client session did not open");
      return;
   }
   FlarnKlcBackend_BindSession(self->backend_, self->session_, kClientSessionId);
   FlarnKlcBackendDesc desc{};
   desc.asock = asock;
   desc.asockErrorCb = OnSocketError;
   desc.isControlAsock = true;
   if (FlarnKlcBackend_Add(self->backend_, &desc) != KLC_STATUS_SUCCESS) {
      self->Fail("the connection could not carry the session");
      return;
   }
   self->asock_ = nullptr; // the session transport's now
   if (KLCLIB_StartSession(self->session_) != KLC_STATUS_SUCCESS) {
      self->Fail("the client session did not start");
      return;
   }
   self->sessionStarted_ = true;
}

void Viewer::OnConnectError(int error, AsyncSocket *, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   self->Fail(std::string("the connection failed: ") + AsyncSocket_Err2String(error));
}

void Viewer::OnSocketError(int, AsyncSocket *, uint32_t, const FlarnKlcOwner *) {}

void Viewer::OnEstablished(KlcSessionHandle, void *) {}

void Viewer::OnSessionError(KlcSessionHandle, uint32_t status, void *cd)
{
   static_cast<Viewer *>(cd)->Fail("the session failed with status " + std::to_string(status));
}

void Viewer::OnSessionClose(KlcSessionHandle, uint32_t reason, void *cd)
{
   auto *self = static_cast<Viewer *>(cd);
   self->Fail("the server closed the session (reason " + std::to_string(reason) + ")");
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
   std::unique_ptr<Channel> &slot = display ? self->display_ : self->audio_;
   if (slot != nullptr) {
      KLCLIB_RejectChannel(request, 0, nullptr, 0);
      return;
   }
   slot.reset(new Channel{self, nullptr, display});
   KlcChannelEvents events = {OnChannelOpen, OnChannelClose, OnSendComplete, nullptr,
                              OnRecv,        OnPause,        OnResume};
   uint32_t id = 0;
   if (KLCLIB_AcceptChannel(request, 0, &events, nullptr, 0, slot.get(), &id) !=
       KLC_STATUS_SUCCESS) {
      slot.reset();
      if (display) {
         self->Fail("the display channel could not be accepted");
      }
      return;
   }
   if (display) {
      std::lock_guard<std::mutex> g(self->bytesLock_);
      self->incoming_.insert(self->incoming_.end(), std::begin(kHandshake), std::end(kHandshake));
   }
}

void Viewer::OnChannelOpen(KlcChannelHandle channel, uint32_t, uint32_t, const void *, uint32_t,
                           void *cd)
{
   static_cast<Channel *>(cd)->handle = channel;
}

void Viewer::OnChannelClose(KlcChannelHandle, uint32_t reason, void *cd)
{
   auto *c = static_cast<Channel *>(cd);
   c->closed = true;
   if (c->display) {
      c->viewer->Fail("the display channel closed (reason " + std::to_string(reason) + ")");
   }
}

void Viewer::OnSendComplete(KlcChannelHandle, uint32_t, void *buffer, uint32_t, void *, void *,
                            uint32_t)
{
   free(buffer);
}

void Viewer::OnRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t length, void *cd)
{
   auto *c = static_cast<Channel *>(cd);
   if (c->handle == nullptr) {
      c->handle = channel;
   }
   if (c->display) {
      const auto *p = static_cast<const uint8_t *>(data);
      std::lock_guard<std::mutex> g(c->viewer->bytesLock_);
      c->viewer->incoming_.insert(c->viewer->incoming_.end(), p, p + length);
   }
   KLCLIB_RecvComplete(channel, data);
}

void Viewer::OnPause(KlcChannelHandle, void *) {}

void Viewer::OnResume(KlcChannelHandle, void *) {}

// ---- Decoder ----

void Viewer::FeedDecoder()
{
   if (decoder_ == nullptr) {
      return;
   }
   for (;;) {
      if (!readPending_ || VNCDecode_GetStatus(decoder_) != VNC_SUCCESS) {
         return;
      }
      uint32_t n = 0;
      {
         std::lock_guard<std::mutex> g(bytesLock_);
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
   if (self->serverInit_ && self->display_ != nullptr && self->display_->handle != nullptr &&
       !self->display_->closed) {
      void *copy = malloc(length);
      memcpy(copy, buffer, length);
      if (KLCLIB_Send(self->display_->handle, 0, 0, copy, length, nullptr, nullptr) !=
          KLC_STATUS_SUCCESS) {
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

} // namespace demo
