// XKeymap: VScan codes to X keycodes through the evdev or XFree86 keycode tables, or a keysym
// dictionary chosen by the keyboard's detected language.

#include "xkeymap.h"

#include "xkeymapInt.h"

#include "config.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "log.h"
#include "posix.h"
#include "preference.h"
#include "productState.h"
#include "str.h"
#include "vncKeyMap.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

constexpr size_t kKeycodes = 256;
constexpr uint16_t kUnknown = 0x1FF;

using Table = std::array<uint16_t, kKeycodes>;

/* Keycode k is the Linux input key code k - 8. */
Table buildEvdev()
{
   Table t{};
   for (int k = 9; k <= 91; k++) {
      t[k] = static_cast<uint16_t>(k - 8);
   }
   const std::pair<int, uint16_t> rest[] = {
       {94, 0x56},   {95, 0x57},   {96, 0x58},   {97, 0x73},   {100, 0x79},  {101, 0x70},
       {102, 0x7B},  {104, 0x11C}, {105, 0x11D}, {106, 0x135}, {107, 0x137}, {108, 0x138},
       {110, 0x147}, {111, 0x148}, {112, 0x149}, {113, 0x14B}, {114, 0x14D}, {115, 0x14F},
       {116, 0x150}, {117, 0x151}, {118, 0x152}, {119, 0x153}, {121, 0x120}, {122, 0x12E},
       {123, 0x130}, {124, 0x15E}, {125, 0x59},  {127, 0x100}, {132, 0x7D},  {133, 0x15B},
       {134, 0x15C}, {135, 0x15D}, {150, 0x15F}, {151, 0x163}, {171, 0x119}, {172, 0x122},
       {173, 0x110}, {174, 0x124},
   };
   for (const auto &r : rest) {
      t[r.first] = r.second;
   }
   return t;
}

/* The XFree86 keycode layout. */
Table buildXkb()
{
   Table t{};
   for (int k = 9; k <= 96; k++) {
      t[k] = static_cast<uint16_t>(k - 8);
   }
   const std::pair<int, uint16_t> rest[] = {
       {97, 0x147},  {98, 0x148},  {99, 0x149},  {100, 0x14B}, {101, 0x14C}, {102, 0x14D},
       {103, 0x14F}, {104, 0x150}, {105, 0x151}, {106, 0x152}, {107, 0x153}, {108, 0x11C},
       {109, 0x11D}, {110, 0x100}, {111, 0x137}, {112, 0x135}, {113, 0x138}, {114, 0x100},
       {115, 0x15B}, {116, 0x15C}, {117, 0x15D}, {129, 0x79},  {131, 0x7B},  {133, 0x7D},
       {208, 0x70},  {211, 0x73},
   };
   for (const auto &r : rest) {
      t[r.first] = r.second;
   }
   return t;
}

const Table kEvdev = buildEvdev();
const Table kXkb = buildXkb();

enum class Mode { Off, Keycodes, Dict };

struct State {
   Mode mode = Mode::Off;
   const Table *table = nullptr;
   Dictionary *dict = nullptr;
   std::array<uint16_t, kKeycodes> cache{};
   std::string language;
};

std::mutex gMutex;
State gState; // under gMutex

void resetCache(State &s)
{
   s.cache.fill(kUnknown);
}

/* The column-0 and column-1 keysyms of every keycode. */
struct Syms {
   const KeySym *syms;
   int count;
   int per;
   KeySym at(int k, int column) const
   {
      return column < per ? syms[static_cast<size_t>(k) * per + column] : NoSymbol;
   }
   int pairs(KeySym a, KeySym b) const
   {
      int n = 0;
      for (int k = 0; k < count; k++) {
         n += at(k, 0) == a && at(k, 1) == b;
      }
      return n;
   }
   bool unshifted(KeySym a) const
   {
      for (int k = 0; k < count; k++) {
         if (at(k, 0) == a) {
            return true;
         }
      }
      return false;
   }
};

bool readRulesNames(Display *display, bool *evdev)
{
   *evdev = false;
   const Atom atom = XInternAtom(display, "_XKB_RULES_NAMES", True);
   if (atom == None) {
      Log("%s: Cannot detect the host keyboard model.\n", "XKeymapSetKeycodeMapping");
      return false;
   }
   Atom type = None;
   int format = 0;
   unsigned long items = 0;
   unsigned long after = 0;
   unsigned char *data = nullptr;
   if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 100, False, AnyPropertyType,
                          &type, &format, &items, &after, &data) != Success ||
       data == nullptr || format != 8) {
      Log("%s: Cannot get the window property.\n", "XKeymapSetKeycodeMapping");
      if (data != nullptr) {
         XFree(data);
      }
      return false;
   }
   const size_t length = items > 5 ? items - 5 : 0;
   const char *p = reinterpret_cast<const char *>(data);
   for (size_t at = 0; at < length;) {
      const size_t n = strnlen(p + at, length - at);
      if (n == 5 && memcmp(p + at, "evdev", 5) == 0) {
         *evdev = true;
      }
      at += n + 1;
   }
   XFree(data);
   return true;
}

