// The engine's output sink: batches of pieces moved into the caller's buffer or into a heap
// buffer that grows by whole multiples of its size.

#include "bsdFmt.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kShortPieceBytes = 16;

} // namespace

extern "C" int BSDFmt_SFVWrite(BSDFmtSink *sink, BSDFmtBatch *batch)
{
   if (sink->error) {
      return -1;
   }
   if (sink->grow && sink->used + batch->len + 1 > sink->size) {
      const size_t needed = sink->used + batch->len + 1;
      size_t newSize = (needed + sink->size - 1) / sink->size * sink->size;
      if (newSize < needed) { // wrapped around
         sink->error = true;
         return -1;
      }
      char *grown = static_cast<char *>(realloc(sink->buf, newSize));
      if (grown == nullptr) {
         sink->error = true;
         return -1;
      }
      sink->buf = grown;
      sink->size = newSize;
   }
   if (sink->size == 0) {
      return 0;
   }
   size_t room = sink->size - sink->used - 1;
   char *out = sink->buf + sink->used;
   for (int i = 0; i < batch->count && room > 0; i++) {
      const size_t len = batch->piece[i].len < room ? batch->piece[i].len : room;
      const char *in = batch->piece[i].base;
      if (len <= kShortPieceBytes) {
         // Most pieces are a few bytes; a call to memcpy costs more than copying them.
         for (size_t j = 0; j < len; j++) {
            out[j] = in[j];
         }
      } else {
         memcpy(out, in, len);
      }
      out += len;
      room -= len;
   }
   sink->used = static_cast<size_t>(out - sink->buf);
   return 0;
}

extern "C" int BSDFmt_SPrint(BSDFmtSink *sink, BSDFmtBatch *batch)
{
   int result = 0;
   if (batch->len != 0) {
      result = BSDFmt_SFVWrite(sink, batch);
   }
   batch->count = 0;
   batch->len = 0;
   return result;
}
