// Names and log forms of the Flarn codec command words.

#include "flarnOpcodes.h"

#include <cstdio>

namespace flarn {

namespace {

// Turns command words into text for logs. A word is split into opcode and flags, the opcode picks
// a row of a constant table, and that row decides whether the flags print as names or as one hex
// number. Opcodes beyond the table are accepted and described as unknown, so any word can be
// logged.
struct OpcodeInfo {
   const char *name;
   // Log names of flag bits 0..3; null where a bit has no name. namedFlags false: the flags
   // print as "/%x".
   bool namedFlags;
   const char *flag[4];
};

// Indexed by opcode, so the rows must stay in the order of the opcode values.
const OpcodeInfo kOpcodes[kOpcodeCount] = {
   {"DCT_INTRA", true, {"/qpOffset", "/cbp", "/zeroCbp", "/mode"}},
   {"DCT_INTER", true, {"/qpOffset", "/cbp", "/zeroCbp", "/mv"}},
   {"DCT_BOOST", true, {"/qpOffset", "/cbp", "/zeroCbp", "/mv"}},
   {"ICH_INTRA", true, {"/cmap", nullptr, nullptr, nullptr}},
   {"ICH_INTER", true, {"/cmap", "/mv", nullptr, nullptr}},
   {"MMAP_INTRA", false, {}},
   {"MMAP_INTER", true, {"/mv", nullptr, nullptr, nullptr}},
   {"MMAP_BOOST", true, {nullptr, "/TOP", "/LEFT", nullptr}},
   {"SOLID", true, {"/cache", "/color", "/loop", nullptr}},
   {"SOLID_BOOST", false, {}},
   {"BLIT", true, {}},
   {"CACHE_REPLAY_FULL", true, {"/L1", nullptr, nullptr, nullptr}},
   {"CACHE_REPLAY_NEXT", false, {}},
   {"CACHE_REPLAY_LINKED", false, {}},
   {"CACHE_REPLAY_CCH", false, {}},
   {"CACHE_LINK", true, {"/L1", nullptr, nullptr, nullptr}},
   {"CACHE_TOGGLE_BACKCOPY", false, {}},
   {"SET_QP", false, {}},
   {"SET_QUANT_MATRIX", false, {}},
   {"SET_QP_MAPPING", false, {}},
   {"TOGGLE_FLAGS", true, {"/dct-subsamping", "/hash-blocks", "/hash-loop", nullptr}},
   {"SKIP_ONE", true, {"/decoded1", nullptr, nullptr, nullptr}},
   {"SKIP", false, {}},
   {"EOF", false, {}},
   {"DELTA", false, {}},
};

// Indexed by the same two flag bits that the blit decoder switches on.
const char *const kBlitModes[4] = {"keep-mv", "have-mv", "prev-mv", "prev-prev-mv"};

// Zero flags add nothing; flags 10 append "/a". The longest form, a slash and eight digits with
// the terminator, takes 10 of the 12 bytes.
std::string withHexFlags(const char *name, uint32_t flags)
{
   std::string text = name;
   if (flags != 0) {
      char hex[12];
      std::snprintf(hex, sizeof hex, "/%x", flags);
      text += hex;
   }
   return text;
}

} // namespace

const char *opcodeName(uint32_t opcode)
{
   return opcode < kOpcodeCount ? kOpcodes[opcode].name : "unknown opcode";
}

std::string describeCommand(uint32_t word)
{
   uint32_t opcode = opcodeOf(word);
   uint32_t flags = flagsOf(word);
   if (opcode >= kOpcodeCount) {
      return withHexFlags("unknown opcode", flags);
   }
   const OpcodeInfo &info = kOpcodes[opcode];
   if (!info.namedFlags) {
      return withHexFlags(info.name, flags);
   }
   std::string text = info.name;
   // BLIT has a two-bit mode above its lowest flag, which names per bit cannot express. Flags 3
   // give mode 1 and the text "BLIT/cache/have-mv".
   if (opcode == kBlit) {
      if (flags & 1) {
         text += "/cache/";
      }
      text += kBlitModes[(flags >> 1) & 3];
      return text;
   }
   for (uint32_t bit = 0; bit < 4; bit++) {
      // A set bit without a name is dropped from the text: MMAP_BOOST with flags 3 prints as
      // "MMAP_BOOST/TOP".
      if ((flags & (1u << bit)) && info.flag[bit] != nullptr) {
         text += info.flag[bit];
      }
   }
   return text;
}

} // namespace flarn
