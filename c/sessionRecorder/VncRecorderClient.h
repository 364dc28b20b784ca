// One recording: a display client of a session's display server on the same machine. It opens a
// Flarn connection to the server's loopback port, accepts the server's "flarn-mks" (display) and
// "flarn-audio" channels, feeds the display stream to the client decoder and turns each screen's
// H.264 stream into MP4 records (SrMP4Packetizer) that one worker thread hands to the host's data
// callback in order. Failures (a network interruption, a screen not sent as video, a decoder
// error) reach the service's notifier from that worker, after the records queued before them.
//
// Always owned through shared references; while the connection, the listener or a channel can
// still call it, it holds a reference to itself. Lock order: the connection mutex, then the
// decoder lock, then the record queue's mutex.
#pragma once

#include "RecordingClient.h"
#include "SrClientRecvBuf.h"
#include "SrMP4Packetizer.h"
#include "SrRecordQueue.h"

#include "klclib.h"
#include "vncDecode.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct ssl_ctx_st;

// The channel-layer and Flarn client operations the client uses; the real ones by default.
struct RecorderTransportOps {
   KlcStatus (*createListener)(uint32_t pluginId, int32_t sessionId, const char *name,
                               const KlcListenerEvents *events, void *clientData,
                               KlcListenerHandle *listener);
   KlcStatus (*activateListener)(KlcListenerHandle listener);
   KlcStatus (*closeListener)(KlcListenerHandle listener);
   KlcStatus (*acceptChannel)(KlcOpenChan *request, uint32_t flags, const KlcChannelEvents *events,
                              const void *initialData, uint32_t initialDataLen, void *clientData,
                              uint32_t *channelId);
   KlcStatus (*rejectChannel)(KlcOpenChan *request, uint32_t reserved, const void *data,
                              uint32_t dataLen);
   KlcStatus (*closeChannel)(KlcChannelHandle channel, uint32_t reason);
   KlcStatus (*send)(KlcChannelHandle channel, uint32_t reserved1, uint32_t reserved2,
                     const void *buf, uint32_t len, void *msgClientData, uint32_t *msgId);
   KlcStatus (*recvComplete)(KlcChannelHandle channel, void *buf);
   int32_t (*connect)(int32_t *outError, FlarnSocketClientConnectParams params);
   int32_t (*close)(uint32_t klcSessionId, ZNXConnectionResult reason);
};

