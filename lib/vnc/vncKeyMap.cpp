// Key maps: the default one from a table of the US keyboard's keys, from which the three sorted
// lookup arrays are built, or a keysym -> VScan array read from a dictionary file.

#include "vncKeyMap.h"

#include "dictionary.h"
#include "dictionaryFile.h"
#include "log.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct KeyPair {
   uint32_t keysym;
   uint16_t vscan;
};

struct KeyRow {
   uint16_t vscan;
   uint32_t base;
   uint32_t shifted; // 0: the same symbol as base
};

// X keysyms of the non-character keys.
enum : uint32_t {
   kBackSpace = 0xff08,
   kTab = 0xff09,
   kReturn = 0xff0d,
   kPause = 0xff13,
   kScrollLock = 0xff14,
   kSysReq = 0xff15,
   kEscape = 0xff1b,
   kHome = 0xff50,
   kLeft = 0xff51,
   kUp = 0xff52,
   kRight = 0xff53,
   kDown = 0xff54,
   kPrior = 0xff55,
   kNext = 0xff56,
   kEnd = 0xff57,
   kPrint = 0xff61,
   kInsert = 0xff63,
   kMenu = 0xff67,
   kBreak = 0xff6b,
   kNumLock = 0xff7f,
   kKpEnter = 0xff8d,
   kKpHome = 0xff95,
   kKpLeft = 0xff96,
   kKpUp = 0xff97,
   kKpRight = 0xff98,
   kKpDown = 0xff99,
   kKpPrior = 0xff9a,
   kKpNext = 0xff9b,
   kKpEnd = 0xff9c,
   kKpBegin = 0xff9d,
   kKpInsert = 0xff9e,
   kKpDelete = 0xff9f,
   kKpMultiply = 0xffaa,
   kKpAdd = 0xffab,
   kKpSubtract = 0xffad,
   kKpDecimal = 0xffae,
   kKpDivide = 0xffaf,
   kKp0 = 0xffb0,
   kF1 = 0xffbe,
   kF11 = 0xffc8,
   kF12 = 0xffc9,
   kF21 = 0xffd2,
   kF22 = 0xffd3,
   kShiftL = 0xffe1,
   kShiftR = 0xffe2,
   kControlL = 0xffe3,
   kControlR = 0xffe4,
   kCapsLock = 0xffe5,
   kAltL = 0xffe9,
   kAltR = 0xffea,
   kSuperL = 0xffeb,
   kSuperR = 0xffec,
   kHyperR = 0xffee,
   kDelete = 0xffff,
   kIsoLeftTab = 0xfe20,
};

