/*
 * Turns the words of set and del into changes of a label. The words become an attribute map, and
 * each pair is looked up in a table whose check parses the value and writes it into a scratch
 * FlowDesc. Only when the whole map has passed does set hand the scratch descriptor and the list
 * of given names to the endpoint manager, or del remove the label. update() is the merge step: it
 * copies just the named members, so attributes a command left out keep their values.
 */
#include "labelAttrs.h"

#include "endpointManager.h"
#include "ferryLog.h"
#include "forwarderContext.h"
#include "numberParse.h"

#include <openssl/crypto.h>

#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

using Check = bool (*)(const std::string &, const std::string &, FlowDesc &);

// The check is given the name as well as the value, so one function can serve several attributes
// and pick the member by name.
struct AttrRow {
   const char *name;
   Check check;
};

// The attribute names of set and del with the check of each.
const AttrRow kAttrTable[] = {
    {"label", validateLabelLikeString},
    {"down_label", validateLabelLikeString},
    {"up_label", validateLabelLikeString},
    {"up_aux_flow_label", validateLabelLikeString},
    {"down_aux_flow_label_prefix", validateLabelLikeString},
    {"down_in_key", UFwd_validateHmacKeyString},
    {"down_out_key", UFwd_validateHmacKeyString},
    {"up_in_key", UFwd_validateHmacKeyString},
    {"up_out_key", UFwd_validateHmacKeyString},
    {"down_in_algo", UFwd_validateHmacAlgoString},
    {"down_out_algo", UFwd_validateHmacAlgoString},
    {"up_in_algo", UFwd_validateHmacAlgoString},
    {"up_out_algo", UFwd_validateHmacAlgoString},
    {"down_addrinfo", UFwd_validateAddrInfoString},
    {"up_addrinfo", UFwd_validateAddrInfoString},
    {"down_out_dscp_v4", UFwd_validateDscpString},
    {"down_out_dscp_v6", UFwd_validateDscpString},
    {"up_out_dscp_v4", UFwd_validateDscpString},
    {"up_out_dscp_v6", UFwd_validateDscpString},
};

// Returns null for a name that is not in the table, which the caller reports as unrecognized.
const AttrRow *findAttr(const std::string &name)
{
   for (const AttrRow &row : kAttrTable) {
      if (name == row.name) {
         return &row;
      }
   }
   return nullptr;
}

bool isKeyName(const std::string &name)
{
   return name == "down_in_key" || name == "down_out_key" || name == "up_in_key" ||
          name == "up_out_key";
}

bool isAlgoName(const std::string &name)
{
   return name == "down_in_algo" || name == "down_out_algo" || name == "up_in_algo" ||
          name == "up_out_algo";
}

// The member lookups work on const and non-const descriptors alike.
template <typename FD> auto &labelOf(FD &fd, const std::string &name)
{
   // down_aux_flow_label_prefix has no branch here: its member is 16 bits wide and cannot share
   // the uint32_t reference, so callers must handle that name before calling.
   if (name == "label") {
      return fd.label;
   }
   if (name == "down_label") {
      return fd.down.label;
   }
   if (name == "up_label") {
      return fd.up.label;
   }
   if (name == "up_aux_flow_label") {
      return fd.upAuxFlowLabel;
   }
   throw std::invalid_argument("refLabelByName: Unknown name: " + name);
}

template <typename FD> auto &addrInfoOf(FD &fd, const std::string &name)
{
   if (name == "down_addrinfo") {
      return fd.down.peerAddr;
   }
   if (name == "up_addrinfo") {
      return fd.up.peerAddr;
   }
   throw std::invalid_argument("refAddrInfoByName: Unknown name: " + name);
}

template <typename FD> auto &hmacInfoOf(FD &fd, const std::string &name)
{
   // A key and its algo name lead to the same HmacInfo, so the two can be set in either order or
   // in separate commands.
   if (name == "down_in_key" || name == "down_in_algo") {
      return fd.down.inHmac;
   }
   if (name == "down_out_key" || name == "down_out_algo") {
      return fd.down.outHmac;
   }
   if (name == "up_in_key" || name == "up_in_algo") {
      return fd.up.inHmac;
   }
   if (name == "up_out_key" || name == "up_out_algo") {
      return fd.up.outHmac;
   }
   throw std::invalid_argument("refHmacInfoByName: Unknown name: " + name);
}

