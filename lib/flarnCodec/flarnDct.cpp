// Coefficient decoding, dequantiser tables, CBP lists and the inverse transform.

#include "flarnDct.h"

#include "flarnAdaptive.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace flarn {

// Turns coded coefficient blocks into pixels, and writes such blocks in the matching code order.
// CbpList turns an index into a coded block pattern and back, and adapts after each use. The block
// readers take that pattern's set bits in order, and each DcRecord carries the previous DC and a
// running count from block to block, so blocks must be coded and decoded in the same sequence.
// Levels are dequantised as they are read, and addCoefficientBlock transforms them and adds the
// result to the prediction already in the pixels. The edge filters and the 2x2 resamplers work on
// pixels alone. SSE2 and scalar builds provide the same functions.
const uint8_t kZigzag[64] = {
   0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
   41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
   30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Per-position scale in units of 1/32, which the shift by 5 in dequantise removes again. With q =
// 10 and level 3, a factor of 32 gives (320 * 3 + 16) >> 5 = 30, and a factor of 43 gives (430 * 3
// + 16) >> 5 = 40.
const uint8_t kTransformNorm[8][8] = {
   {32, 37, 34, 26, 32, 26, 34, 37}, {37, 43, 39, 31, 37, 31, 39, 43},
   {34, 39, 35, 28, 34, 28, 35, 39}, {26, 31, 28, 22, 26, 22, 28, 31},
   {32, 37, 34, 26, 32, 26, 34, 37}, {26, 31, 28, 22, 26, 22, 28, 31},
   {34, 39, 35, 28, 34, 28, 35, 39}, {37, 43, 39, 31, 37, 31, 39, 43},
};

namespace {

// The 64 coefficients less the DC. It sizes the local arrays and is the maximum from which the
// count and zero codes are formed, so reader and writer must share it.
constexpr uint32_t kMaxAc = 63;

// value is taken modulo 2^32 (levels read from a stream may reach 2^64 - 1).
inline int16_t dequantise(uint16_t d, uint64_t value)
{
   // A 32-bit product kept in 16 bits.
   uint32_t product = static_cast<uint32_t>(d) * static_cast<uint32_t>(value) + 16;
   // The cast back to signed makes this an arithmetic shift, so negative levels work although the
   // product is unsigned: d = 430 and level -3 give -1274 >> 5 = -40.
   return static_cast<int16_t>(static_cast<int32_t>(product) >> 5);
}

} // namespace

// Combines the quality-scaled base step with the transform's norm, so that one multiplication per
// level does both. The largest entry is 43 * 255 = 10965, which fits 16 bits.
void buildDequantTable(const int32_t base[64], uint32_t quality, uint16_t table[64])
{
   // Quality must be at least 1, since it is a divisor here, and at most 100, beyond which the
   // unsigned subtraction wraps. Quality 25 gives 200 percent, 50 gives 100, and 100 gives 0,
   // where the lower clamp below turns each step into 1.
   uint32_t scale = quality <= 49 ? 5000 / quality : 200 - 2 * quality;
   for (uint32_t u = 0; u < 8; u++) {
      for (uint32_t v = 0; v < 8; v++) {
         // Rounds to the nearest percent result: base 16 at quality 75 has scale 50, so (16 * 50 +
         // 50) / 100 = 8.
         uint32_t q = (static_cast<uint32_t>(base[8 * v + u]) * scale + 50) / 100;
         q = q < 1 ? 1 : q > 255 ? 255 : q;
         // The base matrix is read by rows (8 * v + u) but the table is stored transposed (8 * u +
         // v), the layout of coef that the transform loads.
         table[8 * u + v] = static_cast<uint16_t>(kTransformNorm[v][u] * q);
      }
   }
}

// Starts with the identity order. The two arrays are inverse permutations, entries_[positions_[c]]
// == c, and promote keeps them so.
CbpList::CbpList()
{
   for (uint32_t i = 0; i < kCbpValues; i++) {
      entries_[i] = static_cast<uint16_t>(i);
      positions_[i] = static_cast<uint16_t>(i);
   }
}

// Moves the entry just used towards the front by one swap, so frequent patterns drift to small
// indices. Decoder and encoder both come through here with the same n, which keeps their lists
// identical.
void CbpList::promote(uint32_t n)
{
   if (n > 0) {
      // Below 16 the entry moves one place; from 16 on it moves n / 16 places, so n = 40 swaps
      // with 38 and n = 16 with 15. Index 0 is already in front and stays.
      uint32_t m = n < 16 ? n - 1 : n - n / 16;
      std::swap(entries_[n], entries_[m]);
      // Runs after the swap, so entries_[n] is now the displaced pattern and entries_[m] the
      // promoted one.
      positions_[entries_[n]] = static_cast<uint16_t>(n);
      positions_[entries_[m]] = static_cast<uint16_t>(m);
   }
   // Updated for n = 0 too: the state follows the sequence of indices, not the swaps.
   updateRunState(state_, n);
}

// n indexes entries_ directly, so it must be below kCbpValues.
uint32_t CbpList::decode(uint32_t n)
{
   // Read before promote, which moves another pattern into slot n.
   uint32_t cbp = entries_[n];
   promote(n);
   return cbp;
}

// Inverse of decode: returns the index the pattern had before the promotion, which is the one the
// decoder must be given.
uint32_t CbpList::encode(uint32_t cbp)
{
   uint32_t n = positions_[cbp];
   promote(n);
   return n;
}

namespace {

// One coefficient block from a reader the caller holds in a local (its state then stays in
// registers); the body of the block readers, built for every processor and with lzcnt (its zero
// counts are most of the block's serial chain).
__attribute__((always_inline)) inline bool readCoefficients(FlarnBitReader &in, DcRecord &record,
                                                            const uint16_t table[64],
                                                            int16_t coef[64], uint32_t *acCount)
{
#if defined(__SSE2__)
   // Eight vector stores, written out: a memset of this size (or a loop the compiler turns into
   // one) becomes a string store, several times slower.
   const __m128i zero = _mm_setzero_si128();
   __m128i *out = reinterpret_cast<__m128i *>(coef);
   _mm_storeu_si128(out + 0, zero);
   _mm_storeu_si128(out + 1, zero);
   _mm_storeu_si128(out + 2, zero);
   _mm_storeu_si128(out + 3, zero);
   _mm_storeu_si128(out + 4, zero);
   _mm_storeu_si128(out + 5, zero);
   _mm_storeu_si128(out + 6, zero);
   _mm_storeu_si128(out + 7, zero);
#else
   memset(coef, 0, 64 * sizeof coef[0]);
#endif
   // The sum wraps to 16 bits, matching the wrapped difference that writeCoefficientBlock sends.
   // The new DC is the predictor for the next block that uses this record.
   record.dc = static_cast<int16_t>(record.dc + in.se());
   coef[0] = dequantise(table[0], static_cast<uint64_t>(int64_t{record.dc}));
   // The code parameter follows the running count of earlier blocks; the | 1 keeps the logarithm
   // defined when that count is 0.
   uint32_t count = static_cast<uint32_t>(in.ter(floorLog2(record.count | 1), kMaxAc));
   // Weighted mean, one quarter new and three quarters old, rounded down: old 8 and new 20 give
   // (20 + 24) / 4 = 11. It must follow the read above, whose parameter depends on the old value.
   record.count = (count + 3 * record.count) / 4;
   *acCount = count;
   if (count == 0) {
      return !in.bad();
   }
   // The total of zeros lying before the last nonzero coefficient in scan order. With 63
   // coefficients there is no room for a zero, so nothing is coded.
   uint32_t zeros = 0;
   if (count < kMaxAc) {
      // The smaller of the coefficients and the free places sets the parameter, and it is at least
      // 1 here. A count of 10 gives m = 10 and a maximum of 53 zeros.
      uint32_t m = count < kMaxAc - count ? count : kMaxAc - count;
      zeros = static_cast<uint32_t>(in.ter(floorLog2(m), kMaxAc - count));
   }
   if (count == 1) {
      // The commonest block: all zeros run before the one level, whose run code has no bits.
      // Apart, it does not pay the mispredicted ends of the loops below.
      uint64_t magnitude = in.er(0) + 1;
      // Negation modulo 2^64, of which dequantise uses the low 32 bits.
      uint64_t v = in.bit() ? 0 - magnitude : magnitude;
      coef[kZigzag[1 + zeros]] = dequantise(table[kZigzag[1 + zeros]], v);
      return !in.bad();
   }
   // Magnitudes arrive from the last coefficient in scan order to the first. Each is sent less
   // one, since a zero is not a level, and moves w halfway towards its own bit length: after a 6
   // (3 bits) w goes from 0 to 1.
   uint64_t level[kMaxAc];
   uint32_t w = 0;
   for (uint32_t i = count; i-- > 0;) {
      level[i] = in.er(w) + 1;
      w = (w + bitLength(level[i])) / 2;
   }
   // The first sign read is coefficient count - 1's, the last coefficient 0's: read as one
   // number, sign i is bit i.
   uint64_t signs = in.u(count);
   // The loop below stores just the nonzero runs, so the others must be cleared first.
   uint32_t run[kMaxAc];
   for (uint32_t i = 0; i < count; i++) {
      run[i] = 0;
   }
   // Hands out the z zeros among coefficients 0 to m - 1, going backwards. Each turn codes the
   // distance to the next coefficient with zeros before it, then its run. For count 3 and runs {1,
   // 0, 3}, z = 4: x = 1 gives j = 2, run 3 is read, and z = 1, m = 2 remain; then x = 2 gives j =
   // 0, which takes the last zero.
   uint32_t m = count, z = zeros;
   while (z > 0) {
      int32_t k = static_cast<int32_t>(floorLog2(m)) - static_cast<int32_t>(floorLog2(z + 1)) - 1;
      uint32_t x = static_cast<uint32_t>(in.ter(k > 0 ? k : 0, m - 1)) + 1;
      uint32_t j = m - x;
      // No earlier coefficient is left to hold zeros, so coefficient 0 takes the rest and its run
      // is not coded.
      if (j == 0) {
         run[0] = z;
         break;
      }
      // A chosen coefficient has at least one zero before it, so with one left the run is known
      // without reading.
      if (z == 1) {
         run[j] = 1;
         break;
      }
      int32_t k2 = static_cast<int32_t>(bitLength(z)) - static_cast<int32_t>(floorLog2(j + 1));
      run[j] = static_cast<uint32_t>(in.ter(k2 > 0 ? k2 : 0, z - 1)) + 1;
      z -= run[j];
      m = j;
   }
   // Scan position 0 is the DC, so the walk starts at 1. Runs {1, 0, 3} place the levels at scan
   // positions 2, 3 and 7.
   uint32_t s = 1;
   for (uint32_t i = 0; i < count; i++) {
      s += run[i];
      uint64_t v = ((signs >> i) & 1) ? 0 - level[i] : level[i];
      // kZigzag maps a scan position to the transposed layout: position 2 is index 8, which is u =
      // 1, v = 0. The table shares that layout, so one index serves both.
      coef[kZigzag[s]] = dequantise(table[kZigzag[s]], v);
      s += 1;
   }
   // Reader errors are looked at here, after the block has been stored, so on false the record and
   // coef have already changed.
   return !in.bad();
}

__attribute__((always_inline)) inline bool readBlock(FlarnBitReader &home, DcRecord &record,
                                                     const uint16_t table[64], int16_t coef[64],
                                                     uint32_t *acCount)
{
   // The copy is written back on failure too, so the caller's reader keeps its position and error
   // state.
   FlarnBitReader in = home;
   bool ok = readCoefficients(in, record, table, coef, acCount);
   home = in;
   return ok;
}

// One local copy of the reader for the whole macroblock: a copy per block costs a store and a
// reload of the reader that waits for it.
__attribute__((always_inline)) inline bool readMacroblock(FlarnBitReader &home, uint32_t cbp,
                                                          uint32_t fullPlanes, DcRecord records[3],
                                                          const uint16_t *lumaTable,
                                                          const uint16_t *chromaTable,
                                                          int16_t (*coef)[64], uint32_t *acCount)
{
   FlarnBitReader in = home;
   bool ok = true;
   uint32_t bit = 0;
   for (uint32_t plane = 0; plane < 3 && ok; plane++) {
      const uint16_t *table = plane == 0 ? lumaTable : chromaTable;
      // Planes below fullPlanes have four blocks, the others one, and bit numbers them in
      // sequence. With fullPlanes = 1 the luma blocks are bits 0 to 3 and the chroma blocks bits 4
      // and 5; with 3 there are twelve.
      for (uint32_t sub = 0; sub < (plane < fullPlanes ? 4u : 1u) && ok; sub++, bit++) {
         // A clear bit reads nothing and leaves coef[bit], acCount[bit] and the plane's record as
         // they were, so the caller must consult cbp before using a block.
         if ((cbp >> bit) & 1) {
            ok = readCoefficients(in, records[plane], table, coef[bit], &acCount[bit]);
         }
      }
   }
   home = in;
   return ok;
}

} // namespace

bool readCoefficientBlockPortable(FlarnBitReader &home, DcRecord &record,
                                  const uint16_t table[64], int16_t coef[64], uint32_t *acCount)
{
   return readBlock(home, record, table, coef, acCount);
}

// Call this just where processorHasLzcnt() holds: older x86 processors execute the lzcnt encoding
// as bsr, which gives different numbers instead of faulting.
FLARN_LZCNT_BUILD bool readCoefficientBlockLzcnt(FlarnBitReader &home, DcRecord &record,
                                                 const uint16_t table[64], int16_t coef[64],
                                                 uint32_t *acCount)
{
   return readBlock(home, record, table, coef, acCount);
}

bool readCoefficientBlocksPortable(FlarnBitReader &in, uint32_t cbp, uint32_t fullPlanes,
                                   DcRecord records[3], const uint16_t *lumaTable,
                                   const uint16_t *chromaTable, int16_t (*coef)[64],
                                   uint32_t *acCount)
{
   return readMacroblock(in, cbp, fullPlanes, records, lumaTable, chromaTable, coef, acCount);
}

FLARN_LZCNT_BUILD bool readCoefficientBlocksLzcnt(FlarnBitReader &in, uint32_t cbp,
                                                  uint32_t fullPlanes, DcRecord records[3],
                                                  const uint16_t *lumaTable,
                                                  const uint16_t *chromaTable, int16_t (*coef)[64],
                                                  uint32_t *acCount)
{
   return readMacroblock(in, cbp, fullPlanes, records, lumaTable, chromaTable, coef, acCount);
}

// The processor is tested once per macroblock instead of once per block. Both builds share one
// body, so the choice affects speed and not results.
bool readCoefficientBlocks(FlarnBitReader &in, uint32_t cbp, uint32_t fullPlanes,
                           DcRecord records[3], const uint16_t *lumaTable,
                           const uint16_t *chromaTable, int16_t (*coef)[64], uint32_t *acCount)
{
   return processorHasLzcnt() ? readCoefficientBlocksLzcnt(in, cbp, fullPlanes, records, lumaTable,
                                                           chromaTable, coef, acCount)
                              : readCoefficientBlocksPortable(in, cbp, fullPlanes, records,
                                                              lumaTable, chromaTable, coef,
                                                              acCount);
}

bool readCoefficientBlock(FlarnBitReader &home, DcRecord &record, const uint16_t table[64],
                          int16_t coef[64], uint32_t *acCount)
{
   return processorHasLzcnt() ? readCoefficientBlockLzcnt(home, record, table, coef, acCount)
                              : readCoefficientBlockPortable(home, record, table, coef, acCount);
}

// Mirrors readCoefficients step by step: same order, same parameters, same record updates. It also
// fills coef with what the reader will reconstruct, so the encoder can predict from the decoder's
// pixels. levels uses the transposed layout of coef.
void writeCoefficientBlock(FlarnBitWriter &home, DcRecord &record, const uint16_t table[64],
                           const int16_t levels[64], int16_t coef[64], uint32_t *acCount)
{
   // Writes through a local (its state then stays in registers), moved back at the end.
   FlarnBitWriter out = std::move(home);
   memset(coef, 0, 64 * sizeof coef[0]);
   // The difference wraps to 16 bits and the reader's sum wraps back: from -30000 to 30000 the
   // difference 60000 is sent as -5536, and -30000 - 5536 wraps to 30000.
   out.se(static_cast<int16_t>(levels[0] - record.dc));
   record.dc = levels[0];
   coef[0] = dequantise(table[0], static_cast<uint64_t>(int64_t{record.dc}));
   int32_t value[kMaxAc];
   uint32_t scan[kMaxAc];
   uint32_t count = 0;
   // Gathers the nonzero levels in scan order; scan rises strictly, which the run computation
   // below relies on.
   for (uint32_t s = 1; s < 64; s++) {
      int16_t level = levels[kZigzag[s]];
      if (level != 0) {
         value[count] = level;
         scan[count] = s;
         count++;
      }
   }
   // Uses the old running count, so it has to come before the update, as in the reader.
   out.ter(floorLog2(record.count | 1), kMaxAc, count);
   record.count = (count + 3 * record.count) / 4;
   *acCount = count;
   if (count == 0) {
      // home was moved from at the top, so this early exit must give the writer back as well.
      home = std::move(out);
      return;
   }
   // run[i]: the zeros directly before coefficient i in scan order.
   uint32_t run[kMaxAc];
   uint32_t zeros = 0;
   for (uint32_t i = 0; i < count; i++) {
      // Scan positions {2, 3, 7} give runs {1, 0, 3} and zeros = 4; the first run is counted from
      // position 1, just after the DC.
      run[i] = scan[i] - (i == 0 ? 1 : scan[i - 1] + 1);
      zeros += run[i];
   }
   if (count < kMaxAc) {
      uint32_t m = count < kMaxAc - count ? count : kMaxAc - count;
      out.ter(floorLog2(m), kMaxAc - count, zeros);
   }
   uint32_t w = 0;
   uint64_t signs = 0;
   for (uint32_t i = count; i-- > 0;) {
      // value is 32 bits wide, so negating a level of -32768 does not overflow.
      uint64_t magnitude = static_cast<uint64_t>(value[i] < 0 ? -value[i] : value[i]);
      out.er(w, magnitude - 1);
      w = (w + bitLength(magnitude)) / 2;
      // Sign i goes to bit i, so the single write below puts the last coefficient's sign first.
      signs |= uint64_t{value[i] < 0} << i;
   }
   out.u(signs, count);
   // z is the sum of run[0] to run[m - 1] at the top of each turn. While it is positive one of
   // those runs is nonzero, so the backward search stops before j passes 0.
   uint32_t m = count, z = zeros;
   while (z > 0) {
      uint32_t j = m - 1;
      while (run[j] == 0) {
         j--;
      }
      int32_t k = static_cast<int32_t>(floorLog2(m)) - static_cast<int32_t>(floorLog2(z + 1)) - 1;
      out.ter(k > 0 ? k : 0, m - 1, m - j - 1);
      // In both cases the reader can infer the run, so writing it would put the two out of step.
      if (j == 0 || z == 1) {
         break;
      }
      int32_t k2 = static_cast<int32_t>(bitLength(z)) - static_cast<int32_t>(floorLog2(j + 1));
      out.ter(k2 > 0 ? k2 : 0, z - 1, run[j] - 1);
      z -= run[j];
      m = j;
   }
   // Rebuilds positions from the runs as the reader does; s equals scan[i] at each store.
   uint32_t s = 1;
   for (uint32_t i = 0; i < count; i++) {
      s += run[i];
      coef[kZigzag[s]] = dequantise(table[kZigzag[s]], static_cast<uint64_t>(int64_t{value[i]}));
      s += 1;
   }
   home = std::move(out);
}

#if !defined(__SSE2__)
namespace {

// The 1-D transform over c[0..7] in 16-bit arithmetic; every named value wraps to 16 bits.
inline void transform8(const int16_t c[8], int16_t out[8])
{
   // Sums may be formed in 32 bits and wrapped once, but a value must be wrapped before it is
   // shifted right, because the shift brings high bits down. That is why od, t, s and l are named
   // values.
   auto w = [](int32_t v) { return static_cast<int16_t>(v); };
   int16_t e0 = w(c[0] + c[4]);
   int16_t e1 = w(c[0] - c[4]);
   int16_t a = w(c[2] + (c[2] >> 2) + (c[6] >> 1));
   int16_t o = w((c[2] >> 1) - (c[6] >> 2) - c[6]);
   int16_t f0 = w(e0 + a), f3 = w(e0 - a), f1 = w(e1 + o), f2 = w(e1 - o);
   int16_t od = w(c[1] + c[3] + c[5]);
   int16_t t = w(c[3] + c[7] - c[5]);
   int16_t s = w(c[5] + c[7] - c[3]);
   int16_t l = w(c[1] - c[3] - c[5]);
   int16_t d0 = w(od + (od >> 2) - (od >> 4) + (t >> 2));
   int16_t d1 = w(c[1] - 2 * c[5] - c[7] + (s >> 2) + (s >> 4));
   int16_t d2 = w(c[1] + c[7] - 2 * c[3] - (l >> 4) - (l >> 2));
   int16_t d3 = w((od >> 2) + (t >> 4) - (t >> 2) + c[5] - c[3] - c[7]);
   // f is the half from the even inputs and d the half from the odd ones; outputs i and 7 - i
   // differ just in the sign of d. With c[0] alone nonzero, d is 0 and each output equals c[0].
   out[0] = w(f0 + d0);
   out[1] = w(f1 + d1);
   out[2] = w(f2 + d2);
   out[3] = w(f3 + d3);
   out[4] = w(f3 - d3);
   out[5] = w(f2 - d2);
   out[6] = w(f1 - d1);
   out[7] = w(f0 - d0);
}

} // namespace
#endif

#if defined(__SSE2__)

namespace {

// T on eight lanes at once; every operation wraps at 16 bits like the scalar form.
inline void transform8x8(const __m128i c[8], __m128i out[8])
{
   // Lambdas, not the intrinsics' addresses: those have no out-of-line definition to link.
   auto add = [](__m128i x, __m128i y) { return _mm_add_epi16(x, y); };
   auto sub = [](__m128i x, __m128i y) { return _mm_sub_epi16(x, y); };
   auto sra = [](__m128i v, int n) { return _mm_srai_epi16(v, n); };
   __m128i e0 = add(c[0], c[4]);
   __m128i e1 = sub(c[0], c[4]);
   __m128i a = add(add(c[2], sra(c[2], 2)), sra(c[6], 1));
   __m128i o = sub(sub(sra(c[2], 1), sra(c[6], 2)), c[6]);
   __m128i f0 = add(e0, a), f3 = sub(e0, a), f1 = add(e1, o), f2 = sub(e1, o);
   __m128i od = add(add(c[1], c[3]), c[5]);
   __m128i t = sub(add(c[3], c[7]), c[5]);
   __m128i s = sub(add(c[5], c[7]), c[3]);
   __m128i l = sub(sub(c[1], c[3]), c[5]);
   __m128i d0 = add(sub(add(od, sra(od, 2)), sra(od, 4)), sra(t, 2));
   __m128i d1 = add(add(sub(sub(c[1], add(c[5], c[5])), c[7]), sra(s, 2)), sra(s, 4));
   __m128i d2 = sub(sub(sub(add(c[1], c[7]), add(c[3], c[3])), sra(l, 4)), sra(l, 2));
   __m128i d3 = sub(sub(add(sub(add(sra(od, 2), sra(t, 4)), sra(t, 2)), c[5]), c[3]), c[7]);
   out[0] = add(f0, d0);
   out[1] = add(f1, d1);
   out[2] = add(f2, d2);
   out[3] = add(f3, d3);
   out[4] = sub(f3, d3);
   out[5] = sub(f2, d2);
   out[6] = sub(f1, d1);
   out[7] = sub(f0, d0);
}

// Lane x of v[u] becomes lane u of v[x]. The three stages interleave 16-, 32- and 64-bit units: a0
// pairs rows 0 and 1, b0 holds rows 0 to 3 of columns 0 and 1, and v[0] gathers column 0 of all
// eight rows.
inline void transpose8x8(__m128i v[8])
{
   __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
   __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
   __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
   __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
   __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
   __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
   __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
   __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
   v[0] = _mm_unpacklo_epi64(b0, b4);
   v[1] = _mm_unpackhi_epi64(b0, b4);
   v[2] = _mm_unpacklo_epi64(b1, b5);
   v[3] = _mm_unpackhi_epi64(b1, b5);
   v[4] = _mm_unpacklo_epi64(b2, b6);
   v[5] = _mm_unpackhi_epi64(b2, b6);
   v[6] = _mm_unpacklo_epi64(b3, b7);
   v[7] = _mm_unpackhi_epi64(b3, b7);
}

// The residual rows r(0..7, y) in rows[y].
inline void inverseRows(const int16_t coef[64], __m128i rows[8])
{
   // First pass: lane v of vector u holds c_u of row v (coef[8u + v]); the outputs x0..x7 hold
   // lane v of row v. The transpose turns them into vectors over x for each v.
   __m128i c[8];
   for (int u = 0; u < 8; u++) {
      c[u] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coef + 8 * u));
   }
   // The second pass reuses c as its output, since the coefficients are no longer needed; the loop
   // then copies the result to where the caller expects it.
   transform8x8(c, rows);
   transpose8x8(rows);
   transform8x8(rows, c);
   for (int y = 0; y < 8; y++) {
      rows[y] = c[y];
   }
}

