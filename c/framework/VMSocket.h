// One IPv4 socket descriptor with name-resolving connect, bind, send and receive. -1 means no
// descriptor. System-call results are passed through as the calls report them; only a second
// Init logs.
#pragma once

#include "RCObject.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>

class VMSocket : public RCObject {
 public:
   VMSocket() = default;
   // Adopts the descriptor.
   explicit VMSocket(int descriptor) : fd_(descriptor), initialized_(descriptor >= 0) {}
   ~VMSocket() override;
   VMSocket(const VMSocket &) = delete;
   VMSocket &operator=(const VMSocket &) = delete;

   // An AF_INET socket of the type and protocol; a second call logs and answers true.
   bool Init(int type, int protocol);
   bool Bind(uint16_t port);
   bool Bind(const std::string &host, uint16_t port);
   bool Connect(const std::string &host, uint16_t port);
   bool GetLocalAddress(std::string &address);
   bool GetPeerAddress(std::string &address);
   bool GetLocalPort(uint16_t &port);
   bool GetPeerPort(uint16_t &port);
   int GetSockOpt(int level, int option, void *value, socklen_t *length);
   int SetSockOpt(int level, int option, const void *value, socklen_t length);
   int Send(const void *data, int length);
   int Recv(void *buffer, int size);
   // Sends until all length bytes went; a failed send's result at once; 0 for length below 1.
   int SendAll(const void *data, int length);
   // One datagram to host:port; -1 when the name does not resolve.
   int SendTo(const void *data, int length, const std::string &host, uint16_t port);
   int RecvFrom(void *buffer, int size, std::string &address, uint16_t &port);
   int GetDescriptor() const { return fd_; }

 private:
   int fd_ = -1;
   bool initialized_ = false;
};
