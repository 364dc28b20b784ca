// The ring buffer and its self-test.

#include "MemoryStream.h"

#include "LogDefault.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps bytes in a fixed-size ring: readPos_ and writePos_ chase each other round buffer_, while
// length_ tells full from empty when the two positions meet. Read and Write copy across the wrap;
// LockRead and LockWrite instead hand out a pointer to one contiguous piece, which UnlockRead or
// UnlockWrite then consumes or commits. These locks are byte counts, not mutexes: at most one per
// side is outstanding, it blocks further use of its own side, and either lock blocks Init.
// StoredPiece and FreePiece do the wrap arithmetic for both styles. The self-test walks one stream
// through these cases.
constexpr const char *kInitText = "bool MemoryStream::Init(const std::string&, int32_t)";
constexpr const char *kReadText = "bool MemoryStream::Read(char*, int32_t, int32_t*)";
constexpr const char *kWriteText = "bool MemoryStream::Write(const char*, int32_t, int32_t*)";
constexpr const char *kLockReadText = "bool MemoryStream::LockRead(int32_t, char**, int32_t*)";
constexpr const char *kUnlockReadText = "bool MemoryStream::UnlockRead(int32_t)";
constexpr const char *kLockWriteText = "bool MemoryStream::LockWrite(int32_t, char**, int32_t*)";
constexpr const char *kUnlockWriteText = "bool MemoryStream::UnlockWrite(int32_t)";
constexpr const char *kUnitTestsText = "static bool MemoryStream::UnitTests()";

} // namespace

MemoryStream::MemoryStream()
{
   Init(std::string(), 0);
}

// Settles the zero-size state first, so a failed allocation in the second Init leaves a consistent
// empty stream. The result is not reported here; a caller that needs to know checks that Size() is
// not 0.
MemoryStream::MemoryStream(const std::string &name, int32_t size)
{
   Init(std::string(), 0);
   Init(name, size);
}

// Pieces handed out by LockRead or LockWrite become invalid with the buffer.
MemoryStream::~MemoryStream()
{
   free(buffer_);
}

// Replaces name and capacity and discards the stored bytes, even when the size stays the same.
// Zero or a negative size leaves a stream without a buffer that accepts nothing.
bool MemoryStream::Init(const std::string &name, int32_t size)
{
   // A lock would point into the buffer that is about to be freed or moved.
   if (readLock_ != 0 || writeLock_ != 0) {
      VM_LOG(kInitText, kLogDebug, "%s: already locked", name_.c_str());
      return false;
   }
   if (size <= 0) {
      free(buffer_);
      buffer_ = nullptr;
      size = 0;
   } else {
      // The result goes into a separate pointer because realloc leaves the old block alive on
      // failure: buffer_, the name, the positions and the contents then stay as they were.
      char *grown = static_cast<char *>(realloc(buffer_, size_t(size)));
      if (grown == nullptr) {
         VM_LOG(kInitText, kLogDebug, "%s: failed to allocate %d bytes", name_.c_str(), size);
         return false;
      }
      buffer_ = grown;
   }
   name_ = name;
   size_ = size;
   readPos_ = writePos_ = length_ = 0;
   readLock_ = writeLock_ = 0;
   return true;
}

// Discards the stored bytes and keeps the buffer. Without rewind it also works under a write lock,
// since writePos_, where the locked piece starts, does not move; with rewind it would, so that is
// refused. A read lock refuses both forms.
bool MemoryStream::Reset(bool rewind)
{
   if (readLock_ != 0 || (rewind && writeLock_ != 0)) {
      return false;
   }
   length_ = 0;
   if (rewind) {
      readPos_ = writePos_ = 0;
   } else {
      readPos_ = writePos_;
   }
   return true;
}

// The bytes readable from readPos_ without wrapping. Equal positions with a non-zero length mean a
// full ring, so they count as running to the end: size 10 with both positions at 6 gives 4, and
// the other 6 bytes follow from position 0.
int32_t MemoryStream::StoredPiece() const
{
   if (length_ == 0) {
      return 0;
   }
   return (writePos_ > readPos_ ? writePos_ : size_) - readPos_;
}

// The bytes writable from writePos_ without wrapping. In a ring of 10 with readPos_ 2 and
// writePos_ 4 it gives 6; once those are filled and writePos_ is back at 0, it gives the remaining
// 2. The length test comes first because a full ring also has equal positions, and it covers size
// 0 as well.
int32_t MemoryStream::FreePiece() const
{
   if (length_ == size_) {
      return 0;
   }
   return (readPos_ > writePos_ ? readPos_ : size_) - writePos_;
}

