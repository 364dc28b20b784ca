// The server half of the handshake: version, security type, VNC authentication, client init;
// and the read plumbing between the transport and the encoder's read channel.

#include "vncEncodeInt.h"

#include "crypto.h"
#include "vncError.h"

#include <cstring>

namespace {

constexpr uint8_t kSecurityNone = 1;
constexpr uint8_t kSecurityVncAuth = 2;

void OnClientInit(void *object, uint8_t *, uint32_t, uint32_t)
{
   auto *encoder = static_cast<VNCEncoder *>(object);
   encoder->handshakeInProgress = false;
   VNCEncodeReadFirstMessage(encoder);
}

void ReadClientInit(VNCEncoder *encoder)
{
   if (!encoder->error) {
      VNCReadChannel_ReadNext(encoder->readChannel, 1, OnClientInit);
   }
}

void SendU32(VNCEncoder *encoder, uint32_t value)
{
   uint8_t msg[4];
   VNCEncodePut32(msg, value);
   VNCEncodeSendSmall(encoder, msg, sizeof msg);
}

/* Compares without an early exit, so the time taken tells nothing about the key. */
bool SameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
   uint8_t diff = 0;
   for (size_t i = 0; i < n; i++) {
      diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
   }
   return diff == 0;
}

void OnAuthResponse(void *object, uint8_t *bytes, uint32_t, uint32_t)
{
   auto *encoder = static_cast<VNCEncoder *>(object);
   DesKeySchedule schedule;
   uint32_t cooked[DES_COOKED_WORDS];
   memcpy(cooked, encoder->config.keySchedule, sizeof cooked);
   usekey(&schedule, cooked);
   uint8_t expected[16];
   des(&schedule, encoder->challenge, expected);
   des(&schedule, encoder->challenge + 8, expected + 8);
   bool match = SameBytes(expected, bytes, sizeof expected);
   memset(encoder->challenge, 0, sizeof encoder->challenge);
   memset(expected, 0, sizeof expected);
   memset(cooked, 0, sizeof cooked);
   memset(&schedule, 0, sizeof schedule);
   memset(bytes, 0, 16);
   if (!match) {
      VNCEncodeHandleError(encoder, VNC_ERR_AUTH_FAILED);
      return;
   }
   SendU32(encoder, 0);
   ReadClientInit(encoder);
}

void SendChallenge(VNCEncoder *encoder)
{
   if (CryptoRandom_GetBytes(encoder->challenge, sizeof encoder->challenge) !=
       CRYPTO_ERROR_SUCCESS) {
      VNCEncodeHandleError(encoder, VNC_ERR_INTERNAL);
      return;
   }
   VNCEncodeSendSmall(encoder, encoder->challenge, sizeof encoder->challenge);
   if (!encoder->error) {
      VNCReadChannel_ReadNext(encoder->readChannel, 16, OnAuthResponse);
   }
}

void OnSecurityType(void *object, uint8_t *bytes, uint32_t, uint32_t)
{
   auto *encoder = static_cast<VNCEncoder *>(object);
   if (encoder->vncAuth) {
      if (bytes[0] != kSecurityVncAuth) {
         VNCEncodeHandleError(encoder, VNC_ERR_INVALID_OPERATION);
         return;
      }
      SendChallenge(encoder);
      return;
   }
   if (bytes[0] != kSecurityNone) {
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_OPERATION);
      return;
   }
   if (encoder->clientMinor > 7 || encoder->clientMajor > 3) {
      SendU32(encoder, 0);
   }
   ReadClientInit(encoder);
}

/* The decimal number at p (at most three digits); no digits give 0. */
uint32_t VersionNumber(const uint8_t *p)
{
   uint32_t n = 0;
   for (int i = 0; i < 3 && p[i] >= '0' && p[i] <= '9'; i++) {
      n = n * 10 + (p[i] - '0');
   }
   return n;
}

void OnClientVersion(void *object, uint8_t *bytes, uint32_t, uint32_t)
{
   auto *encoder = static_cast<VNCEncoder *>(object);
   encoder->clientMajor = VersionNumber(bytes + 4);
   encoder->clientMinor = VersionNumber(bytes + 8);
   uint8_t type = encoder->vncAuth ? kSecurityVncAuth : kSecurityNone;
   if (encoder->clientMajor > 3 || (encoder->clientMajor == 3 && encoder->clientMinor > 6)) {
      uint8_t list[2] = {1, type};
      VNCEncodeSendSmall(encoder, list, sizeof list);
      if (!encoder->error) {
         VNCReadChannel_ReadNext(encoder->readChannel, 1, OnSecurityType);
      }
      return;
   }
   SendU32(encoder, type);
   if (encoder->vncAuth) {
      SendChallenge(encoder);
   } else {
      ReadClientInit(encoder);
   }
}

} // namespace

void VNCEncodeSendServerVersion(VNCEncoder *encoder)
{
   static const char kVersion[] = "RFB 003.008\n";
   VNCEncodeSendSmall(encoder, kVersion, 12);
   VNCReadChannel_ReadNext(encoder->readChannel, 12, OnClientVersion);
}

void VNCEncodeRecvCb(void *clientData, uint8_t *destination, uint32_t minimum, uint32_t room)
{
   auto *encoder = static_cast<VNCEncoder *>(clientData);
   encoder->readBuf = destination;
   encoder->readRoom = room;
   encoder->readWanted = minimum;
}

void VNCEncode_GetReadBuffer(VNCEncoder *encoder, uint8_t **buf, uint32_t *room, uint32_t *wanted)
{
   VNCLock_Acquire(encoder->lock, __func__);
   bool usable = !encoder->error && encoder->readBuf != nullptr;
   *buf = usable ? encoder->readBuf : nullptr;
   *room = usable ? encoder->readRoom : 0;
   *wanted = usable ? encoder->readWanted : 0;
   VNCLock_Release(encoder->lock);
}

void VNCEncode_CompleteRead(VNCEncoder *encoder, uint32_t bytes, uint8_t **buf, uint32_t *room,
                            uint32_t *wanted)
{
   VNCLock_Acquire(encoder->lock, __func__);
   uint32_t offered = encoder->readBuf != nullptr ? encoder->readRoom : 0;
   encoder->readBuf = nullptr;
   if (!encoder->error) {
      if (bytes > offered) {
         VNCEncodeHandleError(encoder, VNC_ERR_BAD_MESSAGE_SIZE);
      } else {
         int32_t result = VNCReadChannel_CompleteRead(encoder->readChannel, bytes);
         if (result != VNC_SUCCESS) {
            VNCEncodeHandleError(encoder, result);
         }
      }
   }
   bool usable = !encoder->error && encoder->readBuf != nullptr;
   *buf = usable ? encoder->readBuf : nullptr;
   *room = usable ? encoder->readRoom : 0;
   *wanted = usable ? encoder->readWanted : 0;
   VNCLock_Release(encoder->lock);
}
