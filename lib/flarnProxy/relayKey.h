// The keys of the relay labels: every UDP port of a session gets its own random key, which the
// relay's label takes for both directions of the client side (down_in_key, down_out_key) and
// which the proxy hands to the session's clients in the UDP hop answer ("akey=", "algo="). Only
// datagrams signed with it pass the relay or move a flow's return address, and the relay signs
// its answers to the client with it.
#pragma once

#include <string>

// The relay datagrams' HMAC algorithm, as both the label and the hop answer name it.
constexpr const char *kRelayKeyAlgo = "sha256";
// Random bytes in a key; its text holds two lower-case hexadecimal digits per byte.
constexpr size_t kRelayKeyBytes = 32;

// A fresh key as hexadecimal text; "" when the random generator fails.
std::string RelayKey_New();
// The label attributes that give the client side of a label the key.
std::string RelayKey_LabelAttributes(const std::string &keyHex);
// The hop answer with the key: every "akey=", "algo=", "afakey=" and "afalgo=" item of the
// display server's answer is dropped (the alternate-forwarding flows then use the key too) and
// "akey=KEY,algo=sha256" is appended. An answer without "enable=1" is returned as it is.
std::string RelayKey_HopAnswer(const std::string &hopAnswer, const std::string &keyHex);
// text with the value of every key attribute (after a word ending in "_key") cut to its first
// six characters and five asterisks, for logging a relay command.
std::string RelayKey_MaskCommand(const std::string &text);