// Eight pixels plus the rounded residual row r, clamped.
inline void addRow(uint8_t *pixels, __m128i r)
{
   __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pixels)),
                                    _mm_setzero_si128());
   // Rounds the residual to eighths: 12 becomes 16 >> 3 = 2 and -12 becomes -8 >> 3 = -1. The
   // saturating pack then clamps to 0..255.
   __m128i v = _mm_add_epi16(pred, _mm_srai_epi16(_mm_add_epi16(r, _mm_set1_epi16(4)), 3));
   _mm_storel_epi64(reinterpret_cast<__m128i *>(pixels), _mm_packus_epi16(v, v));
}

} // namespace

// Gives the residual by rows (8 * y + x) although coef is transposed, and before the rounding
// shift by 3, which is left to whoever adds it to pixels.
void inverseTransform(const int16_t coef[64], int16_t residual[64])
{
   __m128i rows[8];
   inverseRows(coef, rows);
   for (int y = 0; y < 8; y++) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(residual + 8 * y), rows[y]);
   }
}

void addCoefficientBlock(uint8_t *pixels, ptrdiff_t stride, const int16_t coef[64],
                         uint32_t acCount)
{
   // The residual goes from the transform's registers straight onto the pixels.
   if (acCount == 0) {
      // With just a DC both passes copy it to each output, so the transform can be skipped:
      // coef[0] = 20 adds (20 + 4) >> 3 = 3 to the whole block. acCount must therefore be the
      // count belonging to this coef, as AC values are not looked at here.
      __m128i dc = _mm_set1_epi16(coef[0]);
      for (int y = 0; y < 8; y++) {
         addRow(pixels + y * stride, dc);
      }
      return;
   }
   __m128i rows[8];
   inverseRows(coef, rows);
   for (int y = 0; y < 8; y++) {
      addRow(pixels + y * stride, rows[y]);
   }
}

