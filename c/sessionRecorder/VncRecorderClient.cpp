// The recording client's connection: TLS preparation, the Flarn connection, the Klc channels,
// and the decoder's input and output.

#include "VncRecorderClient.h"

#include "LoggerWrapper.h"
#include "agentLog.h"
#include "flarnClient.h"
#include "preference.h"
#include "sslState.h"
#include "sslVerify.h"
#include "str.h"
#include "vncError.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>
#include <system_error>

namespace {

constexpr int kVAuthKeptChars = 6;
constexpr auto kChannelWait = std::chrono::seconds(30);
// Disconnect waits this long for the connection layer's closing callbacks.
constexpr auto kCloseWait = std::chrono::seconds(60);
constexpr const char *kRouteToken = "0b95d47c-e28a-4f61-9c3d-7a1e65f0b82d";
constexpr const char *kCipherList = "ECDHE+AESGCM";
constexpr const char *kFipsCipherList = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
constexpr uint32_t kAcceptFlags = KLC_CHANNEL_FLAG_DECLINE_NC;
constexpr uint32_t kCloseReason = 0;
constexpr const char *kDisplayChannel = "flarn-mks";
constexpr const char *kAudioChannel = "flarn-audio";

// What the display server's protocol begins with on a plain RFB link: version 3.8, one security
// type (None) and the result OK. The server's display channel starts after it, at its
// initialisation message, so the client hands the decoder these bytes first and keeps the
// decoder's answers to them.
const std::string kHandshake("RFB 003.008\n\x01\x01\x00\x00\x00\x00", 18);

std::string Masked(const std::string &text)
{
   return Log_Mask(text, kVAuthKeptChars);
}

VncRecorderClient *Self(void *clientData)
{
   return static_cast<VncRecorderClient *>(clientData);
}

} // namespace

const RecorderTransportOps kRecorderTransportOps = {
    KLCLIB_CreateListener, KLCLIB_ActivateListener, KLCLIB_CloseListener, KLCLIB_AcceptChannel,
    KLCLIB_RejectChannel,  KLCLIB_CloseChannel,     KLCLIB_Send,          KLCLIB_RecvComplete,
    FlarnSocket_Connect,   FlarnSocket_Close,
};

VncRecorderClient::VncRecorderClient() : VncRecorderClient(kRecorderTransportOps) {}

VncRecorderClient::VncRecorderClient(const RecorderTransportOps &ops) : ops_(ops)
{
   SSL_Init();
   sslCtx_ = SSL_NewClientContext();
   if (sslCtx_ == nullptr) {
      LogError("vncRecorderClient->%s:Failed to create SSL context.\n", "VncRecorderClient");
   } else if (!SSL_LoadCertificatesWithContext(sslCtx_)) {
      LogError("vncRecorderClient->%s:could not load certificates.\n", "VncRecorderClient");
   }
}

VncRecorderClient::~VncRecorderClient()
{
   LogDebug("vncRecorderClient->%s:VncRecorderClient:%p.", "~VncRecorderClient",
            static_cast<void *>(this));
   Cleanup();
   StopWorker();
   CleanupDecoder();
}

bool VncRecorderClient::Init(uint32_t version, int32_t sessionId, const std::string &host,
                             const std::string &port, const std::string &vAuth, bool useTls,
                             SessionRecorderDataCb dataCb, SessionRecorderErrorCb errorCb,
                             void *userData, RecordingErrorNotifier notifier)
{
   version_ = version;
   sessionId_ = sessionId;
   host_ = host;
   port_ = port;
   vAuth_ = vAuth;
   useTls_ = useTls;
   notifier_ = notifier;
   SrRecordQueue::Sink sink;
   sink.dataCb = dataCb;
   sink.errorCb = errorCb;
   sink.userData = userData;
   sink.notifier = notifier;
   sink.vAuth = vAuth;
   queue_ = SrRecordQueue::Start(std::move(sink));
   if (!queue_) {
      return false;
   }
   LogInfo("vncRecorderClient->%s:Record queue started.", __func__);
   return true;
}

void VncRecorderClient::ApplySSLOption()
{
   if (sslCtx_ == nullptr) {
      return;
   }
   // Versions below TLS 1.2 stay off whatever the context allowed.
   SSL_CTX_set_min_proto_version(sslCtx_, TLS1_2_VERSION);
   SSL_CTX_clear_options(sslCtx_, SSL_OP_NO_TLSv1_2);
   LogInfo("vncRecorderClient->%s:%s is Enabled\n", __func__, "TLSv1_2");
}

