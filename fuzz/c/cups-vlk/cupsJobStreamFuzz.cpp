// The job's data pass on real descriptors: print data written into a pipe in chunks of the
// input's sizes, a print service at the other end of a UNIX stream pair that may send bytes of
// its own or be gone before the first frame, the scheduler's side channel with bytes of the
// input, and a dump file that may refuse writes. Checked: the pass ends, the service gets only
// DATA frames of 1 to 8192 bytes whose payloads, in order, are the print data (a prefix of it
// when the service is gone), the answer counts every byte read, and a dump holds the print data.

#include "alarmRestart.h"
#include "cupsMessage.h"
#include "fuzzInput.h"
#include "jobStream.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxJobBytes = 1 << 17;

struct Plan {
   bool dump = false;
   bool dumpRefuses = false;
   bool sideChannel = false;
   bool serviceGone = false;
   std::string serviceBytes;
   std::string sideBytes;
   std::vector<std::string> chunks;
   std::string job;
};

Plan Read(const uint8_t *data, size_t size)
{
   Plan plan;
   size_t at = 0;
   const auto byte = [&] { return at < size ? data[at++] : 0; };
   const auto text = [&](size_t n) {
      n = std::min(n, size - at);
      std::string t(reinterpret_cast<const char *>(data) + at, n);
      at += n;
      return t;
   };
   const uint8_t options = byte();
   plan.dump = (options & 1) != 0;
   plan.dumpRefuses = (options & 2) != 0;
   plan.sideChannel = (options & 4) != 0;
   plan.serviceGone = (options & 8) != 0;
   plan.serviceBytes = text(byte());
   plan.sideBytes = text(byte());
   // Chunks of up to 16 KiB: a length byte counts 64-byte steps, the chunk follows.
   while (at < size && plan.job.size() < kMaxJobBytes) {
      const size_t n = (size_t(byte()) + 1) * 64;
      plan.chunks.push_back(text(n));
      plan.job += plan.chunks.back();
   }
   return plan;
}

bool WriteAll(int fd, const std::string &bytes)
{
   for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
         return false;
      }
      done += size_t(n);
   }
   return true;
}

// Everything the service end received until the backend's end closed.
std::string ReadToEnd(int fd)
{
   std::string all;
   char buffer[16384];
   for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
         return all;
      }
      all.append(buffer, size_t(n));
   }
}

// The payloads of the DATA frames in what the service received.
std::string Payloads(const std::string &received)
{
   std::string payloads;
   size_t at = 0;
   while (at < received.size()) {
      FUZZ_CHECK(received.size() - at >= sizeof(CupsMsgHeader));
      CupsMsgHeader header;
      memcpy(&header, received.data() + at, sizeof header);
      at += sizeof header;
      FUZZ_CHECK(header.type == CUPS_MSG_DATA && header.length >= 1 &&
                 header.length <= kCupsMaxDataBytes && received.size() - at >= header.length);
      payloads.append(received, at, header.length);
      at += header.length;
   }
   return payloads;
}

// What the backend writes to standard error goes to the scheduler; here nowhere. The
// sanitizers write to the descriptor, not through the stream, so their reports still show.
class QuietStderr {
 public:
   QuietStderr() : saved_(stderr), null_(fopen("/dev/null", "w")) { stderr = null_; }
   ~QuietStderr()
   {
      stderr = saved_;
      fclose(null_);
   }
   QuietStderr(const QuietStderr &) = delete;
   QuietStderr &operator=(const QuietStderr &) = delete;

 private:
   FILE *saved_;
   FILE *null_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool ready = [] {
      signal(SIGPIPE, SIG_IGN); // as the backend does
      return true;
   }();
   (void)ready;
   RestartCallsAfterAlarm();
   const Plan plan = Read(data, size);

   int job[2];
   int service[2];
   int side[2] = {-1, -1};
   FUZZ_CHECK(pipe2(job, O_CLOEXEC) == 0);
   FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, service) == 0);
   if (plan.sideChannel) {
      FUZZ_CHECK(pipe2(side, O_CLOEXEC) == 0);
      FUZZ_CHECK(WriteAll(side[1], plan.sideBytes.substr(0, 4096)));
      close(side[1]);
   }
   // The service's own bytes, then its end of writing: the pass reads and drops them.
   FUZZ_CHECK(WriteAll(service[1], plan.serviceBytes));
   shutdown(service[1], SHUT_WR);
   if (plan.serviceGone) {
      close(service[1]);
      service[1] = -1;
   }
   DumpFile dump;
   if (plan.dump) {
      const int fd = memfd_create("dump", MFD_CLOEXEC);
      FUZZ_CHECK(fd >= 0);
      dump.path = "/proc/self/fd/" + std::to_string(fd);
      dump.fd = plan.dumpRefuses ? open(dump.path.c_str(), O_RDONLY | O_CLOEXEC) : dup(fd);
      close(fd);
   }

   std::thread writer([&plan, fd = job[1]] {
      for (const std::string &chunk : plan.chunks) {
         if (!WriteAll(fd, chunk)) {
            break;
         }
      }
      close(fd);
   });
   std::string received;
   std::thread reader([&received, fd = service[1]] {
      if (fd >= 0) {
         received = ReadToEnd(fd);
      }
   });

   long long total;
   {
      QuietStderr quiet;
      total = StreamJob({job[0], service[0], side[0]}, dump);
   }
   // Closed first: a writer blocked on a full pipe ends once nobody reads any more.
   close(job[0]);
   close(service[0]);
   writer.join();
   reader.join();

   const std::string payloads = Payloads(received);
   if (plan.serviceGone) {
      FUZZ_CHECK(payloads.empty() && total <= static_cast<long long>(plan.job.size()));
   } else {
      FUZZ_CHECK(total == static_cast<long long>(plan.job.size()) && payloads == plan.job);
   }
   if (plan.dump) {
      std::string dumped(size_t(total) + 1, '\0');
      const ssize_t n = pread(dump.fd, &dumped[0], dumped.size(), 0);
      dumped.resize(n > 0 ? size_t(n) : 0);
      FUZZ_CHECK(plan.dumpRefuses ? dumped.empty() : dumped == plan.job.substr(0, size_t(total)));
      close(dump.fd);
   }
   if (service[1] >= 0) {
      close(service[1]);
   }
   if (side[0] >= 0) {
      close(side[0]);
   }
   return 0;
}