#else

void inverseTransform(const int16_t coef[64], int16_t residual[64])
{
   int16_t rows[8][8]; // rows[v][x]
   for (int v = 0; v < 8; v++) {
      int16_t c[8];
      for (int u = 0; u < 8; u++) {
         // Gathers row v from the transposed layout, where neighbouring u lie 8 apart.
         c[u] = coef[8 * u + v];
      }
      transform8(c, rows[v]);
   }
   for (int x = 0; x < 8; x++) {
      int16_t c[8], out[8];
      for (int v = 0; v < 8; v++) {
         c[v] = rows[v][x];
      }
      transform8(c, out);
      for (int y = 0; y < 8; y++) {
         residual[8 * y + x] = out[y];
      }
   }
}

// Same contract as the SSE2 form: pixels holds the prediction on entry and the sum on return, and
// acCount 0 means that coef[0] alone matters.
void addCoefficientBlock(uint8_t *pixels, ptrdiff_t stride, const int16_t coef[64],
                         uint32_t acCount)
{
   int16_t residual[64];
   if (acCount == 0) {
      for (int i = 0; i < 64; i++) {
         residual[i] = coef[0];
      }
   } else {
      inverseTransform(coef, residual);
   }
   for (int y = 0; y < 8; y++, pixels += stride) {
      for (int x = 0; x < 8; x++) {
         pixels[x] = addResidual(pixels[x], residual[8 * y + x]);
      }
   }
}

