// The demo's viewer: the client end of a Flarn connection. The Flarn client connects to a
// "wss://" URL with a ticket (the server's certificate checked against its SHA-256 thumbprint) and
// runs the Klc session, over the WebSocket or over the Tolm connection the server announces; the
// viewer accepts the server's "flarn-mks" display channel in it and feeds the channel to the client
// decoder, which rebuilds the desktop in memory.
//
// The display channel starts at the server initialisation message (no version or security
// exchange); the decoder is given the exchange of an unauthenticated RFB 3.8 server first and its
// answers to it are not sent.
//
// The decoder runs on the caller's thread through Pump; channel callbacks may come on the channel
// layer's threads and only queue bytes.
#pragma once

#include "klclib.h"
#include "vncDecode.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MKSDisplayMode;
struct VNCDecoder;
struct VNCScreenRect;
struct FlarnSocketClientParams;

namespace demo {

struct ViewerOptions {
   std::string url;
   std::string thumbprint;    // SHA-256 "AB:CD:..." of the server's certificate
   bool lossless = false;     // offer no lossy encodings (JPEG, quality levels, codec regions)
   bool withoutCodec = false; // leave the Flarn codec out of the offer
   bool reconnect = false;    // network continuity: come back by itself after a network failure
   bool udp = false;          // carry the session's data over Tolm (UDP) instead of the WebSocket
   uint16_t udpPort = 0;      // the Tolm port to reach (a relay's), 0: the one the host announces
};

struct UpdateRect {
   uint32_t x, y, width, height;
};

class Viewer {
 public:
   Viewer() = default;
   ~Viewer();
   Viewer(const Viewer &) = delete;
   Viewer &operator=(const Viewer &) = delete;

   // Starts the connection; false with *error set when it cannot even start. One Viewer per
   // process.
   bool Start(const ViewerOptions &options, std::string *error);
   // One poll pass of at most timeoutUs, then the display bytes that arrived.
   void Pump(int timeoutUs);
   // Closes the connection as the user would and waits a little for the close to go out.
   void Close();

   // Why the connection failed, or "" while it has not.
   std::string Failure() const;
   bool ServerInitSeen() const { return serverInit_; }
   // How often the session came back after a network failure (with reconnect).
   int Reconnects() const { return reconnects_; }
   // Whether the session's data travels over Tolm (known once connected).
   bool OverTolm() const
   {
      std::lock_guard<std::mutex> g(lock_);
      return overTolm_;
   }
   // The desktop size the server initialisation message gave.
   uint32_t InitWidth() const { return initWidth_; }
   uint32_t InitHeight() const { return initHeight_; }
   // Every 16-pixel block that shows part of a screen has been painted at least once since the
   // layout last changed.
   bool FullyPainted() const;
   // When the last update rectangle arrived.
   std::chrono::steady_clock::time_point LastUpdate() const { return lastUpdate_; }

   // The desktop: 32-bit pixels 0x00RRGGBB (blue in the lowest byte), Width() * 4 bytes a row.
   const uint8_t *Framebuffer() const { return framebuffer_; }
   uint32_t Width() const { return width_; }
   uint32_t Height() const { return height_; }
   const std::string &DesktopName() const { return desktopName_; }
   // The layout's screens (x, y, width, height).
   const std::vector<UpdateRect> &Screens() const { return screens_; }
   // Update rectangles since the last call.
   std::vector<UpdateRect> TakeRects();
   // Frames of Flarn codec regions decoded so far.
   uint64_t CodecFrames() const { return codecFrames_; }
   // Updates decoded, their rectangles and the display channel's bytes so far.
   uint64_t Updates() const { return updates_; }
   uint64_t UpdateRects() const { return updateRects_; }
   uint64_t DisplayBytes() const;

 private:
   static void OnConnected(uint32_t klcSessionId, FlarnSocketClientParams params, void *self);
   static void OnClosed(uint32_t klcSessionId, uint8_t fromTransport, int32_t reason, void *self);
   static void OnPeerOpen(const char *name, KlcListenerHandle listener, KlcOpenChan *request,
                          uint32_t caps, uint32_t sessionId, const void *data, uint32_t length,
                          void *self);
   static void OnListenerConnect(const char *, KlcListenerHandle, KlcSessionHandle, uint32_t,
                                 uint32_t, void *);
   static void OnListenerClose(KlcListenerHandle, void *);
   static void OnChannelOpen(KlcChannelHandle, uint32_t, uint32_t, const void *, uint32_t, void *);
   static void OnChannelClose(KlcChannelHandle channel, uint32_t reason, void *self);
   static void OnSendComplete(KlcChannelHandle, uint32_t, void *buffer, uint32_t, void *, void *,
                              uint32_t);
   static void OnRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t length, void *self);
   static void OnAudioRecv(KlcChannelHandle channel, uint32_t, void *data, uint32_t, void *);
   static void OnPause(KlcChannelHandle, void *);
   static void OnResume(KlcChannelHandle, void *);

   static void DecoderRead(void *self, uint8_t *buffer, uint32_t needed, uint32_t room);
   static void DecoderWrite(void *self, uint8_t *buffer, uint32_t length);
   static void DecoderError(void *self, int32_t code);
   static void DecoderModeChange(void *self, const MKSDisplayMode *mode, VNCScreenRect *screens,
                                 uint16_t count, uint8_t *fb);
   static void DecoderServerInit(void *self, const uint8_t *message, uint32_t length);
   static void DecoderUpdateRect(void *self, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
   static void DecoderBeginDecode(void *self, uint32_t entry, uint32_t codecRegion);
   static uint64_t DecoderRenderTime(VNCDecoder *decoder, uint64_t updateStartNs, void *self);

   void Fail(const std::string &why);
   void StartDecoder();
   void FeedDecoder();

   ViewerOptions options_;
   bool clientUp_ = false; // between FlarnSocket_Init and FlarnSocket_Uninit
   bool connecting_ = false;

   mutable std::mutex lock_; // guards the fields below up to the decoder's
   KlcListenerHandle listener_ = nullptr;
   KlcChannelHandle display_ = nullptr;
   bool displayAccepted_ = false;
   bool displayClosed_ = false;
   bool cameBack_ = false;       // the session came back; its display channel is to come
   bool restartDecoder_ = false; // a display channel of a session that came back
   bool audioAccepted_ = false;
   bool overTolm_ = false;
   std::deque<uint8_t> incoming_;
   uint64_t displayBytes_ = 0;
   std::string failure_;

   VNCDecoderOptions decoderOptions_{};
   VNCDecoder *decoder_ = nullptr;
   int reconnects_ = 0;
   uint8_t *readBuf_ = nullptr;
   uint32_t readNeed_ = 0;
   uint32_t readRoom_ = 0;
   bool readPending_ = false;
   bool serverInit_ = false;
   std::string desktopName_;
   uint32_t initWidth_ = 0;
   uint32_t initHeight_ = 0;
   uint8_t *framebuffer_ = nullptr;
   uint32_t width_ = 0;
   uint32_t height_ = 0;
   std::vector<UpdateRect> screens_; // the layout's screens, clipped to the desktop's origin
   std::vector<uint8_t> painted_;    // one byte per 16-pixel block
   std::vector<UpdateRect> rects_;
   uint64_t codecFrames_ = 0;
   uint64_t updates_ = 0;
   uint64_t updateRects_ = 0;
   std::chrono::steady_clock::time_point lastUpdate_{};
};

} // namespace demo
