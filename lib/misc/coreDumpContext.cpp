// The compact backtrace block of one log line: module indexes, offsets and module names packed
// into a little-endian record of at most 640 bytes, then Base64.

#include "backtrace.h"
#include "base64.h"
#include "productState.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kContextMagic = 0x01BBAACC;
constexpr uint16_t kContextFormat = 593;
constexpr size_t kRecordMaxBytes = 640;
constexpr uint32_t kMaxFrames = 64;
constexpr size_t kMinOutputBytes = 1024;
constexpr size_t kFramingBytes = 20;

struct Header {
   std::atomic<bool> known{false};
   uint32_t product = 0;
   uint32_t build = 0;
};
Header gHeader;

class Record {
 public:
   bool fits(size_t n) const { return used_ + n <= kRecordMaxBytes; }
   void put(const void *data, size_t n)
   {
      memcpy(bytes_ + used_, data, n);
      used_ += n;
   }
   void putLe(uint64_t value, size_t n)
   {
      for (size_t i = 0; i < n; i++) {
         bytes_[used_++] = static_cast<uint8_t>(value >> (8 * i));
      }
   }
   const uint8_t *data() const { return bytes_; }
   size_t size() const { return used_; }

 private:
   uint8_t bytes_[kRecordMaxBytes];
   size_t used_ = 0;
};

const char *BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

} // namespace

bool CoreDump_Base64BacktraceFormat(uint32_t count, const uintptr_t *frames, char *out,
                                    size_t outSize, const char *annotation)
{
   if (outSize < kMinOutputBytes) {
      return false;
   }
   if (!gHeader.known.load(std::memory_order_acquire)) {
      gHeader.product = ProductState_GetProduct();
      gHeader.build = ProductState_GetBuildNumber();
      gHeader.known.store(true, std::memory_order_release);
   }
   if (annotation == nullptr) {
      annotation = "";
   }
   const uint32_t frameCount = count < kMaxFrames ? count : kMaxFrames;
   Record rec;
   rec.putLe(kContextMagic, 4);
   rec.putLe(kContextFormat, 2);
   rec.putLe(gHeader.product, 4);
   rec.putLe(gHeader.build, 4);
   rec.putLe(frameCount, 1);
   const size_t annotationBytes = strlen(annotation) + 1;
   if (rec.fits(annotationBytes)) {
      rec.put(annotation, annotationBytes);
      std::vector<const void *> modules;
      for (uint32_t i = 0; i < frameCount; i++) {
         const void *base = nullptr;
         const char *name = nullptr;
         CoreDumpGetModuleOfAddr(reinterpret_cast<const void *>(frames[i]), &base, &name, nullptr,
                                 nullptr);
         size_t index = 0;
         while (index < modules.size() && modules[index] != base) {
            index++;
         }
         const bool isNew = index == modules.size();
         const uint64_t offset = frames[i] - reinterpret_cast<uintptr_t>(base);
         const bool wide = offset > 0xFFFFFF;
         const char *shortName = name != nullptr ? BaseName(name) : "";
         const size_t entryBytes = 1 + (wide ? 4 : 3) + (isNew ? strlen(shortName) + 1 : 0);
         if (!rec.fits(entryBytes)) {
            break;
         }
         if (isNew) {
            modules.push_back(base);
         }
         rec.putLe((wide ? 0x80u : 0u) | (index & 0x7Fu), 1);
         rec.putLe(offset, wide ? 4 : 3);
         if (isNew) {
            rec.put(shortName, strlen(shortName) + 1);
         }
      }
   }
   static constexpr char kOpen[] = "[context]";
   static constexpr char kClose[] = "[/context]";
   memcpy(out, kOpen, sizeof kOpen - 1);
   size_t encoded = 0;
   char *text = out + sizeof kOpen - 1;
   if (!Base64_Encode(rec.data(), rec.size(), text, outSize - kFramingBytes, &encoded)) {
      encoded = 0;
   }
   memcpy(text + encoded, kClose, sizeof kClose);
   return true;
}
