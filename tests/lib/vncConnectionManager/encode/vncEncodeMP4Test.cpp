// H264MP4Rect: box sizes and fields on synthetic Annex B data, the frame-0 refusals, and real
// x264 streams repackaged frame by frame that ffprobe reads and ffmpeg decodes to the same
// framemd5 as the Annex B stream.

#include "vncEncodeVideoRect.h"

#include "logCapture.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes, most significant first, as MP4 and RFB store numbers. Each high byte is
// widened to uint32_t before its shift, because a plain byte would become an int and 0x80 << 24
// does not fit one.
uint32_t be32(const uint8_t *p)
{
   return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// Returns uint32_t rather than uint16_t, so that results compare with the unsigned literals of the
// tests.
uint32_t be16(const uint8_t *p)
{
   return uint32_t{p[0]} << 8 | p[1];
}

// The boxes of an MP4 byte run by path ("moov/trak/tkhd"): offset of the box and its size.
struct Box {
   // Counted from the start of the byte run given to walk(), and it points at the box's size
   // field, not at its content.
   size_t at;
   uint32_t size;
};

// Lists the boxes between from and to (exclusive), calling itself for those that hold other boxes.
// Offsets stay relative to the whole of b at each depth, so an entry can be used without knowing
// its parents. A multimap is used because a path may occur more than once.
void walk(const Bytes &b, size_t from, size_t to, const std::string &prefix,
          std::multimap<std::string, Box> &out)
{
   static const std::vector<std::string> kContainers = {"moov", "mvex", "trak", "mdia", "minf",
                                                        "dinf", "stbl", "moof", "traf"};
   size_t at = from;
   // A box header takes 8 bytes, 4 of size and 4 of type. A remainder of 1 to 7 bytes ends the
   // loop and is reported by the check after it.
   while (at + 8 <= to) {
      const uint32_t size = be32(&b[at]);
      const std::string type(reinterpret_cast<const char *>(&b[at + 4]), 4);
      // A size below 8 could not even cover its own header, and a size of 0 would keep the loop at
      // the same offset for ever. A box reaching past its parent would let the reads run out of
      // bounds.
      if (size < 8 || at + size > to) {
         ADD_FAILURE() << "bad box " << type << " at " << at;
         return;
      }
      const std::string path = prefix + type;
      out.insert({path, {at, size}});
      // The boxes in this list have nothing between their header and their first child.
      for (const std::string &c : kContainers) {
         if (c == type) {
            walk(b, at + 8, at + size, path + "/", out);
         }
      }
      // dref and stsd carry version and flags (4 bytes) and an entry count (4 bytes) before their
      // children, so these start at 8 + 8 = 16.
      if (type == "dref") {
         walk(b, at + 16, at + size, path + "/", out);
      } else if (type == "stsd") {
         walk(b, at + 16, at + size, path + "/", out);
      } else if (path == "moov/trak/mdia/minf/stbl/stsd/avc1") {
         // An avc1 sample entry has 78 bytes of fixed fields after its header, so avcC begins at 8
         // + 78 = 86. The full path is compared, not just the type.
         walk(b, at + 86, at + size, path + "/", out);
      }
      at += size;
   }
   // Children must fill their parent to the last byte. A parent whose size field is too large or
   // too small shows up here, with its path in the message.
   EXPECT_EQ(at, to) << prefix;
}

struct Rect4 {
   int32_t left, top, right, bottom;
};

// One picture through the writer: the rect header and its boxes.
struct Written {
   bool ok = false;
   Bytes rect;
   std::multimap<std::string, Box> boxes;
   // Gives 0 for a missing box. That is unambiguous, because walk() enters no box smaller than 8
   // bytes.
   uint32_t size(const std::string &path) const
   {
      auto it = boxes.find(path);
      return it == boxes.end() ? 0 : it->second.size;
   }
   // Gives a pointer to the box header inside rect, or null if the box is missing. The 20 added
   // are the rect header, which walk() did not see. The pointer lives no longer than this Written.
   const uint8_t *box(const std::string &path) const
   {
      auto it = boxes.find(path);
      return it == boxes.end() ? nullptr : &rect[20 + it->second.at];
   }
};

// Encodes one picture into a buffer that starts out null and is allocated by the encoder, copies
// the result and releases the buffer here. The body is also parsed, so a malformed box fails the
// calling test even if that test never looks at it.
Written write(const Bytes &annexB, uint32_t frame, Rect r = {0, 0, 320, 240})
{
   VNCEncodeBuf buf{nullptr, 0, 0, 0, 1 << 24};
   Written w;
   w.ok = VNCEncodeMP4Rect(r, &buf, 1, 2, annexB.data(), static_cast<uint32_t>(annexB.size()), 1,
                           frame);
   w.rect.assign(buf.data, buf.data + buf.used);
   free(buf.data);
   // A refused frame leaves less than a header, so there is no body to cut off and boxes stays
   // empty.
   if (w.rect.size() >= 20) {
      const Bytes body(w.rect.begin() + 20, w.rect.end());
      walk(body, 0, body.size(), "", w.boxes);
      EXPECT_EQ(buf.rectCount, 1u);
   }
   return w;
}

// Builds a NAL unit behind its start code. length counts the header byte but not the start code:
// nal(0x67, 10) is 4 + 10 = 14 bytes long.
Bytes nal(uint8_t header, size_t length, bool fourByteStart = true)
{
   Bytes b = fourByteStart ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
   b.push_back(header);
   for (size_t i = 1; i < length; i++) {
      // The filler stays within 0x40 to 0x7f. With no zero byte in it, no start code can appear
      // inside a unit by accident.
      b.push_back(static_cast<uint8_t>(0x40 + i % 64));
   }
   return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
   Bytes out;
   for (const Bytes &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

const Bytes kSps = nal(0x67, 10); // profile/compat/level bytes 0x41 0x42 0x43
const Bytes kPps = nal(0x68, 4);

TEST(VNCEncodeMP4, FirstFrameCarriesTheInitialisationSegmentAtTheTableSizes)
{
   const Bytes frame = join({kSps, kPps, nal(0x65, 300)});
   // Width and height are odd (321 by 241) so that the rounding in tkhd and avc1 can be told from
   // the exact size in the rect header.
   const Written w = write(frame, 0, {16, 8, 16 + 321, 8 + 241});
   ASSERT_TRUE(w.ok);
   const uint8_t *h = w.rect.data();
   EXPECT_EQ(be16(h), 16u);
   EXPECT_EQ(be16(h + 2), 8u);
   EXPECT_EQ(be16(h + 4), 321u) << "the rect keeps the exact size";
   EXPECT_EQ(be16(h + 6), 241u);
   EXPECT_EQ(be32(h + 8), 0x4b4c5618u);
   EXPECT_EQ(be16(h + 12), 1u);
   EXPECT_EQ(be16(h + 14), 2u);
   const uint32_t s = 10, q = 4, p = static_cast<uint32_t>(frame.size());
   // 719 is ftyp 28 + free 59 + the fixed 632 of moov; 144 is sidx 44 + moof 92 + the mdat header
   // 8. Here p = 14 + 8 + 304 = 326, so the field holds 326 + 144 + 719 + 14 = 1203.
   EXPECT_EQ(be32(h + 16), p + 144 + 719 + s + q);
   EXPECT_EQ(w.rect.size(), 20 + be32(h + 16));
   // Each parent is its own header plus its children, so changing one box changes every box around
   // it. For instance moov is 8 + mvhd 108 + mvex 56 + trak 460 = 632, and s + q is added all the
   // way up from avcC, which holds both parameter sets. The type "url " ends in a space, since
   // types have four characters.
   const std::map<std::string, uint32_t> sizes = {
       {"ftyp", 28}, {"free", 59}, {"moov", 632 + s + q}, {"moov/mvhd", 108},
       {"moov/mvex", 56}, {"moov/mvex/mehd", 16}, {"moov/mvex/trex", 32},
       {"moov/trak", 460 + s + q}, {"moov/trak/tkhd", 92}, {"moov/trak/mdia", 360 + s + q},
       {"moov/trak/mdia/mdhd", 32}, {"moov/trak/mdia/hdlr", 59},
       {"moov/trak/mdia/minf", 261 + s + q}, {"moov/trak/mdia/minf/vmhd", 20},
       {"moov/trak/mdia/minf/dinf", 36}, {"moov/trak/mdia/minf/dinf/dref", 28},
       {"moov/trak/mdia/minf/dinf/dref/url ", 12}, {"moov/trak/mdia/minf/stbl", 197 + s + q},
       {"moov/trak/mdia/minf/stbl/stsd", 121 + s + q},
       {"moov/trak/mdia/minf/stbl/stsd/avc1", 105 + s + q},
       {"moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 19 + s + q},
       {"moov/trak/mdia/minf/stbl/stts", 16}, {"moov/trak/mdia/minf/stbl/stsc", 16},
       {"moov/trak/mdia/minf/stbl/stco", 16}, {"moov/trak/mdia/minf/stbl/stsz", 20},
       {"sidx", 44}, {"moof", 92}, {"moof/mfhd", 16}, {"moof/traf", 68},
       {"moof/traf/tfhd", 16}, {"moof/traf/tfdt", 16}, {"moof/traf/trun", 28}, {"mdat", 8 + p}};
   for (const auto &[path, size] : sizes) {
      EXPECT_EQ(w.size(path), size) << path;
   }
   // Odd sizes are rounded up to even in tkhd and avc1.
   const uint8_t *tkhd = w.box("moov/trak/tkhd");
   // tkhd stores width and height as 16.16 fixed point, hence the shift; avc1 holds them as plain
   // 16-bit integers.
   EXPECT_EQ(be32(tkhd + 84), 322u << 16);
   EXPECT_EQ(be32(tkhd + 88), 242u << 16);
   const uint8_t *avc1 = w.box("moov/trak/mdia/minf/stbl/stsd/avc1");
   EXPECT_EQ(be16(avc1 + 32), 322u);
   EXPECT_EQ(be16(avc1 + 34), 242u);
   const uint8_t *avcc = w.box("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
   // After the version 1 come the three bytes that follow the SPS header byte. The low two bits of
   // 0xff are the NAL length size less one, so 3 means 4-byte lengths, and the low five bits of
   // 0xe1 give the number of SPS units, one.
   EXPECT_EQ(Bytes(avcc + 8, avcc + 14), (Bytes{1, 0x41, 0x42, 0x43, 0xff, 0xe1}));
   EXPECT_EQ(be16(avcc + 14), s);
   // Frame 0: a sync sample at time 0, sequence number 1; the mdat holds length-prefixed NALs.
   EXPECT_EQ(be32(w.box("moof/mfhd") + 12), 1u);
   EXPECT_EQ(be32(w.box("moof/traf/tfdt") + 12), 0u);
   EXPECT_EQ(be32(w.box("moof/traf/trun") + 20), 0u);
   EXPECT_EQ(be32(w.box("moof/traf/trun") + 24), p);
   // The size that sidx refers to covers the whole fragment behind it: moof 92 + mdat header 8 +
   // p.
   EXPECT_EQ(be32(w.box("sidx") + 32), 100 + p);
   // A 4-byte length takes the place of each 4-byte start code, so the payload size does not
   // change. The SPS stays in the mdat although avcC has a copy.
   EXPECT_EQ(be32(w.box("mdat") + 8), s);
   EXPECT_EQ(w.box("mdat")[12], 0x67);
}

TEST(VNCEncodeMP4, LaterFramesAreOneFragment)
{
   const Bytes frame = join({nal(0x41, 200), nal(0x41, 50, false)});
   const Written w = write(frame, 1);
   ASSERT_TRUE(w.ok);
   EXPECT_EQ(w.size("ftyp"), 0u);
   EXPECT_EQ(w.size("moov"), 0u);
   // One 3-byte start code: the mdat grows by one byte.
   const uint32_t p = static_cast<uint32_t>(frame.size()) + 1;
   // The second unit has a 3-byte start code, and its length field still takes 4 bytes. The input
   // is 204 + 53 = 257 bytes, so p is 258 and the body 258 + 144 = 402.
   EXPECT_EQ(be32(w.rect.data() + 16), p + 144);
   EXPECT_EQ(w.size("mdat"), 8 + p);
   // Sequence numbers start at 1, so frame 1 has number 2. Its time is also 2, but for another
   // reason: a frame lasts two time units, as frame 0 at 0 and frame 1 at 2 show.
   EXPECT_EQ(be32(w.box("moof/mfhd") + 12), 2u);
   EXPECT_EQ(be32(w.box("moof/traf/tfdt") + 12), 2u);
   EXPECT_EQ(be32(w.box("sidx") + 20), 2u);
   // These are the sample flags. The set bit marks a sample that is not a sync sample, where frame
   // 0 has 0.
   EXPECT_EQ(be32(w.box("moof/traf/trun") + 20), 0x00010000u);
}

TEST(VNCEncodeMP4, SizeVerificationWarnsButTheFrameIsSent)
{
   LogCapture log;
   // Bytes before the first start code, and zeros trailing a NAL unit.
   Bytes frame = join({Bytes{9, 9}, nal(0x41, 20), Bytes{0, 0}, nal(0x41, 20)});
   const Written w = write(frame, 3);
   ASSERT_TRUE(w.ok);
   // The input is 2 + 24 + 2 + 24 = 52 bytes, and the two units with their length fields come to 2
   // * 24 = 48. The four stray bytes belong to no unit and make the difference.
   EXPECT_NE(log.lines().find("NAL size 48 verification fails. Actual Size: 52."),
             std::string::npos)
       << log.lines();
   // The boxes describe what is really in the mdat.
   EXPECT_EQ(w.size("mdat"), 8u + 2 * (4 + 20));
   EXPECT_EQ(be32(w.box("moof/traf/trun") + 24), 2u * (4 + 20));
}

struct RefusalCase {
   const char *name;
   Bytes frame;
   const char *logged;
};

class VNCEncodeMP4Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(VNCEncodeMP4Refusal, FirstFrameNeedsParameterSets)
{
   LogCapture log;
   const Written w = write(GetParam().frame, 0);
   EXPECT_FALSE(w.ok);
   // A refusal must leave nothing in the buffer, not even the rect header.
   EXPECT_TRUE(w.rect.empty());
   EXPECT_NE(log.lines().find(GetParam().logged), std::string::npos) << log.lines();
   // A later frame needs neither.
   EXPECT_TRUE(write(GetParam().frame, 5).ok);
}

// ShortSps has a header and two more bytes, one fewer than the three that avcC copies from an SPS.
// NoNalAtAll lacks both sets and names the SPS, which shows that the SPS is looked for first.
INSTANTIATE_TEST_SUITE_P(
    Cases, VNCEncodeMP4Refusal,
    ::testing::Values(RefusalCase{"NoSps", join({kPps, nal(0x65, 30)}), "SPS Entry is not found."},
                      RefusalCase{"ShortSps", join({nal(0x67, 3), kPps, nal(0x65, 30)}),
                                  "SPS Entry is not found."},
                      RefusalCase{"NoPps", join({kSps, nal(0x65, 30)}), "PPS Entry is not found."},
                      RefusalCase{"NoNalAtAll", Bytes(40, 0x55), "SPS Entry is not found."}),
    [](const ::testing::TestParamInfo<RefusalCase> &p) { return std::string(p.param.name); });

// ---- Real streams ----

class TempDir {
 public:
   TempDir()
   {
      // mkdtemp() replaces the X characters in place, so the template has to be a writable array.
      char tmpl[] = "/tmp/vlkMp4XXXXXX";
      path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
   }
   // Removes the directory with all its files, so paths made from it are good only while the
   // object lives.
   ~TempDir() { peerOutput("rm -rf " + shellQuote(path_)); }
   std::string operator/(const std::string &n) const { return path_ + "/" + n; }

 private:
   std::string path_;
};

Bytes readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   // A file that cannot be opened gives an empty result, which the count of access units in the
   // test then catches.
   return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Access units of an Annex B stream made with access-unit delimiters: each starts at an AUD.
std::vector<Bytes> accessUnits(const Bytes &s)
{
   std::vector<size_t> starts;
   for (size_t i = 0; i + 4 < s.size(); i++) {
      // The low five bits of the byte after the start code are the NAL type, and 9 is the
      // delimiter. Anything before the first delimiter is dropped.
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) {
         starts.push_back(i);
      }
   }
   std::vector<Bytes> units;
   for (size_t k = 0; k < starts.size(); k++) {
      const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
      units.emplace_back(s.begin() + starts[k], s.begin() + end);
   }
   return units;
}

// Keeps only the hash, the last comma-separated field of each frame line. The header lines and the
// timestamp fields may differ between a raw stream and an MP4 of the same pictures.
std::string md5Lines(const std::string &framemd5)
{
   std::string out;
   size_t at = 0;
   while (at < framemd5.size()) {
      const size_t end = framemd5.find('\n', at);
      const std::string line = framemd5.substr(at, end - at);
      if (!line.empty() && line[0] != '#') {
         out += line.substr(line.rfind(',') + 1) + "\n";
      }
      // A last line without a newline ends the loop; substr() has already cut it at the end of the
      // text.
      at = end == std::string::npos ? framemd5.size() : end + 1;
   }
   return out;
}

TEST(VNCEncodeMP4Peer, X264StreamRepackagedFrameByFrameDecodesIdentically)
{
   if (peerOutput("for t in ffmpeg ffprobe; do command -v $t; done | wc -l") != "2\n") {
      GTEST_SKIP() << "ffmpeg missing";
   }
   TempDir dir;
   const std::string h264 = dir / "in.h264";
   // aud=1 writes the delimiters that accessUnits() splits at. zerolatency turns B-frames off, so
   // decoding order is display order, which fits times that simply count up with the frame number.
   // The echoed exit status makes "0\n" mean both success and no error text.
   ASSERT_EQ(peerOutput("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 20 "
                        "-c:v libx264 -preset veryfast -tune zerolatency -x264-params aud=1 "
                        "-pix_fmt yuv420p -f h264 " +
                        h264 + " 2>&1; echo $?"),
             "0\n");
   const std::vector<Bytes> units = accessUnits(readFile(h264));
   ASSERT_EQ(units.size(), 20u);
   Bytes mp4;
   for (uint32_t n = 0; n < units.size(); n++) {
      const Written w = write(units[n], n);
      ASSERT_TRUE(w.ok) << n;
      // Without the 20-byte rect headers the bodies join into one fragmented MP4: the
      // initialisation segment from frame 0, then a fragment per frame.
      mp4.insert(mp4.end(), w.rect.begin() + 20, w.rect.end());
   }
   const std::string out = dir / "out.mp4";
   // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
   // before ffprobe opens it.
   std::ofstream(out, std::ios::binary)
       .write(reinterpret_cast<const char *>(mp4.data()), static_cast<std::streamsize>(mp4.size()));
   EXPECT_EQ(peerOutput("ffprobe -v error " + out + " 2>&1"), "");
   // With -count_frames ffprobe decodes the stream and counts what comes out, instead of trusting
   // a number in the boxes.
   EXPECT_EQ(peerOutput("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                        out),
             "h264,320,240,20\n");
   const std::string theirs = md5Lines(peerOutput("ffmpeg -v error -i " + h264 + " -f framemd5 -"));
   const std::string ours = md5Lines(peerOutput("ffmpeg -v error -i " + out + " -f framemd5 -"));
   // If both ffmpeg runs failed, two empty lists would compare equal.
   ASSERT_FALSE(theirs.empty());
   EXPECT_EQ(ours, theirs);
}

} // namespace