void VncRecorderClient::ApplySSLSettings()
{
   const char *ciphers =
       Preference_GetBool(false, "mks.enableFIPSMode") ? kFipsCipherList : kCipherList;
   LogInfo("vncRecorderClient->%s:applying alternate SSL cipher list: %s\n", __func__, ciphers);
   if (sslCtx_ == nullptr || SSL_CTX_set_cipher_list(sslCtx_, ciphers) != 1) {
      LogError("vncRecorderClient->%s:Failed to apply ciphers.\n", __func__);
   }
}

std::string VncRecorderClient::GetURL() const
{
   return std::string(useTls_ ? "wss://" : "ws://") + host_ + ":" + port_ + "/d/" + kRouteToken +
          "/" + "?vauth=" + vAuth_;
}

bool VncRecorderClient::Connect(const FlarnSocketClientConnectionCallbacks &callbacks)
{
   if (klcSessionId_.load() != kNoKlcSession) {
      LogWarn("vncRecorderClient->%s:Client is already connected, klcSessionId:%d.", __func__,
              klcSessionId_.load());
      return false;
   }
   SSLVerifyParam verify;
   memset(&verify, 0, sizeof verify);
   if (useTls_) {
      ApplySSLOption();
      ApplySSLSettings();
      char thumbprint[SSL_VERIFY_THUMBPRINT_BYTES] = {};
      if (sslCtx_ != nullptr &&
          SSL_CertThumbprintFromContext(sslCtx_, thumbprint, sizeof thumbprint,
                                        SSL_THUMBPRINT_SHA256)) {
         LogInfo("vncRecorderClient->%s:The thumbprint256 is %s\n", __func__, thumbprint);
         Str_Strcpy(verify.thumbprint, thumbprint, sizeof verify.thumbprint);
         verify.thumbprintType = SSL_THUMBPRINT_SHA256;
         verify.verifyMode = SSL_VERIFY_THUMBPRINT;
      } else {
         LogError("vncRecorderClient->%s:Failed to generate thumbprint256.\n", __func__);
      }
   }
   if (host_ == "::1") {
      host_ = "[::1]";
   }
   const std::string url = GetURL();
   LogInfo("vncRecorderClient->%s:The connection is target to %s:%s with vAuth: %s\n", __func__,
           host_.c_str(), port_.c_str(), Masked(vAuth_).c_str());

   FlarnSocketClientConnectParams params;
   memset(&params, 0, sizeof params);
   params.url = url.c_str();
   params.sslParams = useTls_ ? &verify : nullptr;
   params.tcpOnly = 1;
   params.networkContinuity = 1;
   params.networkIntelligence = 1;
   params.klcCloseSeq = 1;
   FlarnSocket_InitQoSPolicy(&params.qosPolicy);
   params.klcSessionId = uint32_t(sessionId_);
   params.callbacks = callbacks;

   {
      std::lock_guard<std::mutex> hold(refsLock_);
      connectionRef_ = shared_from_this();
      LogDebug("vncRecorderClient->%s:VncRecorderClient:%p ref count:%ld", __func__,
               static_cast<void *>(this), connectionRef_.use_count());
   }
   // The connected callback may come as soon as the connect starts: the id is there first.
   klcSessionId_.store(sessionId_);
   int32_t error = 0;
   if (ops_.connect(&error, params) == kNoKlcSession) {
      LogError("vncRecorderClient->%s:FlarnSocket_Connect() failed, klcSessionId:%d, error:%d.",
               __func__, kNoKlcSession, error);
      klcSessionId_.store(kNoKlcSession);
      std::shared_ptr<VncRecorderClient> dropped;
      std::lock_guard<std::mutex> hold(refsLock_);
      dropped.swap(connectionRef_);
      return false;
   }
   LogInfo("vncRecorderClient->%s:Connecting...", __func__);
   bool opened;
   {
      std::unique_lock<std::mutex> hold(connectionLock_);
      opened = connectionChanged_.wait_for(hold, kChannelWait, [this] { return mksOpen_; });
   }
   if (opened) {
      LogInfo("vncRecorderClient->%s:MKS channel opened successfully, connection established "
              "(klcSessionId:%d)",
              __func__, klcSessionId_.load());
      return true;
   }
   LogError("vncRecorderClient->%s:Connect failed...", __func__);
   // The attempt does not outlive the failed Connect.
   Disconnect();
   return false;
}

