// What the relay knows about one label: per direction the label written into forwarded
// datagrams, the HMAC keys and algorithms, the far and local addresses and the DSCP marks.
#pragma once

#include "hmacKey.h"
#include "ipAddrInfo.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

enum class HmacDigest { Sha1, Sha256 };

struct HmacCtxFree {
   void operator()(EVP_MAC_CTX *ctx) const;
};

// Key and algorithm of one direction and sense. Copies take the key and algorithm but never
// the context: a copy builds its own on first use.
struct HmacInfo {
   HmacKey key;
   std::string algo = "sha1";
   HmacDigest algofunc = HmacDigest::Sha1;
   std::unique_ptr<EVP_MAC_CTX, HmacCtxFree> ctx; // made on first use by the datagram code

   HmacInfo() = default;
   HmacInfo(const HmacInfo &other) : key(other.key), algo(other.algo), algofunc(other.algofunc) {}
   HmacInfo &operator=(const HmacInfo &other);
};

// One direction of a flow.
struct FlowSide {
   HmacInfo inHmac;      // checks datagrams received from this side
   uint32_t label = 0;   // written into every datagram sent to this side
   HmacInfo outHmac;     // signs datagrams sent to this side
   IPAddrInfo peerAddr;  // far end of this side
   IPAddrInfo localAddr; // local address at which this side's datagrams arrive
   int32_t outDscpV4 = -1;
   int32_t outDscpV6 = -1;
};

// One label. down is the client side, up the display-server side.
struct FlowDesc {
   bool isAux = false;
   uint32_t label = 0;
   FlowSide down;
   FlowSide up;
   uint16_t downAuxFlowLabelPrefix = 0;
   uint32_t upAuxFlowLabel = 0;
};
