// Label attributes: the names by which set and del address the members of a FlowDesc, the
// check of each value, and the merge of a checked set into a label's descriptor.
#pragma once

#include "attrPairs.h"
#include "flowDesc.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct UFwdForwarderContext;

// Labels: 32-bit form (limit 4294967295) and 16-bit form (limit 65535).
constexpr uint64_t kLabelLimit32 = 4294967295u;
constexpr uint64_t kLabelLimit16 = 65535u;

// Longest key text: 256 hexadecimal digits, 128 bytes.
constexpr size_t kMaxKeyDigits = 256;

// The limit of a label-like attribute: 65535 for down_aux_flow_label_prefix, else 4294967295.
uint64_t refLabelLimitByName(const std::string &name);

// The member an attribute name sets; std::invalid_argument ("refXByName: Unknown name: n") for
// a name of another kind. The key and algo names of one direction and sense give one HmacInfo;
// down_aux_flow_label_prefix (16 bits) is set directly.
uint32_t &refLabelByName(FlowDesc &fd, const std::string &name);
IPAddrInfo &refAddrInfoByName(FlowDesc &fd, const std::string &name);
HmacInfo &refHmacInfoByName(FlowDesc &fd, const std::string &name);
int32_t &refDscpByName(FlowDesc &fd, const std::string &name);

// Checks of one attribute: on success they write the member in target; on failure they log the
// reason at error level and return false.
bool validateLabelLikeString(const std::string &name, const std::string &value, FlowDesc &target);
bool UFwd_validateHmacKeyString(const std::string &name, const std::string &value,
                                FlowDesc &target);
bool UFwd_validateHmacAlgoString(const std::string &name, const std::string &value,
                                 FlowDesc &target);
bool UFwd_validateDscpString(const std::string &name, const std::string &value, FlowDesc &target);
bool UFwd_validateAddrInfoString(const std::string &name, const std::string &value,
                                 FlowDesc &target);

// Checks and applies a whole command's attributes in name order; needs a "label" pair.
bool UFwd_setFlowDescLabelAttrs(const AttrMap &attrs, FlowDesc &target);

// Copies the members that names set from source to target. A partial address is completed from
// the target's and resolved; when that fails it logs the unresolvable-address line and returns
// false, target partly updated.
bool update(FlowDesc &target, const FlowDesc &source, const std::vector<std::string> &names);

// Commands set and del (the words after the command word).
bool setLabelAttrs(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx);
bool deleteLabel(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx);