bool loadDictionary(State &s, const std::string &path)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_Load(dict, path.c_str())) {
      if (dict != nullptr) {
         Dictionary_Free(dict);
      }
      return false;
   }
   s.dict = dict;
   return true;
}

/* The file beside the running program: <exe dir>/../xkeymap<version>/<language>. */
std::string besideProgram(const std::string &language)
{
   char exe[PATH_MAX];
   const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   if (n <= 0) {
      return "";
   }
   exe[n] = '\0';
   std::string dir(exe);
   dir = dir.substr(0, dir.rfind('/'));
   const char *version = ProductState_GetVersion();
   return dir + "/../xkeymap" + (version != nullptr ? version : "") + "/" + language;
}

bool dictionaryMode(State &s, Display *display)
{
   char *fileName = Config_GetString(nullptr, "xkeymap.fileName");
   char *language = fileName == nullptr ? Config_GetString(nullptr, "xkeymap.language") : nullptr;
   bool ok = false;
   if (fileName != nullptr) {
      ok = loadDictionary(s, fileName);
      if (!ok) {
         Log("XKeymap: Keymap table : \"%s\" is invalid or incomplete.  We will use the built-in "
             "US table\n",
             fileName);
      }
      free(fileName);
      return ok;
   }
   if (language != nullptr && strchr(language, '/') != nullptr) {
      Log("XKeymap: The xkeymap language name \"%s\" must not contain '/'.\n", language);
      free(language);
      return false;
   }
   std::string lang = language != nullptr ? language : "";
   free(language);
   if (lang.empty()) {
      int minCode = 0;
      int maxCode = 0;
      XDisplayKeycodes(display, &minCode, &maxCode);
      int per = 0;
      KeySym *syms =
          XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
      if (syms == nullptr) {
         Log("XKeymap: Cannot get X keymap.\n");
         Log("XKeymap: Failed to determine language-specific keyboard mapping.");
         return false;
      }
      lang = XKeymapDetectLanguage(syms, maxCode - minCode + 1, per);
      XFree(syms);
      if (lang.empty()) {
         Log("XKeymap: Failed to determine language-specific keyboard mapping.");
         return false;
      }
      Log("XKeymap: A language-specific mapping from X keysyms to machine scancodes will be "
          "used, based on the detected keyboard type of \"%s\".\n",
          lang.c_str());
   }
   s.language = lang;
   char *libdir = PreferenceGetLibDir();
   const std::string first =
       std::string(libdir != nullptr ? libdir : "/usr/lib/velkor") + "/xkeymap/" + lang;
   free(libdir);
   ok = loadDictionary(s, first);
   if (!ok) {
      const std::string second = besideProgram(lang);
      ok = !second.empty() && loadDictionary(s, second);
   }
   if (!ok) {
      Log("XKeymap: The keymap table for \"%s\" is invalid or incomplete.  We will use the "
          "built-in US table.\n",
          lang.c_str());
   }
   return ok;
}

} // namespace

const uint16_t *XKeymapEvdevTable()
{
   return kEvdev.data();
}

const uint16_t *XKeymapXkbTable()
{
   return kXkb.data();
}