class VncRecorderClient : public RecordingClient,
                          public std::enable_shared_from_this<VncRecorderClient> {
 public:
   static constexpr int32_t kNoKlcSession = -128;
   static constexpr size_t kMaxQueuedRecords = SrRecordQueue::kDefaultCapacity;

   VncRecorderClient();
   explicit VncRecorderClient(const RecorderTransportOps &ops);
   ~VncRecorderClient() override;
   VncRecorderClient(const VncRecorderClient &) = delete;
   VncRecorderClient &operator=(const VncRecorderClient &) = delete;

   // ---- RecordingClient ----
   bool Init(uint32_t version, int32_t sessionId, const std::string &host, const std::string &port,
             const std::string &vAuth, bool useTls, SessionRecorderDataCb dataCb,
             SessionRecorderErrorCb errorCb, void *userData,
             RecordingErrorNotifier notifier) override;
   // Waits up to 30 s for the display channel; a connection not up by then is closed.
   bool Connect(const FlarnSocketClientConnectionCallbacks &callbacks) override;
   void GetMP4Header() override;
   bool Cleanup() override;
   const std::string &GetVAuth() const override { return vAuth_; }
   bool OnFlarnSocketConnected(const FlarnSocketClientParams &params) override;
   void OnFlarnSocketClosed(bool isError, ZNXConnectionResult reason) override;

   // Closes the connection and waits until every open callback has been released.
   bool Disconnect();

   // ---- The decoder's media callbacks (each takes the decoder lock) ----
   void UpdateModeChange(const MKSDisplayMode *mode, const VNCScreenRect *screens, uint16_t count);
   int32_t DecoderH264Reset(uint16_t streamId, const VNCScreenRect *rect);
   void DecoderUpdateNewNALPacket(const uint8_t *data, uint32_t length, uint16_t streamId);
   // A rectangle painted from another encoding than video: one encoder error per recording.
   void DecoderUpdateRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
   void DecoderError(int32_t code);
   // Ends every stream (SR_REASON_SOCKET_CLOSE), queues the network error when asked, and stops
   // the worker once it delivered everything.
   void PostSocketCleanUp(bool networkError);

   // Seams of the media tests: the packetizers' clock and media data limit.
   void SetMediaClock(SrMP4Packetizer::Clock clock);
   void SetMediaDataLimit(uint64_t bytes);

   std::string GetURL() const;

 private:
   struct MP4StreamContext {
      uint32_t width = 0;
      uint32_t height = 0;
      uint32_t streamCount = 0;
      uint32_t nalSequence = 0;
      SrMP4Packetizer packetizer;
   };
   using WorkItem = SrRecordQueue::Item;

   // Connection and channels.
   void ApplySSLOption();
   void ApplySSLSettings();
   bool StartClient();
   bool CreateDecoder();
   void CleanupDecoder();
   bool StartKlc();
   void CleanupKlc();
   void OnKlcCloseCallbacks();
   void ReleaseSelf(std::shared_ptr<VncRecorderClient> &ref, const char *operation);

   static void KlcListenerConnected(const char *name, KlcListenerHandle listener,
                                    KlcSessionHandle session, uint32_t caps, uint32_t sessionId,
                                    void *clientData);
   static void KlcListenerPeerOpen(const char *name, KlcListenerHandle listener,
                                   KlcOpenChan *request, uint32_t caps, uint32_t sessionId,
                                   const void *initialData, uint32_t initialLength,
                                   void *clientData);
   static void KlcListenerClosed(KlcListenerHandle listener, void *clientData);
   static void KlcMksChannelOpen(KlcChannelHandle channel, uint32_t openStatus, uint32_t status,
                                 const void *data, uint32_t length, void *clientData);
   static void KlcMksChannelClose(KlcChannelHandle channel, uint32_t reason, void *clientData);
   static void KlcMksSendComplete(KlcChannelHandle channel, uint32_t status, void *buffer,
                                  uint32_t length, void *clientData, void *msgClientData,
                                  uint32_t msgId);
   static void KlcMksReceived(KlcChannelHandle channel, uint32_t reserved, void *data,
                              uint32_t length, void *clientData);
   static void KlcAudioChannelOpen(KlcChannelHandle channel, uint32_t openStatus, uint32_t status,
                                   const void *data, uint32_t length, void *clientData);
   static void KlcAudioChannelClose(KlcChannelHandle channel, uint32_t reason, void *clientData);
   static void KlcAudioReceived(KlcChannelHandle channel, uint32_t reserved, void *data,
                                uint32_t length, void *clientData);
   static void KlcIgnoredEvent(KlcChannelHandle channel, void *clientData);

   // Decoder input and output.
   static void KlcRead(void *clientData, uint8_t *buffer, uint32_t minimum, uint32_t capacity);
   static void KlcWrite(void *clientData, uint8_t *buffer, uint32_t length);
   static void OnDecoderError(void *clientData, int32_t code);
   static void OnModeChange(void *clientData, const MKSDisplayMode *mode, VNCScreenRect *screens,
                            uint16_t count, uint8_t *framebuffer);
   static void UpdateServerInitialisationCb(void *clientData, const uint8_t *message,
                                            uint32_t length);
   static void AudioDataCb(void *clientData, const uint8_t *pcm, uint32_t length, uint32_t rate,
                           uint32_t bits, uint32_t word, uint32_t channels, uint32_t codecWord,
                           uint64_t stampUs, double ceiling, double expectedQueue);
   static void OnUpdateRect(void *clientData, uint32_t x, uint32_t y, uint32_t width,
                            uint32_t height);
   static void OnNALPacket(void *clientData, const uint8_t *data, uint32_t length, uint16_t stream,
                           uint32_t yuv444);
   static int32_t OnH264Reset(void *clientData, uint16_t stream, const VNCScreenRect *area);
   // Moves queued bytes into the decoder's read request while it can complete it; new data (or
   // null) from the display channel. Under the decoder lock.
   void Receive(KlcChannelHandle channel, void *data, uint32_t length);

   // Streams and records.
   MP4StreamContext &GetMP4StreamContext(uint16_t streamId);
   void onStreamStart(uint16_t streamId, MP4StreamContext &context);
   void SendMetadata(uint16_t streamId, MP4StreamContext &context);
   void onStreamEnd(uint16_t streamId, MP4StreamContext &context,
                    SessionRecorderStreamEndCode code);
   SessionRecorderData NewRecord(uint16_t streamId, const MP4StreamContext &context,
                                 SessionRecorderOpCode op, SessionRecorderDataType type) const;
   void AddWorkItem(const WorkItem &item);
   void Notify(SessionRecorderErrorType type);
   void StopWorker();

   const RecorderTransportOps ops_;

   // Identity and the host's callbacks, set by Init.
   uint32_t version_ = 1;
   int32_t sessionId_ = -1;
   std::string host_;
   std::string port_;
   std::string vAuth_;
   bool useTls_ = true;
   RecordingErrorNotifier notifier_ = nullptr;

   ssl_ctx_st *sslCtx_ = nullptr;

   // Connection.
   std::atomic<int32_t> klcSessionId_{kNoKlcSession};
   char *cookie_ = nullptr;
   std::atomic<bool> socketClosed_{false};
   std::atomic<bool> closeHandled_{false};
   std::atomic<int32_t> openCallbacks_{0};
   std::mutex connectionLock_;
   std::condition_variable connectionChanged_;

   // Channels; handles guarded by the decoder lock.
   KlcListenerHandle listener_ = nullptr;
   int32_t mksChannelId_ = -1;
   KlcChannelHandle mksChannel_ = nullptr;
   int32_t audioChannelId_ = -1;
   KlcChannelHandle audioChannel_ = nullptr;
   bool mksOpen_ = false; // under connectionLock_
   std::shared_ptr<VncRecorderClient> connectionRef_;
   std::shared_ptr<VncRecorderClient> listenerRef_;
   std::shared_ptr<VncRecorderClient> mksRef_;
   std::shared_ptr<VncRecorderClient> audioRef_;
   std::mutex refsLock_;

   // Decoder; everything below is guarded by decoderLock_.
   std::recursive_mutex decoderLock_;
   VNCDecoder *decoder_ = nullptr;
   uint8_t *readBuffer_ = nullptr;
   uint32_t readCapacity_ = 0;
   uint32_t readFilled_ = 0;
   uint32_t readMinimum_ = 0;
   bool readPending_ = false;
   bool receiving_ = false;
   bool serverInitSeen_ = false;
   SrClientRecvBufQueue received_;
   uint16_t screenCount_ = 0;
   std::map<uint16_t, std::unique_ptr<MP4StreamContext>> streams_;
   SrMP4Packetizer::Clock mediaClock_;
   uint64_t mediaDataLimit_ = 0;
   std::atomic<bool> encoderErrorSent_{false};

   // The record queue and its worker, from Init on.
   std::shared_ptr<SrRecordQueue> queue_;
};

// The real operations of RecorderTransportOps.
extern const RecorderTransportOps kRecorderTransportOps;
