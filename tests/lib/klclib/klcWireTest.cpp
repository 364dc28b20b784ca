// The Klc wire format: the library's builders against an independent python struct encoder of
// the same tables (same bytes out, theirs cracked), and the crackers' limits on cut, malformed
// and hostile headers.

#include "klcWire.h"

#include "peerCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies a builder's result into a vector and frees the original. The builders hand over malloc
// memory, so p must not be used after this call.
Bytes take(uint8_t *p, size_t n)
{
   Bytes out(p, p + n);
   free(p);
   return out;
}

Bytes chunk(uint32_t channel, uint64_t toSend, uint64_t maxChunk, bool ctrl = false,
            const KlcMptPair *mpt = nullptr)
{
   // KlcBuildChunkHeader returns the header alone; the payload is not part of it, and headerLen
   // tells how many bytes to keep.
   KlcChunkBuild b;
   uint8_t *h = KlcBuildChunkHeader(channel, ctrl, toSend, maxChunk, mpt, &b);
   return take(h, b.headerLen);
}

// Filled by position, so the order must follow the struct. All thirteen values differ, which makes
// two swapped fields show up in the byte comparison; the eighth (120) and the last (9) are read
// back by name in ControlHeaderAndInitExtensions.
const KlcSwitchPolicyWire kPolicy = {100, 2000, 5, 250, 30, 4000, 20, 120, 3, 4, 0, 1, 9};

Bytes initOp(uint8_t op, uint32_t caps, bool resync, uint8_t mptVersion, bool policy)
{
   size_t size;
   // A null policy does not shrink the message: the room for it follows from caps, as
   // SwitchPolicyUnreadLeavesZeroExtensions shows.
   KlcInitBuildArgs args{op, caps, resync, mptVersion, policy ? &kPolicy : nullptr};
   uint8_t *p = KlcBuildInitOp(args, &size);
   return take(p, size);
}

// Adapts builders that return a buffer and store its size through a pointer; the lambda binds the
// remaining arguments.
template <class Fn> Bytes op(Fn build)
{
   size_t size = 0;
   uint8_t *p = build(&size);
   return take(p, size);
}

std::map<std::string, Bytes> libraryCases()
{
   const KlcMptPair m1{0x1234, 0x5678}, m2{1, 2}, m3{0xFFFF, 0};
   // The names are the keys shared with the python encoder, so a case has to be added on both
   // sides. Sizes and channel ids sit on either side of a change of form: 65536 still fits the
   // short length and 65537 does not, 255 fits the fixed channel byte and 256 needs an extension.
   // The ack builder takes the count minus one, hence 0 for "ack-1" and 0xFFFF for "ack-65536".
   return {
       {"chunk-1", chunk(5, 1, 1 << 20)},
       {"chunk-65536", chunk(5, 65536, 1 << 20)},
       {"chunk-65537", chunk(5, 65537, 1 << 20)},
       {"chunk-empty-last", chunk(9, 0, 1024)},
       {"chunk-split-first", chunk(7, 1500, 1024)},
       {"chunk-ch255", chunk(255, 10, 1024)},
       {"chunk-ch256", chunk(256, 10, 1024)},
       {"chunk-ch300", chunk(300, 10, 1024)},
       {"chunk-ch255-mpt", chunk(255, 10, 1024, false, &m1)},
       {"chunk-ch256-mpt", chunk(256, 10, 1024, false, &m2)},
       {"chunk-ch300-mpt", chunk(300, 10, 1024, false, &m3)},
       {"chunk-ctrl", chunk(3, 4, 1024, true)},
       {"ack-1", op([](size_t *s) { return KlcBuildCtrlOpAckRecv(0, s); })},
       {"ack-65536", op([](size_t *s) { return KlcBuildCtrlOpAckRecv(0xFFFF, s); })},
       {"init-60", initOp(KLC_CTRL_OP_INIT, 0x03000000, false, 0, false)},
       {"init-68", initOp(KLC_CTRL_OP_INIT, 0x43000000, true, 3, false)},
       {"initack-108", initOp(KLC_CTRL_OP_INIT_ACK, 0x80000000, false, 0, true)},
       {"initack-116", initOp(KLC_CTRL_OP_INIT_ACK, 0xC0000000, true, 2, true)},
       {"openchan-abc", op([](size_t *s) {
           return KlcBuildOpenChanOp("abc", 3, 5, 0x1a000002, 30000, 0, false, 0, nullptr, 0, s);
        })},
       {"openchan-data", op([](size_t *s) {
           return KlcBuildOpenChanOp("mks", 3, 258, 0x1a000001, 0, 0x200, false, 0, "hello", 5, s);
        })},
       {"openchan-marker", op([](size_t *s) {
           return KlcBuildOpenChanOp("audio", 5, 7, 0x10000003, 0, 0, true, 0x0102030405060708,
                                     nullptr, 0, s);
        })},
       {"openchanack", op([](size_t *s) { return KlcBuildOpenChanAckOp(5, 1, "no", 2, s); })},
       {"closechan", op([](size_t *s) { return KlcBuildCloseChanOp(300, 2, s); })},
       {"closechanack", op([](size_t *s) { return KlcBuildCloseChanAckOp(300, 0, s); })},
       {"closesession", op([](size_t *s) { return KlcBuildCloseSessionOp(3, 0, s); })},
       {"rtt", op([](size_t *s) { return KlcBuildRTT(s); })},
       {"rttack", op([](size_t *s) { return KlcBuildRTTAck(s); })},
   };
}

