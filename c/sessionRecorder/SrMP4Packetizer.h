// The MP4 writer of one recorded H.264 stream: each packet (Annex B, start codes) becomes its
// media data record (the packet's NAL units without parameter sets, each behind its 4-byte
// big-endian length), and on request a regular MP4 header (ftyp, free, moov, the mdat header)
// describes every sample so far. The header followed by the records, in order, is a playable
// file. One sample per packet from the first packet holding an IDR unit on; the records of
// earlier packets are empty. Sample times come from a monotonic clock; the header's deltas are
// differences of the rounded times since the first sample, each at least 1 tick of 1/600 s.
// Not thread-safe: its owner serialises every call.
#pragma once

#include "srMP4Box.h"

#include <cstdint>
#include <functional>
#include <vector>

// One NAL unit of a parsed packet.
struct H264NalEntry {
   int offset;          // of the NAL header byte
   int startCodeLength; // zeros and the 01 before it
   int size;            // up to the next start code's zeros or the packet's end
   uint8_t isParameterSet;
   uint8_t isIdr;
};

// The result of parsing one packet.
struct H264StreamInfo {
   std::vector<H264NalEntry> nals;
   int length = 0;
   int spsIndex = -1;
   int ppsIndex = -1;
   int threeByteStartCodes = 0;
};

// The AVC configuration of a stream, from the SPS and PPS that carry it.
struct SrAvcConfiguration {
   uint8_t profile = 0;
   uint8_t compatibility = 0;
   uint8_t level = 0;
   std::vector<uint8_t> sps;
   std::vector<uint8_t> pps;
   bool captured() const { return !sps.empty() && !pps.empty(); }
};

// Parses the packet into info: false when it holds no start code, bytes before its first start
// code, an SPS shorter than 4 bytes or a parameter set above 65535 bytes, or, while no
// configuration was captured, lacks the SPS or PPS as the stream's first packet (frameIndex 0).
// The first packet with both captures the configuration. A refused packet changes nothing.
bool parseH264Stream(unsigned frameIndex, const unsigned char *data, int length,
                     int initialNalCapacity, H264StreamInfo &info, SrAvcConfiguration &config);

class SrMP4Packetizer {
 public:
   using Clock = std::function<double()>; // seconds, monotonic

   SrMP4Packetizer();
   ~SrMP4Packetizer();
   SrMP4Packetizer(const SrMP4Packetizer &) = delete;
   SrMP4Packetizer &operator=(const SrMP4Packetizer &) = delete;

   // Begins a stream: every field cleared (the identifier is not used).
   void onStreamStart(int streamId);
   // The packet's data record in a new malloc'ed buffer (null and 0 for an empty record); false,
   // with out and outLength untouched, when the packet is refused (logged).
   bool onStreamContent(const unsigned char *data, int length, int initialNalCapacity,
                        unsigned frameIndex, unsigned width, unsigned height, unsigned char **out,
                        unsigned *outLength);
   // The header for every sample so far in a new malloc'ed buffer.
   void GenerateRegularMP4(unsigned char **out, unsigned *outLength);
   void onStreamEnd();
   // Logs the samples (trace) and clears every field.
   void ResetSessionInfo();

   // A stream that continues the previous one's video (same configuration and size); its
   // records stay empty until the next IDR packet.
   void ContinueFrom(const SrMP4Packetizer &previous);
   // Whether a record of up to bytes more keeps the media data within the 32-bit sizes.
   bool Fits(uint64_t bytes) const;
   uint32_t SampleCount() const { return uint32_t(samples_.size()); }

   // Seams: the sample clock and the media data limit (UINT32_MAX less the header's bytes).
   void SetClock(Clock clock) { clock_ = std::move(clock); }
   void SetMediaDataLimit(uint64_t bytes) { limit_ = bytes; }

 private:
   struct Sample {
      uint32_t size;
      double time;
   };

   void AddMP4DataNal(const H264StreamInfo &info, uint32_t recordBytes);
   void AddMP4DataNalInternal(uint32_t size);
   // Hands over the record (bytes long) when it goes out, else frees it.
   void GenerateDataFrame(unsigned frameIndex, const unsigned char *data,
                          const H264StreamInfo &info, unsigned char *record, uint32_t bytes,
                          unsigned char **out, unsigned *outLength);
   SrMP4Track Track(std::vector<uint32_t> &sizes, std::vector<uint32_t> &deltas) const;

   SrAvcConfiguration config_;
   std::vector<Sample> samples_;
   bool keyFrameSeen_ = false;
   uint32_t height_ = 0;
   uint32_t width_ = 0;
   double endTime_ = 0;
   uint64_t mediaBytes_ = 0;
   uint64_t limit_;
   Clock clock_;
};