constexpr KeyRow kKeys[] = {
    {0x01, kEscape, 0},
    {0x02, '1', '!'},
    {0x03, '2', '@'},
    {0x04, '3', '#'},
    {0x05, '4', '$'},
    {0x06, '5', '%'},
    {0x07, '6', '^'},
    {0x08, '7', '&'},
    {0x09, '8', '*'},
    {0x0a, '9', '('},
    {0x0b, '0', ')'},
    {0x0c, '-', '_'},
    {0x0d, '=', '+'},
    {0x0e, kBackSpace, 0},
    {0x0f, kTab, kIsoLeftTab},
    {0x10, 'q', 'Q'},
    {0x11, 'w', 'W'},
    {0x12, 'e', 'E'},
    {0x13, 'r', 'R'},
    {0x14, 't', 'T'},
    {0x15, 'y', 'Y'},
    {0x16, 'u', 'U'},
    {0x17, 'i', 'I'},
    {0x18, 'o', 'O'},
    {0x19, 'p', 'P'},
    {0x1a, '[', '{'},
    {0x1b, ']', '}'},
    {0x1c, kReturn, 0},
    {0x1d, kControlL, 0},
    {0x1e, 'a', 'A'},
    {0x1f, 's', 'S'},
    {0x20, 'd', 'D'},
    {0x21, 'f', 'F'},
    {0x22, 'g', 'G'},
    {0x23, 'h', 'H'},
    {0x24, 'j', 'J'},
    {0x25, 'k', 'K'},
    {0x26, 'l', 'L'},
    {0x27, ';', ':'},
    {0x28, '\'', '"'},
    {0x29, '`', '~'},
    {0x2a, kShiftL, 0},
    {0x2b, '\\', '|'},
    {0x2c, 'z', 'Z'},
    {0x2d, 'x', 'X'},
    {0x2e, 'c', 'C'},
    {0x2f, 'v', 'V'},
    {0x30, 'b', 'B'},
    {0x31, 'n', 'N'},
    {0x32, 'm', 'M'},
    {0x33, ',', '<'},
    {0x34, '.', '>'},
    {0x35, '/', '?'},
    {0x36, kShiftR, 0},
    {0x37, kKpMultiply, 0},
    {0x38, kAltL, 0},
    {0x39, ' ', 0},
    {0x3a, kCapsLock, 0},
    {0x3b, kF1, 0},
    {0x3c, kF1 + 1, 0},
    {0x3d, kF1 + 2, 0},
    {0x3e, kF1 + 3, 0},
    {0x3f, kF1 + 4, 0},
    {0x40, kF1 + 5, 0},
    {0x41, kF1 + 6, 0},
    {0x42, kF1 + 7, 0},
    {0x43, kF1 + 8, 0},
    {0x44, kF1 + 9, 0},
    {0x45, kNumLock, 0},
    {0x46, kScrollLock, 0},
    {0x47, kKp0 + 7, kKpHome},
    {0x48, kKp0 + 8, kKpUp},
    {0x49, kKp0 + 9, kKpPrior},
    {0x4a, kKpSubtract, 0},
    {0x4b, kKp0 + 4, kKpLeft},
    {0x4c, kKp0 + 5, kKpBegin},
    {0x4d, kKp0 + 6, kKpRight},
    {0x4e, kKpAdd, 0},
    {0x4f, kKp0 + 1, kKpEnd},
    {0x50, kKp0 + 2, kKpDown},
    {0x51, kKp0 + 3, kKpNext},
    {0x52, kKp0, kKpInsert},
    {0x53, kKpDecimal, kKpDelete},
    {0x54, kSysReq, 0},
    {0x57, kF11, 0},
    {0x58, kF12, 0},
    {0x100, kPause, kBreak},
    {0x11c, kKpEnter, 0},
    {0x11d, kControlR, 0},
    {0x135, kKpDivide, 0},
    {0x137, kPrint, 0},
    {0x138, kAltR, 0},
    {0x147, kHome, 0},
    {0x148, kUp, 0},
    {0x149, kPrior, 0},
    {0x14b, kLeft, 0},
    {0x14d, kRight, 0},
    {0x14f, kEnd, 0},
    {0x150, kDown, 0},
    {0x151, kNext, 0},
    {0x152, kInsert, 0},
    {0x153, kDelete, 0},
    {0x15b, kF21, 0},
    {0x15c, kF22, 0},
    {0x15d, kMenu, 0},
};

// Keysyms that a key types besides its two symbols.
constexpr KeyPair kAliases[] = {
    {kSuperL, 0x15b},
    {kSuperR, 0x15c},
    {kHyperR, 0x15d},
};

} // namespace

struct VNCKeyMap {
   KeyPair *bySym;
   uint32_t bySymCount;
   KeyPair *base; // keysym field holds the symbol, sorted by vscan
   uint32_t baseCount;
   KeyPair *shift;
   uint32_t shiftCount;
};

namespace {

bool lessBySym(const KeyPair &a, const KeyPair &b)
{
   return a.keysym < b.keysym;
}

bool lessByScan(const KeyPair &a, const KeyPair &b)
{
   return a.vscan < b.vscan;
}

uint32_t findSymbol(const KeyPair *pairs, uint32_t count, uint16_t vscan)
{
   const KeyPair *end = pairs + count;
   const KeyPair *it = std::lower_bound(pairs, end, KeyPair{0, vscan}, lessByScan);
   return it != end && it->vscan == vscan ? it->keysym : 0;
}

} // namespace

VNCKeyMap *VNCKeyMap_LoadDefault(void)
{
   constexpr uint32_t rows = VLK_ARRAYSIZE(kKeys);
   auto *map = static_cast<VNCKeyMap *>(UtilSafeCalloc0(1, sizeof(VNCKeyMap)));
   map->base = static_cast<KeyPair *>(UtilSafeCalloc0(rows, sizeof(KeyPair)));
   map->shift = static_cast<KeyPair *>(UtilSafeCalloc0(rows, sizeof(KeyPair)));
   map->bySym =
       static_cast<KeyPair *>(UtilSafeCalloc0(2 * rows + VLK_ARRAYSIZE(kAliases), sizeof(KeyPair)));
   for (const KeyRow &row : kKeys) {
      map->base[map->baseCount++] = {row.base, row.vscan};
      map->bySym[map->bySymCount++] = {row.base, row.vscan};
      if (row.shifted != 0) {
         map->shift[map->shiftCount++] = {row.shifted, row.vscan};
         map->bySym[map->bySymCount++] = {row.shifted, row.vscan};
      }
   }
   for (const KeyPair &alias : kAliases) {
      map->bySym[map->bySymCount++] = alias;
   }
   std::sort(map->base, map->base + map->baseCount, lessByScan);
   std::sort(map->shift, map->shift + map->shiftCount, lessByScan);
   std::sort(map->bySym, map->bySym + map->bySymCount, lessBySym);
   return map;
}