Bytes fromHex(const std::string &hex)
{
   Bytes out;
   // Two digits make one byte, so "0580" gives 0x05 0x80. The bound i + 1 drops a lone last digit,
   // and a pair that does not start with a hex digit makes stoul throw.
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
   }
   return out;
}

std::map<std::string, Bytes> referenceCases()
{
   std::string out =
       peerOutput("/usr/bin/python3 " +
                  shellQuote(std::string(VLK_SOURCE_DIR) + "/tests/lib/klclib/klcWireRef.py"));
   std::map<std::string, Bytes> cases;
   std::istringstream in(out);
   std::string name, hex;
   // Reads pairs separated by white space, so a name cannot contain a space, and an empty hex
   // field would shift all later pairs. If the script prints nothing the map is empty, and looking
   // up a name with [] then yields empty bytes.
   while (in >> name >> hex) {
      cases[name] = fromHex(hex);
   }
   return cases;
}

// Cracks a header that arrived in one piece, with no bytes saved from an earlier read. The data
// pointer in the result points into b, so b must outlive it.
KlcChunkCrack crack(const Bytes &b, bool *ok)
{
   KlcChunkCrack c;
   *ok = KlcCrackChunkHeader(nullptr, 0, b.data(), static_cast<uint32_t>(b.size()), &c);
   return c;
}

TEST(KlcWireTest, BuildersMatchIndependentEncoder)
{
   std::map<std::string, Bytes> ours = libraryCases();
   std::map<std::string, Bytes> theirs = referenceCases();
   // Equal sizes together with the lookup of each of our names prove that both sides have the same
   // set of cases; the loop alone would miss an extra one in python.
   ASSERT_EQ(theirs.size(), ours.size()) << "the python encoder ran and has every case";
   for (const auto &[name, bytes] : ours) {
      ASSERT_EQ(theirs.count(name), 1u) << name;
      EXPECT_EQ(bytes, theirs[name]) << name;
   }
}

TEST(KlcWireTest, ReferenceChunkHeadersCrack)
{
   struct Case {
      const char *name;
      uint32_t channelId;
      uint8_t flags;
      uint32_t headerLen;
      uint32_t dataLen;
      bool hasMpt;
      KlcMptPair mpt;
   };
   // The header is 4 bytes, plus 4 for the long length, plus 8 for each of the channel and MPT
   // extensions: channel 300 with MPT gives 4 + 8 + 8 = 20. Channel 256 without MPT has the same
   // flags and length as channel 255 with it, so hasMpt has to come from the extension's type.
   // Flag 0x80 is missing where 1500 bytes are split at 1024, because more chunks follow.
   const Case cases[] = {
       {"chunk-1", 5, 0x80, 4, 1, false, {}},
       {"chunk-65536", 5, 0x80, 4, 65536, false, {}},
       {"chunk-65537", 5, 0xC0, 8, 65537, false, {}},
       {"chunk-empty-last", 9, 0x88, 4, 0, false, {}},
       {"chunk-split-first", 7, 0x00, 4, 1024, false, {}},
       {"chunk-ch255", 255, 0x80, 4, 10, false, {}},
       {"chunk-ch256", 256, 0xA0, 12, 10, false, {}},
       {"chunk-ch255-mpt", 255, 0xA0, 12, 10, true, {0x1234, 0x5678}},
       {"chunk-ch300-mpt", 300, 0xA0, 20, 10, true, {0xFFFF, 0}},
       {"chunk-ctrl", 3, 0x84, 4, 4, false, {}},
   };
   std::map<std::string, Bytes> theirs = referenceCases();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Bytes b = theirs[c.name];
      b.push_back(0xAB); // one data byte behind the header
      bool ok;
      KlcChunkCrack r = crack(b, &ok);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(r.complete);
      EXPECT_EQ(r.channelId, c.channelId);
      EXPECT_EQ(r.flags, c.flags);
      EXPECT_EQ(r.headerLen, c.headerLen);
      // No bytes were saved before, so the whole header counts as newly consumed.
      EXPECT_EQ(r.newConsumed, c.headerLen);
      EXPECT_EQ(r.dataLen, c.dataLen);
      EXPECT_EQ(r.hasMpt, c.hasMpt);
      EXPECT_EQ(r.mpt.seq, c.mpt.seq);
      EXPECT_EQ(r.mpt.ackSeq, c.mpt.ackSeq);
      // dataPresent counts bytes that belong to this chunk. For the empty chunk the byte behind
      // the header is not its data, so the count is 0 although the data pointer is set.
      EXPECT_EQ(r.dataPresent, c.dataLen == 0 ? 0u : 1u);
      ASSERT_NE(r.data, nullptr) << "the byte behind the header";
      EXPECT_EQ(*r.data, 0xAB);
   }
}

