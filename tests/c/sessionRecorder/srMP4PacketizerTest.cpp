// The MP4 writer of a recorded stream: its parse of Annex B packets and its records as units,
// then real clips from x264 and ffmpeg's libx264 (a packet per access unit) written as a host
// writes them (the header, then the records) and judged by ffprobe, ffmpeg, mediainfo,
// AtomicParsley and GStreamer's qtdemux, with a box walk of the layout; every prefix plays, and
// so does a file from the fragmented writers.

#include "SrMP4Packetizer.h"

#include "h264Clips.h"

#include "agentLogLines.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

namespace {

// Taking ints lets values above 0x7F stand in the braces without a narrowing error, and appending
// one char at a time keeps zero bytes, at which a C string literal would be cut when turned into a
// string.
std::string Bytes(std::initializer_list<int> values)
{
   std::string s;
   for (int v : values) {
      s += char(v);
   }
   return s;
}

// The low five bits of a unit's first byte are its type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS),
// 0x65 gives 5 (IDR slice) and 0x41 gives 1 (other slice). None of these units holds two zeros in
// a row, so no start code can appear inside them.
const std::string kSps = Bytes({0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02});
const std::string kPps = Bytes({0x68, 0xCE, 0x3C, 0x80});
const std::string kIdr = Bytes({0x65, 0x88, 0x84, 0x00, 0x33});
const std::string kSlice = Bytes({0x41, 0x9A, 0x24});
const std::string kSc4 = Bytes({0, 0, 0, 1});
const std::string kSc3 = Bytes({0, 0, 1});

// A packetizer on a clock the test sets.
struct Writer {
   Writer()
   {
      p.onStreamStart(0);
      // The clock captures this and reads the field at each call, so a test moves time by
      // assigning now between feeds. A Writer must therefore stay where it was built: a copy's
      // clock would still read the original's now.
      p.SetClock([this] { return now; });
   }
   // The record of a packet: its bytes, or "REFUSED".
   std::string feed(const std::string &packet, unsigned frameIndex, unsigned w = 320,
                    unsigned h = 240)
   {
      // Marker values that no successful call would give, so the checks below can tell an
      // untouched output from one that was reset to null and 0.
      unsigned char *out = reinterpret_cast<unsigned char *>(0x1);
      unsigned length = 77;
      if (!p.onStreamContent(reinterpret_cast<const unsigned char *>(packet.data()),
                             int(packet.size()), 1, frameIndex, w, h, &out, &length)) {
         EXPECT_EQ(out, reinterpret_cast<unsigned char *>(0x1)) << "untouched on refusal";
         EXPECT_EQ(length, 77u);
         return "REFUSED";
      }
      std::string record(reinterpret_cast<char *>(out), length);
      // An accepted packet may give no bytes, and then the pointer must be null as well. Callers
      // see this as "", which is distinct from "REFUSED".
      EXPECT_EQ(out == nullptr, length == 0);
      // The record belongs to the caller and is released with free, so the packetizer has to
      // allocate it with malloc's family.
      free(out);
      return record;
   }
   // The header describes the samples fed so far, and the last sample lasts until the value of now
   // at this call. A test that cares about durations sets now first.
   std::string header()
   {
      unsigned char *out = nullptr;
      unsigned length = 0;
      p.GenerateRegularMP4(&out, &length);
      std::string h(reinterpret_cast<char *>(out), length);
      free(out);
      return h;
   }
   SrMP4Packetizer p;
   // In seconds; fractions matter, since sample times are derived from it.
   double now = 1000.0;
};

std::string Len(const std::string &nal)
{
   // The length is big-endian and leaves itself out: the 5 bytes of kIdr become 00 00 00 05 and
   // then the unit. It takes as much room as a 4-byte start code, so such packets keep their size
   // when they become records.
   const uint32_t n = uint32_t(nal.size());
   return Bytes({int(n >> 24), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)}) + nal;
}

