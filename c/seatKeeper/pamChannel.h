// The channel between the launcher and its login worker (pamWorker.h): a SOCK_SEQPACKET socket
// pair, one message per packet. A message is a kind byte and a list of text fields, each a
// 32-bit length in host order and its bytes. Both ends are the same program, but a message is
// still checked whole before it is used: a field never runs past its packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class PamMessageKind : uint8_t {
   // Launcher to worker.
   kLogin = 1, // service, user, secret, terminal device, terminal number
   kStart = 2, // program, argument count, arguments..., environment changes...
   kClose = 3, // ends the session (stopping it when it runs) and the PAM transaction
   // Worker to launcher.
   kOpened = 10,     // user, uid, gid, home, shell, group count, groups..., PAM environment...
   kFailed = 11,     // step, PAM's text, module text count, module texts..., log notes...
   kStarted = 12,    // the session's pid
   kNotStarted = 13, // the reason
   kClosed = 14,     // failed step and PAM's text, in pairs (none when all went well)
};

struct PamMessage {
   PamMessageKind kind = PamMessageKind::kClose;
   std::vector<std::string> fields;
};

// A packet never exceeds this (well below a socket's default send buffer); what would is
// refused by pamEncode.
constexpr size_t kPamMaxPacketBytes = 64 * 1024;
constexpr size_t kPamMaxFields = 4096;

// The packet of message; false when it would exceed kPamMaxPacketBytes or kPamMaxFields.
bool pamEncode(const PamMessage &message, std::string *packet);
// The message of a packet; false (message unchanged) for an unknown kind, a field that runs past
// the packet, bytes left over, or more than kPamMaxFields fields.
bool pamDecode(const uint8_t *packet, size_t size, PamMessage *message);

// Sends one message on the channel (MSG_NOSIGNAL); false with errno set.
bool pamSend(int fd, const PamMessage &message);
// Receives one message. 1: a message; 0: the peer closed the channel; -1: an error or a packet
// that does not decode (errno EBADMSG), which the caller treats as the end of the channel.
int pamReceive(int fd, PamMessage *message);

// The field as an int; false when it is not a whole decimal number in range.
bool pamFieldInt(const std::string &field, long long low, long long high, long long *value);
