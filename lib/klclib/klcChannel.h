/*
 * The Klc channel object: one named, prioritised message stream inside a session. Its releases
 * run under the session lock, which unlinks it from the session's channel list with the last.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klclib.h"

#include <string>

struct KlcSession;
struct KlcListener;

enum KlcChannelState : uint32_t {
   kKlcChannelInit = 0,
   kKlcChannelOpenFailed = 1,
   kKlcChannelAcceptPaused = 2,
   kKlcChannelOpen = 3,
   kKlcChannelClosing = 4,
   kKlcChannelPeerClosing = 5,
   kKlcChannelPeerClosed = 6,
   kKlcChannelClosed = 7,
};

enum KlcChannelCloseReason : uint32_t {
   kKlcCloseNormal = 0,
   kKlcCloseError = 1,
   kKlcCloseSessionEnded = 2,
   kKlcCloseRejected = 3,
   kKlcCloseAbort = 4,
};

struct KlcChannel : KlcObject {
   KlcChannel(void *data) : KlcObject(kKlcMagicChannel, data) {}

   KlcLink link;                    // in the session's channel list
   KlcSession *session = nullptr;   // reference, tag 17
   KlcListener *listener = nullptr; // reference, tag 17
   uint32_t channelId = 0;
   std::string name;
   uint32_t state = kKlcChannelInit;
   uint32_t closeReason = kKlcCloseNormal;
   uint32_t flags = 0;
   KlcChannelEvents events{};
};

inline KlcChannelHandle KlcHandleOf(const KlcChannel *channel)
{
   return reinterpret_cast<KlcChannelHandle>(channel->tokenHandle);
}

void KlcAddRefChannel(KlcChannel *channel, uint32_t tag, const char *caller);
void KlcReleaseChannel(KlcChannel *channel, uint32_t tag, const char *caller);