TEST(SrMP4Units, TheFirstPacketCarriesTheConfigurationAndTheRecordOnlyMedia)
{
   AgentLogLines log;
   Writer w;
   // This has to come before any configuration is fed, because the same packet is accepted once an
   // SPS and a PPS are known.
   EXPECT_EQ(w.feed(kSc4 + kSlice, 0), "REFUSED") << "a first packet without SPS and PPS";
   EXPECT_TRUE(log.has("SessionRecorderMP4->onStreamContent:Failed to parse H.264 stream."));
   // The parameter sets go to the header and not into the record, so only the IDR unit comes back.
   // The log lines below count units from 0 within the packet: SPS 0, PPS 1, IDR 2.
   EXPECT_EQ(w.feed(kSc4 + kSps + kSc4 + kPps + kSc4 + kIdr, 0), Len(kIdr));
   EXPECT_TRUE(log.has("SessionRecorderMP4->AddMP4DataNal:Key frame 2 is found."));
   EXPECT_TRUE(log.has("SessionRecorderMP4->AddMP4DataNal:Index 0 is skipped."));
   EXPECT_EQ(w.feed(kSc4 + kSlice, 1), Len(kSlice)) << "later packets need no configuration";
   // 3-byte start codes give records one byte longer per code than the packet.
   const std::string three = kSc3 + kSlice + kSc3 + kSlice;
   // Two 3-byte units behind 3-byte codes make 12 bytes; with 4-byte lengths they make 14.
   EXPECT_EQ(w.feed(three, 2).size(), three.size() + 2);
   // A header byte 01 (a non-reference slice) is a unit, not a start code.
   const std::string low = Bytes({0x01, 0x9A, 0x00, 0x00, 0x05});
   // The unit also holds 00 00 05, two zeros that are not followed by 01, which must stay in the
   // unit as data.
   EXPECT_EQ(w.feed(kSc4 + low, 3), Len(low));
   // The four are the IDR packet, the slice, the packet with two slices and the 01 unit. Samples
   // count packets and not units, and the refused first packet adds none.
   EXPECT_EQ(w.p.SampleCount(), 4u);
}

TEST(SrMP4Units, RefusedPacketsKeepTheConfiguration)
{
   Writer w;
   struct Case {
      std::string packet;
      const char *why;
   };
   // The last two rows stand on either side of the allowed SPS sizes: 3 bytes, and 1 + 70000 =
   // 70001 bytes, which a 16-bit length field cannot hold. Both also carry a PPS, so the SPS is
   // what gets them refused.
   const Case refused[] = {
       {"", "empty"},
       {Bytes({0x09, 0x10}) + kSc4 + kSlice, "bytes before the first start code"},
       {Bytes({0x41, 0x9A, 0x24, 0x11}), "no start code"},
       {kSc4 + kSps.substr(0, 3) + kSc4 + kPps + kSc4 + kIdr, "an SPS under 4 bytes"},
       {kSc4 + char(0x67) + std::string(70000, 'x') + kSc4 + kPps, "an SPS above 65535 bytes"},
   };
   // The configuration must be in place first; without it the slice after the loop would be
   // refused too, and the test would show nothing about what refusals leave behind.
   ASSERT_NE(w.feed(kSc4 + kSps + kSc4 + kPps + kSc4 + kIdr, 0), "REFUSED");
   for (const Case &c : refused) {
      EXPECT_EQ(w.feed(c.packet, 5), "REFUSED") << c.why;
   }
   EXPECT_EQ(w.feed(kSc4 + kSlice, 6), Len(kSlice));
   const Mp4Walk walk = WalkMp4(w.header());
   ASSERT_TRUE(walk.ok) << walk.error;
   EXPECT_EQ(walk.sps, kSps) << "the configuration outlives refused packets";
   EXPECT_EQ(walk.pps, kPps);
   // Sizes 5 + 4 = 9 and 3 + 4 = 7, with nothing between them: a refused packet leaves no sample
   // in the tables.
   EXPECT_EQ(walk.sampleSizes,
             (std::vector<uint32_t>{uint32_t(kIdr.size() + 4), uint32_t(kSlice.size() + 4)}));
}