template <typename FD> auto &dscpOf(FD &fd, const std::string &name)
{
   if (name == "down_out_dscp_v4") {
      return fd.down.outDscpV4;
   }
   if (name == "down_out_dscp_v6") {
      return fd.down.outDscpV6;
   }
   if (name == "up_out_dscp_v4") {
      return fd.up.outDscpV4;
   }
   if (name == "up_out_dscp_v6") {
      return fd.up.outDscpV6;
   }
   throw std::invalid_argument("refDscpByName: Unknown name: " + name);
}

// Returns -1 for a character that is no hex digit; the key check rules those out before it
// converts.
int hexDigitValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

std::string addrInfoFailurePrefix(const std::string &name, const std::string &value)
{
   return "UFwd_validateAddrInfoString: " + name + ": unresolvable address '" + value + "'";
}

// Builds an address for a check or a merge; on failure logs prefix + the failure text.
bool buildAddress(const std::string &name, const std::string &value, const std::string &host,
                  uint32_t port, IPAddrInfo &out)
{
   // The constructor reports a bad address by throwing; here that becomes a log line and false.
   // out is assigned only after construction succeeded, so a failure leaves it as it was.
   try {
      out = IPAddrInfo(host, port);
      return true;
   } catch (const std::exception &e) {
      FERRY_LOG(kLogError, addrInfoFailurePrefix(name, value) << e.what());
      return false;
   }
}

// Words still queued after parsing mean a name came without its value; the first of them is named
// in the log and the command is refused.
bool labelAttrMap(const char *who, WordQueue &words, AttrMap &attrs)
{
   attrs = parseAttrPairs(words);
   if (!words.empty()) {
      FERRY_LOG(kLogError, who << ": bad command, "
                               << "missing value after " << words.front());
      return false;
   }
   return true;
}

std::vector<std::string> namesOf(const AttrMap &attrs)
{
   std::vector<std::string> names;
   for (const auto &pair : attrs) {
      names.push_back(pair.first);
   }
   return names;
}

} // namespace

uint64_t refLabelLimitByName(const std::string &name)
{
   return name == "down_aux_flow_label_prefix" ? kLabelLimit16 : kLabelLimit32;
}

uint32_t &refLabelByName(FlowDesc &fd, const std::string &name)
{
   return labelOf(fd, name);
}

IPAddrInfo &refAddrInfoByName(FlowDesc &fd, const std::string &name)
{
   return addrInfoOf(fd, name);
}

HmacInfo &refHmacInfoByName(FlowDesc &fd, const std::string &name)
{
   return hmacInfoOf(fd, name);
}

int32_t &refDscpByName(FlowDesc &fd, const std::string &name)
{
   return dscpOf(fd, name);
}

bool validateLabelLikeString(const std::string &name, const std::string &value, FlowDesc &target)
{
   const char *what = "validateLabelLikeString: bad label-like value, ";
   uint64_t limit = refLabelLimitByName(name);
   uint64_t v = 0;
   if (!parseUnsigned(value, v)) {
      FERRY_LOG(kLogError, what << "'" << name << "': bogus labelVal '" << value << "'");
      return false;
   }
   // Zero is refused for each label-like attribute, the prefix included.
   if (v == 0) {
      FERRY_LOG(kLogError, what << "'" << name << "': reserved labelVal '" << value << "'");
      return false;
   }
   // The limit depends on the name: 70000 is accepted for down_label but refused for
   // down_aux_flow_label_prefix, which ends at 65535. The narrowing casts below lose nothing
   // because of this test.
   if (v > limit) {
      FERRY_LOG(kLogError, what << "'" << name << "': illegal labelVal '" << value << "' exceeds '"
                                << limit << "'");
      return false;
   }
   if (name == "down_aux_flow_label_prefix") {
      target.downAuxFlowLabelPrefix = static_cast<uint16_t>(v);
   } else {
      labelOf(target, name) = static_cast<uint32_t>(v);
   }
   return true;
}