#endif

#if defined(__SSE2__)

namespace {

// The edge step on 16 pixels held as bytes.
inline void filterLanes(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, int32_t strength)
{
   const __m128i zero = _mm_setzero_si128(), a = _mm_set1_epi16(static_cast<int16_t>(strength));
   __m128i out0[2], out1[2];
   for (int half = 0; half < 2; half++) {
      auto widen = [&](__m128i v) {
         return half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
      };
      __m128i wp1 = widen(p1), wp0 = widen(p0), wq0 = widen(q0), wq1 = widen(q1);
      // delta = 4 * (q0 - p0) + (p1 - q1), at most 1275 either way, so 16 bits are enough.
      __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(wq0, wp0), 2),
                                    _mm_sub_epi16(wp1, wq1));
      __m128i negative = _mm_cmplt_epi16(delta, zero);
      // Absolute value as the larger of delta and -delta, because SSE2 has no 16-bit absolute
      // instruction.
      __m128i m = _mm_srai_epi16(_mm_max_epi16(delta, _mm_sub_epi16(zero, delta)), 3);
      // The correction grows with the step, then falls back to 0, so strong edges in the picture
      // survive. With strength 10 and p1 = p0 = 100, q0 = q1 = 120 gives m = 7 and c = min(7, 3) =
      // 3, so 103 and 117; at 140, m = 15 and nothing changes. Strength 0 changes nothing.
      __m128i c = _mm_min_epi16(m, _mm_max_epi16(zero, _mm_sub_epi16(a, m)));
      // Restores delta's sign: where the mask is -1, xor and subtract negate c; where it is 0 they
      // leave it alone.
      __m128i signedC = _mm_sub_epi16(_mm_xor_si128(c, negative), negative);
      out0[half] = _mm_add_epi16(wp0, signedC);
      out1[half] = _mm_sub_epi16(wq0, signedC);
   }
   p0 = _mm_packus_epi16(out0[0], out0[1]);
   q0 = _mm_packus_epi16(out1[0], out1[1]);
}

} // namespace

