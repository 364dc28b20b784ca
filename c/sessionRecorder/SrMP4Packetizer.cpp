#include "SrMP4Packetizer.h"

#include "agentLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kNalTypeIdr = 5;
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
constexpr int kMinSpsBytes = 4; // header byte, profile, compatibility, level
constexpr int kMaxParameterSetBytes = 65535;
constexpr uint32_t kTimeScale = 600;
constexpr uint32_t kUnixTo1904 = 2082844800u;
constexpr uint32_t kLengthPrefixBytes = 4;

double MonotonicSeconds()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

bool TraceEnabled()
{
   return Log_IsEnabled(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG_01));
}

// The places of a packet's start codes, found by their 01 byte: a 01 whose two places before
// are zeros. With a record to fill, every byte read is also stored at its place in the record
// (input place + shift), so the units' bytes are copied in the same pass.
struct UnitScan {
   const unsigned char *data;
   int length;
   unsigned char *record; // null: no copy
   int64_t shift;         // record place - input place of the current unit's bytes
};

#if defined(__x86_64__)
// Sixty-four places at a time from i (at least 2), each compared with the two before it: a hit
// is a 01 after two zeros. Returns the first hit at or after i, or -1 with *end the first place
// it did not look at (the last whole block's end).
template <bool kCopy>
__attribute__((target("avx2"))) int ScanAvx2(const UnitScan &scan, int i, int *end)
{
   const unsigned char *data = scan.data;
   const __m256i zero = _mm256_setzero_si256();
   const __m256i one = _mm256_set1_epi8(1);
#define SR_LOAD(at) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + (at)))
#define SR_HITS(v, at)                                                                             \
   _mm256_and_si256(_mm256_cmpeq_epi8(v, one),                                                   \
                    _mm256_and_si256(_mm256_cmpeq_epi8(SR_LOAD((at) - 1), zero),                 \
                                     _mm256_cmpeq_epi8(SR_LOAD((at) - 2), zero)))
   for (; i + 64 <= scan.length; i += 64) {
      const __m256i lo = SR_LOAD(i);
      const __m256i hi = SR_LOAD(i + 32);
      if (kCopy) {
         // The caller aligned the record's place to 32 bytes.
         unsigned char *to = scan.record + (int64_t(i) + scan.shift);
         _mm256_store_si256(reinterpret_cast<__m256i *>(to), lo);
         _mm256_store_si256(reinterpret_cast<__m256i *>(to + 32), hi);
      }
      const __m256i loHits = SR_HITS(lo, i);
      const __m256i hiHits = SR_HITS(hi, i + 32);
      const __m256i any = _mm256_or_si256(loHits, hiHits);
      if (_mm256_testz_si256(any, any) == 0) {
         const uint64_t mask = uint64_t(uint32_t(_mm256_movemask_epi8(loHits))) |
                               uint64_t(uint32_t(_mm256_movemask_epi8(hiHits))) << 32;
         return i + __builtin_ctzll(mask);
      }
   }
#undef SR_HITS
#undef SR_LOAD
   *end = i;
   return -1;
}
#endif

// The first hit at or after from (at least 2), or -1; copies what it reads.
template <bool kCopy> int NextStartCodeOne(const UnitScan &scan, int from)
{
   int i = from;
   // One place at a time, to the first of the record's 32-byte boundaries when copying, else
   // (and at the end) to the packet's end.
   const auto scalar = [&scan, &i](int stop) {
      for (; i < stop; i++) {
         if (kCopy) {
            scan.record[int64_t(i) + scan.shift] = scan.data[i];
         }
         if (scan.data[i] == 1 && scan.data[i - 1] == 0 && scan.data[i - 2] == 0) {
            return true;
         }
      }
      return false;
   };
#if defined(__x86_64__)
   static const bool avx2 = __builtin_cpu_supports("avx2");
   if (avx2 && i + 64 <= scan.length) {
      if (kCopy) {
         const uintptr_t to = reinterpret_cast<uintptr_t>(scan.record + (int64_t(i) + scan.shift));
         if (scalar(i + int((32 - to % 32) % 32))) {
            return i;
         }
      }
      const int hit = ScanAvx2<kCopy>(scan, i, &i);
      if (hit >= 0) {
         return hit;
      }
   }
#endif
   return scalar(scan.length) ? i : -1;
}