// Takes up to nBytes, so a short count is still a success; an empty stream gives false without a
// log line. A null buffer discards the bytes instead of copying them. An open write lock does not
// matter, as only readPos_ and length_ change.
bool MemoryStream::Read(char *buffer, int32_t nBytes, int32_t *nRead)
{
   if (nRead != nullptr) {
      *nRead = 0;
   }
   if (nBytes <= 0) {
      VM_LOG(kReadText, kLogDebug, "%s: nBytes == %d", name_.c_str(), nBytes);
      return false;
   }
   if (readLock_ != 0) {
      VM_LOG(kReadText, kLogDebug, "%s: already locked", name_.c_str());
      return false;
   }
   int32_t taken = 0;
   // Runs at most twice: up to the end of the buffer, then from its start.
   while (length_ > 0 && nBytes > 0) {
      const int32_t n = std::min(StoredPiece(), nBytes);
      if (buffer != nullptr) {
         memcpy(buffer + taken, buffer_ + readPos_, size_t(n));
      }
      readPos_ += n;
      // Equality is enough, because a piece never reaches beyond size_.
      if (readPos_ == size_) {
         readPos_ = 0;
      }
      length_ -= n;
      nBytes -= n;
      taken += n;
   }
   if (nRead != nullptr) {
      *nRead = taken;
   }
   return taken > 0;
}

// Stores what fits and still returns true when that is less than nBytes, so callers must look at
// nWritten to learn what is left over. A full or zero-size stream gives false with a count of 0.
// It may run during a read lock, since it fills free space only.
bool MemoryStream::Write(const char *data, int32_t nBytes, int32_t *nWritten)
{
   if (nWritten != nullptr) {
      *nWritten = 0;
   }
   if (data == nullptr && nBytes > 0) {
      VM_LOG(kWriteText, kLogDebug, "%s: buffer == NULL", name_.c_str());
      return false;
   }
   if (nBytes <= 0) {
      VM_LOG(kWriteText, kLogDebug, "%s: nBytes == %d", name_.c_str(), nBytes);
      return false;
   }
   if (writeLock_ != 0) {
      VM_LOG(kWriteText, kLogDebug, "%s: already locked", name_.c_str());
      return false;
   }
   int32_t stored = 0;
   while (length_ < size_ && nBytes > 0) {
      const int32_t n = std::min(FreePiece(), nBytes);
      memcpy(buffer_ + writePos_, data + stored, size_t(n));
      writePos_ += n;
      if (writePos_ == size_) {
         writePos_ = 0;
      }
      length_ += n;
      nBytes -= n;
      stored += n;
   }
   if (nWritten != nullptr) {
      *nWritten = stored;
   }
   return stored > 0;
}

// Lends the next stored bytes in place, up to the wrap, so fewer than nBytes may come back; the
// rest needs another lock after UnlockRead. Both output pointers are required, and on failure
// whichever was given is cleared.
bool MemoryStream::LockRead(int32_t nBytes, char **buffer, int32_t *nLocked)
{
   if (buffer == nullptr) {
      VM_LOG(kLockReadText, kLogDebug, "%s: buffer == NULL", name_.c_str());
      if (nLocked != nullptr) {
         *nLocked = 0;
      }
      return false;
   }
   if (nLocked == nullptr) {
      VM_LOG(kLockReadText, kLogDebug, "%s: pnBytesLocked == NULL", name_.c_str());
      *buffer = nullptr;
      return false;
   }
   *buffer = nullptr;
   *nLocked = 0;
   if (nBytes < 1) {
      VM_LOG(kLockReadText, kLogDebug, "%s: nBytes == %d", name_.c_str(), nBytes);
      return false;
   }
   if (readLock_ != 0) {
      VM_LOG(kLockReadText, kLogDebug, "%s: already locked", name_.c_str());
      return false;
   }
   if (IsEmpty()) {
      VM_LOG(kLockReadText, kLogDebug, "%s: stream is empty", name_.c_str());
      return false;
   }
   const int32_t n = std::min(nBytes, StoredPiece());
   readLock_ = n;
   *buffer = buffer_ + readPos_;
   *nLocked = n;
   return true;
}

// Ends the read lock and consumes the first nBytes of the piece; 0 consumes none, so the same
// bytes can be read again. A negative or too large count is refused and the lock stays held.
bool MemoryStream::UnlockRead(int32_t nBytes)
{
   if (readLock_ == 0) {
      VM_LOG(kUnlockReadText, kLogDebug, "%s: not locked", name_.c_str());
      return false;
   }
   if (nBytes < 0) {
      VM_LOG(kUnlockReadText, kLogDebug, "%s: nBytes == %d", name_.c_str(), nBytes);
      return false;
   }
   if (nBytes > readLock_) {
      VM_LOG(kUnlockReadText, kLogDebug, "%s: nBytes == %d (greater than lock request of %d bytes)",
             name_.c_str(), nBytes, readLock_);
      return false;
   }
   readPos_ += nBytes;
   if (readPos_ == size_) {
      readPos_ = 0;
   }
   length_ -= nBytes;
   readLock_ = 0;
   return true;
}