// q0 is the first row below the edge. Sixteen pixels of rows -2 to 1 are read, and rows -1 and 0
// are written.
void filterHorizontalEdge(uint8_t *q0, ptrdiff_t stride, int32_t strength)
{
   auto load = [](const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
   __m128i p0 = load(q0 - stride), q = load(q0);
   filterLanes(load(q0 - 2 * stride), p0, q, load(q0 + stride), strength);
   _mm_storeu_si128(reinterpret_cast<__m128i *>(q0 - stride), p0);
   _mm_storeu_si128(reinterpret_cast<__m128i *>(q0), q);
}

// q0 is the first pixel right of the edge. Columns -2 to 1 of 16 rows are read, and columns -1 and
// 0 are written.
void filterVerticalEdge(uint8_t *q0, ptrdiff_t stride, int32_t strength)
{
   // The four pixels around the edge of each row as one 32-bit word, four rows to a vector,
   // transposed into one vector per column (p1, p0, q0, q1) of the 16 rows.
   __m128i columns[4];
   for (int g = 0; g < 4; g++) {
      auto row = [&](int r) {
         // Two halves: the pixels on each side were just stored apart, and a load across both
         // stores would wait for them to reach the cache.
         uint16_t left, right;
         memcpy(&left, q0 + (4 * g + r) * stride - 2, sizeof left);
         memcpy(&right, q0 + (4 * g + r) * stride, sizeof right);
         return _mm_cvtsi32_si128(static_cast<int32_t>(left | uint32_t{right} << 16));
      };
      // Built in registers: a vector loaded from four separate stores would wait for them too.
      __m128i x = _mm_unpacklo_epi64(_mm_unpacklo_epi32(row(0), row(1)),
                                     _mm_unpacklo_epi32(row(2), row(3)));
      // Two interleaves of the low half with the high half transpose 4x4 bytes: the first yields
      // p1 of rows 0 and 2, then p0 of rows 0 and 2, and so on; the second yields p1 of rows 0, 1,
      // 2, 3, then the p0 group.
      x = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8));
      x = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8)); // 32-bit lane k: column k of the 4 rows
      columns[g] = x;
   }
   __m128i lo01 = _mm_unpacklo_epi32(columns[0], columns[1]);
   __m128i lo23 = _mm_unpacklo_epi32(columns[2], columns[3]);
   __m128i hi01 = _mm_unpackhi_epi32(columns[0], columns[1]);
   __m128i hi23 = _mm_unpackhi_epi32(columns[2], columns[3]);
   __m128i p1 = _mm_unpacklo_epi64(lo01, lo23), p0 = _mm_unpackhi_epi64(lo01, lo23);
   __m128i q = _mm_unpacklo_epi64(hi01, hi23), q1 = _mm_unpackhi_epi64(hi01, hi23);
   filterLanes(p1, p0, q, q1, strength);
   alignas(16) uint16_t pairs[16]; // p0 and q0 of each row, in memory order
   _mm_store_si128(reinterpret_cast<__m128i *>(pairs), _mm_unpacklo_epi8(p0, q));
   _mm_store_si128(reinterpret_cast<__m128i *>(pairs + 8), _mm_unpackhi_epi8(p0, q));
   // Two bytes per row are stored, so p1 and q1 stay untouched in memory.
   for (int i = 0; i < 16; i++) {
      memcpy(q0 + i * stride - 1, &pairs[i], sizeof pairs[i]);
   }
}