// Whether the unit goes into the record: not empty, not a parameter set.
bool KeptInRecord(const unsigned char *data, const H264NalEntry &unit)
{
   if (unit.size == 0) {
      return false;
   }
   const int type = data[unit.offset] & 0x1F;
   return type != kNalTypeSps && type != kNalTypePps;
}

void PutBe32(unsigned char *to, uint32_t v)
{
   to[0] = uint8_t(v >> 24);
   to[1] = uint8_t(v >> 16);
   to[2] = uint8_t(v >> 8);
   to[3] = uint8_t(v);
}

// The units of a packet (each start code's zeros being the whole run of them since the previous
// start code) and, with a record (room: RecordRoom), the record of the kept units; its size.
template <bool kCopy>
uint32_t ScanUnits(const unsigned char *data, int length, unsigned char *record,
                   H264StreamInfo &parsed)
{
   UnitScan scan{data, length, record, 4};
   int64_t unitAt = 4; // the record place of the current unit's bytes
   int from = 2;
   for (int one; (one = NextStartCodeOne<kCopy>(scan, from)) >= 0;) {
      int zeros = 2;
      while (one - zeros - 1 >= 0 && data[one - zeros - 1] == 0) {
         zeros++;
      }
      if (!parsed.nals.empty()) {
         H264NalEntry &previous = parsed.nals.back();
         previous.size = one - zeros - previous.offset;
         if (kCopy && KeptInRecord(data, previous)) {
            PutBe32(record + unitAt - 4, uint32_t(previous.size));
            unitAt += previous.size + 4;
         }
      }
      parsed.nals.push_back({one + 1, zeros + 1, 0, 0, 0});
      if (zeros == 2) {
         parsed.threeByteStartCodes++;
      }
      scan.shift = unitAt - (one + 1);
      // The unit's first two bytes: no start code can end there (a 01 just before them).
      for (int i = one + 1; kCopy && i < std::min(one + 3, length); i++) {
         record[int64_t(i) + scan.shift] = data[i];
      }
      from = one + 3;
   }
   if (parsed.nals.empty()) {
      return 0;
   }
   H264NalEntry &last = parsed.nals.back();
   last.size = length - last.offset;
   if (kCopy && KeptInRecord(data, last)) {
      PutBe32(record + unitAt - 4, uint32_t(last.size));
      unitAt += last.size + 4;
   }
   return uint32_t(unitAt - 4);
}

// Room for the record of a packet of length bytes: each start code of at least 3 bytes becomes
// a 4-byte length, and the copy stores whole blocks of 64 bytes.
size_t RecordRoom(int length)
{
   return size_t(length) + size_t(length) / 3 + 4 + 64;
}

// Checks the units and takes the configuration as parseH264Stream says.
bool AcceptUnits(unsigned frameIndex, const unsigned char *data, H264StreamInfo &parsed,
                 SrAvcConfiguration &config)
{
   if (parsed.nals.empty() || parsed.nals[0].offset != parsed.nals[0].startCodeLength) {
      return false; // no start code, or bytes before the first one
   }
   for (size_t i = 0; i < parsed.nals.size(); i++) {
      H264NalEntry &e = parsed.nals[i];
      if (e.size == 0) {
         continue;
      }
      const int type = data[e.offset] & 0x1F;
      if (type == kNalTypeSps || type == kNalTypePps) {
         e.isParameterSet = 1;
         if (e.size > kMaxParameterSetBytes || (type == kNalTypeSps && e.size < kMinSpsBytes)) {
            return false;
         }
         (type == kNalTypeSps ? parsed.spsIndex : parsed.ppsIndex) = int(i);
      } else if (type == kNalTypeIdr) {
         e.isIdr = 1;
      }
   }
   const bool both = parsed.spsIndex >= 0 && parsed.ppsIndex >= 0;
   if (!both && frameIndex == 0 && !config.captured()) {
      return false; // a stream's first packet carries its configuration
   }
   if (both && (frameIndex == 0 || !config.captured())) {
      const H264NalEntry &sps = parsed.nals[size_t(parsed.spsIndex)];
      const H264NalEntry &pps = parsed.nals[size_t(parsed.ppsIndex)];
      config.profile = data[sps.offset + 1];
      config.compatibility = data[sps.offset + 2];
      config.level = data[sps.offset + 3];
      config.sps.assign(data + sps.offset, data + sps.offset + sps.size);
      config.pps.assign(data + pps.offset, data + pps.offset + pps.size);
   }
   return true;
}

} // namespace