std::string XKeymapDetectLanguage(const KeySym *syms, int count, int perKeycode)
{
   const Syms k{syms, count, perKeycode};
   const bool is104 = k.unshifted(XK_Alt_L) && k.unshifted(XK_Meta_L);
   const char *const size = is104 ? "104" : "101";
   auto named = [&](const char *base) { return std::string(base) + size; };
   if (k.pairs(XK_twosuperior, XK_threesuperior) + k.pairs(XK_mu, XK_sterling) >= 2) {
      return named("be");
   }
   if (k.pairs(XK_section, XK_degree) + k.pairs(XK_egrave, XK_udiaeresis) >= 2) {
      return named("chfr");
   }
   if (k.pairs(XK_section, XK_degree) + k.pairs(XK_udiaeresis, XK_egrave) >= 2) {
      return named("chde");
   }
   if (k.unshifted(XK_ssharp)) {
      return named("de");
   }
   const struct {
      KeySym a, b;
      const char *base;
   } single[] = {
       {XK_onehalf, XK_section, "dk"}, {XK_exclamdown, XK_questiondown, "es"},
       {XK_asterisk, XK_mu, "fr"},     {XK_grave, XK_notsign, "gb"},
       {XK_thorn, XK_THORN, "is"},     {XK_ugrave, XK_section, "it"},
   };
   for (const auto &d : single) {
      if (k.pairs(d.a, d.b) > 0) {
         return named(d.base);
      }
   }
   const bool us = k.pairs(XK_grave, XK_asciitilde) > 0;
   if (!us && (k.unshifted(XK_Muhenkan) || k.unshifted(XK_Henkan_Mode) || k.unshifted(XK_Hankaku) ||
               k.unshifted(XK_Zenkaku_Hankaku))) {
      return is104 ? "jp109" : "jp106";
   }
   const struct {
      KeySym a, b;
      const char *base;
   } rest[] = {
       {XK_bar, XK_section, "no"},
       {XK_asciitilde, XK_asciicircum, "pt"},
       {XK_section, XK_onehalf, "se"},
       {XK_grave, XK_asciitilde, "us"},
   };
   for (const auto &d : rest) {
      if (k.pairs(d.a, d.b) > 0) {
         return named(d.base);
      }
   }
   return "";
}

std::string XKeymapLanguage()
{
   std::lock_guard<std::mutex> hold(gMutex);
   return gState.language;
}

bool XKeymap_PowerOn(bool useKeycodeMap, bool isXFree86, Display *display)
{
   try {
      std::lock_guard<std::mutex> hold(gMutex);
      State &s = gState;
      if (s.dict != nullptr) {
         Dictionary_Free(s.dict);
      }
      s = State{};
      const bool table = Config_GetBool(false, "xkeymap.useKeycodeMap") ||
                         (!Config_GetBool(false, "xkeymap.noKeycodeMap") && useKeycodeMap &&
                          (isXFree86 || Config_GetBool(false, "xkeymap.useKeycodeMapIfXFree86")));
      bool ok = true;
      bool evdev = false;
      if (table && readRulesNames(display, &evdev)) {
         s.mode = Mode::Keycodes;
         s.table = evdev ? &kEvdev : &kXkb;
         Log("%s: use %s keycode mapping.\n", "XKeymap_PowerOn", evdev ? "evdev" : "xkb");
      } else {
         s.mode = Mode::Dict;
         ok = dictionaryMode(s, display);
      }
      resetCache(s);
      return ok;
   } catch (...) {
      return false;
   }
}

int XKeymap_VScanToKeycode(Display * /*display*/, uint16_t vscan)
{
   std::lock_guard<std::mutex> hold(gMutex);
   const State &s = gState;
   if (s.mode != Mode::Keycodes || vscan == 0) {
      return -1;
   }
   for (size_t k = 0; k < kKeycodes; k++) {
      if ((*s.table)[k] == vscan) {
         return static_cast<int>(k);
      }
   }
   return -1;
}

uint16_t XKeymap_KeycodeToVScan(Display *display, int keycode)
{
   if (keycode < 0 || keycode >= static_cast<int>(kKeycodes)) {
      return kUnknown;
   }
   std::lock_guard<std::mutex> hold(gMutex);
   State &s = gState;
   if (s.mode == Mode::Off) {
      resetCache(s);
   }
   if (s.cache[keycode] != kUnknown) {
      return s.cache[keycode];
   }
   KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
   if (sym == XK_backslash &&
       XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 2) == XK_kana_RO) {
      sym = XK_kana_RO;
   }
   const char *name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
   int32_t v = Config_GetLong(-1, "xkeymap.keycode.%d", keycode);
   if (v < 0 && name != nullptr) {
      v = Config_GetLong(-1, "xkeymap.keysym.%s", name);
   }
   if (v < 0 && s.mode == Mode::Keycodes) {
      v = (*s.table)[keycode];
   }
   if (v < 0 && s.dict != nullptr && name != nullptr) {
      const char *text = Dictionary_GetAsString(s.dict, name);
      if (text != nullptr) {
         v = static_cast<int32_t>(strtol(text, nullptr, 0));
      }
   }
   if (v < 0 && sym != NoSymbol) {
      static VNCKeyMap *us = VNCKeyMap_LoadDefault();
      v = VNCKeyMap_VNCKeySymToVScan(us, static_cast<uint32_t>(sym));
   }
   const uint16_t vscan = v < 0 ? 0 : static_cast<uint16_t>(v);
   s.cache[keycode] = vscan;
   return vscan;
}
