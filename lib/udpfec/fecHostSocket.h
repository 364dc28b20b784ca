// Thin wrappers around the UDP socket calls of the Tolm transport: creation with the transport's
// buffer sizes, binding (also to the first free port of a range), packet information, DSCP and
// message send and receive. Failures are logged with the wrapper's name and errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

struct FECHost;

constexpr int kFECReceiveBufferBytes = 1048576;
constexpr int kFECSendBufferBytes = 262144;

// A new non-blocking UDP socket of family, type and protocol, specialised; or existingFd adopted
// after checking that it is a socket of that family, type and protocol. -1 on failure (a
// descriptor that cannot be specialised is closed, an adopted one that does not match is not).
int FECHostSocket_Create(int family, int type, int protocol, int existingFd);
// Makes fd non-blocking and asks for the transport's receive and send buffer sizes, logging what
// the kernel granted when it is less. -1 only when fd cannot be made non-blocking.
int FECHostSocket_Specialise(int fd);
// bind(2).
int FECHostSocket_Bind(int fd, const struct sockaddr *addr, socklen_t length);
// Binds fd to the address addr (IPv4 or IPv6) with the first port of firstPort, firstPort + 1,
// ... (count ports, stopping at 65535) that is free; on success the port is stored in addr and 0
// returned, else -1 with errno from the last attempt.
int FECHostSocket_BindInPortRange(int fd, struct sockaddr *addr, socklen_t length,
                                  uint16_t firstPort, uint32_t count);
// Outbound sockets of their own are not made on this platform: -1.
int FECHostCreateOutboundSocket();
// Turns on packet-information reception for family (IP_PKTINFO, IPV6_RECVPKTINFO); -1 for
// another family or a failing option call.
int FECHostSocket_SetOptPacketInfo(int fd, int family);
// Sets the traffic class dscp << 2 on fd (IP_TOS or IPV6_TCLASS) under the host lock; false for
// another family or a failing option call.
bool FECHost_SetDscpValue(FECHost *host, int fd, const struct sockaddr *remote, int family,
                          int dscp);
// sendmsg(2); on failure *wouldBlock tells whether errno was EAGAIN, and -1 is returned.
ssize_t FECHostSocket_SendMsg(int fd, const struct msghdr *msg, int flags, bool *wouldBlock);
// sendmmsg(2) without waiting, restarted when interrupted: the number of messages the kernel
// took, or -1 with errno.
int FECHostSocket_SendMMsg(int fd, struct mmsghdr *msgs, unsigned count);
// Whether fd lets messages carry a UDP_SEGMENT size, so that one message becomes many datagrams.
bool FECHostSocket_CanSegment(int fd);
// Asks fd to hand over runs of datagrams from one sender as one message (UDP_GRO); such a
// message carries a UDP_GRO item with the datagrams' size. False when the kernel refuses.
bool FECHostSocket_EnableCoalescing(int fd);
// The datagram size of a coalesced message (its UDP_GRO item), or 0 for a single datagram.
size_t FECHostSocket_CoalescedSize(const struct msghdr *msg);
// recvfrom(2).
ssize_t FECHostSocket_RecvFrom(int fd, void *buffer, size_t length, int flags,
                               struct sockaddr *from, socklen_t *fromLength);
// recvmsg(2) into the caller's message header; a negative result is failure.
// Room for the ancillary data FECHostSocket_CoalescedSize reads.
constexpr size_t kFECCoalescedControlBytes = 32;
ssize_t FECHostSocket_RecvMsg(int fd, struct msghdr *msg);
// recvmmsg(2) without waiting, restarted when interrupted: the messages received, or -1 with
// errno.
int FECHostSocket_RecvMMsg(int fd, struct mmsghdr *msgs, unsigned count);
// getsockname(2): 0, or the error number after logging it.
int FECHostSocket_GetLocalAddr(int fd, struct sockaddr *addr, socklen_t *length);
// close(2).
int FECHostSocketClose(int fd);
