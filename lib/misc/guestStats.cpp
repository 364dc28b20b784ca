// Guest statistics validation: bounded reads of the record, one message per problem.

#include "guestStats.h"

#include "unicodeBase.h"

#include <atomic>
#include <cstring>

namespace {

// Validates a packed record of guest statistics and decodes its fields. A record is a run of
// stats, each a 4-byte little-endian flag word followed by one datum per set bit, and a datum is a
// 2-byte size followed by that many bytes. GuestStats_ValidateData walks the record and proves
// that a datum lies inside the buffer before handing it to the typed readers, which rely on that
// and do no bounds checks of their own. Checking stops at the first problem, which is reported
// through a process-wide log callback.
constexpr uint32_t kErrorLevel = 8;
constexpr uint32_t kNoteLevel = 9;
constexpr size_t kStatHeaderBytes = 4;
constexpr size_t kDatumHeaderBytes = 2;

// Atomic because the callback may be replaced on one thread while another is reporting.
std::atomic<GuestStatsLogFunc> gLogFunc{nullptr};

void report(uint32_t level, const char *fmt, ...) VLK_PRINTF(2, 3);

void report(uint32_t level, const char *fmt, ...)
{
   // Loaded once into a local, so the null test and the call use the same pointer even if the
   // callback changes in between. With no callback, messages are dropped and validation results
   // stay the same.
   GuestStatsLogFunc fn = gLogFunc.load(std::memory_order_acquire);
   if (fn == nullptr) {
      return;
   }
   va_list ap;
   va_start(ap, fmt);
   fn(level, fmt, ap);
   va_end(ap);
}

// Gives the payload size without the 2-byte header; bytes 05 01 mean 0x0105 = 261. At least two
// bytes must be readable, and working bytewise avoids any alignment need.
uint16_t datumSize(const void *datum)
{
   const auto *p = static_cast<const uint8_t *>(datum);
   return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

const uint8_t *datumBytes(const void *datum)
{
   return static_cast<const uint8_t *>(datum) + kDatumHeaderBytes;
}

// Bytes 01 02 give 0x0201 = 513 and size 0 gives 0. The size must not exceed 8, because larger
// shifts are undefined on a 64-bit value.
uint64_t readLE(const uint8_t *p, size_t size)
{
   uint64_t v = 0;
   for (size_t i = 0; i < size; i++) {
      // The cast precedes the shift; a plain int would be too narrow for bytes 4 to 7.
      v |= static_cast<uint64_t>(p[i]) << (8 * i);
   }
   return v;
}

// Size 0 is valid and stands for the value zero.
bool isIntSize(size_t size)
{
   return size == 0 || size == 1 || size == 2 || size == 4 || size == 8;
}

// The largest value size each integer type accepts, indexed by type.
size_t maxIntSize(uint32_t type)
{
   // Types go in pairs of equal width: distances 0 and 1 from INT8 give 1 byte, 2 and 3 give 2, 4
   // and 5 give 4, 6 and 7 give 8. The caller must already know that type lies in the integer
   // range.
   return size_t{1} << ((type - GUESTSTAT_TYPE_INT8) / 2);
}

} // namespace

// Passing null turns reporting off. The release store pairs with the acquire load in report.
void GuestStats_InitTransport(GuestStatsLogFunc logFunc)
{
   gLogFunc.store(logFunc, std::memory_order_release);
}

// Takes the payload, not the datum header, and leaves *value untouched on failure. The offset
// serves the message only.
bool GuestStats_ReadUintDatum(const void *data, size_t size, size_t offset, uint64_t *value)
{
   if (!isIntSize(size)) {
      report(kErrorLevel, "GuestStats: Invalid dataSize for UInt datum, found=%zu, offset=%zu\n",
             size, offset);
      return false;
   }
   *value = readLE(static_cast<const uint8_t *>(data), size);
   return true;
}

bool GuestStats_ReadIntDatum(const void *data, size_t size, size_t offset, int64_t *value)
{
   if (!isIntSize(size)) {
      report(kErrorLevel, "GuestStats: Invalid dataSize for Int datum, found=%zu, offset=%zu\n",
             size, offset);
      return false;
   }
   uint64_t raw = readLE(static_cast<const uint8_t *>(data), size);
   // Extends the sign of short values: the single byte FF has bit 7 set, so bits 8 to 63 are
   // filled and the result is -1, while 7F stays 127. Sizes 0 and 8 are excluded because they
   // would shift by a negative count or by 64.
   if (size > 0 && size < 8 && (raw >> (8 * size - 1)) & 1) {
      raw |= ~uint64_t{0} << (8 * size);
   }
   *value = static_cast<int64_t>(raw);
   return true;
}

bool GuestStats_ReadFloatDatum(const void *data, size_t size, size_t offset, double *value)
{
   // An unsupported size is read as 0 bytes, so the payload is not touched before the last branch
   // rejects it.
   const uint64_t raw =
       readLE(static_cast<const uint8_t *>(data), size == 4 || size == 8 ? size : 0);
   if (size == 0) {
      *value = 0.0;
   } else if (size == 4) {
      const auto bits = static_cast<uint32_t>(raw);
      float f;
      // Copies the bit pattern instead of casting pointers, which would break the aliasing rules.
      // Widening the float to double afterwards is exact.
      memcpy(&f, &bits, sizeof f);
      *value = f;
   } else if (size == 8) {
      memcpy(value, &raw, sizeof *value);
   } else {
      report(kErrorLevel, "GuestStats: Invalid dataSize for Float datum, found=%zu, offset=%zu\n",
             size, offset);
      return false;
   }
   return true;
}

// Takes the whole datum including its header, unlike GuestStats_ReadUintDatum.
bool GuestStats_ReadIdDatum(const void *datum, size_t offset, uint64_t *value)
{
   uint64_t id;
   if (!GuestStats_ReadUintDatum(datumBytes(datum), datumSize(datum), offset, &id)) {
      return false;
   }
   // Identifiers start at 2. An empty datum reads as 0 and is therefore refused here too.
   if (id <= 1) {
      report(kErrorLevel, "GuestStats: Invalid id, found=%lX, offset=%zu\n",
             static_cast<unsigned long>(id), offset);
      return false;
   }
   *value = id;
   return true;
}

bool GuestStats_ReadUnitsDatum(const void *datum, size_t offset, uint32_t *value)
{
   uint64_t units;
   if (!GuestStats_ReadUintDatum(datumBytes(datum), datumSize(datum), offset, &units)) {
      return false;
   }
   // The upper bound makes the narrowing cast below lossless.
   if (units == 0 || units > UINT32_MAX) {
      report(kErrorLevel, "GuestStats: Invalid unit, found=%lu, offset=%zu\n",
             static_cast<unsigned long>(units), offset);
      return false;
   }
   *value = static_cast<uint32_t>(units);
   return true;
}

bool GuestStats_ReadTypeDatum(const void *datum, size_t offset, uint32_t *value)
{
   uint64_t type;
   if (!GuestStats_ReadUintDatum(datumBytes(datum), datumSize(datum), offset, &type)) {
      return false;
   }
   // An empty type datum passes the integer reader as 0 and is refused at this point.
   if (type == 0 || type > UINT32_MAX) {
      report(kErrorLevel, "GuestStats: Invalid value type, found=%lu, offset=%zu\n",
             static_cast<unsigned long>(type), offset);
      return false;
   }
   *value = static_cast<uint32_t>(type);
   return true;
}

// The length includes the closing NUL, so "abc" has len 4. The tests are ordered so that the empty
// forms are settled before bytes[0] and bytes[len - 1] are examined.
bool GuestStats_ValidateStringDatum(const char *name, bool emptyAllowed, const void *datum,
                                    size_t offset)
{
   const unsigned len = datumSize(datum);
   const uint8_t *bytes = datumBytes(datum);
   // Both a datum without bytes and one holding a lone NUL count as the empty string.
   if (len == 0 || (len == 1 && bytes[0] == '\0')) {
      if (!emptyAllowed) {
         report(kNoteLevel, "GuestStats: Illegal empty string for type=%s, len=%u, offset=%zu\n",
                name, len, offset);
         return false;
      }
      return true;
   }
   if (bytes[0] == '\0') {
      report(kErrorLevel, "GuestStats: Starting NUL for %s, len=%u, offset=%zu\n", name, len,
             offset);
      return false;
   }
   if (bytes[len - 1] != '\0') {
      report(kErrorLevel, "GuestStats: Missing NUL terminator for %s, len=%u, offset=%zu\n", name,
             len, offset);
      return false;
   }
   // len is at least 2 here, since a single byte was either the empty string or failed the
   // terminator test. The NUL itself is left out of the UTF-8 check.
   if (!Unicode_IsBufferValid(bytes, static_cast<ptrdiff_t>(len - 1), STRING_ENCODING_UTF8)) {
      report(kErrorLevel, "GuestStats: Invalid UTF8 string value for %s, len=%u, offset=%zu\n",
             name, len, offset);
      return false;
   }
   return true;
}

// Checks that a value's size suits its declared type. valueDatum may be null when the stat has no
// value; otherwise both pointers must lie in the same record.
bool GuestStats_ValidateTypeDatum(const void *typeDatum, const void *valueDatum, size_t offset)
{
   uint32_t type;
   if (!GuestStats_ReadTypeDatum(typeDatum, offset, &type)) {
      report(kErrorLevel, "GuestStats: Invalid type for stat.\n");
      return false;
   }
   // Derives the value's record offset from the distance between the datums: with the type at
   // offset 10 and the value 3 bytes further on, messages about the value show 13.
   const size_t valueOffset =
       valueDatum == nullptr
           ? offset
           : offset + static_cast<size_t>(static_cast<const uint8_t *>(valueDatum) -
                                          static_cast<const uint8_t *>(typeDatum));
   // A missing value is treated as size 0, which the integer and floating-point checks accept.
   const unsigned valueSize = valueDatum != nullptr ? datumSize(valueDatum) : 0;

   if (type == GUESTSTAT_TYPE_NIL) {
      // Even an empty value datum is an error for a NIL stat; it must be absent.
      if (valueDatum != nullptr) {
         report(kErrorLevel,
                "GuestStats: Unexpected value present for NIL stat, valueSize=%u, offset=%zu\n",
                valueSize, valueOffset);
         return false;
      }
   } else if (type >= GUESTSTAT_TYPE_INT8 && type <= GUESTSTAT_TYPE_UINT64) {
      // The value may be narrower than its type but not wider: a 64-bit stat may arrive in 1 byte,
      // an 8-bit stat may not arrive in 2.
      if (!isIntSize(valueSize) || valueSize > maxIntSize(type)) {
         report(kErrorLevel, "GuestStats: Invalid valueSize for int stat, found=%u, offset=%zu\n",
                valueSize, valueOffset);
         return false;
      }
   } else if (type == GUESTSTAT_TYPE_FLOAT || type == GUESTSTAT_TYPE_DOUBLE) {
      // A double may be sent in 4 bytes, but a float may not take 8.
      const bool ok =
          valueSize == 0 || valueSize == 4 || (valueSize == 8 && type == GUESTSTAT_TYPE_DOUBLE);
      if (!ok) {
         report(kErrorLevel,
                "GuestStats: Invalid valueSize for floating point stat, found=%u, offset=%zu\n",
                valueSize, valueOffset);
         return false;
      }
   } else if (type == GUESTSTAT_TYPE_STRING) {
      if (valueDatum != nullptr &&
          !GuestStats_ValidateStringDatum("stat", true, valueDatum, valueOffset)) {
         return false;
      }
   } else if (type != GUESTSTAT_TYPE_OPAQUE) {
      // Opaque values are accepted at any size; types not recognised above end here and fail the
      // record.
      report(kNoteLevel, "GuestStats: Unknown value type for stat, found=%u, offset=%zu\n", type,
             offset);
      return false;
   }
   report(kNoteLevel, "GuestStats: Obtained stat type %u, typeSize=%d, offset=%zu\n", type,
          static_cast<int>(valueSize), offset);
   return true;
}

// Keeps pos <= size throughout, so size - pos cannot wrap around. A record of size 0 is valid and
// its data pointer is not read.
bool GuestStats_ValidateData(const void *data, size_t size)
{
   const auto *base = static_cast<const uint8_t *>(data);
   size_t pos = 0;
   bool namespaceSeen = false;
   while (pos < size) {
      if (size - pos < kStatHeaderBytes) {
         report(kErrorLevel,
                "GuestStats: Guest stat dataSize (%zu bytes) smaller than stat header size "
                "(%zu bytes)?\n",
                size - pos, kStatHeaderBytes);
         return false;
      }
      const auto flags = static_cast<uint32_t>(readLE(base + pos, kStatHeaderBytes));
      // A stat has to carry at least one datum.
      if (flags == 0) {
         report(kErrorLevel, "GuestStats: No datum flags set in stat header? offset=%zu\n", pos);
         return false;
      }
      pos += kStatHeaderBytes;

      // Reset for every stat, so a type is never paired with the previous stat's value.
      // namespaceSeen is deliberately outside the loop and persists across stats.
      const uint8_t *typeDatum = nullptr;
      const uint8_t *valueDatum = nullptr;
      size_t typeOffset = 0;
      // Datums are stored in ascending bit order: flags 0x5 announce two datums, the first for bit
      // 0 and the second for bit 2.
      for (uint32_t bit = 0; bit < 32; bit++) {
         const uint32_t flag = uint32_t{1} << bit;
         if ((flags & flag) == 0) {
            continue;
         }
         const size_t remaining = size - pos;
         // The size field itself must be inside the buffer before datumSize may read it.
         if (remaining < kDatumHeaderBytes) {
            report(kErrorLevel,
                   "GuestStats: Datum header too small, found %zu bytes, expected min %zu "
                   "bytes\n",
                   remaining, kDatumHeaderBytes);
            return false;
         }
         const uint8_t *datum = base + pos;
         const size_t total = kDatumHeaderBytes + datumSize(datum);
         // Once this passes, header and payload are both within the record, which the readers
         // called below depend on.
         if (total > remaining) {
            report(kErrorLevel,
                   "GuestStats: Datum entry too small, found %zu bytes, expected min %zu "
                   "bytes\n",
                   remaining, total);
            return false;
         }
         uint64_t id;
         uint32_t word;
         switch (flag) {
         case GUESTSTAT_FLAG_NAMESPACE:
            if (!GuestStats_ValidateStringDatum("namespace", false, datum, pos)) {
               return false;
            }
            namespaceSeen = true;
            break;
         case GUESTSTAT_FLAG_ID:
            // An earlier stat's namespace is enough, because the flag stays set for the rest of
            // the record.
            if (!namespaceSeen) {
               report(kErrorLevel, "GuestStats: Id without namespace for stat, offset=%zu\n", pos);
               return false;
            }
            if (!GuestStats_ReadIdDatum(datum, pos, &id)) {
               return false;
            }
            break;
         case GUESTSTAT_FLAG_VALUE_TYPE:
            if (!GuestStats_ReadTypeDatum(datum, pos, &word)) {
               return false;
            }
            // Only remembered here: the value datum may come later, so the pair is checked after
            // all datums of the stat have been walked.
            typeDatum = datum;
            typeOffset = pos;
            break;
         case GUESTSTAT_FLAG_UNITS:
            if (!GuestStats_ReadUnitsDatum(datum, pos, &word)) {
               return false;
            }
            break;
         case GUESTSTAT_FLAG_VALUE:
            valueDatum = datum;
            break;
         default:
            // Datums for other flags are skipped by their size without a look at their content.
            break;
         }
         pos += total;
      }
      if (typeDatum != nullptr &&
          !GuestStats_ValidateTypeDatum(typeDatum, valueDatum, typeOffset)) {
         return false;
      }
   }
   return true;
}
