/*
 * Subprotocols, header item reading and the QoS, MPT and deferred-ack item builders.
 */

#include "flarnNegotiation.h"

#include "log.h"
#include "str.h"
#include "util.h"

#include <cstddef>
#include <cstring>

namespace {

const char *const kListPlain[] = {FLARN_SUBPROTOCOL_LEGACY, FLARN_SUBPROTOCOL_V1, nullptr};
const char *const kListBwe[] = {FLARN_SUBPROTOCOL_V1_BWE, FLARN_SUBPROTOCOL_LEGACY,
                                FLARN_SUBPROTOCOL_V1, nullptr};
const char *const kListNc[] = {FLARN_SUBPROTOCOL_V2, FLARN_SUBPROTOCOL_LEGACY, FLARN_SUBPROTOCOL_V1,
                               nullptr};
const char *const kListNcBwe[] = {FLARN_SUBPROTOCOL_V2_BWE, FLARN_SUBPROTOCOL_V2,
                                  FLARN_SUBPROTOCOL_V1_BWE, FLARN_SUBPROTOCOL_LEGACY,
                                  FLARN_SUBPROTOCOL_V1,     nullptr};

struct QoSField {
   const char *name;
   size_t offset;
};

#define FLARN_QOS_FIELD(f)                                                                         \
   {                                                                                               \
#f, offsetof(FlarnSocketQoSPolicy, f)                                                        \
   }
/* The 16 values in record order. */
constexpr QoSField kQoSFields[] = {
    FLARN_QOS_FIELD(dscpAOutTCPv4),  FLARN_QOS_FIELD(dscpAOutUDPv4),
    FLARN_QOS_FIELD(dscpCOutTCPv4),  FLARN_QOS_FIELD(dscpCOutUDPv4),
    FLARN_QOS_FIELD(dscpBUpTCPv4),   FLARN_QOS_FIELD(dscpBUpUDPv4),
    FLARN_QOS_FIELD(dscpBDownTCPv4), FLARN_QOS_FIELD(dscpBDownUDPv4),
    FLARN_QOS_FIELD(dscpAOutTCPv6),  FLARN_QOS_FIELD(dscpAOutUDPv6),
    FLARN_QOS_FIELD(dscpCOutTCPv6),  FLARN_QOS_FIELD(dscpCOutUDPv6),
    FLARN_QOS_FIELD(dscpBUpTCPv6),   FLARN_QOS_FIELD(dscpBUpUDPv6),
    FLARN_QOS_FIELD(dscpBDownTCPv6), FLARN_QOS_FIELD(dscpBDownUDPv6),
};
#undef FLARN_QOS_FIELD

int32_t qosValue(const FlarnSocketQoSPolicy *p, size_t index)
{
   int32_t v;
   memcpy(&v, reinterpret_cast<const char *>(p) + kQoSFields[index].offset, sizeof v);
   return v;
}

/* "<TCP name>=<v>,<UDP name>=<v>" of the pair starting at index (TCP first). */
char *qosPair(const FlarnSocketQoSPolicy *p, size_t index, char **out)
{
   char *s = Str_SafeAsprintf(nullptr, "%s=%d,%s=%d", kQoSFields[index].name, qosValue(p, index),
                              kQoSFields[index + 1].name, qosValue(p, index + 1));
   if (out != nullptr) {
      *out = s;
   }
   return s;
}

bool isItemStart(const char *value, const char *at)
{
   return at == value || at[-1] == ',';
}

} // namespace

bool FlarnSocket_SubprotocolImpliesBWE(const char *token)
{
   return token != nullptr && (strcmp(token, FLARN_SUBPROTOCOL_V2_BWE) == 0 ||
                               strcmp(token, FLARN_SUBPROTOCOL_V1_BWE) == 0);
}

bool FlarnSocket_SubprotocolImpliesNC(const char *token)
{
   return token != nullptr && (strcmp(token, FLARN_SUBPROTOCOL_V2_BWE) == 0 ||
                               strcmp(token, FLARN_SUBPROTOCOL_V2) == 0);
}