TEST(SrMP4Units, PacketsBeforeTheFirstKeyFrameGiveEmptyRecordsAndNoSamples)
{
   Writer w;
   // The packet is accepted for its configuration, but a slice that comes before any IDR unit
   // cannot be decoded, so it yields neither bytes nor a sample.
   EXPECT_EQ(w.feed(kSc4 + kSps + kSc4 + kPps + kSc4 + kSlice, 0), "");
   EXPECT_EQ(w.feed(kSc4 + kSlice, 1), "");
   // The slice in front of the IDR unit is kept, because the key frame is looked for in the packet
   // as a whole and not from the IDR unit onwards.
   EXPECT_EQ(w.feed(kSc4 + kSlice + kSc4 + kIdr, 2), Len(kSlice) + Len(kIdr))
       << "the whole packet with the first IDR unit is one sample";
   EXPECT_EQ(w.feed(kSc4 + kSps + kSc4 + kPps, 3), "") << "parameter sets alone";
   EXPECT_EQ(w.p.SampleCount(), 1u);
}

TEST(SrMP4Units, TheHeaderLayoutAndItsTimes)
{
   Writer empty;
   ASSERT_NE(empty.feed(kSc4 + kSps + kSc4 + kPps, 0), "REFUSED");
   // Without samples the stss, stsc and stco tables are empty: 20 bytes less than 724 + s + p.
   const std::string none = empty.header();
   // The 20 bytes are one entry each of stss (4), stsc (12) and stco (4). With the 6-byte SPS and
   // 4-byte PPS the size is 704 + 10 = 714.
   EXPECT_EQ(none.size(), 704 + kSps.size() + kPps.size());
   const Mp4Walk noneWalk = WalkMp4(none);
   ASSERT_TRUE(noneWalk.ok) << noneWalk.error;
   EXPECT_EQ(noneWalk.mdatSize, 8u);
   EXPECT_TRUE(noneWalk.sampleSizes.empty());

   Writer w;
   const time_t before = time(nullptr);
   // 39.9 ms apart: 23.94 ticks, rounded to 24 (truncation gave 23 and drifted).
   const double step = 0.0399;
   // The last time is a tenth of a microsecond after the third, so both round to the same tick and
   // the writer has to force them apart.
   std::vector<double> times = {0, step, 2 * step, 2 * step + 0.0000001};
   for (size_t i = 0; i < times.size(); i++) {
      // Starting at 50 seconds shows that times count from the first sample and not from the
      // clock's zero; otherwise the duration below could not be 72.
      w.now = 50.0 + times[i];
      w.feed(kSc4 + (i == 0 ? kSps + kSc4 + kPps + kSc4 + kIdr : kSlice), unsigned(i));
   }
   // Set before the header is made, since this instant ends the fourth sample.
   w.now = 50.0 + 3 * step;
   const std::string h = w.header();
   const size_t n = 4;
   // Each sample costs 12 bytes: 4 in stsz and 8 for its own stts entry. Here that is 724 + 10 +
   // 48 = 782.
   EXPECT_EQ(h.size(), 724 + kSps.size() + kPps.size() + 12 * n);
   const Mp4Walk walk = WalkMp4(h);
   ASSERT_TRUE(walk.ok) << walk.error;
   // The header ends with the 8-byte head of mdat, so the first record starts right where the
   // header stops.
   EXPECT_EQ(walk.chunkOffset, h.size());
   EXPECT_EQ(walk.stssCount, 1u);
   // At 600 ticks a second the totals are 0, 23.94, 47.88, 47.88 and, for the header, 71.82. They
   // round to 0, 24, 48, 48 and 72; the fourth sample is pushed to 49, which leaves 72 - 49 = 23
   // for its own duration. Rounding totals rather than steps keeps errors from adding up.
   EXPECT_EQ(walk.sampleDeltas, (std::vector<uint32_t>{24, 24, 1, 23}))
       << "rounded totals, every sample a tick after the one before";
   // The box already announces the media that the host appends: 8 + 9 + 3 * 7 = 38 bytes, although
   // h itself holds none of the records.
   EXPECT_EQ(walk.mdatSize, 8u + kIdr.size() + 4 + 3 * (kSlice.size() + 4));
   // In a version 0 mvhd the creation time follows the 8-byte box head and 4 bytes of version and
   // flags; the duration comes 12 bytes later. MP4 counts seconds from 1904, hence the constant
   // added to Unix time. The system's time is expected here, not the test's clock, so the value is
   // bracketed by two readings.
   const uint32_t created = Be32(h, walk.boxes.at("moov/mvhd").first + 12);
   EXPECT_GE(created, uint32_t(uint64_t(before) + 2082844800u));
   EXPECT_LE(created, uint32_t(uint64_t(time(nullptr)) + 2082844800u));
   const uint32_t duration = Be32(h, walk.boxes.at("moov/mvhd").first + 24);
   EXPECT_EQ(duration, 72u);

   Writer one;
   // now stays the same between this feed and the header, so the plain difference would be 0.
   one.feed(kSc4 + kSps + kSc4 + kPps + kSc4 + kIdr, 0);
   EXPECT_EQ(WalkMp4(one.header()).sampleDeltas, std::vector<uint32_t>{1})
       << "a header in the same instant still gives the sample a tick";
}

