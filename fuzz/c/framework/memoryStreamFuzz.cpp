// MemoryStream driven by arbitrary sequences of operations, against a model of what it holds:
// every byte read (copied or through a read lock) is the oldest byte stored, every piece handed
// out lies within the buffer (the address sanitizer watches the writes into it), and misuse is
// refused without a change.

#include "MemoryStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

void Check(bool condition)
{
   if (!condition) {
      abort();
   }
}

// The oldest byte is at the front. A lock field holds the granted length, 0 meaning no lock. Bytes
// under a read lock stay in the deque until they are released, and bytes under a write lock enter
// it only when committed.
struct Model {
   std::deque<char> bytes;
   int32_t size = 0;
   int32_t readLock = 0;
   int32_t writeLock = 0;
   char *writePiece = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   MemoryStream stream("fuzz", 16);
   Model model;
   model.size = 16;
   char next = 'a';
   // Each operation uses two bytes, the choice and a signed count from -128 to 127; an odd last
   // byte is ignored.
   for (size_t i = 0; i + 1 < size; i += 2) {
      const int op = data[i] % 9;
      const int32_t n = int32_t(int8_t(data[i + 1]));
      // No call may leave this -1 behind: a refused one must set the count to 0.
      int32_t done = -1;
      char *piece = nullptr;
      switch (op) {
      case 0: {
         std::vector<char> in(size_t(n > 0 ? n : 0));
         for (char &c : in) {
            c = next++;
         }
         const bool ok = stream.Write(in.data(), n, &done);
         const int32_t room = model.size - int32_t(model.bytes.size());
         // A partial write succeeds: with size 16, 10 bytes held and n = 9, exactly 6 are stored.
         // Only a write lock blocks Write; a read lock does not.
         const int32_t expected = model.writeLock != 0 || n <= 0 ? 0 : std::min(n, room);
         Check(ok == (expected > 0) && done == expected);
         model.bytes.insert(model.bytes.end(), in.begin(), in.begin() + expected);
         break;
      }
      case 1: {
         std::vector<char> out(size_t(n > 0 ? n : 0));
         const bool ok = stream.Read(out.data(), n, &done);
         const int32_t expected =
             model.readLock != 0 || n <= 0 ? 0 : std::min<int32_t>(n, int32_t(model.bytes.size()));
         Check(ok == (expected > 0) && done == expected);
         for (int32_t k = 0; k < expected; k++) {
            Check(out[size_t(k)] == model.bytes.front());
            model.bytes.pop_front();
         }
         break;
      }
      case 2: {
         const bool ok = stream.LockRead(n, &piece, &done);
         if (model.readLock != 0 || n < 1 || model.bytes.empty()) {
            Check(!ok && piece == nullptr && done == 0);
            break;
         }
         // The piece may be shorter than asked for, but never empty. Its bytes are compared by
         // index without removal, since locking consumes nothing.
         Check(ok && done >= 1 && done <= n && done <= int32_t(model.bytes.size()));
         for (int32_t k = 0; k < done; k++) {
            Check(piece[k] == model.bytes[size_t(k)]);
         }
         model.readLock = done;
         break;
      }
      case 3: {
         const bool ok = stream.UnlockRead(n);
         if (model.readLock == 0 || n < 0 || n > model.readLock) {
            Check(!ok);
            break;
         }
         Check(ok);
         // Only the n released bytes are consumed: after a lock of 5, UnlockRead(2) drops the two
         // oldest and the other three are read again. Zero gives up the lock and keeps everything.
         model.bytes.erase(model.bytes.begin(), model.bytes.begin() + n);
         model.readLock = 0;
         break;
      }
      case 4: {
         const bool ok = stream.LockWrite(n, &piece, &done);
         const int32_t room = model.size - int32_t(model.bytes.size());
         if (model.writeLock != 0 || n < 1 || room == 0) {
            Check(!ok && piece == nullptr && done == 0);
            break;
         }
         Check(ok && done >= 1 && done <= n && done <= room);
         // One value fills the whole piece, so any committed prefix is simply n copies of it.
         memset(piece, next, size_t(done));
         model.writeLock = done;
         model.writePiece = piece;
         break;
      }
      case 5: {
         const bool ok = stream.UnlockWrite(n);
         if (model.writeLock == 0 || n < 0 || n > model.writeLock) {
            Check(!ok);
            break;
         }
         Check(ok);
         // The value is taken from the piece, not from next, because a Write tried during the lock
         // is refused but still advances next.
         model.bytes.insert(model.bytes.end(), size_t(n), model.writePiece[0]);
         model.writeLock = 0;
         next++;
         break;
      }
      case 6: {
         const bool rewind = n < 0;
         const bool ok = stream.Reset(rewind);
         // A read lock blocks both kinds of reset, a write lock only the rewinding one. After a
         // plain reset a held write piece stays locked and can still be committed.
         Check(ok == (model.readLock == 0 && (!rewind || model.writeLock == 0)));
         if (ok) {
            model.bytes.clear();
         }
         break;
      }
      case 7: {
         // Ranges from -39 to 39; zero and negative sizes must give a stream of size 0.
         const int32_t newSize = n % 40;
         const bool ok = stream.Init("fuzz", newSize);
         Check(ok == (model.readLock == 0 && model.writeLock == 0));
         if (ok) {
            model = Model();
            model.size = newSize > 0 ? newSize : 0;
         }
         break;
      }
      default:
         Check(stream.Length() == int32_t(model.bytes.size()) && stream.Size() == model.size);
         Check(stream.IsEmpty() == model.bytes.empty());
         // A stream of size 0 must report itself both empty and full.
         Check(stream.IsFull() == (int32_t(model.bytes.size()) == model.size));
         break;
      }
   }
   return 0;
}