bool VncRecorderClient::OnFlarnSocketConnected(const FlarnSocketClientParams &params)
{
   LogInfo("vncRecorderClient->%s:FlarnSocket is connected, isTOLMEnabled: %s, isNCEnabled: %s, "
           "isKLCBWE: %s",
           __func__, params.primaryIsData == 0 ? "TRUE" : "FALSE",
           params.networkContinuity != 0 ? "TRUE" : "FALSE", params.klcBwe != 0 ? "TRUE" : "FALSE");
   if (params.cookie != nullptr) {
      const char *start = params.cookie;
      while (*start == ';') {
         start++;
      }
      const char *end = strchr(start, ';');
      const std::string cookie(start, end != nullptr ? size_t(end - start) : strlen(start));
      free(cookie_);
      cookie_ = strdup(cookie.c_str());
      LogInfo("vncRecorderClient->%s:Reconnect Cookie is %s", __func__, Masked(cookie).c_str());
   }
   openCallbacks_++;
   return StartClient();
}

bool VncRecorderClient::StartClient()
{
   LogInfo("vncRecorderClient->%s:Starting client.\n", __func__);
   if (!CreateDecoder()) {
      LogError("vncRecorderClient->%s:Failed to create VNC Decoder.", __func__);
      return false;
   }
   {
      std::lock_guard<std::recursive_mutex> hold(decoderLock_);
      received_.Enqueue(SrClientRecvBuf::Own(kHandshake));
      VNCDecode_Start(decoder_, this, nullptr);
   }
   if (!StartKlc()) {
      LogError("vncRecorderClient->%s:Fail to start KLC channel.\n", __func__);
      return false;
   }
   return true;
}

bool VncRecorderClient::CreateDecoder()
{
   LogInfo("vncRecorderClient->%s: Create decoder.\n", __func__);
   VNCDecoderOptions options{};
   options.allowH264 = true;
   options.allowVLKAck = true;
   options.allowUnicodeKeys = true;
   options.allowVLKPointer = true;
   options.allowVLKPointer2 = true;
   VNCDecoderCallbacks callbacks{};
   callbacks.read = KlcRead;
   callbacks.write = KlcWrite;
   callbacks.error = OnDecoderError;
   callbacks.modeChange = OnModeChange;
   callbacks.serverInit = UpdateServerInitialisationCb;
   callbacks.audioData = AudioDataCb;
   callbacks.updateRect = OnUpdateRect;
   callbacks.h264Data = OnNALPacket;
   callbacks.h264Reset = OnH264Reset;
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   if (decoder_ == nullptr) {
      VNCDecode_CreateDecoder(&options, &callbacks, &decoder_);
   }
   return decoder_ != nullptr;
}

void VncRecorderClient::CleanupDecoder()
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   if (decoder_ != nullptr) {
      VNCDecode_FreeDecoder(decoder_);
      decoder_ = nullptr;
      readPending_ = false;
   }
}

bool VncRecorderClient::StartKlc()
{
   static const KlcListenerEvents kEvents = {KlcListenerConnected, KlcListenerPeerOpen,
                                             KlcListenerClosed, nullptr};
   KlcListenerHandle listener = nullptr;
   const KlcStatus created =
       ops_.createListener(0, klcSessionId_.load(), "flarn-*", &kEvents, this, &listener);
   if (created != KLC_STATUS_SUCCESS) {
      LogError("vncRecorderClient->%s:Failed to create KLC listener, status=%d.", __func__,
               int(created));
      return false;
   }
   {
      std::lock_guard<std::recursive_mutex> hold(decoderLock_);
      listener_ = listener;
   }
   const KlcStatus activated = ops_.activateListener(listener);
   if (activated != KLC_STATUS_SUCCESS) {
      LogError("vncRecorderClient->%s:Failed to activate KLC listener, status=%d.", __func__,
               int(activated));
      {
         std::lock_guard<std::recursive_mutex> hold(decoderLock_);
         listener_ = nullptr;
      }
      ops_.closeListener(listener);
      return false;
   }
   return true;
}