TEST(KlcWireTest, ChunkBuilderLengths)
{
   struct Case {
      uint64_t toSend, maxChunk, left;
      uint32_t chunkLen;
   };
   // What is left is toSend minus the chunk: 1500 - 1024 = 476, which the second case then sends
   // as the final chunk. In the last case maxChunk is larger than a chunk can be, so the format's
   // own limit decides, and bytesLeft must hold more than 32 bits.
   const Case cases[] = {
       {1500, 1024, 476, 1024},
       {476, 1024, 0, 476},
       {0, 1024, 0, 0},
       {1ull << 33, 1ull << 40, (1ull << 33) - kKlcChunkMaxDataBytes, 0xFFFFFFFFu}};
   for (const Case &c : cases) {
      KlcChunkBuild b;
      // The header is not needed here; b holds plain numbers that stay valid after the free.
      free(KlcBuildChunkHeader(1, false, c.toSend, c.maxChunk, nullptr, &b));
      EXPECT_EQ(b.bytesLeft, c.left);
      EXPECT_EQ(b.chunkLen, c.chunkLen);
   }
}

TEST(KlcWireTest, HeaderSplitAtEveryPointCompletesOnce)
{
   const KlcMptPair mpt{7, 9};
   // Channel 300 and the MPT pair need one extension each, so the header has 20 bytes; with the
   // three data bytes the input is 23 long.
   Bytes whole = chunk(300, 3, 1024, false, &mpt);
   whole.insert(whole.end(), {1, 2, 3});
   // Splits 0 to 19 all fall inside the header, so the first call can never complete it.
   for (size_t split = 0; split < 20; split++) {
      SCOPED_TRACE(split);
      KlcChunkCrack r;
      // A cut header is not an error: the call succeeds and leaves complete false, which tells the
      // caller to save the bytes and come back.
      ASSERT_TRUE(KlcCrackChunkHeader(nullptr, 0, whole.data(), static_cast<uint32_t>(split), &r));
      EXPECT_FALSE(r.complete);
      ASSERT_TRUE(KlcCrackChunkHeader(whole.data(), static_cast<uint32_t>(split),
                                      whole.data() + split,
                                      static_cast<uint32_t>(whole.size() - split), &r));
      ASSERT_TRUE(r.complete);
      EXPECT_EQ(r.channelId, 300u);
      // Consumption is counted in the new bytes alone: with 6 saved, the second call uses 14 and
      // the data starts right behind them.
      EXPECT_EQ(r.newConsumed, 20 - split);
      EXPECT_EQ(r.dataPresent, 3u);
      // The data pointer refers to the caller's new buffer, not to a copy joined from the two
      // parts.
      EXPECT_EQ(r.data, whole.data() + 20);
   }
}