// The start codes of a packet as a byte-by-byte reading finds them: a 01 after two or more
// zeros, its zeros being the whole run since the previous start code.
std::vector<std::array<int, 3>> ReferenceUnits(const std::string &p)
{
   std::vector<std::array<int, 3>> units; // offset, start code length, size
   int zeros = 0;
   for (int i = 0; i < int(p.size()); i++) {
      const unsigned char b = static_cast<unsigned char>(p[size_t(i)]);
      if (b == 0) {
         zeros++;
         continue;
      }
      if (b == 1 && zeros >= 2) {
         if (!units.empty()) {
            // A unit ends where the zeros of the next start code begin. For 00 00 00 01 41 00 00
            // 01 41 the second 01 is at 7 with 2 zeros, so the first unit, at offset 4, gets the
            // size 7 - 2 - 4 = 1. Two codes in a row give a unit of size 0, which stays in the
            // list.
            units.back()[2] = i - zeros - units.back()[0];
         }
         units.push_back({i + 1, zeros + 1, 0});
      }
      zeros = 0;
   }
   if (!units.empty()) {
      // Zeros at the end of the packet have no 01 after them, so they count as bytes of the last
      // unit.
      units.back()[2] = int(p.size()) - units.back()[0];
   }
   return units;
}

// The record of a packet's units: each kept unit behind its 4-byte length, as the box writer
// lays them out.
std::string ReferenceRecord(const std::string &p, const std::vector<std::array<int, 3>> &units)
{
   std::vector<SrMP4Nal> nals;
   for (const auto &u : units) {
      // An empty unit has no header byte; reading one could take a byte of the next start code or
      // run past the data, so its type is set to 0.
      const int type = u[2] > 0 ? p[size_t(u[0])] & 0x1F : 0;
      // The last field marks units to leave out: empty ones and parameter sets.
      nals.push_back({uint32_t(u[0]), uint32_t(u[2]), u[2] == 0 || type == 7 || type == 8});
   }
   const uint32_t bytes = getMP4DataPayloadSize(nals.data(), uint32_t(nals.size()), true);
   std::string record(bytes, '\0');
   uint8_t *cursor = reinterpret_cast<uint8_t *>(record.data());
   // Comparing the bytes written with the size computed beforehand also checks that the two
   // functions leave out the same units.
   EXPECT_EQ(addMdatAtomContent(&cursor, reinterpret_cast<const uint8_t *>(p.data()), nals.data(),
                                uint32_t(nals.size()), true, true),
             bytes);
   return record;
}

