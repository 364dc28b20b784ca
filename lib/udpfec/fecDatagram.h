// Handing one Tolm datagram to the kernel, and reading the local address a datagram arrived on.
// A datagram goes out as one sendmsg of trailer, header and payload; when the socket knows the
// local address on which its peer reached it, a packet-information item names that address as
// the source, followed by the traffic class when a DSCP value is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// The local address on which a peer reached a socket, from the packet information of its
// datagrams; the all-zero address (or family 0) means none is recorded.
struct FECLocalAddr {
   struct sockaddr_storage addr;
   int ifindex;
};

// Whether local names a specific address.
bool FECLocalAddr_IsSet(const FECLocalAddr *local);

// One datagram to remote through fd: the 16 trailer bytes, the 28 header bytes, then payloadLength
// payload bytes (payload may be null when the length is 0). local (may be null) and dscp (-1 for
// none) shape the ancillary data. False only when the kernel would block; any other failure
// counts as sent (it shows up as a loss).
bool FECDatagram_Emit(int fd, const struct sockaddr *remote, socklen_t remoteLength,
                      const FECLocalAddr *local, int dscp, const uint8_t *trailer,
                      const uint8_t *header, const uint8_t *payload, size_t payloadLength);

// Room for the ancillary data of one outgoing message: packet information, traffic class and a
// segment size.
constexpr size_t kFECControlBytes = 96;

// Writes into control (room bytes, at least kFECControlBytes) the ancillary data of a message to a
// peer: the source address item and traffic class as FECDatagram_Emit attaches them and, when
// segmentSize is not 0, a UDP_SEGMENT item that has the kernel cut the message into datagrams of
// that size. Answers the bytes used (0: none).
size_t FECDatagram_BuildControl(const FECLocalAddr *local, int dscp, uint16_t segmentSize,
                                uint8_t *control, size_t room);

// The destination address and interface of a datagram received with recvmsg on a socket with
// packet information turned on; all zero when msg carries no such item.
void FECDatagram_ReadPacketInfo(const struct msghdr *msg, FECLocalAddr *local);

// Room for the ancillary data FECDatagram_ReadPacketInfo reads.
constexpr size_t kFECPacketInfoControlBytes = 128;
