// The early-message ring buffer against a model: random capacities, entry lengths and removal
// limits, with wrap-around and dropping of the oldest entries. Every entry taken out must be the
// model's oldest, with its record and text intact; the sanitizers catch any overread.

#include "logInt.h"

#include "vlkAssert.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr size_t kEntryOverhead = 2 + kLogMsgInfoBytes;

struct Model {
   struct Entry {
      uint32_t tag;
      std::string text;
   };
   std::deque<Entry> entries;
   uint64_t used = 0;
};

class Input {
 public:
   Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
   bool empty() const { return pos_ >= size_; }
   uint32_t take(unsigned bytes)
   {
      uint32_t value = 0;
      for (unsigned i = 0; i < bytes; i++) {
         value = (value << 8) | (pos_ < size_ ? data_[pos_++] : 0);
      }
      return value;
   }

 private:
   const uint8_t *data_;
   size_t size_;
   size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Input in(data, size);
   const uint64_t capacity = 150 + in.take(2) % 8000;
   LogFifo *fifo = LogFifoCreate(capacity);
   VERIFY(fifo != nullptr);
   Model model;
   uint32_t nextTag = 1;

   while (!in.empty()) {
      const uint32_t op = in.take(1);
      if (op % 3 != 0) {
         // Add: ASCII text of a random length, tagged through the thread name.
         const size_t length = in.take(2) % 9000;
         std::string text(length, static_cast<char>('a' + nextTag % 26));
         LogMsgInfo info;
         memset(&info, 0, sizeof info);
         info.levelEntry = Log_MapByLevel(nextTag % 24);
         snprintf(info.threadName, sizeof info.threadName, "t%u", nextTag);
         LogFifoAddMsg(fifo, &info, text.size(), text.data());

         // Mirror: the head of an over-long text is kept; the oldest entries make room.
         const size_t kept = capacity <= kEntryOverhead + 1
                                 ? 0
                                 : std::min<size_t>(length, capacity - kEntryOverhead - 1);
         if (capacity > kEntryOverhead + 1) {
            while (!model.entries.empty() && capacity - model.used <= kept + kEntryOverhead) {
               model.used -= model.entries.front().text.size() + kEntryOverhead;
               model.entries.pop_front();
            }
            model.entries.push_back({nextTag, text.substr(0, kept)});
            model.used += kept + kEntryOverhead;
         }
         nextTag++;
      } else {
         const size_t maxLength = 2 + in.take(2) % 10000;
         std::vector<char> out(maxLength); // exactly the promised room
         LogMsgInfo info;
         size_t length = 0;
         const bool got = LogFifoRemoveMsg(fifo, maxLength, &info, &length, out.data());
         VERIFY(got == !model.entries.empty());
         if (!got) {
            continue;
         }
         const Model::Entry expected = model.entries.front();
         model.entries.pop_front();
         model.used -= expected.text.size() + kEntryOverhead;
         char tag[16];
         snprintf(tag, sizeof tag, "t%u", expected.tag);
         VERIFY(strcmp(info.threadName, tag) == 0);
         VERIFY(info.levelEntry == Log_MapByLevel(expected.tag % 24));
         VERIFY(length < maxLength && out[length] == '\0');
         if (expected.text.size() < maxLength) {
            VERIFY(std::string(out.data(), length) == expected.text);
         } else {
            // Cut: the head of the text with a newline in place of its last kept byte.
            VERIFY(length == maxLength - 1 || maxLength <= 3);
            VERIFY(out[length - 1] == '\n');
            VERIFY(memcmp(out.data(), expected.text.data(), length - 1) == 0);
         }
      }
   }
   LogFifoDestroy(fifo);
   return 0;
}