TEST(SrMP4Units, StartCodesAreFoundAtEveryPlaceAndRunLength)
{
   // Packets dense in zeros and 01 bytes, of every length around the scan's block sizes, start
   // codes at every offset within a block and across block edges; the records, whose bytes are
   // copied in the same pass, against the box writer's layout of the same units.
   std::mt19937 g(76);
   // One writer serves all rounds, so it needs a configuration and a key frame first; after that
   // each accepted packet gives its record at once.
   Writer w;
   ASSERT_NE(w.feed(kSc4 + kSps + kSc4 + kPps + kSc4 + kIdr, 0), "REFUSED");
   unsigned frame = 1;
   int checked = 0;
   for (int length : {3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 127, 128, 129, 200, 1000, 4099}) {
      for (int round = 0; round < 60; round++) {
         // These 5 bytes are the minimum, so length 3 tests the packet with nothing added.
         std::string p = kSc4 + Bytes({0x41}); // a slice, so the packet is accepted
         while (int(p.size()) < length) {
            const unsigned r = g() % 8;
            // Of the eight draws four give 00, two give 01 and two an arbitrary byte, which makes
            // start codes frequent. The generator's seed is fixed, so every run sees the same
            // packets.
            p += char(r < 4 ? 0 : r < 6 ? 1 : int(g() % 256));
         }
         H264StreamInfo info;
         SrAvcConfiguration config;
         // Filled anew each round, so that a parameter set met by chance in one packet cannot
         // affect how the next one is parsed.
         config.sps = {0x67, 0x42, 0xC0, 0x1E};
         config.pps = {0x68, 0xCE};
         if (!parseH264Stream(1, reinterpret_cast<const unsigned char *>(p.data()), int(p.size()),
                              1, info, config)) {
            continue; // a parameter set too short or too long
         }
         const auto expected = ReferenceUnits(p);
         ASSERT_EQ(info.nals.size(), expected.size()) << "length " << length;
         for (size_t i = 0; i < expected.size(); i++) {
            ASSERT_EQ(info.nals[i].offset, expected[i][0]) << "unit " << i;
            ASSERT_EQ(info.nals[i].startCodeLength, expected[i][1]) << "unit " << i;
            ASSERT_EQ(info.nals[i].size, expected[i][2]) << "unit " << i;
         }
         ASSERT_EQ(w.feed(p, frame++), ReferenceRecord(p, expected)) << "length " << length;
         checked++;
      }
   }
   // At most 17 lengths times 60 rounds, or 1020, can be checked. The bound keeps the test from
   // passing when most packets are skipped above.
   EXPECT_GT(checked, 500);
}

TEST(SrMP4Units, FitsTellsWhenTheMediaDataWouldPassItsLimit)
{
   Writer w;
   w.p.SetMediaDataLimit(100);
   w.feed(kSc4 + kSps + kSc4 + kPps + kSc4 + kIdr, 0);
   // The IDR record took 5 + 4 = 9 bytes of the 100, so 91 more reach the limit exactly and 92
   // pass it.
   EXPECT_TRUE(w.p.Fits(100 - kIdr.size() - 4));
   EXPECT_FALSE(w.p.Fits(100 - kIdr.size() - 3));
   SrMP4Packetizer next;
   next.ContinueFrom(w.p);
   next.SetClock([] { return 1.0; });
   unsigned char *out = nullptr;
   unsigned length = 0;
   const std::string slice = kSc4 + kSlice;
   // A fresh packetizer refuses a lone slice, so acceptance here shows that the SPS and PPS came
   // over from the earlier writer.
   ASSERT_TRUE(next.onStreamContent(reinterpret_cast<const unsigned char *>(slice.data()),
                                    int(slice.size()), 1, 0, 320, 240, &out, &length))
       << "a continued stream has its configuration";
   EXPECT_EQ(length, 0u) << "and waits for the next key frame";
   EXPECT_TRUE(next.Fits(100));
}

// ---- Real clips ----

// x264 writes SPS and PPS before every IDR picture; singleHeaders keeps the first pair only.
struct Variant {
   // Becomes the suffix of the test's name, so it may hold just letters, digits and underscores.
   // The prefix test also compares it with "singleHeaders" to choose its packets.
   const char *name;
   const char *x264Options; // null: ffmpeg's libx264
   size_t dropLeading;      // packets left out at the start
   // Counted after dropLeading packets have been removed.
   int corruptPacket;       // -1: none
};

// The packets with every parameter set after the first packet's taken out.
std::vector<std::string> WithoutRepeatedHeaders(const std::vector<std::string> &packets)
{
   // Needs at least one packet; the first is copied whole because it brings the configuration.
   std::vector<std::string> out = {packets[0]};
   for (size_t i = 1; i < packets.size(); i++) {
      std::string kept;
      const auto units = NalUnits(packets[i]);
      for (size_t u = 0; u < units.size(); u++) {
         const int type = static_cast<unsigned char>(packets[i][units[u].offset]) & 0x1F;
         const size_t end = u + 1 < units.size() ? units[u + 1].startCode : packets[i].size();
         if (type != 7 && type != 8) {
            // The start code is copied along with its unit, so what remains is still Annex B. A
            // packet left with no units stays in the list as an empty string, which keeps the
            // later indexes in step.
            kept += packets[i].substr(units[u].startCode, end - units[u].startCode);
         }
      }
      out.push_back(kept);
   }
   return out;
}

