// Control messages of arbitrary content from a hub into a forwarder: every one ends in a
// logged drop or its handling; nothing reads out of bounds, the remembered message channels
// stay within their cap, and dropping the hub frees everything it held.

#include "klcObject.h"
#include "klcProxyForwarder.h"
#include "klcProxyFuzzInput.h"
#include "klcProxyMsgChannelWire.h"
#include "klclib.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 200000) {
      return 0;
   }
   static bool started = false;
   if (!started) {
      KlcIntf t{};
      t.size = sizeof t;
      KlcIntfVersion v{2, 0};
      KlcProxySendCompleteFn sc = nullptr;
      KlcProxyRecvCompleteFn rc = nullptr;
      if (KLCPRXY_InitClient(&v, &t, &sc, &rc) != 0) {
         abort();
      }
      started = true;
   }
   uint32_t before[kKlcTokenMapCount];
   for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
      before[i] = KlcTokenMapCount(i);
   }
   auto *hub = new KlcProxyHub();
   hub->klcSessionId = 5;
   hub->hubPlatformSid = 5;
   if (!KlcAddTokenToHandleMapping(kKlcHandleHub, hub, hub->klcSessionId, "hub")) {
      abort();
   }
   KlcProxyFuzzMessages(data, size, [&](const uint8_t *msg, uint32_t len) {
      KlcProxyFwdGotControlMessage(hub, msg, len);
      if (hub->knownMsgChannels.size() > kKlcMsgChanMaxKnown) {
         abort();
      }
   });
   KlcProxyFwdDropMsgChannels(hub);
   KlcProxyReleaseHub(hub, kKlcTagCreation);
   for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
      if (KlcTokenMapCount(i) != before[i]) {
         abort();
      }
   }
   return 0;
}