void VncRecorderClient::CleanupKlc()
{
   KlcChannelHandle mks;
   KlcChannelHandle audio;
   KlcListenerHandle listener;
   {
      std::lock_guard<std::recursive_mutex> hold(decoderLock_);
      mks = mksChannel_;
      audio = audioChannel_;
      listener = listener_;
      mksChannel_ = nullptr;
      audioChannel_ = nullptr;
      listener_ = nullptr;
   }
   // Their close events follow, maybe at once: no lock of ours is held across the calls.
   if (mks != nullptr) {
      LogInfo("vncRecorderClient->%s:Closing MKS Channel.", __func__);
      ops_.closeChannel(mks, kCloseReason);
   }
   if (audio != nullptr) {
      LogInfo("vncRecorderClient->%s:Closing Audio Channel.", __func__);
      ops_.closeChannel(audio, kCloseReason);
   }
   if (listener != nullptr) {
      ops_.closeListener(listener);
   }
}

void VncRecorderClient::OnKlcCloseCallbacks()
{
   std::unique_lock<std::mutex> hold(connectionLock_);
   const int32_t left = --openCallbacks_;
   LogDebug("vncRecorderClient->%s:Open klc callback numbers are %d.", __func__, left);
   if (left <= 0) {
      CleanupDecoder();
   }
   hold.unlock();
   connectionChanged_.notify_all();
}

void VncRecorderClient::ReleaseSelf(std::shared_ptr<VncRecorderClient> &ref, const char *operation)
{
   std::shared_ptr<VncRecorderClient> dropped;
   {
      std::lock_guard<std::mutex> hold(refsLock_);
      dropped.swap(ref);
   }
   if (dropped) {
      LogDebug("vncRecorderClient->%s:VncRecorderClient:%p ref count:%ld", operation,
               static_cast<void *>(this), dropped.use_count() - 1);
   }
   // The client may go with `dropped` here: callers return right after.
}

void VncRecorderClient::KlcListenerConnected(const char *name, KlcListenerHandle listener,
                                             KlcSessionHandle, uint32_t, uint32_t sessionId,
                                             void *clientData)
{
   VncRecorderClient *self = Self(clientData);
   LogInfo("vncRecorderClient->%s:KLC listener=%p session id=%d '%s' has connected.", __func__,
           static_cast<void *>(listener), int(sessionId), name != nullptr ? name : "");
   self->openCallbacks_++;
   std::lock_guard<std::mutex> hold(self->refsLock_);
   self->listenerRef_ = self->shared_from_this();
   LogDebug("vncRecorderClient->%s:VncRecorderClient:%p ref count:%ld", __func__,
            static_cast<void *>(self), self->listenerRef_.use_count());
}

void VncRecorderClient::KlcListenerPeerOpen(const char *name, KlcListenerHandle,
                                            KlcOpenChan *request, uint32_t, uint32_t, const void *,
                                            uint32_t, void *clientData)
{
   static const KlcChannelEvents kMksEvents = {
       KlcMksChannelOpen, KlcMksChannelClose, KlcMksSendComplete, nullptr,
       KlcMksReceived,    KlcIgnoredEvent,    KlcIgnoredEvent};
   static const KlcChannelEvents kAudioEvents = {
       KlcAudioChannelOpen, KlcAudioChannelClose, KlcMksSendComplete, nullptr,
       KlcAudioReceived,    KlcIgnoredEvent,      KlcIgnoredEvent};
   VncRecorderClient *self = Self(clientData);
   const char *channel = name != nullptr ? name : "";
   const bool display = strcasecmp(channel, kDisplayChannel) == 0;
   const bool audio = strcasecmp(channel, kAudioChannel) == 0;
   if (!display && !audio) {
      LogInfo("vncRecorderClient->%s:Rejecting unrecognized channel '%s'.", __func__, channel);
      const KlcStatus status = self->ops_.rejectChannel(request, 0, nullptr, 0);
      if (status != KLC_STATUS_SUCCESS) {
         LogError("vncRecorderClient->%s:Failed to reject channel '%s', status=%d.", __func__,
                  channel, int(status));
      }
      return;
   }
   uint32_t id = 0;
   const KlcStatus status = self->ops_.acceptChannel(
       request, kAcceptFlags, display ? &kMksEvents : &kAudioEvents, nullptr, 0, self, &id);
   if (status != KLC_STATUS_SUCCESS) {
      LogError("vncRecorderClient->%s:Failed to accept KLC %s channel, status=%d", __func__,
               channel, int(status));
      return;
   }
   LogInfo("vncRecorderClient->%s:Accepted KLC %s channel.", __func__, channel);
   std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
   (display ? self->mksChannelId_ : self->audioChannelId_) = int32_t(id);
}