// Lends free space in place for the caller to fill. The bytes stay invisible to readers until
// UnlockWrite adds them to length_.
bool MemoryStream::LockWrite(int32_t nBytes, char **buffer, int32_t *nLocked)
{
   if (buffer == nullptr) {
      VM_LOG(kLockWriteText, kLogDebug, "%s: buffer == NULL", name_.c_str());
      if (nLocked != nullptr) {
         *nLocked = 0;
      }
      return false;
   }
   if (nLocked == nullptr) {
      VM_LOG(kLockWriteText, kLogDebug, "%s: pnBytesLocked == NULL", name_.c_str());
      *buffer = nullptr;
      return false;
   }
   *buffer = nullptr;
   *nLocked = 0;
   if (nBytes < 1) {
      VM_LOG(kLockWriteText, kLogDebug, "%s: nBytes == %d", name_.c_str(), nBytes);
      return false;
   }
   if (writeLock_ != 0) {
      VM_LOG(kLockWriteText, kLogDebug, "%s: already locked", name_.c_str());
      return false;
   }
   if (IsFull()) {
      VM_LOG(kLockWriteText, kLogDebug, "%s: stream is full", name_.c_str());
      return false;
   }
   // Rewinding an empty ring makes the whole buffer one piece: with both positions at 9 of 10,
   // only 1 byte could be lent otherwise. No read lock can be disturbed, since one is granted only
   // on stored bytes, which then stay until it ends.
   if (IsEmpty()) {
      readPos_ = writePos_ = 0;
   }
   const int32_t n = std::min(nBytes, FreePiece());
   writeLock_ = n;
   *buffer = buffer_ + writePos_;
   *nLocked = n;
   return true;
}

// Commits the first nBytes of the lent piece and drops the rest; 0 abandons the write. A refused
// count leaves the lock held.
bool MemoryStream::UnlockWrite(int32_t nBytes)
{
   if (writeLock_ == 0) {
      VM_LOG(kUnlockWriteText, kLogDebug, "%s: not locked", name_.c_str());
      return false;
   }
   if (nBytes < 0) {
      VM_LOG(kUnlockWriteText, kLogDebug, "%s: nBytes == %d", name_.c_str(), nBytes);
      return false;
   }
   if (nBytes > writeLock_) {
      VM_LOG(kUnlockWriteText, kLogDebug,
             "%s: nBytes == %d (greater than lock request of %d bytes)", name_.c_str(), nBytes,
             writeLock_);
      return false;
   }
   writePos_ += nBytes;
   if (writePos_ == size_) {
      writePos_ = 0;
   }
   length_ += nBytes;
   writeLock_ = 0;
   return true;
}

namespace {

// The first failed check of the self-test logs its line and what failed, and ends it.
#define SELF_CHECK(condition, ...)                                                                 \
   do {                                                                                            \
      if (!(condition)) {                                                                          \
         if (IsLogLevelEnabled(kLogError)) {                                                       \
            char what[256];                                                                        \
            snprintf(what, sizeof what, __VA_ARGS__);                                              \
            LogDefault(kUnitTestsText, kLogError, "Line %d) %s", __LINE__, what);                  \
         }                                                                                         \
         return false;                                                                             \
      }                                                                                            \
   } while (0)

// The length is compared first, so memcmp never reads beyond either text.
bool Holds(const char *piece, int32_t n, const char *expected)
{
   return int32_t(strlen(expected)) == n && memcmp(piece, expected, size_t(n)) == 0;
}

} // namespace

