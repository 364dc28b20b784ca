#include "PipeConnection.h"

#include "CommonUtils.h"
#include "PosixApiHelper.h"
#include "sigpipeBlock.h"

#include "agentLog.h"
#include "utilSleep.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

constexpr int kMaxRetries = 11;
constexpr long kRetrySleepUs = 100 * 1000;
constexpr size_t kHeaderBytes = sizeof(int32_t);

// Adds O_NONBLOCK to the descriptor's status flags.
void MakeNonBlocking(int fd)
{
   PosixApiHelper *api = PosixApiHelper::GetInstance();
   const int flags = api->fcntl(fd, F_GETFL);
   if (flags >= 0) {
      api->fcntl(fd, F_SETFL, flags | O_NONBLOCK);
   }
}

} // namespace

PipeConnection::PipeConnection(int readFd, int writeFd)
    : readFd_(readFd), writeFd_(writeFd), lock_("PipeConnection")
{
}

PipeConnection::PipeConnection() : lock_("PipeConnection") {}

PipeConnection::~PipeConnection()
{
   // Descriptor 0 is never the connection's to close.
   if (readFd_ > 0) {
      close(readFd_);
   }
   if (writeFd_ > 0) {
      close(writeFd_);
   }
}

void PipeConnection::init(int readFd, int writeFd, bool readBlocking, bool writeBlocking)
{
   std::lock_guard<RecLock> hold(lock_);
   if (readFd_ == -1) {
      readFd_ = readFd;
   }
   if (writeFd_ == -1) {
      writeFd_ = writeFd;
   }
   if (!readBlocking && readFd_ > 0) {
      MakeNonBlocking(readFd_);
   }
   if (!writeBlocking && writeFd_ > 0) {
      MakeNonBlocking(writeFd_);
   }
}

void PipeConnection::init(int readFd, int writeFd, bool blocking)
{
   init(readFd, writeFd, blocking, blocking);
}

bool PipeConnection::sendBuf(const char *data, unsigned long size)
{
   std::lock_guard<RecLock> hold(lock_);
   if (writeFd_ == -1) {
      LogError("PipeConnection->%s: pipe is invalid.\n", "sendBuf");
      return false;
   }
   PosixApiHelper *api = PosixApiHelper::GetInstance();
   SigpipeBlock noSigpipe;
   unsigned long done = 0;
   int retries = 0;
   while (done < size) {
      const ssize_t n = api->write(writeFd_, data + done, size - done);
      if (n > 0) {
         done += static_cast<unsigned long>(n);
         continue;
      }
      if (n < 0 && errno != EINTR) {
         noSigpipe.raised(errno);
         LogError("PipeConnection->%s: Failed to send pipe data, size %lu, errno %d.\n", "sendBuf",
                  size, errno);
         return false;
      }
      if (retries == kMaxRetries) {
         LogError("PipeConnection->%s: Failed to send pipe data, retry max times.\n", "sendBuf");
         return false;
      }
      retries++;
      Util_Usleep(kRetrySleepUs);
   }
   return true;
}

bool PipeConnection::recvBuf(char *buffer, unsigned long size)
{
   std::lock_guard<RecLock> hold(lock_);
   if (readFd_ == -1) {
      LogError("PipeConnection->%s: pipe is invalid.\n", "recvBuf");
      return false;
   }
   PosixApiHelper *api = PosixApiHelper::GetInstance();
   unsigned long done = 0;
   int retries = 0;
   while (done < size) {
      errno = 0;
      const ssize_t n = api->read(readFd_, buffer + done, size - done);
      if (n > 0) {
         done += static_cast<unsigned long>(n);
         continue;
      }
      const int err = errno;
      if (err == EINTR && retries < kMaxRetries) {
         retries++;
         Util_Usleep(kRetrySleepUs);
         continue;
      }
      if (err == EINTR) {
         LogError("PipeConnection->%s: Failed to recv pipe buffer, retry max times.\n", "recvBuf");
      } else {
         LogError("PipeConnection->%s: Failed to recv pipe buffer, size %lu, errno %d.\n",
                  "recvBuf", size, err);
      }
      return false;
   }
   return true;
}

bool PipeConnection::hasWriteFd()
{
   std::lock_guard<RecLock> hold(lock_);
   return writeFd_ != -1;
}

bool PipeConnection::sendMsg(const std::string &text)
{
   if (Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG))) {
      LogDebug("PipeConnection->Send Pipe Message: %s\n", CommonUtils::RedactJsonStr(text).c_str());
   }
   if (text.empty() || text.size() > size_t(kMaxMessageBytes)) {
      LogError("PipeConnection->%s: Failed to send pipe message, message length %lu is out of "
               "range.\n",
               "sendMsg", static_cast<unsigned long>(text.size()));
      return false;
   }
   char frame[kHeaderBytes + kMaxMessageBytes];
   const int32_t length = static_cast<int32_t>(text.size());
   memcpy(frame, &length, kHeaderBytes);
   memcpy(frame + kHeaderBytes, text.data(), text.size());
   return sendBuf(frame, kHeaderBytes + text.size());
}

std::string PipeConnection::recvMsg()
{
   std::lock_guard<RecLock> hold(lock_);
   if (readFd_ < 0) {
      LogError("PipeConnection->%s: The pipe is invalid.\n", "recvMsg");
      throw PipeException("The pipe is invalid");
   }
   int32_t length = 0;
   if (!recvBuf(reinterpret_cast<char *>(&length), kHeaderBytes)) {
      LogError("PipeConnection->%s: Failed to recv pipe msg header.\n", "recvMsg");
      throw PipeException("Failed to recv pipe msg header");
   }
   if (length < 1 || length > kMaxMessageBytes) {
      LogError("PipeConnection->%s: Recv invalid msg header %d.\n", "recvMsg", length);
      throw PipeException("Recv invalid msg header");
   }
   std::string text(size_t(length), '\0');
   if (!recvBuf(&text[0], static_cast<unsigned long>(length))) {
      LogError("PipeConnection->%s: Failed to recv pipe msg, length %d.\n", "recvMsg", length);
      throw PipeException("Failed to recv pipe msg");
   }
   text.resize(strnlen(text.data(), text.size()));
   return text;
}