void VncRecorderClient::KlcListenerClosed(KlcListenerHandle listener, void *clientData)
{
   VncRecorderClient *self = Self(clientData);
   LogInfo("vncRecorderClient->%s:KLC listener=%p has closed.", __func__,
           static_cast<void *>(listener));
   self->OnKlcCloseCallbacks();
   self->ReleaseSelf(self->listenerRef_, __func__);
}

void VncRecorderClient::KlcMksChannelOpen(KlcChannelHandle channel, uint32_t, uint32_t status,
                                          const void *, uint32_t, void *clientData)
{
   VncRecorderClient *self = Self(clientData);
   if (status != 0) {
      LogError("vncRecorderClient->%s:Failed to open MKS channel.", __func__);
      return;
   }
   LogInfo("vncRecorderClient->%s:MKS channel opened.", __func__);
   {
      std::lock_guard<std::mutex> hold(self->connectionLock_);
      self->openCallbacks_++;
      {
         std::lock_guard<std::recursive_mutex> decoder(self->decoderLock_);
         self->mksChannel_ = channel;
      }
      std::lock_guard<std::mutex> refs(self->refsLock_);
      self->mksRef_ = self->shared_from_this();
      self->mksOpen_ = true;
   }
   self->connectionChanged_.notify_all();
}

void VncRecorderClient::KlcAudioChannelOpen(KlcChannelHandle channel, uint32_t, uint32_t status,
                                            const void *, uint32_t, void *clientData)
{
   VncRecorderClient *self = Self(clientData);
   if (status != 0) {
      LogError("vncRecorderClient->%s:Failed to open Audio channel.", __func__);
      return;
   }
   LogInfo("vncRecorderClient->%s:Audio Channel opened.", __func__);
   self->openCallbacks_++;
   {
      std::lock_guard<std::recursive_mutex> decoder(self->decoderLock_);
      self->audioChannel_ = channel;
   }
   std::lock_guard<std::mutex> refs(self->refsLock_);
   self->audioRef_ = self->shared_from_this();
}

void VncRecorderClient::KlcMksChannelClose(KlcChannelHandle channel, uint32_t reason,
                                           void *clientData)
{
   VncRecorderClient *self = Self(clientData);
   LogInfo("vncRecorderClient->%s:MKSChannel is closed with reason (%d).", __func__, int(reason));
   {
      std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
      self->mksChannelId_ = -1;
      self->mksChannel_ = nullptr;
      self->received_.DropChannel(
          channel, [self](KlcChannelHandle c, void *data) { self->ops_.recvComplete(c, data); });
   }
   self->OnKlcCloseCallbacks();
   self->ReleaseSelf(self->mksRef_, __func__);
}

void VncRecorderClient::KlcAudioChannelClose(KlcChannelHandle, uint32_t reason, void *clientData)
{
   VncRecorderClient *self = Self(clientData);
   LogInfo("vncRecorderClient->%s:Audio channel is closed with reason %d.", __func__, int(reason));
   {
      std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
      self->audioChannelId_ = -1;
      self->audioChannel_ = nullptr;
   }
   self->OnKlcCloseCallbacks();
   self->ReleaseSelf(self->audioRef_, __func__);
}

void VncRecorderClient::KlcMksSendComplete(KlcChannelHandle, uint32_t, void *buffer, uint32_t,
                                           void *clientData, void *, uint32_t)
{
   VncRecorderClient *self = Self(clientData);
   std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
   VNCDecode_CompleteWrite(self->decoder_, buffer);
}

void VncRecorderClient::KlcMksReceived(KlcChannelHandle channel, uint32_t, void *data,
                                       uint32_t length, void *clientData)
{
   Self(clientData)->Receive(channel, data, length);
}

void VncRecorderClient::KlcAudioReceived(KlcChannelHandle channel, uint32_t, void *data, uint32_t,
                                         void *clientData)
{
   // The recording keeps no audio: the buffer goes back to its own channel at once.
   Self(clientData)->ops_.recvComplete(channel, data);
}

