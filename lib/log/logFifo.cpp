// The early-message ring buffer: entries of a u16 length, the 144-byte record and the text,
// wrapping around the end of the area byte by byte; the oldest entries make room for new ones.

#include "logInt.h"

#include "vlkAssert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kLengthBytes = sizeof(uint16_t);
constexpr size_t kEntryOverheadBytes = kLengthBytes + kLogMsgInfoBytes;

void putBytes(LogFifo *fifo, const void *data, uint64_t count)
{
   const auto *bytes = static_cast<const uint8_t *>(data);
   while (count > 0) {
      const uint64_t chunk = std::min(count, fifo->capacity - fifo->writePos);
      memcpy(fifo->buffer + fifo->writePos, bytes, chunk);
      fifo->writePos = (fifo->writePos + chunk) % fifo->capacity;
      fifo->used += chunk;
      bytes += chunk;
      count -= chunk;
   }
}

// Copies count bytes out (or skips them when out is null).
void getBytes(LogFifo *fifo, void *out, uint64_t count)
{
   auto *bytes = static_cast<uint8_t *>(out);
   while (count > 0) {
      const uint64_t chunk = std::min(count, fifo->capacity - fifo->readPos);
      if (bytes != nullptr) {
         memcpy(bytes, fifo->buffer + fifo->readPos, chunk);
         bytes += chunk;
      }
      fifo->readPos = (fifo->readPos + chunk) % fifo->capacity;
      fifo->used -= chunk;
      count -= chunk;
   }
}

uint16_t getLength(LogFifo *fifo)
{
   uint8_t raw[kLengthBytes];
   getBytes(fifo, raw, sizeof raw);
   uint16_t length;
   memcpy(&length, raw, sizeof length);
   return length;
}

} // namespace

void LogFifoInit(LogFifo *fifo, uint8_t *area, uint64_t capacity)
{
   fifo->buffer = area;
   fifo->capacity = capacity;
   LogFifoEmpty(fifo);
}

LogFifo *LogFifoCreate(uint64_t capacity)
{
   auto *fifo = static_cast<LogFifo *>(calloc(1, sizeof(LogFifo)));
   auto *area = static_cast<uint8_t *>(malloc(capacity));
   if (fifo == nullptr || area == nullptr || capacity == 0) {
      free(fifo);
      free(area);
      return nullptr;
   }
   LogFifoInit(fifo, area, capacity);
   return fifo;
}

void LogFifoDestroy(LogFifo *fifo)
{
   if (fifo != nullptr) {
      free(fifo->buffer);
      free(fifo);
   }
}

void LogFifoEmpty(LogFifo *fifo)
{
   fifo->writePos = 0;
   fifo->readPos = 0;
   fifo->used = 0;
}

void LogFifoAddMsg(LogFifo *fifo, const LogMsgInfo *info, size_t length, const char *text)
{
   // An entry must fit the area with a byte to spare and its length the u16. The core never
   // stores texts that long; a smaller area keeps the head of the text.
   if (fifo->capacity <= kEntryOverheadBytes + 1) {
      return;
   }
   length =
       std::min<uint64_t>(length, std::min<uint64_t>(UINT16_MAX - kLogMsgInfoBytes,
                                                     fifo->capacity - kEntryOverheadBytes - 1));

   const uint64_t needed = length + kEntryOverheadBytes;
   while (fifo->used > 0 && fifo->capacity - fifo->used <= needed) {
      const uint16_t oldLength = getLength(fifo);
      getBytes(fifo, nullptr, oldLength);
   }

   const auto stored = static_cast<uint16_t>(length + kLogMsgInfoBytes);
   uint8_t raw[kLengthBytes];
   memcpy(raw, &stored, sizeof raw);
   putBytes(fifo, raw, sizeof raw);
   uint8_t record[kLogMsgInfoBytes] = {};
   memcpy(record, info, sizeof *info);
   putBytes(fifo, record, sizeof record);
   putBytes(fifo, text, length);
}

bool LogFifoRemoveMsg(LogFifo *fifo, size_t maxLength, LogMsgInfo *info, size_t *length, char *text)
{
   VERIFY(maxLength >= 2);
   if (fifo->used == 0) {
      return false;
   }
   const uint16_t stored = getLength(fifo);
   uint8_t record[kLogMsgInfoBytes];
   getBytes(fifo, record, sizeof record);
   memcpy(info, record, sizeof *info);
   const size_t n = stored - kLogMsgInfoBytes;
   if (n < maxLength) {
      getBytes(fifo, text, n);
      text[n] = '\0';
      *length = n;
   } else {
      getBytes(fifo, text, maxLength - 1);
      getBytes(fifo, nullptr, n - (maxLength - 1));
      text[maxLength - 1] = '\0';
      *length = LogSafeTruncate(maxLength, text);
   }
   return true;
}