bool parseH264Stream(unsigned frameIndex, const unsigned char *data, int length,
                     int initialNalCapacity, H264StreamInfo &info, SrAvcConfiguration &config)
{
   if (data == nullptr || length <= 0) {
      return false;
   }
   H264StreamInfo parsed;
   parsed.length = length;
   // A unit takes at least its 3-byte start code: the count never needs more room.
   parsed.nals.reserve(size_t(std::clamp(initialNalCapacity, 1, length / 3 + 1)));
   ScanUnits<false>(data, length, nullptr, parsed);
   if (!AcceptUnits(frameIndex, data, parsed, config)) {
      return false;
   }
   info = std::move(parsed);
   return true;
}

SrMP4Packetizer::SrMP4Packetizer()
    : limit_(UINT32_MAX - SR_MP4_BOX_HEADER_BYTES), clock_(MonotonicSeconds)
{
}

SrMP4Packetizer::~SrMP4Packetizer() = default;

void SrMP4Packetizer::onStreamStart(int)
{
   config_ = SrAvcConfiguration();
   samples_.clear();
   keyFrameSeen_ = false;
   height_ = 0;
   width_ = 0;
   endTime_ = 0;
   mediaBytes_ = 0;
}

void SrMP4Packetizer::ContinueFrom(const SrMP4Packetizer &previous)
{
   onStreamStart(0);
   config_ = previous.config_;
   width_ = previous.width_;
   height_ = previous.height_;
}

bool SrMP4Packetizer::Fits(uint64_t bytes) const
{
   return mediaBytes_ + bytes <= limit_;
}

bool SrMP4Packetizer::onStreamContent(const unsigned char *data, int length, int initialNalCapacity,
                                      unsigned frameIndex, unsigned width, unsigned height,
                                      unsigned char **out, unsigned *outLength)
{
   // The units are found and the record's bytes copied in one pass over the packet.
   H264StreamInfo info;
   unsigned char *record = nullptr;
   uint32_t recordBytes = 0;
   if (data != nullptr && length > 0) {
      record = static_cast<unsigned char *>(malloc(RecordRoom(length)));
   }
   if (record != nullptr) {
      info.length = length;
      info.nals.reserve(size_t(std::clamp(initialNalCapacity, 1, length / 3 + 1)));
      recordBytes = ScanUnits<true>(data, length, record, info);
   }
   if (record == nullptr || !AcceptUnits(frameIndex, data, info, config_)) {
      free(record);
      LogError("SessionRecorderMP4->%s:Failed to parse H.264 stream.", "onStreamContent");
      return false;
   }
   if (frameIndex == 0) {
      width_ = width;
      height_ = height;
   }
   AddMP4DataNal(info, recordBytes);
   GenerateDataFrame(frameIndex, data, info, record, recordBytes, out, outLength);
   return true;
}

void SrMP4Packetizer::AddMP4DataNal(const H264StreamInfo &info, uint32_t recordBytes)
{
   int idr = -1;
   for (size_t i = 0; i < info.nals.size(); i++) {
      if (info.nals[i].isParameterSet != 0) {
         LogWarn("SessionRecorderMP4->%s:Index %d is skipped.", "AddMP4DataNal", int(i));
      } else if (info.nals[i].isIdr != 0 && idr < 0) {
         idr = int(i);
      }
   }
   if (recordBytes == 0) {
      return; // parameter sets alone: no media
   }
   if (!keyFrameSeen_) {
      if (idr < 0) {
         return; // before the first key frame: an empty record, no sample
      }
      LogInfo("SessionRecorderMP4->%s:Key frame %d is found.", "AddMP4DataNal", idr);
      keyFrameSeen_ = true;
   }
   AddMP4DataNalInternal(recordBytes);
}

void SrMP4Packetizer::AddMP4DataNalInternal(uint32_t size)
{
   samples_.push_back({size, clock_()});
   mediaBytes_ += size;
}

void SrMP4Packetizer::GenerateDataFrame(unsigned frameIndex, const unsigned char *data,
                                        const H264StreamInfo &info, unsigned char *record,
                                        uint32_t bytes, unsigned char **out, unsigned *outLength)
{
   static const unsigned char kSps3[] = {0, 0, 1, 0x67};
   static const unsigned char kSps4[] = {0, 0, 0, 1, 0x67};
   if (info.length > 4 && (memcmp(data, kSps3, sizeof kSps3) == 0 ||
                           (info.length > 5 && memcmp(data, kSps4, sizeof kSps4) == 0))) {
      LogTrace("SessionRecorderMP4->%s:Frame %d is a KEYFRAME.", "GenerateDataFrame",
               int(frameIndex));
   }
   *out = nullptr;
   *outLength = 0;
   if (!keyFrameSeen_ || bytes == 0) {
      free(record);
      return;
   }
   // The room beyond the record goes back (a failed shrink keeps the larger block).
   if (auto *exact = static_cast<unsigned char *>(realloc(record, bytes))) {
      record = exact;
   }
   *out = record;
   *outLength = bytes;
}

