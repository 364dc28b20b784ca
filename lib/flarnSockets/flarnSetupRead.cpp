/*
 * FlarnSetup_GetParams: reads one setup message from a socket, bounded in size and in time.
 */

#include "flarnSetup.h"

#include "asyncSocketBase.h"
#include "flarnSocketLog.h"
#include "log.h"
#include "vlkPoll.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

/* One read in progress; it lives until its completion has been called. */
struct SetupRead {
   AsyncSocket *asock;
   FlarnSetupGetParamsCb done;
   void *clientData;
   uint32_t value;
   uint8_t header[4];
   std::vector<uint8_t> items;
   AsyncSocketPollParams poll;
};

void timedOut(void *clientData);

/* The error callback once the read is over: whoever keeps the socket sets its own. */
void closeOnError(int, AsyncSocket *asock, void *)
{
   AsyncSocket_Close(asock);
}

void finish(SetupRead *read, bool success)
{
   std::unique_ptr<SetupRead> owned(read);
   Poll_CallbackRemove(read->poll.pollClass, 0, timedOut, read, POLL_REALTIME);
   /* A completed receive stays registered on its buffer, which is freed here. */
   AsyncSocket_CancelRecvEx(read->asock, nullptr, nullptr, nullptr, true);
   AsyncSocket_SetErrorFn(read->asock, closeOnError, nullptr);
   read->done(read->asock, success ? read->items.data() : nullptr,
              success ? static_cast<uint32_t>(read->items.size()) : 0, success, read->clientData,
              read->value);
}

void timedOut(void *clientData)
{
   auto *read = static_cast<SetupRead *>(clientData);
   Log("SOCKET %d (%d) Flarn setup message not complete within %d s\n", FlarnSockId(read->asock),
       FlarnSockFd(read->asock), FLARN_SETUP_READ_LIMIT_SEC);
   finish(read, false);
}

void socketError(int error, AsyncSocket *asock, void *clientData)
{
   Log("SOCKET %d (%d) Error %d while reading the Flarn setup message\n", FlarnSockId(asock),
       FlarnSockFd(asock), error);
   finish(static_cast<SetupRead *>(clientData), false);
}

void itemsReceived(void *, int, AsyncSocket *, void *clientData)
{
   finish(static_cast<SetupRead *>(clientData), true);
}

void lengthReceived(void *, int, AsyncSocket *asock, void *clientData)
{
   auto *read = static_cast<SetupRead *>(clientData);
   const uint32_t length = (static_cast<uint32_t>(read->header[0]) << 24) |
                           (static_cast<uint32_t>(read->header[1]) << 16) |
                           (static_cast<uint32_t>(read->header[2]) << 8) | read->header[3];
   if (length > FLARN_SETUP_MAX_ITEM_BYTES) {
      Warning("SOCKET %d (%d) Client requested too large of a buffer.\n", FlarnSockId(asock),
              FlarnSockFd(asock));
      finish(read, false);
      return;
   }
   if (length == 0) {
      finish(read, true);
      return;
   }
   read->items.assign(length, 0);
   int err =
       AsyncSocket_Recv(asock, read->items.data(), static_cast<int>(length), itemsReceived, read);
   if (err != ASOCKERR_SUCCESS) {
      Log("SOCKET %d (%d) Cannot receive the Flarn setup items: %d\n", FlarnSockId(asock),
          FlarnSockFd(asock), err);
      finish(read, false);
   }
}

} // namespace

int FlarnSetup_GetParams(AsyncSocket *asock, FlarnSetupGetParamsCb done, void *clientData,
                         uint32_t value)
{
   if (asock == nullptr || done == nullptr) {
      return ASOCKERR_INVALID;
   }
   auto read = std::make_unique<SetupRead>();
   read->asock = asock;
   read->done = done;
   read->clientData = clientData;
   read->value = value;
   read->poll = *AsyncSocketGetPollParams(asock);
   AsyncSocketLock(asock);
   AsyncSocket_SetErrorFn(asock, socketError, read.get());
   int err = AsyncSocket_Recv(asock, read->header, sizeof read->header, lengthReceived, read.get());
   if (err == ASOCKERR_SUCCESS &&
       Poll_Callback(read->poll.pollClass, 0, timedOut, read.get(), POLL_REALTIME,
                     static_cast<int64_t>(FLARN_SETUP_READ_LIMIT_SEC) * 1000000,
                     read->poll.lock) != POLL_STATUS_OK) {
      AsyncSocket_CancelRecvEx(asock, nullptr, nullptr, nullptr, true);
      err = ASOCKERR_POLL;
   }
   if (err != ASOCKERR_SUCCESS) {
      AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
      AsyncSocketUnlock(asock);
      return err;
   }
   read.release();
   AsyncSocketUnlock(asock);
   return ASOCKERR_SUCCESS;
}