bool UFwd_validateHmacKeyString(const std::string &name, const std::string &value, FlowDesc &target)
{
   const char *reason = nullptr;
   if (value.empty()) {
      reason = "empty";
   } else if (value.size() % 2 != 0) {
      reason = "odd length";
   } else if (value.size() > kMaxKeyDigits) {
      reason = "too long";
   } else if (value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      reason = "illegal character";
   }
   // Only the reason is logged, not the value as in the other checks, because the value is the key
   // itself.
   if (reason != nullptr) {
      FERRY_LOG(kLogError, "UFwd_validateHmacKeyString: bad key, " << reason);
      return false;
   }
   uint8_t bytes[HmacKey::kMaxBytes];
   size_t n = value.size() / 2;
   // Two digits make one byte, high half first: "0aFF" gives n = 2 and the bytes 0 * 16 + 10 = 10
   // and 15 * 16 + 15 = 255. The length test above keeps n within the buffer.
   for (size_t i = 0; i < n; i++) {
      bytes[i] =
          static_cast<uint8_t>(hexDigitValue(value[2 * i]) << 4 | hexDigitValue(value[2 * i + 1]));
   }
   refHmacInfoByName(target, name).key.assign(bytes, n);
   // The key now has its own page, so the copy on the stack is wiped; a plain memset here could be
   // optimized away.
   OPENSSL_cleanse(bytes, sizeof bytes);
   return true;
}

bool UFwd_validateHmacAlgoString(const std::string &name, const std::string &value,
                                 FlowDesc &target)
{
   HmacInfo &hmac = refHmacInfoByName(target, name);
   if (value == "sha1") {
      hmac.algofunc = HmacDigest::Sha1;
   } else if (value == "sha256") {
      hmac.algofunc = HmacDigest::Sha256;
   } else {
      FERRY_LOG(kLogError, "UFwd_validateHmacAlgoString: unknown algo '" << value << "'");
      return false;
   }
   hmac.algo = value;
   // Drops any context held for this HmacInfo, so that none made for the earlier digest stays in
   // use.
   hmac.ctx.reset();
   return true;
}

bool UFwd_validateDscpString(const std::string &name, const std::string &value, FlowDesc &target)
{
   int64_t v = 0;
   if (!parseSigned(value, v)) {
      FERRY_LOG(kLogError, "UFwd_validateDscpString: '"
                               << " Bad dscp value: " << value);
      return false;
   }
   // -1 is accepted beside the range 0 to 63. Anything else that parses, such as 64, is only
   // warned about: target keeps its value and the check still succeeds, so the rest of the command
   // goes on.
   if (v < -1 || v > 63) {
      FERRY_LOG(kLogWarn, "UFwd_validateDscpString: '"
                              << " Ignore invalid DSCP value: " << value << "'");
      return true;
   }
   refDscpByName(target, name) = static_cast<int32_t>(v);
   return true;
}

bool UFwd_validateAddrInfoString(const std::string &name, const std::string &value,
                                 FlowDesc &target)
{
   std::string host;
   std::string portText;
   size_t bar = value.find('|');
   if (bar != std::string::npos) {
      host = value.substr(0, bar);
      portText = value.substr(bar + 1);
   }
   uint64_t port = 0;
   // The range is tested on the 64-bit number, before the cast could cut a large one down to a
   // valid-looking port.
   if (!parseUnsigned(portText, port) || port > 65535) {
      FERRY_LOG(kLogError, addrInfoFailurePrefix(name, value) << " Bad port value");
      return false;
   }
   IPAddrInfo addr;
   if (!buildAddress(name, value, host, static_cast<uint32_t>(port), addr)) {
      return false;
   }
   refAddrInfoByName(target, name) = addr;
   return true;
}

