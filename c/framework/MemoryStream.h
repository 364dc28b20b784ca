// A named, fixed-capacity ring buffer of bytes: copy in and out, or lock a contiguous piece for
// reading or writing in place (a lock never spans the wrap-around point). The locks are access
// states, not thread synchronisation: one producer and one consumer are serialised by the owner.
// Misuse is refused with false and a DEBUG line that starts with the stream's name.
#pragma once

#include "RCObject.h"

#include <cstdint>
#include <string>

class MemoryStream : public RCObject {
 public:
   MemoryStream();
   MemoryStream(const std::string &name, int32_t size);
   ~MemoryStream() override;
   MemoryStream(const MemoryStream &) = delete;
   MemoryStream &operator=(const MemoryStream &) = delete;

   const std::string &Name() const { return name_; }
   int32_t Size() const { return size_; }
   int32_t Length() const { return length_; }
   bool IsEmpty() const { return length_ == 0; }
   bool IsFull() const { return length_ == size_; }

   // (Re)allocates size bytes (none for 0 or less) and empties the stream; false, with nothing
   // changed, when the allocation fails or a lock is held.
   bool Init(const std::string &name, int32_t size);
   // Empties the stream: the read position moves to the write position, or with rewind both go
   // to 0. False while a read lock (with rewind also a write lock) is held.
   bool Reset(bool rewind);
   // Copies out as much as is stored, up to nBytes (a null buffer drops the bytes); true when at
   // least one byte was taken.
   bool Read(char *buffer, int32_t nBytes, int32_t *nRead);
   // Copies in as much as fits; true when at least one byte was stored.
   bool Write(const char *data, int32_t nBytes, int32_t *nWritten);
   // Hands out the contiguous stored piece at the read position, up to nBytes.
   bool LockRead(int32_t nBytes, char **buffer, int32_t *nLocked);
   // Consumes nBytes (at most what was locked; 0 consumes nothing) and ends the read lock.
   bool UnlockRead(int32_t nBytes);
   // Hands out the contiguous free piece at the write position, up to nBytes; an empty stream
   // offers the whole buffer from its start.
   bool LockWrite(int32_t nBytes, char **buffer, int32_t *nLocked);
   // Commits nBytes (at most what was locked) and ends the write lock.
   bool UnlockWrite(int32_t nBytes);

   // The stream's self-test: true when every check passed.
   static bool UnitTests();

 private:
   int32_t StoredPiece() const;
   int32_t FreePiece() const;

   std::string name_;
   char *buffer_ = nullptr;
   int32_t size_ = 0;
   int32_t readPos_ = 0;
   int32_t writePos_ = 0;
   int32_t length_ = 0;
   int32_t readLock_ = 0;
   int32_t writeLock_ = 0;
};
