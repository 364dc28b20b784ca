// NetSG range drops and offset copies out of and into memory pieces, against a flat-byte model.

#include "iovector.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the input into one small scenario: the low bit of the first byte picks either a NetSG
// range drop or a pair of offset copies over an iovec list. Each check works out the expected
// result on a flat list of addresses or bytes and compares the routine's result with it. Choices
// are drawn from one Reader passed by reference, which yields zeros once the input runs out, so a
// short input still completes its check.
struct Reader {
   const uint8_t *p;
   size_t n;
   uint8_t byte() { return n > 0 ? (n--, *p++) : 0; }
   uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

void check(bool ok)
{
   if (!ok) {
      abort();
   }
}

void netsg(Reader &in)
{
   alignas(8) uint8_t storage[4 + 8 * 9] = {};
   auto *sg = reinterpret_cast<NetSG_Array *>(storage);
   std::vector<uint64_t> model;
   const int count = in.byte() % 8; // one element of room stays for a split
   for (int i = 0; i < count; i++) {
      // The low eight bits of the base stay zero, so adding an offset below 64 cannot carry into
      // higher bits.
      const uint64_t base = (static_cast<uint64_t>(in.word()) << 24) | (uint64_t{in.byte()} << 8);
      const uint16_t len = in.byte() % 64;
      NetSG_Elem &e = sg->sg[sg->numElements++];
      e.addrLow = static_cast<uint32_t>(base);
      e.addrHi = static_cast<uint16_t>(base >> 32);
      e.length = len;
      for (uint16_t k = 0; k < len; k++) {
         model.push_back(base + k);
      }
   }
   const uint32_t a = in.byte();
   const uint32_t b = in.byte();
   // The smaller byte becomes the start, so the range is never reversed; equal bytes give an empty
   // range, which must drop nothing.
   const uint32_t start = a < b ? a : b;
   const uint32_t end = a < b ? b : a;
   NetSG_Drop(sg, start, end);
   std::vector<uint64_t> expect;
   for (size_t i = 0; i < model.size(); i++) {
      if (i < start || i >= end) {
         expect.push_back(model[i]);
      }
   }
   std::vector<uint64_t> got;
   // A drop inside one element splits it: removing 3 to 5 from 10 bytes leaves pieces of 3 and 5.
   check(sg->numElements <= count + 1);
   for (int i = 0; i < sg->numElements; i++) {
      const uint64_t addr = sg->sg[i].addrLow | (uint64_t{sg->sg[i].addrHi} << 32);
      for (uint16_t k = 0; k < sg->sg[i].length; k++) {
         got.push_back(addr + k);
      }
   }
   check(got == expect);
}

void pieces(Reader &in)
{
   std::vector<uint8_t> backing(256);
   for (size_t i = 0; i < backing.size(); i++) {
      backing[i] = static_cast<uint8_t>(i);
   }
   std::vector<iovec> iov;
   size_t pos = 0;
   for (int i = in.byte() % 8; i > 0 && pos < backing.size(); i--) {
      // The pieces lie back to back in backing, so pos is both the next piece's start and the
      // total length so far. Zero-length pieces can occur.
      const size_t len = std::min<size_t>(in.byte() % 48, backing.size() - pos);
      iov.push_back({backing.data() + pos, len});
      pos += len;
   }
   const size_t offset = in.byte();
   const size_t length = in.byte();
   std::vector<uint8_t> out(length + 1, 0xEE);
   const size_t n =
      IOV_WriteIovToBufPlus(iov.data(), static_cast<int>(iov.size()), out.data(), length, offset);
   // With 100 bytes in the pieces, offset 90 and length 20 give 10; an offset at or past the end
   // gives 0.
   const size_t expect = offset < pos ? std::min(length, pos - offset) : 0;
   check(n == expect);
   check(memcmp(out.data(), backing.data() + (offset < pos ? offset : 0), n) == 0);
   // The byte after the copied ones must be untouched, whether the copy stopped at length or ran
   // out of pieces.
   check(out[n] == 0xEE);
   std::vector<uint8_t> in2(length + 1, 0x5A); // never empty: a null source ends the process
   check(IOV_WriteBufToIovPlus(in2.data(), length, iov.data(), static_cast<int>(iov.size()),
                               offset) == expect);
   for (size_t i = 0; i < pos; i++) {
      const bool written = i >= offset && i < offset + expect;
      check(backing[i] == (written ? 0x5A : static_cast<uint8_t>(i)));
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Reader in{data, size};
   if (in.byte() & 1) {
      netsg(in);
   } else {
      pieces(in);
   }
   return 0;
}