// Stops at the first bad attribute, with those before it already written to target. Callers
// therefore pass a scratch descriptor and throw it away on failure.
bool UFwd_setFlowDescLabelAttrs(const AttrMap &attrs, FlowDesc &target)
{
   const char *what = "UFwd_setFlowDescLabelAttrs: Invalid Attr, ";
   // Tested before the loop, so a command without a label changes nothing in target.
   if (attrs.find("label") == attrs.end()) {
      FERRY_LOG(kLogError, what << " 'label' field is missing");
      return false;
   }
   for (const auto &pair : attrs) {
      const AttrRow *row = findAttr(pair.first);
      if (row == nullptr) {
         FERRY_LOG(kLogError, what << " name '" << pair.first << "' unrecognized");
         return false;
      }
      if (!row->check(pair.first, pair.second, target)) {
         return false;
      }
   }
   return true;
}

bool update(FlowDesc &target, const FlowDesc &source, const std::vector<std::string> &names)
{
   for (const std::string &name : names) {
      // The label says which descriptor is meant; it is not a member to be merged.
      if (name == "label") {
         continue;
      }
      if (name == "down_aux_flow_label_prefix") {
         target.downAuxFlowLabelPrefix = source.downAuxFlowLabelPrefix;
      } else if (name == "down_label" || name == "up_label" || name == "up_aux_flow_label") {
         labelOf(target, name) = labelOf(source, name);
      } else if (isKeyName(name)) {
         HmacInfo &to = refHmacInfoByName(target, name);
         to.key = hmacInfoOf(source, name).key;
         // A context set up with the old key must not outlive it, so it is dropped with each key
         // or algo change.
         to.ctx.reset();
      } else if (isAlgoName(name)) {
         HmacInfo &to = refHmacInfoByName(target, name);
         const HmacInfo &from = hmacInfoOf(source, name);
         to.algo = from.algo;
         to.algofunc = from.algofunc;
         to.ctx.reset();
      } else if (name == "down_out_dscp_v4" || name == "down_out_dscp_v6" ||
                 name == "up_out_dscp_v4" || name == "up_out_dscp_v6") {
         dscpOf(target, name) = dscpOf(source, name);
      } else if (name == "down_addrinfo" || name == "up_addrinfo") {
         IPAddrInfo &to = refAddrInfoByName(target, name);
         const IPAddrInfo &from = addrInfoOf(source, name);
         // A complete address was already resolved by its check, so it is copied without a second
         // lookup.
         if (!from.host.empty() && from.port != 0) {
            to = from;
         } else {
            std::string host = from.host.empty() ? to.host : from.host;
            uint16_t port = from.port == 0 ? to.port : from.port;
            IPAddrInfo merged;
            if (!buildAddress(name, host + "|" + std::to_string(port), host, port, merged)) {
               return false;
            }
            to = merged;
         }
      } else {
         // An unknown name is logged and skipped; it does not fail the merge.
         FERRY_LOG(kLogInfo, "update"
                                 << ": Unhandled FlowDesc update for member: " << name);
      }
   }
   return true;
}

bool setLabelAttrs(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   AttrMap attrs;
   if (!labelAttrMap("setLabelAttrs", words, attrs)) {
      return false;
   }
   FlowDesc scratch;
   // The order of the two operands matters: the endpoint manager is reached only after every
   // attribute has passed its check.
   if (!UFwd_setFlowDescLabelAttrs(attrs, scratch) ||
       !ctx->endpointMgr->setLabelAttrs(scratch.label, scratch, namesOf(attrs))) {
      FERRY_LOG(kLogError, "setLabelAttrs: bad command for label " << scratch.label);
      return false;
   }
   return true;
}

// del runs the same checks as set, so a bad value in an extra attribute refuses the whole command;
// of the checked values only the label is used.
bool deleteLabel(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   AttrMap attrs;
   if (!labelAttrMap("deleteLabel", words, attrs)) {
      return false;
   }
   FlowDesc scratch;
   if (!UFwd_setFlowDescLabelAttrs(attrs, scratch)) {
      FERRY_LOG(kLogError, "label " << scratch.label);
      return false;
   }
   EndpointManager &mgr = *ctx->endpointMgr;
   // The manager's lock is taken exclusively here and held across removeLabel. The command then
   // returns true without telling whether the label existed.
   std::unique_lock<std::shared_mutex> guard(mgr.lock);
   mgr.removeLabel(scratch.label);
   return true;
}