void VNCKeyMap_Free(VNCKeyMap *map)
{
   if (map == nullptr) {
      return;
   }
   free(map->bySym);
   free(map->base);
   free(map->shift);
   free(map);
}

uint16_t VNCKeyMap_VNCKeySymToVScan(const VNCKeyMap *map, uint32_t keysym)
{
   const KeyPair *begin = map->bySym;
   const KeyPair *end = begin + map->bySymCount;
   const KeyPair *it = std::lower_bound(
       begin, end, keysym, [](const KeyPair &p, uint32_t sym) { return p.keysym < sym; });
   return it != end && it->keysym == keysym ? it->vscan : 0;
}

namespace {

constexpr size_t kLoggedTextBytes = 64;

/* A whole number with a C base prefix no larger than max; false for anything else. */
bool parseNumber(const char *text, uint64_t max, uint64_t *value)
{
   if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   const unsigned long long v = strtoull(text, &end, 0);
   if (errno != 0 || *end != '\0' || v > max) {
      return false;
   }
   *value = v;
   return true;
}

struct LoadState {
   std::vector<KeyPair> pairs;
};

void addEntry(const char *name, const char *text, int /*secure*/, int /*index*/, void *data)
{
   auto *state = static_cast<LoadState *>(data);
   uint64_t keysym = 0;
   uint64_t vscan = 0;
   const bool symOk = parseNumber(name, UINT32_MAX, &keysym);
   const bool scanOk = parseNumber(text, UINT16_MAX, &vscan);
   if (!symOk || !scanOk || keysym == 0 || vscan == 0) {
      // Kept as read (a part that is no number counts as 0), so the file's pairs stay in step.
      const std::string shownName =
          std::string(name != nullptr ? name : "").substr(0, kLoggedTextBytes);
      const std::string shownText =
          std::string(text != nullptr ? text : "").substr(0, kLoggedTextBytes);
      Log("VNC keymap generation error: Xkeysym: %s , Vscancode: %s.\n", shownName.c_str(),
          shownText.c_str());
   }
   state->pairs.push_back({symOk ? static_cast<uint32_t>(keysym) : 0,
                           scanOk ? static_cast<uint16_t>(vscan) : static_cast<uint16_t>(0)});
}

} // namespace

VNCKeyMap *VNCKeyMap_Load(const char *path)
{
   try {
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      const bool loaded = path != nullptr && Dictionary_LoadEx(dict, path, &msgs);
      MsgList_Free(msgs);
      if (!loaded) {
         Dictionary_Free(dict);
         return nullptr;
      }
      LoadState state;
      Dictionary_Iterate(dict, addEntry, &state, false);
      Dictionary_Free(dict);
      std::stable_sort(state.pairs.begin(), state.pairs.end(), lessBySym);
      auto *map = static_cast<VNCKeyMap *>(UtilSafeCalloc0(1, sizeof(VNCKeyMap)));
      map->bySymCount = static_cast<uint32_t>(state.pairs.size());
      map->bySym = static_cast<KeyPair *>(UtilSafeCalloc0(state.pairs.size() + 1, sizeof(KeyPair)));
      std::copy(state.pairs.begin(), state.pairs.end(), map->bySym);
      return map;
   } catch (...) {
      return nullptr;
   }
}

uint32_t VNCKeyMap_VScanToVNCKeySym(const VNCKeyMap *map, uint16_t scanCode, bool shifted)
{
   if (map->base == nullptr && map->shift == nullptr) {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) {
         Log("VNC: Unable to convert to VNCKeySym: No base or shift map.\n");
      }
      return 0;
   }
   if (shifted) {
      const uint32_t sym = findSymbol(map->shift, map->shiftCount, scanCode);
      if (sym != 0) {
         return sym;
      }
   }
   return findSymbol(map->base, map->baseCount, scanCode);
}