SrMP4Track SrMP4Packetizer::Track(std::vector<uint32_t> &sizes, std::vector<uint32_t> &deltas) const
{
   const size_t n = samples_.size();
   sizes.resize(n);
   deltas.resize(n);
   // Deltas from rounded times since the first sample, so rounding never adds up; every
   // sample at least one tick after the one before.
   int64_t previousTick = 0;
   int64_t duration = 0;
   for (size_t i = 0; i < n; i++) {
      sizes[i] = samples_[i].size;
      const double next = i + 1 < n ? samples_[i + 1].time : endTime_;
      const int64_t tick =
          std::max(previousTick + 1, int64_t(std::llround((next - samples_[0].time) * kTimeScale)));
      deltas[i] = uint32_t(std::min<int64_t>(tick - previousTick, UINT32_MAX));
      duration = tick;
      previousTick = tick;
      if (TraceEnabled()) {
         LogTrace("SessionRecorderMP4->%s:Sample Delta is %d.", "GenerateRegularMP4",
                  int(deltas[i]));
         LogTrace("SessionRecorderMP4->%s:Sample Size %d.", "GenerateRegularMP4", int(sizes[i]));
      }
   }
   const uint32_t now = uint32_t(uint64_t(time(nullptr)) + kUnixTo1904);
   SrMP4Track track{};
   track.width = width_;
   track.height = height_;
   track.profile = config_.profile;
   track.compatibility = config_.compatibility;
   track.level = config_.level;
   track.sps = config_.sps.data();
   track.spsLength = uint16_t(config_.sps.size());
   track.pps = config_.pps.data();
   track.ppsLength = uint16_t(config_.pps.size());
   track.sampleCount = uint32_t(n);
   track.sampleSizes = sizes.data();
   track.sampleDeltas = deltas.data();
   track.timeScale = kTimeScale;
   track.duration = uint32_t(std::min<int64_t>(duration, UINT32_MAX));
   track.creationTime = now;
   track.modificationTime = now;
   return track;
}

void SrMP4Packetizer::GenerateRegularMP4(unsigned char **out, unsigned *outLength)
{
   endTime_ = clock_();
   std::vector<uint32_t> sizes;
   std::vector<uint32_t> deltas;
   SrMP4Track track = Track(sizes, deltas);
   const uint32_t before = getFtypSize() + getFreeSize();
   LogDebug("SessionRecorderMP4->%s:Trunk offset start with offset %d.", "GenerateRegularMP4",
            int(before + SR_MP4_BOX_HEADER_BYTES));
   const uint32_t moov = getRegMoovSize(&track);
   const uint32_t total = before + moov + SR_MP4_BOX_HEADER_BYTES;
   track.chunkOffset = total;
   auto *header = static_cast<unsigned char *>(malloc(total));
   *out = header;
   *outLength = header != nullptr ? total : 0;
   if (header == nullptr) {
      return;
   }
   uint8_t *cursor = header;
   addFtypAtom(&cursor, true);
   addFreeAtom(&cursor, true);
   LogTrace("SessionRecorderMP4->%s:Ftyp and free atom is added.", "GenerateRegularMP4");
   addRegMP4MoovAtom(&cursor, &track, true);
   LogTrace("SessionRecorderMP4->%s:Moove atom is added.", "GenerateRegularMP4");
   addBoxHeader(&cursor, uint32_t(SR_MP4_BOX_HEADER_BYTES + mediaBytes_), "mdat", true);
}

void SrMP4Packetizer::onStreamEnd()
{
   ResetSessionInfo();
}

void SrMP4Packetizer::ResetSessionInfo()
{
   if (TraceEnabled()) {
      LogTrace("SessionRecorderMP4->%s:Start to print mp4 nal information.", "ResetSessionInfo");
      for (size_t i = 0; i < samples_.size(); i++) {
         LogTrace("SessionRecorderMP4->%s:Index %d: Nal Size: %d.", "ResetSessionInfo", int(i),
                  int(samples_[i].size));
      }
   }
   onStreamStart(0);
}