void downsample2x2(const uint8_t *block, ptrdiff_t stride, uint8_t small[64])
{
   const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
   // Keeps the even 16-bit lane of each 32-bit cell; the shift by 16 brings down the odd one.
   // Their sum covers a 2x2 square.
   const __m128i evenMask = _mm_set1_epi32(0xFFFF);
   for (int y = 0; y < 8; y++) {
      const uint8_t *r0 = block + 2 * y * stride;
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r0 + stride));
      __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      // Pairs of neighbouring columns: even lane plus odd lane of each 32-bit cell.
      __m128i sumLo = _mm_add_epi32(_mm_and_si128(lo, evenMask), _mm_srli_epi32(lo, 16));
      __m128i sumHi = _mm_add_epi32(_mm_and_si128(hi, evenMask), _mm_srli_epi32(hi, 16));
      // The signed pack cannot saturate, as four pixels sum to at most 1020.
      __m128i sums = _mm_packs_epi32(sumLo, sumHi);
      // Rounded mean: pixels 10, 11, 12 and 14 give (47 + 2) >> 2 = 12.
      __m128i avg = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(small + 8 * y), _mm_packus_epi16(avg, avg));
   }
}

// Repeats each pixel into a 2x2 square without interpolation, filling 16 rows of 16 pixels.
void upsample2x2(const uint8_t small[64], uint8_t *block, ptrdiff_t stride)
{
   for (int y = 0; y < 8; y++) {
      __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(small + 8 * y));
      __m128i doubled = _mm_unpacklo_epi8(v, v);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 2 * y * stride), doubled);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(block + (2 * y + 1) * stride), doubled);
   }
}