void VncRecorderClient::KlcIgnoredEvent(KlcChannelHandle, void *) {}

void VncRecorderClient::KlcRead(void *clientData, uint8_t *buffer, uint32_t minimum,
                                uint32_t capacity)
{
   VncRecorderClient *self = Self(clientData);
   std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
   self->readBuffer_ = buffer;
   self->readCapacity_ = capacity;
   self->readFilled_ = 0;
   self->readMinimum_ = minimum;
   self->readPending_ = true;
   if (!self->received_.IsEmpty()) {
      self->Receive(nullptr, nullptr, 0);
   }
}

void VncRecorderClient::Receive(KlcChannelHandle channel, void *data, uint32_t length)
{
   std::lock_guard<std::recursive_mutex> hold(decoderLock_);
   if (data != nullptr) {
      received_.Enqueue(SrClientRecvBuf::Create(channel, data, length, 0));
   }
   // A read the decoder asks for while its last one completes is served by this loop, not by
   // a nested one: the recursion stays one level deep whatever the chunking.
   if (receiving_) {
      return;
   }
   receiving_ = true;
   while (readPending_ && decoder_ != nullptr) {
      SrClientRecvBuf entry;
      while (readFilled_ < readCapacity_ && received_.Dequeue(entry)) {
         const uint64_t n = std::min<uint64_t>(entry.remaining, readCapacity_ - readFilled_);
         memcpy(readBuffer_ + readFilled_, entry.Next(), size_t(n));
         readFilled_ += uint32_t(n);
         entry.offset += n;
         entry.remaining -= n;
         if (entry.remaining != 0) {
            received_.Requeue(std::move(entry));
            break;
         }
         if (entry.channel != nullptr) {
            ops_.recvComplete(entry.channel, entry.data);
         }
      }
      if (readFilled_ < readMinimum_ || readFilled_ == 0) {
         break;
      }
      readPending_ = false;
      VNCDecode_CompleteRead(decoder_, readFilled_);
   }
   receiving_ = false;
}

void VncRecorderClient::KlcWrite(void *clientData, uint8_t *buffer, uint32_t length)
{
   VncRecorderClient *self = Self(clientData);
   std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
   // The decoder's answers to the stand-in handshake stay here.
   if (!self->serverInitSeen_ || self->mksChannel_ == nullptr ||
       self->ops_.send(self->mksChannel_, 0, 0, buffer, length, nullptr, nullptr) !=
           KLC_STATUS_SUCCESS) {
      VNCDecode_CompleteWrite(self->decoder_, buffer);
   }
}

void VncRecorderClient::OnDecoderError(void *clientData, int32_t code)
{
   LogError("vncRecorderClient->The decoder error is %d\n", code);
   Self(clientData)->DecoderError(code);
}

void VncRecorderClient::DecoderError(int32_t)
{
   if (notifier_ != nullptr) {
      LogError("vncRecorderClient->%s:Fire decoder error notification.", __func__);
      Notify(SR_GENERAL_DECODE_ERROR);
   }
}

void VncRecorderClient::OnModeChange(void *clientData, const MKSDisplayMode *mode,
                                     VNCScreenRect *screens, uint16_t count, uint8_t *)
{
   Self(clientData)->UpdateModeChange(mode, screens, count);
}

void VncRecorderClient::UpdateServerInitialisationCb(void *clientData, const uint8_t *message,
                                                     uint32_t length)
{
   VncRecorderClient *self = Self(clientData);
   std::lock_guard<std::recursive_mutex> hold(self->decoderLock_);
   self->serverInitSeen_ = true;
   std::string name;
   if (length >= 24) {
      const uint32_t nameLength = uint32_t(message[20]) << 24 | uint32_t(message[21]) << 16 |
                                  uint32_t(message[22]) << 8 | message[23];
      name.assign(reinterpret_cast<const char *>(message + 24),
                  std::min<uint32_t>(nameLength, length - 24));
   }
   LogInfo("vncRecorderClient->%s:displayName:%s, len:%u.", "UpdateServerInitialisationCb",
           name.c_str(), length);
}

void VncRecorderClient::AudioDataCb(void *, const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t, uint64_t, double, double)
{
   LogWarn("vncRecorderClient->%s:Received unexpected audio data.", "AudioDataCb");
}