class SrMP4Clips : public ::testing::TestWithParam<Variant> {
 protected:
   // The host's file after the first count records (all of them for 0).
   std::string Write(const std::vector<std::string> &packets, size_t count, std::string &media)
   {
      // Each call starts from a new writer, so prefixes of different lengths do not influence one
      // another.
      Writer w;
      media.clear();
      for (size_t i = 0; i < packets.size() && (count == 0 || i < count); i++) {
         w.now = double(i) / 30;
         const std::string record = w.feed(packets[i], unsigned(i));
         if (record != "REFUSED") {
            // A refused packet adds nothing to the media, matching the header, which has no sample
            // for it.
            media += record;
         }
      }
      // Set to the time the next frame would have, so the last sample lasts 1/30 second like the
      // others. The header comes last because it needs every sample's size and time, though the
      // host puts it in front of the media.
      w.now = double(count == 0 ? packets.size() : count) / 30;
      return w.header();
   }
   static std::string Probe(const std::string &path, const std::string &entries)
   {
      return peerOutput("ffprobe -v error -count_packets -select_streams v:0 -show_entries " +
                        entries + " -of default=nw=1 " + shellQuote(path));
   }
   static std::vector<std::string> Md5s(const std::string &path, size_t skip)
   {
      // Passthrough keeps ffmpeg from repeating or dropping frames to suit the timing, so the file
      // and the raw stream can be compared picture by picture.
      std::istringstream in(peerOutput("ffmpeg -v error -i " + shellQuote(path) +
                                       " -fps_mode passthrough -f framemd5 - 2>/dev/null"));
      std::vector<std::string> md5s;
      std::string line;
      while (std::getline(in, line)) {
         if (!line.empty() && line[0] != '#') {
            // The hash is the last field. Timestamps and sizes before it are dropped, since a raw
            // stream and an MP4 file need not agree on times.
            md5s.push_back(line.substr(line.rfind(',') + 1));
         }
      }
      if (skip < md5s.size()) {
         md5s.erase(md5s.begin(), md5s.begin() + long(skip));
      }
      return md5s;
   }
   ScratchDir dir_;
};

