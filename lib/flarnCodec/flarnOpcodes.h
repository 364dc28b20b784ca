// The command words of the Flarn codec: word = opcode x 64 + six flag bits, coded through the
// slice's 128-word move-to-front list (code c: entry c for c < 128, else the literal c - 128).
// Words above 4095 and opcodes above 24 are malformed.
#pragma once

#include "flarnMtfList.h"

#include <cstdint>
#include <string>

namespace flarn {

enum Opcode : uint32_t {
   kDctIntra = 0,
   kDctInter = 1,
   kDctBoost = 2,
   kIchIntra = 3,
   kIchInter = 4,
   kMmapIntra = 5,
   kMmapInter = 6,
   kMmapBoost = 7,
   kSolid = 8,
   kSolidBoost = 9,
   kBlit = 10,
   kCacheReplayFull = 11,
   kCacheReplayNext = 12,
   kCacheReplayLinked = 13,
   kCacheReplayCch = 14,
   kCacheLink = 15,
   kCacheToggleBackcopy = 16,
   kSetQp = 17,
   kSetQuantMatrix = 18,
   kSetQpMapping = 19,
   kToggleFlags = 20,
   kSkipOne = 21,
   kSkip = 22,
   kEof = 23,
   kDelta = 24,
   kOpcodeCount = 25,
};

constexpr uint32_t kFlagBits = 6;
constexpr uint32_t kMaxCommandWord = 4095;

using CommandList = FlarnMtfList<128>;

constexpr uint32_t commandWord(uint32_t opcode, uint32_t flags)
{
   return opcode << kFlagBits | flags;
}

constexpr uint32_t opcodeOf(uint32_t word)
{
   return word >> kFlagBits;
}

constexpr uint32_t flagsOf(uint32_t word)
{
   return word & ((1u << kFlagBits) - 1);
}

// True for the opcodes that code the block at the current position and move to the next one.
constexpr bool codesBlock(uint32_t opcode)
{
   return opcode <= kCacheReplayCch || opcode == kSkipOne || opcode == kDelta;
}

// The opcode's name ("unknown opcode" past the table).
const char *opcodeName(uint32_t opcode);

// The log form of a command word: the name and its named flags ("DCT_INTRA/cbp/mode",
// "BLIT/cache/have-mv", "SOLID_BOOST/2").
std::string describeCommand(uint32_t word);

} // namespace flarn