void VncRecorderClient::OnUpdateRect(void *clientData, uint32_t x, uint32_t y, uint32_t width,
                                     uint32_t height)
{
   Self(clientData)->DecoderUpdateRect(x, y, width, height);
}

void VncRecorderClient::DecoderUpdateRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
   LogDebug("vncRecorderClient->%s:x:%d, y:%d, w:%d, h:%d is updated.", __func__, int(x), int(y),
            int(width), int(height));
   if (width == 0 || height == 0 || notifier_ == nullptr) {
      return;
   }
   // Every such rectangle says the same: the host hears it once per recording.
   if (!encoderErrorSent_.exchange(true)) {
      LogDebug("vncRecorderClient->%s:Fire encoder error notification.", __func__);
      Notify(SR_ENCODER_TYPE_ERROR);
   }
}

void VncRecorderClient::OnNALPacket(void *clientData, const uint8_t *data, uint32_t length,
                                    uint16_t stream, uint32_t)
{
   Self(clientData)->DecoderUpdateNewNALPacket(data, length, stream);
}

int32_t VncRecorderClient::OnH264Reset(void *clientData, uint16_t stream, const VNCScreenRect *area)
{
   return Self(clientData)->DecoderH264Reset(stream, area);
}

void VncRecorderClient::OnFlarnSocketClosed(bool isError, ZNXConnectionResult reason)
{
   LogInfo("vncRecorderClient->%s:FlarnSocket Client is Closed, isError: %d, reason: %s (%d)",
           __func__, int(isError), FlarnSocketClientGetConnectionResultStr(reason), reason);
   klcSessionId_.exchange(kNoKlcSession);
   // The connection may report its end twice (the close asked for and a transport error).
   if (closeHandled_.exchange(true)) {
      LogInfo("vncRecorderClient->%s:The close was already handled.", __func__);
      return;
   }
   if (openCallbacks_.load() > 0 && !socketClosed_.exchange(true)) {
      OnKlcCloseCallbacks();
   }
   CleanupKlc();
   const bool networkError = isError && notifier_ != nullptr;
   if (networkError) {
      LogDebug("vncRecorderClient->%s:Fire network error notification.", __func__);
   }
   PostSocketCleanUp(networkError);
   ReleaseSelf(connectionRef_, __func__);
}

bool VncRecorderClient::Disconnect()
{
   const int32_t id = klcSessionId_.exchange(kNoKlcSession);
   if (id == kNoKlcSession) {
      LogWarn("vncRecorderClient->%s:mFlarnSocketFlow.klcSessionId is already uninitialized, "
              "klcSessionId:%d.",
              __func__, id);
      return true;
   }
   LogInfo("vncRecorderClient->%s:Closing FlarnSocket...", __func__);
   const int32_t closed = ops_.close(uint32_t(id), ZNXCONNECT_USER_INIT_DISCONNECT);
   if (closed != 0) {
      LogError("vncRecorderClient->%s:Failed to close Flarn Socket, klcSessionId:%d, error:%d.",
               __func__, id, closed);
      return false;
   }
   LogInfo("vncRecorderClient->%s:Disconnecting...", __func__);
   // A forced close of the channel session (no close sequence) ends the connection without its
   // close callback: the close is then handled here, and a callback that still comes finds it
   // handled.
   if (!closeHandled_.load()) {
      OnFlarnSocketClosed(false, ZNXCONNECT_USER_INIT_DISCONNECT);
   }
   std::unique_lock<std::mutex> hold(connectionLock_);
   if (!connectionChanged_.wait_for(hold, kCloseWait,
                                    [this] { return openCallbacks_.load() <= 0; })) {
      LogError("vncRecorderClient->%s:KLC channels did not close, klcSessionId:%d.", __func__, id);
      return false;
   }
   LogInfo("vncRecorderClient->%s:KLC channels closed, connection disconnected (klcSessionId:%d)",
           __func__, id);
   return true;
}

bool VncRecorderClient::Cleanup()
{
   const bool disconnected = Disconnect();
   if (!disconnected) {
      LogWarn("vncRecorderClient->%s:Failed to disconnect.", __func__);
   }
   free(cookie_);
   cookie_ = nullptr;
   sessionId_ = -1;
   if (sslCtx_ != nullptr) {
      SSL_FreeContext(sslCtx_);
      sslCtx_ = nullptr;
   }
   return disconnected;
}