TEST_P(SrMP4Clips, PeersReadTheFileAsTheEncoderMadeIt)
{
   const Variant &v = GetParam();
   H264Clip clip;
   const std::string source = dir_ / "source.264";
   ASSERT_TRUE(v.x264Options != nullptr ? MakeX264Clip(source, v.x264Options, 320, 240, 75, clip)
                                        : MakeFfmpegClip(source, 320, 240, 75, clip))
       << "the encoder made nothing";
   ASSERT_EQ(clip.packets.size(), 75u);
   std::vector<std::string> packets(clip.packets.begin() + long(v.dropLeading), clip.packets.end());
   if (v.corruptPacket >= 0) {
      // Bytes ahead of the first start code make the packetizer refuse the packet, while its own
      // units remain intact behind them.
      packets[size_t(v.corruptPacket)] = "garbage" + packets[size_t(v.corruptPacket)];
   }
   std::string media;
   const std::string header = Write(packets, 0, media);
   const std::string path = dir_ / "out.mp4";
   WriteFileBytes(path, header + media);

   // Layout: 724 + s + p + 12n, stco at the media, mdat holding exactly the records.
   const Mp4Walk walk = WalkMp4(header + media);
   ASSERT_TRUE(walk.ok) << walk.error;
   const size_t n = walk.sampleSizes.size();
   EXPECT_EQ(header.size(), 724 + walk.sps.size() + walk.pps.size() + 12 * n);
   EXPECT_EQ(walk.chunkOffset, header.size());
   EXPECT_EQ(walk.mdatSize, 8 + media.size());
   uint64_t total = 0;
   for (uint32_t s : walk.sampleSizes) {
      total += s;
   }
   // The sample sizes must add up to the media exactly, since readers find each sample by summing
   // the sizes before it from a single chunk offset.
   EXPECT_EQ(total, media.size());
   // The first key frame's packet opens the stream; after a leading cut that is packet 30.
   const size_t first = v.dropLeading == 0 ? 0 : 30 - v.dropLeading;
   const size_t corrupt = v.corruptPacket >= 0 ? 1 : 0;
   // Dropping 5 of 75 packets leaves 70, of which 25 come before the key frame, so 45 samples
   // remain. The corrupt variant loses one and has 74.
   EXPECT_EQ(n, packets.size() - first - corrupt);

   const std::string stream = Probe(path, "stream=codec_name,profile,width,height,nb_read_packets");
   EXPECT_NE(stream.find("codec_name=h264"), std::string::npos) << stream;
   EXPECT_NE(stream.find("width=320"), std::string::npos) << stream;
   EXPECT_NE(stream.find("height=240"), std::string::npos) << stream;
   EXPECT_NE(stream.find("nb_read_packets=" + std::to_string(n)), std::string::npos) << stream;
   const std::string sourceStream = Probe(source, "stream=profile,level");
   const std::string level = sourceStream.substr(sourceStream.find("level="));
   EXPECT_NE(Probe(path, "stream=level").find(level.substr(0, level.find('\n'))),
             std::string::npos);

   // Packet sizes as stsz says, decode times rising.
   std::istringstream packetLines(Probe(path, "packet=dts,size"));
   std::vector<uint32_t> sizes;
   long long lastDts = -1;
   std::string line;
   while (std::getline(packetLines, line)) {
      if (line.rfind("dts=", 0) == 0) {
         const long long dts = std::stoll(line.substr(4));
         // Strictly rising, which follows from each sample being at least one tick after the one
         // before.
         EXPECT_GT(dts, lastDts);
         lastDts = dts;
      } else if (line.rfind("size=", 0) == 0) {
         sizes.push_back(uint32_t(std::stoul(line.substr(5))));
      }
   }
   EXPECT_EQ(sizes, walk.sampleSizes);

   // With a packet lost, later pictures lack a reference, so neither silent decoding nor equal
   // pictures can be expected for that variant.
   if (v.corruptPacket < 0) {
      EXPECT_EQ(peerOutput("ffmpeg -v error -xerror -i " + shellQuote(path) + " -f null - 2>&1"),
                "");
      // For the cut clip 5 + 25 = 30 source pictures are skipped, so both lists begin at the same
      // key frame; for the others nothing is skipped.
      EXPECT_EQ(Md5s(path, 0), Md5s(source, v.dropLeading + first))
          << "the same pictures as the encoder's own stream";
   }
   const std::string info =
       peerOutput("mediainfo --Inform='Video;%Format%,%Width%,%Height%' " + shellQuote(path));
   EXPECT_EQ(info, "AVC,320,240\n");
   const std::string tree = peerOutput("AtomicParsley " + shellQuote(path) + " -T 2>&1");
   EXPECT_NE(tree.find("Atom avcC"), std::string::npos) << tree;
   EXPECT_NE(tree.find("Atom mdat"), std::string::npos) << tree;
   EXPECT_EQ(system(("gst-launch-1.0 -q filesrc location=" + shellQuote(path) +
                     " ! qtdemux name=d d.video_0 ! fakesink >/dev/null 2>&1")
                        .c_str()),
             0);
}

TEST_P(SrMP4Clips, EveryPrefixOfTheRecordsPlays)
{
   const Variant &v = GetParam();
   if (v.corruptPacket >= 0 || v.dropLeading != 0) {
      GTEST_SKIP() << "the whole-clip case covers this variant";
   }
   H264Clip clip;
   const std::string source = dir_ / "source.264";
   ASSERT_TRUE(v.x264Options != nullptr ? MakeX264Clip(source, v.x264Options, 320, 240, 40, clip)
                                        : MakeFfmpegClip(source, 320, 240, 40, clip));
   const std::vector<std::string> packets =
       std::string(v.name) == "singleHeaders" ? WithoutRepeatedHeaders(clip.packets) : clip.packets;
   // The key frame alone, the key frame with one more packet, a prefix that just takes in packet
   // 30, the next key frame, and all but the last packet.
   for (size_t count : {size_t(1), size_t(2), size_t(31), packets.size() - 1}) {
      std::string media;
      const std::string header = Write(packets, count, media);
      const std::string path = dir_ / ("prefix" + std::to_string(count) + ".mp4");
      WriteFileBytes(path, header + media);
      EXPECT_EQ(peerOutput("ffmpeg -v error -xerror -i " + shellQuote(path) + " -f null - 2>&1"),
                "")
          << count << " records";
      EXPECT_NE(
          Probe(path, "stream=nb_read_packets").find("nb_read_packets=" + std::to_string(count)),
          std::string::npos)
          << count;
   }
}

