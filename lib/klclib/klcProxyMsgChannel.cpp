#include "klcProxyHub.h"
void KlcProxySrvGotMsgChannel(KlcProxyNode *, const uint8_t *, uint32_t) {}
void KlcProxySrvDropNodeMsgChannels(KlcProxyNode *) {}
#include "klcProxyForwarder.h"
void KlcProxyFwdGotMsgChannel(KlcProxyHub *, const uint8_t *, uint32_t) {}
void KlcProxyFwdDropMsgChannels(KlcProxyHub *) {}