#else

void filterHorizontalEdge(uint8_t *q0, ptrdiff_t stride, int32_t strength)
{
   for (int i = 0; i < 16; i++) {
      // The second argument is the distance between pixels across the edge: the stride here, 1 for
      // a vertical edge.
      filterEdgePixel(q0 + i, stride, strength);
   }
}

void filterVerticalEdge(uint8_t *q0, ptrdiff_t stride, int32_t strength)
{
   for (int i = 0; i < 16; i++) {
      filterEdgePixel(q0 + i * stride, 1, strength);
   }
}

void downsample2x2(const uint8_t *block, ptrdiff_t stride, uint8_t small[64])
{
   for (int y = 0; y < 8; y++) {
      for (int x = 0; x < 8; x++) {
         const uint8_t *q = block + 2 * y * stride + 2 * x;
         // Sums as int, so four bytes cannot overflow, and rounds as the vector form does.
         small[8 * y + x] = static_cast<uint8_t>((q[0] + q[1] + q[stride] + q[stride + 1] + 2) >> 2);
      }
   }
}

void upsample2x2(const uint8_t small[64], uint8_t *block, ptrdiff_t stride)
{
   for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 16; x++) {
         block[y * stride + x] = small[8 * (y / 2) + x / 2];
      }
   }
}

#endif


} // namespace flarn
