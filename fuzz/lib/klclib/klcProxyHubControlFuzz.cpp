// Control messages of arbitrary content from a node into the hub: every one ends in a logged
// drop or its handling; nothing reads out of bounds, and once the node is torn down every
// record it made is gone (no growth across inputs).

#include "klcObject.h"
#include "klcProxyFuzzInput.h"
#include "klcProxyHub.h"
#include "klclib.h"

#include <cstdlib>

namespace {

uint32_t refusePoll(KlcPollFn, void *, uint32_t, uint64_t)
{
   return 1;
}
uint32_t noRemove(KlcPollFn, void *, uint32_t)
{
   return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 200000) {
      return 0;
   }
   static KlcInstanceHandle main = nullptr;
   if (main == nullptr) {
      KlcInstanceBe be{refusePoll, noRemove};
      KlcIntf host{};
      host.size = KLC_INTF_SIZE_V1_1;
      KlcIntfVersion v11{1, 1};
      KlcProxySendCompleteFn sc = nullptr;
      KlcProxyRecvCompleteFn rc = nullptr;
      if (KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "fuzz-hub", &be, nullptr, &main) != 0 ||
          KLCLIB_GetIntf(0, &v11, &host) != 0 ||
          KLCPRXY_InitServer(nullptr, &host, &sc, &rc) != 0) {
         abort();
      }
   }
   uint32_t before[kKlcTokenMapCount];
   for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
      before[i] = KlcTokenMapCount(i);
   }
   auto *node = new KlcProxyNode();
   node->nodeId = 7;
   node->sessionId = 5;
   if (!KlcAddTokenToHandleMapping(kKlcHandleNode, node, node->sessionId, "node") ||
       KLCLIB_Init(0, nullptr, "prxy-srv-7", nullptr, nullptr, &node->proxyInstance) != 0) {
      abort();
   }
   KlcProxyFuzzMessages(data, size, [&](const uint8_t *msg, uint32_t len) {
      KlcProxySrvGotControlMessage(node, msg, len);
      if (node->pending.size() > kKlcProxyMaxPendingRefs ||
          node->listeners.size() > kKlcProxyMaxListenersPerNode) {
         abort();
      }
      for (KlcProxyListenNode *l : node->listeners) {
         if (l->pending.size() > kKlcProxyMaxPendingRefs) {
            abort();
         }
      }
   });
   KlcProxySrvTearDownNode(node);
   for (uint32_t i = 0; i < kKlcTokenMapCount; i++) {
      if (KlcTokenMapCount(i) != before[i]) {
         abort(); // a record outlived its node
      }
   }
   return 0;
}
