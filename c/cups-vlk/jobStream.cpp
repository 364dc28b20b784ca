// The job's data pass over poll(2), which takes descriptors of any number.

#include "jobStream.h"

#include "backendLog.h"
#include "cupsMessage.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kPassWaitMs = 3000;
constexpr short kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;

enum Source { kJob, kService, kSideChannel, kSources };

// read(2), resumed after signals.
ssize_t ReadSome(int fd, char *buffer, size_t size)
{
   ssize_t n;
   do {
      n = read(fd, buffer, size);
   } while (n < 0 && errno == EINTR);
   return n;
}

void DumpChunk(const DumpFile &dump, const char *data, ssize_t length)
{
   if (dump.fd < 0) {
      return;
   }
   ssize_t written = 0;
   while (written < length) {
      const ssize_t n = write(dump.fd, data + written, size_t(length - written));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         BackendLog("ERROR: [cups-vlk] Failed to dump printable data to file %s\n",
                    dump.path.c_str());
         return;
      }
      written += n;
   }
   BackendLog("DEBUG: [cups-vlk] Dump %d bytes data to file %s\n", int(length), dump.path.c_str());
}

// Reads and drops what a peer sent; false once it has ended or failed.
bool DropIncoming(int fd, const char *from)
{
   char buffer[kCupsMaxDataBytes];
   const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
   BackendLog("DEBUG: [cups-vlk] Get %d bytes data from %s\n", int(n), from);
   return n > 0 || (n < 0 && errno == EAGAIN);
}

} // namespace

long long StreamJob(const JobStreams &streams, const DumpFile &dump)
{
   BackendLog("DEBUG: [cups-vlk] Will start select loop\n");
   struct pollfd sources[kSources] = {
       {streams.job, POLLIN, 0},
       {streams.service, POLLIN, 0},
       {streams.sideChannel, POLLIN, 0},
   };
   char buffer[kCupsMaxDataBytes];
   long long total = 0;
   for (;;) {
      const int ready = poll(sources, kSources, kPassWaitMs);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready < 0) {
         BackendLog("ERROR: [cups-vlk] Select error, stop loop\n");
         break;
      }
      if (ready == 0) {
         continue;
      }
      if ((sources[kJob].revents & kReady) != 0) {
         const ssize_t n = ReadSome(streams.job, buffer, sizeof buffer);
         if (n < 0 && errno == EAGAIN) {
            continue;
         }
         if (n <= 0) {
            BackendLog("DEBUG: [cups-vlk] Failed to get print data from fd %d\n", streams.job);
            break;
         }
         total += n;
         BackendLog("DEBUG: [cups-vlk] Get %d bytes print data from fd %d\n", int(n), streams.job);
         DumpChunk(dump, buffer, n);
         CupsMsg *frame = cupsMakeMessage(CUPS_MSG_DATA, buffer, uint32_t(n));
         if (frame == nullptr || !cupsSendAll(streams.service, frame, uint32_t(n))) {
            BackendLog("ERROR: [cups-vlk] Failed to send print data to printSvc\n");
            break;
         }
      } else if ((sources[kService].revents & kReady) != 0) {
         if (!DropIncoming(streams.service, "printSvc")) {
            sources[kService].fd = -1;
         }
      } else if ((sources[kSideChannel].revents & kReady) != 0) {
         if (!DropIncoming(streams.sideChannel, "cupsd")) {
            sources[kSideChannel].fd = -1;
         }
      }
   }
   return total;
}
