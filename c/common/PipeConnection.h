// Length-prefixed text messages (JSON or XML) over a pair of descriptors, usually pipes between
// a parent program and a child it started. A frame is a signed 32-bit length in host byte order
// (1 to 8192) followed by that many bytes of text without a NUL. Descriptor calls go through
// PosixApiHelper. One recursive lock serialises every operation on a connection, so a frame is
// never interleaved with another writer's; a blocked read holds it too.
#pragma once

#include "recLock.h"

#include <exception>
#include <string>

// What PipeConnection::recvMsg throws: one message text.
class PipeException : public std::exception {
 public:
   explicit PipeException(const std::string &message) : message_(message) {}
   const char *what() const noexcept override { return message_.c_str(); }

 private:
   std::string message_;
};

class PipeConnection {
 public:
   // Longest text of one frame.
   static constexpr int kMaxMessageBytes = 8192;

   // Adopts both descriptors (-1 = none); they are closed by the destructor when above 0.
   PipeConnection(int readFd, int writeFd);
   PipeConnection();
   virtual ~PipeConnection();
   PipeConnection(const PipeConnection &) = delete;
   PipeConnection &operator=(const PipeConnection &) = delete;

   // Adopts each descriptor only where the connection holds -1, then makes each side whose
   // blocking flag is false and whose descriptor is above 0 non-blocking.
   void init(int readFd, int writeFd, bool readBlocking, bool writeBlocking);
   void init(int readFd, int writeFd, bool blocking);

   // Writes all size bytes; EINTR and zero counts are retried with 100 ms sleeps, at most 11 per
   // call; any other error (EAGAIN on a full non-blocking pipe, EPIPE) fails at once. SIGPIPE
   // never ends the process.
   bool sendBuf(const char *data, unsigned long size);
   // Reads exactly size bytes; EINTR is retried as for sendBuf; end of file fails at once.
   bool recvBuf(char *buffer, unsigned long size);
   // Sends text as one frame; false for an empty text or one above 8192 bytes (nothing written).
   bool sendMsg(const std::string &text);
   // Receives one frame; the text ends at its first NUL. Throws PipeException on failure.
   std::string recvMsg();
   // True when the connection holds a write descriptor.
   bool hasWriteFd();

 private:
   int readFd_ = -1;
   int writeFd_ = -1;
   RecLock lock_;
};