const char *const *FlarnSocket_GetServerSubprotocols(bool ncEnabled, bool bweEnabled)
{
   if (ncEnabled) {
      return bweEnabled ? kListNcBwe : kListNc;
   }
   return bweEnabled ? kListBwe : kListPlain;
}

char *FlarnSocket_GetHeaderItem(const char *headerValue, const char *key, bool forClient)
{
   if (headerValue == nullptr || key == nullptr || *key == '\0') {
      return nullptr;
   }
   const size_t keyLen = strlen(key);
   const char *at = headerValue;
   while ((at = strstr(at, key)) != nullptr && !isItemStart(headerValue, at)) {
      at++;
   }
   if (at == nullptr) {
      return nullptr;
   }
   const char *begin = at + keyLen;
   const char *stops = forClient ? ",\r\n" : ",=";
   const size_t len = strcspn(begin, stops);
   if (len == 0 && !forClient) {
      return nullptr;
   }
   return UtilSafeStrndup0(begin, len);
}

bool FlarnSocket_HeaderFlagIsSet(const char *value)
{
   return value != nullptr && strcmp(value, "1") == 0;
}

void FlarnSocket_InitQoSPolicy(FlarnSocketQoSPolicy *policy)
{
   policy->version = 0;
   for (const QoSField &f : kQoSFields) {
      const int32_t unset = -1;
      memcpy(reinterpret_cast<char *>(policy) + f.offset, &unset, sizeof unset);
   }
}

bool FlarnSocketValidateQoSPolicyParam(int32_t value)
{
   return static_cast<uint32_t>(value) + 1u <= 64u;
}

bool FlarnSocketValidateQoSPolicy(const FlarnSocketQoSPolicy *policy)
{
   if (policy == nullptr) {
      return false;
   }
   for (size_t i = 0; i < VLK_ARRAYSIZE(kQoSFields); i++) {
      if (!FlarnSocketValidateQoSPolicyParam(qosValue(policy, i))) {
         Log("[FlarnSocket] %s: Invalid value of v1.%s: %d, Can't apply to socket.\n", __func__,
             kQoSFields[i].name, qosValue(policy, i));
         return false;
      }
   }
   return true;
}

char *FlarnSocketGetAOutV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 0, out);
}

char *FlarnSocketGetCOutV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 2, out);
}

char *FlarnSocketGetBUpV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 4, out);
}

char *FlarnSocketGetBDownV4QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 6, out);
}

char *FlarnSocketGetAOutV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 8, out);
}

char *FlarnSocketGetCOutV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 10, out);
}

char *FlarnSocketGetBUpV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 12, out);
}

char *FlarnSocketGetBDownV6QoSPolicyParamsStr(const FlarnSocketQoSPolicy *p, char **out)
{
   return qosPair(p, 14, out);
}

char *FlarnSocketGetMptVersionStr(uint8_t mptVersion, char **out)
{
   char *s = Str_SafeAsprintf(nullptr, "%s%u", "mptVersion=", static_cast<unsigned>(mptVersion));
   if (out != nullptr) {
      *out = s;
   }
   return s;
}

char *FlarnSocketGetKlcDeferredAcksParamsStr(const FlarnSocketDeferredAcksParams *p, char **out)
{
   char *s = Str_SafeAsprintf(nullptr, "%s%s,%s%d,%s%d,%s%d",
                              "klcEnableDeferredAcks=", p->enableDeferredAcks != 0 ? "1" : "0",
                              "klcMptAckQuietPeriod=", p->mptAckQuietPeriod,
                              "klcMptAckUnackedBytes=", p->mptAckUnackedBytes,
                              "klcMptAckSeqGap=", p->mptAckSeqGap);
   if (out != nullptr) {
      *out = s;
   }
   return s;
}

uint8_t FlarnSocketGetNegotiatedMptVersion(uint8_t local, uint8_t peer)
{
   return local < peer ? local : peer;
}