const Variant kVariants[] = {
    {"x264", "", 0, -1},          {"ffmpeg", nullptr, 0, -1},   {"slices4", "--slices 4", 0, -1},
    {"aud", "--aud", 0, -1},      {"singleHeaders", "", 0, -1}, {"noLeadingIdr", "", 5, -1},
    {"corruptPacket", "", 0, 40},
};

INSTANTIATE_TEST_SUITE_P(Encoders, SrMP4Clips, ::testing::ValuesIn(kVariants),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(SrMP4Fragmented, TheFragmentedWritersMakeAPlayableFile)
{
   ScratchDir dir;
   H264Clip clip;
   ASSERT_TRUE(MakeX264Clip(dir / "source.264", "", 320, 240, 30, clip));
   SrAvcConfiguration config;
   H264StreamInfo first;
   ASSERT_TRUE(parseH264Stream(0, reinterpret_cast<const unsigned char *>(clip.packets[0].data()),
                               int(clip.packets[0].size()), 4, first, config));
   SrMP4Track track{};
   track.width = 320;
   track.height = 240;
   track.profile = config.profile;
   track.compatibility = config.compatibility;
   track.level = config.level;
   // The track borrows the bytes of config's vectors rather than holding its own, so config has to
   // outlive it.
   track.sps = config.sps.data();
   track.spsLength = uint16_t(config.sps.size());
   track.pps = config.pps.data();
   track.ppsLength = uint16_t(config.pps.size());
   track.timeScale = 600;
   // The size functions fix the buffer before anything is written. The check on the cursor after
   // the three boxes shows that sizes and writers agree to the byte.
   std::string file(getFtypSize() + getFreeSize() + getMoovSize(&track), '\0');
   uint8_t *cursor = reinterpret_cast<uint8_t *>(&file[0]);
   addFtypAtom(&cursor, true);
   addFreeAtom(&cursor, true);
   addMP4MoovAtom(&cursor, &track, 0, true);
   ASSERT_EQ(cursor, reinterpret_cast<uint8_t *>(&file[0]) + file.size());
   for (size_t i = 0; i < clip.packets.size(); i++) {
      const std::string &packet = clip.packets[i];
      H264StreamInfo info;
      ASSERT_TRUE(parseH264Stream(unsigned(i),
                                  reinterpret_cast<const unsigned char *>(packet.data()),
                                  int(packet.size()), 1, info, config));
      std::vector<SrMP4Nal> nals;
      for (const H264NalEntry &e : info.nals) {
         // Parameter sets are marked to be left out of mdat, as the moov box already carries them.
         nals.push_back({uint32_t(e.offset), uint32_t(e.size), e.isParameterSet != 0});
      }
      const uint32_t mdat = getMdatSize(nals.data(), uint32_t(nals.size()), true, true);
      const size_t at = file.size();
      file.resize(at + getMP4PacketSize(&track, mdat, false));
      // The resize may move the buffer, so the cursor is taken again from the offset and not
      // carried over from the previous fragment.
      cursor = reinterpret_cast<uint8_t *>(&file[at]);
      // At 600 ticks a second 20 ticks are 1/30 second, so packet 3 starts at tick 60.
      const uint32_t time = uint32_t(i) * 20;
      addMP4SidxAtom(&cursor, 600, time, mdat, 20, info.nals.back().isIdr != 0, 1, true);
      // Fragments are numbered from 1, and the size passed is that of the media alone: mdat counts
      // the 8-byte box head, which is no part of the sample.
      addMoofAtom(&cursor, uint32_t(i + 1), time, mdat - 8, true);
      addMdatAtom(&cursor, reinterpret_cast<const uint8_t *>(packet.data()), nals.data(),
                  uint32_t(nals.size()), true, true);
      ASSERT_EQ(cursor, reinterpret_cast<uint8_t *>(&file[0]) + file.size());
   }
   const std::string path = dir / "fragmented.mp4";
   WriteFileBytes(path, file);
   EXPECT_EQ(peerOutput("ffmpeg -v error -xerror -i " + shellQuote(path) + " -f null - 2>&1"), "");
   EXPECT_NE(peerOutput("ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                        "-of default=nw=1 " +
                        shellQuote(path))
                 .find("nb_read_packets=30"),
             std::string::npos);
}

} // namespace
