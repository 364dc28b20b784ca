// Vectored I/O and copies against their plain peers: a gathered writev against writev of the
// elements themselves (system calls per transfer counted), preadv against a loop of pread(2),
// the aligned pool against posix_memalign, and File_Copy against copy_file_range(2).

#include "fileCopy.h"
#include "fileIO.h"
#include "fileIOVector.h"
#include "fileIOVectorInt.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kElementBytes = 64;
constexpr size_t kCopyBytes = 4 << 20;

std::string scratchDir()
{
   static std::string dir;
   if (dir.empty()) {
      char tmpl[] = "/tmp/vlkVecBenchXXXXXX";
      dir = mkdtemp(tmpl);
   }
   return dir;
}

// Cuts one contiguous string into count elements of 64 bytes, so 4096 elements make 256 KiB. The
// iovecs point into data, which must therefore not be resized, and a copied Vector would still
// refer to the original's bytes.
struct Vector {
   explicit Vector(size_t count) : data(count * kElementBytes, 'v'), v(count)
   {
      for (size_t i = 0; i < count; i++) {
         v[i] = {&data[i * kElementBytes], kElementBytes};
      }
   }
   std::string data;
   std::vector<struct iovec> v;
};

void BM_GatheredWritev(benchmark::State &state)
{
   Vector vec(static_cast<size_t>(state.range(0)));
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIO_Open(&fd, (scratchDir() + "/w").c_str(), FILEIO_OPEN_ACCESS_WRITE,
               FILEIO_ACTION_CREATE_TRUNCATE);
   for (auto _ : state) {
      size_t done = 0;
      FileIO_Writev(&fd, vec.v.data(), static_cast<int>(vec.v.size()), vec.data.size(), &done);
      // Back to the start, so each round overwrites the same bytes and the file doesn't grow with
      // the iteration count.
      lseek(fd.posix, 0, SEEK_SET);
   }
   state.counters["syscalls/op"] = 1;
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
}
BENCHMARK(BM_GatheredWritev)->Arg(16)->Arg(256)->Arg(4096);

void BM_PlainWritev(benchmark::State &state)
{
   Vector vec(static_cast<size_t>(state.range(0)));
   int fd = open((scratchDir() + "/p").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
   // writev refuses more than this many elements in one call, so longer vectors are sent in
   // slices. With a limit of 1024, 4096 elements take four calls, while 16 or 256 take one.
   long iovMax = sysconf(_SC_IOV_MAX);
   size_t calls = 0;
   for (auto _ : state) {
      for (size_t i = 0; i < vec.v.size(); i += static_cast<size_t>(iovMax)) {
         size_t n = std::min(vec.v.size() - i, static_cast<size_t>(iovMax));
         benchmark::DoNotOptimize(writev(fd, &vec.v[i], static_cast<int>(n)));
         calls++;
      }
      lseek(fd, 0, SEEK_SET);
   }
   // The average number of calls per round, as calls adds up over all iterations.
   state.counters["syscalls/op"] =
       static_cast<double>(calls) / static_cast<double>(state.iterations());
   close(fd);
}
BENCHMARK(BM_PlainWritev)->Arg(16)->Arg(256)->Arg(4096);

// The size is part of the name, so runs of different sizes use different files and a repeated size
// rewrites its own. A short write yields an empty path, which the callers then fail to open.
std::string filledFile(size_t bytes)
{
   std::string path = scratchDir() + "/r" + std::to_string(bytes);
   int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
   std::string data(bytes, 'r');
   if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      path.clear();
   }
   close(fd);
   return path;
}

void BM_Preadv(benchmark::State &state)
{
   size_t count = static_cast<size_t>(state.range(0));
   Vector vec(count);
   // The file is exactly as long as the vector, so a full read fills every element without meeting
   // the end of the file.
   std::string path = filledFile(vec.data.size());
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN);
   for (auto _ : state) {
      size_t done = 0;
      // Reads from offset 0 each time, so no seek is needed between rounds.
      FileIO_Preadv(&fd, vec.v.data(), static_cast<int>(count), 0, vec.data.size(), &done);
      benchmark::DoNotOptimize(done);
   }
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
}
BENCHMARK(BM_Preadv)->Arg(16)->Arg(256);

void BM_PreadLoop(benchmark::State &state)
{
   size_t count = static_cast<size_t>(state.range(0));
   Vector vec(count);
   std::string path = filledFile(vec.data.size());
   int fd = open(path.c_str(), O_RDONLY);
   for (auto _ : state) {
      off_t off = 0;
      for (const struct iovec &e : vec.v) {
         // One system call per element at a running offset: with 256 elements the last read starts
         // at 16320 and off ends at 16384.
         off += pread(fd, e.iov_base, e.iov_len, off);
      }
      benchmark::DoNotOptimize(off);
   }
   close(fd);
}
BENCHMARK(BM_PreadLoop)->Arg(16)->Arg(256);

void BM_AlignedPool(benchmark::State &state)
{
   // Set up before the loop, so only the allocate and free pairs are timed.
   FileIOAligned_PoolInit();
   for (auto _ : state) {
      void *p = FileIOAligned_PoolMalloc(1048576);
      benchmark::DoNotOptimize(p);
      FileIOAligned_PoolFree(p);
   }
}
BENCHMARK(BM_AlignedPool);

void BM_PosixMemalign(benchmark::State &state)
{
   for (auto _ : state) {
      void *p = nullptr;
      // posix_memalign reports failure through its return value. The size and the free within each
      // round match BM_AlignedPool.
      if (posix_memalign(&p, 4096, 1048576) != 0) {
         state.SkipWithError("allocation failed");
         break;
      }
      benchmark::DoNotOptimize(p);
      free(p);
   }
}
BENCHMARK(BM_PosixMemalign);

void BM_FileCopy(benchmark::State &state)
{
   std::string src = filledFile(kCopyBytes);
   std::string dst = scratchDir() + "/copy";
   for (auto _ : state) {
      // The destination name stays the same, so from the second round on the copy meets an
      // existing file.
      File_Copy(src.c_str(), dst.c_str(), true);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_FileCopy);

void BM_CopyFileRange(benchmark::State &state)
{
   std::string src = filledFile(kCopyBytes);
   std::string dst = scratchDir() + "/range";
   for (auto _ : state) {
      // Opening and closing belong to the timed work, since File_Copy is given paths as well.
      int in = open(src.c_str(), O_RDONLY);
      int out = open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      size_t left = kCopyBytes;
      while (left > 0) {
         // The call may copy less than asked, hence the loop over what is left. The null offsets
         // make it use and advance both descriptors' own positions; zero or an error ends the
         // round.
         ssize_t n = copy_file_range(in, nullptr, out, nullptr, left, 0);
         if (n <= 0) {
            break;
         }
         left -= static_cast<size_t>(n);
      }
      close(in);
      close(out);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCopyBytes));
}
BENCHMARK(BM_CopyFileRange);

} // namespace