// The checks build on one another: each condition also performs the operation it tests, so their
// order matters. Returns false at the first failure.
bool MemoryStream::UnitTests()
{
   static const char kText[] = "0123456789ABCDEF";
   MemoryStream stream;
   char out[32];
   int32_t n = 0;
   char *piece = nullptr;

   SELF_CHECK(stream.Name().empty() && stream.Size() == 0 && stream.Length() == 0,
              "default stream is not empty");
   // With size 0, the counts -1 and 0 fail as arguments, while 1 fails because nothing is stored
   // and nothing fits.
   for (int32_t bytes : {-1, 0, 1}) {
      SELF_CHECK(!stream.Read(out, bytes, &n),
                 "Read(%d) returned %d bytes when it should have failed", bytes, n);
      SELF_CHECK(!stream.Write(kText, bytes, &n),
                 "Write(%d) wrote %d bytes when it should have failed", bytes, n);
   }
   SELF_CHECK(stream.Init("TestStream", 10), "Init(10) failed");
   SELF_CHECK(stream.Name() == "TestStream" && stream.Size() == 10 && stream.IsEmpty(),
              "Init(10) left name %s size %d length %d", stream.Name().c_str(), stream.Size(),
              stream.Length());

   SELF_CHECK(stream.Write(kText, 4, &n) && n == 4, "Write(4) wrote %d bytes", n);
   SELF_CHECK(stream.Read(out, 2, &n) && n == 2 && Holds(out, n, "01"), "Read(2) returned %d bytes",
              n);
   // Position 4 takes 6 bytes up to the end, then positions 0 and 1 take 2 more, which covers both
   // passes of Write.
   SELF_CHECK(stream.Write(kText + 4, 12, &n) && n == 8 && stream.IsFull(),
              "Write(12) into 8 free bytes wrote %d", n);
   SELF_CHECK(!stream.Write(kText, 1, &n) && n == 0, "Write(1) into a full stream wrote %d", n);
   SELF_CHECK(stream.Read(out, 16, &n) && n == 10 && Holds(out, n, "23456789AB"),
              "Read(16) of a full stream returned %d bytes", n);
   SELF_CHECK(stream.IsEmpty() && !stream.Read(out, 1, &n) && n == 0,
              "Read(1) returned %d bytes from an empty stream", n);

   // Wrap-around: the stream holds "6789AB" after 6 of 10 positions were written twice.
   SELF_CHECK(stream.Reset(true) && stream.Write(kText, 10, &n) && stream.Read(out, 6, &n),
              "refilling failed");
   SELF_CHECK(stream.Write(kText + 10, 6, &n) && n == 6 && stream.IsFull(),
              "Write(6) after the wrap wrote %d", n);
   SELF_CHECK(stream.LockRead(10, &piece, &n) && n == 4 && Holds(piece, n, "6789"),
              "LockRead(10) before the wrap locked %d bytes", n);
   SELF_CHECK(!stream.Read(out, 1, &n), "Read(1) succeeded while read-locked");
   SELF_CHECK(!stream.LockRead(1, &piece, &n), "a second LockRead succeeded");
   SELF_CHECK(!stream.UnlockRead(5), "UnlockRead(5) of a 4-byte lock succeeded");
   SELF_CHECK(stream.UnlockRead(4) && stream.Length() == 6, "UnlockRead(4) left length %d",
              stream.Length());
   SELF_CHECK(stream.LockRead(10, &piece, &n) && n == 6 && Holds(piece, n, "ABCDEF"),
              "LockRead(10) after the wrap locked %d bytes", n);
   SELF_CHECK(stream.UnlockRead(0) && stream.Length() == 6, "UnlockRead(0) consumed bytes");
   SELF_CHECK(!stream.UnlockRead(0), "UnlockRead without a lock succeeded");

   // Write locks: the free piece ends where the stored bytes begin.
   SELF_CHECK(stream.LockWrite(10, &piece, &n) && n == 4, "LockWrite(10) locked %d bytes", n);
   // Fills 3 of the 4 lent bytes, so that the commit below is a partial one.
   memcpy(piece, kText, 3);
   SELF_CHECK(!stream.Write(kText, 1, &n), "Write(1) succeeded while write-locked");
   SELF_CHECK(!stream.UnlockWrite(5), "UnlockWrite(5) of a 4-byte lock succeeded");
   SELF_CHECK(stream.UnlockWrite(3) && stream.Length() == 9, "UnlockWrite(3) left length %d",
              stream.Length());
   SELF_CHECK(stream.Read(out, 16, &n) && n == 9 && Holds(out, n, "ABCDEF012"),
              "Read(16) after the write lock returned %d bytes", n);
   // Both positions stand at 9 here, so getting all 10 bytes from the buffer's start proves the
   // rewind.
   SELF_CHECK(stream.LockWrite(16, &piece, &n) && n == 10 && piece == stream.buffer_,
              "LockWrite(16) of an empty stream locked %d bytes", n);
   // UnlockWrite(0) also releases the lock, without which the Init below would be refused.
   SELF_CHECK(!stream.Reset(true) && stream.Reset(false) && stream.UnlockWrite(0),
              "Reset under a write lock");
   SELF_CHECK(stream.Init("TestStream", 0) && !stream.Write(kText, 1, &n) && stream.Size() == 0,
              "Init(0) left a usable buffer");

   VM_LOG(kUnitTestsText, kLogDebug, "All tests passed\n");
   return true;
}