TEST(KlcWireTest, MalformedAndIncompleteHeaders)
{
   // ok is false when the header can never become valid; complete is false when bytes are missing.
   // Confusing the two would either drop a slow connection or wait forever on a broken one.
   struct Case {
      const char *name;
      Bytes bytes;
      bool ok;
      bool complete;
   };
   // Seventeen extensions of 4 bytes make just 72 bytes, so this is refused for their number, not
   // for the size of the header.
   Bytes tooMany = {0, 0x20, 0, 0};
   for (int i = 0; i < 17; i++) {
      tooMany.insert(tooMany.end(), {7, 0, 0, 0});
   }
   Bytes bigExt = {0, 0x20, 0, 0, 7, 0xC0, 0x10, 0x00}; // 4097-byte value: past the header bound
   // In an extension's second byte 0x80 announces a value and 0x40 marks the last extension.
   // Lengths are stored minus one: 0, 1 means two value bytes, and 0x10, 0x00 means 4097, which is
   // refused before any of the value has arrived. For the same reason a long length of 0xFFFFFFFF
   // would stand for 2^32 and does not fit a u32.
   const Case cases[] = {
       {"three bytes", {5, 0x80, 0}, true, false},
       {"long form cut", {5, 0xC0, 0, 0, 0, 1}, true, false},
       {"type 2 without value", {5, 0x20, 0, 0, 2, 0x40, 0, 3}, false, false},
       {"type 2 with 3 bytes", {5, 0x20, 0, 0, 2, 0xC0, 0, 2, 1, 2, 3}, false, false},
       {"type 1 without value", {5, 0x20, 0, 0, 1, 0x40, 0, 3}, false, false},
       {"unknown type skipped", {5, 0x20, 0, 0, 7, 0x80, 0, 1, 9, 9, 7, 0x40, 0, 0}, true, true},
       {"unknown ext value cut", {5, 0x20, 0, 0, 7, 0xC0, 0, 5, 1}, true, false},
       {"no last extension yet", {5, 0x20, 0, 0, 7, 0, 0, 0}, true, false},
       {"seventeen extensions", tooMany, false, false},
       {"header above 4096 bytes", bigExt, false, false},
       {"u32 length overflows", {5, 0xC0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      bool ok;
      KlcChunkCrack r = crack(c.bytes, &ok);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(r.complete, c.complete);
   }
   KlcParsedChunkHeader parsed;
   uint32_t consumed;
   bool complete;
   // Taken by position: index 5 must remain "unknown type skipped" when cases are added.
   Bytes skipped = cases[5].bytes;
   ASSERT_TRUE(KlcParseChunkHeader(skipped.data(), static_cast<uint32_t>(skipped.size()), &consumed,
                                   &parsed, &complete));
   EXPECT_TRUE(complete);
   // The fixed 4 bytes, then 4 + 2 for the unknown extension with its value, then 4 for the last
   // one. The stored length 0 means one data byte.
   EXPECT_EQ(parsed.headerLen, 14u);
   EXPECT_EQ(parsed.channelId, 5u);
   EXPECT_EQ(parsed.dataLen, 1u);
}

TEST(KlcWireTest, ControlHeaderAndInitExtensions)
{
   std::map<std::string, Bytes> theirs = referenceCases();
   struct Case {
      const char *name;
      uint8_t op;
      uint32_t dataLen;
      std::vector<uint16_t> extTypes;
   };
   // dataLen leaves out the 4-byte op header, so it is the number in the name minus 4. Type 1
   // occurs twice, so the types are compared as a list rather than a set.
   const Case cases[] = {
       {"init-60", 2, 56, {1, 1, 2}},
       {"init-68", 2, 64, {1, 1, 2, 4}},
       {"initack-108", 3, 104, {1, 1, 2, 3}},
       {"initack-116", 3, 112, {1, 1, 2, 3, 4}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes &b = theirs[c.name];
      KlcCtrlOp ctrl;
      ASSERT_TRUE(KlcCrackCtrlOpHeader("t", b.data(), b.size(), &ctrl));
      EXPECT_EQ(ctrl.op, c.op);
      EXPECT_EQ(ctrl.dataLen, c.dataLen);
      EXPECT_EQ(KlcGet16(b.data() + 4), 3);
      // The extension area starts at offset 20, and its size in bytes is stored just before it at
      // offset 16. The cracker moves cursor forward and lowers remaining, so the loop ends when
      // the area is used up exactly; the ASSERT stops it if an extension does not parse.
      const uint8_t *cursor = b.data() + 20;
      uint32_t remaining = KlcGet32(b.data() + 16);
      std::vector<uint16_t> types;
      while (remaining > 0) {
         KlcInitExt ext;
         ASSERT_TRUE(KlcCrackCtrlOpInitExtension("t", &cursor, &remaining, &ext));
         types.push_back(ext.type);
         if (ext.type == KLC_INIT_EXT_SWITCH_POLICY) {
            KlcSwitchPolicyWire p;
            // These bytes come from the python encoder, so this checks reading the policy
            // independently of the library's own builder.
            KlcReadSwitchPolicy(ext.data, &p);
            EXPECT_EQ(p.tcpToTolmRttMs, 120u);
            EXPECT_EQ(p.maxSwitches, 9);
         }
      }
      EXPECT_EQ(types, c.extTypes);
   }
   // The first input is shorter than the 4-byte op header; the second announces 9 data bytes and
   // carries 4.
   const Bytes shortOp = {4, 0x80};
   const Bytes overlong = {4, 0x80, 0, 9, 1, 2, 3, 4};
   KlcCtrlOp ctrl;
   EXPECT_FALSE(KlcCrackCtrlOpHeader("t", shortOp.data(), shortOp.size(), &ctrl));
   EXPECT_FALSE(KlcCrackCtrlOpHeader("t", overlong.data(), overlong.size(), &ctrl));
   const Bytes ack = theirs["ack-65536"];
   ASSERT_TRUE(KlcCrackCtrlOpHeader("t", ack.data(), ack.size(), &ctrl));
   // The value is the raw field, one less than the 65536 in the name, and is not adjusted by the
   // cracker.
   EXPECT_EQ(ctrl.value, 0xFFFF);

   const Bytes badExts[] = {
       {0, 1, 0x80, 0, 0, 0, 0, 0},    // data flag with length 0
       {0, 1, 0x80, 0, 0, 0, 0, 9, 1}, // length beyond the area
       {0, 1, 0, 0, 0, 0, 0},          // seven bytes
   };
   for (const Bytes &b : badExts) {
      // Fresh copies for each input, because the cracker takes both by pointer and may change
      // them.
      const uint8_t *cursor = b.data();
      auto remaining = static_cast<uint32_t>(b.size());
      KlcInitExt ext;
      EXPECT_FALSE(KlcCrackCtrlOpInitExtension("t", &cursor, &remaining, &ext));
   }
}

TEST(KlcWireTest, SwitchPolicyUnreadLeavesZeroExtensions)
{
   // The caps ask for a switch policy but none is passed. The size still includes it: 60 bytes, 8
   // for the MPT version and 48 for the policy make 116.
   Bytes b = initOp(KLC_CTRL_OP_INIT_ACK, 0xC0000000, true, 5, false);
   ASSERT_EQ(b.size(), 116u);
   // The MPT version takes the place at offset 60 where the policy would otherwise start, so the
   // unused room ends up as 48 zero bytes at the end rather than as a gap in the middle.
   EXPECT_EQ(KlcGet16(b.data() + 60), KLC_INIT_EXT_MPT_VERSION);
   EXPECT_EQ(KlcGet32(b.data() + 64), 5u);
   EXPECT_EQ(Bytes(b.begin() + 68, b.end()), Bytes(48, 0));
}

TEST(KlcWireTest, OpenChanLayout)
{
   Bytes b = op([](size_t *s) {
      return KlcBuildOpenChanOp("abc", 3, 5, 0x1a000002, 30000, 0, false, 0, nullptr, 0, s);
   });
   ASSERT_EQ(b.size(), 31u);
   // The length field excludes the 4-byte op header: 31 - 4 = 27.
   EXPECT_EQ(KlcGet16(b.data() + 2), 27);
   EXPECT_EQ(b[23], 3);
}

TEST(KlcWireTest, ReceiveBufferGrowsAndKeepsBytes)
{
   KlcRecvBuf *buf = KlcGetRecvBuf(4);
   EXPECT_TRUE(KlcIsValidRecvBuf(buf));
   EXPECT_EQ(buf->inUse, 1u);
   // Three bytes fit into the capacity of 4, so len stays. Appending may return another buffer, so
   // the result has to replace the old pointer.
   buf = KlcAppendRecvBuf(buf, "abc", 3);
   EXPECT_EQ(buf->len, 4u);
   buf = KlcAppendRecvBuf(buf, "defgh", 5);
   EXPECT_EQ(buf->len, 16u) << "2 x (3 + 5)";
   EXPECT_EQ(buf->recvLen, 8u);
   // The self link must still hold after growing; a link copied unchanged to a new address would
   // point at the old buffer.
   EXPECT_EQ(buf->next, buf);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(KlcRecvBufData(buf)), 8), "abcdefgh");
   // Going from the data back to its buffer must give the same pointer, also after the buffer has
   // grown.
   EXPECT_EQ(KlcRecvBufFromData(KlcRecvBufData(buf)), buf);
   KlcReleaseRecvBuf(buf);
   EXPECT_FALSE(KlcIsValidRecvBuf(nullptr));
}

} // namespace
